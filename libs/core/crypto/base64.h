// Base64 without padding, in the standard alphabet (keys, nonces, ciphertexts, signatures) and in
// the URL-safe alphabet (one-time challenges and session tokens). Reading is strict: padding,
// white space, characters outside the alphabet, a length that leaves a single character over and
// a last character with non-zero unused bits are all refused.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::crypto {

// Standard alphabet (A-Z a-z 0-9 + /), no padding.
std::string encode(ByteView bytes);
// The text of `bytes` appended to `out`. Appending the pieces of a byte string in order gives the
// text of the whole when every piece but the last is a multiple of 3 bytes long.
void encode_append(std::string& out, ByteView bytes);
// Strict reading of the standard alphabet. A failure is "invalid base64 data" with the decoder's
// description of the fault as its cause.
Result<Bytes> decode(std::string_view text);
// The same for a secret (a key, a seed): the text and the bytes stay in wiping buffers, on
// failure too.
SecretString encode_secret(ByteView bytes);
Result<SecretBytes> decode_secret(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding, read as strictly as the standard one.
std::string encode_url_safe(ByteView bytes);
Result<Bytes> decode_url_safe(std::string_view text);

// Length of the unpadded text of `size` bytes.
constexpr std::size_t encoded_length(std::size_t size) {
  return size / 3 * 4 + (size % 3 * 4 + 2) / 3;
}

// The ways the decoders read the complete groups of a text, for the tests that hold them to each
// other: a portable one, which builds for every target, and on x86-64 processors that have the
// instructions, sixteen (SSE4.1) or thirty-two (AVX2) characters at a time. The decoders above
// use the widest the processor has; each way gives the same bytes and names the same faults.
namespace base64_kernels {
enum class Kernel { portable, sse41, avx2 };
// Whether this processor can run `kernel`.
bool available(Kernel kernel);
// decode() and decode_url_safe() by `kernel`, or by the widest one the processor has when it
// lacks `kernel`.
Result<Bytes> decode(Kernel kernel, std::string_view text);
Result<Bytes> decode_url_safe(Kernel kernel, std::string_view text);
}  // namespace base64_kernels

}  // namespace tessal_core::crypto

/*
 * Turns an encoded COSE_Key into a verifier for ES256 or EdDSA signatures, checks signatures with
 * it, and rewrites keys with their labels in shortest form. Parsing goes from bytes to a CBOR
 * item, then to a list of labelled parameters that point into that item, and last to key material
 * for the one algorithm the key names. That algorithm is stored in the verifier and decides which
 * key member is filled and which branch verification takes. Failures come back as error values,
 * and paths that fail inside OpenSSL clear its error queue so that old reasons do not show up in
 * later messages.
 */
#include "server/accounts/cose.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/json/text.h"

namespace tessal_server::accounts {

namespace crypto = tessal_core::crypto;
using tessal_core::Error;

namespace {

// ---- Labels and their rendering ----------------------------------------------------------------

using Label = std::variant<std::int64_t, std::string>;

// Positive labels are common to all COSE keys. Negative ones belong to the key type, so -2 is the
// x of an EC2 key and also the x of an OKP key.
constexpr std::int64_t kLabelKty = 1;
constexpr std::int64_t kLabelKid = 2;
constexpr std::int64_t kLabelAlg = 3;
constexpr std::int64_t kLabelKeyOps = 4;
constexpr std::int64_t kLabelBaseIv = 5;
constexpr std::int64_t kLabelX = -2;
constexpr std::int64_t kLabelY = -3;

// The integer of a CBOR integer item, exactly (unsigned or negative, 65 bits).
__int128 integer_of(const cbor_item_t* item) {
  // CBOR stores a negative integer n as -1 - n, so -7 is held as 6. The range reaches down to
  // -2^64, which is why 64 bits are not enough here.
  __int128 magnitude = cbor_get_int(item);
  return cbor_isa_negint(item) ? -1 - magnitude : magnitude;
}

std::string integer_text(__int128 v) {
  bool negative = v < 0;
  // Negating in the unsigned type is defined for every input, even the smallest __int128.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  // The loop body runs at least once, so 0 gives "0". For -7 it collects "7", then "-", and the
  // reversal gives "-7".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string text_of(const cbor_item_t* item) {
  Bytes b = cbor_string_bytes(item);
  return std::string(b.begin(), b.end());
}

// Labels are compared by value, not by encoding: 0x01 and 0x18 0x01 both give the integer 1.
// Integers beyond 64 signed bits are refused instead of narrowed, since narrowing could make two
// different labels equal.
Result<Label> label_of(const cbor_item_t* item) {
  if (cbor_is_int(item)) {
    __int128 v = integer_of(item);
    if (v < INT64_MIN || v > INT64_MAX) {
      return Error("label " + integer_text(v) + " is out of range");
    }
    return Label(static_cast<std::int64_t>(v));
  }
  if (cbor_isa_string(item)) return Label(text_of(item));
  return Error("a label is " + cbor_kind(item) + ", not an integer or a text");
}

// Text is quoted so that the text label "1" cannot be mistaken for the integer 1 in a message.
std::string label_text(const Label& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return tessal_core::json::debug_quote(std::get<std::string>(label));
}

// ---- Decoding ----------------------------------------------------------------------------------

struct CoseKey {
  // The values are borrowed from the decoded item, which has to outlive this struct.
  std::vector<std::pair<Label, const cbor_item_t*>> params;
  const cbor_item_t* alg = nullptr;  // the algorithm entry, when present
};

// The structure RFC 9052 gives a COSE_Key: a map with integer or text labels, each once; a key
// type; and where present a key id and base IV as bytes, an algorithm as an integer or text, and
// key operations as an array. The values of the key's own parameters are not checked here.
Result<CoseKey> decode_cose_key(const cbor_item_t* item) {
  if (!cbor_isa_map(item)) return Error("a COSE_Key is a map, not " + cbor_kind(item));
  CoseKey key;
  std::set<Label> seen;
  const cbor_pair* pairs = cbor_map_handle(item);
  for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
    Label label = TRY(label_of(pairs[i].key));
    // The set takes a copy, because the label itself is moved into the list below. An integer and
    // a text are different alternatives of the variant and never collide.
    if (!seen.insert(label).second) {
      return Error("label " + label_text(label) + " appears more than once");
    }
    key.params.emplace_back(std::move(label), pairs[i].value);
  }
  // Finds an entry by integer label, or null when it is absent. Labels are unique by now, so the
  // first match is the only one.
  auto entry = [&](std::int64_t wanted) -> const cbor_item_t* {
    for (const auto& [label, value] : key.params) {
      if (label == Label(wanted)) return value;
    }
    return nullptr;
  };
  const cbor_item_t* kty = entry(kLabelKty);
  if (kty == nullptr) return Error("the key type (label 1) is missing");
  if (!cbor_is_int(kty) && !cbor_isa_string(kty)) {
    return Error("the key type (label 1) is " + cbor_kind(kty) + ", not an integer or a text");
  }
  struct Expected {
    std::int64_t label;
    const char* name;
    bool (*is)(const cbor_item_t*);
    const char* kind;
  };
  // Checked in table order, so with several entries of the wrong kind the lowest label is
  // reported. Absent entries pass, since all four are optional.
  static constexpr Expected kTyped[] = {
      {kLabelKid, "the key id (label 2)", cbor_isa_bytestring, "a byte string"},
      {kLabelAlg, "the algorithm (label 3)",
       [](const cbor_item_t* v) { return cbor_is_int(v) || cbor_isa_string(v); },
       "an integer or a text"},
      {kLabelKeyOps, "the key operations (label 4)", cbor_isa_array, "an array"},
      {kLabelBaseIv, "the base IV (label 5)", cbor_isa_bytestring, "a byte string"},
  };
  for (const Expected& e : kTyped) {
    const cbor_item_t* v = entry(e.label);
    if (v != nullptr && !e.is(v)) {
      return Error(std::string(e.name) + " is " + cbor_kind(v) + ", not " + e.kind);
    }
  }
  key.alg = entry(kLabelAlg);
  return key;
}

// The first parameter with the label whose value is a byte string.
std::optional<Bytes> bytes_param(const CoseKey& key, std::int64_t wanted) {
  // A value of another kind counts as absent. An EC2 key whose y is a boolean is therefore
  // reported as missing y.
  for (const auto& [label, value] : key.params) {
    if (label == Label(wanted) && cbor_isa_bytestring(value)) return cbor_string_bytes(value);
  }
  return std::nullopt;
}

// ---- OpenSSL -----------------------------------------------------------------------------------

// The reason of the newest OpenSSL error, and the queue cleared.
std::string openssl_error(const char* fallback) {
  // The reason has to be fetched before the queue is cleared. Its text is static, so it stays
  // valid afterwards.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// This deleter and the two after it let unique_ptr release OpenSSL objects on every return path.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// One message for a small-order point, an unusable key and a plain mismatch, so the caller cannot
// tell these apart.
Error verification_failed() { return Error("assertion signature failed verification"); }

// The y coordinates of the eight points of small order (the sign bit set or not), with the
// encodings of y = p and p + 1, which read as 0 and 1: every encoding of a key that signs any
// message for anyone.
constexpr std::uint8_t kSmallOrderY[][32] = {
    {0},  // y = 0: order 4
    {1},  // y = 1: the identity
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = p - 1 (order 2), and p and p + 1, which read as 0 and 1.
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

bool ed25519_small_order(ByteView encoded) {
  if (encoded.size() != 32) return false;
  return std::any_of(
      std::begin(kSmallOrderY), std::end(kSmallOrderY), [&](const std::uint8_t(&y)[32]) {
        // The encoding is little-endian with the sign of x in the top bit of the last byte. The
        // mask drops that bit, so 0x01, thirty zeros and 0x80 still match the row for y = 1. Input
        // of any other length has already answered false.
        return (encoded[31] & 0x7f) == y[31] && std::memcmp(y, encoded.data(), 31) == 0;
      });
}

// The deleter is spelled out here rather than named from the unnamed namespace: a member of a
// class with linkage may not use a type that has none.
struct CredentialVerifier::Es256Key {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

// These are defaulted after Es256Key is defined, because destroying the key a verifier owns needs
// the complete type.
CredentialVerifier::CredentialVerifier(CredentialVerifier&&) noexcept = default;
CredentialVerifier& CredentialVerifier::operator=(CredentialVerifier&&) noexcept = default;
CredentialVerifier::~CredentialVerifier() = default;

Result<CredentialVerifier> parse_cose_key(ByteView bytes) {
  // Errors of the CBOR reader and of the structure check get the same opening words, with the
  // cause chain behind them.
  auto unparsed = [](const Error& e) {
    return Error("credential COSE key did not parse: " + error_chain(e));
  };
  Result<CborItem> item = cbor_read_whole(bytes);
  if (!item.ok()) return unparsed(item.error());
  Result<CoseKey> decoded = decode_cose_key(item->get());
  if (!decoded.ok()) return unparsed(decoded.error());
  const CoseKey& key = *decoded;

  // Zero means no accepted algorithm was found. The comparison is made on the 128-bit value, so a
  // huge integer cannot be narrowed into one of the two accepted numbers.
  std::int64_t alg = 0;
  if (key.alg != nullptr && cbor_is_int(key.alg)) {
    __int128 v = integer_of(key.alg);
    if (v == kCoseEs256 || v == kCoseEdDsa) alg = static_cast<std::int64_t>(v);
  }
  if (alg == 0) {
    // Decoding has established that a present algorithm is an integer or a text, so the last
    // branch can read it as text.
    std::string shown = key.alg == nullptr     ? "(none)"
                        : cbor_is_int(key.alg) ? integer_text(integer_of(key.alg))
                                               : tessal_core::json::debug_quote(text_of(key.alg));
    return Error("unsupported credential algorithm " + shown +
                 ": this host accepts ES256 and EdDSA");
  }

  CredentialVerifier verifier;
  verifier.algorithm_ = alg;
  if (alg == kCoseEs256) {
    std::optional<Bytes> x = bytes_param(key, kLabelX);
    if (!x) return Error("EC2 key missing x");
    std::optional<Bytes> y = bytes_param(key, kLabelY);
    if (!y) return Error("EC2 key missing y");
    // Both copies below take exactly 32 bytes, so a shorter coordinate is refused, not padded.
    if (x->size() != 32 || y->size() != 32) return Error("EC2 coordinates are not 32 bytes");
    // The uncompressed point form: the marker 0x04, then x at offset 1 and y at offset 33, 65
    // bytes in all.
    std::uint8_t encoded[65];
    encoded[0] = 0x04;
    std::memcpy(encoded + 1, x->data(), 32);
    std::memcpy(encoded + 33, y->data(), 32);
    // A writable array because the OpenSSL call takes a plain char pointer; the size 0 lets it
    // measure the string. The parameters only point at this array and at `encoded`, so both must
    // live until the key is built.
    char group_name[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      return Error("EC2 key is not a valid P-256 point: " +
                   openssl_error("the key could not be built"));
    }
    verifier.es256_ = std::make_unique<CredentialVerifier::Es256Key>();
    // From here the verifier owns the key and frees it.
    verifier.es256_->pkey.reset(pkey);
  } else {
    std::optional<Bytes> x = bytes_param(key, kLabelX);
    if (!x) return Error("OKP key missing x");
    if (x->size() != 32) return Error("OKP x is not 32 bytes");
    std::span<const std::uint8_t, 32> raw(x->data(), 32);
    // The parsed key serves only as a check. The raw bytes are what the verifier keeps, and
    // verification parses them again.
    Result<crypto::VerifyingKey> vk = crypto::VerifyingKey::from_bytes(raw);
    if (!vk.ok()) return Error("OKP key is not a valid Ed25519 key: " + vk.error().message());
    std::copy(raw.begin(), raw.end(), verifier.ed25519_.begin());
  }
  return verifier;
}

// Success means the signature matches; every other outcome is an error. The message is passed
// unhashed, since both algorithms do their own hashing.
Status CredentialVerifier::verify(ByteView message, ByteView signature) const {
  if (algorithm_ == kCoseEdDsa) {
    // This has to come first: the small-order check reads the first 32 bytes, which are R, and the
    // span below takes 64.
    if (signature.size() != crypto::kSignatureLength) {
      return Error("EdDSA signature is not 64 bytes");
    }
    // What RFC 8032 leaves open is closed here: neither the key nor R may be of small order, so
    // one signature cannot stand for several messages or keys.
    if (ed25519_small_order(ed25519_) || ed25519_small_order(ByteView(signature.data(), 32))) {
      return verification_failed();
    }
    Result<crypto::VerifyingKey> key = crypto::VerifyingKey::from_bytes(ed25519_);
    if (!key.ok()) return verification_failed();
    std::span<const std::uint8_t, 64> sig(signature.data(), 64);
    if (!crypto::ed25519_verify(*key, message, sig).ok()) return verification_failed();
    return {};
  }

  // ES256: exactly one DER SEQUENCE of two INTEGERs, nothing after it, nothing encoded loosely.
  const unsigned char* p = signature.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  if (!sig) {
    return Error("ES256 signature is not valid DER: " + openssl_error("not an ECDSA signature"));
  }
  unsigned char* der = nullptr;
  // The decoder tolerates bytes after the sequence, so the decoded signature is encoded again and
  // compared with the input. A 70-byte signature with one byte appended decodes, but comes back as
  // 70 bytes against 71 and is refused.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  bool exact = der_len > 0 && static_cast<std::size_t>(der_len) == signature.size() &&
               std::memcmp(der, signature.data(), signature.size()) == 0;
  // Freed before the verdict is acted on, so neither outcome leaks the buffer. The comparison
  // above reads it only after a positive length.
  OPENSSL_free(der);
  if (!exact) {
    ERR_clear_error();
    return Error("ES256 signature is not valid DER: it is not the distinguished encoding");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md ||
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, es256_->pkey.get()) != 1) {
    ERR_clear_error();
    return verification_failed();
  }
  int verdict = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                                 message.size());
  ERR_clear_error();
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative number for other
  // failures. Testing for exactly 1 keeps a negative result from counting as true.
  if (verdict != 1) return verification_failed();
  return {};
}

// Entries keep their order and their values; only the labels are built anew. An indefinite map
// comes out definite, because the new map is created with the known size. Unlike parsing, this
// does not look for repeated labels or a key type.
Result<Bytes> reencode_cose_key(const cbor_item_t* key) {
  if (!cbor_isa_map(key)) return Error("a COSE_Key is a map, not " + cbor_kind(key));
  std::size_t size = cbor_map_size(key);
  CborItem out(cbor_new_definite_map(size));
  if (!out) return Error("out of memory");
  const cbor_pair* pairs = cbor_map_handle(key);
  for (std::size_t i = 0; i < size; ++i) {
    Label label = TRY(label_of(pairs[i].key));
    CborItem written;
    if (const auto* v = std::get_if<std::int64_t>(&label)) {
      // The builders take the CBOR form of the number, so -3 is passed as 2. Computing -1 - v also
      // works for INT64_MIN, where plain negation would overflow.
      std::uint64_t magnitude =
          *v >= 0 ? static_cast<std::uint64_t>(*v) : static_cast<std::uint64_t>(-1 - *v);
      cbor_item_t* (*build8)(std::uint8_t) = *v >= 0 ? cbor_build_uint8 : cbor_build_negint8;
      cbor_item_t* (*build16)(std::uint16_t) = *v >= 0 ? cbor_build_uint16 : cbor_build_negint16;
      cbor_item_t* (*build32)(std::uint32_t) = *v >= 0 ? cbor_build_uint32 : cbor_build_negint32;
      cbor_item_t* (*build64)(std::uint64_t) = *v >= 0 ? cbor_build_uint64 : cbor_build_negint64;
      // The narrowest builder that fits is used, and libcbor folds values up to 23 into the
      // initial byte. A label 1 that arrived as 0x18 0x01 is written as 0x01, and -2 as 0x21.
      if (magnitude <= UINT8_MAX) {
        written.reset(build8(static_cast<std::uint8_t>(magnitude)));
      } else if (magnitude <= UINT16_MAX) {
        written.reset(build16(static_cast<std::uint16_t>(magnitude)));
      } else if (magnitude <= UINT32_MAX) {
        written.reset(build32(static_cast<std::uint32_t>(magnitude)));
      } else {
        written.reset(build64(magnitude));
      }
    } else {
      const std::string& text = std::get<std::string>(label);
      // The length is passed along, so a text label with a zero byte inside is kept whole.
      written.reset(cbor_build_stringn(text.data(), text.size()));
    }
    // The map takes its own references to the label and the value. `written` can then release its
    // reference at the end of the pass, and the value stays shared with the input key.
    if (!written || !cbor_map_add(out.get(), cbor_pair{written.get(), pairs[i].value})) {
      return Error("out of memory");
    }
  }
  return cbor_write(out.get());
}

}  // namespace tessal_server::accounts

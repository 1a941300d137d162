// Files too large to hold while they are recorded. Such a file is read from the descriptor it was
// opened with three times: once when it is looked at, to hash it and to try deflating it, and once
// at each of the two sealings of its content line (whose id comes before the text it covers).
// Each later reading is checked against the first, so that a file written to while it is recorded
// fails the recording instead of sealing bytes other than those its hash names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "platform/fd.h"

namespace txq::repo {

// Files at least this long are recorded from their descriptor instead of being read whole.
inline constexpr std::uint64_t kStreamedFileLength = 32u << 20;

// A deflated form at most this long is kept from the first reading and sealed from memory; a
// longer one is made again at each sealing.
inline constexpr std::size_t kHeldDeflatedLength = 16u << 20;

struct FileSource {
  platform::UniqueFd fd;  // the regular file opened when it was looked at
  std::string display;    // its path, for messages
  std::uint64_t length = 0;
  std::string plaintext_blake3;
  // Stored deflated (raw DEFLATE is strictly shorter than the file) or plain.
  bool deflate = false;
  // The deflated bytes when they are at most kHeldDeflatedLength long (else empty).
  std::vector<std::uint8_t> deflated;

  // What is sealed for it: plain, or deflated.
  tessal_core::sealing::ContentKind kind() const;
};

// Reads the file of `fd` (of `length` bytes when it was looked at) once: its BLAKE3 and whether
// it deflates to less than itself (tried only when a sample of its start, middle or end does).
// "failed to read {display}"; a file of another length than `length` fails as a file changed
// while it is recorded does. A deflated form longer than `held_deflated` is not kept.
tessal_core::Result<std::shared_ptr<const FileSource>> read_file_source(
    platform::UniqueFd fd, std::string display, std::uint64_t length,
    std::size_t held_deflated = kHeldDeflatedLength);

// A pass over the bytes sealed for `source`: the file, or its deflated form made again, read from
// its start. Its fill fails, once the file has been read to the end, when the bytes were not those
// first read (code `conflict`, naming the file and the next step).
tessal_core::sealing::StoredPass file_source_pass(const FileSource& source);

// The file's bytes handed to `piece` in order, from a reading checked as a pass's is.
tessal_core::Status read_file_source_pieces(
    const FileSource& source,
    const std::function<tessal_core::Status(tessal_core::crypto::ByteView)>& piece);

}  // namespace txq::repo

#include "repo/history/file_source.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/encoding.h"
#include "core_aliases.h"
#include "platform/os_error.h"
#include "repo/history/record_change.h"

namespace txq::repo {

namespace {

using tessal_core::encoding::ContentDeflater;
using tessal_core::sealing::ContentKind;

// The file is read in pieces of this length, the same at every reading, so that each deflating
// of it is given the same pieces and makes the same bytes.
constexpr std::size_t kReadPieceLength = 1u << 20;

Error changed_while_recorded(const std::string& display) {
  return Error(ErrorCode::Conflict,
               display +
                   " changed while it was being recorded, so nothing was recorded; record it "
                   "again once nothing is writing to it");
}

// Up to out.size() bytes from offset; fewer only where the file ends.
Result<std::size_t> read_piece_at(const FileSource& source, std::uint64_t offset,
                                  std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(source.fd.get(), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::system_error(errno, "failed to read " + source.display);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Whether deflating the whole file may gain: for a long one, whether a sample of its start, its
// middle or its end deflates to less than itself, as for content held whole.
Result<bool> samples_deflate(const FileSource& source) {
  if (source.length > tessal_core::encoding::kContentSizeCap) return false;  // stored plain
  if (source.length <= kWholeDeflateLength) return true;
  std::vector<std::uint8_t> sample(kCompressSampleLength);
  for (const std::uint64_t offset :
       {std::uint64_t{0}, (source.length - sample.size()) / 2, source.length - sample.size()}) {
    const std::size_t got = TRY(read_piece_at(source, offset, sample));
    if (got != sample.size()) return changed_while_recorded(source.display);
    if (tessal_core::encoding::compress_content(sample).size() < sample.size()) return true;
  }
  return false;
}

// The deflated length of the file, with the deflated bytes kept while they stay short enough,
// made alongside the first reading.
struct DeflateTrial {
  explicit DeflateTrial(std::size_t held) : held_limit(held) {}

  std::size_t held_limit;
  ContentDeflater deflater;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kReadPieceLength);
  std::uint64_t length = 0;
  bool keep = true;
  std::vector<std::uint8_t> kept;

  void feed(std::span<const std::uint8_t> piece, bool last) {
    deflater.give(piece, last);
    while (!deflater.finished() && !deflater.wants_input()) {
      const std::size_t n = deflater.take(out);
      length += n;
      if (!keep) continue;
      kept.insert(kept.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      if (kept.size() > held_limit) {
        keep = false;
        kept = std::vector<std::uint8_t>();
      }
    }
  }
};

// One reading of the file from its start, hashed and checked at its end against the first.
struct FileReading {
  explicit FileReading(const FileSource& read) : source(read) {}

  const FileSource& source;
  std::uint64_t offset = 0;
  tessal_core::crypto::Blake3Hasher hasher;

  // The next bytes into out (0 at the end, once the whole was found to be what was first read).
  Result<std::size_t> next(std::span<std::uint8_t> out) {
    const std::size_t got = TRY(read_piece_at(source, offset, out));
    hasher.update(tessal_core::crypto::ByteView(out.data(), got));
    offset += got;
    if (got == 0 && !out.empty() &&
        (offset != source.length || hasher.finalize_hex() != source.plaintext_blake3)) {
      return changed_while_recorded(source.display);
    }
    return got;
  }
};

// A pass over the deflated form, made again from a reading of the file.
struct DeflatedPass {
  explicit DeflatedPass(const FileSource& source) : reading(source) {}

  FileReading reading;
  ContentDeflater deflater;
  std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(kReadPieceLength);

  Result<std::size_t> fill(std::span<std::uint8_t> out) {
    std::size_t written = 0;
    while (written < out.size() && !deflater.finished()) {
      if (deflater.wants_input()) {
        const std::size_t got = TRY(reading.next(piece));
        deflater.give(std::span(piece.data(), got), got == 0);
        continue;
      }
      written += deflater.take(out.subspan(written));
    }
    return written;
  }
};

}  // namespace

ContentKind FileSource::kind() const {
  return deflate ? ContentKind::ContentDeflate : ContentKind::Content;
}

Result<std::shared_ptr<const FileSource>> read_file_source(platform::UniqueFd fd,
                                                           std::string display,
                                                           std::uint64_t length,
                                                           std::size_t held_deflated) {
  auto source = std::make_shared<FileSource>();
  source->fd = std::move(fd);
  source->display = std::move(display);
  source->length = length;
  std::optional<DeflateTrial> trial;
  if (TRY(samples_deflate(*source))) trial.emplace(held_deflated);
  tessal_core::crypto::Blake3Hasher hasher;
  std::vector<std::uint8_t> piece(kReadPieceLength);
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t got = TRY(read_piece_at(*source, offset, piece));
    const std::span<const std::uint8_t> read(piece.data(), got);
    hasher.update(read);
    offset += got;
    if (trial) {
      trial->feed(read, got == 0);
      // Once it is no shorter than the file, deflating cannot gain.
      if (trial->length >= length) trial.reset();
    }
    if (got == 0) break;
  }
  if (offset != length) return changed_while_recorded(source->display);
  source->plaintext_blake3 = hasher.finalize_hex();
  if (trial && trial->length < length) {
    source->deflate = true;
    source->deflated = std::move(trial->kept);
  }
  return std::shared_ptr<const FileSource>(std::move(source));
}

Status read_file_source_pieces(const FileSource& source,
                               const std::function<Status(tessal_core::crypto::ByteView)>& piece) {
  FileReading reading(source);
  std::vector<std::uint8_t> buffer(kReadPieceLength);
  for (;;) {
    const std::size_t got = TRY(reading.next(buffer));
    if (got == 0) return {};
    TRY(piece(tessal_core::crypto::ByteView(buffer.data(), got)));
  }
}

tessal_core::sealing::StoredPass file_source_pass(const FileSource& source) {
  return [&source]() -> Result<tessal_core::crypto::PlaintextFill> {
    if (source.deflate) {
      auto pass = std::make_shared<DeflatedPass>(source);
      return tessal_core::crypto::PlaintextFill(
          [pass](std::span<std::uint8_t> out) { return pass->fill(out); });
    }
    auto reading = std::make_shared<FileReading>(source);
    return tessal_core::crypto::PlaintextFill(
        [reading](std::span<std::uint8_t> out) { return reading->next(out); });
  };
}

}  // namespace txq::repo

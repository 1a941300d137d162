// Reading a large file version from the log in bounded buffers: its line is read in pieces, its
// base64 ciphertext decoded, opened and (when deflated) inflated piece by piece, and the bytes
// handed on as they come, so that `cat` of a file of gigabytes holds neither its line nor its
// bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/open_stream.h"
#include "core/crypto/seal.h"
#include "core/encoding.h"
#include "core/model/records.h"
#include "core/sealing/payloads.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using sealing::ContentKind;
using sealing::ContentRecord;
using tessal_core::crypto::ByteView;

// A line is read in pieces of this many characters: a multiple of 4, so that each piece of its
// base64 ciphertext decodes on its own.
constexpr std::size_t kStreamLinePiece = 1 << 20;
// The fields around the ciphertext are looked for within this many characters of either end.
constexpr std::size_t kStreamFrameReach = 64 << 10;

constexpr std::string_view kStreamCiphertextField = "\"ciphertext\":\"";
// The base64 text of 16 zero bytes.
constexpr std::string_view kStreamStandInCiphertext = "AAAAAAAAAAAAAAAAAAAAAA";

// Whether every character of `text` is of base64's alphabet. The whole text is looked at, without
// a branch per character, so that the compiler can take many at once: a large file's line is
// gigabytes of it, which a loop stopping at each character took longer to scan than to open.
bool all_base64(std::string_view text) {
  // A byte, not a bool: the compiler takes a loop that ors bytes sixteen at a time, and one that
  // ands bools one at a time.
  unsigned char outside = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
    const unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
    outside |= static_cast<unsigned char>((letter | digit | (c == '+') | (c == '/')) ^ 1);
  }
  return outside == 0;
}

// A content line as streamed reading sees it: the record with its ciphertext left out, and where
// in the log the ciphertext's text lies.
struct StreamedContentLine {
  ContentRecord record;
  std::uint64_t ciphertext_at = 0;
  std::uint64_t ciphertext_len = 0;
};

// The line of `entry` taken apart around its ciphertext; none when it is not in the form this
// build writes (the ciphertext field near the start, in plain base64, the rest of the line
// short) or not a plain or deflated content, which the whole-record reading then handles.
Result<std::optional<StreamedContentLine>> streamed_content_line(int fd,
                                                                 const SegmentIndexEntry& entry) {
  const std::size_t head_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(entry.len, kStreamFrameReach));
  const std::string head = TRY(platform::read_exact_at(fd, entry.offset, head_len));
  const std::size_t field = head.find(kStreamCiphertextField);
  if (field == std::string::npos) return std::optional<StreamedContentLine>();
  StreamedContentLine line;
  const std::size_t head_kept = field + kStreamCiphertextField.size();
  line.ciphertext_at = entry.offset + head_kept;
  // The ciphertext ends at the first quote; any other character outside the alphabet (an
  // escape) leaves the line to the whole-record reading.
  std::uint64_t at = line.ciphertext_at;
  const std::uint64_t end = entry.offset + entry.len;
  std::optional<std::uint64_t> quote;
  while (!quote && at < end) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kStreamLinePiece, end - at));
    const std::string piece = TRY(platform::read_exact_at(fd, at, n));
    const std::size_t found = piece.find('"');
    if (!all_base64(std::string_view(piece).substr(0, found))) {
      return std::optional<StreamedContentLine>();
    }
    if (found != std::string::npos) quote = at + found;
    at += n;
  }
  if (!quote || end - *quote > kStreamFrameReach) return std::optional<StreamedContentLine>();
  line.ciphertext_len = *quote - line.ciphertext_at;
  const std::string tail =
      TRY(platform::read_exact_at(fd, *quote, static_cast<std::size_t>(end - *quote)));
  // Parsed with a stand-in ciphertext of a tag's length, so that it reads as any content does.
  StoreRecord record = TRY(RecordLog::parse_known_record(
      entry, head.substr(0, head_kept) + std::string(kStreamStandInCiphertext) + tail));
  std::optional<ContentRecord> content = sealing::as_content_record(std::move(record));
  if (!content || content->kind == ContentKind::ContentDelta) {
    return std::optional<StreamedContentLine>();
  }
  line.record = std::move(*content);
  return std::optional<StreamedContentLine>(std::move(line));
}

// Deflated versions of a line longer than this may inflate past kHeldInflateLength (DEFLATE
// inflates about a thousandfold at most); up to that many inflated bytes are held and written at
// once, beyond it they are inflated once to be checked and once more to be written.
constexpr std::uint64_t kHeldDeflatedLineLength = 64 << 10;
constexpr std::size_t kHeldInflateLength = 64 << 20;

// What one reading of a streamed content gives: its length and BLAKE3.
struct StreamedRead {
  std::uint64_t length = 0;
  std::string blake3;
};

// Reads, opens and inflates the content once, handing its bytes to `sink` as they come (before
// the tag is checked: see chacha20poly1305_open_stream). At most `limit` bytes.
Result<StreamedRead> read_streamed_content(int fd, const StreamedContentLine& line,
                                           const RealmKeys& keys, std::uint64_t limit,
                                           const std::function<Status(ByteView)>& sink) {
  const tessal_core::model::ContentEnvelope& e = line.record.envelope;
  const tessal_core::crypto::SymmetricKey* key = keys.for_generation(e.key_generation);
  if (key == nullptr) {
    return Error("record " + e.id + " is sealed under realm key generation " +
                 std::to_string(e.key_generation) + ", which this keychain does not hold");
  }
  const tessal_core::crypto::Bytes nonce = TRY(tessal_core::crypto::decode(e.nonce));
  if (nonce.size() != tessal_core::crypto::kNonceLength) return Error("nonce must be 12 bytes");
  const bool deflated = line.record.kind == ContentKind::ContentDeflate;
  const std::string aad = deflated ? sealing::content_deflate_aad(e.realm_id, e.key_generation)
                                   : sealing::content_aad(e.realm_id, e.key_generation);

  // The ciphertext's text, decoded a piece at a time into `decoded`, handed out from `taken`.
  std::uint64_t text_at = 0;
  tessal_core::crypto::Bytes decoded;
  std::size_t taken = 0;
  const auto fill = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
    if (taken == decoded.size()) {
      if (text_at == line.ciphertext_len) return std::size_t{0};
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kStreamLinePiece, line.ciphertext_len - text_at));
      const std::string text = TRY(platform::read_exact_at(fd, line.ciphertext_at + text_at, n));
      decoded = TRY(tessal_core::crypto::decode(text));
      taken = 0;
      text_at += n;
    }
    const std::size_t n = std::min(out.size(), decoded.size() - taken);
    std::copy_n(decoded.begin() + static_cast<std::ptrdiff_t>(taken), n, out.begin());
    taken += n;
    return n;
  };

  StreamedRead read;
  tessal_core::crypto::Blake3Hasher hasher;
  const auto take = [&](ByteView bytes) -> Status {
    if (bytes.size() > limit - read.length) {
      return Error(ErrorCode::Corrupt,
                   "content record " + e.id + " is longer than its change says");
    }
    read.length += bytes.size();
    hasher.update(bytes);
    return sink(bytes);
  };
  tessal_core::encoding::ContentInflater inflater(limit);
  const auto opened = [&](ByteView piece) -> Status {
    if (!deflated) return take(piece);
    return inflater.give(piece, [&](std::span<const std::uint8_t> out) { return take(out); });
  };
  TRY(tessal_core::crypto::chacha20poly1305_open_stream(
          *key, std::span<const std::uint8_t, tessal_core::crypto::kNonceLength>(nonce), aad, fill,
          opened)
          .context("failed to open content record " + e.id));
  if (deflated) {
    TRY(inflater.finish().context("content record " + e.id + " is corrupt"));
  }
  read.blake3 = hasher.finalize_hex();
  return read;
}

// Inflates a deflated version's stored bytes, checked as file_content checks them, to `sink`.
Status write_inflated(const std::vector<std::uint8_t>& deflated, std::uint64_t limit,
                      std::optional<std::uint64_t> byte_len, std::string_view plaintext_blake3,
                      std::string_view path, const std::function<Status(ByteView)>& sink) {
  // One inflating: the bytes, while they are few enough to hold, else their length and hash.
  const auto inflate = [&](const std::function<Status(ByteView)>& take) -> Result<StreamedRead> {
    StreamedRead read;
    tessal_core::crypto::Blake3Hasher hasher;
    tessal_core::encoding::ContentInflater inflater(limit);
    TRY(inflater.give(deflated, [&](std::span<const std::uint8_t> piece) {
      read.length += piece.size();
      hasher.update(piece);
      return take(piece);
    }));
    TRY(inflater.finish());
    read.blake3 = hasher.finalize_hex();
    return read;
  };
  const auto checked = [&](const StreamedRead& read) -> Status {
    if ((byte_len && read.length != *byte_len) || read.blake3 != plaintext_blake3) {
      return Error(ErrorCode::Corrupt, "content hash mismatch for " + std::string(path));
    }
    return {};
  };
  std::vector<std::uint8_t> held;
  bool too_long = false;
  // Only the first inflating can meet a stream that does not inflate; the second only the sink's
  // failures, which are not the content's.
  const std::string failed = "failed to read content of " + std::string(path);
  TRY(checked(TRY(inflate([&](ByteView piece) {
                    if (too_long || held.size() + piece.size() > kHeldInflateLength) {
                      too_long = true;
                      held = std::vector<std::uint8_t>();
                    } else {
                      held.insert(held.end(), piece.begin(), piece.end());
                    }
                    return Status();
                  }).context(failed))));
  if (!too_long) return sink(held);
  return checked(TRY(inflate(sink)));
}

// A deflated version opened whole (its stored bytes are short) and inflated as write_inflated
// does; none when the record is not deflated after all.
Result<bool> write_held_deflated(const Repository& repo, std::string_view realm_id,
                                 std::string_view content_id, std::string_view plaintext_blake3,
                                 std::optional<std::uint64_t> byte_len, std::string_view path,
                                 const std::function<Status(ByteView)>& sink) {
  std::optional<StoreRecord> found = TRY(content_record_by_id(repo, content_id));
  if (!found) return false;
  std::optional<ContentRecord> record = sealing::as_content_record(std::move(*found));
  if (!record || record->kind != ContentKind::ContentDeflate) return false;
  const tessal_core::model::ContentEnvelope& e = record->envelope;
  const RealmKeys keys = TRY(realm_keys(repo, realm_id));
  const tessal_core::crypto::SymmetricKey* key = keys.for_generation(e.key_generation);
  if (key == nullptr) return false;  // the whole reading names what is missing
  const std::vector<std::uint8_t> deflated = TRY(
      tessal_core::crypto::decrypt(*key, sealing::content_deflate_aad(e.realm_id, e.key_generation),
                                   e.nonce, e.ciphertext)
          .context("failed to open content record " + e.id));
  TRY(write_inflated(deflated, byte_len.value_or(tessal_core::encoding::kContentSizeCap), byte_len,
                     plaintext_blake3, path, sink));
  return true;
}

}  // namespace

Status write_file_content(const Repository& repo, std::string_view realm_id,
                          std::string_view content_id, std::string_view plaintext_blake3,
                          std::optional<std::uint64_t> byte_len, std::string_view path,
                          const std::function<Status(tessal_core::crypto::ByteView)>& sink) {
  const auto whole = [&]() -> Status {
    const std::vector<std::uint8_t> bytes =
        TRY(file_content(repo, realm_id, content_id, plaintext_blake3, byte_len, path));
    return sink(bytes);
  };
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* entry = index->first_content(content_id);
  if (entry == nullptr) return whole();
  if (entry->len <= kStreamedReadLength) {
    if (entry->kind != "content_deflate" || entry->len <= kHeldDeflatedLineLength) return whole();
    if (TRY(write_held_deflated(repo, realm_id, content_id, plaintext_blake3, byte_len, path,
                                sink))) {
      return {};
    }
    return whole();
  }
  platform::UniqueFd fd = TRY(platform::open_for_read(repo.log().segment_path()));
  std::optional<StreamedContentLine> line = TRY(streamed_content_line(fd.get(), *entry));
  if (!line) return whole();
  const RealmKeys keys = TRY(realm_keys(repo, realm_id));
  // As when read whole: a deflated version inflates to at most the cap, a plain one is as long
  // as it is.
  const std::uint64_t limit = byte_len.value_or(line->record.kind == ContentKind::ContentDeflate
                                                    ? tessal_core::encoding::kContentSizeCap
                                                    : UINT64_MAX);
  const auto checked = [&](const StreamedRead& read) -> Status {
    if ((byte_len && read.length != *byte_len) || read.blake3 != plaintext_blake3) {
      return Error(ErrorCode::Corrupt, "content hash mismatch for " + std::string(path));
    }
    return {};
  };
  const auto context =
      "failed to read content " + std::string(content_id) + " of " + std::string(path);
  // Once to check the tag, the length and the hash with nothing handed on, then once more for
  // the bytes: nothing forged reaches the sink, and the second reading is checked again (a log
  // rewritten in between fails, after its bytes went out).
  const StreamedRead first = TRY(read_streamed_content(fd.get(), *line, keys, limit, [](ByteView) {
                                   return Status();
                                 }).context(context));
  TRY(checked(first));
  const StreamedRead second =
      TRY(read_streamed_content(fd.get(), *line, keys, limit, sink).context(context));
  return checked(second);
}

}  // namespace txq::repo

// Recording a change: pending file operations become content records (one per file version the
// realm does not hold yet, stored in the shortest of three encodings) and one sealed, signed change
// record, appended to the log together in one durable write. The Repository methods are declared
// in repository.h; the pieces here need no handle.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/sealing/record_ids.h"
#include "repo/history/file_source.h"
#include "repo/history/history_types.h"
#include "repo/history/packed_ops.h"
#include "repo/store/repository.h"

namespace txq::repo {

// An optional value kept apart behind a pointer, read as a std::optional is: what is most often
// absent costs a pointer where it sits instead of room for the value (a pending file of a first
// recording has neither a delta base nor a rename, and a large tree has a million of them).
template <typename T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}  // NOLINT: as optional
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, OptionalBox> &&
                                        !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
                                        !std::is_same_v<std::decay_t<U>, std::optional<T>>>>
  OptionalBox(U&& value)  // NOLINT: as optional
      : value_(std::make_unique<T>(std::forward<U>(value))) {}
  OptionalBox(std::optional<T> value)  // NOLINT: as optional
      : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  OptionalBox(const OptionalBox& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  ~OptionalBox() = default;

  explicit operator bool() const { return value_ != nullptr; }
  bool has_value() const { return value_ != nullptr; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  operator std::optional<T>() const {  // NOLINT: as optional
    return value_ ? std::optional<T>(*value_) : std::nullopt;
  }

 private:
  std::unique_ptr<T> value_;
};

// The stamp a file was read at, or none, in 24 bytes: a FileStamp's 128-bit time aligns it (and
// everything holding it) to 16 bytes and an optional adds 16 more, a third of a pending file, of
// which a first recording of a large tree holds a million. No file is 2^64 bytes long, so that
// length marks a stamp that is not there.
class ReadStamp {
 public:
  ReadStamp() = default;
  ReadStamp(std::nullopt_t) {}                 // NOLINT: as the optional it stands for
  ReadStamp(const platform::FileStamp& stamp)  // NOLINT: as the optional it stands for
      : len_(stamp.len),
        modified_low_(static_cast<std::uint64_t>(stamp.modified_ns)),
        modified_high_(static_cast<std::uint64_t>(stamp.modified_ns >> 64)) {}

  bool has_value() const { return len_ != kNone; }
  operator std::optional<platform::FileStamp>() const {  // NOLINT: as optional
    if (!has_value()) return std::nullopt;
    return platform::FileStamp{
        len_, (static_cast<unsigned __int128>(modified_high_) << 64) | modified_low_};
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::uint64_t len_ = kNone;
  std::uint64_t modified_low_ = 0;
  std::uint64_t modified_high_ = 0;
};

// A new version of a file.
struct PendingFile {
  std::string path;  // stored path
  std::vector<std::uint8_t> bytes;
  // The path's current content in the realm (Repository::delta_base_for); none for a new path.
  OptionalBox<DeltaBase> delta_base;
  OptionalBox<std::string> renamed_from;
  bool executable = false;
  // A file too large to hold, read from its descriptor instead (`bytes` is then empty): it is
  // stored whole (plain or deflated), never as a delta, which would hold it and its base.
  std::shared_ptr<const FileSource> source;
  // The stamp of the file the bytes were read from, taken from the open file before they were
  // read, for a caller that caches what it read; none for bytes from elsewhere.
  ReadStamp read_stamp;
};

// The BLAKE3 (lower-case hex) and the length of a new version's bytes, held or in its file.
std::string pending_file_blake3(const PendingFile& file);
std::uint64_t pending_file_length(const PendingFile& file);

// The removal of a file at a stored path.
struct PendingDelete {
  std::string path;
};

// One file operation waiting to be recorded.
struct PendingOp : std::variant<PendingFile, PendingDelete> {
  using variant::variant;
};

// The depth of a content record whose depth is not known.
inline constexpr std::uint32_t kUnknownDepth = UINT32_MAX;

// A content record of the realm that holds a given plaintext.
struct ContentMapEntry {
  std::string content_id;
  std::uint32_t depth = kUnknownDepth;
  // The realm record_change_raw wrote it into, which knows it is in the log (a caller discards the
  // map after an error); empty for entries taken from what changes claim, which are looked up in
  // the log's index before they are reused.
  std::string recorded_in;
};

// Plaintext hash (lower-case hex BLAKE3) to a content record of the realm holding those bytes.
// Recording adds every content record it creates, so one map can serve several changes in a row.
using ContentMap = std::unordered_map<std::string, ContentMapEntry>;

// The content map of a realm's changes in log order: every put's plaintext hash to its content id
// (depth unknown), the most recent put of a hash winning. Puts of changes amended, unrecorded or
// deleted since count too: any content ever put in the realm can be reused.
ContentMap content_map_from_ops(std::span<const CachedChangeOps> changes);

// A change as it was sealed, for a caller that reads it on without opening it: the plaintext's
// fields (its own `ops` empty) and its operations, packed (a first recording of a large tree has
// one for every file).
struct SealedChange {
  tessal_core::model::ChangePlaintext fields;
  PackedOps ops;
};

// What a change records besides its operations.
struct ChangeRequest {
  std::optional<std::vector<std::string>> parents;
  std::optional<tessal_core::model::ChangeOrigin> origin;
  tessal_core::model::RealmManifest realm;  // only its id seals the records
  std::string message;
  std::int64_t recorded_at = 0;
  // Whether a change longer than kStreamedChangeLength is written as it is sealed, for a caller
  // that takes the plaintext back (record_change_raw's `sealed`) and reads no ciphertext from
  // the envelope returned, which is then empty.
  bool stream_if_large = false;
  // Whether the content map gains the contents this change makes, for a caller that records
  // several changes with one map; one that lets the map go after the change spares holding an
  // entry for every new file of a large tree while it is appended.
  bool extend_content_map = true;
};

// A file version in the form it is stored. Move-only: `stored` may point into `encoded`.
struct EncodedContent {
  tessal_core::sealing::ContentKind kind = tessal_core::sealing::ContentKind::Content;
  // The bytes to seal: the input itself when stored plain (it must outlive this value), else
  // `encoded`.
  std::span<const std::uint8_t> stored;
  std::vector<std::uint8_t> encoded;  // the deflated or delta payload; empty when plain
  std::uint32_t depth = 0;            // the delta depth: 0 for a full record
  // The file a version too large to hold is read from; with `stored` empty, its bytes are sealed
  // as they are read (file_source_pass), else `stored` holds its deflated form.
  std::shared_ptr<const FileSource> source;

  EncodedContent() = default;
  EncodedContent(EncodedContent&&) = default;
  EncodedContent& operator=(EncodedContent&&) = default;
  EncodedContent(const EncodedContent&) = delete;
  EncodedContent& operator=(const EncodedContent&) = delete;
};

// Inputs up to this length are always deflated whole; a longer one is deflated whole only when one
// of three samples of kCompressSampleLength bytes (its start, middle and end) deflates to less
// than itself, so that a large file that does not compress costs three small trials instead of a
// second copy of itself.
inline constexpr std::size_t kCompressSampleLength = 1 << 20;
inline constexpr std::size_t kWholeDeflateLength = 4 * kCompressSampleLength;

// A content whose stored bytes are longer than this is written to the log while it is sealed
// instead of being built as a line first: its text (4/3 of its length) is never held, at the cost
// of sealing it twice (its id, which comes first in the line, covers the text).
inline constexpr std::size_t kStreamedContentLength = 16 << 20;

// A change whose text is longer than this is, for a caller that takes its plaintext back, written
// to the log as it is sealed (the first recording of a large tree): neither its text nor its
// ciphertext nor its line is held, at the cost of sealing it three times.
inline constexpr std::size_t kStreamedChangeLength = 256 << 10;

// The shortest of the three encodings of bytes: raw DEFLATE when strictly shorter than the bytes
// (for long inputs only when a sample gains, see above); a delta against `base` (only below
// kMaxDeltaBaseDepth) when strictly shorter than the better of the others; else the bytes
// themselves, not copied. Readers cap inflation and delta output at `read_cap`, so bytes longer
// than that are stored plain (a plain record opens without a cap), and a delta whose op stream
// would inflate beyond it is not considered.
EncodedContent encode_content(std::span<const std::uint8_t> bytes, const DeltaBase* base,
                              std::uint64_t read_cap = tessal_core::encoding::kContentSizeCap);

// What record_pending_ops refuses before it writes anything, checked alone: a realm with changes
// sealed under a key generation this keychain lacks, or with heads that conflict. A recording
// into several realms checks each first, so that it records into all of them or none.
tessal_core::Status check_recordable(const Repository& repo,
                                     const tessal_core::model::RealmManifest& realm);

// The same for a recording on heads a working tree's base holds (record_pending_ops_on_base): only
// several of them are checked, for a conflict between them.
tessal_core::Status check_recordable_on_base(const Repository& repo,
                                             const tessal_core::model::RealmManifest& realm,
                                             const std::vector<std::string>& parents);

// Records ops as one change of realm on top of its heads. Code `conflict` when the realm has
// divergent heads with conflicting paths; heads that do not conflict are joined. Callers hold
// the store lock. `sealed`, when given, receives the change as it was sealed, so that a
// caller need not open the change it just wrote (a first recording of a large tree would hold
// its text and operations twice); a change longer than kStreamedChangeLength is then written as
// it is sealed, and the envelope returned has an empty ciphertext, which only its line in the log
// holds (recorded_envelope reads it). `on_sealed`, when given, is called once the change is in the
// log, before the realm's summary follows it: a caller that needs `ops` no longer lets go of them
// then (a large tree's are a sizeable part of what a recording holds), and `ops` is not read after.
Result<tessal_core::model::ChangeEnvelope> record_pending_ops(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const tessal_core::model::RealmManifest& realm, std::string_view message,
    SealedChange* sealed = nullptr, const std::function<void()>& on_sealed = nullptr);

// The envelope a recording returned, with its ciphertext: read from the change's line in the log
// when the recording left it there alone (written as it was sealed), else the envelope itself.
Result<tessal_core::model::ChangeEnvelope> recorded_envelope(
    const Repository& repo, tessal_core::model::ChangeEnvelope envelope);

// Records ops as one change with the given parents (written even when empty), reusing any
// content the realm already holds. `sealed` and `on_sealed` as for record_pending_ops.
Result<tessal_core::model::ChangeEnvelope> record_pending_ops_with_parents(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const tessal_core::model::RealmManifest& realm, std::string_view message,
    std::vector<std::string> parents, SealedChange* sealed = nullptr,
    const std::function<void()>& on_sealed = nullptr);

// Records ops as one change on `parents`, heads the realm had when a working tree's base was
// taken (the tree's paths were edited from there). Several such heads are joined as
// record_pending_ops joins the current ones: the change restates what their merge decided, and
// heads that conflict are refused with code `conflict`. `sealed` and `on_sealed` as for
// record_pending_ops.
Result<tessal_core::model::ChangeEnvelope> record_pending_ops_on_base(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const tessal_core::model::RealmManifest& realm, std::string_view message,
    std::vector<std::string> parents, SealedChange* sealed = nullptr,
    const std::function<void()>& on_sealed = nullptr);

// Seals and appends the content records the ops need and the change, in one durable append.
// content_map is read for reuse and gains every content record made (unless the request says
// otherwise); after an error it may name records never written and must be discarded. `sealed` as
// for record_pending_ops.
Result<tessal_core::model::ChangeEnvelope> record_change_raw(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const ChangeRequest& request, ContentMap& content_map, SealedChange* sealed = nullptr);

}  // namespace txq::repo

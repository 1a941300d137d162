// The opened public realm kept beside its index, in web-realm.bin, so that a restart takes it up
// where the last host left it instead of reading and decrypting every record again: the realm's
// changes (their opened plaintexts), the index of their ids, the located content records, the
// review records, the heads and the files at them, and what it was made from: the length of the
// record file's first bytes it holds and their BLAKE3, with the state of that hash.
//
// The file is the host's own derived file. It is sealed with the host's key (host_key.h), block
// by block, and believed only for the realm identity (key and creator) it names, and only while
// the record file still begins with the bytes it was made from: their hash is taken again, unless
// the file is the very inode, of the very length, change time and modification time it had when
// it was hashed, and that change time was already a second old then (a write always moves the
// change time on, and no program can set it back). Anything else is not believed, and the realm is
// opened from its records as before. The tables are read in place from the file's mapping: a
// change is opened from its kept form the first time a page reads it.
//
// It is written whole through a temporary file, flushed, renamed and its folder flushed: a host
// killed at any step leaves the file before or the file after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/crypto/blake3.h"
#include "server/root/root_files.h"
#include "server/web/host_key.h"
#include "server/web/public_realm.h"

namespace tessal_server::web {

inline constexpr std::string_view kKeptRealmFile = "web-realm.bin";

// The body of web-realm.bin, mapped, with the seals of its blocks: a block is checked against its
// seal the first time a read reaches it, so that taking a large realm up costs what its first page
// reads. A block that does not check out marks the body damaged (the cache then opens the realm
// from its records again) and reads as nothing.
class SealedBody {
 public:
  SealedBody(std::shared_ptr<const FileView> view, std::string_view body, std::string_view seals,
             const HostKey& key);
  // Whether bytes [at, at + n) of the body are there and check out.
  bool check(std::uint64_t at, std::uint64_t n) const;
  const char* data() const { return body_.data(); }
  std::uint64_t size() const { return body_.size(); }
  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const FileView> view_;
  std::string_view body_;
  std::string_view seals_;
  HostKey key_;
  // Per block: 0 not checked yet, 1 checked out, 2 did not.
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  mutable std::atomic<bool> damaged_{false};
};

// The kept realm's tables as they stand in the file.
class KeptTables {
 public:
  struct Strings {
    const SealedBody* body = nullptr;
    std::uint64_t offsets = 0;  // where count + 1 little-endian u64 stand, from `blob`
    std::uint64_t blob = 0;
    std::uint64_t blob_len = 0;
    std::uint64_t count = 0;
    // String `i`; empty when its bytes do not check out (the body is then damaged).
    std::string_view at(std::uint64_t i) const;
  };

  KeptTables(std::shared_ptr<const SealedBody> body, Strings change_ids, Strings changes,
             std::uint64_t positions, std::uint64_t position_count, Strings content_ids,
             std::uint64_t spans);
  bool damaged() const { return body_->damaged(); }
  KeptTables(const KeptTables&) = delete;
  KeptTables& operator=(const KeptTables&) = delete;
  ~KeptTables();

  std::size_t change_count() const { return static_cast<std::size_t>(changes_.count); }
  // Change `i`, opened from its kept form the first time it is asked for.
  const RealmChange& change(std::size_t i) const;
  // Its kept form, for writing the file again.
  std::string_view change_text(std::size_t i) const { return changes_.at(i); }
  std::string_view change_id(std::size_t i) const { return change_ids_.at(i); }
  std::optional<std::size_t> position(std::string_view id) const;
  std::size_t content_count() const { return static_cast<std::size_t>(content_ids_.count); }
  std::string_view content_id(std::size_t i) const { return content_ids_.at(i); }
  LineSpan content_span(std::size_t i) const;
  std::optional<LineSpan> content(std::string_view id) const;

 private:
  // The u32 or u64 at `at`, 0 when it does not check out.
  std::uint64_t load(std::uint64_t at, std::size_t width) const;
  // Where change `i` opened is held. The slots are made a chunk at a time as pages first reach
  // them: a restart takes a large realm up without clearing a slot for each of its changes.
  static constexpr std::size_t kOpenedChunk = 1024;
  std::atomic<RealmChange*>& opened_slot(std::size_t i) const;
  std::shared_ptr<const SealedBody> body_;
  Strings change_ids_;
  Strings changes_;
  std::uint64_t positions_;  // u32 change indexes, ordered by id
  std::uint64_t position_count_;
  Strings content_ids_;  // in ascending order
  std::uint64_t spans_;  // two u64 (offset, length) per content id
  std::unique_ptr<std::atomic<std::atomic<RealmChange*>*>[]> opened_;  // chunks, made when reached
};

// Writes the realm as web-realm.bin of `realm_dir`. False when it could not be written (the next
// start opens the realm from its records).
bool store_kept_realm(const RootFiles& files, const fs::path& realm_dir, const HostKey& key,
                      const tessal_core::crypto::Blake3Digest& identity, const PublicRealm& realm);

// The realm web-realm.bin keeps, when it is believed for the record file open as `fd` with the
// stamp `now` (see above); none otherwise. Its name, creator and segment path are the caller's to
// set; its build state stands as after a read of the kept length. `rehashed` tells whether the
// records' first bytes had to be hashed again.
std::shared_ptr<PublicRealm> load_kept_realm(const RootFiles& files, const fs::path& realm_dir,
                                             const HostKey& key,
                                             const tessal_core::crypto::Blake3Digest& identity,
                                             tessal_core::model::RealmKeys keys, int fd,
                                             const SegmentStamp& now, bool* rehashed = nullptr);

}  // namespace tessal_server::web

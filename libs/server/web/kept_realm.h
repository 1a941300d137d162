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

// The kept realm's tables as they stand in the file.
class KeptTables {
 public:
  struct Strings {
    const char* offsets = nullptr;  // count + 1 little-endian u64, from `blob`
    const char* blob = nullptr;
    std::uint64_t count = 0;
    std::string_view at(std::uint64_t i) const;
  };

  KeptTables(std::shared_ptr<const FileView> view, Strings change_ids, Strings changes,
             const char* positions, std::uint64_t position_count, Strings content_ids,
             const char* spans);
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
  std::shared_ptr<const FileView> view_;
  Strings change_ids_;
  Strings changes_;
  const char* positions_;  // u32 change indexes, ordered by id
  std::uint64_t position_count_;
  Strings content_ids_;  // in ascending order
  const char* spans_;    // two u64 (offset, length) per content id
  std::unique_ptr<std::atomic<RealmChange*>[]> opened_;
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

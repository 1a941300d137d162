// The names the pages put beside signers' keys, kept between requests. While the account
// directory is watched (inotify) and nothing in it changed, a call costs one non-blocking read;
// after a change, or without a watch, it looks at each file's stamp (size, times, inode) and reads
// again only the files whose stamp moved. The answer is always that of AccountStore::attribution
// over the files as they stand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/accounts/store.h"

namespace tessal_server::accounts {

class AttributionCache {
 public:
  explicit AttributionCache(fs::path dir) : dir_(std::move(dir)) {}
  ~AttributionCache();
  AttributionCache(const AttributionCache&) = delete;
  AttributionCache& operator=(const AttributionCache&) = delete;

  using Names = std::map<std::string, std::string>;
  // Verify key to account name, as AccountStore::attribution over `dir` gives it; shared, not
  // copied, while nothing changes.
  Result<std::shared_ptr<const Names>> names();
  // How many times the directory was listed (for tests).
  std::uint64_t scans() const { return scans_; }

 private:
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    ino_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct File {
    Stamp stamp;
    // The account's id, name and linked keys; none for a file that does not parse.
    std::optional<std::string> id;
    std::string name;
    std::vector<std::string> keys;
  };

  // Brings files_ up to date with the directory; `changed` says whether any entry came or went.
  Status refresh(bool& changed);
  // Whether the directory may have changed since the last listing: true without a watch, and
  // when a new watch had to be set.
  bool may_have_changed();

  fs::path dir_;
  std::mutex mutex_;
  bool dirty_ = false;                 // a refresh failed half-way: names_ may not match files_
  std::map<std::string, File> files_;  // by file name
  std::shared_ptr<const Names> names_ = std::make_shared<const Names>();
  bool scanned_ = false;
  std::uint64_t scans_ = 0;
  int inotify_fd_ = -1;
  int watch_ = -1;
};

}  // namespace tessal_server::accounts

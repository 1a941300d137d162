// Realms' push logs as the host keeps them between requests: read once, their hash chain checked
// once, and while log.jsonl only grows, extended by the entries appended since (read and checked
// alone, after the last one). A log rewritten in any other way is read and checked again whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/root/server_root.h"
#include "sync/messages.h"

namespace tessal_server::web {

// One state of a realm's push log, shared read-only by the requests that show it.
class PushLog {
 public:
  std::size_t size() const { return size_; }
  // Entry `i` in file order, below size().
  const tessal_sync::LogEntry& at(std::size_t i) const {
    return (*chunks_[i / kChunk])[i % kChunk];
  }
  // The chain's first break (verify_log_chain's error), empty while it holds.
  const std::string& chain_error() const { return chain_error_; }
  // The records its certificates count (tessal_sync::certified_records): the fewest the realm
  // holds.
  std::uint64_t certified() const { return certified_; }

 private:
  friend class PushLogCache;
  // Entries are held in chunks, so that a state extended by a push shares all but its last chunk
  // with the state before.
  static constexpr std::size_t kChunk = 256;
  using Chunk = std::vector<tessal_sync::LogEntry>;
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t size_ = 0;
  std::string chain_error_;
  std::uint64_t certified_ = 0;
  // What it was read from: the file (device, inode), its length and time, where the last whole
  // line read ends, and the bytes before that end.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t len_ = 0;
  std::int64_t mtime_nanos_ = 0;
  std::uint64_t read_to_ = 0;
  std::string tail_;

  void push(tessal_sync::LogEntry entry);
};

class PushLogCache {
 public:
  struct Counters {
    std::uint64_t builds = 0;      // read from the start of log.jsonl
    std::uint64_t extensions = 0;  // only the appended entries read
  };
  // The realm's push log as it stands (empty when log.jsonl does not exist), without an
  // unfinished last entry: a push appends it after its records, and until the line is whole it is
  // left out. A whole line that does not parse fails.
  Result<std::shared_ptr<const PushLog>> open(const RootView& root, std::string_view repo_id,
                                              std::string_view realm_id);
  Counters counters() const;

 private:
  struct Slot {
    std::mutex mutex;  // one reader of a realm's log at a time; others wait for its answer
    std::shared_ptr<const PushLog> log;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Slot>> slots_;
  Counters counters_;
};

}  // namespace tessal_server::web

/*
 * Keeps the latest state read of each realm's push log and brings it up to date when it is opened.
 * The realm's slot is found under the cache-wide mutex, then the slot's own mutex is held through
 * the read, so a long read holds up its own realm only. An unchanged file gives back the held
 * state, one that only grew is read from where the last read ended, and any other is read from the
 * start. A new state is completed before it replaces the slot's.
 */
#include "server/web/push_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json/text.h"
#include "platform/fd.h"
#include "platform/os_error.h"
#include "server/root/layout.h"
#include "sync/log_chain.h"

namespace tessal_server::web {

namespace json = tessal_core::json;
using txq::platform::FileOp;

namespace {

// How many of the last bytes read are kept to recognise the log when it has grown.
constexpr std::size_t kLogTailBytes = 64;

std::int64_t mtime_of(const struct stat& st) {
  // Nanoseconds are kept, so 2 s and 5 ns give 2000000005 and two writes within one second can
  // differ.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether `log` was read from exactly the first bytes of the file, which has grown since.
bool log_only_grew(const struct stat& st, int fd, dev_t dev, ino_t ino, std::uint64_t len,
                   std::uint64_t read_to, const std::string& tail) {
  if (dev != static_cast<dev_t>(st.st_dev) || ino != st.st_ino) return false;
  if (static_cast<std::uint64_t>(st.st_size) <= len || read_to > len) return false;
  if (read_to == 0) return true;
  // A tail without "\n" means the last entry was taken unended; the new bytes may belong to that
  // line, so everything is read again.
  if (tail.empty() || tail.back() != '\n') return false;
  auto now = txq::platform::read_exact_at(fd, read_to - tail.size(), tail.size());
  return now.ok() && *now == tail;
}

}  // namespace

void PushLog::push(tessal_sync::LogEntry entry) {
  certified_ += entry.cert.records_added;
  // A multiple of 256 means no chunk has room: entry 256 opens the second chunk, where at(256)
  // finds it at index 0.
  if (size_ % kChunk == 0) {
    chunks_.push_back(std::make_shared<const Chunk>());
  } else if (chunks_.back().use_count() > 1) {
    // The last chunk is shared with an earlier state: this one gets its own copy.
    chunks_.back() = std::make_shared<const Chunk>(*chunks_.back());
  }
  auto& last = const_cast<Chunk&>(*chunks_.back());
  if (last.capacity() < kChunk) last.reserve(kChunk);
  last.push_back(std::move(entry));
  ++size_;
}

Result<std::shared_ptr<const PushLog>> PushLogCache::open(const RootView& root,
                                                          std::string_view repo_id,
                                                          std::string_view realm_id) {
  std::shared_ptr<Slot> slot;
  {
    // Released before the slot's mutex is taken. The counters below lock it while holding a slot,
    // so nesting them the other way round could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    auto& held = slots_[std::pair(std::string(repo_id), std::string(realm_id))];
    if (!held) held = std::make_shared<Slot>();
    slot = held;
  }
  std::lock_guard<std::mutex> slot_lock(slot->mutex);
  const fs::path path = root.realm_dir(repo_id, realm_id) / fs::path(kPushLogFileName);
  txq::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return txq::platform::file_error(FileOp::kOpen, path, errno);
    slot->log = std::make_shared<const PushLog>();
    return slot->log;
  }
  struct stat st;
  // Taken from the open descriptor, so the identity and length belong to the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return txq::platform::file_error(FileOp::kStat, path, errno);
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  const std::shared_ptr<const PushLog>& cached = slot->log;
  if (cached && cached->dev_ == st.st_dev && cached->ino_ == st.st_ino && cached->len_ == len &&
      cached->mtime_nanos_ == mtime_of(st)) {
    return cached;
  }
  const bool extend = cached && log_only_grew(st, fd.get(), cached->dev_, cached->ino_,
                                              cached->len_, cached->read_to_, cached->tail_);
  auto log = extend ? std::make_shared<PushLog>(*cached) : std::make_shared<PushLog>();
  const std::uint64_t from = extend ? cached->read_to_ : 0;
  std::string bytes = TRY(txq::platform::read_exact_at(fd.get(), from, len - from)
                              .context("failed to read " + path.native()));
  // Only whole lines: the bytes after the last "\n" are a push still appending its entry.
  const std::size_t whole = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
  std::vector<tessal_sync::LogEntry> added;
  std::string_view rest = std::string_view(bytes).substr(0, whole);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (json::trim_white_space(line).empty()) continue;
    // A failure returns here with the slot untouched, so the next open starts from the earlier
    // state again.
    added.push_back(TRY(json::from_str<tessal_sync::LogEntry>(line)));
  }
  // A last line without its "\n" that parses is a whole entry all the same.
  std::string_view unended = std::string_view(bytes).substr(whole);
  // With `from` 1000 and 300 bytes whose last "\n" is at index 249, this is 1250; the other 50 are
  // read again next time unless they parse below.
  std::uint64_t read_to = from + whole;
  if (!json::trim_white_space(unended).empty()) {
    if (auto entry = json::from_str<tessal_sync::LogEntry>(unended); entry.ok()) {
      added.push_back(std::move(*entry));
      read_to = len;
    }
  }
  // The chain is checked once: entries that follow a break are not checked again.
  if (log->chain_error_.empty()) {
    std::optional<tessal_sync::LogEntry> last;
    if (log->size() > 0) last = log->at(log->size() - 1);
    // Runs before the loop that moves the entries out of `added`. A break is stored in the state,
    // not returned, and the entries are still pushed.
    if (Status chain = tessal_sync::verify_log_chain_after(last, added); !chain.ok()) {
      log->chain_error_ = chain.error().message();
    }
  }
  for (tessal_sync::LogEntry& entry : added) log->push(std::move(entry));
  log->dev_ = st.st_dev;
  log->ino_ = st.st_ino;
  log->len_ = len;
  log->mtime_nanos_ = mtime_of(st);
  log->read_to_ = read_to;
  const std::string before = extend ? cached->tail_ : std::string();
  std::string tail = before + std::string(std::string_view(bytes).substr(0, read_to - from));
  // A 64-byte tail plus 10 new bytes makes 74, of which the last 64 stay.
  log->tail_ = tail.substr(tail.size() - std::min(tail.size(), kLogTailBytes));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(extend ? counters_.extensions : counters_.builds);
  }
  // `cached` refers to this pointer, so it must not be read as the earlier state after this.
  slot->log = std::move(log);
  return slot->log;
}

PushLogCache::Counters PushLogCache::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace tessal_server::web

// A realm summary's file in the cache directory: found, read through a per-process memo, extended
// by the changes appended to the log since, appended to in place or written afresh.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>

#include "core_aliases.h"
#include "repo/history/realm_summary.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/log_length.h"
#include "repo/store/memos.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

// Entries scanned past a summary's end before a call rewrites it though nothing of its realm was
// added: the records of other realms would otherwise be walked again by every call.
constexpr std::size_t kRewriteAfterScanned = 4096;

// A realm id safe to put in a file name.
bool file_name_safe(std::string_view realm_id) {
  if (realm_id.empty() || realm_id.size() > 128) return false;
  return std::all_of(realm_id.begin(), realm_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

fs::path realm_summary_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kCacheDirName /
         (std::string(kRealmSummaryCachePrefix) + std::string(realm_id) + ".bin");
}

namespace {

// The file a summary was read from or last written to (none: size 0); a summary extended from it
// may append its last block there while the file is still exactly that.
using SummaryFile = CacheFileState;

class BesideWrite;

// Summaries this process read or wrote, by file path: a command asks for one realm's summary
// several times, and the file is never changed in place but by appending, which changes its size.
// With them, the files being written beside a command.
struct SummaryMemo {
  std::mutex mutex;
  std::map<std::string, std::pair<SummaryFile, RealmSummaryPtr>, std::less<>> entries;
  std::map<std::string, std::weak_ptr<BesideWrite>, std::less<>> writing;
};

SummaryMemo& summary_memo() {
  static SummaryMemo* memo = new SummaryMemo();
  return *memo;
}

void remember(const fs::path& path, const SummaryFile& file, RealmSummaryPtr summary) {
  SummaryMemo& memo = summary_memo();
  std::lock_guard guard(memo.mutex);
  memo.entries.insert_or_assign(path.string(), std::pair(file, std::move(summary)));
}

void forget(const fs::path& path) {
  SummaryMemo& memo = summary_memo();
  std::lock_guard guard(memo.mutex);
  memo.entries.erase(path.string());
}

// A summary file of at least this many bytes is mapped when read, not copied into memory: it is
// appended to or replaced by a rename, never cut in place.
constexpr std::size_t kMapSummaryAtLeast = std::size_t{1} << 20;

// Writes the summary's file afresh at path, through a temporary file and a rename, and remembers
// a small one; whether it was written. A large one is left for the next call to map: the process
// then holds the pages it reads of the file, not the whole of what it wrote (a large tree's
// summary is tens of megabytes).
bool write_file(const fs::path& path, const RealmSummaryPtr& summary) {
  if (!platform::write_atomic_cache(path, summary->byte_pieces()).ok()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) == summary->file_size() &&
      summary->file_size() < kMapSummaryAtLeast) {
    remember(path, SummaryFile::of(st), summary);
  }
  return true;
}

std::atomic<bool> summaries_beside = false;

// A summary file written on a thread of its own while the command goes on (a long history's is
// tens of megabytes). The handle family holds it until it goes; a later call for the same file
// waits for it first, so that the file is never written twice at once nor looked for before it
// is there.
class BesideWrite {
 public:
  // Starts the write; false, with nothing going on, when no thread could be started.
  bool start(fs::path path, RealmSummaryPtr summary) {
    const bool started =
        thread_.start([this, path = std::move(path), summary = std::move(summary)]() mutable {
          (void)write_file(path, summary);
          // Let go as soon as it is written: the thread's body is kept until the command ends.
          summary.reset();
          finished();
        });
    if (!started) finished();
    return started;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return done_; });
  }

 private:
  void finished() {
    std::lock_guard guard(mutex_);
    done_ = true;
    done_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  // Last, so that it goes first: waiting for the thread before the rest goes.
  HelperThread thread_;
};

// Leaves the summary's file being written beside the caller; false when that cannot be done.
bool write_beside(const Repository& repo, const fs::path& path, const RealmSummaryPtr& summary) {
  auto write = std::make_shared<BesideWrite>();
  {
    // Known before it starts, so that no later call misses it.
    SummaryMemo& memo = summary_memo();
    std::lock_guard guard(memo.mutex);
    memo.writing.insert_or_assign(path.string(), write);
  }
  if (!write->start(path, summary)) return false;
  WritesMemo& writes = *repo.memos().writes;
  std::lock_guard guard(writes.mutex);
  writes.value.push_back(std::move(write));
  return true;
}

// Waits for the write of the file at path that an earlier call left going on, if any.
void wait_for_write(const fs::path& path) {
  std::shared_ptr<BesideWrite> pending;
  {
    SummaryMemo& memo = summary_memo();
    std::lock_guard guard(memo.mutex);
    auto it = memo.writing.find(path.string());
    if (it == memo.writing.end()) return;
    pending = it->second.lock();
    if (pending == nullptr) memo.writing.erase(it);
  }
  if (pending != nullptr) pending->wait();
}

// The summary in the file at path, through the memo; null when there is none or it is not one.
RealmSummaryPtr load_summary(const fs::path& path, SummaryFile& file) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    SummaryMemo& memo = summary_memo();
    std::lock_guard guard(memo.mutex);
    auto it = memo.entries.find(path.string());
    if (it != memo.entries.end() && it->second.first == SummaryFile::of(st) &&
        !it->second.second->damaged()) {
      file = it->second.first;
      return it->second.second;
    }
  }
  Result<CacheFileBytes> read = map_cache_file(path, kMapSummaryAtLeast);
  if (!read.ok()) return nullptr;
  auto held = std::make_shared<const CacheFileBytes>(std::move(read).value());
  RealmSummaryPtr summary = RealmSummary::parse(held, held->bytes());
  if (summary == nullptr) return nullptr;
  summary->unlink_when_damaged(path.string());
  file = SummaryFile::of(held->st);
  // Only a file that holds nothing past its good blocks is remembered (and later appended to).
  if (file.size == summary->file_size()) {
    remember(path, file, summary);
  } else {
    file = SummaryFile{};
  }
  return summary;
}

// Appends the summary's last block to the file at path when the file is still exactly the one
// the block continues. A block cut short by a crash is seen as such by every reader, which then
// takes the summary for the log as far as the block before.
bool append_block(const fs::path& path, const SummaryFile& from, const RealmSummaryPtr& base) {
  const RealmSummary& summary = *base;
  const std::string_view block = summary.last_block();
  if (block.empty() || from.size + block.size() != summary.file_size()) return false;
  const std::optional<SummaryFile> now = append_if_unchanged(path, from, block);
  if (!now) {
    forget(path);
    return false;
  }
  remember(path, *now, base);
  return true;
}

// One realm_summary call: the summary it starts from, brought up to the log, and written back.
class SummaryJob {
 public:
  SummaryJob(const Repository& repo, std::string_view realm_id, RealmSummaryStats& stat,
             CachedChangeOps* recorded = nullptr)
      : repo_(repo),
        realm_id_(realm_id),
        stat_(stat),
        on_disk_(file_name_safe(realm_id)),
        recorded_(recorded) {
    if (on_disk_) path_ = realm_summary_path(repo, realm_id);
  }

  Result<RealmSummaryPtr> run(RealmSummaryPtr known, bool stored_only);

 private:
  // A summary is used only while it describes a prefix of the log as it is now.
  Result<bool> describes_log(const RealmSummaryPtr& s) const;
  // The summary to extend: the file's, or `known` where it reaches further; none when neither
  // describes the log.
  Result<RealmSummaryPtr> starting_point(RealmSummaryPtr known);
  // Built from the operations table, which has its own cache and opens what it lacks.
  Result<RealmSummaryPtr> rebuild();
  // The realm's changes appended after `from`, opened; whether any entry of the realm was there
  // and how many entries were walked.
  struct Appended {
    std::vector<CachedChangeOps> opened;
    std::span<const CachedChangeOps> changes;
    bool any = false;
    std::size_t scanned = 0;
  };
  Result<Appended> appended_since(std::uint64_t from);
  // The summary brought up to the index's cut, and whether it differs from the file; none when a
  // block of the body read on the way turned out damaged.
  Result<std::pair<RealmSummaryPtr, bool>> settle(RealmSummaryPtr s);
  // Appends the last block, or writes the whole file afresh.
  void write(const RealmSummaryPtr& summary);
  // Writes the file of a realm whose changes are exactly `changes` and reads it back; null (the
  // summary is then built in memory) where it is not to be written or could not be.
  RealmSummaryPtr write_built(std::span<const CachedChangeOps> changes);

  const Repository& repo_;
  std::string_view realm_id_;
  RealmSummaryStats& stat_;
  const bool on_disk_;
  // A change this process just appended and signed, whose operations it still holds.
  CachedChangeOps* recorded_ = nullptr;
  fs::path path_;
  std::shared_ptr<const SegmentIndex> index_;
  std::uint64_t cut_ = 0;
  // The file as the summary being extended found it (none: the file is replaced when written).
  SummaryFile file_;
  // A summary that lacks changes (for want of their key generation, or not opening under it)
  // serves this process only: the file would claim them read, and a clone that later gets the key
  // would never look again. `lacked_`: some were left out for want of their generation.
  bool withheld_ = false;
  bool lacked_ = false;
};

Result<bool> SummaryJob::describes_log(const RealmSummaryPtr& s) const {
  if (s == nullptr) return false;
  return cache_describes_log(repo_.log(), LogPrefix{s->segment_len(), s->tail_blake3()},
                             LogPrefix{cut_, index_->tail_blake3()});
}

Result<RealmSummaryPtr> SummaryJob::starting_point(RealmSummaryPtr known) {
  const bool known_usable = known != nullptr && !known->damaged();
  if (!on_disk_) {
    if (known_usable && TRY(describes_log(known))) return known;
    return RealmSummaryPtr();
  }
  RealmSummaryPtr base = load_summary(path_, file_);
  // A summary of this process that reaches further than the file is extended instead.
  if (known_usable && (base == nullptr || known->segment_len() > base->segment_len()) &&
      TRY(describes_log(known))) {
    base = std::move(known);
    file_ = SummaryFile{};
  }
  if (!TRY(describes_log(base))) {
    base = nullptr;
    file_ = SummaryFile{};
  }
  stat_.loaded = base != nullptr;
  return base;
}

Result<RealmSummaryPtr> SummaryJob::rebuild() {
  RealmOpsStats ops_stats;
  RealmSummaryPtr built;
  // Built while the operations table's cache file is written, where it is.
  auto build = [&](const RealmOpsList& ops, const RealmOpsStats& got) {
    if (got.covered_len <= cut_) {
      built = RealmSummary::built(*ops, got.covered_len, got.tail_blake3);
      return;
    }
    auto end = std::partition_point(ops->begin(), ops->end(),
                                    [&](const CachedChangeOps& c) { return c.position < cut_; });
    built = RealmSummary::built(std::span(ops->begin(), end), cut_, index_->tail_blake3());
  };
  TRY(realm_ops(repo_, realm_id_, &ops_stats, build));
  if (!ops_stats.withheld.empty()) {
    withheld_ = true;
    lacked_ = lacked_ || lacks_generation(ops_stats.withheld, TRY(realm_keys(repo_, realm_id_)));
  }
  stat_.opened += ops_stats.opened;
  stat_.rebuilt = true;
  return built;
}

Result<SummaryJob::Appended> SummaryJob::appended_since(std::uint64_t from) {
  Appended out;
  // Only changes are kept: the entries past the summary (a first recording's contents, a line
  // for every file) are counted, not read.
  const std::vector<SegmentIndexEntry> changes = index_->changes_from(from);
  out.scanned = index_->count_from(from);
  std::vector<const SegmentIndexEntry*> selected;
  for (const SegmentIndexEntry& entry : changes) {
    if (entry.realm_id == realm_id_) selected.push_back(&entry);
  }
  out.any = !selected.empty();
  if (recorded_ != nullptr && selected.size() == 1 && selected[0]->id == recorded_->id) {
    recorded_->position = selected[0]->offset;
    out.changes = std::span<const CachedChangeOps>(recorded_, 1);
    return out;
  }
  if (out.any) {
    WithheldChanges left_out;
    const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo_, realm_id_));
    out.opened = TRY(open_indexed_changes(repo_, selected, keys, &left_out));
    if (!left_out.empty()) {
      withheld_ = true;
      lacked_ = lacked_ || lacks_generation(left_out, keys);
      TRY(warn_withheld(repo_, realm_id_, left_out, keys));
    }
  }
  out.changes = out.opened;
  stat_.opened += out.changes.size();
  return out;
}

Result<std::pair<RealmSummaryPtr, bool>> SummaryJob::settle(RealmSummaryPtr s) {
  bool changed = false;
  if (s == nullptr) {
    s = TRY(rebuild());
    changed = true;
  }
  if (s->segment_len() < cut_) {
    const Appended appended = TRY(appended_since(s->segment_len()));
    // Records of other realms alone leave the summary true for the longer log; it is carried
    // forward only when it is written anyway or the walk past its end grows long.
    if (changed || appended.any || appended.scanned >= kRewriteAfterScanned) {
      // A summary of no changes (a realm's first recording) is written whole anyway: built
      // straight into its sorted body, its one block and the maps made to compact it are never
      // held beside it. The bytes are those of the extended summary compacted.
      if (s->size() == 0 && !appended.changes.empty() && !s->damaged()) {
        // Where the file is to be written, it is written as the body is made and then read back
        // as any file is: the body (hundreds of megabytes for a large tree) is never held beside
        // the operations it is made from.
        if (RealmSummaryPtr written = write_built(appended.changes)) {
          return std::pair(std::move(written), false);
        }
        RealmSummaryPtr built = RealmSummary::built(appended.changes, cut_, index_->tail_blake3());
        if (built == nullptr) return std::pair(RealmSummaryPtr(), false);
        return std::pair(std::move(built), true);
      }
      RealmSummaryPtr next = s->extended(appended.changes, cut_, index_->tail_blake3());
      if (changed && next != nullptr) next = next->compacted();
      if (next == nullptr || s->damaged()) return std::pair(RealmSummaryPtr(), false);
      s = std::move(next);
      changed = true;
    }
  }
  if (changed && on_disk_ && (s->wants_compaction() || file_.size == 0) && s->block_count() > 0) {
    // Written whole: compacted first (which reads every block of the body).
    RealmSummaryPtr whole = s->compacted();
    if (whole == nullptr) return std::pair(RealmSummaryPtr(), false);
    s = std::move(whole);
  }
  return std::pair(std::move(s), changed);
}

void SummaryJob::write(const RealmSummaryPtr& summary) {
  // A summary that cannot be written only costs a later call the same work again.
  if (!summary->wants_compaction() && append_block(path_, file_, summary)) {
    stat_.file_written = true;
    stat_.appended = true;
  } else if (create_cache_dir(repo_.store()).ok()) {
    forget(path_);
    // Taken as written when it goes on beside: a write that fails only costs a later call the
    // same work again.
    stat_.file_written =
        (summaries_beside.load(std::memory_order_relaxed) && write_beside(repo_, path_, summary)) ||
        write_file(path_, summary);
  }
}

RealmSummaryPtr SummaryJob::write_built(std::span<const CachedChangeOps> changes) {
  if (!on_disk_ || withheld_ || !create_cache_dir(repo_.store()).ok()) return nullptr;
  forget(path_);
  if (!RealmSummary::write_built(path_, changes, cut_, index_->tail_blake3()).ok()) return nullptr;
  file_ = SummaryFile{};
  RealmSummaryPtr written = load_summary(path_, file_);
  // Only the file just written, describing the log as far as the cut, is taken.
  if (written == nullptr || written->segment_len() != cut_ || written->size() != changes.size()) {
    file_ = SummaryFile{};
    return nullptr;
  }
  stat_.file_written = true;
  return written;
}

Result<RealmSummaryPtr> SummaryJob::run(RealmSummaryPtr known, bool stored_only) {
  if (on_disk_) wait_for_write(path_);
  index_ = TRY(repo_.log().segment_index());
  cut_ = index_->covered_len();
  RealmSummaryPtr base = TRY(starting_point(std::move(known)));
  if (stored_only && base == nullptr) return RealmSummaryPtr();
  auto [settled, changed] = TRY(settle(std::move(base)));
  if (settled == nullptr) {
    // Damage met on the way: the file is gone already; the summary is built afresh.
    if (on_disk_) forget(path_);
    if (stored_only) return RealmSummaryPtr();
    file_ = SummaryFile{};
    stat_.loaded = false;
    std::tie(settled, changed) = TRY(settle(nullptr));
    if (settled == nullptr) {
      return Error(ErrorCode::Corrupt, "the summary of realm " + std::string(realm_id_) +
                                           " could not be built; delete .txq/cache and run the "
                                           "command again");
    }
  }
  stat_.withheld = lacked_;
  if (changed && on_disk_ && !withheld_) write(settled);
  return settled;
}

}  // namespace

void write_summaries_beside(bool on) { summaries_beside.store(on, std::memory_order_relaxed); }

Result<RealmSummaryPtr> realm_summary(const Repository& repo, std::string_view realm_id,
                                      RealmSummaryPtr known, RealmSummaryStats* stats) {
  RealmSummaryStats unused;
  RealmSummaryStats& stat = stats != nullptr ? *stats : unused;
  stat = {};
  return SummaryJob(repo, realm_id, stat).run(std::move(known), /*stored_only=*/false);
}

Result<RealmSummaryPtr> realm_summary_after_record(const Repository& repo,
                                                   std::string_view realm_id, RealmSummaryPtr known,
                                                   CachedChangeOps& recorded) {
  RealmSummaryStats unused;
  return SummaryJob(repo, realm_id, unused, &recorded).run(std::move(known), /*stored_only=*/false);
}

Result<RealmSummaryPtr> stored_realm_summary(const Repository& repo, std::string_view realm_id) {
  RealmSummaryStats unused;
  return SummaryJob(repo, realm_id, unused).run(nullptr, /*stored_only=*/true);
}

}  // namespace txq::repo

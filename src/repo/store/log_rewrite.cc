#include "repo/store/log_rewrite.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/crypto/blake3.h"
#include "core/crypto/clock.h"
#include "platform/files.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

std::string blake3_of(std::string_view text) {
  return tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView(text));
}

fs::path journal_path(const fs::path& store) { return store / kLogRewriteJournalName; }

// The state files of the journal written over their old texts, the caches removed, and the journal
// removed last: each step may be done again after a kill.
Status complete(const fs::path& store, const LogRewriteJournal& journal) {
  for (const RewrittenFile& file : journal.files) {
    TRY(platform::write_atomic(store / file.path, file.text));
  }
  remove_caches(store);
  const fs::path journal_file = journal_path(store);
  if (::unlink(journal_file.c_str()) != 0 && errno != ENOENT) {
    return Error("failed to remove " + display_path(journal_file) + ": " +
                 std::generic_category().message(errno));
  }
  return platform::sync_dir(store);
}

}  // namespace

void remove_caches(const fs::path& store) {
  std::error_code ec;
  for (fs::directory_iterator it(store / kCacheDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

Result<fs::path> rewrite_log(const Repository& repo, const StoreLock& lock,
                             std::string_view old_log, const LogRewritePlan& plan) {
  const fs::path store = repo.store();
  LogRewriteJournal journal;
  journal.reason = plan.reason;
  journal.old_len = old_log.size();
  journal.old_blake3 = blake3_of(old_log);
  journal.new_len = plan.new_log.size();
  journal.new_blake3 = blake3_of(plan.new_log);
  journal.withheld = std::string(kWithheldDirName) + "/" + plan.reason + "-" +
                     std::to_string(tessal_core::crypto::now_unix()) + "-" +
                     journal.new_blake3.substr(0, 12) + ".txqs";
  journal.files = plan.files;
  TRY(write_json(lock, journal_path(store), journal));

  // From here on a failure leaves the journal, which the next command reads as "undo" while the
  // old log is in place: nothing is lost either way.
  // A rewrite that only drops lines nothing needs (compaction) keeps no copy of them.
  const fs::path withheld = store / journal.withheld;
  if (!plan.withheld_lines.empty()) {
    std::error_code ec;
    fs::create_directories(withheld.parent_path(), ec);
    if (ec) {
      return Error("failed to create " + display_path(withheld.parent_path()) + ": " +
                   ec.message());
    }
    TRY(platform::sync_dir(store));
    TRY(platform::write_atomic(withheld, plan.withheld_lines));
  }
  TRY(platform::write_atomic(repo.log().segment_path(), plan.new_log));
  TRY(complete(store, journal));
  return withheld;
}

Status finish_interrupted_log_rewrite(const Repository& repo) {
  const fs::path store = repo.store();
  struct stat st;
  // One stat on every open: a journal whose write was cut short left only its temporary, which
  // nothing reads; the next rewrite's journal write clears it.
  if (::stat(journal_path(store).c_str(), &st) != 0) return {};
  Result<StoreLock> lock = repo.lock_store();
  if (!lock.ok()) {
    if (error_code(lock.error()) == ErrorCode::Busy) return {};
    return std::move(lock).error();
  }
  // A kill while the journal was written left only its temporary: nothing else was touched.
  remove_stale_temporaries(*lock, journal_path(store));
  // Read again under the lock: the process that held it may have finished the rewrite.
  if (::stat(journal_path(store).c_str(), &st) != 0) return {};
  const LogRewriteJournal journal = TRY(read_json<LogRewriteJournal>(journal_path(store)));
  const fs::path log = repo.log().segment_path();
  // The temporaries of the files a kill may have been writing: each is written again in full
  // or not needed.
  remove_stale_temporaries(*lock, log);
  remove_stale_temporaries(*lock, store / journal.withheld);
  for (const RewrittenFile& file : journal.files)
    remove_stale_temporaries(*lock, store / file.path);
  std::string text;
  if (::stat(log.c_str(), &st) == 0 || errno != ENOENT) text = TRY(platform::read_file(log));
  // A command may have appended to the new log before its state files were all written (one that
  // did not open the store through this path): the new log is then a prefix of the log.
  const bool renamed =
      text.size() >= journal.new_len &&
      blake3_of(std::string_view(text).substr(0, journal.new_len)) == journal.new_blake3;
  if (renamed) return complete(store, journal);
  const bool untouched =
      text.size() >= journal.old_len &&
      blake3_of(std::string_view(text).substr(0, journal.old_len)) == journal.old_blake3;
  if (!untouched) {
    return Error(ErrorCode::Corrupt,
                 "an interrupted rewrite of the record log (" + display_path(journal_path(store)) +
                     ") matches neither the log before it nor the log after it; the original "
                     "lines are kept in " +
                     display_path(store / journal.withheld) +
                     ". Run txq verify, and keep both files until the log is sound");
  }
  // The new log never took the old one's place: the copy of the original lines is a copy of
  // lines the log still holds.
  ::unlink((store / journal.withheld).c_str());
  if (::unlink(journal_path(store).c_str()) != 0 && errno != ENOENT) {
    return Error("failed to remove " + display_path(journal_path(store)) + ": " +
                 std::generic_category().message(errno));
  }
  return platform::sync_dir(store);
}

}  // namespace txq::repo

// A rewrite of the record log in place: some lines replaced by others (records sealed again, whose
// ids change), the store's state files that name the old ids or log lengths brought along, and the
// original lines kept in the store. The log is otherwise append-only, so a rewrite is done under
// the store lock and through a journal: a kill at any step leaves either the old log with the old
// state files, or the new log whose state files the next command finishes writing.
//
// The steps: the journal (what the log was, what it becomes, and every state file's new text),
// then the original lines into `withheld/`, then the new log renamed over the old one, then the
// state files, then the caches removed (they are derived from the log and were built on the old
// one), and last the journal removed. Every file goes through a flushed temporary and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

inline constexpr std::string_view kLogRewriteJournalName = "log-rewrite.json";
inline constexpr std::string_view kWithheldDirName = "withheld";

// One state file's new text; `path` is relative to the store.
struct RewrittenFile {
  std::string path;
  std::string text;
};
TXQ_JSON_STRUCT(RewrittenFile, "RewrittenFile", TXQ_REQ(path), TXQ_REQ(text));

inline constexpr std::uint32_t kLogRewriteFormat = 1;

struct LogRewriteJournal {
  std::uint32_t format = kLogRewriteFormat;
  std::string reason;
  std::uint64_t old_len = 0;
  std::string old_blake3;  // of the whole log before
  std::uint64_t new_len = 0;
  std::string new_blake3;  // of the whole log after
  std::string withheld;    // the file of the original lines, relative to the store
  std::vector<RewrittenFile> files;
};
TXQ_JSON_STRUCT(LogRewriteJournal, "LogRewriteJournal", TXQ_REQ(format), TXQ_REQ(reason),
                TXQ_REQ(old_len), TXQ_REQ(old_blake3), TXQ_REQ(new_len), TXQ_REQ(new_blake3),
                TXQ_REQ(withheld), TXQ_REQ(files));

struct LogRewritePlan {
  std::string reason;          // a short word for the withheld file's name ("reseal")
  std::string new_log;         // the whole new log
  std::string withheld_lines;  // the original lines taken out, each ending in a line feed
  std::vector<RewrittenFile> files;
};

// Replaces the log, whose text read under `lock` is `old_log`, as `plan` says; returns the path of
// the file the original lines were kept in. On a failure before the new log is in place nothing
// has changed; after it, the next command finishes the state files.
Result<fs::path> rewrite_log(const Repository& repo, const StoreLock& lock,
                             std::string_view old_log, const LogRewritePlan& plan);

// Finishes (or undoes) a rewrite a kill interrupted: with the new log in place its state files are
// written and the caches removed; with the old log still in place the journal and the withheld
// copy go. Nothing to do without a journal; a store another process holds is left to it. Code
// `corrupt` when the log is neither the one before nor the one after, naming the kept lines.
Status finish_interrupted_log_rewrite(const Repository& repo);

// Removes every derived file under `.txq/cache`; a file that cannot be removed is left (the
// caches check themselves against the log).
void remove_caches(const fs::path& store);

}  // namespace txq::repo

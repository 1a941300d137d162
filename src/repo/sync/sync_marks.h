// Where each remote's realm stood at the last sync, so that the next one learns what differs from
// what changed since, whatever the realm's size, instead of narrowing id ranges that begin with
// the whole realm. Two promises are kept, each with the server's mark of the realm's segment (the
// segment only grows, so a mark the server still recognises names exactly what it held then):
//
// - fetch: this clone holds every record the remote held at the mark. It serves while this
//   clone's log is still what it was when the mark was kept (its length then and the hash of the
//   bytes before it): the log only grows, so what it held then is still held.
// - push: the remote held, at the mark, every record of the realm in this clone's log before a
//   length of the log (kept with the hash before it). What the remote may lack is then among the
//   realm's records after that length, less what the remote gained since the mark.
//
// cache/sync-marks.json keeps them per remote (name and url), realm and kind, and names the store
// that kept them (another store's are passed over): the store's open holds the log to the longest
// length a mark was kept about. Losing the file, or any entry, costs the next sync the longer
// negotiation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "repo/store/repository.h"
#include "sync/messages.h"

namespace txq::repo {

enum class MarkKind { kFetch, kPush };

// A kept mark whose log is still a prefix of this clone's: the server's mark and the length of
// this clone's log the promise is about.
struct KeptMark {
  tessal_sync::LogMark mark;
  std::uint64_t log_len = 0;
};

class SyncMarks {
 public:
  // The marks of this remote (by name and url) from the store's cache; none when it is missing
  // or unreadable.
  static SyncMarks read(const repo::Repository& repo, std::string_view remote,
                        std::string_view url);

  // The realms with a mark of this kind for this remote, whether or not it still serves.
  std::set<std::string, std::less<>> realms(MarkKind kind) const;
  // The realm's mark of this kind, when this clone's log still begins with the log it was kept
  // with.
  std::optional<KeptMark> find(MarkKind kind, std::string_view realm_id) const;
  // Keeps the realm's mark of this kind about this clone's log up to `log_len` (`log_tail_blake3`
  // the hash of the bytes before it), and writes the cache at once; a failure to write costs only
  // a longer next sync.
  void keep(MarkKind kind, std::string_view realm_id, const tessal_sync::LogMark& mark,
            std::uint64_t log_len, std::string log_tail_blake3);
  // The same about this clone's log as it now stands: a fetch keeps its mark once what it
  // brought is in the log.
  void keep_at_log_end(MarkKind kind, std::string_view realm_id, const tessal_sync::LogMark& mark);

  struct Entry {
    std::string remote;
    std::string url;
    std::string realm_id;
    std::string kind;  // "fetch" or "push"
    tessal_sync::LogMark mark;
    std::uint64_t log_len = 0;
    std::string log_tail_blake3;
  };

 private:
  SyncMarks(const repo::Repository& repo, std::string_view remote, std::string_view url)
      : repo_(&repo), remote_(remote), url_(url) {}

  const repo::Repository* repo_;
  std::string remote_;
  std::string url_;
  std::vector<Entry> entries_;  // every remote's, as read
};

}  // namespace txq::repo

// Where each remote's realm stood the last time this clone held every record of it: a fetch that
// finds its mark still recognised asks only for the ids the remote gained since, whatever the
// realm's size, instead of narrowing id ranges that begin with the whole realm.
//
// cache/fetch-marks.json keeps, per remote and realm, the remote's mark and the length of this
// clone's log when it was kept (with the hash of the bytes before it). A mark serves only while
// that log is still the prefix of this one: the log only grows, so the records it held then are
// still held. Losing the file, or any entry, costs the next fetch the longer negotiation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/store/repository.h"
#include "sync/messages.h"

namespace txq::sync_client {

inline constexpr std::string_view kFetchMarksCacheName = "fetch-marks.json";

class FetchMarks {
 public:
  // The marks of this remote (by name and url) from the store's cache; none when it is missing
  // or unreadable.
  static FetchMarks read(const repo::Repository& repo, std::string_view remote,
                         std::string_view url);

  // The realm's mark, when this clone's log still holds all it held when the mark was kept.
  std::optional<tessal_sync::LogMark> find(std::string_view realm_id) const;
  // Keeps the realm's mark (this clone now holds every record the remote's segment holds up to
  // it) and writes the cache at once; a failure to write costs only a longer next fetch.
  void keep(std::string_view realm_id, const tessal_sync::LogMark& mark);

  struct Entry {
    std::string remote;
    std::string url;
    std::string realm_id;
    tessal_sync::LogMark mark;
    std::uint64_t log_len = 0;
    std::string log_tail_blake3;
  };

 private:
  FetchMarks(const repo::Repository& repo, std::string_view remote, std::string_view url)
      : repo_(&repo), remote_(remote), url_(url) {}

  const repo::Repository* repo_;
  std::string remote_;
  std::string url_;
  std::vector<Entry> entries_;  // every remote's, as read
};

}  // namespace txq::sync_client

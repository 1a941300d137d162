#include "repo/store/log_length.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/declare.h"
#include "core/json/json.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sweep.h"
#include "repo/store/cache_files.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/segment_io.h"
#include "repo/store/segment_sidecar.h"

namespace txq::repo {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// A base's `log_len`, read from the head of the file its writer made (pretty JSON, `format` and
// `log_len` first): opening a store costs this one short read per working tree, never a parse of
// the base's files. A file of another form or format says nothing here.
std::optional<std::uint64_t> base_log_len(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char head[512];
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got <= 0) return std::nullopt;
  const std::string_view text(head, static_cast<std::size_t>(got));
  auto number_after = [&](std::string_view key) -> std::optional<std::uint64_t> {
    std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == ':')) ++at;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + at) return std::nullopt;
    if (end == text.data() + text.size() || (*end != ',' && *end != '\n')) return std::nullopt;
    return value;
  };
  if (number_after("\"format\"") != std::uint64_t{1}) return std::nullopt;
  return number_after("\"log_len\"");
}

bool is_store_id(std::string_view text) {
  constexpr std::string_view kPrefix = "store-";
  return text.starts_with(kPrefix) &&
         platform::is_temporary_name("x.tmp-" + std::string(text.substr(kPrefix.size())));
}

// What the sync marks (repo/sync/sync_marks.h) say of this clone's log: the longest length one
// was kept about, with the hash before it. Only these fields are read here.
struct MarkedLog {
  std::uint64_t log_len = 0;
  std::string log_tail_blake3;
};
TXQ_JSON_STRUCT(MarkedLog, "MarkedLog", TXQ_REQ(log_len), TXQ_REQ(log_tail_blake3));
struct MarkedLogs {
  std::uint32_t version = 0;
  std::optional<std::string> store_id;
  std::vector<MarkedLog> marks;
};
TXQ_JSON_STRUCT(MarkedLogs, "MarkedLogs", TXQ_REQ(version), TXQ_OMIT(store_id), TXQ_REQ(marks));

std::optional<RecordedLogLength> sync_marks_length(const fs::path& store,
                                                   const std::optional<std::string>& own) {
  const fs::path path = store / kCacheDirName / kSyncMarksCacheName;
  Result<CacheFileBytes> text = read_checked_cache_file(path);
  if (!text.ok()) return std::nullopt;
  Result<MarkedLogs> file = tessal_core::json::from_str<MarkedLogs>(text->bytes());
  // Marks that name no store (an older build's) or another store are passed over, as the sync
  // itself passes them over and writes its own.
  if (!file.ok() || !own || file->store_id != own || file->marks.empty()) return std::nullopt;
  const MarkedLog& longest = *std::max_element(
      file->marks.begin(), file->marks.end(),
      [](const MarkedLog& a, const MarkedLog& b) { return a.log_len < b.log_len; });
  return RecordedLogLength{longest.log_len, path, longest.log_tail_blake3, false};
}

std::string log_path_of(const fs::path& store) {
  return (store / kSegmentsDirName / kSegmentFileName).string();
}

// A cache that remembers a longer log may stand beside an older copy of the log put back on
// purpose: removing the cache then accepts that copy (the records pushed since come back from the
// remote). Never said of a base, which is the working tree's own state.
std::string older_copy_way_out(const RecordedLogLength& r) {
  if (r.file.parent_path().filename() != kCacheDirName) return {};
  return ". If an older copy of the log was put back on purpose, remove " + display_path(r.file) +
         " to accept it: the next fetch brings back what the remote holds, and a change that was "
         "never pushed is lost";
}

}  // namespace

std::optional<std::string> store_id(const fs::path& store) {
  // Read each time rather than remembered: a long-running process (the daemon) may outlive a
  // store removed and made again at the same path.
  // "store-", the UUID and a line feed.
  constexpr std::size_t kFileLen = 6 + 36 + 1;
  UniqueFd fd(::open((store / kStoreIdFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  char text[kFileLen + 1];
  const ssize_t got = fd ? ::pread(fd.get(), text, sizeof text, 0) : -1;
  if (got != static_cast<ssize_t>(kFileLen) || text[kFileLen - 1] != '\n') return std::nullopt;
  const std::string_view id(text, kFileLen - 1);
  if (!is_store_id(id)) return std::nullopt;
  return std::string(id);
}

Result<std::string> ensure_store_id(const fs::path& store) {
  if (std::optional<std::string> id = store_id(store)) return *id;
  // Written whole and flushed under another name, then linked into place, which fails where
  // another process was first: its id is then the store's.
  const fs::path target = store / kStoreIdFileName;
  const fs::path tmp = TRY(platform::temp_sibling(target));
  TRY(platform::write_atomic(tmp, "store-" + platform::random_uuid_v4() + "\n"));
  const int linked = ::link(tmp.c_str(), target.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return platform::file_error(platform::FileOp::kWrite, target, link_errno);
  }
  if (linked == 0) TRY(platform::sync_dir(store));
  if (std::optional<std::string> id = store_id(store)) return *id;
  // A damaged id: a new one replaces it, and the caches that named the old one go, since nothing
  // can tell any more that they were this store's.
  TRY(platform::write_atomic(target, "store-" + platform::random_uuid_v4() + "\n"));
  for (std::string_view cache : {kSegmentIndexSidecarName, kSyncMarksCacheName}) {
    ::unlink((store / kCacheDirName / cache).c_str());
  }
  if (std::optional<std::string> id = store_id(store)) return *id;
  return Error(ErrorCode::Corrupt, display_path(target) + " does not hold a store id");
}

std::vector<RecordedLogLength> recorded_log_lengths(const fs::path& store) {
  std::vector<RecordedLogLength> out;
  std::error_code ec;
  for (fs::directory_iterator it(store / kWorktreeBasesDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(".json") || name.find(".tmp-") != std::string::npos) continue;
    if (std::optional<std::uint64_t> len = base_log_len(path)) {
      out.push_back(RecordedLogLength{*len, path, std::nullopt});
    }
  }
  // The sidecar's header and frames carry checksums: a damaged one says nothing, as it is only
  // rebuilt.
  const fs::path sidecar = store / kCacheDirName / kSegmentIndexSidecarName;
  const std::optional<std::string> own = store_id(store);
  if (std::shared_ptr<const segment_sidecar::Image> image =
          segment_sidecar::Image::map_file(sidecar);
      image && own) {
    // A store without an id has written no sidecar of this build: the one there is passed over
    // and rebuilt. One naming another store was copied from it.
    if (image->store_id() != *own) {
      out.push_back(RecordedLogLength{0, sidecar, std::nullopt, true});
      return out;
    }
    segment_sidecar::Appended more = image->appended();
    if (more.frames > 0) {
      out.push_back(RecordedLogLength{more.covered_len, sidecar, std::move(more.tail_blake3)});
    } else {
      out.push_back(
          RecordedLogLength{image->covered_len(), sidecar, std::string(image->tail_blake3())});
    }
  }
  if (std::optional<RecordedLogLength> marked = sync_marks_length(store, own)) {
    out.push_back(std::move(*marked));
  }
  return out;
}

Result<bool> cache_describes_log(const RecordLog& log, LogPrefix cache,
                                 std::optional<LogPrefix> end) {
  if (end) {
    if (cache.len > end->len) return false;
    if (cache.len == end->len) return cache.tail_blake3 == end->tail_blake3;
  } else if (log.segment_len() < cache.len) {
    return false;
  }
  return TRY(log.segment_tail_blake3(cache.len)) == cache.tail_blake3;
}

Status check_log_length(const fs::path& store, LogDamage* kind) {
  if (kind != nullptr) *kind = LogDamage::kNone;
  const std::vector<RecordedLogLength> recorded = recorded_log_lengths(store);
  if (recorded.empty()) return {};
  const std::string log = log_path_of(store);
  struct stat st {};
  std::uint64_t n = 0;
  UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd && ::fstat(fd.get(), &st) == 0) n = static_cast<std::uint64_t>(st.st_size);
  const std::string way_out =
      ". Nothing was changed, and no command records, pushes or fetches on this store until the "
      "log is whole: put the log back from a backup, or clone the repository again into a new "
      "directory and copy over the files of any change that was never pushed (run txq verify "
      "for what this log still holds)";
  for (const RecordedLogLength& r : recorded) {
    if (r.foreign) {
      if (kind != nullptr) *kind = LogDamage::kForeignCache;
      return Error(ErrorCode::Corrupt,
                   display_path(r.file) +
                       " was copied from another store, so it says nothing of this store's "
                       "record log " +
                       display_path(log) +
                       ", and this store no longer knows how long its log was. Nothing was "
                       "changed. Remove it, and the next command rebuilds it from this log (if "
                       "the log was copied over too, put this store's own back first)");
    }
    if (r.len > n) {
      if (kind != nullptr) *kind = LogDamage::kCut;
      return Error(ErrorCode::Corrupt,
                   "the record log " + display_path(log) + " is damaged: it holds " +
                       std::to_string(n) + " bytes, but " + display_path(r.file) +
                       " recorded it at " + std::to_string(r.len) +
                       " bytes, so records were cut off or the log was replaced by an older copy" +
                       way_out + older_copy_way_out(r));
    }
    if (r.tail_blake3 && fd) {
      Result<std::string> tail = segment_io::tail_blake3(fd.get(), r.len);
      if (tail.ok() && *tail != *r.tail_blake3) {
        if (kind != nullptr) *kind = LogDamage::kChangedInPlace;
        return Error(ErrorCode::Corrupt,
                     "the record log " + display_path(log) + " is damaged: its bytes before " +
                         std::to_string(r.len) + " are not the ones " + display_path(r.file) +
                         " was built from, so records were changed in place. Nothing was "
                         "changed. Run txq fetch (or txq verify --repair --remote NAME) to "
                         "replace the damaged records with the remote's copies; if that finds "
                         "none to replace, no command records, pushes or fetches on this store "
                         "until the log is whole: put the log back from a backup, or clone the "
                         "repository again into a new directory and copy over the files of any "
                         "change that was never pushed (run txq verify for what this log still "
                         "holds)");
      }
    }
  }
  return {};
}

}  // namespace txq::repo

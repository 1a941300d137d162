#include "repo/store/log_length.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/crypto/blake3.h"
#include "platform/fd.h"
#include "platform/files.h"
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

std::string log_path_of(const fs::path& store) {
  return (store / kSegmentsDirName / kSegmentFileName).string();
}

// A length a cache recorded may be another store's, when the cache was copied over from it:
// removing the cache is then the whole cure (it is rebuilt from this log).
std::string copied_cache_way_out(const RecordedLogLength& r) {
  if (r.file.parent_path().filename() != kCacheDirName) return {};
  return ". If " + display_path(r.file) + " was copied from another store, remove it instead";
}

}  // namespace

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
  if (std::shared_ptr<const segment_sidecar::Image> image =
          segment_sidecar::Image::map_file(sidecar)) {
    segment_sidecar::Appended more = image->appended();
    if (more.frames > 0) {
      out.push_back(RecordedLogLength{more.covered_len, sidecar, std::move(more.tail_blake3)});
    } else {
      out.push_back(
          RecordedLogLength{image->covered_len(), sidecar, std::string(image->tail_blake3())});
    }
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
    if (r.len > n) {
      if (kind != nullptr) *kind = LogDamage::kCut;
      return Error(ErrorCode::Corrupt,
                   "the record log " + display_path(log) + " is damaged: it holds " +
                       std::to_string(n) + " bytes, but " + display_path(r.file) +
                       " recorded it at " + std::to_string(r.len) +
                       " bytes, so records were cut off or the log was replaced by an older copy" +
                       way_out + copied_cache_way_out(r));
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
                         "holds)" +
                         copied_cache_way_out(r));
      }
    }
  }
  return {};
}

}  // namespace txq::repo

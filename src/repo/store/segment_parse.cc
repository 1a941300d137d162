#include "repo/store/segment_parse.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/bytescan.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "platform/fd.h"
#include "platform/huge_pages.h"
#include "repo/store/helper_thread.h"
#include "repo/store/paths.h"
#include "repo/store/segment_io.h"

namespace txq::repo::segment_parse {

namespace {

constexpr std::string_view kKnownKinds[] = {"content", "content_deflate", "content_delta",
                                            "change",  "review",          "attestation"};

// The JSON string at line[i] when it holds no escape and no control character (the form every id
// this system makes has); i moves past its closing quote.
std::optional<std::string_view> plain_string(std::string_view line, std::size_t& i) {
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t begin = ++i;
  // Sixteen bytes at a time to the closing quote, an escape or a control byte; a byte past ASCII
  // stops the scan too, and is plain text.
  constexpr tessal_core::bytescan::Stops kStops{0x20, 0x7f, '"', '\\'};
  for (i = tessal_core::bytescan::find_stop(line, i, kStops); i < line.size();
       i = tessal_core::bytescan::find_stop(line, i + 1, kStops)) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '"') return line.substr(begin, i++ - begin);
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

bool take(std::string_view line, std::size_t& i, std::string_view text) {
  if (line.substr(i, text.size()) != text) return false;
  i += text.size();
  return true;
}

struct Leading {
  std::string_view kind;  // one of kKnownKinds
  std::string_view id;
  std::string_view realm_id;
};

// A known record's line as every writer lays it out begins with its type, id and realm, in that
// order: those are read without parsing the rest (a content line may be a gigabyte of base64).
// Anything else (an unknown type, other spacing or order, escapes) gets the full parse.
std::optional<Leading> leading_fields(const segment_io::LineInPart& line) {
  const std::string_view head = line.head;
  std::size_t i = 0;
  if (!take(head, i, "{\"record_type\":")) return std::nullopt;
  std::optional<std::string_view> kind = plain_string(head, i);
  if (!kind) return std::nullopt;
  const auto known = std::find(std::begin(kKnownKinds), std::end(kKnownKinds), *kind);
  if (known == std::end(kKnownKinds) || !take(head, i, ",\"id\":")) return std::nullopt;
  std::optional<std::string_view> id = plain_string(head, i);
  if (!id || !take(head, i, ",\"realm_id\":")) return std::nullopt;
  std::optional<std::string_view> realm = plain_string(head, i);
  if (!realm || i >= head.size() || (head[i] != ',' && head[i] != '}')) return std::nullopt;
  // The line must close the object it opened: its last byte other than white space is a brace.
  const std::string_view rest = line.whole() ? head.substr(i) : line.end;
  std::size_t last = rest.size();
  while (last > 0 && (rest[last - 1] == ' ' || rest[last - 1] == '\t' || rest[last - 1] == '\r' ||
                      rest[last - 1] == '\n')) {
    --last;
  }
  if (last == 0 || rest[last - 1] != '}') return std::nullopt;
  return Leading{*known, *id, *realm};
}

// Indexes the complete lines of the open log between start and limit, on the calling thread.
Result<ParsedRange> parse_one_range(int fd, const fs::path& log, std::uint64_t start,
                                    std::uint64_t limit) {
  struct Pending {
    std::string_view kind;  // a known kind, else empty: the text is in the arena
    std::size_t id_at, id_len, realm_at, realm_len, kind_at, kind_len;
    std::uint64_t offset, len;
  };
  ParsedRange out;
  std::string& arena = *out.arenas.emplace_back(std::make_shared<std::string>());
  std::vector<Pending> pending;
  // Room for lines as short as a record line gets, so that neither list is copied as it grows: a
  // record line runs to hundreds of bytes and leaves an id and a realm (about a hundred) here.
  // Room never written costs no memory, but it is asked for: a range that is mostly one large
  // content line would ask for far more than it uses, so the room is bounded (past it the lists
  // grow as usual).
  constexpr std::size_t kMostRoom = 16 << 20;
  const auto range_bytes = static_cast<std::size_t>(limit - start);
  platform::reserve_huge(pending, std::min(range_bytes / 256, kMostRoom / sizeof(Pending)));
  platform::reserve_huge(arena, std::min(range_bytes / 2, kMostRoom));
  auto add = [&](std::string_view text) {
    const std::size_t at = arena.size();
    arena.append(text);
    return at;
  };
  // A line is held whole only up to this length: a large content record is streamed past, its
  // leading fields read from its head.
  constexpr std::size_t kLineHead = 64 * 1024;
  Result<std::uint64_t> end = segment_io::for_each_line_in_part(
      fd, start, limit, kLineHead,
      [&](std::uint64_t offset, const segment_io::LineInPart& part) -> Status {
        if (part.whole() && segment_io::is_blank_line(part.head)) return {};
        const std::uint64_t len = part.len;
        if (std::optional<Leading> lead = leading_fields(part)) {
          pending.push_back(Pending{lead->kind, add(lead->id), lead->id.size(), add(lead->realm_id),
                                    lead->realm_id.size(), 0, 0, offset, len});
          return {};
        }
        // Not in the writer's form: parsed whole, read again when it was streamed past.
        std::string reread;
        std::string_view line = part.head;
        if (!part.whole()) {
          reread = TRY(platform::read_exact_at(fd, offset, static_cast<std::size_t>(len)));
          line = reread;
          if (segment_io::is_blank_line(line)) return {};
        }
        Result<tessal_core::model::SegmentRecord> record =
            tessal_core::model::parse_segment_line(line);
        if (!record.ok()) {
          return Error(ErrorCode::Corrupt, "failed to parse segment record at byte " +
                                               std::to_string(offset) + " of " + display_path(log) +
                                               ": " + record.error().message());
        }
        const std::string_view id = record->id(), realm = record->realm_id(),
                               kind = record->record_type();
        pending.push_back(Pending{
            {}, add(id), id.size(), add(realm), realm.size(), add(kind), kind.size(), offset, len});
        return {};
      });
  if (!end.ok()) return segment_io::in_log(std::move(end).error(), display_path(log));
  out.end = *end;
  out.entries.reserve(pending.size());
  for (const Pending& p : pending) {
    const std::string_view kind =
        p.kind.empty() ? std::string_view(arena).substr(p.kind_at, p.kind_len) : p.kind;
    out.entries.push_back(SegmentIndexEntry{std::string_view(arena).substr(p.id_at, p.id_len),
                                            std::string_view(arena).substr(p.realm_at, p.realm_len),
                                            kind, p.offset, p.len});
  }
  return out;
}

// The start of the first line that begins at or after `at` (a line begins after a line feed),
// looked for in at most `most` bytes; none when it is not found there or lies at or past limit.
std::optional<std::uint64_t> line_start_from(int fd, std::uint64_t at, std::uint64_t limit,
                                             std::size_t most) {
  if (at == 0) return 0;
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - (at - 1))), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at - 1 + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t feed = std::string_view(buf.data(), got).find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::uint64_t start = at + feed;
  if (start >= limit) return std::nullopt;
  return start;
}

}  // namespace

Result<ParsedRange> parse_range(int fd, const fs::path& log, std::uint64_t start,
                                std::uint64_t limit) {
  constexpr std::size_t kMinPartBytes = 8 << 20;
  // A cut is looked for this far at most: a part that would start inside a longer line is joined
  // to the one before.
  constexpr std::size_t kMostScan = 1 << 20;
  const std::vector<std::pair<std::size_t, std::size_t>> parts =
      shared_parts(static_cast<std::size_t>(limit - start), kMinPartBytes);
  std::vector<std::uint64_t> cuts{start};
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::optional<std::uint64_t> cut =
        line_start_from(fd, start + parts[k].first, limit, kMostScan);
    if (cut && *cut > cuts.back()) cuts.push_back(*cut);
  }
  cuts.push_back(limit);
  if (cuts.size() == 2) return parse_one_range(fd, log, start, limit);
  std::vector<std::optional<Result<ParsedRange>>> parsed(cuts.size() - 1);
  for_each_part(parsed.size(), [&](std::size_t k) {
    parsed[k].emplace(parse_one_range(fd, log, cuts[k], cuts[k + 1]));
  });
  ParsedRange out;
  out.end = start;
  // The parts a single pass would read, and where each one's entries go in the whole list.
  std::vector<std::size_t> at{0};
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    // The first failure in log order is the one a single pass meets.
    if (!parsed[k]->ok()) return std::move(*parsed[k]).error();
    const ParsedRange& part = **parsed[k];
    at.push_back(at.back() + part.entries.size());
    out.end = part.end;
    // A part that stops short of its end met the file's end (it was cut back meanwhile): a single
    // pass would stop there too.
    if (part.end != cuts[k + 1]) break;
  }
  // Hundreds of thousands of entries: copied into place part by part, side by side.
  platform::reserve_huge(out.entries, at.back());
  out.entries.resize(at.back());
  for_each_part(at.size() - 1, [&](std::size_t k) {
    std::vector<SegmentIndexEntry>& entries = (*parsed[k])->entries;
    std::copy(entries.begin(), entries.end(),
              out.entries.begin() + static_cast<std::ptrdiff_t>(at[k]));
    // Each part's list goes once copied, not after the last part: the parts' lists would
    // otherwise be held beside the whole one.
    entries = std::vector<SegmentIndexEntry>();
  });
  for (std::size_t k = 0; k + 1 < at.size(); ++k) {
    std::vector<std::shared_ptr<std::string>>& arenas = (*parsed[k])->arenas;
    std::move(arenas.begin(), arenas.end(), std::back_inserter(out.arenas));
  }
  return out;
}

}  // namespace txq::repo::segment_parse

// The realm index as a realm keeps it: the private file beside the segment that lists the
// segment's record ids, where each line sits and which lines are attestations (realm_index.h
// holds its format). It is derived from the segment, never flushed, and rebuilt whenever it does
// not describe the segment it sits beside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/root/realm_index.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"

namespace tessal_server {

fs::path realm_index_path(const RootView& root, std::string_view repo_id,
                          std::string_view realm_id);

// The realm's index as its segment now stands: read from its file and extended by the lines
// appended since, or built from the whole segment (and written) when the file is missing,
// unreadable or describes another segment. A realm without a segment has an empty index. Its
// errors are those of reading the segment's lines it had to read. A caller that finds the index
// damaged() after a read takes rebuild_realm_index instead.
Result<std::shared_ptr<const RealmIndex>> realm_index(const RootView& root,
                                                      std::string_view repo_id,
                                                      std::string_view realm_id);
// The same, giving back `known` (an index of the realm this process read before) while the
// segment is still the one it describes, whole: a session that reads a realm's index for several
// requests then checks its blocks once, not once per request.
Result<std::shared_ptr<const RealmIndex>> realm_index(
    const RootView& root, std::string_view repo_id, std::string_view realm_id,
    const std::shared_ptr<const RealmIndex>& known);
// The index built from the whole segment, written in place of the file.
Result<std::shared_ptr<const RealmIndex>> rebuild_realm_index(const RootView& root,
                                                              std::string_view repo_id,
                                                              std::string_view realm_id);

// Runs read on the realm's index, and once more on one rebuilt from the segment when the index
// turned out damaged during the read.
template <typename F>
auto with_realm_index(const RootView& root, std::string_view repo_id, std::string_view realm_id,
                      F&& read)
    -> Result<std::decay_t<decltype(read(std::declval<const RealmIndex&>()))>> {
  std::shared_ptr<const RealmIndex> index = TRY(realm_index(root, repo_id, realm_id));
  auto out = read(*index);
  if (!index->damaged()) return out;
  index = TRY(rebuild_realm_index(root, repo_id, realm_id));
  return read(*index);
}

// The segment's lines at these places, in the order given.
Result<std::vector<std::string>> segment_lines_at(const RootView& root, std::string_view repo_id,
                                                  std::string_view realm_id,
                                                  std::span<const LineSpan> lines);

// Lowercase hex BLAKE3 of the segment's min(4096, n) bytes before byte n: what ties an index to
// the segment it describes.
Result<std::string> segment_tail_blake3(const RootFiles& files, const fs::path& segment,
                                        std::uint64_t n);

// A place in a segment that a reader can be sent back to: the end of its first `len` bytes, the
// end of a whole line (or 0), with the segment_tail_blake3 there.
struct SegmentMark {
  std::uint64_t len = 0;
  std::string tail_blake3;
};

// The mark of the segment's whole lines among its first `len` bytes: at `len` when the byte
// before it ends a line, else where the last whole line before it ends (a push may be writing the
// last line; 0 when no line ends in the 4 KiB before `len`).
Result<SegmentMark> segment_mark(const RootFiles& files, const fs::path& segment,
                                 std::uint64_t len);

// What a segment gained after a mark: the distinct ids of its whole lines from the mark up to
// the covered length of `state` (an index of the segment as it now stands), in file order, and
// the mark where they end.
struct IdsSinceMark {
  std::vector<std::string> ids;
  SegmentMark mark;
};
// None when the segment at `since` is not the one the mark was taken of (shorter, or other bytes
// before it), or when more than `max_bytes` follow it.
Result<std::optional<IdsSinceMark>> segment_ids_since(
    const RootView& root, std::string_view repo_id, std::string_view realm_id,
    const IndexState& state, const SegmentMark& since, std::uint64_t max_bytes);

// Makes the index file at `path` describe `index`: one block appended when the file is the one
// the index was read from and is not due for a rewrite, else written whole. Failures leave the
// file as it was (the next reader rebuilds it).
void persist_realm_index(const RootFiles& files, const fs::path& path, const RealmIndex& index);

}  // namespace tessal_server

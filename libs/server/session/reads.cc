#include "server/session/reads.h"

#include <algorithm>

#include "core/json/text.h"
#include "core/model/records.h"
#include "server/root/access.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/session/reply.h"
#include "sync/pack.h"
#include "sync/pack_stream.h"

namespace tessal_server::session {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

Result<bool> refuse_unreadable(SessionState& s, const std::string& realm_id) {
  if (!valid_id(realm_id, "realm-")) {
    TRY(send_error(s.out, ErrorCode::Usage, "invalid realm id"));
    return true;
  }
  if (!repo_exists(s.root, s.repo_id)) {
    TRY(send_error(s.out, ErrorCode::NotFound, "no repository " + s.repo_id + " on this remote"));
    return true;
  }
  if (!TRY(readable_realm(s.root, s.repo_id, realm_id, key_view(s.session_key)))) {
    // A realm the key may not read answers as one that is not there, so that nobody learns
    // which private realms a repository holds; where read gating is on, the answer says what
    // else it may mean and what grants it.
    std::string message = "realm " + realm_id + " is not on this remote";
    if (TRY(read_gating_active(s.root))) {
      message += s.session_key ? ", or key " + *s.session_key + " may not read it"
                               : ", or reading it needs an authenticated key";
      message +=
          ": authz.json in the server root lists the readers of non-public realms under "
          "\"read\", by realm id or \"*\"";
    }
    TRY(send_error(s.out, ErrorCode::NotFound, message));
    return true;
  }
  return false;
}

Result<std::shared_ptr<const RealmIndex>> read_index(const SessionState& s,
                                                     const std::string& realm_id) {
  const auto known = s.read_indexes.find(realm_id);
  return realm_index(s.root, s.repo_id, realm_id,
                     known == s.read_indexes.end() ? nullptr : known->second);
}

Status send_records(SessionState& s, const std::string& realm_id,
                    std::vector<std::pair<std::string, LineSpan>> missing) {
  std::sort(missing.begin(), missing.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  std::vector<FileRange> ranges;
  ranges.reserve(missing.size());
  for (const auto& [id, line] : missing) ranges.push_back(FileRange{line.offset, line.len});

  const bool streamed = s.stream_packs;
  TRY(write_json_line(
      s.out, sync::PackHeader{std::string(streamed ? sync::kStreamPackFormat : sync::kPackFormat),
                              missing.size()}));
  // Frames go out in pieces of about a megabyte rather than a write each; a streamed pack's
  // chunks go as the writer cuts them, each after its line.
  constexpr std::size_t kPiece = 1 << 20;
  std::string piece;
  sync::PackStreamWriter writer;
  const sync::PackChunkSink to_client = [&](std::string_view chunk) -> Status {
    piece += TRY(tessal_core::json::to_compact(sync::PackChunk{chunk.size()}));
    piece.push_back('\n');
    piece += chunk;
    TRY(s.out.write_line(piece));
    piece.clear();
    return {};
  };
  const fs::path segment = s.root.realm_segment_path(s.repo_id, realm_id);
  TRY(s.root.files().read_ranges(
      segment, ranges, [&](std::size_t i, std::string_view line) -> Status {
        if (!json::is_valid_utf8(line)) return Error(segment.native() + " is not valid UTF-8 text");
        std::optional<sync::PackFrame> frame;
        std::string id;
        if (streamed) {
          id = std::string(TRY(tessal_core::model::parse_segment_line(line)).id());
        } else {
          frame = TRY(sync::make_pack_frame(line));
          id = frame->id;
        }
        if (id != missing[i].first) {
          // The segment was changed where the index did not look: the index goes, and the next
          // reader builds it afresh.
          (void)s.root.files().remove(realm_index_path(s.root, s.repo_id, realm_id));
          return Error("the realm's index does not match its segment at byte " +
                       std::to_string(missing[i].second.offset) + "; fetch again");
        }
        if (streamed) return writer.add(line, to_client);
        piece += TRY(tessal_core::json::to_compact(*frame));
        piece.push_back('\n');
        if (piece.size() >= kPiece) {
          TRY(s.out.write_line(piece));
          piece.clear();
        }
        return {};
      }));
  if (streamed) TRY(writer.finish(to_client));
  piece += TRY(tessal_core::json::to_compact(sync::PackEnd{true, missing.size()}));
  piece.push_back('\n');
  TRY(s.out.write_line(piece));
  return {};
}

}  // namespace tessal_server::session

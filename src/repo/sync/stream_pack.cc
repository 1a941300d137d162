#include "repo/sync/stream_pack.h"

#include <algorithm>

#include "repo/store/helper_thread.h"
#include "sync/pack.h"
#include "sync/pack_stream.h"

namespace txq::repo {

namespace model = tessal_core::model;
namespace sync = tessal_sync;

namespace {

// Lines are checked in batches of this many, each on every core: checking a change's signature
// is most of the cost of a large pack.
constexpr std::size_t kStreamCheckBatch = 2048;

struct StreamChecked {
  repo::CheckedLine line;
  bool change = false;
};

}  // namespace

Status receive_stream_pack(Session& session, const std::string& realm_id, std::uint64_t records,
                           std::vector<std::string>& changes,
                           const std::function<Status(std::vector<repo::CheckedLine>)>& sink) {
  sync::PackStreamReader reader(records);
  std::vector<std::string> lines;  // spelt back, not yet checked
  std::uint64_t place = 0;         // how many lines were checked before these
  auto check_some = [&](bool all) -> Status {
    while (lines.size() >= kStreamCheckBatch || (all && !lines.empty())) {
      const std::size_t n = std::min(lines.size(), kStreamCheckBatch);
      std::vector<Result<StreamChecked>> checked(n, Error("record not checked"));
      repo::for_each_shared(n, [&](std::size_t i) {
        Result<sync::VerifiedRecord> verified = sync::verify_record_line(
            std::move(lines[i]), realm_id, std::to_string(place + i + 1) + " of the pack");
        if (!verified.ok()) {
          checked[i] = std::move(verified).error().context(ErrorCode::Verification,
                                                           "pack record failed verification");
          return;
        }
        const model::SegmentRecord& record = verified->record;
        checked[i] =
            StreamChecked{repo::CheckedLine{std::string(record.id()), std::move(verified->line)},
                          record.index() == model::SegmentRecord::Kind::kChange};
      });
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
      place += n;
      std::vector<repo::CheckedLine> batch;
      batch.reserve(n);
      for (Result<StreamChecked>& one : checked) {
        if (!one.ok()) return std::move(one).error();
        if (one->change) changes.push_back(one->line.id);
        batch.push_back(std::move(one->line));
      }
      TRY(sink(std::move(batch)));
    }
    return {};
  };
  std::string bytes;
  while (!reader.ended()) {
    const sync::PackChunk chunk = TRY(session.recv<sync::PackChunk>());
    if (chunk.chunk > sync::kMaxPackChunk) {
      return Error(ErrorCode::Verification, "the remote's pack stream is damaged: a chunk over " +
                                                std::to_string(sync::kMaxPackChunk) + " bytes");
    }
    bytes.clear();
    TRY(session.read_bytes(static_cast<std::size_t>(chunk.chunk), bytes));
    TRY(reader.take(bytes, lines));
    TRY(check_some(false));
  }
  TRY(session.recv<sync::PackEnd>());
  TRY(reader.finish());
  return check_some(true);
}

}  // namespace txq::repo

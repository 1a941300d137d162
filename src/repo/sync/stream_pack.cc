#include "repo/sync/stream_pack.h"

#include <algorithm>
#include <iterator>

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

namespace {

// Checks each line of `lines` (the pack's lines from place + 1 on) on every core.
std::vector<Result<StreamChecked>> check_lines(std::vector<std::string>& lines,
                                               const std::string& realm_id, std::uint64_t place) {
  std::vector<Result<StreamChecked>> checked(lines.size(), Error("record not checked"));
  repo::for_each_shared(lines.size(), [&](std::size_t i) {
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
  return checked;
}

// The reading side of a streamed pack: its chunks taken into lines, and its end line once the
// stream has ended.
class StreamIntake {
 public:
  StreamIntake(Session& session, std::uint64_t records) : session_(session), reader_(records) {}

  // Reads on until at least `want` lines wait or the pack has ended.
  Status read_until(std::size_t want) {
    while (!reader_.ended() && lines_.size() < want) {
      const sync::PackChunk chunk = TRY(session_.recv<sync::PackChunk>());
      if (chunk.chunk > sync::kMaxPackChunk) {
        return Error(ErrorCode::Verification, "the remote's pack stream is damaged: a chunk over " +
                                                  std::to_string(sync::kMaxPackChunk) + " bytes");
      }
      bytes_.clear();
      TRY(session_.read_bytes(static_cast<std::size_t>(chunk.chunk), bytes_));
      TRY(reader_.take(bytes_, lines_));
    }
    if (reader_.ended() && !finished_) {
      finished_ = true;
      TRY(session_.recv<sync::PackEnd>());
      TRY(reader_.finish());
    }
    return {};
  }
  // The first `n` waiting lines, in order.
  std::vector<std::string> take(std::size_t n) {
    n = std::min(n, lines_.size());
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                                 std::make_move_iterator(lines_.begin() + n));
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  bool drained() const { return finished_ && lines_.empty(); }

 private:
  Session& session_;
  sync::PackStreamReader reader_;
  std::string bytes_;
  std::vector<std::string> lines_;  // spelt back, not yet taken
  bool finished_ = false;
};

}  // namespace

Status receive_stream_pack(Session& session, const std::string& realm_id, std::uint64_t records,
                           std::vector<std::string>& changes,
                           const std::function<Status(std::vector<repo::CheckedLine>)>& sink) {
  StreamIntake intake(session, records);
  TRY(intake.read_until(kStreamCheckBatch));
  std::uint64_t place = 0;                // how many lines were taken before these
  std::vector<repo::CheckedLine> handed;  // the last batch checked, not yet handed on
  while (!intake.drained()) {
    std::vector<std::string> batch = intake.take(kStreamCheckBatch);
    // The next batch is read, and the last one handed on, while this one is checked: the server
    // and the transport between keep sending instead of waiting on the checks.
    std::vector<Result<StreamChecked>> checked;
    repo::HelperThread checker;
    const bool beside = checker.start([&] { checked = check_lines(batch, realm_id, place); });
    if (!beside) checked = check_lines(batch, realm_id, place);
    Status passed = handed.empty() ? Status() : sink(std::move(handed));
    handed.clear();
    Status read = passed.ok() ? intake.read_until(kStreamCheckBatch) : Status();
    checker.join();
    TRY(std::move(passed));
    place += batch.size();
    // A record that fails its check comes before whatever the reading met after it.
    for (Result<StreamChecked>& one : checked) {
      if (!one.ok()) return std::move(one).error();
      if (one->change) changes.push_back(one->line.id);
      handed.push_back(std::move(one->line));
    }
    TRY(std::move(read));
  }
  if (!handed.empty()) TRY(sink(std::move(handed)));
  return {};
}

}  // namespace txq::repo

// A program the end-to-end tests run for what `txq` cannot do: record at a chosen time, sign as
// another author, drop a realm's key, write amendments.
//   txq_history_test_helper record ROOT [--realm NAME] [--at SECONDS] [-m MESSAGE] OP...
//       records one change in the realm (default "public") and prints its id. Each OP is
//         put:PATH      the working-tree file ROOT/PATH as it is now
//         mv:OLD:NEW    the working-tree file ROOT/NEW, renamed from OLD, and OLD deleted
//         del:PATH      PATH deleted
//       With --at the change's recorded time is SECONDS instead of now.
//   txq_history_test_helper identity ROOT NAME EMAIL
//       gives the store a new signing identity, so that later changes have another author
//   txq_history_test_helper drop-key ROOT REALM         removes a realm's key from the keychain,
//                                                       as in a clone that may not read it
//   txq_history_test_helper amend ROOT SUPERSEDED REPLACEMENT
//       appends an amendment record (in the superseded change's realm) saying that one change
//       replaced the other
//   txq_history_test_helper push ROOT REMOTE RECORDS BYTES
//       `txq push REMOTE` with packs of at most RECORDS frames and BYTES bytes of frame lines,
//       so that a small realm goes as several packs; prints what `txq push` prints
//   txq_history_test_helper splice ROOT FROM
//       appends to ROOT's record log, through the store's own append, every record of the store at
//       FROM whose id ROOT does not hold, in FROM's order (two clones of one init exchanging their
//       work without a server); prints how many
// On failure the error is printed as "error[code]: message" and "caused by: ..." lines on stderr,
// exit status 1; a usage error exits 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/sync/push.h"
#include "testing/helper_program.h"
#include "testing/history_records.h"

namespace txq::repo::testing {
namespace {

using txq::testing::report;
using txq::testing::say;

Result<PendingOp> put_op(const Repository& repo, const model::RealmManifest& realm,
                         const std::string& path, std::optional<std::string> renamed_from) {
  PendingFile file;
  file.path = path;
  std::string bytes = TRY(txq::platform::read_file(repo.root() / path));
  file.bytes.assign(bytes.begin(), bytes.end());
  file.delta_base = delta_base_for(repo, realm.id, path);
  file.renamed_from = std::move(renamed_from);
  return PendingOp(std::move(file));
}

Result<std::string> record(const Repository& repo, const std::vector<std::string>& args) {
  std::string realm_ref = "public";
  std::string message = "change";
  std::optional<std::int64_t> at;
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--realm") {
      realm_ref = args[i + 1];
    } else if (args[i] == "--at") {
      char* end = nullptr;
      at = std::strtoll(args[i + 1].c_str(), &end, 10);
      if (end == nullptr || *end != '\0') return Error("bad time " + args[i + 1]);
    } else if (args[i] == "-m") {
      message = args[i + 1];
    } else {
      break;
    }
  }
  const model::RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::vector<PendingOp> ops;
  for (; i < args.size(); ++i) {
    const std::string& op = args[i];
    if (op.starts_with("put:")) {
      ops.push_back(TRY(put_op(repo, realm, op.substr(4), std::nullopt)));
    } else if (op.starts_with("del:")) {
      ops.push_back(PendingDelete{op.substr(4)});
    } else if (op.starts_with("mv:") && op.find(':', 3) != std::string::npos) {
      const std::size_t colon = op.find(':', 3);
      const std::string from = op.substr(3, colon - 3);
      ops.push_back(TRY(put_op(repo, realm, op.substr(colon + 1), from)));
      ops.push_back(PendingDelete{from});
    } else {
      return Error("unknown operation " + op);
    }
  }
  auto lock = TRY(repo.lock_store());
  return TRY(txq::repo::testing::record_at(repo, lock, ops, realm, message, at)).id;
}

Result<std::size_t> splice(const Repository& repo, const std::filesystem::path& from) {
  auto lock = TRY(repo.lock_store());
  const std::shared_ptr<const SegmentIndex> held = TRY(repo.log().segment_index());
  const RecordLog source(from / txq::repo::kStoreDirName);
  const std::shared_ptr<const SegmentIndex> theirs = TRY(source.segment_index());
  std::vector<SegmentIndexEntry> missing;
  for (const SegmentIndexEntry& entry : theirs->entries()) {
    if (!held->contains(entry.id)) missing.push_back(entry);
  }
  const std::vector<std::string> lines = TRY(source.read_segment_lines_at(missing));
  TRY(repo.log().append_segment_lines(lock, lines));
  return lines.size();
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& cmd = args[0];
  const std::filesystem::path root = args[1];
  Repository repo =
      Repository::with_paths(root, root / txq::repo::kStoreDirName, std::nullopt, std::nullopt);
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  Status done;
  if (cmd == "record") {
    Result<std::string> id = record(repo, rest);
    if (!id.ok()) return report(id.error());
    say(*id);
    return 0;
  }
  if (cmd == "push" && rest.size() == 3) {
    tessal_sync::PackLimits limits;
    limits.records = std::strtoull(rest[1].c_str(), nullptr, 10);
    limits.bytes = std::strtoull(rest[2].c_str(), nullptr, 10);
    if (limits.records == 0 || limits.bytes == 0) return 2;
    Result<txq::repo::PushSummary> pushed = txq::repo::push(repo, rest[0], std::nullopt, limits);
    if (!pushed.ok()) return report(pushed.error());
    if (pushed->realms.empty()) say("up to date");
    for (const auto& realm : pushed->realms) {
      say(realm.name + "\t" + std::to_string(realm.records_pushed) + " record(s), log entry " +
          std::to_string(realm.log_index));
    }
    return 0;
  }
  if (cmd == "splice" && rest.size() == 1) {
    Result<std::size_t> n = splice(repo, rest[0]);
    if (!n.ok()) return report(n.error());
    say(std::to_string(*n));
    return 0;
  }
  if (cmd == "identity" && rest.size() == 2) {
    done = txq::repo::testing::write_new_identity(repo, rest[0], rest[1]);
  } else if (cmd == "drop-key" && rest.size() == 1) {
    auto realm = resolve_realm(repo, rest[0]);
    if (!realm.ok()) return report(realm.error());
    done = txq::repo::testing::drop_realm_key(repo, realm->id);
  } else if (cmd == "amend" && rest.size() == 2) {
    auto lock = repo.lock_store();
    if (!lock.ok()) return report(lock.error());
    auto old = change_details(repo, rest[0]);
    if (!old.ok()) return report(old.error());
    done = txq::repo::testing::append_amendment(repo, old->envelope, rest[1]);
  } else {
    return 2;
  }
  return done.ok() ? 0 : report(done.error());
}

}  // namespace
}  // namespace txq::repo::testing

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = txq::repo::testing::run(args);
  if (status == 2) std::fprintf(stderr, "usage: see the comment at the top of the source\n");
  return status;
}

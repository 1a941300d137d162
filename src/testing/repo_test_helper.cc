// A program the store tests run as another process, under fault injection or beside the test:
//   txq_repo_test_helper append STORE LINE...        appends the lines under the store lock
//   txq_repo_test_helper append-many STORE N SEED    appends N content records, one append each,
//                                                    each under its own store lock
//   txq_repo_test_helper append-batch STORE N SEED   appends N content records, one append each,
//                                                    under one store lock in one append batch
//   txq_repo_test_helper hold-lock STORE             takes the store lock, prints "locked", and
//                                                    waits until it is killed
//   txq_repo_test_helper ensure-repo-id STORE        prints the repository id (created if none)
//   txq_repo_test_helper index STORE                 prints the number of indexed records
// The store is a `.txq` directory; its parent is taken as the working-tree root. On failure the
// error is printed as "error[code]: message" and "caused by: ..." lines on stderr, exit status 1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "testing/helper_program.h"

namespace txq::repo::testing {
namespace {

using txq::testing::report;
using txq::testing::say;

// A content record line whose id derives from seed and i; its ciphertext grows with i so that
// the lines differ in length.
std::string record_line(std::string_view seed, int i) {
  const std::string tag = std::string(seed) + "-" + std::to_string(i);
  tessal_core::model::ContentEnvelope envelope;
  envelope.id = "txq-" + tessal_core::crypto::blake3_hex(tag);
  envelope.realm_id = "realm-stress";
  envelope.nonce = "bm9uY2Vub25jZW4w";
  envelope.ciphertext = std::string(static_cast<std::size_t>(16 + (i * 37) % 3000), 'Q');
  envelope.created_at = i;
  tessal_core::model::StoreRecord record(std::in_place_index<0>, std::move(envelope));
  return tessal_core::json::to_compact(record).value();
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& cmd = args[0];
  const std::filesystem::path store = args[1];
  Repository repo = Repository::with_paths(store.parent_path(), store, std::nullopt, std::nullopt);
  if (cmd == "append") {
    auto lock = repo.lock_store();
    if (!lock.ok()) return report(lock.error());
    std::vector<std::string> lines(args.begin() + 2, args.end());
    Status st = repo.log().append_segment_lines(*lock, lines);
    return st.ok() ? 0 : report(st.error());
  }
  if (cmd == "append-many" && args.size() == 4) {
    const int count = std::atoi(args[2].c_str());
    for (int i = 0; i < count; ++i) {
      auto lock = repo.lock_store();
      if (!lock.ok()) return report(lock.error());
      std::vector<std::string> lines{record_line(args[3], i)};
      Status st = repo.log().append_segment_lines(*lock, lines);
      if (!st.ok()) return report(st.error());
    }
    return 0;
  }
  if (cmd == "append-batch" && args.size() == 4) {
    const int count = std::atoi(args[2].c_str());
    auto lock = repo.lock_store();
    if (!lock.ok()) return report(lock.error());
    LogAppendBatch batch(repo.log(), *lock);
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> lines{record_line(args[3], i)};
      Status st = repo.log().append_segment_lines(*lock, lines);
      if (!st.ok()) return report(st.error());
    }
    Status flushed = batch.finish();
    return flushed.ok() ? 0 : report(flushed.error());
  }
  if (cmd == "hold-lock") {
    auto lock = repo.lock_store();
    if (!lock.ok()) return report(lock.error());
    say("locked");
    for (;;) ::pause();
  }
  if (cmd == "ensure-repo-id") {
    auto id = repo.ensure_repo_id();
    if (!id.ok()) return report(id.error());
    say(*id);
    return 0;
  }
  if (cmd == "index") {
    auto index = repo.log().segment_index();
    if (!index.ok()) return report(index.error());
    say(std::to_string((*index)->size()));
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace txq::repo::testing

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = txq::repo::testing::run(args);
  if (status == 2) std::fprintf(stderr, "usage: see the comment at the top of the source\n");
  return status;
}

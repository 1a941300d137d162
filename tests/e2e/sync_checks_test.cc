// The client's checks of what a server sends, each against a server that fails exactly that check:
// the real txq-serve behind tests/peers/tamper_serve.py, which spoils one kind of reply. Without
// the check the command would go through as against an honest server; with it the command fails
// with the check's code, and nothing the faulty server said is kept (no pinned key, no stored
// head, no half clone).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SyncChecksE2e : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    // TXQ_SERVE_BIN names one program: a wrapper starts the proxy.
    write_file(proxy_, "#!/bin/sh\nexec python3 " + std::string(TXQ_SOURCE_DIR) +
                           "/tests/peers/tamper_serve.py \"$@\"\n");
    ::chmod(proxy_.c_str(), 0755);
    make_origin("a");
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    id_ = repo_id("a");
  }

  Env tampered(const std::string& how) const {
    return {{"TXQ_SERVE_BIN", proxy_.string()}, {"TXQ_REAL_SERVE", TXQ_SERVE}, {"TXQ_TAMPER", how}};
  }

  // The commands the client sent through the proxy since the last call, with the bytes of each
  // kind; the log starts afresh.
  std::map<std::string, std::uint64_t> sent() {
    std::map<std::string, std::uint64_t> out;
    std::ifstream in(log_);
    std::string cmd;
    std::uint64_t bytes = 0;
    while (in >> cmd >> bytes) out[cmd] += bytes;
    fs::remove(log_);
    return out;
  }
  Env logged(const std::string& how) const {
    Env e = tampered(how);
    e.emplace_back("TXQ_TAMPER_LOG", log_.string());
    return e;
  }

  fs::path proxy_ = dir_ / "tamper-serve";
  fs::path log_ = dir_ / "client-lines.log";
  std::string id_;
};

TEST_F(SyncChecksE2e, AHelloWithoutAValidProofIsRefusedAndNotPinned) {
  // First contact: no key pinned yet, so the proof is all that stands for the server.
  Result cloned = txq(dir_.path(), {"clone", local_url(id_), "b"}, env(tampered("hello")));
  EXPECT_EQ(cloned.status, 9) << cloned.err;
  EXPECT_FALSE(fs::exists(at("b")));

  ok("a", {"remote", "add", "second", local_url(id_)});
  const std::string remotes_before = read_file(at("a") / ".txq/remotes.json");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"fetch", "second"}, {"push", "second"}}) {
    Result r = in("a", args, tampered("hello"));
    EXPECT_EQ(r.status, 9) << testing_join(args) << r.err;
    EXPECT_EQ(read_file(at("a") / ".txq/remotes.json"), remotes_before) << testing_join(args);
  }
  // The honest server is accepted, and pinned.
  ok("a", {"fetch", "second"});
  EXPECT_NE(read_file(at("a") / ".txq/remotes.json"), remotes_before);
}

TEST_F(SyncChecksE2e, AForgedLogHeadAfterAPushIsRefusedAndNotStored) {
  struct Case {
    std::string how;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{"log_head", "one.txt"}, {"log_index", "two.txt"}}) {
    SCOPED_TRACE(c.how);
    const std::string remotes_before = read_file(at("a") / ".txq/remotes.json");
    write_file(at("a") / c.file, c.how + "\n");
    ok("a", {"record", "-m", c.how, c.file});
    Result pushed = in("a", {"push"}, tampered(c.how));
    EXPECT_EQ(pushed.status, 9) << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr("log head failed verification"));
    EXPECT_EQ(read_file(at("a") / ".txq/remotes.json"), remotes_before);
  }
  // The heads this clone keeps are the honest ones: they match the server's log.
  Result verified = in("a", {"remote", "verify", "origin"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(SyncChecksE2e, APackRecordThatCannotBeReadIsNamed) {
  Result cloned = txq(dir_.path(), {"clone", local_url(id_), "b"}, env(tampered("pack_id")));
  EXPECT_NE(cloned.status, 0);
  EXPECT_THAT(cloned.err, HasSubstr("server pack record: missing field `id`"));
  EXPECT_FALSE(fs::exists(at("b")));
}

// Changes signed badly deep in a large pack, past the first part of it that is checked (and, in a
// clone, written) while the rest streams in, and far enough apart that different threads check
// them: a clone and a fetch are both refused naming the first of them in log order, and keep
// nothing of the pack.
TEST_F(SyncChecksE2e, BadSignaturesDeepInALargePackAreRefusedAtTheFirst) {
  ok("", {"clone", local_url(id_), "b"});
  const fs::path log = at("b") / ".txq" / "segments" / "000000.txqs";
  const std::string before = read_file(log);
  for (const auto& [dir, files] : {std::pair{"many", 2100}, std::pair{"more", 100}}) {
    for (int i = 0; i < files; ++i) {
      write_file(at("a") / dir / std::to_string(i), dir + std::to_string(i));
    }
    ok("a", {"record", "-m", dir, "--all"});
  }
  ok("a", {"push"});
  const fs::path spoiled = dir_ / "spoiled";
  Env bad = tampered("late_sig");
  bad.emplace_back("TXQ_TAMPER_SPOILED", spoiled.string());
  for (const std::string how : {"clone", "fetch"}) {
    fs::remove(spoiled);
    Result r = how == "clone" ? txq(dir_.path(), {"clone", local_url(id_), "c"}, env(bad))
                              : txq(at("b"), {"fetch"}, env(bad));
    EXPECT_EQ(r.status, 9) << how << ": " << r.err;
    const std::string ids = read_file(spoiled);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), '\n'), 2) << how;
    const std::string first = ids.substr(0, ids.find('\n'));
    EXPECT_THAT(r.err, HasSubstr("change " + first + " failed signature verification")) << how;
    EXPECT_THAT(r.err, Not(HasSubstr(ids.substr(first.size() + 1, first.size())))) << how;
  }
  EXPECT_FALSE(fs::exists(at("c")));
  EXPECT_EQ(read_file(log), before);
}

// A clone that kept a mark asks only for what was gained since; a server without marks is asked
// range by range, one without ranges gets the whole list as before; every way brings the same
// records, and a push learns what the remote lacks the same ways. The realm is large enough that
// its ids are split before they are listed.
TEST_F(SyncChecksE2e, FetchByMarkByRangesAndByTheWholeListBringTheSameRecords) {
  for (int i = 0; i < 300; ++i) write_file(at("a") / "many" / std::to_string(i), std::to_string(i));
  ok("a", {"record", "-m", "Many", "--all"});
  ok("a", {"push"});
  ok("", {"clone", local_url(id_), "b"});
  fs::copy(at("b"), at("c"), fs::copy_options::recursive);
  fs::copy(at("b"), at("d"), fs::copy_options::recursive);

  // A push after a push goes by the mark the last one kept; to a remote without marks, by
  // ranges.
  write_file(at("a") / "one.txt", "one\n");
  ok("a", {"record", "-m", "One", "one.txt"});
  ok("a", {"push"}, logged("none"));
  std::map<std::string, std::uint64_t> lines = sent();
  EXPECT_TRUE(lines.count("ids_since") && lines.count("push_realm"));
  EXPECT_FALSE(lines.count("id_ranges")) << "the push narrowed ranges despite its mark";
  write_file(at("a") / "two.txt", "two\n");
  ok("a", {"record", "-m", "Two", "two.txt"});
  ok("a", {"push"}, logged("no_since"));
  lines = sent();
  EXPECT_TRUE(lines.count("id_ranges")) << "the push asked no ranges";
  EXPECT_FALSE(lines.count("ids_since"));

  ok("b", {"fetch"}, logged("none"));
  lines = sent();
  // The records gained since the mark come with the answer to ids_since, as a streamed pack:
  // their ids are not listed first and asked for again.
  EXPECT_TRUE(lines.count("ids_since"));
  EXPECT_FALSE(lines.count("fetch_ids")) << "the fetch asked again for ids its mark brought";
  EXPECT_FALSE(lines.count("id_ranges")) << "the fetch narrowed ranges despite its mark";
  EXPECT_FALSE(lines.count("fetch_realm")) << "the fetch sent a whole list";
  ok("c", {"fetch"}, logged("no_since"));
  lines = sent();
  EXPECT_TRUE(lines.count("id_ranges") && lines.count("fetch_ids"));
  EXPECT_FALSE(lines.count("ids_since") || lines.count("fetch_realm"));
  ok("d", {"fetch"}, logged("no_ranges"));
  lines = sent();
  EXPECT_FALSE(lines.count("id_ranges") || lines.count("fetch_ids") || lines.count("ids_since"));
  EXPECT_TRUE(lines.count("fetch_realm"));
  // The clones read what public holds (the origin's private realm stays ciphertext to them).
  const std::string log = ok("b", {"log"});
  EXPECT_EQ(ok("c", {"log"}), log);
  EXPECT_EQ(ok("d", {"log"}), log);
  EXPECT_THAT(log, HasSubstr("one.txt  One"));
  EXPECT_THAT(log, HasSubstr("two.txt  Two"));
}

// A push to a server without id ranges goes by the whole list and lands as one by ranges does.
TEST_F(SyncChecksE2e, APushByTheWholeListLands) {
  ok("", {"clone", local_url(id_), "b"});
  write_file(at("b") / "two.txt", "two\n");
  ok("b", {"record", "-m", "Two", "two.txt"});
  ok("b", {"push"}, logged("no_ranges"));
  std::map<std::string, std::uint64_t> lines = sent();
  EXPECT_TRUE(lines.count("push_realm") && !lines.count("id_ranges"));
  ok("a", {"fetch"});
  EXPECT_THAT(ok("a", {"log"}), HasSubstr("two.txt  Two"));
}

// Range answers that do not fit the question end the push or fetch with code `verification` and
// a message naming the fault; nothing of the sync is kept.
TEST_F(SyncChecksE2e, InconsistentRangeAnswersEndTheSyncClearly) {
  ok("", {"clone", local_url(id_), "b"});
  const std::string log_before = ok("b", {"log"});
  write_file(at("a") / "one.txt", "one\n");
  ok("a", {"record", "-m", "One", "one.txt"});
  Result pushed = in("a", {"push"}, tampered("ranges"));
  EXPECT_EQ(pushed.status, 9) << pushed.err;
  EXPECT_THAT(pushed.err, HasSubstr("inconsistent id range answer (0 answers to 1 ranges)"));
  // The honest server then takes the push, and a spoiled fetch of it keeps nothing.
  ok("a", {"push"});
  Result fetched = in("b", {"fetch"}, tampered("range_ids"));
  EXPECT_EQ(fetched.status, 9) << fetched.err;
  EXPECT_THAT(fetched.err, HasSubstr("inconsistent id range answer (a range of"));
  EXPECT_EQ(ok("b", {"log"}), log_before);
}

}  // namespace
}  // namespace txq::e2e

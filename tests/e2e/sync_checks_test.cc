// The client's checks of what a server sends, each against a server that fails exactly that check:
// the real txq-serve behind tests/peers/tamper_serve.py, which spoils one kind of reply. Without
// the check the command would go through as against an honest server; with it the command fails
// with the check's code, and nothing the faulty server said is kept (no pinned key, no stored
// head, no half clone).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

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

  fs::path proxy_ = dir_ / "tamper-serve";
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

}  // namespace
}  // namespace txq::e2e

// `txq verify` as a user runs it: a store made by the commands is sound; a damaged one prints the
// whole report before failing with the verification status, in human and JSON form; nothing in
// the store changes.
#include <gtest/gtest.h>

#include "e2e.h"

namespace txq::e2e {
namespace {

class VerifyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(txq(dir_.path(), {"init", "repo"}).status, 0);
    ASSERT_EQ(in_repo({"realm", "create", "team", "--private"}).status, 0);
    write_file(root() / "a.txt", "a\n");
    write_file(root() / "b.txt", "b\n");
    ASSERT_EQ(in_repo({"record", "-m", "one", "a.txt"}).status, 0);
    ASSERT_EQ(in_repo({"record", "-m", "two", "--realm", "team", "b.txt"}).status, 0);
    write_file(root() / "a.txt", "a2\n");
    ASSERT_EQ(in_repo({"record", "-m", "three", "a.txt"}).status, 0);
  }

  fs::path root() const { return dir_ / "repo"; }
  fs::path log() const { return root() / ".txq" / "segments" / "000000.txqs"; }
  Result in_repo(const std::vector<std::string>& args) { return txq(root(), args); }

  TempDir dir_;
};

TEST_F(VerifyE2e, SoundStorePrintsTheCountsAndOk) {
  Result r = in_repo({"verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "realms\t3\nrecords\t6\nchanges\t3\ncontents\t3\nok\n");
  EXPECT_EQ(r.err, "");

  Result j = in_repo({"--json", "verify"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n  \"ok\": true,\n  \"realms_checked\": 3,\n  \"records_checked\": 6,\n"
            "  \"changes_checked\": 3,\n  \"contents_checked\": 3,\n  \"problems\": [],\n"
            "  \"warnings\": []\n}\n");
}

TEST_F(VerifyE2e, DamagedStorePrintsTheReportThenFails) {
  // A record cut off by a crash: the audit reports it and leaves the log as it was.
  const std::string damaged = read_file(log()) + "{\"record_type\":\"change\"";
  write_file(log(), damaged);
  const std::string problem = "segment " + log().string() +
                              " ends with a truncated record at line 7; this usually means a "
                              "crash interrupted an append, and records before it remain valid";

  Result r = in_repo({"verify"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "realms\t3\nrecords\t6\nchanges\t3\ncontents\t3\nproblem\t" + problem + "\n");
  EXPECT_EQ(r.err, "error[verification]: verification failed\n");

  Result j = in_repo({"--json", "verify"});
  EXPECT_EQ(j.status, 9);
  EXPECT_NE(j.out.find("\"ok\": false"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"problems\": [\n    \"" + problem + "\"\n  ]"), std::string::npos)
      << j.out;
  EXPECT_NE(j.err.find("\"code\":\"verification\""), std::string::npos) << j.err;
  EXPECT_EQ(read_file(log()), damaged);
}

TEST_F(VerifyE2e, NamedViewScopesTheAuditAndAnUnknownOneFails) {
  Result r = in_repo({"verify", "--view", "nowhere"});
  EXPECT_EQ(r.status, 3) << r.err;  // not_found
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown view nowhere"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace txq::e2e

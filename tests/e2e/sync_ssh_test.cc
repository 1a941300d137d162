// The round trip of two clones through a real OpenSSH server on loopback: the client starts
// txq-serve on the "host" with the system's ssh, as it would on another machine.
#include <gtest/gtest.h>

#include "ssh_e2e.h"

namespace txq::e2e {
namespace {

TEST_F(SyncSsh, RoundTripThroughOpenSsh) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  std::string pushed = ok("a", {"push"}, ssh_env());
  EXPECT_NE(pushed.find("public\t2 record(s), log entry 0\n"), std::string::npos) << pushed;
  const std::string id = repo_id("a");

  Result cloned = txq(dir_.path(), {"clone", ssh_url(id), "b"}, env(ssh_env()));
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(read_file(at("b") / "README"), "hello\n");
  write_file(at("b") / "README", "hello\nover ssh\n");
  ok("b", {"record", "-m", "Over ssh", "README"});
  ok("b", {"push"}, ssh_env());
  EXPECT_EQ(ok("a", {"fetch"}, ssh_env()), "public\t2 record(s)\n");
  std::string log = ok("a", {"log"});
  EXPECT_NE(log.find("Start"), std::string::npos) << log;
  EXPECT_NE(log.find("Over ssh"), std::string::npos) << log;
  EXPECT_NE(ok("a", {"remote", "verify"}, ssh_env()).find("ok: the remote's logs agree"),
            std::string::npos);
}

// A record damaged in the clone's log comes back from the remote over ssh, checked as any fetched
// record is, and the log is again the one written.
TEST_F(SyncSsh, ADamagedRecordComesBackFromTheRemote) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  ok("a", {"push"}, ssh_env());
  const fs::path log = at("a") / ".txq/segments/000000.txqs";
  const std::string whole = read_file(log);
  std::string damaged = whole;
  const std::size_t at_byte = damaged.find("\"signature\":\"") + 14;
  damaged[at_byte] = damaged[at_byte] == 'A' ? 'B' : 'A';
  write_file(log, damaged);
  Result repaired = in("a", {"verify", "--repair"}, ssh_env());
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.err.find("replaced the damaged record"), std::string::npos) << repaired.err;
  EXPECT_EQ(read_file(log), whole);
  EXPECT_EQ(read_file(at("a") / "README"), "hello\n");
  ok("a", {"log"});
}

}  // namespace
}  // namespace txq::e2e

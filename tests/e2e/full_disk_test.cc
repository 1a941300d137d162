// A file system filled to the last byte (a small tmpfs of its own): every read command still
// answers, since a cache that cannot be written only costs time; commands that must write fail
// with the system's reason and leave nothing half made; once space is freed everything works.
// Mounting needs root, as CI runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

class FullDiskE2e : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(small_);
    ASSERT_EQ(::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=6m"), 0)
        << "mount of a tmpfs failed: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }

  // Fills the file system to its last byte.
  void fill() {
    Result r = run(dir_.path(), {"sh", "-c",
                                 "dd if=/dev/zero of=" + (small_ / "fill").string() +
                                     " bs=64k 2>/dev/null; dd if=/dev/zero of=" +
                                     (small_ / "fill2").string() + " bs=512 2>/dev/null; true"});
    ASSERT_EQ(r.status, 0);
    // Not one more byte fits.
    EXPECT_NE(run(dir_.path(), {"sh", "-c", "echo x > " + (small_ / "probe").string()}).status, 0);
  }
  void unfill() {
    fs::remove(small_ / "fill");
    fs::remove(small_ / "fill2");
    fs::remove(small_ / "probe");
  }

  // Bytes that no compression shrinks, so that storing them needs new room.
  static std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (char& c : out) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    return out;
  }

  Result in_small(const std::string& repo, const std::vector<std::string>& args) {
    return txq(small_ / repo, args, env());
  }

  fs::path small_ = dir_ / "small";
  bool mounted_ = false;
};

TEST_F(FullDiskE2e, ReadsWorkAndWritesFailCleanly) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  const std::string id = repo_id("a");
  ASSERT_EQ(txq(small_, {"clone", local_url(id), "b"}, env()).status, 0);
  write_file(small_ / "b/README", "hello again\n");
  // Every cache gone: each read below has one to build.
  for (const auto& entry : fs::directory_iterator(small_ / "b/.txq/cache")) {
    fs::remove_all(entry.path());
  }
  fill();

  struct Read {
    std::vector<std::string> args;
    std::string expected;  // in standard output
  };
  const std::vector<Read> reads = {
      {{"status"}, "M  README"}, {{"cat", "README"}, "hello\n"}, {{"diff"}, "+ hello again"},
      {{"log"}, "Start"},        {{"info"}, "realms"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Read& read : reads) {
      Result r = in_small("b", read.args);
      EXPECT_EQ(r.status, 0) << testing_join(read.args) << ": " << r.err;
      EXPECT_THAT(r.out, HasSubstr(read.expected)) << testing_join(read.args);
    }
  }

  // Writes fail with the reason, and leave nothing half made.
  const std::string log_before = read_file(small_ / "b/.txq/segments/000000.txqs");
  const std::string big = noise(300000, 7);
  {
    // Written before the disk filled: the record has to store it.
    unfill();
    write_file(small_ / "b/big.bin", big);
    fill();
  }
  Result recorded = in_small("b", {"record", "-m", "Again", "README", "big.bin"});
  EXPECT_NE(recorded.status, 0);
  EXPECT_THAT(recorded.err, HasSubstr("No space left on device"));
  EXPECT_EQ(read_file(small_ / "b/.txq/segments/000000.txqs"), log_before);

  write_file(at("a") / "more.bin", noise(300000, 11));
  ok("a", {"record", "-m", "More", "more.bin"});
  ok("a", {"push"});
  Result fetched = in_small("b", {"fetch"});
  EXPECT_NE(fetched.status, 0);
  EXPECT_THAT(fetched.err, HasSubstr("No space left on device"));

  Result cloned = txq(small_, {"clone", local_url(id), "c"}, env());
  EXPECT_NE(cloned.status, 0);
  EXPECT_THAT(cloned.err, HasSubstr("No space left on device"));
  EXPECT_FALSE(fs::exists(small_ / "c"));

  // With space again, everything goes through.
  unfill();
  ASSERT_EQ(in_small("b", {"fetch"}).status, 0);
  ASSERT_EQ(in_small("b", {"record", "-m", "Again", "README", "big.bin"}).status, 0);
  ASSERT_EQ(txq(small_, {"clone", local_url(id), "c"}, env()).status, 0);
  EXPECT_EQ(read_file(small_ / "c/more.bin"), noise(300000, 11));
}

TEST_F(FullDiskE2e, ForkOnAFullServerRootLeavesNoHalfRepository) {
  // The server root itself on the small file system.
  const fs::path root = small_ / "server";
  fs::create_directories(root);
  write_file(root / "authz.json", R"({"open":true})");
  write_file(root / "quota.json", R"({"unlimited":true})");
  make_origin("a");
  for (int i = 0; i < 20; ++i) {
    write_file(at("a") / ("f" + std::to_string(i)), std::string(20000, 'a' + i % 26));
  }
  ok("a", {"record", "--all", "-m", "Bulk"});
  ok("a", {"remote", "add", "origin", "local://" + root.string()});
  ok("a", {"push"});
  const std::string id = repo_id("a");
  fill();
  const std::string fork_id = "repo-11111111-2222-4333-8444-555555555555";
  Result forked = run(dir_.path(), {TXQ_SERVE, "fork", "--root", root.string(), id, fork_id});
  EXPECT_NE(forked.status, 0);
  EXPECT_THAT(forked.err, HasSubstr("No space left on device"));
  for (const auto& entry : fs::directory_iterator(root / "repos")) {
    EXPECT_EQ(entry.path().filename().native().rfind(fork_id, 0), std::string::npos)
        << entry.path();
  }
  unfill();
  Result again = run(dir_.path(), {TXQ_SERVE, "fork", "--root", root.string(), id, fork_id});
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(
      txq(dir_.path(), {"clone", "local://" + root.string() + "/" + fork_id, "f"}, env()).status,
      0);
  EXPECT_EQ(read_file(at("f") / "README"), "hello\n");
}

}  // namespace
}  // namespace txq::e2e

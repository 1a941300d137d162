// The first recording of a tree too large for its change to be held as text: the change goes to
// the log as it is sealed. Every reader takes the line as the record it is (txq, the server and a
// clone, the independent record peer), and a recording killed at any write or flush of the log
// leaves either the whole change or no change, which the next recording makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "e2e.h"
#include "platform/testing/record_peer.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;
using ::testing::HasSubstr;

// Files enough, with paths long enough, for the change's text to pass a megabyte: its ciphertext
// then reaches the log in several pieces.
constexpr int kLargeTreeFiles = 3000;

std::string tree_file_path(int i) {
  return "src/a-directory-name-long-enough-to-make-the-change-text-large/d" +
         std::to_string(i / 500) + "/file-" + std::to_string(i) + ".txt";
}
std::string tree_file_bytes(int i) { return "content of file " + std::to_string(i) + "\n"; }

std::string blake3_text(const std::string& bytes) {
  return tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The log's complete lines (a last line without its line feed is not a record yet).
std::vector<std::string> complete_log_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> stored_change_lines(const std::string& log) {
  std::vector<std::string> changes;
  for (std::string& line : complete_log_lines(log)) {
    if (line.starts_with("{\"record_type\":\"change\"")) changes.push_back(std::move(line));
  }
  return changes;
}

class LargeChangeE2e : public SyncE2e {
 protected:
  // A new store at `name` with the large tree written and nothing recorded.
  void make_tree(const std::string& name) {
    ASSERT_EQ(txq(dir_.path(), {"init", name}, env()).status, 0);
    for (int i = 0; i < kLargeTreeFiles; ++i)
      write_file(at(name) / tree_file_path(i), tree_file_bytes(i));
  }

  fs::path log_of(const std::string& name) const { return at(name) / ".txq/segments/000000.txqs"; }

  // The id of the realm `public`, from `realm list` ("{id}\t{kind}\t{name}" lines).
  std::string public_realm(const std::string& name) {
    const std::string list = ok(name, {"realm", "list"});
    const std::size_t at = list.find("\tpublic\n");
    EXPECT_NE(at, std::string::npos) << list;
    if (at == std::string::npos) return "";
    const std::size_t start = list.rfind('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return list.substr(from, list.find('\t', from) - from);
  }

  bool peer_ready() {
    return run(dir_.path(), {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
  }

  // The independent peer opens every complete line of the log.
  void expect_peer_reads_nothing_bad(const std::string& name) {
    const auto verdicts =
        txq::platform::testing::verify_log_with_peer(log_of(name), realm_keys(name));
    ASSERT_EQ(verdicts.run.status.code, 0) << verdicts.run.out << verdicts.run.err;
    for (const std::string& line : verdicts.lines) {
      EXPECT_THAT(line, HasSubstr("\"verdict\":\"ok\"")) << line.substr(0, 300);
    }
  }

  // ... and its own fold of the public realm is the whole tree, file by file.
  void expect_peer_reads_the_tree(const std::string& name) {
    expect_peer_reads_nothing_bad(name);
    const auto keys = realm_keys(name);
    const auto tree =
        txq::platform::testing::tree_with_peer(log_of(name), public_realm(name), keys);
    ASSERT_EQ(tree.status.code, 0) << tree.err;
    auto folded = json::parse(tree.out);
    ASSERT_TRUE(folded.ok()) << tree.out.substr(0, 300);
    const json::Value* files = folded->find("files");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->as_object().size(),
              static_cast<std::size_t>(kLargeTreeFiles) + 1);  // + .txqignore
    for (int i = 0; i < kLargeTreeFiles; i += 97) {
      const json::Value* file = files->find(tree_file_path(i));
      ASSERT_NE(file, nullptr) << tree_file_path(i);
      EXPECT_EQ(file->find("blake3")->as_string(), blake3_text(tree_file_bytes(i)))
          << tree_file_path(i);
    }
  }
};

// The change line that the recording streamed is the record its --json output shows, byte for
// byte the canonical line; txq, the server, a clone and the peer all read it.
TEST_F(LargeChangeE2e, ALargeTreesChangeIsOneRecordToEveryReader) {
  if (!peer_ready()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  make_tree("a");
  const std::string out = ok("a", {"--json", "record", "-m", "all", "--all"});
  auto doc = json::parse(out);
  ASSERT_TRUE(doc.ok()) << out.substr(0, 300);
  const json::Value& shown = doc->find("changes")->as_array().at(0);
  const std::string id = shown.find("id")->as_string();

  const std::vector<std::string> changes = stored_change_lines(read_file(log_of("a")));
  ASSERT_EQ(changes.size(), 1u);
  const std::string& line = changes[0];
  EXPECT_GT(line.size(), std::size_t{1} << 20);
  auto stored = json::parse(line);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(json::to_compact(*stored).value(), line);
  for (const char* key :
       {"id", "realm_id", "nonce", "ciphertext", "author", "signature", "created_at"}) {
    ASSERT_NE(shown.find(key), nullptr) << key;
    EXPECT_EQ(json::to_compact(*shown.find(key)).value(),
              json::to_compact(*stored->find(key)).value())
        << key;
  }
  EXPECT_GT(shown.find("ciphertext")->as_string().size(), std::size_t{1} << 20);

  EXPECT_EQ(in("a", {"verify"}).status, 0);
  EXPECT_EQ(ok("a", {"cat", "--change", id, tree_file_path(1234)}), tree_file_bytes(1234));
  EXPECT_THAT(ok("a", {"status"}), ::testing::Not(HasSubstr(".txt")));
  expect_peer_reads_the_tree("a");

  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), "b"}, env()).status, 0);
  EXPECT_EQ(stored_change_lines(read_file(log_of("b"))), changes);
  EXPECT_EQ(ok("b", {"cat", tree_file_path(2999)}), tree_file_bytes(2999));
  EXPECT_EQ(in("b", {"verify"}).status, 0);
}

// Killed at a write or the flush of the log, a recording leaves the change whole or absent: a
// piece of its line is never read as a record, by txq or the peer; the next recording records the
// tree (or finds it recorded), and every reader then holds the whole tree. The kill points are the
// first writes and the last ones (the contents sealed last, each piece of the change's line, its
// line feed) and the flush; TXQ_FULL_KILL_SWEEP=1 kills at every write.
TEST_F(LargeChangeE2e, ARecordingKilledAtAWriteOfTheLogLeavesTheChangeWholeOrAbsent) {
  if (!peer_ready()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
    GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
  }
  make_tree("template");
  // Only the calls on the log itself are traced, counted and killed.
  const auto traced = [&](std::vector<std::string> strace_args) {
    std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq",
                                     "-P",  log_of("k").string()};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.insert(argv.end(), {TXQ_BIN, "record", "-m", "all", "--all"});
    fs::remove_all(at("k"));
    fs::copy(at("template"), at("k"), fs::copy_options::recursive);
    return run(at("k"), argv, env());
  };
  // A run that is not killed counts the writes.
  const fs::path calls = dir_ / "calls.txt";
  ASSERT_EQ(traced({"-o", calls.string(), "-e", "trace=write"}).status, 0);
  const int writes = static_cast<int>(lines_of(read_file(calls)).size());
  ASSERT_GE(writes, 5);
  std::vector<std::pair<std::string, int>> points = {{"fdatasync", 1}};
  for (int n = 1; n <= writes; ++n) {
    if (full_sweep() || n <= 2 || n > writes - 6) points.emplace_back("write", n);
  }
  for (const auto& [syscall, n] : points) {
    SCOPED_TRACE("killed at " + syscall + " #" + std::to_string(n) + " of the log");
    Result r = traced({"-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                       "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n)});
    ASSERT_LT(r.status, 0) << "not killed: " << r.err;
    const std::size_t changes = stored_change_lines(read_file(log_of("k"))).size();
    EXPECT_LE(changes, 1u);
    // txq and the peer see the same changes: none of a piece of a line.
    const std::string listed = ok("k", {"--json", "log"});
    EXPECT_EQ(listed.find("\"id\"") != std::string::npos, changes == 1) << listed;
    expect_peer_reads_nothing_bad("k");

    Result again = in("k", {"record", "-m", "again", "--all"});
    if (changes == 1) {
      EXPECT_EQ(again.status, 2) << again.err;
      EXPECT_THAT(again.err, HasSubstr("nothing to record"));
    } else {
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(stored_change_lines(read_file(log_of("k"))).size(), 1u);
    EXPECT_EQ(in("k", {"verify"}).status, 0);
    expect_peer_reads_the_tree("k");
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace txq::e2e

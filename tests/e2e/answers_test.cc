// What a user or a script reads back: a closed pipe ends a command quietly, and each refusal names
// what happened and the next step, with the code a script can act on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

class Answers : public SyncE2e {
 protected:
  // Runs `script` under bash in the clone `repo`, with txq on the PATH.
  Result shell(const std::string& repo, const std::string& script) {
    const std::string bin = fs::path(TXQ_BIN).parent_path().string();
    return run(at(repo), {"bash", "-c", "set -u; export PATH=" + bin + ":$PATH; " + script}, env());
  }
  std::string verify_key(const std::string& repo) {
    std::string info = ok(repo, {"--json", "info"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("\"verify_key\": \"([^\"]+)\""))) << info;
    return m.size() > 1 ? m[1].str() : "";
  }
  std::string realm_id(const std::string& repo, const std::string& name) {
    std::string list = ok(repo, {"realm", "list"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(list, m, std::regex(name + "\t[a-z]+\t(realm-[0-9a-f-]+)")))
        << list;
    return m.size() > 1 ? m[1].str() : "";
  }
};

// `txq log | head -1`: the reader stops after one line and closes the pipe. The command then ends
// as SIGPIPE ends any program of a pipeline, silently, in both output modes; it never reports an
// error nobody asked for. The log is long enough that the pipe is closed while it still writes.
TEST_F(Answers, AClosedPipeEndsTheCommandQuietly) {
  ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "d/file-" + std::to_string(i) + " ";
  ASSERT_EQ(shell("a", "mkdir d && for f in " + many + "; do echo $f > $f; done").status, 0);
  ok("a", {"record", "-m", "many", "--all"});
  const std::string first = lines_of(ok("a", {"log"})).front();
  struct Case {
    std::string command;
    std::string reader;
    std::string out;  // what the reader printed
    bool cut;         // the pipe is certainly closed while txq still writes
  };
  const Case cases[] = {
      {"txq log", "head -1", first + "\n", false},
      {"txq log --verbose", "head -1", first + "\n", true},
      {"txq --json log", "head -c 10", "{\n  \"chang", true},
      {"txq --json log --verbose", "head -c 1", "{", true},
  };
  for (const Case& c : cases) {
    Result r = shell("a", c.command + " 2>../err | " + c.reader +
                              "; echo \"status ${PIPESTATUS[0]}\"; cat ../err");
    ASSERT_EQ(r.status, 0) << c.command << r.err;
    // Standard error, after the status, is empty.
    const std::string cut = c.out + "status 141\n";
    const std::string whole = c.out + "status 0\n";
    EXPECT_TRUE(r.out == cut || (!c.cut && r.out == whole)) << c.command << ":\n" << r.out;
  }
}

}  // namespace
}  // namespace txq::e2e

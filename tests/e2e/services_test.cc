// The tool server and the daemon as a peer sees them: raw lines in, exact lines out, and for the
// daemon's events a live conversation with the running process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "e2e.h"
#include "live_peer.h"

namespace txq::e2e {
namespace {

using tessal_core::json::Value;

// A text that fails to parse marks the test as failed but does not end it: the caller gets a
// default Value and runs on, so the message with the offending text comes first and later checks
// may fail as a consequence.
Value parse(const std::string& text) {
  auto v = tessal_core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Comparisons of whole documents pass both sides through this form, so that the indented output of
// a command and the single line of a service can be compared as strings.
std::string compact(const Value& v) { return tessal_core::json::to_compact(v).value(); }

// The text of a JSON string literal.
std::string json_string(const std::string& text) { return compact(Value(text)); }

// gtest builds a new fixture for each test, so each test starts with its own temporary directory
// and a repository in it that holds one recorded change. Tests may therefore record, create realms
// or write into the store without affecting one another.
class ServicesE2e : public ::testing::Test {
 protected:
  // A fatal failure in here keeps gtest from running the test body, so the bodies can rely on the
  // repository and on change_ being set.
  void SetUp() override {
    ASSERT_EQ(txq(dir_.path(), {"init", "repo"}).status, 0);
    write_file(root() / "a.txt", "alpha\n");
    // The ignore file is recorded along with a.txt so that the tree starts with nothing to report.
    // The daemon's edit test depends on this: it expects a.txt to be the sole status entry.
    Result r = txq(root(), {"record", "-m", "first", "a.txt", ".txqignore"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The id is cut out by position: the prefix is 16 characters long, so characters 16 to 83 of
    // the output are taken. A change to the wording of that line, or to the 68-character length of
    // an id, breaks the tests that use change_.
    change_ = r.out.substr(std::string("recorded change ").size(), 68);
  }

  fs::path root() const { return dir_ / "repo"; }

  // The count comes from a separate process that reads the store again, so it shows what was
  // really written and not what a server claimed in its reply.
  size_t change_count() {
    Result r = txq(root(), {"--json", "log"});
    return parse(r.out).find("changes")->as_array().size();
  }

  TempDir dir_;
  // Id of the change made in SetUp, for requests that ask for a file as of a given change.
  std::string change_;
};

// ---------------------------------------------------------------------------------------------
// The tool server.

std::string mcp_reply(const std::string& id, const std::string& result) {
  // The id and the result are pasted in as raw JSON, so a string id has to bring its own quotes.
  // The order of the members counts, because replies are compared as text. No newline is added
  // here.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

// The document travels as a string inside the reply, so it is escaped once more: a line break in
// the indented text becomes a backslash and an n on the wire. A failed call is still a JSON-RPC
// result, told apart by isError alone.
std::string tool_text_reply(const std::string& id, const std::string& pretty, bool error) {
  return mcp_reply(id, R"({"content":[{"type":"text","text":)" + json_string(pretty) +
                           R"(}],"isError":)" + (error ? "true" : "false") + "}");
}

// The indentation of two spaces per level is part of the expected text. The message is escaped,
// while the code is pasted between quotes as it is and must need no escaping.
std::string pretty_error(const std::string& code, int exit_code, const std::string& message) {
  return "{\n  \"error\": {\n    \"code\": \"" + code +
         "\",\n    \"exit_code\": " + std::to_string(exit_code) +
         ",\n    \"message\": " + json_string(message) + ",\n    \"chain\": []\n  }\n}";
}

TEST_F(ServicesE2e, McpTranscript) {
  // The percent sign marks the place of the protocol version, the one part of this answer that
  // differs between the requests.
  const std::string init_result =
      R"({"protocolVersion":"%","capabilities":{"tools":{}},"serverInfo":{"name":"txq","version":"0.2.0"}})";
  auto initialized = [&](const std::string& id, const std::string& version) {
    // The version serves as a replacement pattern here, in which a dollar sign would have a
    // special meaning; the versions used consist of digits and hyphens.
    return mcp_reply(id, std::regex_replace(init_result, std::regex("%"), version));
  };
  // One input line, without its newline, and the lines it must bring about. An empty list says
  // that the line gets no answer at all.
  struct Exchange {
    std::string in;
    std::vector<std::string> out;
  };
  // All lines go to a single process, in this order. The first three initialize requests get back
  // the version they ask for; the unknown, the space-padded, the numeric and the missing version
  // all get the version of the third. A request whose id is null counts as a notification, so its
  // record_all must not run. The last entry expects two realms, the number a fresh repository has,
  // so no earlier line may create one.
  const std::vector<Exchange> transcript = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       {initialized("1", "2025-06-18")}},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       {initialized("2", "2025-03-26")}},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       {initialized("3", "2024-11-05")}},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       {initialized("4", "2024-11-05")}},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":" 2025-06-18"}})",
       {initialized("5", "2024-11-05")}},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":20250618}})",
       {initialized("6", "2024-11-05")}},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", {initialized("7", "2024-11-05")}},
      // Notifications are dropped, whatever they ask for.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"record_all","arguments":{"message":"m"}}})",
       {}},
      // Batches get an array of the answers of their requests, notifications left out.
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])",
       {R"([{"jsonrpc":"2.0","id":8,"result":{}}])"}},
      {R"([{"jsonrpc":"2.0","id":20,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},5])",
       {R"([{"jsonrpc":"2.0","id":20,"result":{}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}}])"}},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", {}},
      // Values that are no request get an invalid-request error each.
      {"[]",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"}},
      {"null",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"}},
      {R"("ping")",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"}},
      {R"({"jsonrpc":"2.0","id":21,"method":5})",
       {R"({"jsonrpc":"2.0","id":21,"error":{"code":-32600,"message":"invalid request"}})"}},
      // A line that is not UTF-8 is not JSON: a parse error for it alone.
      {"{\"id\":22,\"method\":\"ping\xff\"}",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      // Ids come back exactly as sent.
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", {mcp_reply("0", "{}")}},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", {mcp_reply(R"("")", "{}")}},
      {R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"method":"ping"})",
       {mcp_reply(R"({"k":[1,"x"]})", "{}")}},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", {mcp_reply("1.5", "{}")}},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", {mcp_reply("-7", "{}")}},
      // Integers too wide for 64 bits too: not the nearest double, nor its rounded digits.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       {mcp_reply("123456789012345678901234567890", "{}")}},
      {R"({"jsonrpc":"2.0","id":-98765432109876543210987654321,"method":"ping"})",
       {mcp_reply("-98765432109876543210987654321", "{}")}},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       {mcp_reply("-9223372036854775809", "{}")}},
      {"", {}},
      {"   \t ", {}},
      {"{", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {R"({"id":1} trailing)",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method resources/list is not supported"}})"}},
      {R"({"jsonrpc":"2.0","id":10})",
       {R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"invalid request"}})"}},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"show"}})",
       {tool_text_reply("11", pretty_error("usage", 2, "missing required argument change"), true)}},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       {tool_text_reply("12", pretty_error("not_found", 3, "unknown operation nope"), true)}},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"keychain_status"}})",
       {tool_text_reply("13",
                        "{\n  \"state\": \"plaintext\",\n  \"realms\": 2,\n  \"recipients\": 0,\n  "
                        "\"unlockable\": true\n}",
                        false)}},
  };
  std::string input;
  std::vector<std::string> want;
  // Inputs without an answer add nothing to the wanted lines. An unexpected reply to one of them
  // therefore shows up as an extra line in the comparison of the whole output.
  for (const Exchange& e : transcript) {
    input += e.in + "\n";
    want.insert(want.end(), e.out.begin(), e.out.end());
  }
  // No request asks the server to stop: it has to leave with status 0 when its input ends.
  Result r = txq(root(), {"mcp"}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // The malformed lines are answered on standard output alone; nothing about them may appear on
  // standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, joined(want));
  // The notification that asked to record ran nothing.
  EXPECT_EQ(change_count(), 1u);
}

TEST_F(ServicesE2e, McpListsTheToolsByteForByte) {
  Result r = txq(root(), {"mcp"}, {},
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
                 "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected list is parsed and written out again in compact form, so the data file may be
  // laid out for reading while the reply is still compared byte for byte.
  const Value golden = parse(read_file(fs::path(TXQ_SOURCE_DIR) / "tests/e2e/data/mcp_tools.json"));
  // The count is pinned apart from the file, so a tool added or dropped there has to be confirmed
  // here too. It equals the number of names in kOperations, which the daemon offers.
  ASSERT_EQ(golden.as_array().size(), 26u);
  EXPECT_EQ(r.out, mcp_reply("1", R"({"tools":)" + compact(golden) + "}") + "\n");
}

// The text of a tool call must equal what the command prints with --json, apart from the final
// newline. The three requests build on each other: status sees b.txt before it is recorded, and
// the log of b.txt finds the change made by the second request.
TEST_F(ServicesE2e, McpCallsGiveTheCommandDocuments) {
  write_file(root() / "b.txt", "beta\n");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record","arguments":{"paths":["b.txt"],"message":"second"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"log","arguments":{"path":"b.txt"}}})"
      "\n";
  // The status the command prints, taken before the record.
  Result status = txq(root(), {"--json", "status"});
  // Requests are served in the order of their lines. Were the record to run first, the status text
  // would no longer match the one taken from the command beforehand.
  Result r = txq(root(), {"mcp"}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Unwraps the document from the reply and checks on the way that the call did not report an
  // error.
  auto text_of = [](const std::string& line) {
    Value reply = parse(line);
    const Value& result = *reply.find("result");
    EXPECT_FALSE(result.find("isError")->as_bool()) << line;
    return result.find("content")->as_array().at(0).find("text")->as_string();
  };
  EXPECT_EQ(text_of(lines[0]) + "\n", status.out);
  const Value recorded = parse(text_of(lines[1]));
  const std::string id = recorded.find("changes")->as_array().at(0).find("id")->as_string();
  // Taken after the server has ended, so the command sees the record made through it.
  Result log = txq(root(), {"--json", "log", "--path", "b.txt"});
  EXPECT_EQ(text_of(lines[2]) + "\n", log.out);
  // Equal logs could both lack the new change; finding its id in the command's log rules that out.
  EXPECT_NE(log.out.find(id), std::string::npos);
}

// A server started outside a repository still runs: initialize and ping work, the list of tools is
// empty, and a call fails as a tool error with the code and exit code the reply helpers spell out.
// Naming a repository with --repo is stricter and fails at the start.
TEST_F(ServicesE2e, McpWithoutARepository) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"info"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n";
  // The directory lies beside the repository and not inside it, so neither it nor its parent holds
  // one.
  fs::create_directories(dir_ / "elsewhere");
  Result r = txq(dir_ / "elsewhere", {"mcp"}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // The list is empty but still a regular result, not an error.
  EXPECT_EQ(lines[1], mcp_reply("2", R"({"tools":[]})"));
  EXPECT_EQ(lines[2], tool_text_reply("3",
                                      pretty_error("not_found", 3,
                                                   "no Tessal repository here; run inside a "
                                                   "repository or pass --repo"),
                                      true));
  EXPECT_EQ(lines[3], mcp_reply("4", "{}"));

  // A repository named with --repo must open, and then nothing is read.
  Result named = txq(dir_ / "elsewhere", {"--repo", (dir_ / "elsewhere").string(), "mcp"}, {},
                     R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n");
  EXPECT_EQ(named.status, 1) << named.err;
  // Just the end of the path and the start of the complaint are looked for, as the path before
  // them leads through the temporary directory.
  EXPECT_NE(named.err.find("elsewhere is not"), std::string::npos) << named.err;
  // The ping was already waiting in the input, so empty output shows that the server gave up
  // before answering anything.
  EXPECT_EQ(named.out, "");
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. They stand in an ordinary literal between the raw
// ones, because a raw string would keep the backslashes as text. The error carries a null id, as
// no id can be read from such a line, and the ping after it must still be answered.
TEST_F(ServicesE2e, McpAnswersALineThatIsNotUtf8AndGoesOn) {
  Result r = txq(root(), {"mcp"}, {},
                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n\xff\xfe\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                 "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            mcp_reply("1", "{}") + "\n" +
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
                "\n" +
                mcp_reply("2", "{}") + "\n");
}

// ---------------------------------------------------------------------------------------------
// The daemon, fed all at once.

std::string rpc(const std::string& id, const std::string& method, const std::string& params = "") {
  // Both id and params are raw JSON. Empty params leave the member out altogether, which differs
  // from sending an empty object.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

std::string daemon_error(const std::string& id, const std::string& code, int exit_code,
                         const std::string& message) {
  // Unlike the tool server, the daemon reports a failed operation as a JSON-RPC error. The number
  // is the same for all of them, so the kind of failure is in data, which repeats the message next
  // to the code and exit code.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":)" +
         json_string(message) + R"(,"data":{"error":{"code":")" + code + R"(","exit_code":)" +
         std::to_string(exit_code) + R"(,"message":)" + json_string(message) + R"(,"chain":[]}}}})";
}

// The trailing comma is needed: kOperations is appended directly after this to form one JSON
// array.
const char kOwnMethods[] =
    R"("hello","ping","subscribe","unsubscribe","shutdown","cat","path_policy_check",)";
// The order matters as much as the names, because the hello reply is compared as text.
const char kOperations[] =
    R"("info","status","diff_summary","log","show","verify","realm_list","view_list",)"
    R"("review_threads","path_policy_list","review_authority_list","attest_list",)"
    R"("keychain_status","keychain_recipients","record","record_all","merge_preview",)"
    R"("conflicts","restore_paths","amend","unrecord","promote","review_propose",)"
    R"("review_comment","review_approve","review_reject")";

// Without a repository the daemon offers three methods and no topics. An operation it knows, such
// as status, then fails with not_found, while a name it does not know gets the unsupported-method
// error. Unsubscribing succeeds, as it has nothing to remove.
TEST_F(ServicesE2e, DaemonTranscriptWithoutARepository) {
  fs::create_directories(dir_ / "elsewhere");
  // Pairs of a request line and its reply, where an empty reply means that none is expected.
  const std::vector<std::pair<std::string, std::string>> transcript = {
      {rpc("1", "hello"),
       R"({"jsonrpc":"2.0","id":1,"result":{"protocol":1,"server":{"name":"txq","version":"0.2.0"},"capabilities":{"methods":["hello","ping","shutdown"],"topics":[]}}})"},
      {rpc("2", "status"),
       daemon_error("2", "not_found", 3,
                    "no Tessal repository here; run inside a repository or pass --repo")},
      {rpc("3", "subscribe", R"({"topics":["status"]})"),
       daemon_error("3", "not_found", 3,
                    "no Tessal repository here; run inside a repository or pass --repo")},
      {rpc("4", "unsubscribe", R"({"topics":["status"]})"),
       R"({"jsonrpc":"2.0","id":4,"result":{"subscribed":[]}})"},
      {rpc("5", "bogus"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method bogus is not supported"}})"},
      // An id too wide for 64 bits comes back as it was sent.
      {rpc("100000000000000000000000000001", "ping"),
       R"({"jsonrpc":"2.0","id":100000000000000000000000000001,"result":{}})"},
      {rpc("6", "shutdown"), R"({"jsonrpc":"2.0","id":6,"result":{}})"},
      // Nothing after shutdown is read.
      {rpc("7", "ping"), ""},
  };
  std::string input;
  std::string want;
  for (const auto& [in, out] : transcript) {
    input += in + "\n";
    if (!out.empty()) want += out + "\n";
  }
  // The input holds one more request after shutdown, so the clean exit status comes from the
  // shutdown and not from the input running out.
  Result r = txq(dir_ / "elsewhere", {"daemon"}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// Runs one daemon through well-formed, malformed and failing requests and compares the whole
// output. The expected text depends on ids that differ between repositories, so the realm ids are
// looked up first.
TEST_F(ServicesE2e, DaemonTranscriptWithARepository) {
  // A view of the local realm only, written as the store keeps views.
  Result realms = txq(root(), {"--json", "realm", "list"});
  std::string local_id;
  const Value realm_list = parse(realms.out);
  for (const Value& realm : realm_list.find("realms")->as_array()) {
    if (realm.find("name")->as_string() == "local") local_id = realm.find("id")->as_string();
  }
  // The first record went to the public realm, so a view of the local realm alone does not contain
  // a.txt. Request 14 needs this to make cat fail for a file that does exist.
  write_file(root() / ".txq/views/mine.json",
             R"({"name":"mine","realms":[")" + local_id + R"("],"created_at":1})");
  const std::string not_here = "no-such.txt";
  // A shutdown without an id, or with a null one, is dropped like other notifications, so the
  // requests after it are still answered. The file a.txt holds alpha and a newline, which makes 6
  // bytes and YWxwaGEK in base64. A batch of two bare numbers gets an array with two errors.
  // Request 21 ends the conversation, which is why request 22 expects nothing.
  const std::vector<std::pair<std::string, std::string>> transcript = {
      {rpc("\"h\"", "hello"),
       std::string(
           R"({"jsonrpc":"2.0","id":"h","result":{"protocol":1,"server":{"name":"txq","version":"0.2.0"},"capabilities":{"methods":[)") +
           kOwnMethods + kOperations + R"(],"topics":["status","realms","review","conflicts"]}}})"},
      {"", ""},
      {"  ", ""},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"([1,2])",
       R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}}])"},
      {"\xff", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","method":"shutdown"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"shutdown"})", ""},
      {rpc("7", "ping"), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {rpc(R"({"a":null})", "ping"), R"({"jsonrpc":"2.0","id":{"a":null},"result":{}})"},
      {rpc("8", "cat", R"({"path":"a.txt"})"),
       R"({"jsonrpc":"2.0","id":8,"result":{"view":"reach","path":"a.txt","byte_len":6,"content_base64":"YWxwaGEK"}})"},
      {rpc("9", "cat", R"({"path":"a.txt","change":")" + change_ + R"("})"),
       R"({"jsonrpc":"2.0","id":9,"result":{"change":")" + change_ +
           R"(","realm_id":"%PUBLIC%","path":"a.txt","byte_len":6,"content_base64":"YWxwaGEK"}})"},
      // A blank change is no change: the view is read.
      {rpc("10", "cat", R"({"path":"a.txt","change":"  ","view":"reach"})"),
       R"({"jsonrpc":"2.0","id":10,"result":{"view":"reach","path":"a.txt","byte_len":6,"content_base64":"YWxwaGEK"}})"},
      // The four ways cat fails.
      {rpc("11", "cat", R"({"path":"  "})"),
       daemon_error("11", "usage", 2, "missing required argument path")},
      {rpc("12", "cat", R"({"path":"a.txt","change":"x","view":"reach"})"),
       daemon_error("12", "usage", 2,
                    "change cannot be combined with view; a change's frontier is realm-scoped")},
      {rpc("13", "cat", R"({"path":")" + not_here + R"("})"),
       daemon_error("13", "not_found", 3, not_here + " is not present in your reach")},
      {rpc("14", "cat", R"({"path":"a.txt","view":"mine"})"),
       daemon_error("14", "not_found", 3, "a.txt is not present in view mine")},
      {rpc("15", "cat", R"({"path":")" + not_here + R"(","change":")" + change_ + R"("})"),
       daemon_error("15", "not_found", 3, not_here + " is not present as of change " + change_)},
      {rpc("16", "subscribe", R"({"topics":["status","bogus","x\"y"]})"),
       daemon_error(
           "16", "usage", 2,
           R"(unknown topics ["bogus", "x\"y"]; this daemon serves ["status", "realms", "review", "conflicts"])")},
      {rpc("17", "unsubscribe", R"({"topics":["status"]})"),
       R"({"jsonrpc":"2.0","id":17,"result":{"subscribed":[]}})"},
      {rpc("18", "path_policy_check", R"({"path":"a.txt"})"),
       R"({"jsonrpc":"2.0","id":18,"result":{"path":"a.txt","matched":null}})"},
      {rpc("19", "show"), daemon_error("19", "usage", 2, "missing required argument change")},
      {rpc("20", "Hello"),
       R"({"jsonrpc":"2.0","id":20,"error":{"code":-32601,"message":"method Hello is not supported"}})"},
      {rpc("21", "shutdown"), R"({"jsonrpc":"2.0","id":21,"result":{}})"},
      {rpc("22", "ping"), ""},
  };
  std::string public_id;
  for (const Value& realm : realm_list.find("realms")->as_array()) {
    if (realm.find("name")->as_string() == "public") public_id = realm.find("id")->as_string();
  }
  std::string input;
  std::string want;
  for (const auto& [in, out] : transcript) {
    input += in + "\n";
    // The realm id is filled in here because the transcript above is written before public_id has
    // been looked up. Replies without the mark pass through unchanged.
    if (!out.empty()) want += std::regex_replace(out, std::regex("%PUBLIC%"), public_id) + "\n";
  }
  Result r = txq(root(), {"daemon"}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// A repository that is named but cannot be opened stops the daemon with status 1. It must not fall
// back to the reduced service it gives when it merely finds no repository.
TEST_F(ServicesE2e, DaemonWithAMissingNamedRepositoryReadsNothing) {
  fs::create_directories(dir_ / "elsewhere");
  Result r = txq(dir_.path(), {"--repo", (dir_ / "elsewhere").string(), "daemon"}, {},
                 rpc("1", "ping") + "\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("elsewhere is not"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------------------------
// The daemon in a live conversation.

std::string topic_of(const Value& event) {
  // Replies have no method and other notifications have a different one; both give an empty topic,
  // so a test that expects an event fails on them with a plain mismatch.
  const Value* method = event.find("method");
  if (method == nullptr || method->as_string() != "event") return "";
  return event.find("params")->find("topic")->as_string();
}

// The number runs across all topics of one daemon process and starts at 1, so it also tells how
// many events came before.
std::uint64_t seq_of(const Value& event) { return event.find("params")->find("seq")->as_uint(); }

TEST_F(ServicesE2e, DaemonSubscribeEmitsFirstAndResubscribeForces) {
  // With a minute between polls, the events seen here come from the subscribe requests themselves
  // and not from the timer.
  LivePeer peer(root(), {"daemon", "--poll-ms", "60000"});
  peer.send(rpc("1", "subscribe", R"({"topics":["status"]})"));
  // The first event is written before the reply to the request that caused it, so the reads have
  // to follow that order.
  Value event = peer.value();
  EXPECT_EQ(topic_of(event), "status");
  EXPECT_EQ(seq_of(event), 1u);
  Result status = txq(root(), {"--json", "status"});
  // The command's output is indented, so it is parsed and made compact before the two are
  // compared.
  EXPECT_EQ(compact(*event.find("params")->find("payload")), compact(parse(status.out)));
  EXPECT_EQ(compact(peer.value()),
            R"({"jsonrpc":"2.0","id":1,"result":{"subscribed":["status"],"view":null}})");
  // Subscribed again with nothing changed: no event, and the view stays once set.
  peer.send(rpc("2", "subscribe", R"({"topics":["status"],"view":" reach "})"));
  // Reading the reply as the very next line is what proves that no event was sent. The view is
  // given with spaces around it and comes back trimmed.
  EXPECT_EQ(compact(peer.value()),
            R"({"jsonrpc":"2.0","id":2,"result":{"subscribed":["status"],"view":"reach"}})");
  // An empty list of topics is a valid request that changes nothing: the earlier topic and the
  // view both stay.
  peer.send(rpc("3", "subscribe", R"({"topics":[]})"));
  EXPECT_EQ(compact(peer.value()),
            R"({"jsonrpc":"2.0","id":3,"result":{"subscribed":["status"],"view":"reach"}})");
  // Unsubscribed and subscribed again: the same payload is sent once more, numbered on.
  peer.send(rpc("4", "unsubscribe", R"({"topics":["status",5]})"));
  // The number 5 among the topics is passed over and does not make the request fail.
  EXPECT_EQ(compact(peer.value()), R"({"jsonrpc":"2.0","id":4,"result":{"subscribed":[]}})");
  peer.send(rpc("5", "subscribe", R"({"topics":["status"]})"));
  Value again = peer.value();
  EXPECT_EQ(topic_of(again), "status");
  // Subscribing again makes the daemon send the payload though it has not changed, but the
  // numbering goes on from 1 to 2 and does not restart.
  EXPECT_EQ(seq_of(again), 2u);
  EXPECT_EQ(compact(*again.find("params")->find("payload")),
            compact(*event.find("params")->find("payload")));
  // The view set by request 2 outlasts the unsubscribe, as request 5 names none.
  EXPECT_EQ(compact(peer.value()),
            R"({"jsonrpc":"2.0","id":5,"result":{"subscribed":["status"],"view":"reach"}})");
  peer.send(rpc("6", "shutdown"));
  EXPECT_EQ(compact(peer.value()), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  EXPECT_EQ(peer.exit_status(), 0);
}

TEST_F(ServicesE2e, DaemonSendsOneStatusEventPerEdit) {
  LivePeer peer(root(), {"daemon", "--poll-ms", "100"});
  peer.send(rpc("1", "subscribe", R"({"topics":["status"]})"));
  // Both the first event and the reply are read before the file is edited. Otherwise the event for
  // the edit could be mistaken for the first one, or the first one might already show the edit.
  EXPECT_EQ(seq_of(peer.value()), 1u);
  EXPECT_EQ(peer.value().find("id")->as_uint(), 1u);
  write_file(root() / "a.txt", "edited\n");
  // The wait is far longer than the poll interval of 100 ms, so a slow machine does not fail the
  // test; it ends as soon as the event arrives.
  Value event = peer.value(std::chrono::seconds(10));
  EXPECT_EQ(topic_of(event), "status");
  EXPECT_EQ(seq_of(event), 2u);
  EXPECT_EQ(compact(*event.find("params")->find("payload")->find("entries")),
            R"([{"state":"modified","code":"M","path":"a.txt"}])");
  // The tree stays as it is: several polls go by without an event.
  EXPECT_EQ(peer.line(std::chrono::milliseconds(600)), std::nullopt);
  // The end of input stops the daemon as cleanly as a shutdown request does.
  peer.close_input();
  EXPECT_EQ(peer.exit_status(), 0);
}

TEST_F(ServicesE2e, DaemonSendsTopicEventsOnlyWhenTheirAnswerChanges) {
  LivePeer peer(root(), {"daemon", "--poll-ms", "100"});
  // The topics are asked for in a different order from the one in which their events arrive, which
  // is by name: conflicts, realms, review.
  peer.send(rpc("1", "subscribe", R"({"topics":["realms","review","conflicts"]})"));
  // One first event per topic, in topic order, then the reply.
  std::vector<std::string> topics;
  for (int i = 0; i < 3; ++i) topics.push_back(topic_of(peer.value()));
  EXPECT_EQ(topics, (std::vector<std::string>{"conflicts", "realms", "review"}));
  EXPECT_EQ(peer.value().find("id")->as_uint(), 1u);

  // A record changes the store but neither the realms nor the reviews: no event.
  write_file(root() / "b.txt", "beta\n");
  peer.send(rpc("2", "record", R"({"paths":["b.txt"],"message":"second"})"));
  // The reply must be the next line, so no event may have come before it either.
  Value reply = peer.value();
  ASSERT_NE(reply.find("result"), nullptr) << compact(reply);
  const std::string id =
      reply.find("result")->find("changes")->as_array().at(0).find("id")->as_string();
  // Silence for several polls shows that a change in the store alone does not trigger these
  // topics; their answers are what is compared.
  EXPECT_EQ(peer.line(std::chrono::milliseconds(600)), std::nullopt);

  // A proposal changes the review answer: its reply and one review event, in either order (the
  // event thread may see the new proposal before the reply is written).
  peer.send(rpc("3", "review_propose", R"({"title":"look","changes":[")" + id + R"("]})"));
  Value proposed = peer.value(std::chrono::seconds(10));
  Value review = peer.value(std::chrono::seconds(10));
  // An event has no result member at its top level, so a missing result in the first line means
  // that the event came first and the two are exchanged.
  if (proposed.find("result") == nullptr) std::swap(proposed, review);
  EXPECT_NE(proposed.find("result"), nullptr) << compact(proposed);
  ASSERT_EQ(topic_of(review), "review") << compact(review);
  // The three first events used the numbers 1 to 3. Getting 4 here also confirms that the record
  // in between produced no event.
  EXPECT_EQ(seq_of(review), 4u);
  // A realm made by another process: one realms event.
  ASSERT_EQ(txq(root(), {"realm", "create", "team", "--private"}).status, 0);
  Value realms = peer.value(std::chrono::seconds(10));
  ASSERT_EQ(topic_of(realms), "realms") << compact(realms);
  EXPECT_EQ(seq_of(realms), 5u);
  // The new realm joins the two that a fresh repository has, local and public.
  EXPECT_EQ(realms.find("params")->find("payload")->find("realms")->as_array().size(), 3u);
  // The new realm must not set off the other two topics, nor a second realms event.
  EXPECT_EQ(peer.line(std::chrono::milliseconds(400)), std::nullopt);
  peer.close_input();
  EXPECT_EQ(peer.exit_status(), 0);
}

TEST_F(ServicesE2e, DaemonRecordsWhileTheEventThreadPolls) {
  // Every topic runs on each poll while records go through the request loop: neither side may
  // find the other holding the store lock.
  LivePeer peer(root(), {"daemon", "--poll-ms", "0"});
  peer.send(rpc("0", "subscribe", R"({"topics":["status","realms","review","conflicts"]})"));
  // Events may come in any number before the reply, so lines are skipped until one has an id.
  for (;;) {
    Value v = peer.value();
    if (v.find("id") != nullptr) break;
  }
  constexpr int kRecords = 25;
  // Each round waits for its reply before the next file is written, so the records run one after
  // another and compete with the polling thread alone.
  for (int i = 0; i < kRecords; ++i) {
    write_file(root() / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
    // Request 0 was the subscription, so round i uses id i + 1: the first round records f0.txt as
    // request 1.
    peer.send(rpc(std::to_string(i + 1), "record",
                  R"({"paths":["f)" + std::to_string(i) + R"(.txt"],"message":"m"})"));
    for (;;) {
      Value v = peer.value();
      const Value* id = v.find("id");
      if (id == nullptr) {
        // An event: never an error event about the lock.
        EXPECT_EQ(v.find("params")->find("error") == nullptr ||
                      v.find("params")->find("error")->find("code")->as_string() != "busy",
                  true)
            << compact(v);
        continue;
      }
      // A record that lost the race for the lock would show up here as an error reply.
      EXPECT_EQ(v.find("error"), nullptr) << compact(v);
      break;
    }
  }
  peer.close_input();
  EXPECT_EQ(peer.exit_status(), 0);
  // Counted after the daemon has ended: the change from SetUp and 25 records make 26, so none was
  // acknowledged without being stored.
  EXPECT_EQ(change_count(), 1u + kRecords);
}

// ---------------------------------------------------------------------------------------------
// The engine's warnings through every front: the command line prints them on standard error; the
// daemon and the tool server put them in the result document, or send them beside a result that
// is a record's own form.

// A warning and how to bring it about, the same for the command line and for the services.
struct WarningCase {
  // Shown with each failure of the case, as all cases share one test.
  std::string name;
  // Builds the situation in a fresh repository; gives the warning's text.
  std::function<std::string(const fs::path& root)> setup;
  // Runs before each front: what the previous front consumed or left in a cache comes back.
  std::function<void(const fs::path& root)> before;
  // The arguments for the command line. They have to ask for the same thing as operation and
  // params, since one warning text is expected from all three fronts.
  std::vector<std::string> command;
  // The name the services use, which can differ from the command: restore is restore_paths there.
  std::string operation;
  // A raw JSON object that is pasted into both the daemon request and the tool call. An operation
  // without arguments needs an empty object, because an empty string would make the tool call
  // invalid JSON.
  std::string params;
  // The result is a record's own form, with no room for warnings.
  bool beside = false;
};

// The assertion leaves this helper but not its caller: a failed command marks the test as failed,
// and the setup that called it still runs to its end.
void must_run(const fs::path& root, const std::vector<std::string>& args) {
  Result r = txq(root, args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Each setup returns the exact warning, without the prefix that the command line puts before it. A
// case must produce this one warning and no other, because the fronts are compared against it
// alone.
std::vector<WarningCase> warning_cases() {
  return {
      {"record of a file kept in two realms",
       [](const fs::path& root) {
         // The change recorded beforehand put a.txt into the public realm, and recording it to
         // team gives it a second home. The later record names no realm, which forces the choice
         // the warning tells of.
         must_run(root, {"realm", "create", "team", "--private"});
         write_file(root / "a.txt", "alpha, for the team\n");
         must_run(root, {"record", "--realm", "team", "-m", "team copy", "a.txt"});
         return std::string(
             "a.txt is live in more than one realm; recording to team (the narrowest) \u2014 "
             "the copy in public is unchanged; use txq promote to update it, or --realm to "
             "choose");
       },
       [edits = std::make_shared<int>(0)](const fs::path& root) {
         // Each front records the file, so the next one needs new content to have something to
         // record: edit 1, edit 2 and edit 3. The counter is held by a shared pointer so that
         // copies of this function go on counting together.
         write_file(root / "a.txt", "edit " + std::to_string(++*edits) + "\n");
       },
       {"record", "-m", "edit", "a.txt"},
       "record",
       R"({"paths":["a.txt"],"message":"edit"})"},
      {"status of a name that is not UTF-8",
       [](const fs::path& root) {
         // The byte 0xff makes the name invalid as UTF-8. It is written to disk as it is, while
         // the warning shows it as an escape inside quotes. Status changes nothing, so no step is
         // needed between the fronts.
         write_file(root / "bad\xff.txt", "x\n");
         return std::string(
             "skipping \"bad\\xff.txt\": its name is not valid UTF-8, so it cannot be tracked "
             "\u2014 rename it to record it");
       },
       [](const fs::path&) {},
       {"status"},
       "status",
       "{}"},
      {"log of a realm this clone holds no key for",
       [](const fs::path& root) {
         must_run(root, {"realm", "create", "vault", "--private"});
         write_file(root / "v.txt", "v\n");
         must_run(root, {"record", "--realm", "vault", "-m", "v", "v.txt"});
         // The key is dropped after the record, so the log meets a realm that has history but
         // cannot be read.
         Result r = run(root, {TXQ_HISTORY_HELPER, "drop-key", root.string(), "vault"});
         EXPECT_EQ(r.status, 0) << r.err;
         return std::string("skipping realm vault: no local key");
       },
       [](const fs::path&) {},
       {"log"},
       "log",
       "{}"},
      {"restore of paths that differ only by case",
       [](const fs::path& root) {
         // Both names must exist side by side, so this case needs a filesystem that tells upper
         // from lower case; elsewhere the second write would replace the first file.
         write_file(root / "README", "upper\n");
         write_file(root / "readme", "lower\n");
         must_run(root, {"record", "--force", "-m", "both", "README", "readme"});
         return std::string(
             "paths README, readme differ only by case; on a case-insensitive filesystem the "
             "last one written wins");
       },
       [](const fs::path& root) { write_file(root / "README", "scribbled\n"); },
       {"restore", "public", "--path", "README"},
       "restore_paths",
       R"({"view":"public","paths":["README"]})"},
      {"promote from a view whose history holds a path no recording makes",
       [](const fs::path& root) {
         must_run(root, {"realm", "create", "team", "--private"});
         write_file(root / "s.txt", "for the team\n");
         must_run(root, {"record", "--realm", "team", "-m", "s", "s.txt"});
         write_file(root / ".git/x", "not ours\n");
         // A separate program puts the path into the history, as the warning itself says that no
         // recording makes such a path.
         Result r = run(root, {TXQ_HISTORY_HELPER, "record", root.string(), "put:.git/x"});
         EXPECT_EQ(r.status, 0) << r.err;
         // The first line of the program's output is the id of the change, which the warning
         // quotes.
         const std::string id = r.out.substr(0, r.out.find('\n'));
         return "change " + id +
                " holds the path .git/x, which no recording makes; it is left out of the "
                "snapshot";
       },
       // The fold that meets the path tells it once and caches the view without it.
       [](const fs::path& root) { fs::remove_all(root / ".txq" / "cache"); },
       {"promote", "--from-view", "reach", "--to-realm", "public", "-m", "out", "s.txt"},
       "promote",
       R"({"paths":["s.txt"],"from_view":"reach","to_realm":"public","message":"out"})",
       true},
  };
}

// Each case gets its own repository and passes through the command line, the daemon and the tool
// server in turn. The setup runs once, while the before step runs ahead of each front to bring the
// situation back. A failed ASSERT ends the whole test, so the cases after it are not run.
TEST_F(ServicesE2e, WarningsReachEveryFront) {
  int n = 0;
  for (const WarningCase& c : warning_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / ("case" + std::to_string(n++));
    ASSERT_EQ(txq(dir_.path(), {"init", root.filename().string()}).status, 0);
    write_file(root / "a.txt", "alpha\n");
    must_run(root, {"record", "-m", "first", "a.txt", ".txqignore"});
    const std::string warning = c.setup(root);

    // The command line: one line on standard error.
    c.before(root);
    Result cli = txq(root, c.command);
    EXPECT_EQ(cli.status, 0) << cli.err;
    // Comparing all of standard error also makes sure that the warning is printed once and that
    // nothing else is.
    EXPECT_EQ(cli.err, "warning: " + warning + "\n");

    // The daemon: in the result, or as a notification just before it.
    c.before(root);
    // A single request followed by the end of input; the daemon answers it and leaves without a
    // shutdown.
    Result daemon = txq(root, {"daemon"}, {}, rpc("1", c.operation, c.params) + "\n");
    EXPECT_EQ(daemon.status, 0) << daemon.err;
    std::vector<std::string> lines = lines_of(daemon.out);
    // Two lines are expected when the warning is sent beside the result. The reply is the last of
    // them, which is why lines.back() is parsed.
    ASSERT_EQ(lines.size(), c.beside ? 2u : 1u) << daemon.out;
    const Value reply = parse(lines.back());
    ASSERT_NE(reply.find("result"), nullptr) << lines.back();
    const Value* in_result = reply.find("result")->find("warnings");
    if (c.beside) {
      // The notification has no id of its own, so the request it belongs to is named inside its
      // params.
      EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","method":"warnings","params":{"id":1,"warnings":[)" +
                              json_string(warning) + "]}}");
      // The record's own form must stay free of the extra member, or it would no longer be the
      // form it is meant to be.
      EXPECT_EQ(in_result, nullptr);
    } else {
      ASSERT_NE(in_result, nullptr) << lines.back();
      EXPECT_EQ(compact(*in_result), "[" + json_string(warning) + "]");
    }

    // The tool server: in the document, or as a second text item after it.
    c.before(root);
    Result mcp = txq(root, {"mcp"}, {},
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                         c.operation + R"(","arguments":)" + c.params + "}}\n");
    EXPECT_EQ(mcp.status, 0) << mcp.err;
    const Value called = parse(mcp.out);
    const Value& result = *called.find("result");
    EXPECT_FALSE(result.find("isError")->as_bool()) << mcp.out;
    const auto& content = result.find("content")->as_array();
    // The document is the first item in both situations, so a client that reads that item alone
    // still gets valid JSON; a warning beside it follows as plain text.
    ASSERT_EQ(content.size(), c.beside ? 2u : 1u) << mcp.out;
    const Value document = parse(content[0].find("text")->as_string());
    if (c.beside) {
      // This item has the same text as the line on standard error, with its prefix and newline,
      // whereas the warnings lists hold the bare message.
      EXPECT_EQ(content[1].find("text")->as_string(), "warning: " + warning + "\n");
      EXPECT_EQ(document.find("warnings"), nullptr);
    } else {
      ASSERT_NE(document.find("warnings"), nullptr) << mcp.out;
      EXPECT_EQ(compact(*document.find("warnings")), "[" + json_string(warning) + "]");
    }
  }
}

}  // namespace
}  // namespace txq::e2e

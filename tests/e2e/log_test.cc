// Reading history as a user does: log and its filters, show, cat at a change, change list and
// info. Histories are recorded with `txq record`; a helper program records changes at chosen
// times, under another author, and writes what no command writes yet (amendments, a clone
// without a realm's key).
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e.h"

namespace txq::e2e {
namespace {

// The shortened id of log lines.
std::string short_of(const std::string& id) { return id.substr(0, 16); }

// Each test gets a fresh repository named repo inside its own temporary directory, so ids, counts
// and whole outputs can be compared exactly. The record functions return the full 68-character
// change id, which the tests shorten or cut into prefixes as they need.
class LogE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Result r = txq(dir_.path(), {"init", "repo", "--author-name", "Ann Example", "--author-email",
                                 "ann@example.org"});
    // A fatal failure in SetUp keeps the test body from running, so no test works on a repository
    // that was not made.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path root() const { return dir_ / "repo"; }

  // Runs the history helper on the repository; its printed line (a change id) without the end.
  std::string helper(const std::vector<std::string>& args) {
    // The helper wants its command first and the repository root second, so the root is slipped in
    // after args[0]: {"amend", c1, c2} runs as amend ROOT c1 c2. An empty args makes at(0) throw.
    std::vector<std::string> argv{TXQ_HISTORY_HELPER, args.at(0), root().string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    Result r = run(root(), argv);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Records paths with `txq record` (message "change" unless the options give one); returns the
  // change id.
  std::string record(const std::vector<std::string>& paths, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"record"};
    // The default message is added unless an option is exactly "-m"; a long spelling would not be
    // noticed and a second message would be passed.
    if (std::find(options.begin(), options.end(), "-m") == options.end()) {
      options.insert(options.end(), {"-m", "change"});
    }
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), paths.begin(), paths.end());
    Result r = in_repo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "recorded change ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The id follows the head directly and is 68 characters long, "txq-" included; whatever the
    // command prints after it is cut off.
    return r.out.substr(head.size(), 68);
  }

  // Writes a file of the working tree and records it.
  std::string record_file(const std::string& path, const std::string& bytes,
                          std::vector<std::string> options = {}) {
    write_file(root() / path, bytes);
    return record({path}, std::move(options));
  }

  // The same through the helper, which can set the recorded time (--at SECONDS).
  std::string record_file_at(const std::string& path, const std::string& bytes,
                             std::vector<std::string> options) {
    write_file(root() / path, bytes);
    // helper() takes its first argument as the command, so "record" must lead and the put
    // operation comes after the options: {"--at", "100"} for a.txt becomes record --at 100
    // put:a.txt.
    options.insert(options.begin(), "record");
    options.push_back("put:" + path);
    return helper(options);
  }

  Result in_repo(const std::vector<std::string>& args) { return txq(root(), args); }

  // The change ids of a JSON log, in order.
  static std::vector<std::string> json_ids(const std::string& doc) {
    std::vector<std::string> ids;
    // The line break and six spaces are part of the key, so it finds the id of an entry in the
    // changes list and not one at another depth. The id in the output of show is indented by two
    // spaces and would not be found.
    const std::string key = "\n      \"id\": \"";
    for (std::size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + 1)) {
      ids.push_back(doc.substr(at + key.size(), 68));
    }
    return ids;
  }

  // Holds the repository one level down, which leaves dir_ itself as a place to run commands
  // outside any repository.
  TempDir dir_;
};

TEST_F(LogE2e, FiltersFollowRenamesAuthorsAndTimes) {
  // Fixed times make the bounds of --since and --until testable to the second. The message has two
  // lines because the text log shows the first one alone, while JSON keeps both.
  const std::string c1 = record_file_at("a.txt", "one\n", {"--at", "100", "-m", "first\nmore"});
  const std::string c2 = record_file_at("a.txt", "two\n", {"--at", "200", "-m", "second"});
  // Changes recorded from here on carry the new author, so c1 and c2 are Ann's and c3 and c4 are
  // Bea's.
  helper({"identity", "Bea Other", "bea@example.net"});
  // The file is moved on disk as well, so the working tree agrees with the move recorded next.
  fs::rename(root() / "a.txt", root() / "b.txt");
  const std::string c3 = helper({"record", "--at", "300", "-m", "move", "mv:a.txt:b.txt"});
  const std::string c4 = record_file_at("docs/c.txt", "three\n", {"--at", "400", "-m", "docs"});

  Result r = in_repo({"log"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Changes come oldest first. The moving change is listed under its new path, b.txt, though it
  // also deletes a.txt.
  EXPECT_EQ(r.out, short_of(c1) + "  public  a.txt  first\n" + short_of(c2) +
                       "  public  a.txt  second\n" + short_of(c3) + "  public  b.txt  move\n" +
                       short_of(c4) + "  public  docs/c.txt  docs\n");
  EXPECT_EQ(r.err, "");

  // The path filter follows the move back and shows the older name.
  r = in_repo({"log", "--path", "b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_of(c1) + "  public  a.txt  first  (as a.txt)\n" + short_of(c2) +
                       "  public  a.txt  second  (as a.txt)\n" + short_of(c3) +
                       "  public  b.txt  move\n");
  r = in_repo({"--json", "log", "--path", "b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_ids(r.out), (std::vector{c1, c2, c3}));
  EXPECT_NE(r.out.find("\"message\": \"first\\nmore\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path_then\": \"a.txt\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"superseded_by\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  // The author matches without regard to case, by part of the name or by address. Both time bounds
  // are inclusive: 200 to 300 keeps c2 and c3, while 401 lies just past c4. The largest 64-bit
  // unsigned number must be accepted as a bound. A path matches whole components, so docs finds
  // docs/c.txt and doc does not. Filters combine by "and": b.txt alone gives c1, c2 and c3, and
  // adding bea leaves c3.
  const Case cases[] = {
      {{"--author", "BEA"}, {c3, c4}},
      {{"--author", "ann@example.org"}, {c1, c2}},
      {{"--since", "200", "--until", "300"}, {c2, c3}},
      {{"--since", "401"}, {}},
      {{"--until", "18446744073709551615"}, {c1, c2, c3, c4}},
      {{"--path", "docs"}, {c4}},
      {{"--path", "doc"}, {}},
      {{"--realm", "public", "--author", "bea", "--path", "b.txt"}, {c3}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--json", "log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = in_repo(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(json_ids(r.out), c.ids) << testing::PrintToString(c.args);
    // No match is a success with an empty list, not an error or empty output.
    if (c.ids.empty()) {
      EXPECT_EQ(r.out, "{\n  \"changes\": []\n}\n");
    }
  }

  r = in_repo({"log", "--realm", "nowhere"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error[not_found]: unknown realm nowhere\n");

  // --verbose adds the op lines.
  r = in_repo({"log", "--verbose", "--path", "b.txt", "--since", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The 4 bytes are "two\n", the content c2 left in a.txt, carried over by the move.
  EXPECT_EQ(r.out.rfind(short_of(c3) + "  public  b.txt  move\n  put\tb.txt\t4 byte(s)\t", 0), 0u)
      << r.out;
  // A rename is shown as a put of the new path that names its source, followed by a delete of the
  // old path.
  EXPECT_NE(r.out.find("\trenamed from a.txt\n  delete\ta.txt\n"), std::string::npos) << r.out;
}

TEST_F(LogE2e, ShowByPrefix) {
  const std::string c1 = record_file("a.txt", "one\n", {"-m", "first"});
  const std::string c2 = record_file("a.txt", "two\n", {"-m", "second"});
  // Counting starts after "txq-", which all ids share, and ends at the first differing character.
  // For txq-ab... and txq-ac... common becomes 5: "txq-ac" is the shortest prefix that names c2,
  // and "txq-a" fits both.
  std::size_t common = 4;
  while (c1[common] == c2[common]) ++common;

  Result r = in_repo({"show", c2.substr(0, common + 1)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The comparison stops at recorded_at because this change was recorded at the real time, which
  // the test cannot know.
  EXPECT_EQ(r.out.rfind("change\t" + c2 +
                            "\nrealm\tpublic\nauthor\tAnn Example <ann@example.org>\n"
                            "recorded_at\t",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nparents\t" + c1 + "\nmessage\tsecond\nops\n  put\ta.txt\t4 byte(s)\t"),
            std::string::npos)
      << r.out;
  r = in_repo({"--json", "show", c1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"id\": \"" + c1 + "\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"parents\": [],\n"), std::string::npos) << r.out;
  // path_then belongs to a log filtered by path, so show must leave it out.
  EXPECT_EQ(r.out.find("path_then"), std::string::npos);

  const std::string ambiguous = c1.substr(0, common);
  r = in_repo({"show", ambiguous});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error[conflict]: change prefix " + ambiguous + " is ambiguous\n");
  // The bare "txq-" fits both changes. With --json the error is written as JSON to the error
  // stream, and standard output stays empty.
  r = in_repo({"--json", "show", "txq-"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(R"("code":"conflict","exit_code":4)"), std::string::npos) << r.err;
  r = in_repo({"show", "txq-zz"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error[not_found]: unknown change txq-zz\n");
}

TEST_F(LogE2e, CatAtChange) {
  // The length is given because the text holds a zero byte; without it the string would end after
  // "bin". The zero and 0xff bytes show that cat passes content through unchanged.
  const std::string bytes("bin\0\xff\x01", 6);
  const std::string c1 = record_file("dir/f.bin", bytes);
  const std::string c2 = record_file("dir/f.bin", "changed");
  fs::remove(root() / "dir/f.bin");
  // Recording a path whose file is gone records its deletion, so c3 is a change at which dir/f.bin
  // does not exist.
  const std::string c3 = record({"dir/f.bin"});

  // The file is no longer in the working tree, so these bytes can come from history alone. A
  // shortened id is accepted here as in show.
  Result r = in_repo({"cat", "--change", c1.substr(0, 12), "dir/f.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  // A path relative to a subdirectory.
  r = txq(root() / "dir", {"cat", "--change", c2, "f.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "changed");
  r = in_repo({"--json", "cat", "--change", c1, "dir/f.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"change\": \"" + c1 + "\",\n"), std::string::npos) << r.out;
  // The six bytes encode in two groups of three: "bin" gives Ymlu, and 00 ff 01 gives AP8B.
  EXPECT_NE(r.out.find("  \"path\": \"dir/f.bin\",\n  \"byte_len\": 6,\n"
                       "  \"content_base64\": \"YmluAP8B\"\n}\n"),
            std::string::npos)
      << r.out;

  r = in_repo({"cat", "--change", c3, "dir/f.bin"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error[not_found]: dir/f.bin is not present as of change " + c3 + "\n");
  r = in_repo({"cat", "--change", c1, "--view", "public", "dir/f.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "error[usage]: --change cannot be combined with --view; a change's frontier is "
            "realm-scoped\n");
  // Outside a repository the open fails before the options are looked at.
  r = txq(dir_.path(), {"cat", "--change", c1, "--view", "public", "f"});
  // Inside the repository the same options end with status 2, so status 1 shows which check came
  // first.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error[error]: not inside an Tessal repository\n");
}

TEST_F(LogE2e, SupersededChanges) {
  const std::string c1 = record_file("a.txt", "one\n", {"-m", "first"});
  const std::string c2 = record_file("a.txt", "two\n", {"-m", "second"});
  // The older change comes first: c1 is marked as replaced by c2. It stays stored, and the default
  // log merely hides it.
  helper({"amend", c1, c2});

  Result r = in_repo({"log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_of(c2) + "  public  a.txt  second\n");
  r = in_repo({"log", "--superseded"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_of(c1) + "  public  a.txt  first  [superseded by " + short_of(c2) + "]\n" +
                       short_of(c2) + "  public  a.txt  second\n");
  r = in_repo({"--json", "log"});
  EXPECT_EQ(json_ids(r.out), std::vector{c2});
  // Unlike log, change list --reveal shows replaced changes without being asked for them.
  r = in_repo({"--json", "change", "list", "--reveal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_ids(r.out), (std::vector{c1, c2}));
  EXPECT_NE(r.out.find("\"superseded_by\": \"" + c2 + "\"\n"), std::string::npos) << r.out;
  r = in_repo({"change", "list", "--reveal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_of(c1) + "  public  a.txt  first  [superseded by " + short_of(c2) + "]\n" +
                       short_of(c2) + "  public  a.txt  second\n");

  // Naming a replaced change by id still opens it, with a line telling what replaced it.
  r = in_repo({"show", c1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nmessage\tfirst\nsuperseded_by\t" + c2 + "\nops\n"), std::string::npos)
      << r.out;
}

TEST_F(LogE2e, RealmWithoutKeyIsSkippedWithAWarning) {
  ASSERT_EQ(in_repo({"realm", "create", "secret", "--private"}).status, 0);
  const std::string c1 = record_file("a.txt", "one\n");
  const std::string s1 = record_file("s.txt", "hidden\n", {"--realm", "secret"});
  helper({"amend", s1, "txq-elsewhere"});
  // The key is dropped last, once the realm already holds a change, so the commands below meet
  // records they cannot open rather than an empty realm.
  helper({"drop-key", "secret"});

  Result r = in_repo({"log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_of(c1) + "  public  a.txt  change\n");
  EXPECT_EQ(r.err, "warning: skipping realm secret: no local key\n");
  r = in_repo({"--json", "log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_ids(r.out), std::vector{c1});
  // The warning goes to the error stream, so the JSON on standard output can still be parsed.
  EXPECT_EQ(r.err, "warning: skipping realm secret: no local key\n");
  r = in_repo({"change", "list", "--reveal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: skipping realm secret: no local key\n");

  r = in_repo({"log", "--realm", "secret"});
  // Asking for the locked realm by name, or for a change in it, is an error with status 6; a
  // general listing just skips it.
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err.rfind("error[locked]: no local key for realm realm-", 0), 0u) << r.err;
  r = in_repo({"show", s1});
  EXPECT_EQ(r.status, 6);

  // The envelopes stay listable without any key.
  r = in_repo({"change", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(c1 + "\trealm-"), 0u) << r.out;
  EXPECT_NE(r.out.find("\n" + s1 + "\trealm-"), std::string::npos) << r.out;
  r = in_repo({"--json", "change", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --reveal the list includes s1 as well, since ids and realm ids can be read without the
  // key.
  EXPECT_EQ(json_ids(r.out), (std::vector{c1, s1}));
}

TEST_F(LogE2e, Info) {
  record_file("a.txt", "one\n");
  Result r = in_repo({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string root_text = root().string();
  const std::size_t id_at = r.out.find("repo_id\trepo-");
  ASSERT_NE(id_at, std::string::npos) << r.out;
  // The 8 skips "repo_id" and its tab; "repo-" is kept as part of the id. The id differs from run
  // to run, so it is read back from the output before the whole text is compared.
  const std::string repo_id = r.out.substr(id_at + 8, r.out.find('\n', id_at) - id_at - 8);
  // The clone's verify key, as its identity file holds it.
  const std::string identity = read_file(root() / ".txq/identity.json");
  const std::size_t key_at = identity.find("\"verify_key\": \"");
  ASSERT_NE(key_at, std::string::npos) << identity;
  // The 15 is the length of the searched text up to and including the opening quote, so the value
  // runs from there to the next quote.
  const std::string verify_key =
      identity.substr(key_at + 15, identity.find('"', key_at + 15) - key_at - 15);
  // The test creates no realm, yet two are counted: a new repository starts with both. The whole
  // text is compared, so a new, missing or reordered field fails here.
  EXPECT_EQ(r.out, "name\trepo\nroot\t" + root_text + "\nrepo_id\t" + repo_id +
                       "\ndefault_view\tpublic\nrealms\t2\nreach_realms\t2\nviews\t1\nchanges\t1\n"
                       "verify_key\t" +
                       verify_key + "\n");
  r = in_repo({"--json", "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON has its own field order, with repo_id near the end instead of third.
  EXPECT_EQ(r.out, "{\n  \"name\": \"repo\",\n  \"root\": \"" + root_text +
                       "\",\n  \"default_view\": \"public\",\n  \"realms\": 2,\n  \"views\": 1,\n"
                       "  \"changes\": 1,\n  \"reach_realms\": 2,\n  \"repo_id\": \"" +
                       repo_id + "\",\n  \"verify_key\": \"" + verify_key + "\"\n}\n");
  // --repo names the root; a subdirectory is not one.
  r = txq(dir_.path(), {"--repo", root_text, "info"});
  // The command runs from the parent directory, where no repository is found, so success depends
  // on --repo.
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace txq::e2e

// Recording as a user does it: the realm each path goes to, the refusals and their overrides,
// renames, --all, the large-file warning, a whole session, and an independent reader of the
// records that `txq record` wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "core/crypto/hex.h"
#include "core/crypto/primitives.h"
#include "core/json/json.h"
#include "core/model/keychain.h"
#include "core/sealing/record_ids.h"
#include "e2e.h"
#include "platform/testing/record_peer.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

// The change ids of "recorded change {} in realm {}" lines, with their realm names.
std::vector<std::pair<std::string, std::string>> recorded_lines(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> changes;
  const std::string head = "recorded change ";
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const std::size_t id_end = out.find(' ', at + head.size());
    const std::size_t line_end = out.find('\n', at);
    const std::string realm_word = " in realm ";
    changes.emplace_back(
        out.substr(at + head.size(), id_end - at - head.size()),
        out.substr(id_end + realm_word.size(), line_end - id_end - realm_word.size()));
  }
  return changes;
}

class RecordE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Result r = txq(dir_.path(), {"init", "repo"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path root() const { return dir_ / "repo"; }
  Result in_repo(const std::vector<std::string>& args) { return txq(root(), args); }
  void write(const std::string& rel, const std::string& bytes) { write_file(root() / rel, bytes); }

  void create_realm(const std::string& name, const std::string& flag) {
    std::vector<std::string> args{"realm", "create", name};
    if (!flag.empty()) args.push_back(flag);
    Result r = in_repo(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The id of a realm, from `realm list`.
  std::string realm_id(const std::string& name) {
    Result r = in_repo({"realm", "list"});
    const std::size_t end = r.out.find("\t" + name + "\n");
    EXPECT_NE(end, std::string::npos) << r.out;
    const std::size_t kind_at = r.out.rfind('\t', end - 1);
    const std::size_t start = r.out.rfind('\n', kind_at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return r.out.substr(from, kind_at - from);
  }

  // Records and expects success; returns the realm names of the new changes, in order.
  std::vector<std::string> record_ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"record", "-m", "change"});
    Result r = in_repo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    last_err_ = r.err;
    std::vector<std::string> realms;
    for (const auto& [id, realm] : recorded_lines(r.out)) realms.push_back(realm);
    return realms;
  }

  // Records and expects a failure with this exit status and standard error, writing nothing.
  void record_fails(std::vector<std::string> args, int status, const std::string& err) {
    const std::string log_before = read_file(root() / ".txq/segments/000000.txqs");
    args.insert(args.begin(), {"record", "-m", "change"});
    Result r = in_repo(args);
    EXPECT_EQ(r.status, status) << testing::PrintToString(args);
    EXPECT_EQ(r.err, err) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(root() / ".txq/segments/000000.txqs"), log_before);
  }

  // Whether the independent record peer can run here.
  bool peer_ready() {
    const bool ready = ::access("/usr/bin/python3", X_OK) == 0 &&
                       run(root(), {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
    EXPECT_TRUE(ready)
        << "the record peer needs python3 with python3-cryptography (scripts/setup.sh)";
    return ready;
  }

  // The realm keys of the keychain, by realm id, as the peer takes them.
  std::map<std::string, std::string> realm_keys() {
    auto keychain =
        json::from_str<tessal_core::model::Keychain>(read_file(root() / ".txq/keychain.json"));
    EXPECT_TRUE(keychain.ok());
    std::map<std::string, std::string> keys;
    if (keychain.ok()) {
      for (const auto& [id, entry] : keychain->realms) keys.emplace(id, entry.key);
    }
    return keys;
  }

  TempDir dir_;
  std::string last_err_;
};

TEST_F(RecordE2e, RealmChoice) {
  create_realm("secret", "--private");
  create_realm("secret2", "--private");
  create_realm("mine", "--local");
  write("a.txt", "a\n");
  write("s.txt", "s\n");
  write("both.txt", "b\n");

  // New files go to public unless a realm is named.
  EXPECT_EQ(record_ok({"a.txt"}), std::vector<std::string>{"public"});
  EXPECT_EQ(record_ok({"--realm", "secret", "s.txt", "both.txt"}),
            std::vector<std::string>{"secret"});
  // A tracked file stays in its realm; several paths of two realms make two changes.
  write("s.txt", "s2\n");
  write("new.txt", "n\n");
  EXPECT_EQ(record_ok({"s.txt", "new.txt", "a.txt"}),
            (std::vector<std::string>{"secret", "public"}));

  // Tracked in a private and a public realm: the private one, with a warning.
  EXPECT_EQ(record_ok({"--realm", "public", "--force", "s.txt"}),
            std::vector<std::string>{"public"});
  write("s.txt", "s3\n");
  EXPECT_EQ(record_ok({"s.txt"}), std::vector<std::string>{"secret"});
  EXPECT_EQ(last_err_,
            "warning: s.txt is live in more than one realm; recording to secret (the narrowest) "
            "\u2014 the copy in public is unchanged; use txq promote to update it, or --realm to "
            "choose\n");

  // Tracked in two private realms: no safe default.
  EXPECT_EQ(record_ok({"--realm", "secret2", "--force", "both.txt"}),
            std::vector<std::string>{"secret2"});
  // The candidates are named in the order of their realm ids.
  const std::string id1 = realm_id("secret"), id2 = realm_id("secret2");
  record_fails({"both.txt"}, 5,
               "error[policy]: both.txt is live in realms " +
                   std::string(id1 < id2 ? "secret, secret2" : "secret2, secret") +
                   " \u2014 the narrowest candidates are the same kind, so no default is safe; "
                   "pass --realm to choose\n");

  // Widening is refused unless forced; a local realm never widens.
  write("only.txt", "o\n");
  EXPECT_EQ(record_ok({"--realm", "secret", "only.txt"}), std::vector<std::string>{"secret"});
  record_fails({"--realm", "public", "only.txt"}, 5,
               "error[policy]: only.txt is tracked in realm secret; recording it into public "
               "would widen who can read it \u2014 record it explicitly with --realm public "
               "--force to move it deliberately, or use txq promote for a reviewed move\n");
  EXPECT_EQ(record_ok({"--realm", "mine", "only.txt"}), std::vector<std::string>{"mine"});
  EXPECT_EQ(record_ok({"--realm", "public", "--force", "only.txt"}),
            std::vector<std::string>{"public"});

  record_fails({"--realm", "nowhere", "a.txt"}, 3, "error[not_found]: unknown realm nowhere\n");
}

TEST_F(RecordE2e, IgnoredPathsCaseCollisionsAndOtherRefusals) {
  write("notes.tmp", "scratch\n");
  write("README", "read me\n");
  write("Readme", "read me too\n");
  record_fails({"notes.tmp"}, 5,
               "error[policy]: notes.tmp is ignored by .txqignore; use --force to record it "
               "anyway\n");
  EXPECT_EQ(record_ok({"--force", "notes.tmp"}), std::vector<std::string>{"public"});
  // Tracked now: no --force needed any more.
  write("notes.tmp", "scratch 2\n");
  EXPECT_EQ(record_ok({"notes.tmp"}), std::vector<std::string>{"public"});

  record_fails({"README", "Readme"}, 5,
               "error[policy]: Readme differs only by case from recorded path README; the two "
               "would collide on case-insensitive filesystems \u2014 record the existing casing, "
               "or pass --force to record both\n");
  EXPECT_EQ(record_ok({"README"}), std::vector<std::string>{"public"});
  record_fails({"Readme"}, 5,
               "error[policy]: Readme differs only by case from recorded path README; the two "
               "would collide on case-insensitive filesystems \u2014 record the existing casing, "
               "or pass --force to record both\n");
  EXPECT_EQ(record_ok({"--force", "Readme"}), std::vector<std::string>{"public"});

  fs::create_directories(root() / "dir");
  ASSERT_EQ(::symlink("README", (root() / "link").c_str()), 0);
  const std::string r = root().string();
  record_fails({"dir"}, 10, "error[unsupported]: " + r + "/dir is not a file\n");
  record_fails({"link"}, 10,
               "error[unsupported]: link is a symlink; symlinks are not supported yet, record "
               "the target file instead\n");
  record_fails({"missing.txt"}, 1,
               "error[error]: " + r +
                   "/missing.txt does not exist and is not tracked in your "
                   "reach\n");
  record_fails({"notes.tmp", "./notes.tmp"}, 1,
               "error[error]: notes.tmp was passed more than once\n");
  record_fails({".txq/config.json"}, 1, "error[error]: cannot record files inside .txq\n");
}

TEST_F(RecordE2e, RenamesDeletesAndRelativePaths) {
  write("docs/old.md", "the same bytes\n");
  write("docs/other.md", "other\n");
  EXPECT_EQ(record_ok({"docs/old.md", "docs/other.md"}), std::vector<std::string>{"public"});
  fs::rename(root() / "docs/old.md", root() / "docs/new.md");
  fs::remove(root() / "docs/other.md");
  // Paths relative to a subdirectory.
  Result r = txq(root() / "docs", {"record", "-m", "move", "old.md", "new.md", "other.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = in_repo({"log", "--verbose", "--path", "docs/new.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  public  docs/old.md  move\n  delete\tdocs/old.md\n  put\tdocs/new.md\t15 "
                       "byte(s)\t"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\trenamed from docs/old.md\n  delete\tdocs/other.md\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(in_repo({"status"}).out, "A  .txqignore\n");
}

TEST_F(RecordE2e, AllAndItsCombinations) {
  write("a.txt", "a\n");
  write("b/c.txt", "c\n");
  write("skip.tmp", "ignored\n");
  Result r = in_repo({"record", "-m", "m", "--all", "a.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: --all cannot be combined with explicit paths\n");
  r = in_repo({"record", "-m", "m", "--all", "--force", "a.txt"});
  EXPECT_EQ(r.err, "error[usage]: --all cannot be combined with explicit paths\n");
  r = in_repo({"record", "-m", "m", "--all", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "error[usage]: --all cannot be combined with --force; record ignored paths "
            "explicitly\n");
  r = in_repo({"record", "-m", "m"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: record needs at least one path, or use --all\n");
  // Outside a repository the open fails first.
  r = txq(dir_.path(), {"record", "-m", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error[error]: not inside an Tessal repository\n");

  r = in_repo({"record", "-m", "everything", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(recorded_lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(in_repo({"status"}).out, "clean  reach\nignored  1 path(s)\n");
  r = in_repo({"log", "--verbose"});
  EXPECT_NE(r.out.find("  put\t.txqignore\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  put\ta.txt\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  put\tb/c.txt\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("skip.tmp"), std::string::npos) << r.out;

  r = in_repo({"record", "-m", "m", "--all"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "error[usage]: nothing to record in your reach: txq status shows no change to record\n");
  EXPECT_EQ(r.out, "");
  r = in_repo({"record", "-m", "m", "--all", "--view", "public"});
  EXPECT_EQ(r.err,
            "error[usage]: nothing to record in view public: txq status --view public shows no "
            "change to record\n");

  // The JSON form: the envelope's fields, then the parents.
  write("a.txt", "a2\n");
  r = in_repo({"--json", "record", "-m", "m", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const json::Array& changes = doc->find("changes")->as_array();
  ASSERT_EQ(changes.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : changes[0].as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "realm_id", "nonce", "ciphertext", "author",
                                            "signature", "created_at", "parents"}));
  EXPECT_EQ(changes[0].find("parents")->as_array().size(), 1u);
}

TEST_F(RecordE2e, LargeFileWarningFromExactly64MiB) {
  const std::size_t mib64 = std::size_t{64} << 20;
  write("big.bin", std::string(mib64, 'x'));
  write("almost.bin", std::string(mib64 - 1, 'y'));
  EXPECT_EQ(record_ok({"almost.bin", "big.bin"}), std::vector<std::string>{"public"});
  EXPECT_EQ(last_err_,
            "warning: big.bin is 64MiB; tessal seals whole files, so every change re-encrypts all "
            "of it (chunking is a stated non-goal for now \u2014 see docs/file-semantics.html)\n");
  Result r = in_repo({"cat", "almost.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), mib64 - 1);
}

// `cat` gives a file's bytes exactly whatever its form: read from the log in pieces when its line
// is too long to hold (plain and deflated), inflated as it goes, and at the end of a delta chain
// (and as of an older change on it). A large file whose ciphertext was altered in the
// log is refused with nothing written: its tag is checked before any of its bytes go out.
TEST_F(RecordE2e, CatGivesEveryStoredFormExactly) {
  std::mt19937_64 rng(92);
  const auto random_text = [&](std::size_t n, bool hex) {
    std::string out(n, '\0');
    for (char& c : out) {
      const auto v = static_cast<unsigned>(rng());
      c = hex ? "0123456789abcdef"[v % 16] : static_cast<char>(v);
    }
    return out;
  };
  // Read in pieces from the log: 13 MiB of random bytes (stored plain) and 26 MiB of hex digits
  // (deflated to about half), both lines past 16 MiB. Opened whole and inflated as they go: 2 MiB
  // of hex digits, and 80 MiB of one repeated line, which inflates past what is held and so is
  // inflated once more to be written.
  const std::string plain = random_text(std::size_t{13} << 20, false);
  const std::string deflated = random_text(std::size_t{26} << 20, true);
  const std::string held = random_text(std::size_t{2} << 20, true);
  std::string repeated;
  while (repeated.size() < (std::size_t{80} << 20)) repeated += "a line that repeats\n";
  write("plain.bin", plain);
  write("hex.txt", deflated);
  write("held.txt", held);
  write("repeated.txt", repeated);
  // About 600 KB of lines, edited a line at a time: each version a delta on the one before.
  std::vector<std::string> lines;
  for (int i = 0; i < 12000; ++i) lines.push_back(random_text(48, true) + "\n");
  const auto joined = [&] {
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  };
  write("chain.txt", joined());
  ASSERT_EQ(record_ok({"plain.bin", "hex.txt", "held.txt", "repeated.txt", "chain.txt"}).size(),
            1u);
  std::vector<std::string> versions{joined()};
  std::string older_change;
  for (int round = 0; round < 10; ++round) {
    lines[static_cast<std::size_t>(round) * 997] =
        "edited in round " + std::to_string(round) + "\n";
    versions.push_back(joined());
    write("chain.txt", versions.back());
    Result r = in_repo({"record", "-m", "edit", "chain.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (round == 4) older_change = recorded_lines(r.out).at(0).first;
  }
  const std::string log = read_file(root() / ".txq/segments/000000.txqs");
  EXPECT_NE(log.find("\"record_type\":\"content_delta\""), std::string::npos);
  EXPECT_NE(log.find("\"record_type\":\"content_deflate\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const std::string& want;
  };
  const Case cases[] = {
      {{"cat", "plain.bin"}, plain},
      {{"cat", "hex.txt"}, deflated},
      {{"cat", "held.txt"}, held},
      {{"cat", "repeated.txt"}, repeated},
      {{"cat", "chain.txt"}, versions.back()},
      {{"cat", "--change", older_change, "chain.txt"}, versions[5]},
  };
  for (const Case& c : cases) {
    Result r = in_repo(c.args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(r.out == c.want) << testing::PrintToString(c.args) << ": " << r.out.size()
                                 << " bytes, " << c.want.size() << " wanted";
  }

  // One base64 character of the plain file's ciphertext changed for another, in the middle of
  // its line: still a line of the same length, but a forged one.
  std::string altered = log;
  const std::size_t line_at = altered.find("\"record_type\":\"content\"");
  ASSERT_NE(line_at, std::string::npos);
  const std::size_t middle = altered.find("\"ciphertext\":\"", line_at) + (std::size_t{8} << 20);
  altered[middle] = altered[middle] == 'A' ? 'B' : 'A';
  write_file(root() / ".txq/segments/000000.txqs", altered);
  Result r = in_repo({"cat", "plain.bin"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("plain.bin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("decryption failed"), std::string::npos) << r.err;
}

TEST_F(RecordE2e, RealmCommands) {
  Result r = in_repo({"--json", "realm", "create", "team", "--private"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("created realm team (realm-", 0), 0u) << r.out;
  r = in_repo({"realm", "create", "x", "--private", "--local"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: a realm cannot be both private and local\n");
  r = in_repo({"realm", "create", "team"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error[conflict]: realm team already exists\n");

  r = in_repo({"realm", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows;
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    rows.push_back(line.substr(line.find('\t') + 1));
    at = end + 1;
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Local\tlocal", "Public\tpublic", "Private\tteam"}));
  r = in_repo({"--json", "realm", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"team\",\n      \"kind\": \"private\","), std::string::npos)
      << r.out;
}

// init, realms, record in two realms, status, diff, log, show and cat, as a user would.
TEST_F(RecordE2e, WholeSession) {
  create_realm("secret", "--private");
  write("README.md", "# Project\n");
  write("src/main.c", "int main(void) { return 0; }\n");
  write("keys/api.txt", "token=abc\n");
  Result r = in_repo({"status"});
  EXPECT_EQ(r.out, "A  .txqignore\nA  README.md\nA  keys/api.txt\nA  src/main.c\n");

  r = in_repo({"record", "-m", "start", ".txqignore", "README.md", "src/main.c"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto first = recorded_lines(r.out);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(r.out, "recorded change " + first[0].first + " in realm public\n");
  r = in_repo({"record", "-m", "the key", "--realm", "secret", "keys/api.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto second = recorded_lines(r.out);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second, "secret");
  EXPECT_EQ(in_repo({"status"}).out, "clean  reach\n");

  write("src/main.c", "int main(void) { return 1; }\n");
  write("keys/api.txt", "token=def\n");
  r = in_repo({"status"});
  EXPECT_EQ(r.out, "M  keys/api.txt\nM  src/main.c\n");
  r = in_repo({"diff"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "diff  M  keys/api.txt\n@@ -1,1 +1,1 @@\n- token=abc\n+ token=def\n"
            "diff  M  src/main.c\n@@ -1,1 +1,1 @@\n- int main(void) { return 0; }\n"
            "+ int main(void) { return 1; }\n");

  r = in_repo({"record", "-m", "both", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto third = recorded_lines(r.out);
  ASSERT_EQ(third.size(), 2u) << r.out;
  EXPECT_EQ(third[0].second, "secret");
  EXPECT_EQ(third[1].second, "public");

  r = in_repo({"log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, first[0].first.substr(0, 16) + "  public  .txqignore  start\n" +
                       second[0].first.substr(0, 16) + "  secret  keys/api.txt  the key\n" +
                       third[0].first.substr(0, 16) + "  secret  keys/api.txt  both\n" +
                       third[1].first.substr(0, 16) + "  public  src/main.c  both\n");
  r = in_repo({"show", third[1].first.substr(0, 12)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("change\t" + third[1].first +
                            "\nrealm\tpublic\nauthor\tAnn Example <ann@example.org>\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nparents\t" + first[0].first + "\nmessage\tboth\nops\n  put\tsrc/main.c"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(in_repo({"cat", "keys/api.txt"}).out, "token=def\n");
  EXPECT_EQ(in_repo({"cat", "--change", first[0].first, "src/main.c"}).out,
            "int main(void) { return 0; }\n");
  EXPECT_EQ(in_repo({"cat", "--view", "public", "keys/api.txt"}).status, 3);
}

TEST_F(RecordE2e, AnIndependentReaderOpensEveryRecord) {
  ASSERT_TRUE(peer_ready());
  create_realm("secret", "--private");
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + i / 13) % 251);
  write("a.txt", "hello\n");
  write("bin/noise.bin", noise);
  write("text.md", std::string(4000, 'r'));
  write("empty", "");
  ASSERT_EQ(record_ok({"--all"}), std::vector<std::string>{"public"});
  write("s/secret.txt", "secret\n");
  ASSERT_EQ(record_ok({"--realm", "secret", "s/secret.txt"}), std::vector<std::string>{"secret"});
  write("bin/noise.bin", noise.substr(0, 1500) + "edit" + noise.substr(1500));
  fs::rename(root() / "a.txt", root() / "moved.txt");
  write("s/secret.txt", "secret 2\n");
  ASSERT_EQ(record_ok({"--all"}), (std::vector<std::string>{"public", "secret"}));

  const txq::platform::testing::PeerVerdicts peer = txq::platform::testing::verify_log_with_peer(
      root() / ".txq/segments/000000.txqs", realm_keys());
  ASSERT_EQ(peer.run.status.code, 0) << peer.run.out << peer.run.err;

  // Every line opens; the contents' hashes by id; the last put of every path.
  std::vector<json::Value> lines;
  for (const std::string& line : peer.lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v.ok()) << peer.run.out;
    lines.push_back(std::move(*v));
  }
  std::map<std::string, std::string> sha_by_content;
  std::map<std::string, std::string> content_by_path;
  std::set<std::string> types;
  for (const json::Value& line : lines) {
    EXPECT_EQ(line.find("verdict")->as_string(), "ok") << json::to_compact(line).value();
    const std::string type = line.find("record_type")->as_string();
    types.insert(type);
    if (type.rfind("content", 0) == 0) {
      sha_by_content[line.find("id")->as_string()] = line.find("sha256")->as_string();
    } else if (type == "change") {
      for (const json::Value& op : line.find("plaintext")->find("ops")->as_array()) {
        const std::string path = op.find("path")->as_string();
        if (op.find("op")->as_string() == "put_file") {
          content_by_path[path] = op.find("content_id")->as_string();
        } else {
          content_by_path.erase(path);
        }
      }
    }
  }
  EXPECT_EQ(types,
            (std::set<std::string>{"content", "content_deflate", "content_delta", "change"}));
  const std::set<std::string> want_paths{".txqignore", "bin/noise.bin", "empty",
                                         "moved.txt",  "s/secret.txt",  "text.md"};
  std::set<std::string> paths;
  for (const auto& [path, content_id] : content_by_path) {
    paths.insert(path);
    const std::string bytes = read_file(root() / path);
    ASSERT_TRUE(sha_by_content.contains(content_id)) << path;
    EXPECT_EQ(sha_by_content[content_id],
              tessal_core::crypto::hex_encode(tessal_core::crypto::sha256(bytes)))
        << path;
  }
  EXPECT_EQ(paths, want_paths);
}

// `log` and `cat --change` open a change the caches took in without checking its signature
// again only while the line's fields still name the id the caches hold there. Whatever
// a disk or another program does to change lines under the caches (in place, the log's length and
// tail unchanged, so that the caches still apply), `log` shows the history exactly when the
// independent reader accepts every line, and fails otherwise; `show` and `cat --change` answer only
// where the reader accepts the lines they answer from, and then as the honest history does.
// Seeded rounds of forgeries, each judged by the peer. Every round starts from the caches the
// honest log left, as they were (so that they apply to the forged log as is) or copied afresh
// (so that the index is made again from the forged log): a cache that took in a forged line
// describes that line, and refuses the honest one restored under it until the caches are rebuilt.
TEST_F(RecordE2e, LogShowsTheHistoryOnlyWhereTheIndependentReaderAcceptsIt) {
  ASSERT_TRUE(peer_ready());
  for (int i = 0; i < 24; ++i) {
    write("f" + std::to_string(i % 4) + ".txt", "version " + std::to_string(i) + "\n");
    ASSERT_EQ(record_ok({"--all"}).size(), 1u);
  }
  ASSERT_EQ(in_repo({"status"}).status, 0);
  bool summarised = false;
  for (const auto& entry : fs::directory_iterator(root() / ".txq/cache")) {
    summarised |= entry.path().filename().string().rfind("realm-summary-", 0) == 0;
  }
  ASSERT_TRUE(summarised);
  ASSERT_EQ(in_repo({"log"}).status, 0);
  const fs::path cache = root() / ".txq/cache";
  const fs::path honest_cache = dir_ / "honest-cache";
  fs::copy(cache, honest_cache, fs::copy_options::recursive);

  const fs::path segment = root() / ".txq/segments/000000.txqs";
  const std::string original = read_file(segment);
  const std::vector<std::string> lines = lines_of(original);
  // Change lines away from the log's end, which the caches' own checks look at.
  std::vector<std::size_t> changes;
  std::vector<std::string> signatures;
  // Every change's line and id, one per recording above, in order.
  std::vector<std::pair<std::size_t, std::string>> recorded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    ASSERT_TRUE(v.ok());
    if (v->find("record_type")->as_string() != "change") continue;
    recorded.emplace_back(i, v->find("id")->as_string());
    if (i + 4 >= lines.size()) continue;
    changes.push_back(i);
    signatures.push_back(v->find("signature")->as_string());
  }
  ASSERT_EQ(recorded.size(), 24u);
  ASSERT_GE(changes.size(), 10u);
  // Restores the honest caches; `as_they_were` keeps their files' times, which the caches check
  // one another by.
  auto restore_caches = [&](bool as_they_were) {
    fs::remove_all(cache);
    fs::copy(honest_cache, cache, fs::copy_options::recursive);
    if (!as_they_were) return;
    for (const auto& entry : fs::directory_iterator(honest_cache)) {
      fs::last_write_time(cache / entry.path().filename(), fs::last_write_time(entry.path()));
    }
  };
  const std::map<std::string, std::string> keys = realm_keys();

  const char* seed_env = std::getenv("TXQ_FORGERY_SEED");
  const std::uint32_t seed = seed_env != nullptr && *seed_env != '\0'
                                 ? static_cast<std::uint32_t>(std::strtoul(seed_env, nullptr, 10))
                                 : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TXQ_FORGERY_SEED)");
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Replaces the first `"name":"value"` of the line in place.
  auto replace_field = [](std::string& line, const std::string& name, const std::string& from,
                          const std::string& to) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = line.find(key + from + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    line.replace(at + key.size(), from.size(), to);
  };
  const std::string base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> forged = lines;
    std::string done;
    std::vector<std::size_t> forged_records;  // positions in `recorded`
    // The first round forges nothing; the others one or two lines.
    const std::size_t n = round == 0 ? 0 : 1 + pick(2);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t which = pick(changes.size());
      std::string& line = forged[changes[which]];
      for (std::size_t r = 0; r < recorded.size(); ++r) {
        if (recorded[r].first == changes[which]) forged_records.push_back(r);
      }
      auto v = json::parse(line);
      ASSERT_TRUE(v.ok());
      const std::string id = v->find("id")->as_string();
      std::string signature = v->find("signature")->as_string();
      std::string ciphertext = v->find("ciphertext")->as_string();
      switch (pick(3)) {
        case 0: {  // another change's signature
          const std::string other =
              signatures[(which + 1 + pick(changes.size() - 1)) % changes.size()];
          replace_field(line, "signature", signature, other);
          signature = other;
          done += " signature@" + std::to_string(changes[which]);
          break;
        }
        case 1: {  // one character of the sealed text
          std::string changed = ciphertext;
          const std::size_t at = pick(changed.size() - 4);
          changed[at] = base64[(base64.find(changed[at]) + 1 + pick(63)) % 64];
          replace_field(line, "ciphertext", ciphertext, changed);
          ciphertext = changed;
          done += " ciphertext@" + std::to_string(changes[which]);
          break;
        }
        default: {  // the time of writing, one digit
          const std::string at = std::to_string(v->find("created_at")->as_uint());
          std::string changed = at;
          changed.back() = static_cast<char>('0' + (changed.back() - '0' + 1 + pick(9)) % 10);
          const std::size_t found = line.find("\"created_at\":" + at);
          ASSERT_NE(found, std::string::npos);
          line.replace(found + 13, at.size(), changed);
          done += " created_at@" + std::to_string(changes[which]);
          break;
        }
      }
      if (pick(2) == 0) {
        // The id derived again from what the line now holds.
        const json::Value* generation = v->find("key_generation");
        const std::string derived = tessal_core::sealing::change_record_id(
            v->find("realm_id")->as_string(), v->find("nonce")->as_string(), ciphertext,
            v->find("author")->find("verify_key")->as_string(), signature,
            generation != nullptr ? static_cast<std::uint32_t>(generation->as_uint()) : 0);
        replace_field(line, "id", id, derived);
        done += "+id";
      }
    }
    const std::string bytes = joined(forged);
    ASSERT_EQ(bytes.size(), original.size());
    write_file(segment, bytes);
    const bool as_they_were = pick(2) == 0;
    restore_caches(as_they_were);
    SCOPED_TRACE("round " + std::to_string(round) + ":" + done +
                 (as_they_were ? " (caches as they were)" : " (caches copied)"));

    const txq::platform::testing::PeerVerdicts peer =
        txq::platform::testing::verify_log_with_peer(segment, keys);
    const bool accepted = peer.run.status.code == 0;
    ASSERT_EQ(peer.lines.size(), lines.size()) << peer.run.err;
    auto line_ok = [&](std::size_t line) {
      auto v = json::parse(peer.lines[line]);
      return v.ok() && v->find("verdict")->as_string() == "ok";
    };

    // One change shown and one file read as of a change, before `log` (which may take in what it
    // opens): each answers as the honest history does, and only where the reader accepts the lines
    // it answers from; where it accepts every line, both answer. Half the time the change is one
    // that was forged, or the file one it wrote.
    const bool at_forged = !forged_records.empty() && pick(2) == 0;
    const std::size_t k =
        at_forged ? forged_records[pick(forged_records.size())] : pick(recorded.size());
    const auto& [line_k, id_k] = recorded[k];
    // A forged line the reader accepts (a field outside the signature) still differs from the
    // bytes the store's index was built from: naming the log as changed in place is the sound
    // answer there, never showing another history.
    auto named_in_place = [&](const Result& r) {
      return round > 0 && r.status != 0 &&
             r.err.find("is damaged: its bytes before") != std::string::npos &&
             r.err.find("changed in place") != std::string::npos;
    };
    const Result show = in_repo({"show", id_k});
    EXPECT_TRUE(show.status != 0 || line_ok(line_k)) << show.out;
    EXPECT_TRUE(show.status == 0 || !accepted || named_in_place(show)) << show.err;
    if (show.status == 0) {
      EXPECT_NE(show.out.find(id_k), std::string::npos) << show.out;
    }
    const std::size_t j = at_forged && pick(2) == 0 ? k % 4 : pick(4);
    const std::string file = "f" + std::to_string(j) + ".txt";
    const Result cat = in_repo({"cat", "--change", id_k, file});
    if (k >= j) {
      const std::size_t writer = k - (k - j) % 4;
      EXPECT_TRUE(cat.status != 0 || (line_ok(line_k) && line_ok(recorded[writer].first)))
          << cat.out;
      EXPECT_TRUE(cat.status == 0 || !accepted || named_in_place(cat)) << cat.err;
      if (cat.status == 0) {
        EXPECT_EQ(cat.out, "version " + std::to_string(writer) + "\n");
      }
    } else {
      EXPECT_NE(cat.status, 0) << file << " was written after change " << k;
    }

    const Result log = in_repo({"log"});
    if (named_in_place(log)) continue;
    EXPECT_EQ(log.status == 0, accepted) << log.err << peer.run.out;
    if (!accepted || log.status != 0) continue;
    std::set<std::string> shown;
    for (const std::string& line : lines_of(log.out)) shown.insert(line.substr(0, line.find("  ")));
    std::set<std::string> read;
    for (const std::string& verdict : peer.lines) {
      auto v = json::parse(verdict);
      ASSERT_TRUE(v.ok());
      if (v->find("record_type")->as_string() == "change") {
        read.insert(v->find("id")->as_string().substr(0, 16));
      }
    }
    EXPECT_EQ(shown, read);
  }
  // The honest log restored under the caches the last round left: where those took in a forged
  // line, `log` refuses it and says how to rebuild them, and after that shows the history again.
  write_file(segment, original);
  const Result restored = in_repo({"log"});
  if (restored.status != 0) {
    EXPECT_EQ(restored.status, 8) << restored.err;
    EXPECT_NE(restored.err.find("remove the store's cache directory"), std::string::npos)
        << restored.err;
    fs::remove_all(cache);
  }
  const Result rebuilt = in_repo({"log"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(lines_of(rebuilt.out).size(), 24u);
}

}  // namespace
}  // namespace txq::e2e

/*
 * Raw git output, as hand-built byte strings, goes through the git_import parsers, and the
 * resulting commits, file changes, sizes and error texts are compared exactly. The later tests
 * make a scratch repository and send the same kinds of query through a real git process. Two small
 * builders supply the log records and the diff headers, and a few fixed 40-digit ids stand for
 * commits and blobs throughout, so an expected value can be traced back to the field it came from.
 * Error messages are compared word for word, so a change of wording in the reader has to be made
 * here too.
 */
#include "repo/git_import/git_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core_aliases.h"
#include "platform/testing/test_util.h"
#include "testing/repo_test_util.h"

namespace txq::git_import {
namespace {

using namespace std::string_literals;

// Forty digits is the one length the log parser takes as a hash; the refusal cases below cut or
// extend this value to get 39 and 41.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
// Mixes upper and lower case hex digits, so using it as a parent shows that both are accepted and
// that the case is kept.
const std::string kC = "0123456789ABCDEFabcdef0123456789abcdef01";

// One commit record of the log format the reader asks for.
std::string record(const std::string& hash, const std::string& parents, const std::string& name,
                   const std::string& email, const std::string& at, const std::string& ct,
                   const std::string& message) {
  // The s suffix matters: a plain "\0" would be read as an empty C string and the separator would
  // vanish. Each of the seven fields ends in a NUL, the last one included.
  return hash + "\0"s + parents + "\0"s + name + "\0"s + email + "\0"s + at + "\0"s + ct + "\0"s +
         message + "\0"s;
}

TEST(ParseCommitRecords, ReadsCommitsAsGitPrintsThem) {
  // git writes a line feed between records, which lands at the start of the next hash.
  const std::string out =
      record(kA, "", "Ada", "ada@example.invalid", "1700000000", "1700000007", "first\n\n") + "\n" +
      record(kB, kA + " " + kC, "Bob", "bob@example.invalid", "+5", "-3", "two\n\nbody \n") + "\n";
  Result<std::vector<GitCommit>> commits = parse_commit_records(out);
  ASSERT_TRUE(commits.ok()) << commits.error().message();
  ASSERT_EQ(commits->size(), 2u);
  // The message "first\n\n" loses its closing line feeds, and an empty parent field gives an empty
  // list, not a list with one empty hash.
  EXPECT_EQ((*commits)[0],
            (GitCommit{kA, {}, "Ada", "ada@example.invalid", "first", {}, 1700000000, 1700000007}));
  // Only line feeds are cut from the end of a message, so the space after "body" stays, as does
  // the blank line inside. The times may carry a sign: "+5" reads as 5 and "-3", a moment before
  // the epoch, as -3.
  EXPECT_EQ((*commits)[1],
            (GitCommit{kB, {kA, kC}, "Bob", "bob@example.invalid", "two\n\nbody ", {}, 5, -3}));
  // No output, or a lone line feed, means no commits and is not an error.
  EXPECT_TRUE(parse_commit_records("")->empty());
  EXPECT_TRUE(parse_commit_records("\n")->empty());
}

TEST(ParseCommitRecords, TranscodesLatin1Fields) {
  const std::string out =
      record(kA, "", "Jos\xe9", "ok@example.invalid", "1", "2", "Caf\xe9 cr\xe8me\n");
  Result<std::vector<GitCommit>> commits = parse_commit_records(out);
  ASSERT_TRUE(commits.ok()) << commits.error().message();
  // The byte E9 alone is not valid UTF-8, so the field is read as Latin-1 and E9 becomes the pair
  // C3 A9.
  EXPECT_EQ((*commits)[0].author_name, "Jos\xc3\xa9");
  EXPECT_EQ((*commits)[0].message, "Caf\xc3\xa9 cr\xc3\xa8me");
  // Only the fields that had to be converted are listed, by their readable names; the plain ASCII
  // email is not among them.
  EXPECT_EQ((*commits)[0].transcoded_fields, (std::vector<std::string>{"author name", "message"}));
}

TEST(ParseCommitRecords, RefusesMalformedOutput) {
  struct Case {
    std::string name;
    std::string output;
    std::string message;
  };
  // An octal escape takes at most three digits, so "\0001" in the six-field case is a NUL followed
  // by the digit 1. The bad parent follows two spaces, yet the error quotes "xyz": empty pieces
  // between parents are passed over. The blank committer time is quoted as "", which shows that
  // times are trimmed before they are read.
  const std::vector<Case> cases = {
      {"trailing text", record(kA, "", "a", "e", "1", "2", "m") + "x\n",
       "unexpected trailing git log output: \"x\\n\""},
      {"six fields", kA + "\0\0a\0e\0001\0002\0"s,
       "git log output had 6 fields, expected a multiple of 7"},
      {"39 digits", record(kA.substr(1), "", "a", "e", "1", "2", "m"),
       "expected a commit hash in git log output, got \"" + kA.substr(1) + "\""},
      {"41 digits", record(kA + "a", "", "a", "e", "1", "2", "m"),
       "expected a commit hash in git log output, got \"" + kA + "a\""},
      {"a letter g", record("g" + kA.substr(1), "", "a", "e", "1", "2", "m"),
       "expected a commit hash in git log output, got \"g" + kA.substr(1) + "\""},
      {"bad parent", record(kA, kB + "  xyz", "a", "e", "1", "2", "m"),
       "expected a commit hash in git log output, got \"xyz\""},
      {"non-UTF-8 hash", record("\xff", "", "a", "e", "1", "2", "m"),
       "commit hash in git log output is not ASCII"},
      {"bad author time", record(kA, "", "a", "e", "12x", "2", "m"),
       "bad author timestamp \"12x\""},
      {"empty committer time", record(kA, "", "a", "e", "1", " ", "m"),
       "bad committer timestamp \"\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<GitCommit>> commits = parse_commit_records(c.output);
    ASSERT_FALSE(commits.ok()) << c.name;
    EXPECT_EQ(commits.error().message(), c.message) << c.name;
    EXPECT_EQ(error_code(commits.error()), ErrorCode::Error) << c.name;
  }
}

// Builds a diff-tree header without its closing NUL; the caller adds that and the path or paths.
// The old id is zeros even for edits and renames and the new id is kB, so a put or rename in the
// expected lists must carry kB.
std::string meta(const std::string& src_mode, const std::string& dst_mode,
                 const std::string& status) {
  return ":" + src_mode + " " + dst_mode + " " + std::string(40, '0') + " " + kB + " " + status;
}

TEST(ParseTreeDelta, TurnsRecordsIntoFileChanges) {
  // The --root form prints the commit id first.
  const std::string out =
      kA + "\0"s + meta("000000", "100644", "A") + "\0a.txt\0"s + meta("100644", "100755", "M") +
      "\0bin/run\0"s + meta("100644", "000000", "D") + "\0gone\0"s +
      meta("100644", "100644", "R100") + "\0old\0new\0"s + meta("000000", "120000", "A") +
      "\0link\0"s + meta("000000", "160000", "A") + "\0sub\0"s + meta("100644", "120000", "R100") +
      "\0f\0l\0"s + meta("120000", "100644", "T") + "\0was-link\0"s;
  Result<std::vector<GitFileChange>> changes = parse_tree_delta(out);
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  // Mode 100755 sets the executable flag, and a skipped entry's flag tells a submodule (160000)
  // from a symbolic link (120000). The file f renamed to the link l becomes two changes, since f
  // must go although l is not stored. A link that turns into a regular file is just a put, as
  // nothing was stored under that name before.
  const std::vector<GitFileChange> want = {
      GitPut{"a.txt", kB, false},
      GitPut{"bin/run", kB, true},
      GitDelete{"gone"},
      GitRename{"old", "new", kB, false},
      GitSkipped{"link", false},
      GitSkipped{"sub", true},
      GitDelete{"f"},
      GitSkipped{"l", false},
      GitPut{"was-link", kB, false},
  };
  EXPECT_EQ(*changes, want);
}

TEST(ParseTreeDelta, PathsThatAreNotUtf8AreSkippedNotFatal) {
  // Added, changed, removed, renamed from and renamed to a name that is not UTF-8.
  const std::string out = meta("000000", "100644", "A") + "\0bad\xff\0"s +
                          meta("100644", "100644", "M") + "\0bad\xff\0"s +
                          meta("100644", "000000", "D") + "\0bad\xff\0"s +
                          meta("100644", "100644", "R100") + "\0old\xfe\0good\0"s +
                          meta("100644", "100644", "R100") + "\0kept\0new\xfe\0"s;
  Result<std::vector<GitFileChange>> changes = parse_tree_delta(out);
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  // Each byte that is not UTF-8 shows as U+FFFD (EF BF BD), and the third field marks the skip as
  // caused by the name. The removal of a bad name yields nothing, as it was never stored. A rename
  // from a bad name becomes a put of the new one, and a rename to a bad name deletes the old one
  // and skips the new.
  const std::vector<GitFileChange> want = {
      GitSkipped{"bad\xef\xbf\xbd", false, true},
      GitSkipped{"bad\xef\xbf\xbd", false, true},
      GitPut{"good", kB, false},
      GitDelete{"kept"},
      GitSkipped{"new\xef\xbf\xbd", false, true},
  };
  EXPECT_EQ(*changes, want);
  // The full tree listing treats such names the same way, and the short id "x" is not refused
  // here.
  Result<std::vector<GitFileChange>> tree = parse_full_tree("100644 blob x\tbad\xff\0"s);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const std::vector<GitFileChange> skipped = {GitSkipped{"bad\xef\xbf\xbd", false, true}};
  EXPECT_EQ(*tree, skipped);
}

TEST(ParseTreeDelta, FileTurnedLinkLeavesTheTree) {
  // A regular file replaced by a symbolic link or a submodule: the file must go too.
  const std::string out = meta("100644", "120000", "T") + "\0f\0"s + meta("100755", "160000", "T") +
                          "\0g\0"s + meta("160000", "120000", "T") + "\0h\0"s;
  Result<std::vector<GitFileChange>> changes = parse_tree_delta(out);
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  // The delete comes before the skip of the same path. For h the old side was a submodule, so
  // there is no file to delete and only the skip remains.
  const std::vector<GitFileChange> want = {GitDelete{"f"}, GitSkipped{"f", false}, GitDelete{"g"},
                                           GitSkipped{"g", true}, GitSkipped{"h", false}};
  EXPECT_EQ(*changes, want);
}

TEST(ParseTreeDelta, RefusesMalformedRecords) {
  struct Case {
    std::string output;
    std::string message;
    ErrorCode code = ErrorCode::Error;
  };
  // One space separates two of these cases: "x y " has a fifth, empty field and so an empty
  // status, while "x y" has only four fields and is malformed. The score after the status letter
  // is dropped, so "C75" is reported as 'C'. Bytes that are not UTF-8 are fatal in the metadata,
  // though they are only skipped in a path.
  const std::vector<Case> cases = {
      {meta("100644", "100644", "C75") + "\0a\0b\0"s,
       "unexpected diff-tree status Some('C') for a"},
      {":100644 100644 x y \0a\0"s, "unexpected diff-tree status None for a"},
      {":100644 100644 x y\0a\0"s, "malformed diff-tree record: \":100644 100644 x y\""},
      {meta("100644", "100644", "M"), "diff-tree record for status \"M\" is missing its path"},
      {meta("100644", "100644", "R100") + "\0old"s,
       "diff-tree rename record for old is missing its destination path"},
      {":1006\xff 100644 x y M\0a\0"s, "non-UTF-8 diff-tree metadata"},
  };
  for (const Case& c : cases) {
    Result<std::vector<GitFileChange>> changes = parse_tree_delta(c.output);
    ASSERT_FALSE(changes.ok()) << c.message;
    EXPECT_EQ(changes.error().message(), c.message);
    EXPECT_EQ(error_code(changes.error()), c.code) << c.message;
  }
}

TEST(TreeDeltaSplitter, CutsTheStreamAtCommitIdsHoweverItArrives) {
  const std::string m = ":100644 100644 " + kA + " " + kB + " M\0"s;
  // Both ids are kA, so the rename expected below carries kA where the puts carry kB.
  const std::string r = ":100644 100644 " + kA + " " + kA + " R100\0"s;
  // The second commit renames a file to a name that reads as a commit id, and the third has no
  // entries: neither may shift the cut.
  const std::string out = kA + "\0"s + m + "x.txt\0"s + kB + "\0"s + r + "old\0"s + kC + "\0"s +
                          kC + "\0"s + kC + "\0"s + m + "y.txt\0"s;
  // After an R header two paths must be taken, so the first of the three kC values is the new name
  // and the next two are commit ids. The earlier of those has no entries and still gets its own
  // empty delta.
  const std::vector<std::pair<std::string, std::vector<GitFileChange>>> want = {
      {kA, {GitPut{"x.txt", kB, false}}},
      {kB, {GitRename{"old", kC, kA, false}}},
      {kC, {}},
      {kC, {GitPut{"y.txt", kB, false}}},
  };
  // The whole stream at once, then pieces that cut ids, headers and paths at different places. An
  // id with its NUL takes 41 bytes, so the first piece of 50 already ends inside the header that
  // follows.
  for (const std::size_t piece : {out.size(), std::size_t{1}, std::size_t{7}, std::size_t{50}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<std::pair<std::string, std::vector<GitFileChange>>> got;
    TreeDeltaSplitter splitter([&](std::string_view commit, Result<std::vector<GitFileChange>> d) {
      EXPECT_TRUE(d.ok()) << d.error().message();
      // The commit comes as a view that owns no bytes, so it is copied to be kept past the call.
      if (d.ok()) got.emplace_back(std::string(commit), std::move(*d));
      return true;
    });
    for (std::size_t at = 0; at < out.size(); at += piece) {
      ASSERT_TRUE(splitter.feed(std::string_view(out).substr(at, piece)));
    }
    // No later id closes the last commit, so its delta can be known to be complete only once the
    // input is declared over.
    ASSERT_TRUE(splitter.finish());
    EXPECT_EQ(got, want);
  }

  // Output cut inside an entry, an entry before any commit id, and a sink that stops.
  std::vector<std::string> errors;
  // Keeps only the error texts and always asks for more, so a false from feed or finish below is
  // due to the error and not to this sink.
  auto collect = [&](std::string_view, Result<std::vector<GitFileChange>> d) {
    if (!d.ok()) errors.push_back(d.error().message());
    return true;
  };
  TreeDeltaSplitter cut(collect);
  // A rename with just its first path is not wrong yet, since more bytes may come; only finish can
  // tell that the second path will not.
  EXPECT_TRUE(cut.feed(kA + "\0"s + r + "old\0"s));
  EXPECT_FALSE(cut.finish());
  TreeDeltaSplitter headless(collect);
  EXPECT_FALSE(headless.feed(m + "x.txt\0"s));
  EXPECT_EQ(errors,
            (std::vector<std::string>{"git diff-tree ended its output inside an entry",
                                      "git diff-tree wrote an entry before any commit id"}));
  int delivered = 0;
  TreeDeltaSplitter stopping([&](std::string_view, Result<std::vector<GitFileChange>>) {
    ++delivered;
    return false;
  });
  // The stream holds four commits, but once the sink has said stop it is not called again, not
  // even by finish, and both calls report false.
  EXPECT_FALSE(stopping.feed(out));
  EXPECT_FALSE(stopping.finish());
  EXPECT_EQ(delivered, 1);
}

TEST(ParseFullTree, ListsFilesAndLinks) {
  const std::string out = "100644 blob " + kA + "\ta b.txt\0"s + "100755 blob " + kB + "\tx\0"s +
                          "120000 blob " + kA + "\tl\0"s + "160000 commit " + kB + "\ts\0"s;
  Result<std::vector<GitFileChange>> changes = parse_full_tree(out);
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  // The path starts after the tab, so the space in "a b.txt" belongs to the name and does not
  // split it.
  const std::vector<GitFileChange> want = {GitPut{"a b.txt", kA, false}, GitPut{"x", kB, true},
                                           GitSkipped{"l", false}, GitSkipped{"s", true}};
  EXPECT_EQ(*changes, want);
  // Without a tab there is no path at all; with one, as in the next check, the part before it must
  // still hold a mode, a type and an id.
  EXPECT_EQ(parse_full_tree("100644 blob x\0"s).error().message(),
            "ls-tree record is missing its path separator");
  EXPECT_EQ(parse_full_tree("100644 blob\tx\0"s).error().message(),
            "malformed ls-tree record: \"100644 blob\"");
}

TEST(ParseBlobHeader, ReadsTheSizeOrNamesTheAnswer) {
  // Blanks and a carriage return after the size are passed over, and a leading plus sign is
  // accepted.
  EXPECT_EQ(*parse_blob_header(kA + " blob 12 \r", kA), 12u);
  EXPECT_EQ(*parse_blob_header(kA + " blob +0", kA), 0u);
  struct Case {
    std::string line;
    std::string message;
  };
  // The second word must be "blob" before a size is looked for, so "tree 3" is refused by its
  // type. A size of -1 fails because sizes are unsigned.
  const std::vector<Case> cases = {
      {kA + " missing", "git cat-file returned Some(\"missing\") for blob " + kA},
      {kA, "git cat-file returned None for blob " + kA},
      {kA + " tree 3", "git cat-file returned Some(\"tree\") for blob " + kA},
      {kA + " blob", "git cat-file header missing size for " + kA},
      {kA + " blob -1", "bad git cat-file size for " + kA},
  };
  for (const Case& c : cases) {
    Result<std::uint64_t> size = parse_blob_header(c.line, kA);
    ASSERT_FALSE(size.ok()) << c.line;
    EXPECT_EQ(size.error().message(), c.message);
  }
}

TEST(LfsPointerSummary, RecognisesPointerFiles) {
  const std::string v1 = "version https://git-lfs.github.com/spec/v1\n";
  const std::string old = "version https://hawser.github.com/spec/v1\r\n";
  struct Case {
    std::string bytes;
    std::optional<std::string> summary;
  };
  // Filled up to exactly 1024 bytes: the 3 subtracted are the "x " in front and the line feed at
  // the end. This is the largest pointer still recognised; one more byte, as in the last case,
  // gives none.
  std::string padded = v1 + "oid sha256:abc\nsize 7\n";
  padded += "x " + std::string(1024 - padded.size() - 3, 'x') + "\n";
  ASSERT_EQ(padded.size(), 1024u);
  // The oid and size lines may come in either order, with extra blanks or CRLF endings. The oid is
  // required, while a missing size only shortens the summary to "sha256:1".
  const std::vector<Case> cases = {
      {v1 + "oid sha256:abc\nsize 12345\n", "sha256:abc, 12345 byte(s)"},
      {v1 + "size 9\r\noid  sha256:def \r\n", "sha256:def, 9 byte(s)"},
      {old + "oid sha256:1\n", "sha256:1"},
      {v1 + "size 3\n", std::nullopt},
      {"version https://example.com/spec/v1\noid a\nsize 1\n", std::nullopt},
      {"", std::nullopt},
      {v1 + "oid \xff\n", std::nullopt},
      {padded, "sha256:abc, 7 byte(s)"},
      {padded + "\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lfs_pointer_summary(c.bytes), c.summary) << c.bytes;
}

TEST(ParseSmallOutputs, BranchesTagsAndIgnoreFiles) {
  EXPECT_EQ(parse_branch_names("\nfeature-a\n\nfeature-b\n"),
            (std::vector<std::string>{"feature-a", "feature-b"}));
  // The line holding only a carriage return counts as blank, so v1, v2 and the unterminated v3
  // make 3.
  EXPECT_EQ(count_tag_lines("v1\r\nv2\n\r\n\nv3"), 3u);
  EXPECT_EQ(count_tag_lines(""), 0u);
  // The last path component must be exactly ".gitignore": "b/x.gitignore" merely ends in that
  // text, and in "c/.gitignore/d" it is a directory. The empty entry between two NULs is passed
  // over.
  EXPECT_EQ(parse_gitignore_paths(".gitignore\0a/.gitignore\0b/x.gitignore\0\0c/.gitignore/d\0"s),
            (std::vector<std::string>{".gitignore", "a/.gitignore"}));
}

// The readers against a real repository.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing git fails the test instead of skipping it, and a fatal failure in SetUp keeps the
    // test body from running.
    if (!platform::testing::have_program("git")) GTEST_FAIL() << "git is not installed";
  }
  static void write_text(const fs::path& path, const std::string& text) {
    // Binary mode keeps line feeds as they are, and the temporary stream is closed at the end of
    // the statement, so git finds the whole text on disk.
    std::ofstream(path, std::ios::binary) << text;
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir_.path().string()});
    platform::Output out = platform::testing::run_captured(args);
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(out.status.success()) << out.err;
  }
  // The user's git configuration stays out of the tests.
  repo::testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  // As members of the fixture, both settings are made before SetUp and the test body start any git
  // process.
  repo::testing::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  platform::testing::ScratchDir dir_;
};

TEST_F(GitRepoTest, ReadsHistoryBlobsAndErrors) {
  // Holds only while the scratch directory does not itself lie inside some other git repository.
  EXPECT_EQ(git_toplevel(dir_.path()), std::nullopt);
  git({"init", "-q", "-b", "main"});
  // After init, HEAD names a branch without commits, which is reported as NotFound and not as a
  // general error.
  Result<std::string> none = head_commit(dir_.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(error_code(none.error()), ErrorCode::NotFound);
  EXPECT_EQ(none.error().message(), "the git repository has no commits on HEAD; nothing to import");

  write_text(dir_ / "a.txt", "hello\n");
  fs::create_directories(dir_ / "sub");
  // The top is found from a subdirectory too. The expected path is made canonical because the
  // scratch path may run through a symbolic link that git resolves.
  EXPECT_EQ(git_toplevel(dir_ / "sub"), fs::canonical(dir_.path()));
  git({"add", "a.txt"});
  // The identity is given on the command line, since the configuration that would hold it is shut
  // out and commit needs one.
  git({"-c", "user.name=A", "-c", "user.email=a@example.invalid", "commit", "-q", "-m", "one"});
  Result<std::string> head = head_commit(dir_.path());
  ASSERT_TRUE(head.ok()) << head.error().message();

  Result<std::vector<GitCommit>> chain = commit_chain(dir_.path(), *head, false);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ((*chain)[0].message, "one");

  // Without a parent the commit is compared with nothing, so its one file shows up as added.
  Result<std::vector<GitFileChange>> delta = tree_delta(dir_.path(), std::nullopt, *head, true);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  ASSERT_EQ(delta->size(), 1u);
  const std::string oid = std::get<GitPut>((*delta)[0]).object_id;

  Result<GitBlobReader> reader = GitBlobReader::open(dir_.path());
  ASSERT_TRUE(reader.ok());
  // Many requests through the one process, larger than its buffer and empty ones included.
  std::string big(20000, 'z');
  write_text(dir_ / "big", big);
  // hash-object -w stores the blob without any commit, which is enough for it to be asked for by
  // id.
  platform::Output hashed = platform::testing::run_captured(
      {"git", "-C", dir_.path().string(), "hash-object", "-w", "big"});
  // The printed id is followed by a line feed, which must not become part of the request.
  const std::string big_oid = hashed.out.substr(0, 40);
  // Small and large blobs take turns on one reader, so bytes left unread from one answer would
  // spoil the header of the next.
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<std::uint8_t>> bytes = reader->blob(oid);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello\n");
    Result<std::vector<std::uint8_t>> large = reader->blob(big_oid);
    ASSERT_TRUE(large.ok()) << large.error().message();
    EXPECT_EQ(std::string(large->begin(), large->end()), big);
  }
  // A well-formed id that the repository does not hold gives an error naming it, after six good
  // answers from the same process.
  Result<std::vector<std::uint8_t>> missing = reader->blob(kA);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "git cat-file returned Some(\"missing\") for blob " + kA);

  // A failing query names the subcommand and git's own words.
  Result<std::string> bad = run_git(dir_.path(), {"log", "no-such-revision"});
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, because the rest is git's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("git log failed: fatal: "))
      << bad.error().message();
}

TEST_F(GitRepoTest, StreamedDeltasMatchOneProcessPerCommit) {
  git({"init", "-q", "-b", "main"});
  auto commit = [&](const std::string& message) {
    git({"add", "-A"});
    // --allow-empty is needed for the commit below that changes nothing; git would refuse it
    // otherwise.
    git({"-c", "user.name=A", "-c", "user.email=a@example.invalid", "commit", "-q", "--allow-empty",
         "-m", message});
  };
  write_text(dir_ / "a.txt", "one\n");
  write_text(dir_ / "b.txt", "two\n");
  commit("root");
  fs::rename(dir_ / "a.txt", dir_ / "c.txt");
  write_text(dir_ / "b.txt", "three\n");
  commit("rename and edit");
  commit("empty");
  fs::remove(dir_ / "b.txt");
  commit("delete");

  Result<std::vector<GitCommit>> chain = commit_chain(dir_.path(), "HEAD", false);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->size(), 4u);
  std::vector<DeltaRequest> requests;
  for (const GitCommit& c : *chain) {
    // The first parent is the side to compare with, and the root commit, having none, gets an
    // empty one.
    requests.push_back(
        {c.parent_hashes.empty() ? std::nullopt : std::optional(c.parent_hashes.front()), c.hash});
  }
  // The same commit twice, against itself: an empty delta that still takes its turn.
  requests.push_back({requests.back().commit, requests.back().commit});
  // With rename detection a.txt to c.txt is one rename; without it the same step is a delete and a
  // put. Both forms must agree with the single queries.
  for (const bool renames : {true, false}) {
    std::vector<std::vector<GitFileChange>> streamed;
    Status status = stream_tree_deltas(dir_.path(), requests, renames,
                                       [&](std::size_t i, std::vector<GitFileChange> delta) {
                                         // The index must equal the number of deltas already
                                         // received, so they have to come in request order with no
                                         // gap, empty ones included.
                                         EXPECT_EQ(i, streamed.size());
                                         streamed.push_back(std::move(delta));
                                         return true;
                                       });
    ASSERT_TRUE(status.ok()) << status.error().message();
    ASSERT_EQ(streamed.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Result<std::vector<GitFileChange>> one =
          tree_delta(dir_.path(), requests[i].parent, requests[i].commit, renames);
      ASSERT_TRUE(one.ok()) << one.error().message();
      EXPECT_EQ(streamed[i], *one) << "request " << i;
    }
  }

  // Stopping early is no error; git passes over an unknown commit in silence, which is an error
  // naming it, at the end or in the middle.
  std::size_t taken = 0;
  // The sink says yes to the first delta and no to the second, so exactly 2 of the 5 requests are
  // delivered.
  Status stopped =
      stream_tree_deltas(dir_.path(), requests, true,
                         [&](std::size_t, std::vector<GitFileChange>) { return ++taken < 2; });
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(taken, 2u);
  // The unknown commit is put after the last request, then between the first and the second.
  for (const std::size_t at : {requests.size(), std::size_t{1}}) {
    std::vector<DeltaRequest> asked = requests;
    asked.insert(asked.begin() + static_cast<std::ptrdiff_t>(at), {std::nullopt, kA});
    Status bad = stream_tree_deltas(dir_.path(), asked, true,
                                    [](std::size_t, std::vector<GitFileChange>) { return true; });
    // This sink takes everything, so the failure can come only from the request that git left
    // unanswered.
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("git diff-tree gave no delta for " + kA))
        << bad.error().message();
  }
}

}  // namespace
}  // namespace txq::git_import

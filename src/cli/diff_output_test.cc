/*
 * Checks the diff output byte for byte, from line splitting up to printer runs with real child
 * programs. The rendering functions are compared with literal strings, plain and coloured. The
 * printer tests use a fixture that points TMPDIR into a scratch directory, and a capture object
 * that swaps the process's standard streams for files. They make the call while capturing, finish
 * the capture and only then assert, because a failure message printed earlier would land in the
 * captured file. The entries left in TMPDIR afterwards show whether the temporary files were
 * removed.
 */
#include "cli/diff_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <set>

#include "platform/files.h"
#include "platform/testing/test_util.h"

namespace txq::cli {
namespace {

namespace fs = std::filesystem;
using model::StatusEntryState;
using platform::testing::ScratchDir;
using platform::testing::slurp;
using style::Style;

const Style kOn(true);
const Style kOff(false);

// Wraps text in an ANSI colour sequence and a reset. The codes used below are 1 bold, 2 dim, 31
// red, 32 green and 36 cyan.
std::string sgr(int code, std::string_view text) {
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

TEST(SplitDiffLines, LineEnds) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    // Owned by the case, so the views that split_diff_lines returns still point at live bytes when
    // they are compared.
    std::string text;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},  // only a "\r" before "\n" is dropped
      {"a\r\r\n", {"a\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_diff_lines(c.text), c.want) << c.text;
}

// Both ends are included: numbered_lines(1, 3) is "1\n2\n3\n".
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(RenderTextDiff, HunksAndNotices) {
  using Side = std::optional<std::string>;
  const std::string ten = numbered_lines(1, 10);
  std::string ten_changed = ten;
  ten_changed.replace(ten_changed.find("5\n"), 2, "five\n");
  struct Case {
    std::string name;
    Side old_side;
    Side new_side;
    std::string off;
    std::string on;
  };
  const std::vector<Case> cases = {
      {"added file", std::nullopt, "a\nb\n", "@@ -0,0 +1,2 @@\n+ a\n+ b\n",
       sgr(36, "@@ -0,0 +1,2 @@") + "\n" + sgr(32, "+ a") + "\n" + sgr(32, "+ b") + "\n"},
      {"deleted file", "a\nb", std::nullopt, "@@ -1,2 +0,0 @@\n- a\n- b\n",
       sgr(36, "@@ -1,2 +0,0 @@") + "\n" + sgr(31, "- a") + "\n" + sgr(31, "- b") + "\n"},
      {"change with three lines of context", ten, ten_changed,
       "@@ -2,7 +2,7 @@\n  2\n  3\n  4\n- 5\n+ five\n  6\n  7\n  8\n",
       sgr(36, "@@ -2,7 +2,7 @@") + "\n  2\n  3\n  4\n" + sgr(31, "- 5") + "\n" +
           sgr(32, "+ five") + "\n  6\n  7\n  8\n"},
      {"missing final line end is no difference", "a\nb", "a\nb\n", "", ""},
      {"CRLF and LF read alike", "a\r\nb\r\n", "a\nb\n", "", ""},
      {"last line without line end changed", "a\nb", "a\nc", "@@ -1,2 +1,2 @@\n  a\n- b\n+ c\n",
       sgr(36, "@@ -1,2 +1,2 @@") + "\n  a\n" + sgr(31, "- b") + "\n" + sgr(32, "+ c") + "\n"},
      {"equal", "x\n", "x\n", "", ""},
      {"empty file against none", std::nullopt, "", "", ""},
      {"binary grew", "\xff" + std::string(9, 'a'), "\xff" + std::string(11, 'a'),
       "  binary content differs (10 -> 12 byte(s))\n",
       sgr(2, "  binary content differs (10 -> 12 byte(s))") + "\n"},
      {"binary against none", std::nullopt, std::string("\x00\xfe", 2),
       "  binary content differs (0 -> 2 byte(s))\n",
       sgr(2, "  binary content differs (0 -> 2 byte(s))") + "\n"},
  };
  for (const Case& c : cases) {
    for (const auto& [style, want] : {std::pair{kOff, c.off}, std::pair{kOn, c.on}}) {
      // Made anew for each style, because render_text_diff appends and would otherwise add to the
      // earlier result.
      std::string out;
      ASSERT_TRUE(render_text_diff(out, c.old_side, c.new_side, style).ok()) << c.name;
      EXPECT_EQ(out, want) << c.name << (style.colour() ? " (colour)" : "");
    }
  }
}

TEST(RenderTextDiff, FarApartChangesMakeSeparateHunks) {
  std::string before = numbered_lines(1, 20);
  std::string after = "0\n" + before;
  after.replace(after.find("\n20\n"), 4, "\n");
  std::string out;
  ASSERT_TRUE(render_text_diff(out, before, after, kOff).ok());
  EXPECT_EQ(out,
            "@@ -1,3 +1,4 @@\n+ 0\n  1\n  2\n  3\n"
            "@@ -17,4 +18,3 @@\n  17\n  18\n  19\n- 20\n");
}

TEST(DiffHeader, BoldWordAndPathColouredCode) {
  // A space in a path is shown as it is, without quotes around the path.
  EXPECT_EQ(render_diff_header("src/a b", StatusEntryState::Modified, kOff), "diff  M  src/a b\n");
  EXPECT_EQ(render_diff_header("x", StatusEntryState::Added, kOn),
            sgr(1, "diff") + "  " + sgr(32, "A") + "  " + sgr(1, "x") + "\n");
  EXPECT_EQ(render_diff_header("x", StatusEntryState::Deleted, kOn),
            sgr(1, "diff") + "  " + sgr(31, "D") + "  " + sgr(1, "x") + "\n");
}

TEST(DiffHeader, StoredPathsNeverReachTheTerminalRaw) {
  // A path from another clone may hold anything a file name can: the header shows it escaped.
  struct Case {
    std::string path, shown;
  };
  const Case cases[] = {
      {"a\x1b[2Jb", "a\\u{1b}[2Jb"},
      {"line\nbreak", "line\\nbreak"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_diff_header(c.path, StatusEntryState::Modified, kOff),
              "diff  M  " + c.shown + "\n")
        << c.shown;
  }
}

TEST(DiffHeader, FallbackWarningQuotesTheProgram) {
  // Quotes and the backslash in the program's name come out escaped, while the error text is
  // inserted as given, with its own parentheses.
  EXPECT_EQ(render_external_diff_fallback("my \"diff\"\\", "boom (os error 2)", kOff),
            "  external diff \"my \\\"diff\\\"\\\\\" failed (boom (os error 2)); falling back to "
            "built-in\n");
  EXPECT_EQ(render_external_diff_fallback("d", "e", kOn),
            sgr(2, "  external diff \"d\" failed (e); falling back to built-in") + "\n");
}

TEST(DiffNameForm, KeepsLettersAndDigitsAndCapsTheLength) {
  EXPECT_EQ(diff_name_form("src/main file.rs"), "src_main_file_rs");
  // The two-byte and three-byte characters each give a single "_": one, "t", one, then one each
  // for "/" and the next character, "9", and one for the dot. The literal is split before the 9
  // because a hex escape would take that digit in.
  EXPECT_EQ(diff_name_form("\xc3\xa9t\xc3\xa9/\xe2\x82\xac"
                           "9.txt"),
            "_t___9_txt");
  EXPECT_EQ(diff_name_form(""), "");

  // Both forms would be 206 characters long and share their first 201, so the cut to 79 leaves
  // only letters "d" and the names can differ in the hash alone.
  const std::string deep_a = std::string(200, 'd') + "/a.txt";
  const std::string deep_b = std::string(200, 'd') + "/b.txt";
  const std::string a = diff_name_form(deep_a);
  const std::string b = diff_name_form(deep_b);
  EXPECT_EQ(a.size(), kMaxDiffNameForm);
  EXPECT_TRUE(a.starts_with(std::string(79, 'd') + "_")) << a;
  // The digits start after 79 kept characters and the "_", and 80 + 16 gives the limit of 96.
  EXPECT_TRUE(std::regex_match(a.substr(80), std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
  // A form exactly at the limit stays as it is.
  EXPECT_EQ(diff_name_form(std::string(kMaxDiffNameForm, 'x')), std::string(kMaxDiffNameForm, 'x'));
}

// Redirects standard output and error into files for the life of the object, so that what the
// printer and its child programs write can be compared. Nothing may assert while it is active.
class CapturedStreams {
 public:
  explicit CapturedStreams(const fs::path& dir) : dir_(dir) {
    // Flushed before the switch, so that text already buffered goes to the real streams and not
    // into the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    redirect(STDOUT_FILENO, dir_ / "captured.out");
    redirect(STDERR_FILENO, dir_ / "captured.err");
  }
  // Covers a scope left without finish; after finish it does nothing.
  ~CapturedStreams() { restore(); }

  // Restores the streams and returns what was written to them.
  std::pair<std::string, std::string> finish() {
    // Must come before the reads: it flushes what stdio still holds into the files.
    restore();
    return {slurp(dir_ / "captured.out"), slurp(dir_ / "captured.err")};
  }

 private:
  static void redirect(int target, const fs::path& file) {
    // O_CLOEXEC stays with this descriptor. The copy dup2 makes on the target does not carry it,
    // so child programs inherit the redirected stream. O_TRUNC drops what an earlier capture in
    // the same directory left.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }
  void restore() {
    // A saved descriptor of -1 marks the streams as restored, which lets finish and the destructor
    // both call this.
    if (saved_out_ < 0) return;
    // Flushed while the streams still point at the files; after the dup2 calls the buffered text
    // would go to the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

  fs::path dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A scratch directory with TMPDIR pointing at its "tmp" for the test's duration.
class DiffPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) old_tmpdir_ = old;
    ASSERT_TRUE(platform::create_dir(tmp()).ok());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would see the scratch path. An
    // unset variable is unset again rather than left empty.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path tmp() const { return scratch_ / "tmp"; }
  // A set of names, so that comparisons do not depend on the order in which the directory is read.
  std::set<std::string> tmp_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.insert(e.path().filename().string());
    return out;
  }
  // Writes an executable shell script and returns its path.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = scratch_ / name;
    // EXPECT rather than ASSERT, since a fatal GoogleTest assertion needs a function that returns
    // void.
    EXPECT_TRUE(platform::write_atomic(path, "#!/bin/sh\n" + body).ok());
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }

  ScratchDir scratch_;
  std::optional<std::string> old_tmpdir_;
};

// The path has a slash, a space and a dot, all of which turn into "_" in the temporary names.
const DiffEntry kModified{"src/main file.rs", StatusEntryState::Modified, "one\ntwo\nthree\n",
                          "one\nTWO\nthree\n"};
const DiffEntry kAdded{"new.txt", StatusEntryState::Added, std::nullopt, "fresh\n"};
const DiffEntry kDeleted{"old.txt", StatusEntryState::Deleted, "stale\n", std::nullopt};

// The context of three lines reaches past both ends of this file, so the hunk covers all of it.
constexpr std::string_view kModifiedBuiltIn =
    "diff  M  src/main file.rs\n@@ -1,3 +1,3 @@\n  one\n- two\n+ TWO\n  three\n";
// The built-in header writes the count even when it is 1, unlike the "@@ -1 +0,0 @@" of diff -u
// further down.
constexpr std::string_view kAddedBuiltIn = "diff  A  new.txt\n@@ -0,0 +1,1 @@\n+ fresh\n";

TEST_F(DiffPrinterTest, BuiltInDiffNeedsNoTemporaryFiles) {
  std::vector<DiffEntry> entries = {kModified, kAdded};
  CapturedStreams captured(scratch_.path());
  tessal_core::Status status = print_diff_entries(entries, kOff, std::nullopt);
  auto [out, err] = captured.finish();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(out, std::string(kModifiedBuiltIn) + std::string(kAddedBuiltIn));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(DiffPrinterTest, BlankCommandIsAUsageErrorAfterTheHeader) {
  std::vector<DiffEntry> entries = {kAdded};
  CapturedStreams captured(scratch_.path());
  // Besides a tab and spaces the command holds U+3000, the ideographic space, as three bytes; it
  // counts as white space too, so no word is left.
  tessal_core::Status status = print_diff_entries(entries, kOff, " \t\xe3\x80\x80 ");
  auto [out, err] = captured.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "external diff command is empty");
  EXPECT_EQ(tessal_core::errors::error_code(status.error()), tessal_core::errors::ErrorCode::Usage);
  // The header is out already, because the command is split only after it was written.
  EXPECT_EQ(out, "diff  A  new.txt\n");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(DiffPrinterTest, MissingProgramFallsBackForEveryPath) {
  std::vector<DiffEntry> entries = {kModified, kAdded};
  CapturedStreams captured(scratch_.path());
  tessal_core::Status status =
      print_diff_entries(entries, kOff, "txq-no-such-diff-program --side-by-side");
  auto [out, err] = captured.finish();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(out, std::string(kModifiedBuiltIn) + std::string(kAddedBuiltIn));
  // Names only the first word of the command; the option is not part of the warning.
  const std::string warning =
      "  external diff \"txq-no-such-diff-program\" failed (No such file or directory (os error "
      "2)); falling back to built-in\n";
  // Twice, because the program is tried again for the second path: a failed start does not switch
  // the printer to the built-in diff for good.
  EXPECT_EQ(err, warning + warning);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(DiffPrinterTest, RunsDiffUOnTheTwoVersions) {
  // Without this check a missing diff would show up only as a puzzling mismatch caused by the
  // fallback.
  if (!platform::testing::have_program("diff")) GTEST_FAIL() << "no diff program";
  std::vector<DiffEntry> entries = {kModified, kDeleted};
  CapturedStreams captured(scratch_.path());
  tessal_core::Status status = print_diff_entries(entries, kOff, "diff -u");
  auto [out, err] = captured.finish();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(err, "");  // diff's exit status 1 is no failure
  // The header, then diff's own output for the same path, in that order.
  const std::regex want(
      "diff  M  src/main file\\.rs\n"
      "--- [^\n]*/txq-diff-[0-9]+-src_main_file_rs\\.before\t[^\n]*\n"
      "\\+\\+\\+ [^\n]*/txq-diff-[0-9]+-src_main_file_rs\\.after\t[^\n]*\n"
      "@@ -1,3 \\+1,3 @@\n one\n-two\n\\+TWO\n three\n"
      "diff  D  old\\.txt\n"
      "--- [^\n]*\\.before\t[^\n]*\n\\+\\+\\+ [^\n]*\\.after\t[^\n]*\n"
      "@@ -1 \\+0,0 @@\n-stale\n");
  // The pattern must cover the whole output. The directory, the time in the names and the dates
  // after the tab change from run to run, so they are left open. Header and child output keep
  // their order because both write through the same open file and share its offset.
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(DiffPrinterTest, TemporaryFilesArePrivateAndRemoved) {
  // Kept beside "tmp", not in it, so that the record does not appear among the entries counted
  // below.
  const fs::path record = scratch_ / "record";
  // Records its arguments, the modes and types of the directory and the two files, and copies of
  // them, then fails: an exit status is not a failure of the diff.
  const fs::path program =
      script("record-diff", "r=" + record.string() +
                                "\n"
                                "echo \"$#:$1\" >> \"$r\"\n"
                                "echo \"$2\" >> \"$r\"\n"
                                "echo \"$3\" >> \"$r\"\n"
                                "stat -c '%a %F' \"$(dirname \"$2\")\" \"$2\" \"$3\" >> \"$r\"\n"
                                "cat \"$2\" \"$3\" >> \"$r\"\n"
                                "exit 3\n");
  std::vector<DiffEntry> entries = {kAdded};
  std::string out, err;
  // Declared outside the block, because the directory's name is needed after the printer that made
  // it is gone.
  std::set<std::string> during_printer;
  {
    // The doubled and the trailing space add no words: the script gets the flag and two paths,
    // which it records as "3:--flag".
    DiffPrinter printer(kOff, program.string() + "  --flag ");
    CapturedStreams captured(scratch_.path());
    tessal_core::Status status = printer.print_diff_entry(kAdded);
    std::tie(out, err) = captured.finish();
    ASSERT_TRUE(status.ok()) << status.error().message();
    // The private directory stays until the printer goes, but the files are gone.
    during_printer = tmp_entries();
    ASSERT_EQ(during_printer.size(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp() / *during_printer.begin()));
  }
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_EQ(out, "diff  A  new.txt\n");
  EXPECT_EQ(err, "");

  const std::string dir = (tmp() / *during_printer.begin()).string();
  // The added entry has no old bytes, so its ".before" is an empty regular file and the recorded
  // content is "fresh" alone. The modes are 700 for the directory and 600 for both files.
  const std::regex want("3:--flag\n" + dir + "/txq-diff-[0-9]+-new_txt\\.before\n" + dir +
                        "/txq-diff-[0-9]+-new_txt\\.after\n"
                        "700 directory\n"
                        "600 regular empty file\n"
                        "600 regular file\n"
                        "fresh\n");
  const std::string recorded = slurp(record);
  EXPECT_TRUE(std::regex_match(recorded, want)) << recorded;
  EXPECT_TRUE(std::regex_match(*during_printer.begin(), std::regex("txq-diff-[A-Za-z0-9]{6}")));
}

TEST_F(DiffPrinterTest, PlantedLinksInTheSharedDirectoryAreNotFollowed) {
  // Someone plants the names a predictable scheme would use in the shared temporary directory.
  const fs::path victim = scratch_ / "victim";
  ASSERT_TRUE(platform::write_atomic(victim, "untouched").ok());
  const std::int64_t now = std::time(nullptr);
  // Four times, from one second before to two after, with two suffixes each give eight links. The
  // range allows for the clock moving on between planting them and the run.
  for (std::int64_t t = now - 1; t <= now + 2; ++t) {
    for (const char* suffix : {".before", ".after"}) {
      const std::string name = "txq-diff-" + std::to_string(t) + "-new_txt" + suffix;
      ASSERT_EQ(::symlink(victim.c_str(), (tmp() / name).c_str()), 0);
    }
  }
  const std::set<std::string> planted = tmp_entries();
  // The program does nothing, so a change to the victim could come only from the printer's own
  // writes.
  const fs::path program = script("quiet-diff", "exit 0\n");
  std::vector<DiffEntry> entries = {kAdded};
  CapturedStreams captured(scratch_.path());
  tessal_core::Status status = print_diff_entries(entries, kOff, program.string());
  // The captured text is not needed; the call puts the streams back before the assertions.
  captured.finish();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(slurp(victim), "untouched");
  // Equal sets show both that the planted links are still there and that the printer's own
  // directory is gone.
  EXPECT_EQ(tmp_entries(), planted);
}

TEST_F(DiffPrinterTest, UnusableTemporaryDirectoryFailsTheCall) {
  ::setenv("TMPDIR", (scratch_ / "absent").c_str(), 1);
  std::vector<DiffEntry> entries = {kAdded};
  CapturedStreams captured(scratch_.path());
  tessal_core::Status status = print_diff_entries(entries, kOff, "diff -u");
  auto [out, err] = captured.finish();
  ASSERT_FALSE(status.ok());
  // The name still ends in the X's: no directory was made, and the error quotes the pattern.
  EXPECT_EQ(status.error().message(),
            "failed to create " + (scratch_ / "absent" / "txq-diff-XXXXXX").string());
  // Only the header: a failure to set up the directory ends the call, and the built-in diff steps
  // in only for the program's own failure to run.
  EXPECT_EQ(out, "diff  A  new.txt\n");
}

}  // namespace
}  // namespace txq::cli

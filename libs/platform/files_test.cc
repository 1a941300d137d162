/*
 * Checks atomic replacement, durable appending, file stamps, reads and directory creation against
 * real files, down to the exact error texts. Tests that run in this process call the functions on
 * scratch directories and then read back contents, modes and directory listings. Tests of failing
 * system calls run a helper program under strace instead, because the fault has to be injected
 * into another process; they judge it by exit status, standard error and what is left on disk. A
 * listing that holds just the target shows that no temporary file stayed behind. The last part
 * checks the JSON form of a stamp, whose time is wider than 64 bits.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/schema.h"
#include "platform/testing/test_util.h"

namespace txq::platform {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::slurp;
using ::testing::StartsWith;

// The macro must expand to a string literal, since it initializes an array. It is the program
// strace starts, called with a mode, a path and the contents.
constexpr char kHelper[] = TXQ_PLATFORM_TEST_HELPER;

// Puts a newline after each cause, so comparing the whole text also catches an extra, missing or
// reordered cause. An error without causes gives an empty string.
std::string causes_text(const Error& e) {
  std::string out;
  for (const auto& c : e.causes()) out += c + "\n";
  return out;
}

// Whether a name is a temporary sibling of target ("target.tmp-" and a version-4 UUID in
// hyphenated lower-case form).
bool is_temp_of(const std::string& name, const std::string& target) {
  const std::string prefix = target + ".tmp-";
  if (!name.starts_with(prefix)) return false;
  const std::string uuid = name.substr(prefix.size());
  // In this pattern x stands for a lower-case hex digit and v for the variant digit; the other
  // characters, the hyphens and the version digit 4, must match as they are.
  const std::string shape = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  // Equal lengths keep uuid[i] in range in the loop and rule out trailing characters.
  if (uuid.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = uuid[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (shape[i]) {
      case 'x':
        if (!hex) return false;
        break;
      case 'v':  // the variant: 10xx
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

TEST(TempSibling, NamesTargetWithRandomUuidSuffix) {
  auto a = temp_sibling("/store/config.json");
  auto b = temp_sibling("/store/config.json");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->parent_path(), "/store");
  EXPECT_TRUE(is_temp_of(a->filename().string(), "config.json")) << *a;
  // The 36 is 32 hex digits plus 4 hyphens.
  EXPECT_EQ(a->filename().string().size(), std::string("config.json.tmp-").size() + 36);
  // Two names for the same target must differ, or two writers at work at once could meet in one
  // temporary file.
  EXPECT_NE(*a, *b);
  auto rel = temp_sibling("config.json");
  ASSERT_TRUE(rel.ok());
  // A bare name stays relative: no directory is put in front of it, so the sibling still lies
  // beside its target.
  EXPECT_TRUE(rel->parent_path().empty());
}

TEST(TempSibling, RefusesPathsWithoutFileName) {
  // An empty filename() is not the whole rule: std::filesystem gives "" for "store/", but ".." for
  // "store/.." and "." for ".", and these must be refused too.
  for (const char* p : {"", "/", "store/", "store/..", "."}) {
    auto r = temp_sibling(p);
    ASSERT_FALSE(r.ok()) << p;
    // The path is put in as given, so for the empty path the message starts with the space.
    EXPECT_EQ(r.error().message(), std::string(p) + " has no file name");
    EXPECT_FALSE(write_atomic(p, "x").ok()) << p;
  }
}

TEST(WriteAtomic, ReplacesContentAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, "{\n  \"format\": 4\n}").ok());
  EXPECT_EQ(slurp(target), "{\n  \"format\": 4\n}");
  // Empty content is a real replacement that leaves a file of length zero, unlike an empty append,
  // which does nothing.
  ASSERT_TRUE(write_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  ASSERT_TRUE(write_atomic_cache(target, "cache").ok());
  EXPECT_EQ(slurp(target), "cache");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"config.json"});
}

// Pieces asked for one at a time: each is written in order as it comes, and one that cannot be
// made fails the write with its own error, the old file kept and no temporary left behind.
TEST(WriteAtomic, PiecesMadeWhileWritingEitherAllLandOrNone) {
  ScratchDir dir;
  const auto target = dir / "index.json";
  ASSERT_TRUE(write_atomic_cache(target, "old").ok());
  // Records each index the writer asks for, which shows the order and that no piece is requested
  // twice.
  std::vector<std::size_t> asked;
  // The empty piece in the middle must add nothing and must not be taken for the end: the pieces
  // after it still have to arrive.
  const std::vector<std::string> texts = {"[", "1,2", "", ",3", "]"};
  ASSERT_TRUE(
      write_atomic_cache(target, texts.size(), [&](std::size_t k) -> Result<std::string_view> {
        asked.push_back(k);
        // The view points into texts, which outlives the call, so nothing the writer reads can
        // dangle.
        return std::string_view(texts[k]);
      }).ok());
  EXPECT_EQ(slurp(target), "[1,2,3]");
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  asked.clear();
  const Status failed =
      write_atomic_cache(target, texts.size(), [&](std::size_t k) -> Result<std::string_view> {
        asked.push_back(k);
        // By now "[" and "1,2" have been handed over, so the failure comes with part of the new
        // content already produced.
        if (k == 2) return Error("failed to format part 2");
        return std::string_view(texts[k]);
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to format part 2");
  // The indexes stop at 2: once a piece fails, pieces 3 and 4 are not asked for.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(slurp(target), "[1,2,3]");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"index.json"});

  // Handed to a sink as they are made: the same, a failure after some were written included.
  ASSERT_TRUE(write_atomic_cache(target, [](const AtomicSink& write) -> Status {
                TRY(write("[4"));
                return write(",5]");
              }).ok());
  EXPECT_EQ(slurp(target), "[4,5]");
  const Status stopped = write_atomic_cache(target, [](const AtomicSink& write) -> Status {
    TRY(write("[6"));
    return Error("failed to format the rest");
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "failed to format the rest");
  EXPECT_EQ(slurp(target), "[4,5]");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"index.json"});
}

TEST(WriteAtomic, CreatesWithRequestedModeUnderUmask) {
  ScratchDir dir;
  // The umask belongs to the whole process and is taken off the mode of new files, so it is fixed
  // here to make the expected modes independent of the environment, and put back after the writes.
  mode_t old = umask(022);
  ASSERT_TRUE(write_atomic(dir / "secret", "key", {kSecretFileMode, true}).ok());
  ASSERT_TRUE(write_atomic(dir / "plain", "text").ok());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "secret").c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission and special
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir / "plain").c_str(), &st), 0);
  // With umask 022 a requested 0666 and a requested 0644 both end as 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteAtomic, FailuresNameTheRightPathAndLeaveTargetAlone) {
  ScratchDir dir;
  // Missing directory: nothing can be created, the temporary path is named.
  auto missing = write_atomic(dir / "gone" / "config.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to create " + (dir / "gone").string()));
  // The message ends with the temporary path, so reading the whole message as a path and taking
  // its last component gives the temporary name.
  EXPECT_TRUE(is_temp_of(std::filesystem::path(missing.error().message()).filename().string(),
                         "config.json"));
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  auto missing_cache = write_atomic_cache(dir / "gone" / "index.json", "x");
  ASSERT_FALSE(missing_cache.ok());
  // The cache variant words the same missing directory differently, as a failure to write.
  EXPECT_THAT(missing_cache.error().message(), StartsWith("failed to write "));

  // The target is a non-empty directory: the rename fails, the target is named, and the
  // temporary file is gone.
  const auto target = dir / "state";
  ASSERT_TRUE(create_dir(target).ok());
  ASSERT_TRUE(write_atomic(target / "inside", "keep").ok());
  // A file cannot be renamed over a directory, so this write gets as far as the last step and must
  // clean up its finished temporary file.
  auto replace = write_atomic(target, "new");
  ASSERT_FALSE(replace.ok());
  EXPECT_EQ(replace.error().message(), "failed to replace " + target.string());
  // The number itself is left open; what counts is that the system's error is carried along.
  EXPECT_NE(replace.error().os_errno(), 0);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"state"});
  EXPECT_EQ(slurp(target / "inside"), "keep");
}

// ---- Fault injection through strace ------------------------------------------------------------

class InjectedFault : public ::testing::Test {
 protected:
  // A missing strace fails the test rather than skipping it, and a fatal failure in SetUp keeps
  // the test body from running.
  void SetUp() override {
    if (!testing::have_program("strace")) GTEST_FAIL() << "strace is not installed";
  }

  // Runs the helper under strace with the given injections; strace's own trace is discarded.
  Output run_helper(const std::vector<std::string>& injections,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = testing::strace_command();
    // strace writes its trace to standard error by default, where it would mix with the helper's
    // messages, and the tests match those from their first character.
    argv.insert(argv.end(), {"-o", "/dev/null"});
    for (const auto& inj : injections) {
      argv.push_back("-e");
      argv.push_back("inject=" + inj);
    }
    // The program must follow the strace options, because strace takes what comes after it as the
    // program's own arguments.
    argv.push_back(kHelper);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_captured(argv);
  }

  ScratchDir dir_;
};

TEST_F(InjectedFault, AtomicWriteKeepsOldFileAndRemovesTemporary) {
  struct Case {
    const char* injection;
    const char* mode;
    const char* message_prefix;  // then the path named
    // Creating, writing and syncing work on the temporary file, so their errors name it; a failed
    // rename names the target.
    bool names_temp;
    const char* cause;
  };
  // With when=1 the fault hits just the first matching call, so later writes of the helper, such
  // as its error report, go through. Without it every matching call fails.
  const Case cases[] = {
      // The first write of the helper is the file's content.
      {"write:error=ENOSPC:when=1", "atomic", "failed to write ", true,
       "No space left on device (os error 28)"},
      {"write:error=EIO:when=1", "atomic-cache", "failed to write ", true,
       "Input/output error (os error 5)"},
      {"fdatasync:error=EIO", "atomic", "failed to sync ", true, "Input/output error (os error 5)"},
      {"fdatasync:error=EIO", "atomic-secret", "failed to sync ", true,
       "Input/output error (os error 5)"},
      {"rename:error=EXDEV", "atomic", "failed to replace ", false,
       "Invalid cross-device link (os error 18)"},
  };
  const auto target = dir_ / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.injection) + " " + c.mode);
    // Rewritten for each case, so that one case's outcome cannot pass for the next one's starting
    // state.
    ASSERT_TRUE(write_atomic(target, "old contents").ok());
    Output out = run_helper({c.injection}, {c.mode, target.string(), "new contents"});
    EXPECT_EQ(out.status.code, 1) << out.err;
    // The temporary name ends in a random UUID, so the comparison stops after ".tmp-".
    EXPECT_THAT(out.err, StartsWith(std::string(c.message_prefix) +
                                    (c.names_temp ? target.string() + ".tmp-" : target.string())));
    EXPECT_THAT(out.err, HasSubstr(std::string("caused by: ") + c.cause));
    EXPECT_EQ(slurp(target), "old contents");
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"config.json"});
  }
}

// A cache that finds no room is left as it was: its reader goes on without it.
TEST_F(InjectedFault, ACacheWriteWithoutRoomKeepsTheOldFileAndSucceeds) {
  const auto target = dir_ / "config.json";
  ASSERT_TRUE(write_atomic(target, "old contents").ok());
  // The same fault makes the "atomic" mode exit with 1, and a cache write that meets EIO fails as
  // well; a full disk is the case forgiven here. Success from a cache write therefore does not
  // prove that the new contents are in place.
  Output out = run_helper({"write:error=ENOSPC:when=1"}, {"atomic-cache", target.string(), "new"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(slurp(target), "old contents");
  EXPECT_EQ(dir_.entries(), std::set<std::string>{"config.json"});
}

TEST_F(InjectedFault, FailedDirectorySyncAfterRenameIsNotAFailure) {
  // The file itself is flushed with fdatasync; fsync here hits only the directory.
  const auto target = dir_ / "config.json";
  Output out = run_helper({"fsync:error=EIO"}, {"atomic", target.string(), "new"});
  // By the time the directory is synced the rename has already put the new file in place. An error
  // here would suggest that the old state still stands, as it does after the other failures.
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(dir_.entries(), std::set<std::string>{"config.json"});
}

TEST_F(InjectedFault, DurableWriteFlushesFileBeforeRenameAndDirectoryAfter) {
  // The order of the calls is what makes the replacement survive a crash; the mode must be set
  // by the exclusive creation itself, never by a later chmod.
  const auto target = dir_ / "keychain.json";
  ScratchDir trace_dir;
  const auto trace = trace_dir / "trace";
  // The command is put together here because run_helper throws the trace away, and this test reads
  // it.
  std::vector<std::string> argv = testing::strace_command();
  argv.insert(argv.end(),
              {"-o", trace.string(), "-e",
               "trace=openat,fdatasync,fsync,rename,renameat,renameat2,chmod,fchmod,fchmodat",
               kHelper, "atomic-secret", target.string(), "secret"});
  Output out = testing::run_captured(argv);
  ASSERT_EQ(out.status.code, 0) << out.err;
  std::string log = slurp(trace);
  const std::string tmp_open = "keychain.json.tmp-";
  // The temporary name first appears in the openat call that creates it. The text from there to
  // the end of the line holds the flags and the mode.
  size_t open_at = log.find(tmp_open);
  ASSERT_NE(open_at, std::string::npos) << log;
  std::string open_line = log.substr(open_at, log.find('\n', open_at) - open_at);
  EXPECT_THAT(open_line, HasSubstr("O_CREAT|O_EXCL"));
  EXPECT_THAT(open_line, HasSubstr("0600"));
  // The one substring covers chmod, fchmod and fchmodat.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("chmod")));
  size_t datasync = log.find("fdatasync(");
  // Matches rename, renameat and renameat2 alike, so the test does not depend on which of them is
  // used.
  size_t rename = log.find("rename");
  // The search starts at the rename, so an earlier fsync could not pass for the directory's.
  // "fdatasync(" does not contain "fsync(", so the file's own flush is not mistaken for it either.
  size_t dirsync = log.find("fsync(", rename);
  ASSERT_NE(datasync, std::string::npos) << log;
  ASSERT_NE(rename, std::string::npos) << log;
  ASSERT_NE(dirsync, std::string::npos) << log;
  // The trace lists calls in the order they were made, so offsets in the log can be compared as
  // points in time: create, flush the file, rename, flush the directory.
  EXPECT_LT(open_at, datasync);
  EXPECT_LT(datasync, rename);
  EXPECT_LT(rename, dirsync);
}

TEST_F(InjectedFault, FailedAppendCutsTheLogBack) {
  struct Case {
    const char* injection;
    const char* message;
    const char* cause;
  };
  // The two faults stop the append at different points. In the second, the 14 new bytes already
  // follow the 26 old ones, so the file has to be cut from 40 bytes back to 26. There when=1 fails
  // just the first flush and lets later ones through.
  const Case cases[] = {
      {"write:error=ENOSPC:when=1", "failed to append to ",
       "No space left on device (os error 28)"},
      // The bytes reached the file before the flush failed; they must not stay.
      {"fdatasync:error=EIO:when=1", "failed to sync ", "Input/output error (os error 5)"},
  };
  const auto log = dir_ / "000000.txqs";
  const std::string existing = "{\"record_type\":\"content\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    ASSERT_TRUE(write_atomic(log, existing).ok());
    Output out = run_helper({c.injection}, {"append", log.string(), "{\"torn\":true}\n"});
    EXPECT_EQ(out.status.code, 1) << out.err;
    // The newline right after the path shows that the message ends there and that the causes start
    // on a line of their own.
    EXPECT_THAT(out.err, StartsWith(std::string(c.message) + log.string() + "\n"));
    EXPECT_THAT(out.err, HasSubstr(std::string("caused by: ") + c.cause));
    EXPECT_EQ(slurp(log), existing);
  }
}

// ---- Appending in process ----------------------------------------------------------------------

TEST(AppendDurable, AppendsCreatesAndSkipsEmpty) {
  ScratchDir dir;
  const auto log = dir / "segments.txqs";
  ASSERT_TRUE(append_durable(log, "").ok());
  EXPECT_FALSE(std::filesystem::exists(log));  // an empty append creates nothing
  ASSERT_TRUE(append_durable(log, "a\n").ok());
  ASSERT_TRUE(append_durable(log, "b\nc\n").ok());
  EXPECT_EQ(slurp(log), "a\nb\nc\n");

  // Appending creates a missing file but not a missing directory.
  auto bad = append_durable(dir / "no" / "log", "x\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to open " + (dir / "no" / "log").string());
  EXPECT_EQ(bad.error().os_errno(), ENOENT);
}

// ---- Stamps and reads --------------------------------------------------------------------------

TEST(FileStamp, LengthAndNanosecondTime) {
  ScratchDir dir;
  const auto file = dir / "f";
  ASSERT_TRUE(write_atomic(file, "12345").ok());

  struct Case {
    time_t sec;
    long nsec;
    unsigned __int128 want;
  };
  // In the first case 1700000000 seconds times 1000000000 plus 987654321 gives
  // 1700000000987654321. In the second the total is negative, which an unsigned stamp cannot hold,
  // so it becomes 0 and the 5 nanoseconds are dropped too.
  const Case cases[] = {
      {1700000000, 987654321, static_cast<unsigned __int128>(1700000000987654321ull)},
      {-86400, 5, 0},  // before the epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<long long>(c.sec));
    // utimensat takes the access time first and the modification time second; the stamp is made
    // from the second.
    timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto stamp = file_stamp(file);
    ASSERT_TRUE(stamp.ok());
    EXPECT_EQ(stamp->len, 5u);
    EXPECT_TRUE(stamp->modified_ns == c.want);
  }

  // Times past the year 2554 need more than 64 bits of nanoseconds; not every file system can
  // hold them, so this one is built by hand.
  struct stat st = {};
  st.st_size = 7;
  st.st_mtim = {20000000000, 123};
  FileStamp far = file_stamp_of(st);
  // The cast comes before the multiplication so that the product is formed in 128 bits:
  // 20000000000 times 1000000000 is 2e19, above the 64-bit limit of about 1.84e19.
  EXPECT_TRUE(far.modified_ns == static_cast<unsigned __int128>(20000000000) * 1000000000u + 123);
  EXPECT_GT(static_cast<std::uint64_t>(far.modified_ns >> 64), 0u);
}

TEST(FileStamp, LinksAndMissingFiles) {
  ScratchDir dir;
  ASSERT_TRUE(write_atomic(dir / "target", "0123456789").ok());
  // The link holds the bare text "target", which the system resolves from the link's own
  // directory.
  std::filesystem::create_symlink("target", dir / "link");
  auto followed = file_stamp(dir / "link");
  auto own = file_stamp_no_follow(dir / "link");
  ASSERT_TRUE(followed.ok() && own.ok());
  EXPECT_EQ(followed->len, 10u);
  // The size of a symbolic link is the length of the path it holds, 6 here, against the 10 bytes
  // of the file it leads to.
  EXPECT_EQ(own->len, std::string("target").size());
  EXPECT_TRUE(*followed == *file_stamp(dir / "target"));

  auto missing = file_stamp(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to stat " + (dir / "missing").string());
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST(ReadFile, WholeLengthAndRanges) {
  ScratchDir dir;
  const auto file = dir / "log";
  ASSERT_TRUE(write_atomic(file, "0123456789").ok());
  EXPECT_EQ(slurp(file), "0123456789");
  EXPECT_EQ(*file_length(file), 10u);
  EXPECT_EQ(*read_file_prefix(file, 4), "0123");
  EXPECT_EQ(*read_file_range(file, 6, 4), "6789");
  // An empty range at the very end is valid: offset 10 plus length 0 does not go past the 10
  // bytes.
  EXPECT_EQ(*read_file_range(file, 10, 0), "");

  // 6 plus 5 is 11, one byte past the end. The call must fail rather than hand back the 4 bytes
  // there are, so a caller can rely on getting the full length it asked for.
  auto short_read = read_file_range(file, 6, 5);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "failed to read " + file.string());
  EXPECT_EQ(causes_text(short_read.error()), "unexpected end of file\n");

  for (auto r : {read_file(dir / "missing"), read_file_prefix(dir / "missing", 1)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read " + (dir / "missing").string());
    EXPECT_EQ(causes_text(r.error()), "No such file or directory (os error 2)\n");
  }
  auto dir_read = read_file(dir.path());
  ASSERT_FALSE(dir_read.ok());
  // Linux lets a directory be opened for reading and refuses the read itself, so this error comes
  // from a later step than the missing file's.
  EXPECT_EQ(dir_read.error().os_errno(), EISDIR);
  EXPECT_FALSE(file_length(dir / "missing").ok());
}

TEST(ReadFile, WholeFilesAroundBufferSizes) {
  ScratchDir dir;
  // Lengths at and next to 16 and 65536, plus an empty file and one longer than three times 65536,
  // so that an error at a buffer's edge shows up as a lost or repeated byte.
  for (std::size_t len : {0u, 1u, 15u, 16u, 65535u, 65536u, 65537u, 200003u}) {
    std::string bytes(len, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks whose size
    // is a power of two. Byte 0 is 0 while byte 65536 is 12, so a block read twice or put in the
    // wrong place changes the result.
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    const auto file = dir / ("f" + std::to_string(len));
    ASSERT_TRUE(write_atomic(file, bytes).ok());
    auto text = read_file(file);
    auto raw = read_file_bytes(file);
    ASSERT_TRUE(text.ok() && raw.ok()) << len;
    EXPECT_EQ(*text, bytes) << len;
    EXPECT_EQ(std::string(raw->begin(), raw->end()), bytes) << len;
  }
  EXPECT_EQ(read_file_bytes(dir / "missing").error().message(),
            "failed to read " + (dir / "missing").string());
}

TEST(ReadFile, RegularFileNoFollowRefusesLinksAndSpecialFiles) {
  ScratchDir dir;
  const auto file = dir / "f";
  ASSERT_TRUE(write_atomic(file, "bytes").ok());
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a read
  // that waited for one would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string want;  // the bytes, or "ERR " and the message
  } cases[] = {
      {file, "bytes"},
      {dir / "link", "ERR failed to open " + (dir / "link").string()},
      {dir / "fifo", "ERR " + (dir / "fifo").string() + " is not a regular file"},
      {dir.path(), "ERR " + dir.path().string() + " is not a regular file"},
      {dir / "missing", "ERR failed to open " + (dir / "missing").string()},
  };
  // A link is refused at the open, even though it leads to a regular file; the FIFO and the
  // directory are refused by their type, with a different message.
  for (const auto& c : cases) {
    struct stat st {};
    auto r = read_regular_file_no_follow(c.path, st);
    if (c.want.starts_with("ERR ")) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.want.substr(4));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
      // On success st describes the file that was read, so the caller needs no second stat, which
      // could see another file under the same name.
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.want.size());
    }
  }
}

TEST(ReadToEnd, AppendsWhatAPipeHoldsAfterWhatIsThere) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  // Nobody reads while this is written, so it must fit into the pipe's buffer (65536 bytes by
  // default on Linux) or write_all would block forever.
  const std::string sent(40000, 'p');
  ASSERT_TRUE(write_all(fds[1], sent).ok());
  ::close(fds[1]);
  std::vector<std::uint8_t> out{'a', 'b'};
  // The read ends when the pipe reports end of file, which needs the write end closed first; with
  // it open the call would wait for more. The two bytes already in out must stay in front.
  ASSERT_TRUE(read_to_end(read_end.get(), out).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "ab" + sent);
}

// ---- Directories -------------------------------------------------------------------------------

TEST(CreateDir, NestedWithModeExistingAndConflicts) {
  ScratchDir dir;
  mode_t old = umask(022);
  const auto store = dir / "a" / "b" / ".txq";
  Status made = create_dir_all(store, kPrivateDirMode);
  umask(old);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The requested mode applies to each directory made on the way, not just to the last one.
  for (const auto& p : {dir / "a", dir / "a" / "b", store}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(create_dir_all(store).ok());  // already there
  EXPECT_TRUE(create_dir_all(store.string() + "/").ok());

  // create_dir treats an existing directory as an error, while create_dir_all above accepts it.
  auto again = create_dir(store);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "failed to create " + store.string());
  EXPECT_EQ(again.error().os_errno(), EEXIST);

  ASSERT_TRUE(write_atomic(dir / "file", "").ok());
  // A file in the way is an error both as the last component and as a parent, and both messages
  // start with the path of that file.
  for (const auto& p : {dir / "file", dir / "file" / "sub"}) {
    auto r = create_dir_all(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_THAT(r.error().message(), StartsWith("failed to create " + (dir / "file").string()));
  }
}

TEST(SyncDir, FlushesExistingAndReportsMissing) {
  ScratchDir dir;
  EXPECT_TRUE(sync_dir(dir.path()).ok());
  auto r = sync_dir(dir / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to sync " + (dir / "missing").string());
}

}  // namespace
}  // namespace txq::platform

namespace txq::platform {
namespace {

TEST(FileStampJson, WideTimesAndArrayForm) {
  namespace json = tessal_core::json;
  // 2^64 + 7 is 18446744073709551623, so a time cut to 64 bits would come out as 7.
  FileStamp s{5, (static_cast<unsigned __int128>(1) << 64) + 7};
  EXPECT_EQ(json::to_compact(s).value(), R"({"len":5,"modified_ns":18446744073709551623})");
  EXPECT_EQ(json::from_str<FileStamp>(R"({"len":5,"modified_ns":18446744073709551623})").value(),
            s);
  // The array form gives the values in field order, length first and then time.
  EXPECT_EQ(json::from_str<FileStamp>("[5,0]").value(), (FileStamp{5, 0}));
  // This is 2^128 - 1, the largest time that fits. The fields stand in reverse here, so an
  // object's key order does not matter.
  EXPECT_EQ(json::from_str<FileStamp>(
                R"({"modified_ns":340282366920938463463374607431768211455,"len":1})")
                .value()
                .modified_ns,
            ~static_cast<unsigned __int128>(0));
  struct Bad {
    const char* input;
    const char* message;
  };
  // Columns count from 1 and mark where the parser notices the problem. The missing field shows at
  // the closing brace (9) and the duplicate at the closing quote of the second key (14). The 39
  // digits of 2^128, one more than fits, run from column 24 to 62 and are reported at the last. In
  // 1.5 the integer ends before the dot, so the dot at column 25 is met where a comma or brace is
  // due.
  const Bad bad[] = {
      {R"({"len":5})", "missing field `modified_ns` at line 1 column 9"},
      {R"({"len":1,"len":2,"modified_ns":0})", "duplicate field `len` at line 1 column 14"},
      {R"({"len":1,"modified_ns":340282366920938463463374607431768211456})",
       "number out of range at line 1 column 62"},
      {R"({"len":1,"modified_ns":-1})", "number out of range at line 1 column 25"},
      {R"({"len":1,"modified_ns":"1"})", "invalid number at line 1 column 24"},
      {R"({"len":1,"modified_ns":1.5})", "expected `,` or `}` at line 1 column 25"},
  };
  for (const auto& b : bad) {
    auto r = json::from_str<FileStamp>(b.input);
    ASSERT_FALSE(r.ok()) << b.input;
    EXPECT_EQ(r.error().message(), b.message) << b.input;
  }
}

}  // namespace
}  // namespace txq::platform

// The opened realm kept in web-realm.bin: a restart takes it up instead of reading the records,
// shows exactly what a host reading every record shows, and believes the file only while it is the
// host's own, for this realm, and the records begin with the bytes it was made from.
#include "server/web/kept_realm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/testing/test_util.h"
#include "server/web/public_realm.h"
#include "server/web/testing/realm_writer.h"
#include "server/web/verified_prefix.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;

constexpr const char* kKrRepo = "repo-a";
constexpr const char* kKrRealm = "realm-pub";
constexpr int kKrChanges = 220;  // a kept file of more than two 64 KiB blocks

std::string kr_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The file's inode: a file written again through a rename has a new one.
ino_t kr_inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void kr_write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file system that dies at its `die_at`-th write, rename or folder flush: that write leaves half
// its bytes, and nothing is written, renamed or removed after it, as in a host killed there.
class KrDyingFiles : public PosixRootFiles {
 public:
  explicit KrDyingFiles(int die_at) : die_at_(die_at) {}
  Status write(const fs::path& path, std::string_view bytes,
               const WriteOptions& options) const override {
    if (!step()) return Error("killed");
    if (dead_) {
      (void)PosixRootFiles::write(path, bytes.substr(0, bytes.size() / 2), options);
      return Error("killed");
    }
    return PosixRootFiles::write(path, bytes, options);
  }
  Status rename(const fs::path& from, const fs::path& to) const override {
    if (!step() || dead_) return Error("killed");
    return PosixRootFiles::rename(from, to);
  }
  Status sync_dir(const fs::path& dir) const override {
    if (!step() || dead_) return Error("killed");
    return PosixRootFiles::sync_dir(dir);
  }
  Status remove(const fs::path& path) const override {
    if (dead_) return Error("killed");
    return PosixRootFiles::remove(path);
  }
  bool survived() const { return !dead_; }

 private:
  bool step() const {
    if (dead_) return false;
    dead_ = ++steps_ == die_at_;
    return true;
  }
  int die_at_;
  mutable int steps_ = 0;
  mutable bool dead_ = false;
};

// What the pages read of a realm, to compare a restored realm with one read from every record.
struct Shown {
  std::vector<std::string> ids;
  std::vector<std::string> messages;
  std::vector<std::string> heads;
  std::vector<std::string> files;  // path, content id and the change that wrote it
  std::vector<std::string> found;  // each change id's position and each file's content span
  std::size_t reviews = 0;
  friend bool operator==(const Shown&, const Shown&) = default;
};

Shown shown_of(const PublicRealm& r) {
  Shown s;
  for (const RealmChange& c : r.changes) {
    s.ids.push_back(c.id);
    s.messages.push_back(c.plaintext.message + " by " + c.author.name);
    auto at = r.positions.find(c.id);
    s.found.push_back(c.id + "@" + (at ? std::to_string(*at) : "none"));
  }
  s.heads = r.heads;
  for (const auto& [path, f] : r.files) {
    s.files.push_back(path + " " + f.content_id + " " + f.change_id);
    auto span = r.content_index.find(f.content_id);
    s.found.push_back(
        f.content_id + "@" +
        (span ? std::to_string(span->offset) + "+" + std::to_string(span->len) : "none"));
  }
  s.found.push_back(r.positions.find("no-such-change") ? "found" : "none");
  s.found.push_back(r.content_index.find("no-such-content") ? "found" : "none");
  s.reviews = r.reviews.size();
  return s;
}

class KeptRealmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_.emplace(root(), kKrRepo, kKrRealm, model::RealmKind::Public, "docs", creator_);
    for (int i = 0; i < kKrChanges; ++i) add_change(i);
    writer_->review(creator_, model::review_kind::Approval{"some-change", std::nullopt},
                    1700000100);
  }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path kept() const { return writer_->dir() / kKeptRealmFile; }
  void add_change(int i) {
    const std::string text = "v" + std::to_string(i);
    const std::string content = writer_->content(text);
    writer_->change(creator_, "change " + std::to_string(i),
                    {{"f" + std::to_string(i % 7), text, content, false}});
  }
  // A host started afresh opening the realm.
  struct Opened {
    RealmCache::Counters counters;
    Shown shown;
    std::string error;
    // A block of the kept file that did not check out was met, and the same host's next open.
    bool damaged = false;
    RealmCache::Counters reopened;
    Shown shown_again;
  };
  Opened open_fresh(const RootFiles& files = posix_root_files()) {
    RealmCache cache;
    auto r = cache.open(RootView(root(), files), kKrRepo, kKrRealm);
    cache.settle_kept();
    Opened out;
    out.counters = cache.counters();
    if (!r.ok()) {
      out.error = r.error().message();
      return out;
    }
    out.shown = shown_of(**r);
    out.damaged = (*r)->damaged();
    if (out.damaged) {
      auto again = cache.open(RootView(root(), files), kKrRepo, kKrRealm);
      cache.settle_kept();
      out.reopened = cache.counters();
      if (again.ok()) out.shown_again = shown_of(**again);
    }
    return out;
  }
  // What a host that reads every record shows.
  Shown read_whole() {
    const std::string kept_bytes = fs::exists(kept()) ? kr_read(kept()) : "";
    fs::remove(kept());
    fs::remove(writer_->dir() / kVerifiedPrefixFile);
    Opened whole = open_fresh();
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.counters.restored, 0u);
    if (kept_bytes.empty()) {
      fs::remove(kept());
    } else {
      kr_write(kept(), kept_bytes);
    }
    return whole.shown;
  }

  txq::platform::testing::ScratchDir scratch_;
  Person creator_{tessal_core::crypto::new_signing_key(), "Creator", "creator@example.org"};
  std::optional<RealmWriter> writer_;
};

// The write a first open asks for while an answer is being made waits until that answer is out.
// An open of the same realm for that same answer meanwhile (the realm let go for the budget)
// reads the records itself rather than wait for a write that waits for it; once the answer is out
// every write asked for is made, and a restart takes the realm up.
TEST_F(KeptRealmTest, AWriteWaitsForTheAnswerThatAskedForIt) {
  RealmWriter other(root(), kKrRepo, "realm-other", model::RealmKind::Public, "other", creator_);
  other.change(creator_, "only", {{"g.txt", "g", other.content("g"), false}});
  auto sent = std::make_shared<Completion>();
  RealmCache cache(1);  // room for one realm's records: each open lets the other realm go
  {
    const RealmCache::AnswerMark answering(sent);
    for (const char* realm : {kKrRealm, "realm-other", kKrRealm}) {
      auto opened = cache.open(RootView(root()), kKrRepo, realm);
      ASSERT_TRUE(opened.ok()) << realm << ": " << opened.error().message();
    }
  }
  EXPECT_EQ(cache.counters().builds, 3u);
  EXPECT_EQ(cache.counters().evictions, 2u);
  sent->finish();
  cache.settle_kept();
  // The first realm's write may have been taken up by its second before it was made.
  EXPECT_GE(cache.counters().kept_writes, 2u);
  EXPECT_TRUE(fs::exists(other.dir() / kKeptRealmFile));
  Opened restarted = open_fresh();
  ASSERT_EQ(restarted.error, "");
  EXPECT_EQ(restarted.counters.restored, 1u);
  EXPECT_EQ(restarted.counters.signatures_checked, 0u);
}

// A restart takes the realm up from the file and opens no record; after pushes it reads only the
// pushed lines, and writes the file again once enough changes were pushed since.
TEST_F(KeptRealmTest, RestartTakesUpTheKeptRealm) {
  Opened first = open_fresh();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.counters.builds, 1u);
  EXPECT_EQ(first.counters.kept_writes, 1u);
  ASSERT_TRUE(fs::exists(kept()));
  EXPECT_EQ(fs::status(kept()).permissions() & fs::perms::others_read, fs::perms::none);

  const fs::path verified = writer_->dir() / kVerifiedPrefixFile;
  const ino_t stated = kr_inode(verified);
  ASSERT_NE(stated, 0u);
  Opened restarted = open_fresh();
  ASSERT_EQ(restarted.error, "");
  // Nothing was pushed since: what web-verified.bin states stands and is not written again.
  EXPECT_EQ(kr_inode(verified), stated);
  EXPECT_EQ(restarted.counters.restored, 1u);
  EXPECT_EQ(restarted.counters.builds, 0u);
  EXPECT_EQ(restarted.counters.signatures_checked + restarted.counters.signatures_trusted, 0u);
  EXPECT_EQ(restarted.counters.kept_writes, 0u);
  EXPECT_EQ(restarted.shown, first.shown);

  // One push since: only its change is opened, and the file is not written for it alone.
  add_change(kKrChanges);
  Opened after_push = open_fresh();
  EXPECT_EQ(after_push.counters.restored, 1u);
  EXPECT_EQ(after_push.counters.signatures_checked, 1u);
  EXPECT_EQ(after_push.counters.kept_writes, 0u);
  EXPECT_NE(kr_inode(verified), stated);  // it now states the pushed line too
  EXPECT_EQ(after_push.shown, read_whole());

  // A host that goes on serving extends the restored realm as pushes land, and keeps it again once
  // they add up.
  RealmCache serving;
  ASSERT_TRUE(serving.open(RootView(root()), kKrRepo, kKrRealm).ok());
  for (int i = 1; i <= 70; ++i) {
    add_change(kKrChanges + i);
    ASSERT_TRUE(serving.open(RootView(root()), kKrRepo, kKrRealm).ok());
  }
  serving.settle_kept();
  EXPECT_EQ(serving.counters().restored, 1u);
  EXPECT_EQ(serving.counters().extensions, 70u);
  EXPECT_EQ(serving.counters().kept_writes, 1u);
  Opened later = open_fresh();
  EXPECT_EQ(later.counters.restored, 1u);
  EXPECT_LE(later.counters.signatures_checked + later.counters.signatures_trusted, 10u);
  EXPECT_EQ(later.shown, read_whole());
}

// A record file untouched since it was hashed (the same inode, length and times, its change time
// settled) is not hashed again; one written since is, even with its modification time put back.
TEST_F(KeptRealmTest, OnlyAnUntouchedRecordFileSkipsTheHash) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(open_fresh().error, "");
  Opened untouched = open_fresh();
  EXPECT_EQ(untouched.counters.restored, 1u);
  EXPECT_EQ(untouched.counters.kept_rehashed, 0u);

  // The first change's message rewritten in place (the same length: it still parses, its
  // signature no longer holds), and the modification time set back as it was.
  const std::string records = kr_read(writer_->segment());
  struct stat before {};
  ASSERT_EQ(::stat(writer_->segment().c_str(), &before), 0);
  std::string changed = records;
  const std::size_t at = changed.find("\"signature\":\"") + 13;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  {
    std::fstream f(writer_->segment(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, writer_->segment().c_str(), times, 0), 0);
  Opened rewritten = open_fresh();
  EXPECT_EQ(rewritten.counters.restored, 0u);
  EXPECT_NE(rewritten.error, "") << "the forged signature is found";
}

// A realm kept while its record file had just been written cannot tell at the next start that the
// file is untouched since: that start hashes the records again, and keeps the realm again now that
// the file has settled, so the starts after it take the realm up without the hash.
TEST_F(KeptRealmTest, AKeptRealmHashedAgainIsKeptAgainOnceTheRecordsSettle) {
  Opened fresh = open_fresh();  // the records were written a moment ago
  ASSERT_EQ(fresh.error, "");
  EXPECT_EQ(fresh.counters.kept_writes, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Opened first_start = open_fresh();
  EXPECT_EQ(first_start.counters.restored, 1u);
  EXPECT_EQ(first_start.counters.kept_rehashed, 1u);
  EXPECT_EQ(first_start.counters.kept_writes, 1u);
  Opened next_start = open_fresh();
  EXPECT_EQ(next_start.counters.restored, 1u);
  EXPECT_EQ(next_start.counters.kept_rehashed, 0u);
  EXPECT_EQ(next_start.counters.kept_writes, 0u);
  EXPECT_EQ(next_start.shown, fresh.shown);
}

// Derived files not to believe: each is set beside the records, the host opens the realm from
// every record (showing what a host without the file shows) and keeps it afresh.
TEST_F(KeptRealmTest, KeptRealmThatIsNotTheHostsOwnOrDoesNotMatchIsNotBelieved) {
  ASSERT_EQ(open_fresh().error, "");
  const std::string good = kr_read(kept());
  const std::string records = kr_read(writer_->segment());
  const Shown whole = read_whole();

  struct Case {
    std::string name;
    std::string file;     // web-realm.bin's bytes ("" for none)
    std::string records;  // segment.txqs's bytes
  };
  std::vector<Case> cases = {
      {"missing", "", records},
      {"cut at its seal", good.substr(0, good.size() - 1), records},
      {"cut to its body", good.substr(0, good.size() / 2), records},
      {"records cut back below it", good, records.substr(0, records.find('\n') + 1)},
      {"records replaced by others of the same length", good,
       std::string(records.size() - 1, ' ') + "\n"},
  };
  // The body is sealed 64 KiB at a time: a flip in the second block (not read to take the realm up)
  // is met only when a page reads it.
  ASSERT_GT(good.size(), std::size_t{140000}) << "the fixture spans three blocks";
  for (std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{60}, good.size() / 3,
                         std::size_t{65536 + 300}, good.size() - 40, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, records});
  }
  // The same realm kept by another host (another key), and by this host for another identity.
  {
    const fs::path other = scratch_.path() / "other";
    fs::create_directories(other);
    std::array<std::uint8_t, 32> secret{};
    secret[5] = 7;
    RealmCache cache;
    auto realm = cache.open(RootView(root()), kKrRepo, kKrRealm);
    ASSERT_TRUE(realm.ok());
    const auto identity =
        realm_identity(tessal_core::crypto::encode(writer_->key().span()), creator_.verify_key());
    ASSERT_TRUE(store_kept_realm(posix_root_files(), other, HostKey(secret), identity, **realm));
    cases.push_back({"sealed by another host's key", kr_read(other / kKeptRealmFile), records});
    const HostKey mine = *load_or_make_host_key(posix_root_files(), root());
    ASSERT_TRUE(store_kept_realm(posix_root_files(), other, mine,
                                 realm_identity("another key", creator_.verify_key()), **realm));
    cases.push_back({"another identity", kr_read(other / kKeptRealmFile), records});
  }
  std::size_t damaged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr_write(writer_->segment(), c.records);
    fs::remove(writer_->dir() / kVerifiedPrefixFile);
    if (c.file.empty()) {
      fs::remove(kept());
    } else {
      kr_write(kept(), c.file);
    }
    Opened opened = open_fresh();
    if (opened.damaged) {
      ++damaged;
      // Taken up, its tables' blocks checked as the pages read them: one that does not check out
      // makes the host open the realm from its records and keep it afresh.
      EXPECT_EQ(opened.reopened.builds, 1u);
      EXPECT_EQ(opened.reopened.kept_writes, 1u);
      EXPECT_EQ(opened.shown_again, whole);
      EXPECT_NE(opened.shown, whole) << "what did not check out is not shown";
      continue;
    }
    EXPECT_EQ(opened.counters.restored, 0u);
    if (c.records != records) {
      if (opened.error.empty()) {
        EXPECT_EQ(opened.shown, read_whole());
      }
      continue;
    }
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.shown, whole);
    // Kept afresh for the records as they are: the next start takes it up.
    Opened next = open_fresh();
    EXPECT_EQ(next.counters.restored, 1u);
    EXPECT_EQ(next.shown, whole);
  }
  EXPECT_GT(damaged, 0u) << "a flip past the first block is found only as the pages read it";
}

// The host killed at every step of writing the file, the first time and once it held an older
// realm: what is left is the file before or the file after, and the next start shows the realm as
// its records hold it.
TEST_F(KeptRealmTest, KilledWhileKeepingLeavesTheFileBeforeOrAfter) {
  ASSERT_TRUE(load_or_make_host_key(posix_root_files(), root()));
  const std::string initial = kr_read(writer_->segment());
  for (const bool older : {false, true}) {
    for (int die_at = 1;; ++die_at) {
      SCOPED_TRACE(std::string(older ? "over an older file" : "first") + ", dies at step " +
                   std::to_string(die_at));
      fs::remove(kept());
      kr_write(writer_->segment(), initial);
      if (older) {
        ASSERT_EQ(open_fresh().error, "");
        for (int i = 0; i < 70; ++i) add_change(kKrChanges + i);  // enough to keep it again
      }
      const std::string before = fs::exists(kept()) ? kr_read(kept()) : "";
      fs::remove(writer_->dir() / kVerifiedPrefixFile);
      KrDyingFiles dying(die_at);
      Opened opened = open_fresh(dying);
      ASSERT_EQ(opened.error, "");
      const std::string left = fs::exists(kept()) ? kr_read(kept()) : "";
      const Shown whole = read_whole();
      EXPECT_EQ(opened.shown, whole);
      Opened next = open_fresh();
      ASSERT_EQ(next.error, "");
      EXPECT_EQ(next.shown, whole);
      // The file before, or a whole new one the next start takes up.
      EXPECT_TRUE(left == before || next.counters.restored == 1u);
      EXPECT_EQ(next.counters.restored, left.empty() ? 0u : 1u);
      if (dying.survived()) {
        EXPECT_NE(left, before);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tessal_server::web

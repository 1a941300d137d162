// What a realm's open checked, kept in web-verified.bin, against the record file it describes: a
// restart opens the checked stretch without checking its signatures again, and believes the file
// only while the records begin with exactly the bytes it states.
#include "server/web/verified_prefix.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/test_util.h"
#include "server/web/kept_realm.h"
#include "server/web/public_realm.h"
#include "server/web/testing/realm_writer.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;

constexpr const char* kVpRepo = "repo-a";
constexpr const char* kVpRealm = "realm-pub";
constexpr int kVpChanges = 150;  // several blocks of the reading threads

std::string vp_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void vp_write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file system that dies at its `die_at`-th write or rename: that write leaves half its bytes,
// that rename does not happen, and nothing is written, renamed or removed after it, as in a host
// killed there.
class DyingFiles : public PosixRootFiles {
 public:
  explicit DyingFiles(int die_at) : die_at_(die_at) {}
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
  // A killed host removes nothing.
  Status remove(const fs::path& path) const override {
    if (dead_) return Error("killed");
    return PosixRootFiles::remove(path);
  }
  bool survived() const { return !dead_; }

 private:
  // False once the host is dead before this step; marks it dead at the step it dies in.
  bool step() const {
    if (dead_) return false;
    dead_ = ++steps_ == die_at_;
    return true;
  }
  int die_at_;
  mutable int steps_ = 0;
  mutable bool dead_ = false;
};

class VerifiedPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_.emplace(root(), kVpRepo, kVpRealm, model::RealmKind::Public, "docs", creator_);
    for (int i = 0; i < kVpChanges; ++i) add_change(i);
  }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path stated() const { return writer_->dir() / kVerifiedPrefixFile; }
  HostKey host_key() const { return *load_or_make_host_key(posix_root_files(), root()); }
  void add_change(int i) {
    ids_.push_back(writer_->change(creator_, "change " + std::to_string(i),
                                   {{"f" + std::to_string(i % 7), std::to_string(i), "", false}}));
  }
  // A host started afresh opening the realm: its counters, and the realm's changes in order.
  struct Opened {
    RealmCache::Counters counters;
    std::vector<std::string> ids;
    std::string error;
  };
  // (Without the kept realm, which would spare a restart the records: here the statement alone is
  // looked at.)
  Opened open_fresh(const RootFiles& files = posix_root_files()) {
    fs::remove(writer_->dir() / kKeptRealmFile);
    RealmCache cache;
    auto r = cache.open(RootView(root(), files), kVpRepo, kVpRealm);
    Opened out{cache.counters(), {}, r.ok() ? "" : r.error().message()};
    if (r.ok()) {
      for (const RealmChange& c : (*r)->changes) out.ids.push_back(c.id);
    }
    return out;
  }

  txq::platform::testing::ScratchDir scratch_;
  Person creator_{tessal_core::crypto::new_signing_key(), "Creator", "creator@example.org"};
  std::optional<RealmWriter> writer_;
  std::vector<std::string> ids_;
};

// The first open checks every signature and states it; a restart checks none of them, and after a
// push only the pushed change; a host that goes on serving extends the statement as pushes land.
TEST_F(VerifiedPrefixTest, RestartChecksOnlyWhatWasPushedSince) {
  Opened first = open_fresh();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.counters.signatures_checked, std::uint64_t{kVpChanges});
  EXPECT_EQ(first.counters.signatures_trusted, 0u);
  ASSERT_TRUE(fs::exists(stated()));

  Opened restarted = open_fresh();
  EXPECT_EQ(restarted.ids, ids_);
  EXPECT_EQ(restarted.counters.signatures_checked, 0u);
  EXPECT_EQ(restarted.counters.signatures_trusted, std::uint64_t{kVpChanges});

  RealmCache serving;
  ASSERT_TRUE(serving.open(RootView(root()), kVpRepo, kVpRealm).ok());
  add_change(kVpChanges);
  auto extended = serving.open(RootView(root()), kVpRepo, kVpRealm);
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ(serving.counters().extensions, 1u);
  EXPECT_EQ(serving.counters().signatures_checked, 1u);
  Opened after_push = open_fresh();
  EXPECT_EQ(after_push.ids, ids_);
  EXPECT_EQ(after_push.counters.signatures_checked, 0u);
  EXPECT_EQ(after_push.counters.signatures_trusted, ids_.size());

  // A push a restarted host meets: the stated stretch is trusted, the new change checked.
  add_change(kVpChanges + 1);
  Opened later = open_fresh();
  EXPECT_EQ(later.ids, ids_);
  EXPECT_EQ(later.counters.signatures_checked, 1u);
  EXPECT_EQ(later.counters.signatures_trusted, ids_.size() - 1);
}

// Records read in several pieces, with lines that run across the pieces' ends and one longer
// than a piece: the hash taken piece by piece is the records' own, so a restart believes the
// statement and checks nothing, and both opens list the changes in file order.
TEST_F(VerifiedPrefixTest, RecordsLongerThanOneReadAreHashedWhole) {
  for (int i = 0; i < 4; ++i) {
    std::string text(std::size_t{1} << 21, static_cast<char>('a' + i));  // 2 MiB: a 2.7 MB line
    if (i == 3) text.append(std::size_t{5} << 20, 'z');                  // over 4 MiB
    const std::string content = writer_->content(text);
    ids_.push_back(writer_->change(creator_, "large " + std::to_string(i),
                                   {{"big" + std::to_string(i), text, content, false}}));
  }
  const std::string segment = vp_read(writer_->segment());
  ASSERT_GT(segment.size(), std::size_t{12} << 20);
  Opened first = open_fresh();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.ids, ids_);
  EXPECT_EQ(first.counters.signatures_checked, ids_.size());
  auto stated_now = load_verified_prefix(
      posix_root_files(), writer_->dir(),
      realm_identity(tessal_core::crypto::encode(writer_->key().span()), creator_.verify_key()),
      host_key());
  ASSERT_TRUE(stated_now);
  EXPECT_EQ(stated_now->len, segment.size());
  EXPECT_EQ(stated_now->digest, tessal_core::crypto::blake3(segment));
  Opened restarted = open_fresh();
  EXPECT_EQ(restarted.ids, ids_);
  EXPECT_EQ(restarted.counters.signatures_checked, 0u);
  EXPECT_EQ(restarted.counters.signatures_trusted, ids_.size());
}

// Many short lines over several pieces, so that lines run across the pieces' ends and the lines
// of one piece are worked out while the next is read: the changes come out in file order, their
// graph is folded as they are added, and the hash is the records' own. After a push of as many
// again, the stated stretch ends inside a piece, among the lines of a batch: a restart trusts
// exactly the changes before it.
TEST_F(VerifiedPrefixTest, ManyLinesOverSeveralPiecesAreAddedInOrderAndHashedWhole) {
  const std::string blank(999, ' ');  // a line of white space: read and skipped
  auto push = [&](int changes) {
    for (int i = 0; i < changes; ++i) {
      for (int k = 0; k < 97; ++k) writer_->raw(blank);
      add_change(static_cast<int>(ids_.size()));
    }
  };
  push(50);
  const std::string segment = vp_read(writer_->segment());
  ASSERT_GT(segment.size(), std::size_t{4} << 20);
  Opened first = open_fresh();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.ids, ids_);
  EXPECT_EQ(first.counters.signatures_checked, ids_.size());
  const auto identity =
      realm_identity(tessal_core::crypto::encode(writer_->key().span()), creator_.verify_key());
  auto stated_now = load_verified_prefix(posix_root_files(), writer_->dir(), identity, host_key());
  ASSERT_TRUE(stated_now);
  EXPECT_EQ(stated_now->len, segment.size());
  EXPECT_EQ(stated_now->digest, tessal_core::crypto::blake3(segment));
  // Folded as the lines were added: every change at its place, the last the only head, and each
  // file last written by the last change of its number.
  {
    fs::remove(writer_->dir() / kKeptRealmFile);
    RealmCache cache;
    auto realm = cache.open(RootView(root()), kVpRepo, kVpRealm);
    ASSERT_TRUE(realm.ok());
    for (std::size_t i = 0; i < ids_.size(); ++i) EXPECT_EQ((*realm)->positions.find(ids_[i]), i);
    EXPECT_EQ((*realm)->heads, std::vector<std::string>{ids_.back()});
    for (std::size_t i = ids_.size() - 7; i < ids_.size(); ++i) {
      EXPECT_EQ((*realm)->files.at("f" + std::to_string(i % 7)).change_id, ids_[i]);
    }
  }

  const std::size_t before = ids_.size();
  push(50);
  Opened later = open_fresh();
  ASSERT_EQ(later.error, "");
  EXPECT_EQ(later.ids, ids_);
  EXPECT_EQ(later.counters.signatures_trusted, before);
  EXPECT_EQ(later.counters.signatures_checked, ids_.size() - before);
  stated_now = load_verified_prefix(posix_root_files(), writer_->dir(), identity, host_key());
  ASSERT_TRUE(stated_now);
  EXPECT_EQ(stated_now->digest, tessal_core::crypto::blake3(vp_read(writer_->segment())));
}

// A statement that does not describe the records as they are is not believed: every signature is
// checked again (a forged one is found), and the statement is written again for the records.
TEST_F(VerifiedPrefixTest, StatementThatDoesNotMatchTheRecordsIsNotBelieved) {
  ASSERT_EQ(open_fresh().error, "");
  const std::string good = vp_read(stated());
  const std::string segment = vp_read(writer_->segment());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < segment.size();) {
    const std::size_t nl = segment.find('\n', at);
    lines.push_back(segment.substr(at, nl - at));
    at = nl + 1;
  }
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const std::string& l : ls) out += l + "\n";
    return out;
  };
  // Line 100 carrying line 101's signature: the same length, other bytes.
  std::vector<std::string> forged_lines = lines;
  {
    auto a = tessal_core::json::parse(lines[100]);
    auto b = tessal_core::json::parse(lines[101]);
    ASSERT_TRUE(a.ok() && b.ok());
    *a->find("signature") = *b->find("signature");
    forged_lines[100] = *tessal_core::json::to_compact(*a);
  }
  std::vector<std::string> shorter(lines.begin(), lines.begin() + 120);

  struct Case {
    std::string name;
    std::string statement;  // web-verified.bin's bytes
    std::string records;    // segment.txqs's bytes
    std::string error;      // the open's, when it fails
    std::size_t changes;
  };
  std::vector<Case> cases = {
      {"missing", "", segment, "", lines.size()},
      {"records rewritten in place", good, join(forged_lines),
       "change " + ids_[100] + " does not open", 0},
      {"records cut back below the statement", good, join(shorter), "", shorter.size()},
  };
  // The statement cut, and each of its fields with a byte flipped at both of its ends.
  for (std::size_t len : {1u, 8u, 16u, 48u, 80u, 111u}) {
    ASSERT_LT(len, good.size());
    cases.push_back(
        {"cut at " + std::to_string(len), good.substr(0, len), segment, "", lines.size()});
  }
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 47u, 48u, 79u, 80u, 111u}) {
    ASSERT_LT(at, good.size());
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    cases.push_back(
        {"byte " + std::to_string(at) + " flipped", flipped, segment, "", lines.size()});
  }
  // A statement made for another realm's identity (another creator of the same records).
  {
    tessal_sync::RealmIntro intro;
    intro.realm_id = kVpRealm;
    intro.kind = model::RealmKind::Public;
    intro.name = "docs";
    intro.realm_key = tessal_core::crypto::encode(writer_->key().span());
    intro.created_at = 1700000000;
    intro.created_by = Person{}.verify_key();
    auto other = tessal_core::json::to_pretty(intro);
    ASSERT_TRUE(other.ok());
    VerifiedPrefix all{segment.size(), tessal_core::crypto::blake3(segment)};
    const fs::path other_dir = scratch_.path() / "other";
    fs::create_directories(other_dir);
    ASSERT_TRUE(store_verified_prefix(posix_root_files(), other_dir,
                                      realm_identity(*intro.realm_key, intro.created_by),
                                      host_key(), all));
    cases.push_back(
        {"another identity", vp_read(other_dir / kVerifiedPrefixFile), segment, "", lines.size()});
  }
  // A true statement sealed by a key other than this host's: someone else wrote it.
  {
    std::array<std::uint8_t, 32> other_secret{};
    other_secret[0] = 1;
    VerifiedPrefix all{segment.size(), tessal_core::crypto::blake3(segment)};
    const fs::path other_dir = scratch_.path() / "other-host";
    fs::create_directories(other_dir);
    ASSERT_TRUE(store_verified_prefix(
        posix_root_files(), other_dir,
        realm_identity(tessal_core::crypto::encode(writer_->key().span()), creator_.verify_key()),
        HostKey(other_secret), all));
    cases.push_back({"sealed by another host's key", vp_read(other_dir / kVerifiedPrefixFile),
                     segment, "", lines.size()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp_write(writer_->segment(), c.records);
    if (c.statement.empty()) {
      fs::remove(stated());
    } else {
      vp_write(stated(), c.statement);
    }
    Opened opened = open_fresh();
    EXPECT_EQ(opened.counters.signatures_trusted, 0u);
    if (!c.error.empty()) {
      EXPECT_TRUE(opened.error.starts_with(c.error)) << opened.error;
      continue;
    }
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.counters.signatures_checked, c.changes);
    // Written again for the records as they are: the next start believes it.
    Opened next = open_fresh();
    EXPECT_EQ(next.counters.signatures_checked, 0u);
    EXPECT_EQ(next.counters.signatures_trusted, c.changes);
  }
}

// The host killed at every step of writing the statement, the first one and one after a push:
// whatever is left states only what the records hold, and the next start opens the realm as it is.
TEST_F(VerifiedPrefixTest, KilledWhileStatingLeavesNothingFalse) {
  host_key();  // made before, so that the first steps are the statement's
  const std::string initial = vp_read(writer_->segment());
  for (const bool after_push : {false, true}) {
    for (int die_at = 1;; ++die_at) {
      SCOPED_TRACE(std::string(after_push ? "after a push" : "first") + ", dies at step " +
                   std::to_string(die_at));
      fs::remove(stated());
      vp_write(writer_->segment(), initial);
      ids_.resize(kVpChanges);
      if (after_push) {
        ASSERT_EQ(open_fresh().error, "");  // the statement before the push
        add_change(kVpChanges);
      }
      const std::string before = fs::exists(stated()) ? vp_read(stated()) : "";
      DyingFiles dying(die_at);
      Opened opened = open_fresh(dying);
      ASSERT_EQ(opened.error, "");
      EXPECT_EQ(opened.ids, ids_);
      const std::string segment = vp_read(writer_->segment());
      auto left = load_verified_prefix(
          posix_root_files(), writer_->dir(),
          realm_identity(tessal_core::crypto::encode(writer_->key().span()), creator_.verify_key()),
          host_key());
      // The statement's write and rename are the first two steps (the kept realm's follow).
      if (!after_push && die_at <= 2) {
        EXPECT_FALSE(left.has_value());
      }
      if (left) {
        ASSERT_LE(left->len, segment.size());
        EXPECT_EQ(left->digest,
                  tessal_core::crypto::blake3(std::string_view(segment).substr(0, left->len)));
      }
      Opened next = open_fresh();
      EXPECT_EQ(next.ids, ids_);
      EXPECT_EQ(next.counters.signatures_checked + next.counters.signatures_trusted, ids_.size());
      if (dying.survived()) {
        EXPECT_NE(vp_read(stated()), before);
        break;  // the write got through: no later step to die at
      }
    }
  }
}

}  // namespace
}  // namespace tessal_server::web

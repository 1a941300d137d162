// The server killed, or its writes and flushes failed, at every system call of a push (the writes
// of the realm's index among them: written whole by a realm's first push, appended to by the
// next), and the recovery killed at every step of its own; each time the next session must find a
// consistent repository in which the push happened completely or not at all, in which a head the
// client received is durable, and whose answers are those of an index rebuilt from the segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <set>

#include "platform/testing/test_util.h"
#include "server/root/claims.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/testing/records.h"
#include "server/testing/serve_driver.h"
#include "sync/log_chain.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_server {
namespace {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace sync = tessal_sync;
using testing::content_line;
using testing::Finished;
using testing::ServeSession;

constexpr std::string_view kRepo = "repo-a";
constexpr std::string_view kRealm = "realm-team";

struct Outcome {
  bool killed = false;
  int code = -1;
  std::string err;
  std::optional<sync::SignedLogHead> head;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!txq::platform::testing::have_program("strace")) GTEST_FAIL() << "strace is not installed";
    testing::open_root(root());
    lines_ = {content_line(kRealm, "one"), content_line(kRealm, "two"),
              content_line(kRealm, "three")};
    for (const auto& l : lines_) {
      ids_.insert(std::string(tessal_core::model::parse_segment_line(l)->id()));
    }
  }
  fs::path root() const { return scratch_.path() / "root"; }

  static std::vector<std::string> strace(const std::string& syscall, const std::string& action,
                                         int when) {
    std::vector<std::string> prefix = txq::platform::testing::strace_command();
    prefix.insert(prefix.end(),
                  {"-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                   "inject=" + syscall + ":" + action + ":when=" + std::to_string(when)});
    return prefix;
  }

  static Outcome outcome_of(ServeSession& s, std::optional<sync::SignedLogHead> head) {
    Finished f = s.finish();
    Outcome o;
    o.killed = f.signal == SIGKILL || f.code == 128 + SIGKILL;
    o.code = f.code;
    o.err = f.err;
    o.head = std::move(head);
    return o;
  }

  // One push of the lines (a new realm unless a push came before); stops quietly wherever the
  // server goes away.
  Outcome push_under(std::vector<std::string> prefix) {
    return push_under(std::move(prefix), lines_);
  }
  Outcome push_under(std::vector<std::string> prefix, const std::vector<std::string>& lines) {
    ServeSession s({"--root", root().native(), std::string(kRepo)}, {}, std::move(prefix));
    auto hello_sent = s.send_msg(
        sync::ClientHello{std::string(sync::kProtocol), std::string(kRepo), sync::v1_caps(), "bg"});
    auto hello_line = s.recv();
    if (!hello_sent || !hello_line) return outcome_of(s, std::nullopt);
    auto hello = json::from_str<sync::ServerHello>(*hello_line);
    if (!hello.ok()) return outcome_of(s, std::nullopt);
    s.send_msg(sync::Request(sync::request::Auth{
        sync::sign_client_auth(key_, hello->challenge, kRepo, hello->remote_key)}));
    if (!s.recv()) return outcome_of(s, std::nullopt);
    s.send_msg(sync::Request(sync::request::PushRealm{
        std::string(kRealm), testing::public_intro(kRealm, key_), std::nullopt}));
    if (!s.recv()) return outcome_of(s, std::nullopt);
    auto frames = testing::frames_of(lines);
    s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()});
    for (const auto& f : frames) s.send_msg(f);
    s.send_msg(sync::PackEnd{true, frames.size()});
    auto receipt_line = s.recv();
    if (!receipt_line) return outcome_of(s, std::nullopt);
    auto receipt = json::from_str<sync::PushReceipt>(*receipt_line);
    if (!receipt.ok()) return outcome_of(s, std::nullopt);
    s.send_msg(sync::Request(sync::request::PushCert{
        sync::sign_push_cert(key_, kRepo, kRealm, receipt->before_manifest_blake3,
                             receipt->after_manifest_blake3, receipt->records_added, 1700000300)}));
    std::optional<sync::SignedLogHead> head;
    if (auto line = s.recv()) {
      if (auto h = json::from_str<sync::SignedLogHead>(*line); h.ok()) head = std::move(*h);
    }
    s.send(R"({"cmd":"bye"})");
    return outcome_of(s, std::move(head));
  }

  // A session that only recovers (its input is closed at once).
  Outcome recover_under(std::vector<std::string> prefix) {
    ServeSession s({"--root", root().native(), std::string(kRepo)}, {}, std::move(prefix));
    return outcome_of(s, std::nullopt);
  }

  // The next session's summary and fetch of the realm against what the segment holds: the ids of
  // its lines, each once.
  void expect_served_as_the_segment_says() {
    ServerRoot r(root());
    // The session completes a commit left pending before its hello: the segment is read after.
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    auto lines = record_lines(r, kRepo, kRealm);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    std::set<std::string> distinct;
    for (const auto& l : *lines) distinct.emplace(tessal_core::model::parse_segment_line(l)->id());
    std::vector<std::string> ids(distinct.begin(), distinct.end());
    s.send_msg(sync::Request(sync::request::Summaries{}));
    auto summaries = s.recv_msg<sync::SummariesResponse>();
    if (fs::exists(r.realm_dir(kRepo, kRealm) / "realm.json")) {
      ASSERT_EQ(summaries.summaries.size(), 1u);
      EXPECT_EQ(summaries.summaries[0].count, ids.size());
      EXPECT_EQ(summaries.summaries[0].manifest_blake3, sync::manifest_blake3(ids));
    }
    if (ids.empty()) return;
    s.send_msg(sync::Request(sync::request::FetchRealm{std::string(kRealm), {}}));
    auto header = s.recv_msg<sync::PackHeader>();
    ASSERT_EQ(header.records, ids.size());
    std::set<std::string> fetched;
    for (std::uint64_t i = 0; i < header.records; ++i)
      fetched.insert(s.recv_msg<sync::PackFrame>().id);
    EXPECT_EQ(fetched, distinct);
    EXPECT_EQ(s.recv_msg<sync::PackEnd>().sent, ids.size());
    // The index as the session left it, and one built afresh, say the same.
    auto index = realm_index(r, kRepo, kRealm);
    auto rebuilt = rebuild_realm_index(r, kRepo, kRealm);
    ASSERT_TRUE(index.ok() && rebuilt.ok());
    EXPECT_EQ((*index)->state(), (*rebuilt)->state());
    EXPECT_EQ((*index)->ids(), ids);
  }

  // What must hold once a plain session has run after whatever happened.
  void expect_consistent(const std::optional<sync::SignedLogHead>& head) {
    {
      ServeSession s(root(), kRepo);
      Finished f = s.finish();
      ASSERT_EQ(f.code, 0) << f.err;
    }
    fs::path repo = root() / "repos" / kRepo;
    EXPECT_FALSE(fs::exists(repo / "pending-commit.json"));
    EXPECT_FALSE(fs::exists(repo / ".lock"));
    ServerRoot r(root());
    ASSERT_TRUE(read_claims(r).ok());
    fs::path realm = r.realm_dir(kRepo, kRealm);
    std::vector<std::string> ids;
    std::vector<sync::LogEntry> log;
    if (fs::exists(realm / "realm.json")) {
      ASSERT_TRUE(read_realm_intro(r, kRepo, kRealm).ok());
    } else {
      // A claim of a realm that never arrived would refuse the realm to any other repository.
      const Claims claims = *read_claims(r);
      auto claim = claims.find(std::string(kRealm));
      EXPECT_TRUE(claim == claims.end() || !claim->second.contains(kRepo))
          << "a claim left of a realm that never arrived";
    }
    auto lines = record_lines(r, kRepo, kRealm);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    for (const auto& l : *lines) {
      auto rec = tessal_core::model::parse_segment_line(l);
      ASSERT_TRUE(rec.ok()) << l;
      ids.emplace_back(rec->id());
    }
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "an id stored twice";
    auto entries = log_entries(r, kRepo, kRealm);
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    EXPECT_TRUE(sync::verify_log_chain(*entries).ok());
    if (entries->empty()) {
      EXPECT_TRUE(ids.empty()) << "records without their log entry";
      EXPECT_FALSE(head.has_value()) << "an acknowledged head was lost";
    } else {
      ASSERT_EQ(entries->size(), 1u) << "the log entry twice";
      EXPECT_EQ(distinct, ids_) << "a partial push";
      EXPECT_TRUE(fs::exists(realm / "realm.json"));
      if (head) {
        EXPECT_EQ(head->entry_blake3, entries->back().entry_blake3);
      }
    }
    expect_served_as_the_segment_says();
    // A push cut short before its commit made the repository leaves none behind.
    if (!fs::exists(repo)) {
      EXPECT_TRUE(entries->empty());
      return;
    }
    // The lock is free: another process can take it at once.
    txq::platform::UniqueFd fd(::open((repo / ".lock").c_str(), O_RDWR | O_CREAT, 0666));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    fs::remove(repo / ".lock");
  }

  void reset() {
    fs::remove_all(root() / "repos");
    fs::remove(root() / "claims.json");
  }

  txq::platform::testing::ScratchDir scratch_;
  crypto::SigningKey key_ = tessal_sync::testing::fixed_key(1);
  std::vector<std::string> lines_;
  std::set<std::string> ids_;
};

const char* const kSyscalls[] = {"write",     "fdatasync", "fsync", "rename", "unlink",
                                 "ftruncate", "openat",    "flock", "mkdir"};

// One test per system call, so that each stays short and they run side by side.
class CrashPointTest : public CrashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashPointTest, KilledAtEverySystemCallOfAPush) {
  const char* syscall = GetParam();
  int intents_recovered = 0;
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(n));
    reset();
    Outcome o = push_under(strace(syscall, "signal=KILL", n));
    if (!o.killed) {
      EXPECT_TRUE(o.head.has_value()) << o.err;
      expect_consistent(o.head);
      break;
    }
    bool intent_left = fs::exists(root() / "repos" / kRepo / "pending-commit.json");
    if (intent_left) ++intents_recovered;
    expect_consistent(o.head);
    if (::testing::Test::HasFailure()) return;
  }
  // Some crash points must fall between the intent and its removal: the flushes around it.
  if (std::string_view(syscall) == "fdatasync") {
    EXPECT_GT(intents_recovered, 0);
  }
}

// A realm that holds records and an index already: the push appends to both.
TEST_P(CrashPointTest, KilledAtEverySystemCallOfAPushIntoAnIndexedRealm) {
  const char* syscall = GetParam();
  reset();
  ASSERT_TRUE(push_under({}).head.has_value());
  fs::path snapshot = scratch_.path() / "indexed";
  fs::remove_all(snapshot);
  fs::copy(root(), snapshot, fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(snapshot / "repos" / kRepo / "realms" / kRealm / kRealmIndexFileName));
  const std::vector<std::string> more = {content_line(kRealm, "four"), lines_[0],
                                         content_line(kRealm, "five")};
  for (const auto& l : more)
    ids_.insert(std::string(tessal_core::model::parse_segment_line(l)->id()));
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE(std::string("second push, ") + syscall + " #" + std::to_string(n));
    fs::remove_all(root());
    fs::copy(snapshot, root(), fs::copy_options::recursive);
    Outcome o = push_under(strace(syscall, "signal=KILL", n), more);
    expect_served_as_the_segment_says();
    auto entries = log_entries(ServerRoot(root()), kRepo, kRealm);
    ASSERT_TRUE(entries.ok());
    // Either the second push is whole or it is absent.
    auto ids = sorted_ids(ServerRoot(root()), kRepo, kRealm);
    ASSERT_TRUE(ids.ok());
    if (entries->size() == 2) {
      EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), ids_);
    } else {
      EXPECT_EQ(entries->size(), 1u);
      EXPECT_FALSE(o.head.has_value()) << "an acknowledged head was lost";
      EXPECT_EQ(ids->size(), 3u);
    }
    if (::testing::Test::HasFailure() || !o.killed) break;
  }
}

TEST_P(CrashPointTest, RecoveryKilledAtEveryStep) {
  const char* syscall = GetParam();
  // Leave an intent behind: kill the push at the flush after the intent's rename... found by
  // trying each rename until one leaves an intent.
  fs::path snapshot = scratch_.path() / "snapshot";
  bool found = false;
  for (int n = 1; n < 50 && !found; ++n) {
    reset();
    Outcome o = push_under(strace("fdatasync", "signal=KILL", n));
    if (!o.killed) break;
    found = fs::exists(root() / "repos" / kRepo / "pending-commit.json");
  }
  ASSERT_TRUE(found) << "no crash point left a commit intent";
  fs::remove_all(snapshot);
  fs::copy(root(), snapshot, fs::copy_options::recursive);
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE(std::string("recovery ") + syscall + " #" + std::to_string(n));
    fs::remove_all(root());
    fs::copy(snapshot, root(), fs::copy_options::recursive);
    Outcome o = recover_under(strace(syscall, "signal=KILL", n));
    expect_consistent(std::nullopt);
    // The intent was durable, so the push must have been completed.
    EXPECT_EQ(log_entries(ServerRoot(root()), kRepo, kRealm)->size(), 1u);
    if (::testing::Test::HasFailure() || !o.killed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(EverySystemCall, CrashPointTest, ::testing::ValuesIn(kSyscalls),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(CrashTest, FailedWritesAndFlushesFailTheSessionAndTheNextCompletes) {
  const std::pair<const char*, const char*> faults[] = {
      {"write", "error=ENOSPC"}, {"fdatasync", "error=EIO"}, {"rename", "error=EIO"}};
  for (const auto& [syscall, action] : faults) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(std::string(syscall) + " " + action + " #" + std::to_string(n));
      reset();
      Outcome o = push_under(strace(syscall, action, n));
      if (o.code == 0 && o.head) {
        expect_consistent(o.head);
        break;
      }
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
      EXPECT_GT(o.err.size(), std::string("error: \n").size());
      expect_consistent(o.head);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tessal_server

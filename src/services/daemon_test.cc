// The daemon's event side over a store: the store fingerprint's inclusions and exclusions, and
// which event runs write what.
#include "services/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "repo/realms/realms.h"
#include "testing/workspace_test_util.h"

namespace txq::daemon {
namespace {

using tessal_core::json::Value;

TEST(DaemonPoll, IntervalHasAFloorOf100Milliseconds) {
  EXPECT_EQ(poll_interval_ms(0), 100u);
  EXPECT_EQ(poll_interval_ms(100), 100u);
  EXPECT_EQ(poll_interval_ms(101), 101u);
  EXPECT_EQ(poll_interval_ms(500), 500u);
}

class DaemonEvents : public repo::testing::Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    char name[] = "/tmp/txq-daemon-out-XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    out_.emplace(fd_);
  }
  void TearDown() override { ::close(fd_); }

  // The lines written since the last call.
  std::vector<Value> written() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(read_ + text.size()))) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    read_ += text.size();
    std::vector<Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(tessal_core::json::parse(text.substr(start, nl - start)).value());
    }
    return out;
  }

  std::vector<std::string> topics_written() {
    std::vector<std::string> out;
    for (const Value& v : written()) out.push_back(v.find("params")->find("topic")->as_string());
    return out;
  }

  void subscribe(std::vector<std::string> topics) {
    std::lock_guard guard(subs_.mutex);
    for (auto& t : topics) subs_.value.topics.insert(t);
  }

  void emit(bool force = false) { ASSERT_TRUE(emit_events(repo_, *out_, subs_, force).ok()); }

  void touch(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  int fd_ = -1;
  std::size_t read_ = 0;
  std::optional<Output> out_;
  SharedSubscriptions subs_;
};

TEST_F(DaemonEvents, FingerprintLeavesOutTheLockAndTheTopCacheOnly) {
  const std::filesystem::path store = repo_.store();
  const std::uint64_t before = store_fingerprint(store);
  EXPECT_EQ(store_fingerprint(store), before);
  touch(store / "lock", "anything at all");
  touch(store / "cache" / "new-cache-file.json", "{}");
  EXPECT_EQ(store_fingerprint(store), before);
  touch(store / "realms" / "cache", "x");
  const std::uint64_t nested = store_fingerprint(store);
  EXPECT_NE(nested, before);
  touch(store / "realms" / "cache", "xy");
  EXPECT_NE(store_fingerprint(store), nested);
  // A directory that does not exist lists nothing, every time alike.
  EXPECT_EQ(store_fingerprint(store / "missing"), store_fingerprint(store / "missing2"));
}

TEST_F(DaemonEvents, NothingIsComputedWithoutTopics) {
  emit();
  EXPECT_TRUE(written().empty());
  std::lock_guard guard(subs_.mutex);
  EXPECT_EQ(subs_.value.store_fingerprint, std::nullopt);
  EXPECT_EQ(subs_.value.seq, 0u);
}

TEST_F(DaemonEvents, TopicsRunOnStoreChangesAndSendOnlyNewAnswers) {
  subscribe({"realms", "review", "status", "conflicts"});
  emit(true);
  // One event per topic, in byte order of the names, numbered from 1.
  const std::vector<Value> first = written();
  ASSERT_EQ(first.size(), 4u);
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const Value& params = *first[i].find("params");
    topics.push_back(params.find("topic")->as_string());
    EXPECT_EQ(params.find("seq")->as_uint(), i + 1);
    EXPECT_EQ(first[i].find("id"), nullptr);
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"conflicts", "realms", "review", "status"}));
  EXPECT_EQ(tessal_core::json::to_compact(*first[0].find("params")->find("payload")).value(),
            R"({"conflicts":[]})");

  // Nothing changed: nothing is sent, forced or not.
  emit();
  emit(true);
  EXPECT_TRUE(written().empty());

  // A new record changes the store; only answers that changed are sent (status, as the file is
  // now recorded; the realms and reviews stay the same).
  write("a.txt", "a\n");
  emit();
  EXPECT_EQ(topics_written(), (std::vector<std::string>{"status"}));
  record({repo::testing::put("a.txt", "a\n")});
  emit();
  EXPECT_EQ(topics_written(), (std::vector<std::string>{"status"}));
  emit();
  EXPECT_TRUE(written().empty());
  std::lock_guard guard(subs_.mutex);
  EXPECT_EQ(subs_.value.seq, 6u);
}

TEST_F(DaemonEvents, StatusFollowsTheSubscribedView) {
  subscribe({"status"});
  {
    std::lock_guard guard(subs_.mutex);
    subs_.value.view = "nope";
  }
  emit(true);
  const std::vector<Value> events = written();
  ASSERT_EQ(events.size(), 1u);
  const Value* error = events[0].find("params")->find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->find("code")->as_string(), "not_found");
  // The same failure on later wake-ups, the store changed or not, is not sent again.
  record({repo::testing::put("b.txt", "b\n")});
  emit();
  emit();
  EXPECT_TRUE(written().empty());
}

TEST_F(DaemonEvents, HandleRequestAnswersEveryFailureAsAReply) {
  struct Case {
    std::string method;
    std::string params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", "null", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"", "{}",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method  is not supported"}})"},
      {"cat", "[]",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"missing required argument path","data":{"error":{"code":"usage","exit_code":2,"message":"missing required argument path","chain":[]}}}})"},
      {"path_policy_check", R"({"path":""})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"missing required argument path","data":{"error":{"code":"usage","exit_code":2,"message":"missing required argument path","chain":[]}}}})"},
  };
  for (const Case& c : cases) {
    Value reply = handle_request(&repo_, *out_, subs_, c.method,
                                 tessal_core::json::parse(c.params).value(), Value(3));
    EXPECT_EQ(tessal_core::json::to_compact(reply).value(), c.want) << c.method;
  }
  EXPECT_TRUE(written().empty());
}

// A linked worktree's `.txq` is only a pointer to the store: the walk follows the store itself, so
// that a new realm still reaches a daemon serving the linked worktree.
TEST_F(DaemonEvents, LinkedWorktreesWatchTheSharedStore) {
  const std::filesystem::path linked = dir_ / "linked";
  std::filesystem::create_directories(linked);
  std::ofstream(linked / ".txq") << "pointer to " << repo_.store().string() << "\n";
  const repo::Repository handle = repo_.worktree_handle(linked, "wt-linked", std::nullopt);
  subscribe({"realms"});
  ASSERT_TRUE(emit_events(handle, *out_, subs_, true).ok());
  EXPECT_EQ(topics_written(), (std::vector<std::string>{"realms"}));
  ASSERT_TRUE(
      repo::create_realm_with_kind(repo_, "team", tessal_core::model::RealmKind::Private).ok());
  ASSERT_TRUE(emit_events(handle, *out_, subs_, false).ok());
  EXPECT_EQ(topics_written(), (std::vector<std::string>{"realms"}));
}

// The event thread is stopped and joined before serve returns: nothing is written after it, and
// the output and subscriptions it used (locals of serve) are never touched once gone.
TEST_F(DaemonEvents, ServeStopsItsEventThreadBeforeReturning) {
  write("a.txt", "a\n");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"topics":["status"]}})"
      "\n";
  char name[] = "/tmp/txq-daemon-in-XXXXXX";
  const int in = ::mkstemp(name);
  ASSERT_GE(in, 0);
  ::unlink(name);
  ASSERT_EQ(::pwrite(in, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
  // Without a shutdown the loop ends at the end of input while the thread is still polling.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    ASSERT_TRUE(serve_on(repo_, 0, in, fd_).ok());
    const std::vector<Value> lines = written();
    ASSERT_EQ(lines.size(), 2u);  // the first event, then the reply
    EXPECT_EQ(lines[1].find("id")->as_uint(), 1u);
    write("a.txt", "changed " + std::to_string(round) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(written().empty());
  }
  ::close(in);
}

}  // namespace
}  // namespace txq::daemon

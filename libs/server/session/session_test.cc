// Scripted sessions against the built txq-serve program.
#include "server/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/model/keychain.h"
#include "core/sealing/revocation_statement.h"
#include "core/sealing/rotation.h"
#include "platform/testing/test_util.h"
#include "server/root/claims.h"
#include "server/root/realm_index.h"
#include "server/root/realm_store.h"
#include "server/testing/records.h"
#include "server/testing/root_fixture.h"
#include "server/testing/serve_driver.h"
#include "sync/id_ranges.h"
#include "sync/log_chain.h"
#include "sync/manifest_buckets.h"
#include "sync/pack.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_server {
namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace json = tessal_core::json;
namespace sync = tessal_sync;
using testing::content_line;
using testing::Finished;
using testing::frames_of;
using testing::open_root;
using testing::public_intro;
using testing::ServeSession;

// Both ids are also spelled out in raw JSON requests and in paths such as
// repos/repo-a/realms/realm-team below, so a change here has to be made in those strings too.
constexpr std::string_view kRepo = "repo-a";
constexpr std::string_view kRealm = "realm-team";

// Runs the server as a separate process for each ServeSession, so what passes from one session to
// the next is only what was committed to files under root(). Tests use that in both directions:
// they read the files back after a session, and they plant, damage or delete files before one. The
// harness builds a new fixture object for each test, so no test sees another's root.
class SessionTest : public ::testing::Test {
 protected:
  // Lays the root out with the helper's default authz. Tests about permissions call open_root
  // again on the same directory with their own JSON, which replaces the access rules for the
  // sessions started afterwards.
  void SetUp() override { open_root(root()); }
  // The root is a subdirectory of the scratch directory, which leaves room beside it for names
  // that must not exist, such as the "missing" root of the command line cases.
  fs::path root() const { return scratch_.path() / "root"; }
  // Reads a file by its path below the root. Used for comparing stored files byte for byte,
  // including before and after a refused push.
  std::string rel(const std::string& p) const { return txq::platform::testing::slurp(root() / p); }

  // push_realm, the pack and the certificate; returns the last reply line of the push (the
  // signed head, or an error frame).
  struct Pushed {
    sync::PushReceipt receipt;
    // Kept as raw text because the answer may be either a signed head or an error frame; callers
    // that expect success parse it as SignedLogHead. It is empty when the server closed its output
    // without answering.
    std::string cert_reply;
  };
  // Runs one whole push on a session that has already said hello and authenticated. `intro` is
  // needed only while the remote does not hold the realm; later pushes pass nullopt. `form` must
  // match what the session's hello announced: kFlat unless it named the manifest buckets
  // capability, otherwise the certificate is refused. The certificate names kRepo, so sessions on
  // another repository have to build their own.
  Pushed push(ServeSession& s, const crypto::SigningKey& key, std::string_view realm,
              const std::vector<std::string>& lines, std::optional<sync::RealmIntro> intro,
              sync::ManifestForm form = sync::ManifestForm::kFlat) {
    sync::request::PushRealm request{std::string(realm), std::move(intro), std::nullopt};
    EXPECT_TRUE(s.send_msg(sync::Request(request)));
    // The list has to be taken off the stream even though every line is sent regardless of it,
    // because replies are read in order and the receipt would otherwise be looked for in this
    // message.
    auto ids = s.recv_msg<sync::IdListResponse>();
    auto frames = frames_of(lines);
    // The header and the terminator both give the number of frames, not of new records. Pushing
    // the same line twice declares 2 frames while the receipt reports 1 record added.
    EXPECT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()}));
    for (const auto& f : frames) EXPECT_TRUE(s.send_msg(f));
    EXPECT_TRUE(s.send_msg(sync::PackEnd{true, frames.size()}));
    Pushed out;
    out.receipt = s.recv_msg<sync::PushReceipt>();
    // Signs the digests and the count the server has just reported, so the certificate agrees with
    // the receipt by construction. Tests that care whether those digests are right compute them
    // separately from the held ids.
    sync::PushCert cert = sync::sign_push_cert(
        key, kRepo, realm, out.receipt.before_manifest_blake3, out.receipt.after_manifest_blake3,
        out.receipt.records_added, 1700000100, form);
    // This is the step that commits. Until the certificate is accepted the pack has changed
    // nothing on disk, so a test that stops after the receipt leaves the realm as it was.
    EXPECT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
    out.cert_reply = s.recv().value_or("");
    return out;
  }

  // The push that introduces the realm with these lines.
  void seed(const std::vector<std::string>& lines) {
    // Uses a session of its own and finishes it, so the records are committed before the caller
    // opens the session under test. The ASSERT below returns from this helper only: the calling
    // test is marked as failed but runs on.
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    push(s, alice_, kRealm, lines, public_intro(kRealm, alice_));
    s.finish();
  }

  txq::platform::testing::ScratchDir scratch_;
  // Two different keys. alice_ introduces the realms and makes the pushes that succeed; bob_
  // appears where a properly signed message from some other key must be turned away.
  crypto::SigningKey alice_ = tessal_sync::testing::fixed_key(1);
  crypto::SigningKey bob_ = tessal_sync::testing::fixed_key(2);
};

// ---- Command line -------------------------------------------------------------------------------

TEST_F(SessionTest, CommandLineFailuresWriteNothingOnStdout) {
  // env_root is handed to the program as TXQ_SERVE_ROOT. With nullopt the program must find no
  // such variable, which the rows expecting "no server root" depend on.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_root;
    std::string message;
  };
  std::string r = root().native();
  // The rows also pin how arguments are read. "fork" is a subcommand only in first place: after
  // --root it is taken as the repository id, so repo-x is the unexpected one. In the same way
  // "--root=r" is not an option form but fills the place of the repository id, and that complaint
  // comes before the one about having no root.
  const Case cases[] = {
      {{}, std::nullopt, "no server root: pass --root or set TXQ_SERVE_ROOT"},
      {{}, r, "usage: txq-serve --root <dir> <repo-id>"},
      {{"fork"}, std::nullopt, "no server root: pass --root or set TXQ_SERVE_ROOT"},
      {{"--root"}, std::nullopt, "--root requires a directory"},
      {{"--root", r, "repo-x", "extra"}, std::nullopt, "unexpected argument \"extra\""},
      {{"--root=r", "repo-x"}, std::nullopt, "unexpected argument \"repo-x\""},
      {{"--root", r, "fork", "repo-x"}, std::nullopt, "unexpected argument \"repo-x\""},
      {{"fork", "--root", r, "repo-a", "repo-b", "repo-c"},
       std::nullopt,
       "usage: txq-serve fork --root <dir> <from-repo-id> [new-repo-id]"},
      {{"--root", r, "repo-bad/.."}, std::nullopt, "invalid repository id"},
      {{"--root", (scratch_.path() / "missing").native(), "repo-x"},
       std::nullopt,
       "refusing to serve: the server root " + (scratch_.path() / "missing").native() +
           " does not exist"},
  };
  for (const Case& c : cases) {
    ServeSession s(c.args, {{"TXQ_SERVE_ROOT", c.env_root}});
    std::string out;
    Finished f = s.finish(&out);
    EXPECT_EQ(f.code, 1) << c.message;
    // Standard output carries the protocol, so a client reading it must not find a complaint about
    // arguments there; the text belongs on standard error with exit code 1.
    EXPECT_EQ(out, "") << c.message;
    EXPECT_NE(f.err.find("error: " + c.message), std::string::npos) << f.err;
    EXPECT_EQ(f.err.back(), '\n');
  }
}

// The first --root names a directory that does not exist, so the session can be served only if the
// second one replaced it. The second session passes no --root at all and depends on the
// environment variable.
TEST_F(SessionTest, LaterRootWinsAndEnvironmentRootServes) {
  {
    ServeSession s({"--root", "/nonexistent", "--root", root().native(), "repo-x"});
    EXPECT_EQ(s.hello("repo-x").proto, "txq-sync/2");
    EXPECT_EQ(s.finish().code, 0);
  }
  ServeSession s({"repo-x"}, {{"TXQ_SERVE_ROOT", root().native()}});
  EXPECT_FALSE(s.hello("repo-x").repo_exists);
  EXPECT_EQ(s.finish().code, 0);
}

// ---- Hello
// ----------------------------------------------------------------------------------------

TEST_F(SessionTest, EndOfInputBeforeHelloIsAQuietSuccess) {
  ServeSession s(root(), kRepo);
  std::string out;
  Finished f = s.finish(&out);
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.err, "");
  // Starting a session is not enough to create its repository: the directory is still absent after
  // a client that connected and left.
  EXPECT_FALSE(fs::exists(root() / "repos" / kRepo));
}

TEST_F(SessionTest, HelloErrorsAnswerOnceAndEndTheSession) {
  // Only the start of the message is compared, since what follows "invalid hello: " is the
  // parser's own detail.
  struct Case {
    std::string line;
    std::string code;
    std::string message_start;
  };
  // The third row is a complete hello except for its nonce, so the nonce is required. The last two
  // are well formed and are refused for what they say: an older protocol name, and repo-b on a
  // session started for repo-a.
  const Case cases[] = {
      {"not json", "usage", "invalid hello: "},
      {"", "usage", "invalid hello: "},
      {R"({"proto":"txq-sync/2","repo":"repo-a","caps":[]})", "usage", "invalid hello: "},
      {R"({"proto":"txq-sync/1","repo":"repo-a","caps":[],"nonce":"n"})", "unsupported",
       "protocol txq-sync/1 is not supported; this remote speaks txq-sync/2"},
      {R"({"proto":"txq-sync/2","repo":"repo-b","caps":[],"nonce":"n"})", "usage",
       "hello names a different repository"},
  };
  for (const Case& c : cases) {
    ServeSession s(root(), kRepo);
    s.send(c.line);
    auto [code, message] = s.recv_error();
    EXPECT_EQ(code, c.code) << c.line;
    // rfind with position 0 can match only at the very start, so this is a prefix test; the same
    // form is used throughout the tests below.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    std::string rest;
    Finished f = s.finish(&rest);
    // An error that was answered in the protocol is not a failure of the process, so the exit code
    // stays 0 and standard output holds nothing after the one reply.
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(rest, "");
  }
}

TEST_F(SessionTest, CapabilitiesFollowTheOperatorFiles) {
  struct Case {
    bool wellknown;
    bool gated;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"wellknown-key-v1"}},
      {false, true, {"read-authz-v1"}},
      {true, true, {"wellknown-key-v1", "read-authz-v1"}},
  };
  // All cases share one root, so each must undo the one before it: open_root writes authz.json
  // again, and wellknown.json is removed before it is possibly written. Without the removal the
  // third case would inherit the file from the second and announce wellknown-key-v1.
  for (const Case& c : cases) {
    // What announces read-authz-v1 is the "read" section; "open" is present either way, so it is
    // not what makes the difference.
    std::string authz = c.gated ? R"({"open":true,"read":{"*":["K"]}})" : R"({"open":true})";
    open_root(root(), authz);
    fs::remove(root() / "wellknown.json");
    if (c.wellknown) {
      ASSERT_TRUE(
          txq::platform::write_atomic(root() / "wellknown.json", R"({"enabled":true})").ok());
    }
    ServeSession s(root(), kRepo);
    // Sent as raw text so that the nonce can be something other than base64, which the server must
    // accept, and so that the reply line itself can be searched further down.
    s.send(R"({"proto":"txq-sync/2","repo":"repo-a","caps":[],"nonce":"not base64 at all"})");
    std::string line = s.recv().value_or("");
    auto hello = json::from_str<sync::ServerHello>(line);
    ASSERT_TRUE(hello.ok()) << line;
    // The comparison is exact, order included: the base capabilities, then those that depend on
    // the operator's files, then the fixed extensions. A new capability in the server needs its
    // place in this list.
    std::vector<std::string> want = sync::v1_caps();
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.emplace_back("idranges-v1");
    want.emplace_back("idssince-v1");
    want.emplace_back("manifest-buckets-v1");
    want.emplace_back("pack-stream-v1");
    want.emplace_back("realm-generations-v1");
    want.emplace_back("realm-revocations-v1");
    EXPECT_EQ(hello->caps, want);
    EXPECT_EQ(line.find("rotations"), std::string::npos);
    EXPECT_FALSE(hello->repo_exists);
    EXPECT_EQ(s.finish().code, 0);
  }
}

// The signatures are checked by a separate implementation, so a mistake shared by the signing and
// verifying code of this library would still show. A missing peer fails the test rather than
// skipping it.
TEST_F(SessionTest, ServerAuthAndLogHeadVerifyWithTheIndependentPeer) {
  if (auto missing = tessal_sync::testing::peer_missing(); !missing.empty())
    GTEST_FAIL() << missing;
  ServeSession s(root(), kRepo);
  // The quotes inside the nonce are escaped on the wire, so the signature verifies only if both
  // sides sign the decoded text and not its JSON spelling.
  auto hello = s.hello(kRepo, "any text, even \"quoted\"");
  ASSERT_TRUE(s.auth(alice_));
  auto pushed =
      push(s, alice_, kRealm, {content_line(kRealm, "one")}, public_intro(kRealm, alice_));
  auto head = json::from_str<sync::SignedLogHead>(pushed.cert_reply);
  ASSERT_TRUE(head.ok()) << pushed.cert_reply;
  // The second request repeats the first with a different nonce and must come back invalid. It
  // shows that the peer really checks, and that server_auth is bound to the nonce of this hello.
  // Replies are matched to requests by position.
  std::vector<json::Value> requests = {
      json::Object{{"op", "verify_server_auth"},
                   {"nonce", "any text, even \"quoted\""},
                   {"repo", std::string(kRepo)},
                   {"remote_key", hello.remote_key},
                   {"server_auth", hello.server_auth}},
      json::Object{{"op", "verify_server_auth"},
                   {"nonce", "another nonce"},
                   {"repo", std::string(kRepo)},
                   {"remote_key", hello.remote_key},
                   {"server_auth", hello.server_auth}},
      json::Object{{"op", "verify_log_head"},
                   {"head", *sync::message_value(*head)},
                   {"remote_key", hello.remote_key}},
  };
  auto replies = tessal_sync::testing::ask_peer(requests);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(*json::to_compact(replies[0]), R"({"valid":true})");
  EXPECT_EQ(*json::to_compact(replies[1]), R"({"valid":false})");
  EXPECT_EQ(*json::to_compact(replies[2]), R"({"valid":true})");
  EXPECT_EQ(s.finish().code, 0);
}

// ---- Requests
// --------------------------------------------------------------------------------------

TEST_F(SessionTest, AuthFailureKeepsTheEarlierKeyAndRetrySucceeds) {
  ServeSession s(root(), kRepo);
  auto hello = s.hello(kRepo);
  // A genuine signature by alice's key, but over a challenge this server did not issue. It is used
  // twice: before any authentication, when it must grant nothing, and after a good one, when it
  // must take nothing away.
  sync::ClientAuth wrong =
      sync::sign_client_auth(alice_, "other challenge", kRepo, hello.remote_key);
  ASSERT_TRUE(s.send_msg(sync::Request(sync::request::Auth{wrong})));
  auto [code, message] = s.recv_error();
  EXPECT_EQ(code, "verification");
  EXPECT_EQ(message, "client authentication signature failed verification");
  // Not authenticated yet: a push is refused.
  ASSERT_TRUE(s.send(R"({"cmd":"push_realm","realm_id":"realm-team"})"));
  EXPECT_EQ(s.recv_error().second, "push requires authentication");
  ASSERT_TRUE(s.auth(alice_));
  // A failing auth after a good one leaves alice authenticated.
  ASSERT_TRUE(s.send_msg(sync::Request(sync::request::Auth{wrong})));
  EXPECT_EQ(s.recv_error().first, "verification");
  auto pushed = push(s, alice_, kRealm, {content_line(kRealm, "x")}, public_intro(kRealm, alice_));
  EXPECT_TRUE(json::from_str<sync::SignedLogHead>(pushed.cert_reply).ok()) << pushed.cert_reply;
  EXPECT_EQ(s.finish().code, 0);
}

// Compares the pack sent for three lists of held ids: none, all, and only the smallest. The
// records sent must follow the order of the segment, not the order of their ids.
TEST_F(SessionTest, FetchSendsMissingRecordsOnceInFileOrder) {
  std::vector<std::string> lines = {content_line(kRealm, "a"), content_line(kRealm, "b"),
                                    content_line(kRealm, "c")};
  seed(lines);
  // A record stored twice is still sent once.
  {
    // Writes to the segment directly, since a push would leave out a record the realm already
    // holds. The file then has four lines for three records, and the header below must still
    // announce 3.
    std::ofstream seg(root() / "repos" / kRepo / "realms" / kRealm / "segment.txqs",
                      std::ios::app | std::ios::binary);
    seg << lines[0] << "\n";
  }
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    ids.emplace_back(tessal_core::model::parse_segment_line(l)->id());
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());

  struct Case {
    std::vector<std::string> have;
    std::vector<std::string> want_ids;  // in file order
  };
  // The third case has its expected ids filled in by the loop that follows: the ids in file order
  // without the smallest. If b had the smallest id, the answer would be a, c.
  std::vector<Case> cases = {
      {{}, ids},
      {sorted, {}},
      {{sorted[0]}, {}},
  };
  for (const auto& id : ids) {
    if (id != sorted[0]) cases[2].want_ids.push_back(id);
  }
  // One session answers all the cases, and without authentication, since the default root lets
  // anyone read a public realm.
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::FetchRealm{std::string(kRealm), c.have})));
    auto header = s.recv_msg<sync::PackHeader>();
    EXPECT_EQ(header.pack, "txq-pack/1");
    // The count comes ahead of the frames, so the server must know what it will send, with repeats
    // already removed, before it writes the first frame.
    EXPECT_EQ(header.records, c.want_ids.size());
    std::vector<std::string> got;
    for (std::uint64_t i = 0; i < header.records; ++i)
      got.push_back(s.recv_msg<sync::PackFrame>().id);
    EXPECT_EQ(got, c.want_ids);
    auto end = s.recv_msg<sync::PackEnd>();
    EXPECT_TRUE(end.end);
    EXPECT_EQ(end.sent, c.want_ids.size());
  }
  EXPECT_EQ(s.finish().code, 0);
}

// id_ranges answered from the realm's index (ids of its body and ids appended since) lets a client
// learn exactly what differs, whatever part of the realm it holds; fetch_ids sends just the
// records asked for that the realm holds, each once, in file order.
TEST_F(SessionTest, IdRangesAndFetchIdsServeExactlyTheDifference) {
  std::vector<std::string> lines, ids;
  for (int i = 0; i < 700; ++i) {
    lines.push_back(content_line(kRealm, "r" + std::to_string(i)));
    ids.emplace_back(tessal_core::model::parse_segment_line(lines.back())->id());
  }
  // Two pushes: the second's ids lie beyond the index's body.
  seed({lines.begin(), lines.begin() + 600});
  {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    // The realm exists by now, so no introduction is passed. With 600 records in the first push
    // and 100 in the second, ids[0] to ids[599] come from one and ids[600] to ids[699] from the
    // other.
    push(s, alice_, kRealm, {lines.begin() + 600, lines.end()}, std::nullopt);
    s.finish();
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());

  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  // Lets diff_by_ranges drive the live session: each time it wants ranges answered it calls this,
  // which sends one request and reads one reply. The number of rounds is left to the algorithm,
  // and all of them run on the same open session.
  const sync::AskRanges ask =
      [&](const std::vector<sync::IdRange>& ranges) -> Result<sync::IdRangesResponse> {
    EXPECT_TRUE(s.send_msg(sync::Request(sync::request::IdRanges{std::string(kRealm), ranges})));
    return s.recv_msg<sync::IdRangesResponse>();
  };
  // The base differs on each run, and the trace prints the exact seed of the failing step; putting
  // that number in place of the random base repeats the failure as step 0.
  const std::uint64_t seed_base = std::random_device{}();
  for (std::uint64_t step = 0; step < 12; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed_base + step));
    std::mt19937_64 rng(seed_base + step);
    // A clone holding some of the realm, and a few records of its own.
    const std::uint64_t keep = rng() % 5;
    std::vector<std::string> mine;
    for (const std::string& id : sorted) {
      if (keep == 4 || rng() % 4 < keep) mine.push_back(id);
    }
    for (std::uint64_t i = rng() % 3; i > 0; --i) {
      mine.emplace_back(tessal_core::model::parse_segment_line(content_line(kRealm, "own"))->id());
    }
    // The comparison works on ids in sorted order. The views taken next point into these strings,
    // so `mine` must not be changed once they exist.
    std::sort(mine.begin(), mine.end());
    const std::vector<std::string_view> views(mine.begin(), mine.end());
    Result<sync::RangeDiff> push_side =
        sync::diff_by_ranges(views, sync::RangeWant::kMineOnly, ask);
    ASSERT_TRUE(push_side.ok()) << push_side.error().message();
    // The expected answer is worked out from the full lists, without ranges: missing_ids gives the
    // ids of its second argument that the first lacks. Swapping the arguments gives the other
    // direction, used for the fetch side.
    EXPECT_EQ(push_side->mine_only, sync::missing_ids(sorted, mine));
    Result<sync::RangeDiff> fetch_side =
        sync::diff_by_ranges(views, sync::RangeWant::kTheirsOnly, ask);
    ASSERT_TRUE(fetch_side.ok()) << fetch_side.error().message();
    EXPECT_EQ(fetch_side->theirs_only, sync::missing_ids(mine, sorted));
  }

  // Another session pushes while this one is open: its next questions and its fetch_ids see the
  // realm as it has grown, not the index it read before.
  std::vector<std::string> late;
  for (int i = 0; i < 300; ++i) late.push_back(content_line(kRealm, "late" + std::to_string(i)));
  {
    ServeSession other(root(), kRepo);
    other.hello(kRepo);
    ASSERT_TRUE(other.auth(alice_));
    push(other, alice_, kRealm, late, std::nullopt);
    other.finish();
  }
  std::vector<std::string> late_ids;
  for (const std::string& line : late) {
    late_ids.emplace_back(tessal_core::model::parse_segment_line(line)->id());
  }
  // The difference comes back in id order while the records were made in push order, so the
  // expected list is sorted before comparing.
  std::sort(late_ids.begin(), late_ids.end());
  const std::vector<std::string_view> held(sorted.begin(), sorted.end());
  Result<sync::RangeDiff> after_push =
      sync::diff_by_ranges(held, sync::RangeWant::kTheirsOnly, ask);
  ASSERT_TRUE(after_push.ok()) << after_push.error().message();
  EXPECT_EQ(after_push->theirs_only, late_ids);
  ASSERT_TRUE(
      s.send_msg(sync::Request(sync::request::FetchIds{std::string(kRealm), {late_ids.front()}})));
  ASSERT_EQ(s.recv_msg<sync::PackHeader>().records, 1u);
  EXPECT_EQ(s.recv_msg<sync::PackFrame>().id, late_ids.front());
  EXPECT_EQ(s.recv_msg<sync::PackEnd>().sent, 1u);

  // Asked out of order, twice, and for a record the realm lacks: the held ones once each, in
  // file order.
  ASSERT_TRUE(s.send_msg(sync::Request(
      sync::request::FetchIds{std::string(kRealm), {ids[650], ids[5], "txq-unknown", ids[650]}})));
  auto header = s.recv_msg<sync::PackHeader>();
  ASSERT_EQ(header.records, 2u);
  EXPECT_EQ(s.recv_msg<sync::PackFrame>().id, ids[5]);
  EXPECT_EQ(s.recv_msg<sync::PackFrame>().id, ids[650]);
  EXPECT_EQ(s.recv_msg<sync::PackEnd>().sent, 2u);

  struct Case {
    std::string line;
    std::string code;
    std::string message;
  };
  // The loop runs to and including the limit, so the request holds one range too many: 4097 where
  // 4096 are allowed.
  const std::string many = [] {
    std::string out = R"({"cmd":"id_ranges","realm_id":"realm-team","ranges":[)";
    for (std::size_t i = 0; i <= sync::kMaxRangesPerRequest; ++i)
      out += i ? R"(,{"after":""})" : R"({"after":""})";
    return out + "]}";
  }();
  const Case cases[] = {
      {R"({"cmd":"id_ranges","realm_id":"realm-a.b","ranges":[]})", "usage", "invalid realm id"},
      {R"({"cmd":"id_ranges","realm_id":"realm-none","ranges":[]})", "not_found",
       "realm realm-none is not on this remote"},
      {R"({"cmd":"fetch_ids","realm_id":"realm-none","ids":[]})", "not_found",
       "realm realm-none is not on this remote"},
      {many, "usage", "id_ranges asks for 4097 ranges; at most 4096 are answered"},
      {R"({"cmd":"id_ranges","realm_id":"realm-team","ranges":[{"after":")" +
           std::string(200, 'a') + R"("}]})",
       "usage", "id_ranges bound longer than any record id"},
  };
  // The rows share one session with each other and with the questions above, so each refusal must
  // leave the session able to answer the next request.
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(c.line));
    auto [code, message] = s.recv_error();
    // Only the start of the line is printed, because the row with 4097 ranges would otherwise fill
    // the log.
    EXPECT_EQ(code, c.code) << c.line.substr(0, 80);
    EXPECT_EQ(message, c.message) << c.line.substr(0, 80);
  }
  EXPECT_EQ(s.finish().code, 0);
}

// ids_since: a mark of the segment as it stands, and then, for any mark it gave, exactly the ids of
// the lines pushed after it, in file order, each once; a mark it did not give (another tail, past
// the end, inside a line) lists nothing and gives the mark of now. Seeded pushes of new and already
// held records, against the test's own list of what each push added.
TEST_F(SessionTest, IdsSinceListsWhatTheSegmentGainedAfterAMark) {
  const fs::path segment = root() / "repos" / kRepo / "realms" / kRealm / "segment.txqs";
  // Works out a mark independently of the server: the length of the segment and the hash of its
  // last 4096 bytes, or of the whole file if it is shorter. A file of 10000 bytes is hashed from
  // offset 5904, one of 1000 bytes from 0.
  const auto mark_of_file = [&] {
    const std::string bytes = txq::platform::testing::slurp(segment);
    const std::size_t from = bytes.size() - std::min<std::size_t>(bytes.size(), 4096);
    return sync::LogMark{bytes.size(), crypto::blake3_hex(std::string_view(bytes).substr(from))};
  };
  std::vector<std::string> lines{content_line(kRealm, "first"), content_line(kRealm, "second")};
  seed(lines);
  std::vector<std::string> in_order;  // every id the realm holds, in the order it arrived
  for (const std::string& line : lines) {
    in_order.emplace_back(tessal_core::model::parse_segment_line(line)->id());
  }

  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  const auto ask = [&](std::optional<sync::LogMark> since) {
    EXPECT_TRUE(s.send_msg(sync::Request(sync::request::IdsSince{std::string(kRealm), since, {}})));
    return s.recv_msg<sync::IdsSinceResponse>();
  };
  sync::IdsSinceResponse now = ask(std::nullopt);
  EXPECT_EQ(now.mark, mark_of_file());
  // Absent ids and an empty list mean different things. Without a mark there is nothing to count
  // from, so the list is absent; a mark that is up to date gets an empty list, as checked after
  // the rounds.
  EXPECT_FALSE(now.ids.has_value());

  // Each mark is paired with the number of ids the realm held when the mark was given. The ids
  // gained since are then simply in_order from that position on: a mark taken at 2 ids, asked
  // about when there are 7, must list the last 5.
  std::vector<std::pair<sync::LogMark, std::size_t>> marks{{now.mark, in_order.size()}};
  const std::uint64_t seed_value = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed_value));
  std::mt19937_64 rng(seed_value);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> batch;
    // One to four records a round. The find below guards the test's own list, so that an id
    // already noted is not expected twice.
    for (std::uint64_t i = 1 + rng() % 4; i > 0; --i) {
      batch.push_back(content_line(kRealm, "r" + std::to_string(round) + "-" + std::to_string(i)));
      const std::string id(tessal_core::model::parse_segment_line(batch.back())->id());
      if (std::find(in_order.begin(), in_order.end(), id) == in_order.end()) {
        in_order.push_back(id);
      }
    }
    // Sometimes records the realm already holds ride along: they add no id.
    if (rng() % 2 == 0) batch.push_back(lines[rng() % lines.size()]);
    lines.insert(lines.end(), batch.begin(), batch.end());
    {
      // The push goes through another process, so the open session `s` has to notice that the
      // segment has grown since its last answer.
      ServeSession other(root(), kRepo);
      other.hello(kRepo);
      ASSERT_TRUE(other.auth(alice_));
      push(other, alice_, kRealm, batch, std::nullopt);
      other.finish();
    }
    // From the newest mark and from an older one at random.
    for (const auto& [mark, held] : {marks.back(), marks[rng() % marks.size()]}) {
      sync::IdsSinceResponse gained = ask(mark);
      ASSERT_TRUE(gained.ids.has_value()) << "round " << round;
      EXPECT_EQ(*gained.ids,
                std::vector<std::string>(in_order.begin() + static_cast<std::ptrdiff_t>(held),
                                         in_order.end()));
      EXPECT_EQ(gained.mark, mark_of_file());
    }
    marks.emplace_back(mark_of_file(), in_order.size());
  }
  sync::IdsSinceResponse same = ask(marks.back().first);
  // The newest mark is still recognised when nothing was added: the answer is a present but empty
  // list, with the mark unchanged.
  EXPECT_EQ(same.ids, std::vector<std::string>{});
  EXPECT_EQ(same.mark, marks.back().first);

  // Marks this segment never gave.
  const sync::LogMark newest = marks.back().first;
  sync::LogMark other_tail = marks[1].first;
  // Changes the first hex digit to a different one, so the length is still one that was really
  // given and only the tail hash disagrees.
  other_tail.tail_blake3[0] = other_tail.tail_blake3[0] == '0' ? '1' : '0';
  const std::string bytes = txq::platform::testing::slurp(segment);
  // Seven bytes before a line's end falls inside that line. The hash is computed correctly for
  // this shorter length, so neither length nor tail gives it away; what makes the mark unknown is
  // that it does not stand at the end of a line.
  const std::uint64_t inside = marks[1].first.len - 7;
  const std::uint64_t window = std::min<std::uint64_t>(inside, 4096);
  const sync::LogMark inside_a_line{
      inside, crypto::blake3_hex(std::string_view(bytes).substr(inside - window, window))};
  for (const sync::LogMark& unknown :
       {other_tail, sync::LogMark{newest.len + 1, newest.tail_blake3}, inside_a_line}) {
    sync::IdsSinceResponse answer = ask(unknown);
    EXPECT_FALSE(answer.ids.has_value()) << unknown.len;
    EXPECT_EQ(answer.mark, newest);
  }

  EXPECT_EQ(s.finish().code, 0);
}

// A push that asks for ranges gets an empty list, and its id_ranges are answered from the state
// its pack is compared with, until the pack begins; a request for another realm, or of another
// kind, in between ends the push.
TEST_F(SessionTest, APushLearnsTheRealmByRanges) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(content_line(kRealm, "p" + std::to_string(i)));
  // The realm gets all records but the last, so there is exactly one id for the ranges to find.
  seed({lines.begin(), lines.end() - 1});
  std::vector<std::string> mine;
  for (const std::string& l : lines) {
    mine.emplace_back(tessal_core::model::parse_segment_line(l)->id());
  }
  std::sort(mine.begin(), mine.end());
  const std::vector<std::string_view> views(mine.begin(), mine.end());
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  // The last member asks for ranges. The reply then carries an empty list although the realm holds
  // 299 records; here an empty list does not mean an empty realm.
  ASSERT_TRUE(
      s.send_msg(sync::Request(sync::request::PushRealm{std::string(kRealm), std::nullopt, true})));
  EXPECT_TRUE(s.recv_msg<sync::IdListResponse>().ids.empty());
  const sync::AskRanges ask =
      [&](const std::vector<sync::IdRange>& ranges) -> Result<sync::IdRangesResponse> {
    EXPECT_TRUE(s.send_msg(sync::Request(sync::request::IdRanges{std::string(kRealm), ranges})));
    return s.recv_msg<sync::IdRangesResponse>();
  };
  Result<sync::RangeDiff> diff = sync::diff_by_ranges(views, sync::RangeWant::kMineOnly, ask);
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  const std::string last_id(tessal_core::model::parse_segment_line(lines.back())->id());
  EXPECT_EQ(diff->mine_only, std::vector<std::string>{last_id});
  auto frames = frames_of({lines.back()});
  EXPECT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()}));
  EXPECT_TRUE(s.send_msg(frames[0]));
  EXPECT_TRUE(s.send_msg(sync::PackEnd{true, 1}));
  // No certificate follows, so this push is abandoned and the record is not stored. Ending a
  // session in that state is not an error, as the exit code shows.
  EXPECT_EQ(s.recv_msg<sync::PushReceipt>().records_added, 1u);
  EXPECT_EQ(s.finish().code, 0);

  // Between the reply to push_realm and the pack, only id_ranges for the same realm is allowed.
  // One row breaks the rule by naming another realm, the other by using another command; both get
  // the same message.
  for (const std::string& between :
       {std::string(R"({"cmd":"id_ranges","realm_id":"realm-other","ranges":[]})"),
        std::string(R"({"cmd":"summaries"})")}) {
    ServeSession t(root(), kRepo);
    t.hello(kRepo);
    ASSERT_TRUE(t.auth(alice_));
    ASSERT_TRUE(t.send_msg(
        sync::Request(sync::request::PushRealm{std::string(kRealm), std::nullopt, true})));
    t.recv_msg<sync::IdListResponse>();
    ASSERT_TRUE(t.send(between));
    auto [code, message] = t.recv_error();
    EXPECT_EQ(code, "usage");
    EXPECT_EQ(message, "expected id_ranges for the realm being pushed, or its pack");
    t.finish();
  }
}

// The id list a push is answered with, written a run of ids at a time straight from the realm
// index: a list of many buffers' worth is the same bytes as the message written whole, from a
// fresh index, with ids beyond its body, and from an index damaged halfway through its ids (the
// list goes on after the last id sent, from an index rebuilt from the segment).
TEST_F(SessionTest, ALongIdListIsTheMessageWrittenWholeEvenFromADamagedIndex) {
  const fs::path realm = root() / "repos" / kRepo / "realms" / kRealm;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(content_line(kRealm, "seed " + std::to_string(i)));
  seed(lines);
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    ids.emplace_back(tessal_core::model::parse_segment_line(line)->id());
  }
  // Adds records to the segment without a push, which is how the index comes to lag behind it.
  // `ids` grows along with the file, so expect_list knows what must be reported.
  const auto append = [&](int from, int to) {
    std::ofstream seg(realm / "segment.txqs", std::ios::app | std::ios::binary);
    for (int i = from; i < to; ++i) {
      const std::string line = content_line(kRealm, "record " + std::to_string(i));
      ids.emplace_back(tessal_core::model::parse_segment_line(line)->id());
      seg << line << "\n";
    }
  };
  // Enough ids for the list to fill its buffer several times, and ids of a kind this build does
  // not know that must be escaped, sort among the others or are longer than the buffer's half.
  append(0, 12000);
  {
    std::ofstream seg(realm / "segment.txqs", std::ios::app | std::ios::binary);
    // The first three need escaping in JSON, which makes them longer on the wire than in the
    // index. The last one is 150000 characters long and sorts after the ids that begin with
    // "txq-".
    for (const std::string& odd : {std::string("txq-0\"quoted"), std::string("txq-8back\\slash"),
                                   std::string("txq-c\x01control"), std::string(150000, 'z')}) {
      auto line = json::to_compact(json::Value(json::Object{
          {"record_type", "future_kind"}, {"id", odd}, {"realm_id", std::string(kRealm)}}));
      ASSERT_TRUE(line.ok());
      seg << *line << "\n";
      ids.push_back(odd);
    }
  }
  // The lines above went in behind the server's back. Removing the index makes the next session
  // build a new one that covers them all in its body.
  fs::remove(realm / "realm-index.bin");
  const auto expect_list = [&](const std::string& why) {
    SCOPED_TRACE(why);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // The reference is the same message passed whole through the ordinary serializer, so the
    // piecewise writer has to match it in commas, escapes and order.
    auto want = json::to_compact(sync::IdListResponse{std::string(kRealm), sorted});
    ASSERT_TRUE(want.ok());
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    ASSERT_TRUE(
        s.send_msg(sync::Request(sync::request::PushRealm{std::string(kRealm), {}, std::nullopt})));
    const std::string got = s.recv().value_or("");
    // 3 << 18 is 786432 bytes. It makes sure the list really is long; a short one could pass
    // without the writer ever emptying its buffer.
    EXPECT_GT(got.size(), std::size_t{3} << 18);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two strings of
    // many hundred kilobytes.
    EXPECT_TRUE(got == *want) << got.size() << " bytes, want " << want->size();
    s.finish();
  };
  expect_list("fresh index");
  // The index made by the previous call is still there, so these five ids are ones it does not
  // have in its body and the list must merge them in at their sorted places.
  append(12000, 12005);
  expect_list("ids beyond the body");
  // One byte of an id halfway through the index's id text flipped.
  fs::remove(realm / "realm-index.bin");
  // This call is here for its side effect as well: it leaves an index whose body covers every id,
  // so the middle id is sure to be found in it below.
  expect_list("rebuilt");
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string index = txq::platform::testing::slurp(realm / "realm-index.bin");
  // The search includes a zero byte after the id, as the index stores its id text, so that the
  // match is a complete id and not the beginning of a longer one.
  const std::size_t at = index.find(sorted[sorted.size() / 2] + std::string(1, '\0'));
  ASSERT_NE(at, std::string::npos);
  // Position 10 is inside the id, and flipping one bit keeps every length and offset as it was.
  // The reply must still be byte for byte the undamaged list, even though the first half may have
  // been sent before the damage is met.
  index[at + 10] ^= 1;
  {
    std::ofstream out(realm / "realm-index.bin", std::ios::binary | std::ios::trunc);
    out << index;
  }
  expect_list("damaged halfway");
}

// An id list holds only JSON a reader takes: an index whose checksums pass over an id that is not
// UTF-8 (ids are read from JSON lines, so it was not written from the segment) is rebuilt from the
// segment rather than sent as it is.
TEST_F(SessionTest, AnIndexIdThatIsNotUtf8IsNeverSent) {
  const fs::path realm = root() / "repos" / kRepo / "realms" / kRealm;
  std::vector<std::string> lines = {content_line(kRealm, "a"), content_line(kRealm, "b")};
  seed(lines);
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.emplace_back(tessal_core::model::parse_segment_line(l)->id());
  std::sort(ids.begin(), ids.end());
  // Returns the raw id list reply of a new session, so every call has the server open the index
  // file afresh. The push it starts is abandoned.
  const auto list = [&] {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    EXPECT_TRUE(s.auth(alice_));
    EXPECT_TRUE(
        s.send_msg(sync::Request(sync::request::PushRealm{std::string(kRealm), {}, std::nullopt})));
    std::string got = s.recv().value_or("");
    s.finish();
    return got;
  };
  const std::string want = json::to_compact(sync::IdListResponse{std::string(kRealm), ids}).value();
  // The first call also leaves realm-index.bin on disk, which the next step reads.
  ASSERT_EQ(list(), want);
  // The index made for that list, with an id beside the real ones whose bytes are not UTF-8.
  auto made = RealmIndex::parse(std::make_shared<testing::BytesView>(
      txq::platform::testing::slurp(realm / "realm-index.bin")));
  ASSERT_NE(made, nullptr);
  IndexedLines forged;
  std::uint64_t at = 0;
  for (const std::string& line : lines) {
    // Each span is the byte offset and length of a line in the segment, without its newline. The
    // first record is at 0 and the second at lines[0].size() + 1, which is what the extra 1 below
    // accounts for.
    forged.add(tessal_core::model::parse_segment_line(line)->id(), LineSpan{at, line.size()},
               false);
    at += line.size() + 1;
  }
  // The byte 0xff cannot occur in UTF-8. Added to the end of the largest id it sorts after every
  // real one, so the forged index is still in order, and its span points at a line that exists.
  forged.add(ids.back() + "\xff", LineSpan{0, lines[0].size()}, false);
  {
    std::ofstream out(realm / "realm-index.bin", std::ios::binary | std::ios::trunc);
    // The covered length and tail hash are taken from the genuine index, so the forged one still
    // appears to describe the segment as it stands. That leaves the id itself as the reason to
    // reject it.
    out << RealmIndex::build(forged, made->state().covered_len, made->state().tail_blake3)->bytes();
  }
  EXPECT_EQ(list(), want);
}

// A fetch's request is read alike in every form a client may write it, a long list of held ids
// (megabytes, read in growing steps) included.
TEST_F(SessionTest, FetchReadsItsRequestAlikeInEveryForm) {
  std::vector<std::string> lines = {content_line(kRealm, "a"), content_line(kRealm, "b")};
  seed(lines);
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.emplace_back(tessal_core::model::parse_segment_line(l)->id());
  std::sort(ids.begin(), ids.end());
  // The first id held, then ids the realm never had, sorting after every real one.
  std::vector<std::string> have = {ids[0]};
  // Each id has 70 characters, 73 with its quotes and comma, so 40000 of them make a request of
  // about 2.9 million bytes. The zero padding to eight digits keeps text order equal to number
  // order, so the list is sorted.
  for (int i = 0; i < 40000; ++i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08d", i);
    have.push_back("txq-zz" + std::string(56, 'f') + tail);
  }
  std::string list;
  for (const std::string& id : have) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  const std::string realm(kRealm);
  // The forms are: members in the usual order, `have` ahead of the command, a plain array with the
  // values by position, and spaces with a carriage return after the JSON. In the second the long
  // list arrives before the server can know which command it belongs to.
  const std::vector<std::string> requests = {
      R"({"cmd":"fetch_realm","realm_id":")" + realm + R"(","have":[)" + list + "]}",
      R"({"have":[)" + list + R"(],"cmd":"fetch_realm","realm_id":")" + realm + R"("})",
      R"(["fetch_realm",")" + realm + R"(",[)" + list + "]]",
      R"({"cmd":"fetch_realm","realm_id":")" + realm + R"(","have":[)" + list + "]}  \r",
  };
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    ASSERT_TRUE(s.send(request));
    auto header = s.recv_msg<sync::PackHeader>();
    // Only ids[0] of the real ids is in the list, so whatever the form, the answer must be the
    // other record alone.
    ASSERT_EQ(header.records, 1u);
    EXPECT_EQ(s.recv_msg<sync::PackFrame>().id, ids[1]);
    EXPECT_EQ(s.recv_msg<sync::PackEnd>().sent, 1u);
  }
  EXPECT_EQ(s.finish().code, 0);
}

TEST_F(SessionTest, RealmRequestsRefuseBadAndUnknownRealms) {
  // A repository the root holds, without realms yet.
  fs::create_directories(root() / "repos" / kRepo);
  ServeSession s(root(), kRepo);
  EXPECT_TRUE(s.hello(kRepo).repo_exists);
  struct Case {
    std::string line;
    std::string code;
    std::string message;
  };
  // The certificate in the last row has every member it needs, so it parses, and it is refused
  // because this session has no push waiting. Its contents are not what the message complains
  // about.
  const Case cases[] = {
      {R"({"cmd":"fetch_realm","realm_id":"realm-a.b","have":[]})", "usage", "invalid realm id"},
      {R"({"cmd":"log_realm","realm_id":"realm-a/b"})", "usage", "invalid realm id"},
      {R"({"cmd":"fetch_realm","realm_id":"realm-none","have":[]})", "not_found",
       "realm realm-none is not on this remote"},
      {R"({"cmd":"log_realm","realm_id":"realm-none"})", "not_found",
       "realm realm-none is not on this remote"},
      {R"({"cmd":"push_cert","cert":{"cert":"c","repo_id":"r","realm_id":"x",)"
       R"("before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":0,)"
       R"("pushed_at":0,"pusher_verify_key":"k","signature":"s"}})",
       "usage", "no push awaits a certificate"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(c.line));
    auto [code, message] = s.recv_error();
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(message, c.message) << c.line;
  }
  // Summaries with an extra member are served; an empty repository has none.
  ASSERT_TRUE(s.send(R"({"cmd":"summaries","extra":1})"));
  EXPECT_EQ(s.recv().value_or(""), R"({"summaries":[]})");
  // bye gets no reply.
  ASSERT_TRUE(s.send(R"({"cmd":"bye"})"));
  std::string rest;
  EXPECT_EQ(s.finish(&rest).code, 0);
  EXPECT_EQ(rest, "");
}

// Every file and directory under `dir` with its bytes: what a session must leave alone.
std::map<std::string, std::string> tree_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Directories get a placeholder entry, so that an empty directory created by a session shows
    // up as a difference too. Keys are relative paths in a sorted map, which makes two snapshots
    // directly comparable.
    out[rel] = e.is_directory() ? "<dir>" : txq::platform::testing::slurp(e.path());
  }
  return out;
}

// A session for a repository the root does not hold creates nothing, whoever asks and whatever
// they ask: reads answer not_found, a push refused or abandoned before its certificate leaves no
// trace. Only a push that commits brings the repository into being.
TEST_F(SessionTest, ASessionForAnUnknownRepositoryCreatesNothing) {
  // There is no "open" here: pushing and reading are both given to alice alone. That lets the loop
  // compare a client without a key, a key without rights and a key with every right.
  open_root(root(), R"({"push":{"*":[")" + tessal_sync::testing::key_text(alice_) +
                        R"("]},"read":{"*":[")" + tessal_sync::testing::key_text(alice_) +
                        R"("]}})");
  // Gives the root another repository with contents before the snapshot is taken, so the
  // comparison also covers files that belong to someone else.
  seed({content_line(kRealm, "a")});
  const std::string unknown = "repo-made-up";
  const std::map<std::string, std::string> before = tree_bytes(root());
  const std::string no_repo = "no repository " + unknown + " on this remote";
  for (const crypto::SigningKey* key :
       std::vector<const crypto::SigningKey*>{nullptr, &bob_, &alice_}) {
    ServeSession s(root(), unknown);
    EXPECT_FALSE(s.hello(unknown).repo_exists);
    if (key != nullptr) {
      ASSERT_TRUE(s.auth(*key));
    }
    ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
    EXPECT_EQ(s.recv().value_or(""), R"({"summaries":[]})");
    ASSERT_TRUE(s.send(R"({"cmd":"fetch_realm","realm_id":"realm-team","have":[]})"));
    // All three clients get the same answer, alice included, so the reply depends on the
    // repository being absent and not on who asks.
    EXPECT_EQ(s.recv_error(), std::make_pair(std::string("not_found"), no_repo));
    ASSERT_TRUE(s.send(R"({"cmd":"log_realm","realm_id":"realm-team"})"));
    EXPECT_EQ(s.recv_error(), std::make_pair(std::string("not_found"), no_repo));
    if (key == &bob_) {
      // Bob is refused at the request itself, before an id list is sent.
      ASSERT_TRUE(s.send(R"({"cmd":"push_realm","realm_id":"realm-new"})"));
      EXPECT_THAT(s.recv_error().second,
                  ::testing::StartsWith("key " + tessal_sync::testing::key_text(bob_) +
                                        " may not push to realm realm-new: authz.json"));
    }
    if (key == &alice_) {
      // The id list of a push that never sends its pack.
      sync::request::PushRealm request{"realm-new", public_intro("realm-new", alice_),
                                       std::nullopt};
      ASSERT_TRUE(s.send_msg(sync::Request(request)));
      EXPECT_TRUE(s.recv_msg<sync::IdListResponse>().ids.empty());
    }
    EXPECT_EQ(s.finish().code, 0);
    // Compared after the process has ended, so a lock or temporary file left behind would count as
    // a change as well.
    EXPECT_EQ(tree_bytes(root()), before) << (key == nullptr ? "no key" : "a key");
  }
  ServeSession s(root(), unknown);
  s.hello(unknown);
  ASSERT_TRUE(s.auth(alice_));
  sync::request::PushRealm request{"realm-new", public_intro("realm-new", alice_), std::nullopt};
  ASSERT_TRUE(s.send_msg(sync::Request(request)));
  s.recv_msg<sync::IdListResponse>();
  auto frames = frames_of({content_line("realm-new", "b")});
  ASSERT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()}));
  for (const auto& f : frames) ASSERT_TRUE(s.send_msg(f));
  ASSERT_TRUE(s.send_msg(sync::PackEnd{true, frames.size()}));
  const auto receipt = s.recv_msg<sync::PushReceipt>();
  // The whole pack has been received and answered with a receipt, and still the repository does
  // not exist. It appears only with the certificate sent below.
  EXPECT_FALSE(fs::exists(root() / "repos" / unknown));
  // Built by hand because the push helper signs for repo-a, and a certificate naming another
  // repository is refused.
  const sync::PushCert cert =
      sync::sign_push_cert(alice_, unknown, "realm-new", receipt.before_manifest_blake3,
                           receipt.after_manifest_blake3, receipt.records_added, 1700000100);
  ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
  ASSERT_TRUE(json::from_str<sync::SignedLogHead>(s.recv().value_or("")).ok());
  EXPECT_EQ(s.finish().code, 0);
  EXPECT_TRUE(fs::exists(root() / "repos" / unknown / "realms" / "realm-new" / "segment.txqs"));
}

TEST_F(SessionTest, UnknownCommandEndsTheSession) {
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.send(R"({"cmd":"dance"})"));
  auto [code, message] = s.recv_error();
  EXPECT_EQ(code, "usage");
  EXPECT_EQ(message.rfind("invalid request: ", 0), 0u);
  // The server may already have closed its input, so the send itself may fail; what matters is
  // that nothing more is answered.
  (void)s.send(R"({"cmd":"summaries"})");
  std::string rest;
  EXPECT_EQ(s.finish(&rest).code, 0);
  EXPECT_EQ(rest, "");
}

// Each extension is served only to a client whose hello announced its capability. Without it the
// session answers as a server of the base protocol does: an extension request is refused as
// invalid and ends the session, an extension member of a request is ignored, and no summary
// carries a member of one.
TEST_F(SessionTest, ExtensionsAnswerOnlyAClientThatAnnouncedThem) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(content_line(kRealm, "x" + std::to_string(i)));
  seed(lines);
  const fs::path realm_json = root() / "repos" / kRepo / "realms" / kRealm / "realm.json";
  auto intro = json::from_str<sync::RealmIntro>(txq::platform::testing::slurp(realm_json));
  ASSERT_TRUE(intro.ok());
  // Edits the stored realm.json directly, so the summaries have a generation and a revocation to
  // show. Without them the rows about summaries could not tell a hidden member from one that was
  // never there.
  intro->newest_generation = 1;
  const std::string revoked_key = "age1revokedrevokedrevoked";
  // Signed by alice, who introduced the realm in seed, so the statement is one by the realm's own
  // creator.
  intro->revocations = {tessal_core::sealing::sign_revocation_statement(
      alice_, kRealm, tessal_core::model::device_recipient_id(revoked_key), "device", revoked_key,
      1700000000, false)};
  ASSERT_TRUE(txq::platform::write_atomic(realm_json, json::to_pretty(*intro).value()).ok());
  const std::string realm(kRealm);
  const std::string id(tessal_core::model::parse_segment_line(lines[0])->id());
  const auto has = [](std::string text) {
    return [text](const std::string& line) { return line.find(text) != std::string::npos; };
  };
  struct Case {
    // For requests that are refused outright, the name is also the wording expected in the error
    // message, so it has to match what the server calls the request.
    const char* name;
    std::string_view cap;
    std::string request;
    // Whether the reply shows the extension served.
    std::function<bool(const std::string&)> served;
    bool member;  // a member of a base request, ignored rather than refused without the cap
  };
  // In the push_realm row an empty id list is the sign that ranges were granted. Without the
  // capability the member is ignored and the three held ids are listed, so the text "ids":[] is
  // not found.
  const Case cases[] = {
      {"id_ranges", sync::kIdRangesCap,
       R"({"cmd":"id_ranges","realm_id":")" + realm + R"(","ranges":[{"after":""}]})",
       has(R"("answers":[{"count":3)"), false},
      {"fetch_ids", sync::kIdRangesCap,
       R"({"cmd":"fetch_ids","realm_id":")" + realm + R"(","ids":[")" + id + R"("]})",
       has(R"({"pack":"txq-pack/1","records":1})"), false},
      {"ids_since", sync::kIdsSinceCap, R"({"cmd":"ids_since","realm_id":")" + realm + R"("})",
       has(R"("mark":{"len":)"), false},
      {"push_realm's ranges", sync::kIdRangesCap,
       R"({"cmd":"push_realm","realm_id":")" + realm + R"(","ranges":true})", has(R"("ids":[])"),
       true},
      {"summaries' generation", sync::kRealmGenerationsCap, R"({"cmd":"summaries"})",
       has(R"("newest_generation":1)"), true},
      {"summaries' revocations", sync::kRealmRevocationsCap, R"({"cmd":"summaries"})",
       has(R"("revocations":[{"realm_id":")"), true},
  };
  for (const Case& c : cases) {
    for (const bool announced : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (announced ? " announced" : " not announced"));
      std::vector<std::string> caps = testing::extended_caps();
      // Removes just the one capability and leaves the other extensions announced, so a change in
      // the answer can come only from that one.
      if (!announced) std::erase(caps, std::string(c.cap));
      ServeSession s(root(), kRepo);
      s.hello(kRepo, "bm9uY2U", caps);
      ASSERT_TRUE(s.auth(alice_));
      ASSERT_TRUE(s.send(c.request));
      if (announced || c.member) {
        const std::string reply = s.recv().value_or("");
        // Works in both directions: the extension must show when it was announced and must not
        // show when it was not, while the base request is answered without an error either way.
        EXPECT_EQ(c.served(reply), announced) << reply;
        EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
        if (!announced && c.cap == sync::kRealmGenerationsCap) {
          EXPECT_EQ(reply.find("rotations"), std::string::npos) << reply;
        }
        (void)s.finish();
        continue;
      }
      auto [code, message] = s.recv_error();
      EXPECT_EQ(code, "usage");
      EXPECT_EQ(message, "invalid request: " + std::string(c.name) + " needs the capability " +
                             std::string(c.cap) + ", which this session's hello did not announce");
      std::string rest;
      (void)s.send(R"({"cmd":"summaries"})");
      EXPECT_EQ(s.finish(&rest).code, 0);
      EXPECT_EQ(rest, "");
    }
  }
}

// Follows one private and one public realm as seen by a key with read rights, by nobody, and by a
// key without rights. The "read" section restricts the private realm only; the public one stays
// visible to all.
TEST_F(SessionTest, SummariesFollowReadGating) {
  std::string key = tessal_sync::testing::key_text(alice_);
  open_root(root(), R"({"open":true,"push":{"*":[")" + key + R"("]},"read":{"realm-team":[")" +
                        key + R"("]}})");
  {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    push(s, alice_, kRealm, {content_line(kRealm, "x")}, testing::private_intro(kRealm, alice_));
    // A second push on the same session, for another realm: once a certificate is accepted the
    // session is ready for the next push.
    push(s, alice_, "realm-other", {content_line("realm-other", "y")},
         public_intro("realm-other", alice_));
    ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
    auto all = s.recv_msg<sync::SummariesResponse>();
    ASSERT_EQ(all.summaries.size(), 2u);
    s.finish();
  }
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
  auto anonymous = s.recv_msg<sync::SummariesResponse>();
  ASSERT_EQ(anonymous.summaries.size(), 1u);
  EXPECT_EQ(anonymous.summaries[0].realm_id, "realm-other");
  EXPECT_EQ(anonymous.summaries[0].count, 1u);
  // The refusal does not tell a hidden realm from a missing one, and says what grants reading.
  const std::string grants =
      ": authz.json in the server root lists the readers of non-public realms under \"read\", "
      "by realm id or \"*\"";
  // realm-team exists and realm-none does not, yet the two replies must agree word for word apart
  // from the name the client sent itself.
  for (const char* realm : {"realm-team", "realm-none"}) {
    ASSERT_TRUE(
        s.send(R"({"cmd":"fetch_realm","realm_id":")" + std::string(realm) + R"(","have":[]})"));
    EXPECT_EQ(s.recv_error(),
              std::make_pair(std::string("not_found"),
                             "realm " + std::string(realm) +
                                 " is not on this remote, or reading it needs an authenticated "
                                 "key" +
                                 grants));
  }
  EXPECT_EQ(s.finish().code, 0);
  ServeSession bob(root(), kRepo);
  bob.hello(kRepo);
  ASSERT_TRUE(bob.auth(bob_));
  ASSERT_TRUE(bob.send(R"({"cmd":"log_realm","realm_id":"realm-team"})"));
  // With a key the same refusal names that key instead of asking for one, and still does not say
  // whether the realm exists.
  EXPECT_EQ(bob.recv_error().second, "realm realm-team is not on this remote, or key " +
                                         tessal_sync::testing::key_text(bob_) + " may not read it" +
                                         grants);
  EXPECT_EQ(bob.finish().code, 0);
}

// Sends `head` padded with spaces to `len` bytes and a newline, from one small buffer: lines of
// a hundred megabytes built as strings cost more in page faults than the session spends on them.
bool send_padded(ServeSession& s, std::string_view head, std::size_t len) {
  // `len` counts the line without its newline and must be at least head.size(), because the
  // subtraction below is unsigned and would wrap to a huge number. False means a write failed,
  // which callers expect when the server has stopped reading.
  static const std::string spaces(1 << 20, ' ');
  if (!s.send_raw(head)) return false;
  for (std::size_t left = len - head.size(); left > 0;) {
    std::size_t n = std::min(left, spaces.size());
    if (!s.send_raw(std::string_view(spaces).substr(0, n))) return false;
    left -= n;
  }
  return s.send_raw("\n");
}

// The limit counts the bytes before the newline. 134217728 spaces go out as 128 pieces of one
// mebibyte, and the second round adds a single byte after them.
TEST_F(SessionTest, LineLimitIsExact) {
  // A line of exactly the limit is read (and fails to parse as a request); one byte more ends
  // the process with the limit error.
  for (std::size_t extra : {0, 1}) {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    // The line is written from a second thread so that this one can already wait for the reply
    // while the bytes are under way.
    std::thread writer([&] { send_padded(s, "", kMaxLineBytes + extra); });
    std::string rest;
    Finished f = [&] {
      std::string first = s.recv().value_or("");
      // The writer must be done before finish is called, since both work on the same session. In
      // the round that exceeds the limit recv returns without a line, because the process ends
      // without answering, and `rest` stays empty.
      writer.join();
      rest = first;
      return s.finish();
    }();
    if (extra == 0) {
      EXPECT_EQ(f.code, 0);
      EXPECT_NE(rest.find("invalid request: "), std::string::npos) << rest;
    } else {
      EXPECT_EQ(f.code, 1);
      EXPECT_EQ(rest, "");
      EXPECT_EQ(f.err, "error: input line exceeds the 134217728-byte limit\n");
    }
  }
}

// ---- Push
// -----------------------------------------------------------------------------------------

TEST_F(SessionTest, PushLogsEveryCommitAndTheHeadMatchesLogRealm) {
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  std::string a = content_line(kRealm, "a");
  // The same line twice: two frames are sent, one record is added, and the segment compared
  // further down holds it once.
  auto first = push(s, alice_, kRealm, {a, a}, public_intro(kRealm, alice_));
  EXPECT_EQ(first.receipt.records_added, 1u);
  auto head0 = json::from_str<sync::SignedLogHead>(first.cert_reply);
  ASSERT_TRUE(head0.ok()) << first.cert_reply;
  EXPECT_EQ(head0->index, 0u);
  // Everything held: zero records, equal digests, still logged.
  auto second = push(s, alice_, kRealm, {a}, std::nullopt);
  EXPECT_EQ(second.receipt.records_added, 0u);
  EXPECT_EQ(second.receipt.before_manifest_blake3, second.receipt.after_manifest_blake3);
  auto head1 = json::from_str<sync::SignedLogHead>(second.cert_reply);
  ASSERT_TRUE(head1.ok()) << second.cert_reply;
  EXPECT_EQ(head1->index, 1u);

  ASSERT_TRUE(s.send(R"({"cmd":"log_realm","realm_id":"realm-team"})"));
  auto log = s.recv_msg<sync::LogResponse>();
  ASSERT_EQ(log.entries.size(), 2u);
  // The first entry has no predecessor and carries this fixed text in place of a hash; every later
  // one carries the entry_blake3 of the entry before it.
  EXPECT_EQ(log.entries[0].prev_blake3, "tessal-log-genesis-v1");
  EXPECT_EQ(log.entries[1].prev_blake3, log.entries[0].entry_blake3);
  ASSERT_TRUE(log.head.has_value());
  // The head returned with the log must be the very one handed out for the latest push, signature
  // included.
  EXPECT_EQ(*log.head, *head1);
  EXPECT_TRUE(sync::verify_log_chain(log.entries).ok());
  EXPECT_EQ(rel("repos/repo-a/realms/realm-team/segment.txqs"), a + "\n");
  EXPECT_EQ(rel("claims.json"), "{\n  \"realm-team\": \"repo-a\"\n}");
  EXPECT_EQ(s.finish().code, 0);
  // Both files belong to a commit in progress. Finding either after the session would mean that a
  // commit did not clear up after itself.
  EXPECT_FALSE(fs::exists(root() / "repos" / kRepo / "pending-commit.json"));
  EXPECT_FALSE(fs::exists(root() / "repos" / kRepo / ".lock"));
}

// The digests a push is given and those the summaries give are the digests of the ids the
// realm's segment holds, computed afresh, in the form each session speaks: through seeded
// sequences of pushes in both forms, with the realm's derived files (its index, the leaves kept
// beside it) lost or damaged between them. A certificate of the other form is refused.
TEST_F(SessionTest, DigestsInBothFormsAreThoseOfTheHeldIds) {
  std::vector<std::string> bucketed_caps = sync::v1_caps();
  bucketed_caps.emplace_back(sync::kManifestBucketsCap);
  // The seeds are fixed, so every run goes through the same pushes and the same damage. Each seed
  // has its own realm, and all the realms pile up in one repository.
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::string realm = "realm-seed" + std::to_string(seed);
    const fs::path dir = root() / "repos" / kRepo / "realms" / realm;
    // Reads the ids straight from the root in this process rather than asking a session, which
    // gives the digests below a source apart from the server's reply.
    const auto held_ids = [&] {
      auto ids = sorted_ids(ServerRoot(root()), kRepo, realm);
      EXPECT_TRUE(ids.ok());
      return ids.ok() ? *ids : std::vector<std::string>{};
    };
    std::mt19937 rng(seed);
    std::vector<std::string> made;
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE(step);
      const bool buckets = rng() % 2 == 0;
      const sync::ManifestForm form =
          buckets ? sync::ManifestForm::kBuckets : sync::ManifestForm::kFlat;
      const fs::path leaves = dir / "manifest-leaves.bin";
      // Values 0, 1 and 2 lose the leaves, flip one bit in them, or lose the index; 3 and 4 leave
      // the files alone, so pushes over intact derived files are covered too. Before the first
      // push none of the files exist, hence the check before the damage.
      switch (rng() % 5) {
        case 0:
          fs::remove(leaves);
          break;
        case 1:
          if (fs::exists(leaves)) {
            std::string bytes = txq::platform::testing::slurp(leaves);
            bytes[rng() % bytes.size()] ^= 0x10;
            std::ofstream(leaves, std::ios::binary | std::ios::trunc) << bytes;
          }
          break;
        case 2:
          fs::remove(dir / "realm-index.bin");
          break;
        default:
          break;
      }
      const std::vector<std::string> before = held_ids();
      std::vector<std::string> lines;
      // Steps 3, 7 and 11 push up to 300 records and the others up to 5, so small additions to a
      // large realm alternate with large additions.
      const std::size_t n = 1 + rng() % (step % 4 == 3 ? 300 : 5);
      for (std::size_t i = 0; i < n; ++i) {
        lines.push_back(content_line(realm, "r" + std::to_string(seed) + "-" +
                                                std::to_string(step) + "-" + std::to_string(i)));
      }
      // About every other step includes a line pushed earlier. It counts as a frame but not as an
      // added record, which the size check after the push would notice.
      if (!made.empty() && rng() % 2 == 0) lines.push_back(made[rng() % made.size()]);
      made.insert(made.end(), lines.begin(), lines.end());

      ServeSession s(root(), kRepo);
      // Whether the hello names the manifest buckets capability decides the form of the digests in
      // both the receipt and the summaries, so the expected values are computed in the same form.
      s.hello(kRepo, "bm9uY2U", buckets ? bucketed_caps : sync::v1_caps());
      ASSERT_TRUE(s.auth(alice_));
      auto pushed =
          push(s, alice_, realm, lines,
               step == 0 ? std::optional(public_intro(realm, alice_)) : std::nullopt, form);
      EXPECT_TRUE(json::from_str<sync::SignedLogHead>(pushed.cert_reply).ok()) << pushed.cert_reply;
      const std::vector<std::string> after = held_ids();
      EXPECT_EQ(after.size(), before.size() + pushed.receipt.records_added);
      EXPECT_EQ(pushed.receipt.before_manifest_blake3, sync::manifest_digest(form, before));
      EXPECT_EQ(pushed.receipt.after_manifest_blake3, sync::manifest_digest(form, after));
      ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
      for (const sync::RealmSummary& summary : s.recv_msg<sync::SummariesResponse>().summaries) {
        // The summaries also list the realms of earlier seeds in this repository, which are not
        // the ones being followed here.
        if (summary.realm_id != realm) continue;
        EXPECT_EQ(summary.count, after.size());
        EXPECT_EQ(summary.manifest_blake3, sync::manifest_digest(form, after));
      }
      EXPECT_EQ(s.finish().code, 0);
    }
    auto log = log_entries(ServerRoot(root()), kRepo, realm);
    ASSERT_TRUE(log.ok());
    // One entry for each of the 12 steps, whatever the form of its certificate and whatever had
    // happened to the derived files.
    EXPECT_EQ(log->size(), 12u);
    EXPECT_TRUE(sync::verify_log_chain(*log).ok());
  }

  // A certificate that signs the digests in the other form is refused, whichever way round.
  for (const bool buckets : {false, true}) {
    ServeSession s(root(), kRepo);
    s.hello(kRepo, "bm9uY2U", buckets ? bucketed_caps : sync::v1_caps());
    ASSERT_TRUE(s.auth(alice_));
    ASSERT_TRUE(s.send_msg(
        sync::Request(sync::request::PushRealm{"realm-seed1", std::nullopt, std::nullopt})));
    s.recv_msg<sync::IdListResponse>();
    // The two rounds send different records, and since both certificates are refused neither
    // record is stored.
    auto frames = frames_of({content_line("realm-seed1", buckets ? "other b" : "other f")});
    s.send_msg(sync::PackHeader{"txq-pack/1", 1});
    s.send_msg(frames[0]);
    s.send_msg(sync::PackEnd{true, 1});
    auto receipt = s.recv_msg<sync::PushReceipt>();
    // The receipt's values are copied correctly and signed properly by the authenticated key. Only
    // the form is the opposite of the session's, so nothing else can be the reason for the
    // refusal.
    sync::PushCert cert =
        sync::sign_push_cert(alice_, kRepo, "realm-seed1", receipt.before_manifest_blake3,
                             receipt.after_manifest_blake3, receipt.records_added, 1700000100,
                             buckets ? sync::ManifestForm::kFlat : sync::ManifestForm::kBuckets);
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
    EXPECT_EQ(s.recv_error(),
              std::make_pair(std::string("verification"),
                             "certificate format " + cert.cert +
                                 " does not sign the form of manifest digests this push was "
                                 "given"));
    EXPECT_EQ(s.finish().code, 0);
  }
}

TEST_F(SessionTest, PushRealmRefusals) {
  // realm-local is stored as a local realm; realm-theirs is claimed by another repository.
  {
    // Both states are planted as files, so the refusals are shown to come from what the root has
    // stored and not from anything this session did earlier.
    fs::create_directories(root() / "repos" / kRepo / "realms" / "realm-local");
    std::ofstream(root() / "repos" / kRepo / "realms" / "realm-local" / "realm.json")
        << R"({"realm_id":"realm-local","kind":"local","created_at":0,"created_by":"k"})";
    std::ofstream(root() / "claims.json") << R"({"realm-theirs":"repo-other"})";
  }
  // Each introduction starts from a valid one and is changed in one respect: marked private while
  // keeping its plaintext name, dated differently after it was signed, or stripped of its name
  // together with the signature.
  sync::RealmIntro private_named = public_intro("realm-new", alice_);
  private_named.kind = tessal_core::model::RealmKind::Private;
  sync::RealmIntro bad_sig = public_intro("realm-new", alice_);
  bad_sig.created_at += 1;
  sync::RealmIntro unnamed = public_intro("realm-new", alice_);
  unnamed.name.reset();
  unnamed.creator_sig.reset();

  struct Case {
    std::string realm;
    std::optional<sync::RealmIntro> intro;
    std::string code;
    std::string message;
  };
  // The rows for realm-new can follow one another because a refused introduction stores nothing:
  // the realm is still new for each of them, and the check at the end finds no directory for it.
  const Case cases[] = {
      {"realm-local", std::nullopt, "policy", "local realms are refused"},
      {"realm-theirs", public_intro("realm-theirs", alice_), "policy",
       claim_refusal("realm-theirs")},
      {"realm-new", std::nullopt, "not_found",
       "realm is new to this remote; the push must introduce it"},
      {"realm-new", public_intro("realm-other", alice_), "usage", "realm intro id mismatch"},
      {"realm-new", private_named, "policy",
       "private realm introduction must not carry a plaintext name"},
      {"realm-new", unnamed, "policy", "public realm introduction must carry its plaintext name"},
      {"realm-new", bad_sig, "policy", "realm introduction signature failed verification"},
      {"bad.realm", std::nullopt, "usage", "invalid realm id"},
  };
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  for (const Case& c : cases) {
    ASSERT_TRUE(
        s.send_msg(sync::Request(sync::request::PushRealm{c.realm, c.intro, std::nullopt})));
    auto [code, message] = s.recv_error();
    EXPECT_EQ(code, c.code) << c.realm << " " << c.message;
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(s.finish().code, 0);
  EXPECT_FALSE(fs::exists(root() / "repos" / kRepo / "realms" / "realm-new"));
}

// A record the realm lacks, sealed under an older generation than the newest the realm holds,
// comes from a writer the rotation has not reached: refused, the realm unchanged. The newest
// generation is kept with the realm and told in the summaries.
TEST_F(SessionTest, ARecordSealedUnderARetiredGenerationIsRefused) {
  // The last argument of content_line is the key generation the record claims, as the refusals
  // below quote it back: 0 for the stale record, 99 for the one no statement covers.
  const std::string old_line = content_line(kRealm, "before", 1700000000, 0);
  const std::string new_line = content_line(kRealm, "after", 1700000001, 1);
  const std::string stale_line = content_line(kRealm, "stale", 1700000002, 0);
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  // The creator's statements make generations 1 and 2; the first comes with the first record
  // under it (a push that brings a generation takes no record under an older one).
  const std::array<std::uint8_t, 32> key{};
  sync::RealmIntro intro = public_intro(kRealm, alice_);
  push(s, alice_, kRealm, {old_line}, intro);
  // The statements travel inside the introduction, which is why it is sent again for a realm the
  // remote already holds.
  intro.rotations = {sealing::sign_realm_rotation(alice_, kRealm, 1, crypto::ByteView(key), 5)};
  push(s, alice_, kRealm, {new_line}, intro);
  const std::string segment = rel("repos/repo-a/realms/realm-team/segment.txqs");

  ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushRealm{std::string(kRealm), {}, {}})));
  (void)s.recv_msg<sync::IdListResponse>();
  // What the realm holds already passes; the fresh record under generation 0 does not.
  auto frames = frames_of({old_line, stale_line});
  ASSERT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", frames.size()}));
  for (const auto& f : frames) ASSERT_TRUE(s.send_msg(f));
  ASSERT_TRUE(s.send_msg(sync::PackEnd{true, frames.size()}));
  auto [code, message] = s.recv_error();
  EXPECT_EQ(code, "policy");
  EXPECT_THAT(message, ::testing::HasSubstr("is sealed under key generation 0, but this remote "
                                            "already holds generation 1"));
  EXPECT_EQ(rel("repos/repo-a/realms/realm-team/segment.txqs"), segment);

  ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
  auto summaries = s.recv_msg<sync::SummariesResponse>();
  ASSERT_EQ(summaries.summaries.size(), 1u);
  EXPECT_EQ(summaries.summaries[0].newest_generation, std::optional<std::uint32_t>(1));
  // A newer generation is accepted and becomes the newest.
  intro.rotations.push_back(
      sealing::sign_realm_rotation(alice_, kRealm, 2, crypto::ByteView(key), 6));
  auto newer = push(s, alice_, kRealm, {content_line(kRealm, "later", 1700000003, 2)}, intro);
  EXPECT_EQ(newer.receipt.records_added, 1u);
  EXPECT_THAT(rel("repos/repo-a/realms/realm-team/realm.json"),
              ::testing::HasSubstr("\"newest_generation\": 2"));

  // A record claiming a generation no statement makes is refused and moves nothing, whoever
  // pushes it.
  const std::string realm_json = rel("repos/repo-a/realms/realm-team/realm.json");
  ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushRealm{std::string(kRealm), {}, {}})));
  (void)s.recv_msg<sync::IdListResponse>();
  auto claimed = frames_of({content_line(kRealm, "claimed", 1700000004, 99)});
  ASSERT_TRUE(s.send_msg(sync::PackHeader{"txq-pack/1", claimed.size()}));
  for (const auto& f : claimed) ASSERT_TRUE(s.send_msg(f));
  ASSERT_TRUE(s.send_msg(sync::PackEnd{true, claimed.size()}));
  auto [claim_code, claim_message] = s.recv_error();
  EXPECT_EQ(claim_code, "policy");
  EXPECT_THAT(claim_message, ::testing::HasSubstr("sealed under key generation 99, which no "
                                                  "rotation statement of the realm's creator"));
  EXPECT_EQ(rel("repos/repo-a/realms/realm-team/realm.json"), realm_json);
  EXPECT_EQ(s.finish().code, 0);
}

TEST_F(SessionTest, UnauthorisedKeyIsRefused) {
  open_root(root(), R"({"push":{"*":[")" + tessal_sync::testing::key_text(alice_) + R"("]}})");
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  // The authentication itself succeeds: bob proves who he is, and is refused afterwards as a
  // matter of policy.
  ASSERT_TRUE(s.auth(bob_));
  // The realm does not exist and the request introduces nothing, yet the answer is about the key.
  // The right to push is checked before the realm is looked up.
  ASSERT_TRUE(s.send(R"({"cmd":"push_realm","realm_id":"realm-team"})"));
  auto [code, message] = s.recv_error();
  EXPECT_EQ(code, "policy");
  EXPECT_THAT(message, ::testing::StartsWith("key " + tessal_sync::testing::key_text(bob_) +
                                             " may not push to realm realm-team: authz.json"));
  EXPECT_EQ(s.finish().code, 0);
}

// The pack lines after an IdListResponse, and what the server does with them.
TEST_F(SessionTest, PackLimitsAndBadPacks) {
  std::string a = content_line(kRealm, "a");
  auto frame = frames_of({a})[0];
  std::string frame_line = *json::to_compact(frame);
  sync::PackFrame other_realm = frames_of({content_line("realm-else", "z")})[0];
  sync::PackFrame bad_hash = frame;
  bad_hash.blake3 = std::string(64, '0');
  // A pack of more frames than one batch of checks, with these lines in place of good frames.
  const auto across_batches = [&](const std::map<std::size_t, std::string>& in_place) {
    constexpr std::size_t kFrames = 4096 + 16;
    std::vector<std::string> pack{R"({"pack":"txq-pack/1","records":)" + std::to_string(kFrames) +
                                  "}"};
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto it = in_place.find(i);
      pack.push_back(it == in_place.end() ? frame_line : it->second);
    }
    pack.push_back(R"({"end":true,"sent":)" + std::to_string(kFrames) + "}");
    return pack;
  };

  // Two kinds of failure are told apart. One is answered with an error frame and exit code 0; the
  // other, a line that cannot be read as the expected message, gets no reply, only a line on
  // standard error and exit code 1.
  struct Case {
    std::string name;
    std::vector<std::string> pack;
    std::string code;     // empty: no error reply
    std::string message;  // prefix
    bool ends;            // the session ends after the reply
    std::string err;      // the error line on standard error, when the process fails
  };
  // In the rows where the session goes on, the server has read all that the client sent, or has
  // refused at the header with nothing after it. Where frames may still be on their way the
  // session ends, since the next line could not be told from a request.
  const Case cases[] = {
      {"unknown format",
       {R"({"pack":"txq-pack/2","records":0})"},
       "unsupported",
       "unknown pack format",
       false,
       ""},
      {"too many declared",
       {R"({"pack":"txq-pack/1","records":5000001})"},
       "usage",
       "pack declares more records than this remote accepts",
       false,
       ""},
      {"terminator count",
       {R"({"pack":"txq-pack/1","records":1})", frame_line, R"({"end":true,"sent":0})"},
       "usage",
       "pack terminator disagrees with header (end flag or record count)",
       false,
       ""},
      {"end flag false",
       {R"({"pack":"txq-pack/1","records":0})", R"({"end":false,"sent":0})"},
       "usage",
       "pack terminator disagrees with header (end flag or record count)",
       false,
       ""},
      {"other realm",
       {R"({"pack":"txq-pack/1","records":1})", *json::to_compact(other_realm)},
       "verification",
       "record " + other_realm.id + ": ",
       true,
       ""},
      {"bad hash",
       {R"({"pack":"txq-pack/1","records":1})", *json::to_compact(bad_hash)},
       "verification",
       "record " + frame.id + ": ",
       true,
       ""},
      {"fewer frames",
       {R"({"pack":"txq-pack/1","records":2})", frame_line, R"({"end":true,"sent":2})"},
       "",
       "",
       true,
       "error: expected a pack frame: "},
      {"not a header", {R"({"cmd":"summaries"})"}, "", "", true, "error: expected a pack header: "},
      // Frames are checked side by side; the first to fail in pack order is the one answered.
      {"first failing frame of several",
       {R"({"pack":"txq-pack/1","records":3})", frame_line, *json::to_compact(bad_hash),
        *json::to_compact(other_realm)},
       "verification",
       "record " + frame.id + ": ",
       true,
       ""},
      {"a failing frame before an unreadable one",
       {R"({"pack":"txq-pack/1","records":2})", *json::to_compact(other_realm), "{}"},
       "verification",
       "record " + other_realm.id + ": ",
       true,
       ""},
      {"an unreadable frame before a failing one",
       {R"({"pack":"txq-pack/1","records":2})", "{}", *json::to_compact(other_realm)},
       "",
       "",
       true,
       "error: expected a pack frame: "},
      // A batch is checked while the next is read: across batches too, pack order decides.
      {"a failing frame in a later batch", across_batches({{4100, *json::to_compact(other_realm)}}),
       "verification", "record " + other_realm.id + ": ", true, ""},
      {"a failing frame before an unreadable one in the next batch",
       across_batches({{10, *json::to_compact(other_realm)}, {4100, "{}"}}), "verification",
       "record " + other_realm.id + ": ", true, ""},
      {"an unreadable frame before a failing one in the next batch",
       across_batches({{10, "{}"}, {4100, *json::to_compact(other_realm)}}), "", "", true,
       "error: expected a pack frame: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushRealm{
        std::string(kRealm), public_intro(kRealm, alice_), std::nullopt})));
    s.recv_msg<sync::IdListResponse>();
    // The result of send is ignored on purpose: the server may stop at a bad frame and close its
    // input while the rest of the pack is still being written.
    for (const auto& l : c.pack) s.send(l);
    if (!c.code.empty()) {
      auto [code, message] = s.recv_error();
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    if (!c.ends) {
      // The session goes on, with no pending push.
      ASSERT_TRUE(s.send(R"({"cmd":"summaries"})"));
      EXPECT_EQ(s.recv().value_or(""), R"({"summaries":[]})");
    }
    std::string rest;
    Finished f = s.finish(&rest);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(f.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(f.err.rfind(c.err, 0), 0u) << f.err;
    // Whatever stopped the pack, the realm it would have introduced must not exist, which also
    // lets every case introduce it again.
    EXPECT_FALSE(fs::exists(root() / "repos" / kRepo / "realms" / kRealm));
  }
}

// Frame lines summing to exactly 2^30 bytes pass; one byte more ends the session.
TEST_F(SessionTest, PackByteLimitIsExact) {
  // One real frame, padded with white space after its JSON so the line length is exact.
  std::string a = content_line(kRealm, "a");
  std::string frame_line = *json::to_compact(frames_of({a})[0]);
  // With 8 frames each line would need 134217728 bytes, the whole line limit, and the extra byte
  // would break that limit instead. Nine lines of about 119 million bytes stay well below it, so
  // only the pack limit is tested.
  const std::uint64_t frames = 9;
  for (std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushRealm{
        std::string(kRealm), public_intro(kRealm, alice_), std::nullopt})));
    s.recv_msg<sync::IdListResponse>();
    std::thread writer([&] {
      s.send(R"({"pack":"txq-pack/1","records":)" + std::to_string(frames) + "}");
      std::uint64_t per = kMaxPackBytes / frames;
      std::uint64_t total = 0;
      for (std::uint64_t i = 0; i < frames; ++i) {
        // The last frame takes up what the division leaves over: 2^30 / 9 is 119304647, eight of
        // those make 954437176, and the ninth is 119304648 bytes, or one more in the second round.
        std::uint64_t len = i + 1 == frames ? kMaxPackBytes - total + extra : per;
        total += len;
        // When a write fails the server has ended the session over the limit, so the remaining
        // frames and the terminator are pointless.
        if (!send_padded(s, frame_line, len)) return;
      }
      s.send(R"({"end":true,"sent":)" + std::to_string(frames) + "}");
    });
    std::string reply = s.recv().value_or("");
    writer.join();
    if (extra == 0) {
      auto receipt = json::from_str<sync::PushReceipt>(reply);
      ASSERT_TRUE(receipt.ok()) << reply.substr(0, 200);
      // The nine frames carry the same record, so one is added. No certificate is sent, so the
      // realm is still new when the second round introduces it again.
      EXPECT_EQ(receipt->records_added, 1u);
    } else {
      EXPECT_NE(reply.find("pack exceeds the byte limit this remote accepts"), std::string::npos)
          << reply.substr(0, 200);
    }
    EXPECT_EQ(s.finish().code, 0);
  }
}

// The rows follow the order in which the server decides: tag, signature, repository, realm,
// manifests, count, signer. Each certificate is meant to pass the checks before its own, so the
// message shows how far it got.
TEST_F(SessionTest, CertificateChecksInOrder) {
  std::string a = content_line(kRealm, "a");
  struct Case {
    std::string name;
    std::function<void(sync::PushCert&)> change;  // applied to a correct certificate
    // Without signing again, a change to any signed member would stop at the signature check. The
    // rows about contents are therefore signed anew, so that their signature holds and the later
    // comparison is what refuses them.
    bool resign;                                  // signed again after the change
    std::string message;
  };
  const Case cases[] = {
      {"tag with a space", [](sync::PushCert& c) { c.cert += " "; }, false,
       "unknown push certificate format \"txq-push-cert/1 \""},
      {"count changed after signing", [](sync::PushCert& c) { c.records_added = 7; }, false,
       "push certificate failed signature verification"},
      {"other repository", [](sync::PushCert& c) { c.repo_id = "repo-b"; }, true,
       "certificate names a different repository"},
      {"other realm", [](sync::PushCert& c) { c.realm_id = "realm-x"; }, true,
       "certificate names a different realm"},
      {"manifest", [](sync::PushCert& c) { c.after_manifest_blake3 = c.before_manifest_blake3; },
       true, "certificate manifests do not match what this push did"},
      {"count", [](sync::PushCert& c) { c.records_added = 2; }, true,
       "certificate record count does not match what this push added"},
      {"other signer", [](sync::PushCert&) {}, true,
       "certificate is signed by a key other than the authenticated pusher"},
  };
  ServeSession s(root(), kRepo);
  s.hello(kRepo);
  ASSERT_TRUE(s.auth(alice_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushRealm{
        std::string(kRealm), public_intro(kRealm, alice_), std::nullopt})));
    s.recv_msg<sync::IdListResponse>();
    auto frames = frames_of({a});
    s.send_msg(sync::PackHeader{"txq-pack/1", 1});
    s.send_msg(frames[0]);
    s.send_msg(sync::PackEnd{true, 1});
    auto receipt = s.recv_msg<sync::PushReceipt>();
    // In the last row bob signs a certificate that is right in every member. The signature is
    // valid for his key, and the refusal is because the session authenticated as alice.
    const crypto::SigningKey& signer = c.name == "other signer" ? bob_ : alice_;
    sync::PushCert cert =
        sync::sign_push_cert(signer, kRepo, kRealm, receipt.before_manifest_blake3,
                             receipt.after_manifest_blake3, receipt.records_added, 1700000100);
    c.change(cert);
    if (c.resign) {
      cert = sync::sign_push_cert(signer, cert.repo_id, cert.realm_id, cert.before_manifest_blake3,
                                  cert.after_manifest_blake3, cert.records_added, cert.pushed_at);
    }
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
    auto [code, message] = s.recv_error();
    EXPECT_EQ(code, "verification");
    EXPECT_EQ(message, c.message);
    // The pending push is gone.
    ASSERT_TRUE(s.send_msg(sync::Request(sync::request::PushCert{cert})));
    EXPECT_EQ(s.recv_error().second, "no push awaits a certificate");
  }
  EXPECT_EQ(s.finish().code, 0);
  EXPECT_FALSE(fs::exists(root() / "repos" / kRepo / "realms" / kRealm));
}

TEST_F(SessionTest, TwoPushersFromOneBaseOneGetsConflict) {
  {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    push(s, alice_, kRealm, {content_line(kRealm, "base")}, public_intro(kRealm, alice_));
    s.finish();
  }
  ServeSession one(root(), kRepo);
  ServeSession two(root(), kRepo);
  one.hello(kRepo);
  two.hello(kRepo);
  ASSERT_TRUE(one.auth(alice_));
  ASSERT_TRUE(two.auth(alice_));
  // Stops at the receipt, without a certificate, so that both sessions can have a push waiting at
  // once. Nothing is locked between receipt and certificate, or the second session could not get
  // this far.
  auto send_pack = [&](ServeSession& s, const std::string& line) {
    s.send_msg(
        sync::Request(sync::request::PushRealm{std::string(kRealm), std::nullopt, std::nullopt}));
    s.recv_msg<sync::IdListResponse>();
    s.send_msg(sync::PackHeader{"txq-pack/1", 1});
    s.send_msg(frames_of({line})[0]);
    s.send_msg(sync::PackEnd{true, 1});
    return s.recv_msg<sync::PushReceipt>();
  };
  auto r1 = send_pack(one, content_line(kRealm, "one"));
  auto r2 = send_pack(two, content_line(kRealm, "two"));
  // Equal digests show that both pushes were compared with the realm holding only "base"; the
  // first one's pack was not yet visible to the second.
  EXPECT_EQ(r1.before_manifest_blake3, r2.before_manifest_blake3);
  auto cert = [&](const sync::PushReceipt& r) {
    return sync::sign_push_cert(alice_, kRepo, kRealm, r.before_manifest_blake3,
                                r.after_manifest_blake3, r.records_added, 1700000200);
  };
  one.send_msg(sync::Request(sync::request::PushCert{cert(r1)}));
  EXPECT_TRUE(json::from_str<sync::SignedLogHead>(one.recv().value_or("")).ok());
  // The certificate is correct for what this session was told, but the realm has moved on from the
  // state it names. Accepting it would put into the log a step from a manifest that is no longer
  // the latest.
  two.send_msg(sync::Request(sync::request::PushCert{cert(r2)}));
  EXPECT_EQ(two.recv_error(),
            std::make_pair(std::string("conflict"),
                           std::string("the realm changed since your push; fetch and retry")));
  EXPECT_EQ(one.finish().code, 0);
  EXPECT_EQ(two.finish().code, 0);
  auto lines = record_lines(ServerRoot(root()), kRepo, kRealm);
  ASSERT_TRUE(lines.ok());
  // The realm holds "base" and "one", and the log has one entry for each of those two pushes. The
  // refused push left neither a record nor an entry.
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(log_entries(ServerRoot(root()), kRepo, kRealm)->size(), 2u);
}

TEST_F(SessionTest, ForkSharesRealmsAndClaims) {
  {
    ServeSession s(root(), kRepo);
    s.hello(kRepo);
    ASSERT_TRUE(s.auth(alice_));
    std::string a = content_line(kRealm, "a");
    push(s, alice_, kRealm, {a, content_line(kRealm, "b")}, public_intro(kRealm, alice_));
    s.finish();
  }
  // fork is a command that runs to its end without any conversation, so finish alone collects its
  // output and exit code.
  ServeSession fork({"fork", "--root", root().native(), "repo-a", "repo-b"});
  std::string out;
  Finished f = fork.finish(&out);
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(out, "forked\trepo-b\t1 realm(s), 2 record(s) shared from repo-a\n");
  auto claims = read_claims(ServerRoot(root()));
  ASSERT_TRUE(claims.ok());
  // A realm claimed by one repository is refused to others, so the fork has to be added as a
  // second owner before it can push to the realm.
  EXPECT_EQ(claims->at("realm-team"), ClaimOwners(std::vector<std::string>{"repo-a", "repo-b"}));
  EXPECT_EQ(rel("repos/repo-b/realms/realm-team/segment.txqs"),
            rel("repos/repo-a/realms/realm-team/segment.txqs"));
  // The records are shared but the log is not: each repository's log tells only of the pushes made
  // to it.
  EXPECT_FALSE(fs::exists(root() / "repos/repo-b/realms/realm-team/log.jsonl"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first row depends on the fork made above, which is what makes repo-b exist already. The
  // rows with one id name only the source, and it is the source that they are refused for.
  const Case cases[] = {
      {{"repo-a", "repo-b"}, "error: repository repo-b already exists on this remote\n"},
      {{"repo-a", "repo-a"}, "error: a repository cannot fork into itself\n"},
      {{"repo-zz"}, "error: unknown repository repo-zz\n"},
      {{"repo a"}, "error: invalid source repository id \"repo a\"\n"},
      {{"repo-a", "bad"}, "error: invalid fork repository id \"bad\" (expected repo-<uuid>)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fork", "--root", root().native()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServeSession bad(args);
    std::string o;
    Finished g = bad.finish(&o);
    EXPECT_EQ(g.code, 1);
    EXPECT_EQ(o, "");
    EXPECT_EQ(g.err, c.err);
  }
  // The fork pushes into the shared realm and starts its own log.
  ServeSession s(root(), "repo-b");
  s.hello("repo-b");
  ASSERT_TRUE(s.auth(alice_));
  // No introduction is needed, because the fork brought the realm with it; the two ids in the
  // reply are those pushed to repo-a.
  sync::request::PushRealm request{std::string(kRealm), std::nullopt, std::nullopt};
  s.send_msg(sync::Request(request));
  auto ids = s.recv_msg<sync::IdListResponse>();
  EXPECT_EQ(ids.ids.size(), 2u);
  // An empty pack is a valid push. It is enough to create a log entry, with a certificate that
  // states 0 records added.
  s.send_msg(sync::PackHeader{"txq-pack/1", 0});
  s.send_msg(sync::PackEnd{true, 0});
  auto receipt = s.recv_msg<sync::PushReceipt>();
  s.send_msg(sync::Request(sync::request::PushCert{
      sync::sign_push_cert(alice_, "repo-b", kRealm, receipt.before_manifest_blake3,
                           receipt.after_manifest_blake3, 0, 1)}));
  auto head = json::from_str<sync::SignedLogHead>(s.recv().value_or(""));
  ASSERT_TRUE(head.ok());
  // Index 0 although repo-a's log already has an entry for the same realm, so the count starts
  // afresh in the fork.
  EXPECT_EQ(head->index, 0u);
  EXPECT_EQ(s.finish().code, 0);

  // A fork without a new id makes a fresh one each time.
  ServeSession g1({"fork", "--root", root().native(), "repo-a"});
  ServeSession g2({"fork", "--root", root().native(), "repo-a"});
  std::string o1, o2;
  g1.finish(&o1);
  g2.finish(&o2);
  EXPECT_EQ(o1.rfind("forked\trepo-", 0), 0u) << o1;
  EXPECT_NE(o1, o2);
}

}  // namespace
}  // namespace tessal_server

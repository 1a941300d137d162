/*
 * Checks what the history commands print, mostly by comparing whole strings, so that a moved field
 * or a changed separator fails a test. The first tests hand values built in memory to the
 * renderers and need no store. The CatOutput fixture records real changes in a store and calls
 * cat_output on them, with a lambda in the place of the view reader. That lambda decides which
 * path exists in a view and keeps the view name it was asked for, which the last check reads back.
 */
#include "cli/history_output.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core_aliases.h"
#include "testing/history_test_util.h"

namespace txq::cli {
namespace {

// Parents and origin stay unset, which the first check of ShowLines relies on. The rename takes
// two ops, a put that carries renamed_from and a delete of the old path, and the message has a
// line break so that its escaping shows.
model::RevealedChange sample_change() {
  model::RevealedChange c;
  c.envelope.id = "txq-" + std::string(64, 'a');
  c.envelope.realm_id = "realm-1";
  c.envelope.author = {"Ann", "ann@example.org", "vk"};
  c.realm_name = "public";
  c.plaintext.message = "subject\nbody";
  c.plaintext.recorded_at = 42;
  model::PutFile put;
  put.path = "new";
  put.content_id = "txq-c";
  put.plaintext_blake3 = "hash";
  put.byte_len = 3;
  put.renamed_from = "old";
  c.plaintext.ops = {put, model::DeleteFile{"old"}};
  return c;
}

// The three optional fields start unset. The text form then has no line for them, while the JSON
// form writes null for reach_realms and repo_id but has no verify_key member at all.
TEST(HistoryOutput, InfoLines) {
  repo::RepoInfo info{"r", "/w/r", "public", 2, 1, 7, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(render_info(info),
            "name\tr\nroot\t/w/r\ndefault_view\tpublic\nrealms\t2\nviews\t1\nchanges\t7\n");
  // Both values appear in their fixed places, repo_id after root and reach_realms between realms
  // and views, not at the end.
  info.reach_realms = 2;
  info.repo_id = "repo-x";
  EXPECT_EQ(render_info(info),
            "name\tr\nroot\t/w/r\nrepo_id\trepo-x\ndefault_view\tpublic\nrealms\t2\n"
            "reach_realms\t2\nviews\t1\nchanges\t7\n");
  // Absent counts are written as null in JSON.
  info.reach_realms.reset();
  info.repo_id.reset();
  EXPECT_EQ(json::to_compact(RepoInfoJson::from_info(info)).value(),
            R"({"name":"r","root":"/w/r","default_view":"public","realms":2,"views":1,"changes":7,)"
            R"("reach_realms":null,"repo_id":null})");
  // The clone's verify key, when its identity can be read, closes both forms.
  info.verify_key = "vk";
  EXPECT_EQ(render_info(info),
            "name\tr\nroot\t/w/r\ndefault_view\tpublic\nrealms\t2\nviews\t1\nchanges\t7\n"
            "verify_key\tvk\n");
  EXPECT_NE(json::to_compact(RepoInfoJson::from_info(info)).value().find(R"("verify_key":"vk")"),
            std::string::npos);
}

// Parents have three cases here: unset gives no line, an empty list gives a line with an empty
// value, and two ids are joined by a space.
TEST(HistoryOutput, ShowLines) {
  model::RevealedChange c = sample_change();
  const std::string head = "change\ttxq-" + std::string(64, 'a') +
                           "\nrealm\tpublic\nauthor\tAnn <ann@example.org>\nrecorded_at\t42\n";
  const std::string ops = "ops\n  put\tnew\t3 byte(s)\thash\trenamed from old\n  delete\told\n";
  EXPECT_EQ(render_change_details(c, std::nullopt), head + "message\tsubject\\nbody\n" + ops);

  c.plaintext.parents = std::vector<std::string>{};
  EXPECT_EQ(render_change_details(c, "txq-b"),
            head + "parents\t\nmessage\tsubject\\nbody\nsuperseded_by\ttxq-b\n" + ops);

  c.plaintext.parents = std::vector<std::string>{"txq-p1", "txq-p2"};
  // With an origin, its author takes the author line and the envelope's author moves to a signer
  // line. The "ops" heading stays even when the list under it is empty.
  c.plaintext.origin = model::ChangeOrigin{"git", "abc123", "Gil", "gil@example.org", 7, 8};
  c.plaintext.ops.clear();
  EXPECT_EQ(render_change_details(c, std::nullopt),
            "change\ttxq-" + std::string(64, 'a') +
                "\nrealm\tpublic\nauthor\tGil <gil@example.org>\nsigner\tAnn <ann@example.org>\n"
                "recorded_at\t42\n"
                "origin\tgit\tabc123\norigin_author\tGil <gil@example.org>\n"
                "origin_authored_at\t7\nparents\ttxq-p1 txq-p2\nmessage\tsubject\\nbody\nops\n");

  EXPECT_EQ(render_change_envelopes({c.envelope, c.envelope}),
            c.envelope.id + "\trealm-1\n" + c.envelope.id + "\trealm-1\n");
}

// A plain cast of UINT64_MAX to a signed 64-bit number would give -1, a time before the epoch, so
// the upper bound has to be clamped. An unset author must stay unset.
TEST(HistoryOutput, LogQuery) {
  Log log;
  log.realm = "secret";
  log.since = 5;
  log.until = UINT64_MAX;  // beyond the signed range: the latest time there is
  const model::ChangeLogQuery query = log_query(log);
  EXPECT_EQ(query.realm, "secret");
  EXPECT_EQ(query.author, std::nullopt);
  EXPECT_EQ(query.since, 5);
  EXPECT_EQ(query.until, INT64_MAX);
}

// `cat` against a store: files as of a change from the store, files of a view from a stand-in.
class CatOutput : public repo::testing::HistoryStore {
 protected:
  // The working directory is the store's root for the length of the call, and cat_output runs
  // while that guard is alive.
  tessal_core::Result<std::string> cat(bool json, std::string path, std::optional<std::string> view,
                                       std::optional<std::string> change) {
    repo::testing::ScopedCwd cwd(repo_.root());
    Cat c{std::move(path), std::move(view), std::move(change)};
    return cat_output(json, repo_, c,
                      [this](std::string_view view, const std::filesystem::path& path) {
                        asked_view_ = std::string(view);
                        ViewFile file{path.string(), std::nullopt};
                        // Other paths come back as a success without bytes, so the NotFound errors
                        // expected below are made by cat_output itself. The 0 and 0xff bytes would
                        // show up a reader that treats the content as text.
                        if (path == "here")
                          file.bytes = std::vector<std::uint8_t>{'h', 'i', 0, 0xff};
                        return tessal_core::Result<ViewFile>(file);
                      });
  }

  std::string asked_view_;
};

TEST_F(CatOutput, ViewsAndChanges) {
  // The length is needed: without it the string would end at the zero byte and hold only "a".
  const std::string bin("a\0\xff\n", 4);
  const auto c1 = record({repo::testing::put("f", bin), repo::testing::put("empty", "")});
  const auto c2 = record({repo::testing::remove("f")});

  // An empty message marks a case that must succeed, and then code is not looked at.
  struct Case {
    bool json;
    std::string path;
    std::optional<std::string> view;
    std::optional<std::string> change;
    std::string out;
    ErrorCode code = ErrorCode::Error;
    std::string message = {};  // a failure when not empty
  };
  // The four bytes 68 69 00 ff encode to "aGkA/w", without the padding "==". A ten-character
  // prefix of a change id is enough to name the change, and f is found as of c1 but not as of c2,
  // which removed it.
  const Case cases[] = {
      {false, "here", std::nullopt, std::nullopt, std::string("hi\0\xff", 4)},
      {true, "here", "v", std::nullopt,
       "{\n  \"view\": \"v\",\n  \"path\": \"here\",\n  \"byte_len\": 4,\n"
       "  \"content_base64\": \"aGkA/w\"\n}\n"},
      {false, "gone", std::nullopt, std::nullopt, "", ErrorCode::NotFound,
       "gone is not present in your reach"},
      {false, "gone", "reach", std::nullopt, "", ErrorCode::NotFound,
       "gone is not present in your reach"},
      {false, "gone", "v", std::nullopt, "", ErrorCode::NotFound, "gone is not present in view v"},
      {false, "f", "v", c1.id.substr(0, 10), "", ErrorCode::Usage,
       "--change cannot be combined with --view; a change's frontier is realm-scoped"},
      {false, "f", std::nullopt, c1.id.substr(0, 10), bin},
      {true, "empty", std::nullopt, c1.id,
       "{\n  \"change\": \"" + c1.id + "\",\n  \"realm_id\": \"" + public_.id +
           "\",\n  \"path\": \"empty\",\n  \"byte_len\": 0,\n  \"content_base64\": \"\"\n}\n"},
      {false, "f", std::nullopt, c2.id, "", ErrorCode::NotFound,
       "f is not present as of change " + c2.id},
  };
  for (const Case& c : cases) {
    auto r = cat(c.json, c.path, c.view, c.change);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << repo::testing::error_text(r.error());
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(error_code(r.error()), c.code);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Without --view the default view of an unbound working tree is the reach.
  ASSERT_TRUE(cat(false, "here", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(asked_view_, "reach");
}

}  // namespace
}  // namespace txq::cli

/*
 * Pins the exact output of the renderers for status, changes, reviews, authority and merges. Small
 * helpers build records with only the fields a case needs, and the tests compare whole strings, so
 * a changed tab, space or newline fails. Many tests walk a table of cases and add a label to the
 * failure message. Where colour matters, the same data is rendered with colour on and off.
 */
#include "cli/render.h"

#include <gtest/gtest.h>

#include "cli/emit.h"

namespace txq::cli {
namespace {

using model::StatusEntryState;
using style::Style;

// The two styles used throughout: one writes escape codes, the other plain text. They hold no
// state between tests.
const Style kOn(true);
const Style kOff(false);

// A full record id: "txq-" and 64 hex digits, shown as its first 16 characters.
std::string full_id(char digit) { return "txq-" + std::string(64, digit); }

// Colour codes as they appear in expected texts.
std::string sgr(int code, std::string_view text) {
  // Wraps the text in one code and a reset, so sgr(32, "A") is a green A and nothing after it is
  // coloured.
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

TEST(RenderStatus, CleanOrOneLinePerEntry) {
  // No entries gives the clean line with the given reach text after it, not an empty string.
  EXPECT_EQ(render_status({}, "reach", kOff), "clean  reach\n");
  EXPECT_EQ(render_status({}, "reach", kOn), sgr(32, "clean") + "  reach\n");

  // One entry per state. The second entry's extra text "secret" does not show up in the output,
  // and the path with a space is printed without quotes.
  const std::vector<model::StatusEntry> entries = {
      {"a.txt", std::nullopt, StatusEntryState::Added},
      {"dir/b.txt", "secret", StatusEntryState::Modified},
      {"c d.txt", std::nullopt, StatusEntryState::Deleted},
  };
  EXPECT_EQ(render_status(entries, "reach", kOff), "A  a.txt\nM  dir/b.txt\nD  c d.txt\n");
  EXPECT_EQ(
      render_status(entries, "reach", kOn),
      sgr(32, "A") + "  a.txt\n" + sgr(33, "M") + "  dir/b.txt\n" + sgr(31, "D") + "  c d.txt\n");
}

// Fills only the four parts that a change line is made from; all else keeps its default.
model::RevealedChange change(std::string id, std::string realm, std::string message,
                             std::vector<model::ChangeOp> ops) {
  model::RevealedChange c;
  c.envelope.id = std::move(id);
  c.realm_name = std::move(realm);
  c.plaintext.message = std::move(message);
  c.plaintext.ops = std::move(ops);
  return c;
}

// Builds a put whose content id and hash are the same for every call, so cases differ only in
// path, length and former name. The hash of 64 b's is the one the verbose case expects.
model::PutFile put(std::string path, std::uint64_t len, std::optional<std::string> renamed_from) {
  model::PutFile p;
  p.path = std::move(path);
  p.content_id = full_id('c');
  p.plaintext_blake3 = std::string(64, 'b');
  p.byte_len = len;
  p.renamed_from = std::move(renamed_from);
  return p;
}

// Covers how a line is put together: short id, realm, first path, first message line, then the
// optional notes. Verbose adds one indented line per operation.
TEST(RenderRevealedChanges, ChangeLines) {
  // Gives each kind its own colour: cyan for public, magenta for private, blue for local. The
  // realm "other" is left out on purpose in a later case and is expected in cyan as well.
  const RealmKindMap kinds = {{"pub", model::RealmKind::Public},
                              {"priv", model::RealmKind::Private},
                              {"loc", model::RealmKind::Local}};
  const std::string blake(64, 'b');
  // Each case carries both expected texts, off for plain and on for coloured, so the two forms
  // cannot drift apart unnoticed.
  struct Case {
    std::string name;
    model::RevealedChange change;
    SupersessionMap superseded;
    PathThenMap path_then;
    bool verbose;
    std::string off;
    std::string on;
  };
  // The message is cut at its first line end: "fix\r\nmore" gives "fix", with the carriage return
  // gone too. "gone\r" has no line feed, so its carriage return stays and is shown as a backslash
  // and an r. Ids that are not full record ids, such as "short-id", are printed whole. When both
  // notes apply, the former path comes before the superseding id.
  const std::vector<Case> cases = {
      {"first path and first line",
       change(full_id('a'), "pub", "fix\r\nmore", {put("src/a.rs", 3, {}), model::DeleteFile{"b"}}),
       {},
       {},
       false,
       "txq-aaaaaaaaaaaa  pub  src/a.rs  fix\n",
       sgr(33, "txq-aaaaaaaaaaaa") + "  " + sgr(36, "pub") + "  src/a.rs  fix\n"},
      {"no ops, empty message, private realm",
       change(full_id('1'), "priv", "", {}),
       {},
       {},
       false,
       "txq-111111111111  priv  <empty>  \n",
       sgr(33, "txq-111111111111") + "  " + sgr(35, "priv") + "  <empty>  \n"},
      {"first op a deletion; message without line end keeps its carriage return",
       change("short-id", "loc", "gone\r", {model::DeleteFile{"x/y"}}),
       {},
       {},
       false,
       "short-id  loc  x/y  gone\\r\n",
       sgr(33, "short-id") + "  " + sgr(34, "loc") + "  x/y  gone\\r\n"},
      {"superseded, realm unknown to the map",
       change(full_id('2'), "other", "m\nrest", {put("p", 1, {})}),
       {{full_id('2'), full_id('3')}},
       {},
       false,
       "txq-222222222222  other  p  m  [superseded by txq-333333333333]\n",
       sgr(33, "txq-222222222222") + "  " + sgr(36, "other") + "  p  m  " +
           sgr(2, "[superseded by txq-333333333333]") + "\n"},
      {"path then and superseded",
       change(full_id('4'), "pub", "rename", {put("new", 1, "old")}),
       {{full_id('4'), "not-a-full-id"}},
       {{full_id('4'), "old"}},
       false,
       "txq-444444444444  pub  new  rename  (as old)  [superseded by not-a-full-id]\n",
       sgr(33, "txq-444444444444") + "  " + sgr(36, "pub") + "  new  rename  " +
           sgr(2, "(as old)") + "  " + sgr(2, "[superseded by not-a-full-id]") + "\n"},
      {"verbose ops",
       change(full_id('5'), "pub", "ops",
              {put("a", 12, {}), model::DeleteFile{"b"}, put("c", 0, "d")}),
       {},
       {},
       true,
       "txq-555555555555  pub  a  ops\n"
       "  put\ta\t12 byte(s)\t" +
           blake +
           "\n"
           "  delete\tb\n"
           "  put\tc\t0 byte(s)\t" +
           blake + "\trenamed from d\n",
       sgr(33, "txq-555555555555") + "  " + sgr(36, "pub") + "  a  ops\n" +
           "  put\ta\t12 byte(s)\t" + blake + "\n" + "  delete\tb\n" + "  put\tc\t0 byte(s)\t" +
           blake + "\trenamed from d\n"},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the assertion because all cases fail on the same source line.
    EXPECT_EQ(
        render_revealed_changes({c.change}, c.verbose, c.superseded, kinds, c.path_then, kOff),
        c.off)
        << c.name;
    EXPECT_EQ(render_revealed_changes({c.change}, c.verbose, c.superseded, kinds, c.path_then, kOn),
              c.on)
        << c.name;
  }
  // Several changes keep their order.
  EXPECT_EQ(render_revealed_changes({cases[0].change, cases[1].change}, false, {}, kinds, {}, kOff),
            cases[0].off + cases[1].off);
}

// Wraps any kind of record in the same envelope, so every expected text starts with "rid" and
// "realm" and only the rest depends on the kind.
model::RevealedReview review(model::ReviewRecordKind kind) {
  model::RevealedReview r;
  r.envelope.id = "rid";
  r.realm_name = "realm";
  r.plaintext.kind = std::move(kind);
  return r;
}

TEST(RenderReview, OneLineOrMorePerKind) {
  using K = model::ReviewRecordKind;
  model::PathPolicyRuleView rule{"secrets/**", "realm-1", "vault", 7};
  struct Case {
    K kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {K::Proposal{"Title", "desc", {"c1", "c2"}},
       "rid\trealm\tproposal\tTitle\t2 change(s)\nchange\tc1\nchange\tc2\n"},
      {K::Proposal{"T", std::nullopt, {}}, "rid\trealm\tproposal\tT\t0 change(s)\n"},
      {K::Comment{"s", "body"}, "rid\trealm\tcomment\ts\tbody\n"},
      {K::Approval{"s", std::nullopt}, "rid\trealm\tapproval\ts\t\n"},
      {K::Approval{"s", "lgtm"}, "rid\trealm\tapproval\ts\tlgtm\n"},
      {K::Rejection{"s", "no"}, "rid\trealm\trejection\ts\tno\n"},
      {K::Abandonment{"s", std::nullopt}, "rid\trealm\tabandonment\ts\t\n"},
      {K::Supersession{"s", "r", "why"}, "rid\trealm\tsupersession\ts\tr\twhy\n"},
      {K::Supersession{"s", "r", std::nullopt}, "rid\trealm\tsupersession\ts\tr\t\n"},
      {K::Amendment{model::AmendmentAction::Unrecord, "old", "new", std::nullopt},
       "rid\trealm\tamendment\tunrecord\told\tnew\t\n"},
      {K::Amendment{model::AmendmentAction::Amend, "old", "new", "typo"},
       "rid\trealm\tamendment\tamend\told\tnew\ttypo\n"},
      {K::AuthorityGrant{"key", std::nullopt, "e@x", "r"}, "rid\trealm\tauthority_grant\tkey\t\n"},
      {K::AuthorityGrant{"key", "Ann", std::nullopt, std::nullopt},
       "rid\trealm\tauthority_grant\tkey\tAnn\n"},
      {K::AuthorityRevocation{"key", "left"}, "rid\trealm\tauthority_revocation\tkey\tleft\n"},
      {K::CustodyRule{{model::CustodyClass::BrowserDevice, model::CustodyClass::ServerCustody},
                      std::nullopt},
       "rid\trealm\tcustody_rule\tdenies browser-device, server-custody\n"},
      {K::CustodyRule{{}, "open up"}, "rid\trealm\tcustody_rule\tdenies nothing (cleared)\n"},
      {K::PathRule{"docs/*", std::nullopt}, "rid\trealm\tpath_rule\tdocs/*\n"},
      {K::PathRuleRemoval{"docs/*", "r"}, "rid\trealm\tpath_rule_removal\tdocs/*\n"},
      {K::Conflict{"a.txt", {"h1", "h2", "h3"}, std::nullopt, {}},
       "rid\trealm\tconflict\ta.txt\t3 head(s)\n"},
      {K::Resolution{"cid", "chg", "worktree"}, "rid\trealm\tresolution\tcid\tchg\n"},
      {K::Promotion{std::nullopt,
                    "realm-1",
                    "vault",
                    "pc",
                    std::nullopt,
                    {{"secrets/a", rule}, {"b", std::nullopt}}},
       "rid\trealm\tpromotion\t-\tpc\t2 path(s)\ntarget\tvault\npath\tsecrets/a\tpolicy\tsecrets/"
       "**\npath\tb\tpolicy\t<none>\n"},
      {K::Promotion{"draft", "realm-1", "vault", "pc", "rev", {}},
       "rid\trealm\tpromotion\tdraft\tpc\t0 path(s)\ntarget\tvault\n"},
  };
  // The kind's tag labels a failure, which tells the many cases apart.
  for (const Case& c : cases) {
    EXPECT_EQ(render_review(review(c.kind)), c.want) << c.kind.tag();
  }
}

// The same call answers in two forms, chosen by its first argument: false gives the short note,
// true the envelope as JSON.
TEST(RenderReviewCreated, NoteOrPrettyEnvelope) {
  model::ReviewEnvelope e;
  e.id = "txq-1";
  e.realm_id = "realm-1";
  e.nonce = "n";
  e.ciphertext = "c";
  e.author = {"Ann", "ann@example.org", "vk"};
  e.signature = "s";
  e.created_at = 42;
  auto note = answer_text(false, e, review_created_note("comment"));
  // ASSERT stops the test here on an error, since the next line dereferences the result.
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, "recorded review\tcomment\ttxq-1\n");
  auto json = answer_text(true, e, review_created_note("comment"));
  ASSERT_TRUE(json.ok());
  // The comparison is on text, not on parsed JSON, so key order, the two-space indent and the
  // final newline are all fixed by it.
  EXPECT_EQ(*json, R"({
  "id": "txq-1",
  "realm_id": "realm-1",
  "nonce": "n",
  "ciphertext": "c",
  "author": {
    "name": "Ann",
    "email": "ann@example.org",
    "verify_key": "vk"
  },
  "signature": "s",
  "created_at": 42
}
)");
  // The byte 0xff can never occur in UTF-8. Writing such a name as JSON has to come back as an
  // error result, not as broken output.
  e.author.name = "bad \xff";
  EXPECT_FALSE(answer_text(true, e, review_created_note("comment")).ok());
}

// Leaves the authority at its default; tests that care about it set it afterwards.
model::ReviewThreadRecord thread_record(std::string id, model::ReviewRecordKind kind) {
  model::ReviewThreadRecord r;
  r.id = std::move(id);
  r.realm_name = "realm";
  r.kind = std::move(kind);
  return r;
}

model::ReviewAuthorityAudit audit(bool authorized, model::ReviewAuthoritySource source,
                                  std::string reason) {
  return {authorized, source, std::move(reason)};
}

TEST(RenderReviewThreads, ThreadsThenUnthreaded) {
  using K = model::ReviewRecordKind;
  model::ReviewThreadReport report;
  // The same variable serves for both threads. push_back stores a copy, so the later edits do not
  // touch the first thread, while realm and title carry over to the second unless they are set
  // again.
  model::ReviewThread t;
  t.proposal_id = "p1";
  t.realm_name = "realm";
  t.status = model::ReviewThreadStatus::Superseded;
  t.title = "Big change";
  t.change_ids = {"c1"};
  t.records = {thread_record("p1", K::Proposal{"Big change", std::nullopt, {"c1"}}),
               thread_record("r2", K::Approval{"p1", std::nullopt})};
  // Both records are authorised, so neither row carries a mark, and their reasons are not printed.
  t.records[0].authority = audit(true, model::ReviewAuthoritySource::NotRequired, "");
  t.records[1].authority = audit(true, model::ReviewAuthoritySource::RealmCreator, "creator");
  report.threads.push_back(t);
  t.proposal_id = "p3";
  t.status = model::ReviewThreadStatus::Open;
  // The second thread has neither changes nor records, so only its heading line with "0 record(s)"
  // is expected.
  t.change_ids = {};
  t.records = {};
  report.threads.push_back(t);
  // A record outside every thread gets a row with its own first word, after all the threads.
  report.unthreaded = {thread_record("x", K::Comment{"gone", "hi"})};
  EXPECT_EQ(render_review_threads(report),
            "p1\trealm\tsuperseded\tBig change\t2 record(s)\n"
            "change\tc1\n"
            "record\tp1\trealm\tproposal\n"
            "record\tr2\trealm\tapproval\n"
            "p3\trealm\topen\tBig change\t0 record(s)\n"
            "unthreaded\tx\trealm\tcomment\n");
  // An empty report gives empty text, with no placeholder line.
  EXPECT_EQ(render_review_threads({}), "");
}

// A thread reads as approved only when an approval that counts exists; every decision that does
// not count carries its mark and the reason.
TEST(RenderReviewThreads, DecisionsThatDoNotCountAreMarked) {
  using K = model::ReviewRecordKind;
  using S = model::ReviewAuthoritySource;
  // Unproven is kept apart from the other refusals: its audit says that no grant was seen, and its
  // mark differs accordingly.
  const model::ReviewThreadRecord unproven = [] {
    model::ReviewThreadRecord r = thread_record("u", K::Approval{"p", std::nullopt});
    r.authority = audit(false, S::Unproven, "no grant seen");
    return r;
  }();
  // The following records vary the decision and its audit: one refused as no reviewer, one that
  // counts, and a rejection by a revoked key.
  model::ReviewThreadRecord unauthorised = thread_record("n", K::Approval{"p", std::nullopt});
  unauthorised.authority = audit(false, S::NotReviewer, "not a reviewer");
  model::ReviewThreadRecord counted = thread_record("a", K::Approval{"p", std::nullopt});
  counted.authority = audit(true, S::ExplicitReviewer, "granted");
  model::ReviewThreadRecord rejected = thread_record("r", K::Rejection{"p", "no"});
  rejected.authority = audit(false, S::Revoked, "revoked at 5");
  // A comment needs no authority: never marked, whatever its audit says.
  model::ReviewThreadRecord comment = thread_record("c", K::Comment{"p", "hi"});

  // The expected row of each record, to be joined per case below. Only an unproven source reads
  // UNPROVEN; a non-reviewer and a revoked key both read UNAUTHORISED. A record that counts ends
  // after its kind.
  const std::string u = "record\tu\trealm\tapproval\tUNPROVEN: no grant seen\n";
  const std::string n = "record\tn\trealm\tapproval\tUNAUTHORISED: not a reviewer\n";
  const std::string a = "record\ta\trealm\tapproval\n";
  const std::string r = "record\tr\trealm\trejection\tUNAUTHORISED: revoked at 5\n";
  const std::string c = "record\tc\trealm\tcomment\n";
  struct Case {
    model::ReviewThreadStatus status;
    std::vector<model::ReviewThreadRecord> records;
    std::string word;
    std::string lines;
  };
  using T = model::ReviewThreadStatus;
  // The heading follows the decisions that count, not the stored status alone. Approved with only
  // an unproven approval reads as pending, and one counted approval next to it is enough for
  // "approved". Rejected needs a rejection that counts, so a counted approval does not help there.
  // Open stays open whatever its records say.
  const std::vector<Case> cases = {
      {T::Approved, {unproven}, "pending (no authorised approval)", u},
      {T::Approved,
       {unproven, unauthorised, comment},
       "pending (no authorised approval)",
       u + n + c},
      {T::Approved, {unproven, counted}, "approved", u + a},
      {T::Rejected, {counted, rejected}, "pending (no authorised rejection)", a + r},
      {T::Open, {unproven}, "open", u},
  };
  for (const Case& k : cases) {
    model::ReviewThreadReport report;
    model::ReviewThread t;
    t.proposal_id = "p";
    t.realm_name = "realm";
    t.status = k.status;
    t.title = "T";
    t.records = k.records;
    report.threads.push_back(t);
    // The count includes the marked records as well: two records with one that counts still read
    // "2 record(s)".
    EXPECT_EQ(render_review_threads(report), "p\trealm\t" + k.word + "\tT\t" +
                                                 std::to_string(k.records.size()) + " record(s)\n" +
                                                 k.lines)
        << k.word;
  }
}

TEST(RenderReviewAuthority, RealmCreatorReviewersRevoked) {
  model::ReviewAuthorityRealmView r;
  r.realm_id = "realm-1";
  r.realm_name = "main";
  r.creator.verify_key = "ck";
  r.creator.granted_at = 100;
  model::ReviewAuthorityGrantView bare;
  bare.verify_key = "rk1";
  // Copied from the bare grant and then given its own key, name and email, so the pair shows a
  // reviewer with and without personal details.
  model::ReviewAuthorityGrantView named = bare;
  named.verify_key = "rk2";
  named.name = "Bo";
  named.email = "bo@x";
  r.reviewers = {bare, named};
  // The first entry has no reason and keeps its trailing tab. The second has a negative time,
  // which must be printed with its sign. The last two fields of each do not appear in the output.
  r.revoked = {{"old", 200, std::nullopt, std::nullopt, "local"},
               {"old2", -5, "lost laptop", 3, "signed"}};
  EXPECT_EQ(render_review_authority({r}),
            "realm\tmain\trealm-1\n"
            "creator\tck\t100\n"
            "reviewer\trk1\t\t\n"
            "reviewer\trk2\tBo\tbo@x\n"
            "revoked\told\t200\t\n"
            "revoked\told2\t-5\tlost laptop\n");
}

// Shared by the preview and the summary test. The first conflict mixes a put, an executable put
// and a deletion and has a recorded id. The second has no id and a deletion flagged executable,
// which must still print as a plain deletion.
std::vector<model::MergeConflictView> sample_conflicts() {
  model::MergeConflictView a;
  a.path = "a.txt";
  a.sides = {{"h1", "cid", "b1", false}, {"h2", "cid2", "b2", true}, {"h3", {}, {}, false}};
  a.conflict_id = "conf-1";
  model::MergeConflictView b;
  b.path = "b.txt";
  b.sides = {{"h1", {}, {}, true}};
  return {a, b};
}

// The exact text for the sample above; a change to either has to be made in both. The record line
// is there only for the conflict that has an id.
constexpr std::string_view kConflictLines =
    "conflict\ta.txt\n"
    "  side\th1\tput\tb1\n"
    "  side\th2\tput\tb2\texecutable\n"
    "  side\th3\tdelete\n"
    "  record\tconf-1\n"
    "conflict\tb.txt\n"
    "  side\th1\tdelete\n";

TEST(RenderMerge, ConflictsPreviewAndSummary) {
  EXPECT_EQ(render_merge_conflicts(sample_conflicts()), kConflictLines);

  // This preview has one head and is not marked as diverged, so its clean path must not be
  // printed; the closing sentence stands in its place.
  model::MergePreview single;
  single.realm_name = "main";
  single.heads = {"h1"};
  single.base_change_id = "b0";
  single.clean_paths = {{"ignored", "put", {}}};
  EXPECT_EQ(render_merge_preview(single),
            "realm\tmain\nheads\th1\nbase\tb0\nsingle head; nothing to merge\n");

  // With two heads, both stand on one line with a space between, and clean paths come before
  // conflicts. No base is set here, so the base line is missing.
  model::MergePreview diverged;
  diverged.realm_name = "main";
  diverged.heads = {"h1", "h2"};
  diverged.diverged = true;
  diverged.clean_paths = {{"x", "put", {"h1"}}, {"y", "delete", {"h2"}}};
  diverged.conflicts = sample_conflicts();
  EXPECT_EQ(
      render_merge_preview(diverged),
      "realm\tmain\nheads\th1 h2\nclean\tput\tx\nclean\tdelete\ty\n" + std::string(kConflictLines));

  // Every optional part is filled, which fixes the order of the sections: heads, base, clean
  // paths, conflicts, recorded conflicts, resolutions, the merged change and the note. The id
  // conf-1 shows up twice, once under its conflict and once as recorded.
  model::MergeSummary summary;
  summary.realm_name = "main";
  summary.heads = {"h1", "h2"};
  summary.base_change_id = "b0";
  summary.clean_paths = {{"x", "put", {}}};
  summary.conflicts = sample_conflicts();
  summary.conflicts_recorded = {"conf-1", "conf-2"};
  summary.resolutions_recorded = {"res-1"};
  summary.merged_change_id = "m1";
  summary.note = "merged";
  EXPECT_EQ(render_merge_summary(summary),
            "realm\tmain\nheads\th1 h2\nbase\tb0\nclean\tput\tx\n" + std::string(kConflictLines) +
                "conflict_recorded\tconf-1\nconflict_recorded\tconf-2\nresolution_recorded\tres-1\n"
                "merged\tm1\nnote\tmerged\n");

  // A summary that stopped on conflicts: no merged line, the note always.
  model::MergeSummary stopped;
  // Only the realm, one head and the note are set, so each absent section must vanish without
  // leaving an empty line.
  stopped.realm_name = "main";
  stopped.heads = {"h1"};
  stopped.note = "stopped";
  EXPECT_EQ(render_merge_summary(stopped), "realm\tmain\nheads\th1\nnote\tstopped\n");
}

}  // namespace
}  // namespace txq::cli

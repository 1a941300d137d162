/*
 * Builds stores with deliberate faults and checks that the audit reports exactly the expected
 * problems and warnings, in order. The fixture seals genuine records with the realm keys, lets a
 * test spoil a field or pick the order, and writes them as the new record log; then the audit runs
 * and its two lists are compared whole. Table-driven suites do this for the record log, the
 * encrypted keychain and the local policy files. The single tests cover views, lost keys, review
 * authority, caches and records sealed by another program. Everything must be on disk before the
 * audit runs, and expected lines are put together at run time because they quote ids and paths of
 * the store just made.
 */
#include "repo/verify/verify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/bytes.h"
#include "core/crypto/keys.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/change.h"
#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/attestations.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "repo/store/cache_files.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"
#include "repo/store/signing_identity.h"
#include "repo/store/state_files.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/views.h"
#include "testing/history_records.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

using model::ChangeEnvelope;
using model::ReviewRecordKind;
using model::StoreRecord;
using testing::error_text;
using testing::OtherSigner;
using testing::value_of;

// What one damaged store must yield, line for line and in order.
struct Expect {
  // Compared as a whole vector, so an extra line, a missing line or a changed order fails the test
  // just as a wrong text does. Leaving both vectors empty states that the store is healthy.
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

// A store whose record log is written line by line from sealed records and raw bytes, so that
// every fault is made on purpose and in one place.
class Damage : public testing::ReviewStore {
 protected:
  // The base fixture goes first, since the identity belongs to the store it prepares. The sealing
  // helpers dereference identity_ without a check whenever no other signer is given, so they can
  // be used only after this has run.
  void SetUp() override {
    ReviewStore::SetUp();
    identity_ = value_of_identity();
  }

 public:
  // The case tables hold plain lambdas that get a Damage& and are no members of a derived class,
  // so what they need of the protected part is offered here as public accessors and helpers.
  const model::RealmManifest& pub() const { return public_; }
  const model::RealmManifest& secret() const { return private_; }
  const model::RealmManifest& local() const { return local_; }
  const Repository& repo() const { return repo_; }

  // A file version sealed as a content record of realm.
  sealing::ContentRecord content(const model::RealmManifest& realm, std::string_view text) {
    // The key set stays in a named local until the record is sealed, so that whatever sealing()
    // hands out of it remains valid for the whole call. The same holds in change() and review().
    const model::RealmKeys k = keys(realm.id);
    const auto sealing = k.sealing();
    return value_of(sealing::seal_content(
        sealing::ContentKind::Content,
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        {realm.id, sealing.generation, sealing.key}, 5));
  }

  // The put operation of a content record holding text.
  static model::ChangeOp put_of(const sealing::ContentRecord& c, std::string path,
                                std::string_view text) {
    // Hash and length are taken from text, not from the record c, and nothing here compares the
    // two. That is how ContentHashMismatch makes its fault: it seals "a" and passes "not a", so
    // the put names the right content id with the wrong hash.
    return model::PutFile{std::move(path),
                          c.envelope.id,
                          crypto::blake3_hex(crypto::ByteView(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                          text.size(),
                          false,
                          std::nullopt};
  }

  // A change sealed in realm by the store's identity (or another signer).
  ChangeEnvelope change(const model::RealmManifest& realm,
                        std::optional<std::vector<std::string>> parents,
                        std::vector<model::ChangeOp> ops = {}, const OtherSigner* by = nullptr) {
    // An empty parents vector makes a root of the realm, while nullopt leaves the parents
    // unstated; the two are different inputs. A null by means the store's own identity signs.
    // Tests that need a foreign author pass the address of other_, which has to outlive the call
    // only.
    const model::RealmKeys k = keys(realm.id);
    const auto sealing = k.sealing();
    model::ChangePlaintext plaintext{"m", 6, std::move(parents), std::nullopt, std::move(ops)};
    return value_of(sealing::seal_change(plaintext, {realm.id, sealing.generation, sealing.key},
                                         by ? by->signer() : identity_->signer(), 6));
  }

  // Each review made here carries the same number 7, in the plaintext and in the seal call. Cases
  // about what came before or after a decision therefore depend on the order of the log lines, not
  // on times.
  model::ReviewEnvelope review(const model::RealmManifest& realm, ReviewRecordKind kind,
                               const OtherSigner* by = nullptr) {
    const model::RealmKeys k = keys(realm.id);
    const auto sealing = k.sealing();
    return value_of(sealing::seal_review(model::ReviewPlaintext{7, std::move(kind)},
                                         {realm.id, sealing.generation, sealing.key},
                                         by ? by->signer() : identity_->signer(), 7));
  }

  // The canonical line of a record.
  static std::string line(const sealing::ContentRecord& c) {
    // Writes the record as it stands and does not work the id out again. A case can thus seal an
    // honest record, overwrite its id and get a line that parses but fails the id check.
    return json::to_compact(sealing::to_store_record(c)).value();
  }
  static std::string line(const ChangeEnvelope& e) {
    // The variant alternative is picked by its index constant, so the record kind on the line
    // follows from the overload chosen and not from an implicit conversion.
    return json::to_compact(StoreRecord(std::in_place_index<StoreRecord::kChange>, e)).value();
  }
  static std::string line(const model::ReviewEnvelope& e) {
    return json::to_compact(StoreRecord(std::in_place_index<StoreRecord::kReview>, e)).value();
  }

  // Replaces the record log by these lines, each ended by a line feed except, when cut, the last.
  void write_log(const std::vector<std::string>& lines, bool cut = false) {
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bytes += lines[i];
      // With three lines and cut set, the first two get a line feed and the third none, which is
      // how an append broken off midway looks. Without cut all three get one. An empty list leaves
      // an empty file, and an empty string among the lines becomes a blank line.
      if (!cut || i + 1 < lines.size()) bytes += '\n';
    }
    // Binary mode keeps the bytes exactly as given, including invalid UTF-8 and lone carriage
    // returns, and trunc drops the log of before. The stream is flushed when it goes out of scope,
    // so the log can be read only after this function has returned.
    std::ofstream out(repo_.log().segment_path(), std::ios::binary | std::ios::trunc);
    out << bytes;
    // A log written anew in place, as a rewrite of the log would: the index sidecar of the one
    // before would name it as damaged.
    std::filesystem::remove(repo_.log().segment_index_sidecar_path());
  }

  std::string log_path() const { return repo_.log().segment_path().string(); }

  // A view file naming these realms.
  void write_view(std::string name, std::vector<std::string> realms) {
    // A failed ASSERT leaves this helper but not the test that called it: the test goes on,
    // already marked as failed, and the audit would then meet a store without the view.
    ASSERT_TRUE(
        write_json(view_path(repo_, name), model::ViewManifest{name, std::move(realms), 1}).ok());
  }

  void write_store_file(const fs::path& relative, std::string_view text) {
    // An output stream creates the file but not its directories, so these have to exist first. The
    // text is written unchecked, which lets the policy cases store broken JSON.
    fs::create_directories((repo_.store() / relative).parent_path());
    std::ofstream out(repo_.store() / relative, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // A realm whose key the keychain holds but which has no realm file.
  model::RealmManifest realm_without_file() {
    // The manifest is only built in memory and handed back, while its key goes into the keychain.
    // So review() can seal a record for the realm although the store has no file describing it.
    // EXPECT is used because a function that returns a value cannot contain an ASSERT.
    model::RealmManifest realm = initial_realm("nofile", model::RealmKind::Private, 1, "");
    const crypto::SymmetricKey key = crypto::random_key();
    EXPECT_TRUE(
        value_of(add_realm_key_if_absent(repo_, realm.id, realm.name, crypto::encode(key.span()))));
    return realm;
  }

  // A second signer of this store's records.
  OtherSigner other_{"other"};

  // If the audit ends with an error, the test is marked as failed with the error's text and an
  // empty report is returned, so callers can compare fields without checking again. Tests that
  // want the error call verify directly.
  model::VerifyReport run(const std::optional<std::string>& view = std::nullopt) {
    Result<model::VerifyReport> report = verify(repo_, view);
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : error_text(report.error()));
    return report.ok() ? *report : model::VerifyReport{};
  }

  // Empty until SetUp has filled it.
  std::optional<SigningIdentity> identity_;
};

// The builder both damages the store and returns the findings it should cause, since the ids it
// has to quote exist only once the records are sealed.
struct Case {
  std::string name;
  std::function<Expect(Damage&)> build;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Damage already brings the test base class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second one.
class Corpus : public Damage, public ::testing::WithParamInterface<Case> {};

TEST_P(Corpus, YieldsExactlyTheFindings) {
  // The builder has to run before the audit, because calling it is what writes the log. No view is
  // named in the run that follows, so all realms are checked.
  const Expect want = GetParam().build(*this);
  const model::VerifyReport report = run();
  EXPECT_EQ(report.problems, want.problems);
  EXPECT_EQ(report.warnings, want.warnings);
}

// Three records of the public realm: a file's content and the change that puts it.
struct Base {
  sealing::ContentRecord a;
  ChangeEnvelope first;
};

// The content is sealed first because the change quotes its id. Nothing is written here: the
// caller chooses which lines go into the log, and can alter, drop or reorder them before.
Base base(Damage& d, const model::RealmManifest& realm) {
  Base b;
  b.a = d.content(realm, "a");
  b.first = d.change(realm, std::vector<std::string>{}, {Damage::put_of(b.a, "a.txt", "a")});
  return b;
}

// Takes error() without a check, so text must be something the parser refuses. The cases get the
// reason from the parser itself and thus fix how the verifier wraps it, with line number and path,
// but not the parser's wording.
std::string parse_error(std::string_view text) {
  return model::parse_segment_line(text).error().message();
}

using Rk = ReviewRecordKind;

// A record id no record of the store carries.
std::string absent(std::string_view seed) { return testing::record_id(seed); }

// The lambdas run inside the test and not when this table is initialised, so they may use the
// store, its keys and its log path. A new case needs a name no other case has.
const Case kCases[] = {
    {"TruncatedLastLine",
     [](Damage& d) {
       Base b = base(d, d.pub());
       // The broken third line has no line feed, so it is told as an interrupted append. The next
       // case ends the same bytes with a line feed and expects the plain unparseable finding: the
       // line feed alone decides between the two.
       d.write_log({d.line(b.a), d.line(b.first), R"({"record_type":"change","id":)"}, true);
       return Expect{{"segment " + d.log_path() +
                      " ends with a truncated record at line 3; this usually means a crash "
                      "interrupted an append, and records before it remain valid"},
                     {}};
     }},
    {"BadLastLineWithItsNewlineIsUnparseable",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const std::string bad = R"({"record_type":"change","id":)";
       d.write_log({d.line(b.a), d.line(b.first), bad});
       return Expect{
           {"segment record at " + d.log_path() + ":3 is unparseable: " + parse_error(bad)}, {}};
     }},
    {"BadMiddleLineBeforeAnUnterminatedGoodOne",
     [](Damage& d) {
       Base b = base(d, d.pub());
       // The last line lacks its line feed but parses, so it is read as a record and gives no
       // finding. Were it dropped, the content before it would have no change referring to it and
       // a left-over warning would show up here.
       d.write_log({d.line(b.a), "{}", d.line(b.first)}, true);
       return Expect{
           {"segment record at " + d.log_path() + ":2 is unparseable: " + parse_error("{}")}, {}};
     }},
    {"BlankLinesKeepTheirNumbers",
     [](Damage& d) {
       d.write_log({"", " \t\r\f", "[1]", "\xff\xfe"});
       return Expect{
           {"segment record at " + d.log_path() + ":3 is unparseable: " + parse_error("[1]"),
            "segment record at " + d.log_path() + ":4 is unparseable: the line is not valid UTF-8"},
           {}};
     }},
    {"UnknownKindIsPreservedWithAWarning",
     [](Damage& d) {
       const std::string id = absent("future");
       // In the raw string the kind is the JSON text hologram\"2, so its value contains a quote.
       // The warning is expected to escape that quote again instead of printing it bare. The realm
       // id names no realm of the store, and that brings no further finding for a kind that is not
       // interpreted.
       d.write_log({R"({"record_type":"hologram\"2","id":")" + id + R"(","realm_id":"realm-x"})"});
       return Expect{{},
                     {"record " + id +
                      " has kind \"hologram\\\"2\" this txq does not interpret; "
                      "likely written by a newer txq — it is preserved and "
                      "relayed as-is"}};
     }},
    {"ForgedChangeId",
     [](Damage& d) {
       Base b = base(d, d.pub());
       ChangeEnvelope forged = b.first;
       // Only the id is replaced, so the id worked out from the rest of the record is still the
       // old one, which the finding quotes as expected. The change goes on counting as a reference
       // to its content, hence no left-over warning.
       forged.id = absent("forged change");
       d.write_log({d.line(b.a), d.line(forged)});
       return Expect{{"change " + forged.id + " has invalid id; expected " + b.first.id}, {}};
     }},
    {"ForgedContentIdLeavesTheChangeWithoutItsContent",
     [](Damage& d) {
       Base b = base(d, d.pub());
       sealing::ContentRecord forged = b.a;
       // One altered id gives three findings. The content fails its own id check, the change looks
       // for the old id and finds nothing, and the record under the new id is named by no change
       // and so counts as left over.
       forged.envelope.id = absent("forged content");
       d.write_log({d.line(forged), d.line(b.first)});
       return Expect{
           {"content " + forged.envelope.id + " has invalid id; expected " + b.a.envelope.id,
            "change " + b.first.id + " references missing content " + b.a.envelope.id},
           {"content " + forged.envelope.id +
            " in realm public is not referenced by any change; it may be left over from "
            "an interrupted record"}};
     }},
    {"ContentHashMismatch",
     [](Damage& d) {
       const sealing::ContentRecord a = d.content(d.pub(), "a");
       // The path and the content id are right and only the claim about the plaintext is wrong, so
       // the audit has to open the content and hash it to notice.
       model::ChangeOp put = Damage::put_of(a, "a.txt", "not a");
       const ChangeEnvelope c = d.change(d.pub(), std::vector<std::string>{}, {put});
       d.write_log({d.line(a), d.line(c)});
       return Expect{{"change " + c.id + " path a.txt has content hash mismatch"}, {}};
     }},
    {"ParentRules",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const ChangeEnvelope other_realm = d.change(d.secret(), std::vector<std::string>{});
       const std::string missing = absent("missing parent");
       // `later` names the change that lists it, so the realm keeps one head.
       const ChangeEnvelope later = d.change(d.pub(), std::nullopt);
       // The parents are judged in the order listed: the first is fine, its repetition is a
       // duplicate, then come an id no record has, a change of another realm, a change logged only
       // after m, and a content record. That gives five findings from six entries, in the same
       // order.
       const ChangeEnvelope m =
           d.change(d.pub(), std::vector<std::string>{b.first.id, b.first.id, missing,
                                                      other_realm.id, later.id, b.a.envelope.id});
       d.write_log({d.line(b.a), d.line(b.first), d.line(other_realm), d.line(m), d.line(later)});
       return Expect{{"change " + m.id + " lists parent " + b.first.id + " more than once",
                      "change " + m.id + " references missing parent " + missing,
                      "change " + m.id + " parent " + other_realm.id + " is in a different realm",
                      "change " + m.id + " parent " + later.id +
                          " was recorded after it; segment order must stay a topological order",
                      "change " + m.id + " parent " + b.a.envelope.id + " is not a change"},
                     {}};
     }},
    {"ChangeListingItselfAsParent",
     [](Damage& d) {
       // A change cannot honestly list itself, because its id is worked out from the ciphertext
       // that holds the parent list. So the change is sealed with an invented parent and then
       // given that id, which makes the invalid id finding unavoidable beside the one wanted.
       const std::string self = absent("self");
       ChangeEnvelope c = d.change(d.pub(), std::vector<std::string>{self});
       const std::string real = c.id;
       c.id = self;
       d.write_log({d.line(c)});
       return Expect{{"change " + self + " has invalid id; expected " + real,
                      "change " + self + " lists itself as a parent"},
                     {}};
     }},
    {"DivergentHeadsAndAStaleConflict",
     [](Damage& d) {
       // Three changes with the same plaintext must still be three records; their ids differ
       // because the nonce enters the id. They start as three heads, and after the join the heads
       // are join and z, which is the 2 in the warning.
       const ChangeEnvelope x = d.change(d.pub(), std::vector<std::string>{});
       const ChangeEnvelope y = d.change(d.pub(), std::vector<std::string>{});
       const ChangeEnvelope z = d.change(d.pub(), std::vector<std::string>{});
       const auto conflict = d.review(
           d.pub(),
           Rk::Conflict{"f", {x.id, y.id}, std::nullopt, {{x.id, {}, {}}, {y.id, {}, {}}}});
       // Joining x and y leaves the conflict's heads behind; z stays a second head.
       const ChangeEnvelope join = d.change(d.pub(), std::vector<std::string>{x.id, y.id});
       d.write_log({d.line(x), d.line(y), d.line(z), d.line(conflict), d.line(join)});
       return Expect{{},
                     {"realm public has 2 divergent heads; run txq merge public",
                      "conflict record " + conflict.id +
                          " in realm public is open but its heads are no longer the realm's "
                          "heads; it was joined past without a resolution record"}};
     }},
    {"ResolvedConflictIsNotStale",
     [](Damage& d) {
       const ChangeEnvelope x = d.change(d.pub(), std::vector<std::string>{});
       const ChangeEnvelope y = d.change(d.pub(), std::vector<std::string>{});
       const auto conflict = d.review(
           d.pub(),
           Rk::Conflict{"f", {x.id, y.id}, std::nullopt, {{x.id, {}, {}}, {y.id, {}, {}}}});
       const ChangeEnvelope join = d.change(d.pub(), std::vector<std::string>{x.id, y.id});
       const auto resolution =
           d.review(d.pub(), Rk::Resolution{conflict.id, join.id, std::nullopt});
       // The case differs from the stale one in the last record, which names both the conflict and
       // the join. Without it the conflict would be reported as joined past. There is no third
       // root here, so join is the only head and no divergence is told.
       d.write_log({d.line(x), d.line(y), d.line(conflict), d.line(join), d.line(resolution)});
       return Expect{};
     }},
    {"ConflictAndResolutionReferences",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const ChangeEnvelope s = d.change(d.secret(), std::vector<std::string>{});
       const std::string missing = absent("gone");
       // Several faults sit in one record. The blank path counts as empty, the single head is both
       // too few and of another realm, and the third field names no record. The first side has a
       // content id but lacks the value after it, hence inconsistent metadata; the second has
       // both, but its content id leads nowhere.
       const auto conflict =
           d.review(d.pub(), Rk::Conflict{" ",
                                          {s.id},
                                          missing,
                                          {{b.first.id, b.a.envelope.id, std::nullopt},
                                           {b.first.id, missing, std::string("00")}}});
       const auto comment = d.review(d.pub(), Rk::Comment{b.first.id, "looks fine"});
       // Wrong at both ends: it resolves a comment instead of a conflict, and its change belongs
       // to the secret realm. As it does not name the conflict, that one stays open and the
       // warning about its heads is still due.
       const auto resolution = d.review(d.pub(), Rk::Resolution{comment.id, s.id, std::nullopt});
       d.write_log({d.line(b.a), d.line(b.first), d.line(s), d.line(conflict), d.line(comment),
                    d.line(resolution)});
       const std::string c = "review " + conflict.id;
       return Expect{{c + " conflict record has an empty path",
                      c + " conflict record lists fewer than two heads",
                      c + " conflict record reference " + s.id + " is not a change in its realm",
                      c + " conflict record references missing change " + missing,
                      c + " conflict side " + b.first.id + " has inconsistent content metadata",
                      c + " conflict side " + b.first.id + " references missing content " + missing,
                      "review " + resolution.id + " resolution change " + s.id +
                          " is not a change in its realm",
                      "review " + resolution.id + " resolution target " + comment.id +
                          " is not a conflict record"},
                     // Its one head never was a head of the realm.
                     {"conflict record " + conflict.id +
                      " in realm public is open but its heads are no longer the realm's heads; it "
                      "was joined past without a resolution record"}};
     }},
    {"ReviewPayloads",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const std::string missing = absent("nowhere");
       // Text made only of whitespace counts as empty, so the two spaces here, the line feed of
       // the comment and the single space of the grant are reported just like the rejection's
       // empty reason.
       const auto proposal = d.review(d.pub(), Rk::Proposal{"  ", std::nullopt, {}});
       const auto comment = d.review(d.pub(), Rk::Comment{missing, "\n"});
       const auto rejection = d.review(d.pub(), Rk::Rejection{missing, ""});
       // Using one missing id for both ends gives three findings: a record replaced by itself, a
       // missing subject and a missing replacement. The amendment below repeats this for changes.
       // A failed check does not stop the ones after it.
       const auto supersession =
           d.review(d.pub(), Rk::Supersession{missing, missing, std::nullopt});
       const auto amendment =
           d.review(d.pub(), Rk::Amendment{model::AmendmentAction::Amend, missing, missing, {}});
       const auto grant = d.review(d.pub(), Rk::AuthorityGrant{" ", {}, {}, {}});
       const auto rule = d.review(d.pub(), Rk::PathRule{"../up", {}});
       // Sealed in the secret realm while its payload names public as the target, which is the
       // mismatch reported first. The missing id serves as the promoted change and as the review,
       // and each use gets its own finding.
       const auto promotion = d.review(
           d.secret(),
           Rk::Promotion{
               std::nullopt, d.pub().id, "public", missing, missing, {{"", std::nullopt}}});
       d.write_log({d.line(b.a), d.line(b.first), d.line(proposal), d.line(comment),
                    d.line(rejection), d.line(supersession), d.line(amendment), d.line(grant),
                    d.line(rule), d.line(promotion)});
       auto r = [](const model::ReviewEnvelope& e) { return "review " + e.id; };
       return Expect{
           {r(proposal) + " proposal has empty title",
            r(proposal) + " proposal references no changes", r(comment) + " comment has empty body",
            r(comment) + " comment references missing subject " + missing,
            r(rejection) + " rejection has empty reason",
            r(rejection) + " rejection references missing subject " + missing,
            r(supersession) + " supersession replaces a record with itself",
            r(supersession) + " supersession references missing subject " + missing,
            r(supersession) + " supersession references missing replacement " + missing,
            r(amendment) + " amendment supersedes a change with itself",
            r(amendment) + " amendment references missing superseded change " + missing,
            r(amendment) + " amendment references missing replacement change " + missing,
            r(grant) + " authority policy record has an empty reviewer key",
            r(rule) + " path rule record has an invalid pattern: " +
                normalize_policy_pattern("../up").error().message(),
            r(promotion) + " promotion target realm does not match envelope realm",
            r(promotion) + " references missing promoted change " + missing,
            r(promotion) + " promotion references missing review " + missing,
            r(promotion) + " contains an empty promotion path"},
           // The promotion and the amendment name the same (missing) change.
           {"promoted change " + missing + " was later superseded by an amendment"}};
     }},
    {"ReviewReferenceTypesAndRealms",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const ChangeEnvelope s = d.change(d.secret(), std::vector<std::string>{});
       // A comment may point to a change or a review, so a content record is a problem of type.
       // The comment after it points to a proper change in the wrong realm, which is only a
       // warning.
       const auto on_content = d.review(d.pub(), Rk::Comment{b.a.envelope.id, "hm"});
       const auto across = d.review(d.pub(), Rk::Comment{s.id, "hm"});
       // The same change is given twice, once as the promoted change, where it is right, and once
       // as the review, where a change is the wrong type. So only the second use is reported.
       const auto promotion = d.review(
           d.pub(), Rk::Promotion{std::nullopt, d.pub().id, "public", b.first.id, b.first.id, {}});
       d.write_log({d.line(b.a), d.line(b.first), d.line(s), d.line(on_content), d.line(across),
                    d.line(promotion)});
       // A review filed in the wrong realm cannot be mended (records are append-only): a
       // warning with what to do, never a failure every clone meets from then on.
       return Expect{
           {"review " + on_content.id + " comment subject " + b.a.envelope.id +
                " points to content, expected change or review",
            "review " + promotion.id + " promotion review " + b.first.id +
                " is a change, expected review"},
           {"review " + across.id + " comment subject " + s.id +
            " is in a different realm (secret, not public): whoever reads public has seen what "
            "the record says of it, and records cannot be taken back; file reviews of it in "
            "realm secret from now on (txq review ... --realm secret)"}};
     }},
    {"ThreadStateMachine",
     [](Damage& d) {
       Base b = base(d, d.pub());
       const std::vector<std::string> changes = {b.first.id};
       const auto p1 = d.review(d.pub(), Rk::Proposal{"one", std::nullopt, changes});
       // The second approval repeats the first and brings no finding. The rejection that follows
       // contradicts the decision already taken, and the finding names the first approval, not the
       // repeated one.
       const auto approve = d.review(d.pub(), Rk::Approval{p1.id, std::nullopt});
       const auto again = d.review(d.pub(), Rk::Approval{p1.id, std::nullopt});
       const auto reject = d.review(d.pub(), Rk::Rejection{p1.id, "no"});
       const auto p2 = d.review(d.pub(), Rk::Proposal{"two", std::nullopt, changes});
       const auto reject2 = d.review(d.pub(), Rk::Rejection{p2.id, "no"});
       // Thread p2 has been rejected but never approved, so promoting it counts as too early. The
       // finding is about the approval that is lacking, not about the rejection.
       const auto promote = d.review(
           d.pub(), Rk::Promotion{std::nullopt, d.pub().id, "public", b.first.id, p2.id, {}});
       const auto p3 = d.review(d.pub(), Rk::Proposal{"three", std::nullopt, changes});
       const auto abandon = d.review(d.pub(), Rk::Abandonment{p3.id, std::nullopt});
       const auto late = d.review(d.pub(), Rk::Comment{p3.id, "late"});
       const auto p4 = d.review(d.pub(), Rk::Proposal{"four", std::nullopt, changes});
       // The replacement is the very change that p4 proposes, so superseding p4 would lead back
       // into the thread being replaced.
       const auto back = d.review(d.pub(), Rk::Supersession{p4.id, b.first.id, std::nullopt});
       // The order of lines is the order in which a thread's state moves on. With late placed
       // before abandon the comment would come before the closing, and with reject before approve
       // the finding would have to name other records.
       d.write_log({d.line(b.a), d.line(b.first), d.line(p1), d.line(approve), d.line(again),
                    d.line(reject), d.line(p2), d.line(reject2), d.line(promote), d.line(p3),
                    d.line(abandon), d.line(late), d.line(p4), d.line(back)});
       return Expect{
           {"review " + reject.id + " conflicts with approved decision " + approve.id +
                " on thread " + p1.id,
            "review " + promote.id + " promotes thread " + p2.id + " before approval",
            "review " + late.id + " occurs after thread " + p3.id + " was closed as abandoned by " +
                abandon.id,
            "review " + back.id + " supersession replacement points back to thread " + p4.id},
           {}};
     }},
    {"AttestationsGenerationsAndRealmlessReviews",
     [](Damage& d) {
       // Signed by someone who did not create public: recorded, never enforced.
       const auto by_other = value_of(
           sealing::sign_attestation(d.pub().id, 1, {d.other_.verify_key()}, 3, d.other_.signer()));
       auto forged = by_other;
       // Altering a field after signing breaks the signature, while the copy keeps the id of the
       // original. So the log holds two lines with one id, and they are judged separately: the
       // first is only a warning about its signer, the second a problem.
       forged.sequence = 2;
       // A file version sealed under a generation the keychain never held.
       const crypto::SymmetricKey future = crypto::random_key();
       const std::string_view text = "later";
       // Generation 5 is the number quoted in the warning, and its random key is never put into
       // the keychain. Not being able to read the record is a warning only, since a clone may
       // simply lack the key.
       const sealing::ContentRecord sealed_later = value_of(sealing::seal_content(
           sealing::ContentKind::Content,
           crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
           {d.pub().id, 5, future.span()}, 5));
       // A review of a realm without a realm file: its payload is checked, nothing else.
       const auto orphan = d.review(d.realm_without_file(), Rk::Comment{absent("y"), " "});
       d.write_log(
           {json::to_compact(StoreRecord(std::in_place_index<StoreRecord::kAttestation>, by_other))
                .value(),
            json::to_compact(StoreRecord(std::in_place_index<StoreRecord::kAttestation>, forged))
                .value(),
            d.line(sealed_later), d.line(orphan)});
       return Expect{
           {"attestation " + forged.id + " failed verification: " +
                sealing::verify_attestation_envelope(forged).error().message(),
            "review " + orphan.id + " comment has empty body",
            "review " + orphan.id + " comment references missing subject " + absent("y")},
           {"attestation " + by_other.id + " in realm public is signed by " +
                d.other_.verify_key() + ", not the realm creator; recorded but never enforced",
            // Unreadable here, so no change is known to refer to it: not told as left over.
            "content " + sealed_later.envelope.id +
                " is sealed under realm key generation 5, which this keychain does not hold"}};
     }},
    {"Amendments",
     [](Damage& d) {
       Base b = base(d, d.pub());
       // The fix is a child of the amended change, so the realm keeps one head and no divergence
       // warning mixes with the ones wanted.
       const ChangeEnvelope fix = d.change(d.pub(), std::vector<std::string>{b.first.id});
       const auto proposal = d.review(d.pub(), Rk::Proposal{"t", std::nullopt, {b.first.id}});
       const auto approval = d.review(d.pub(), Rk::Approval{proposal.id, std::nullopt});
       const auto own =
           d.review(d.pub(), Rk::Amendment{model::AmendmentAction::Amend, b.first.id, fix.id, {}});
       const auto foreign =
           d.review(d.pub(), Rk::Amendment{model::AmendmentAction::Amend, b.first.id, fix.id, {}},
                    &d.other_);
       // The approval stands before both amendments, which is why they count as made after the
       // decision. The first is by the change's own author and draws no author warning, the second
       // is by another. Together they make the history ambiguous, told once for the change and not
       // for each amendment.
       d.write_log({d.line(b.a), d.line(b.first), d.line(fix), d.line(proposal), d.line(approval),
                    d.line(own), d.line(foreign)});
       return Expect{{},
                     {"amendment " + foreign.id + " supersedes change " + b.first.id +
                          " by a different author; the original author did not sign the "
                          "correction",
                      "change " + b.first.id +
                          " is superseded by 2 amendments; the presented history is ambiguous",
                      "change " + b.first.id + " in approved thread " + proposal.id +
                          " was amended after the review decision"}};
     }},
};

// The third argument names the tests after their cases instead of by index. GoogleTest takes only
// letters, digits and underscores here and refuses a name used twice.
INSTANTIATE_TEST_SUITE_P(DamagedStores, Corpus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

using Verifier = Damage;

TEST_F(Verifier, StoreMadeByTheCommandsIsSound) {
  const ChangeEnvelope a = record({testing::put("a.txt", "a")});
  record({testing::put("a.txt", "a2"), testing::put("b.txt", "b")});
  const ChangeEnvelope s = record({testing::put("s.txt", "s")}, &private_);
  const std::vector<std::string> changes = {a.id};
  const auto proposal = value_of(propose_review(repo_, "public", "look", std::nullopt, changes));
  value_of(comment_review(repo_, "public", proposal.id, "fine"));
  value_of(approve_review(repo_, "public", proposal.id, std::nullopt));
  value_of(add_path_rule_signed(repo_, "docs/**", "secret", std::nullopt));
  // The grant adds nothing to the count of records: the sum at the end has no term for it, unlike
  // the path rule and the attestation, which each count as one.
  value_of(
      grant_review_authority(repo_, "secret", other_.verify_key(), std::nullopt, std::nullopt));
  const std::vector<std::string> push_keys = {own_key_};
  value_of(attest_push_keys(repo_, "secret", push_keys));
  // An amendment by the change's own author, outside any reviewed thread.
  const ChangeEnvelope fix = record({testing::put("s.txt", "s2")}, &private_);
  ASSERT_TRUE(testing::append_amendment(repo_, s, fix.id).ok());

  const model::VerifyReport report = run();
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.warnings, std::vector<std::string>{});
  EXPECT_EQ(report.realms_checked, 3u);
  EXPECT_EQ(report.changes_checked, 4u);
  // The five contents are the versions "a", "a2", "b", "s" and "s2". An edited file counts again,
  // since each version is a content record of its own.
  EXPECT_EQ(report.contents_checked, 5u);
  // Changes, contents, three reviews, a path rule, an attestation and an amendment.
  EXPECT_EQ(report.records_checked, 4u + 5u + 3u + 1u + 1u + 1u);
}

TEST_F(Verifier, NamedViewLimitsTheChecksButNotTheLookups) {
  Base b = base(*this, public_);
  // In an audit of all realms this record would give an invalid id problem. The view lists only
  // the secret realm, so the line is read for lookups but not judged.
  sealing::ContentRecord forged = b.a;
  forged.envelope.id = absent("outside the view");
  const ChangeEnvelope s = change(private_, std::vector<std::string>{});
  // A secret review of a public change: found, but in another realm.
  const auto approval = review(private_, Rk::Approval{b.first.id, std::nullopt});
  write_log({line(b.a), line(forged), line(b.first), line(s), line(approval)});
  // The second id names no realm of the store. It brings no finding and is not counted, which
  // leaves one realm checked, with the change and the approval as its two records.
  write_view("secret-only", {private_.id, "realm-not-listed"});

  const model::VerifyReport report = run("secret-only");
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "review " + approval.id + " approval subject " + b.first.id +
                " is in a different realm (public, not secret): whoever reads secret has seen "
                "what the record says of it, and records cannot be taken back; file reviews of "
                "it in realm public from now on (txq review ... --realm public)"});
  EXPECT_EQ(report.realms_checked, 1u);
  EXPECT_EQ(report.records_checked, 2u);
  EXPECT_EQ(report.changes_checked, 1u);
  EXPECT_EQ(report.contents_checked, 0u);

  // A view that lists no realm is valid input: the audit succeeds and has nothing to count. The
  // keychain and policy suites use such a view to leave out the checks of single records.
  write_view("nothing", {});
  const model::VerifyReport none = run("nothing");
  EXPECT_EQ(none.problems, std::vector<std::string>{});
  EXPECT_EQ(none.realms_checked + none.records_checked + none.changes_checked, 0u);
}

TEST_F(Verifier, OnlyTheUnreadableStoreEndsTheAudit) {
  // An unknown view name is an error, not an empty selection; otherwise a mistyped name would pass
  // as a healthy store.
  testing::expect_error(verify(repo_, std::string("reach")), "unknown view reach",
                        ErrorCode::NotFound);
  fs::remove(repo_.log().segment_path());
  Result<model::VerifyReport> no_log = verify(repo_, std::nullopt);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error().message(), "failed to read " + log_path());
  // Puts a readable, empty log back, so that the error expected next comes from the keychain file
  // and not once more from the missing log.
  write_log({});
  model::EncryptedKeychain envelope;
  envelope.format = 1;
  envelope.cipher = "rot13";
  ASSERT_TRUE(write_json(repo_.store() / kKeychainFileName, envelope).ok());
  testing::expect_error(verify(repo_, std::nullopt), "unsupported keychain cipher rot13");
}

// A clone that is not a member of a realm holds no key for it: the realm is skipped with a
// warning, yet its records' ids and signatures are still checked, and a key the keychain lists
// but cannot give is still a problem.
TEST_F(Verifier, ARealmWithoutKeyIsSkippedButItsSignaturesAreChecked) {
  Base b = base(*this, public_);
  const model::ReviewEnvelope comment = review(public_, Rk::Comment{b.first.id, "fine"});
  // A change claiming this store's identity but signed by another key, under its own id.
  ChangeEnvelope forged = change(public_, std::vector<std::string>{b.first.id}, {}, &other_);
  // Two steps make a forgery that only the signature check can catch. The change is signed by
  // other_ and then claims this store's key; afterwards the id is worked out anew over the altered
  // author, so that the id check passes and the signature alone does not match.
  forged.author.verify_key = own_key_;
  forged.id =
      sealing::change_record_id(forged.realm_id, forged.nonce, forged.ciphertext,
                                forged.author.verify_key, forged.signature, forged.key_generation);
  const std::string forgery = sealing::verify_change_envelope(forged).error().message();
  write_log({line(b.a), line(b.first), line(comment)});
  // The entry is saved before the key is forgotten, as the last part puts it back damaged. The
  // records, too, had to be sealed before this point, because sealing needs the realm key.
  const model::RealmKeyEntry held = value_of(keychain(repo_)).realms.at(public_.id);
  forget_key(public_.id);
  const std::string skipped =
      "realm public skipped: this clone holds no key for it, so only its records' ids and "
      "signatures were checked (a member's bundle, txq bundle import, gives the key)";
  model::VerifyReport report = run();
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.warnings, std::vector<std::string>{skipped});

  write_log({line(b.a), line(b.first), line(comment), line(forged)});
  report = run();
  EXPECT_EQ(report.problems,
            std::vector<std::string>{"change " + forged.id + " failed verify: " + forgery});
  EXPECT_EQ(report.warnings, std::vector<std::string>{skipped});

  // The keychain lists the realm, but its key is damaged.
  model::Keychain broken = value_of(keychain(repo_));
  // Now the realm is listed again, but its key text cannot be decoded. The two states are kept
  // apart: no entry means this clone is no member and gives a warning, an entry that does not work
  // gives a problem for the realm and for each record that needed the key.
  broken.realms[public_.id] = held;
  broken.realms[public_.id].key = "not base64!";
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), broken).ok());
  write_log({line(b.a), line(b.first)});
  report = run();
  // Asked only after the damaged keychain has been written, so that the reason is the one the
  // audit met as well.
  const std::string why = realm_keys(repo_, public_.id).error().message();
  EXPECT_EQ(report.problems, (std::vector<std::string>{
                                 "realm public has no usable key: " + why,
                                 "content " + b.a.envelope.id + " realm key unavailable: " + why,
                                 "change " + b.first.id + " failed verify/decrypt: " + why}));
  // No unreferenced-content or head findings for a realm that could not be read.
  EXPECT_EQ(report.warnings, std::vector<std::string>{});
}

// An encrypted keychain is written beside an empty log; the audit names a view of no realm, so
// that only the store-wide checks speak.
struct KeychainCase {
  std::string name;
  // Gets an envelope that is sound as it stands and changes it in place, so each case shows
  // nothing but its own fault.
  std::function<void(model::EncryptedKeychain&, const Damage&)> edit;
  std::function<Expect(const Damage&)> expect;
};

void PrintTo(const KeychainCase& c, std::ostream* os) { *os << c.name; }

class Keychains : public Damage, public ::testing::WithParamInterface<KeychainCase> {};

model::KeychainRecipient recipient(std::string id) {
  return model::KeychainRecipient{std::move(id), "ssh", "ssh-ed25519 AAAA", 1,
                                  model::CustodyClass::Unknown};
}

// Under default use the map keys equal the recipient ids inside, as a sound membership requires;
// BrokenMembership breaks that on purpose. Passing nullopt for rotated means the key has not been
// rotated at all.
model::RealmMembership revoked_at(std::int64_t revoked, std::optional<std::int64_t> rotated) {
  model::RealmMembership m;
  m.granted["ssh-1"] = model::RealmGrant{recipient("ssh-1"), "age", 1};
  m.revoked["ssh-2"] = model::RealmRevocation{recipient("ssh-2"), revoked, std::nullopt};
  m.rotated_at = rotated;
  return m;
}

TEST_P(Keychains, YieldExactlyTheFindings) {
  model::EncryptedKeychain envelope;
  envelope.format = 1;
  envelope.cipher = std::string(model::kKeychainCipher);
  envelope.recipients["ssh-0"] = recipient("ssh-0");
  // The audit is not expected to open this text: RecipientsOnlyIsSound keeps it and wants no
  // finding. The lone recipient added above is enough for the envelope to count as having someone
  // who can open it.
  envelope.ciphertext = "AAAA";
  GetParam().edit(envelope, *this);
  ASSERT_TRUE(write_json(repo_.store() / kKeychainFileName, envelope).ok());
  write_log({});
  write_view("nothing", {});
  const Expect want = GetParam().expect(*this);
  const model::VerifyReport report = run("nothing");
  EXPECT_EQ(report.problems, want.problems);
  EXPECT_EQ(report.warnings, want.warnings);
}

// Only the part that does not change. A case puts "realm" and the name in front and the name with
// a closing bracket behind, so the realm shows up twice in the full line.
const std::string kRotateWarning =
    " has revoked recipients but no key rotation since the last revocation; revoked recipients "
    "can still decrypt records sealed before rotation and any new records until the key rotates "
    "(txq keychain rotate --realm ";

const KeychainCase kKeychainCases[] = {
    {"RecipientsOnlyIsSound", [](model::EncryptedKeychain&, const Damage&) {},
     [](const Damage&) { return Expect{}; }},
    {"NoRecipientsNorGrants",
     [](model::EncryptedKeychain& k, const Damage&) { k.recipients.clear(); },
     [](const Damage&) {
       return Expect{{"encrypted keychain has no recipients or active grants"}, {}};
     }},
    {"RotationInTheSameSecondCountsAsDone",
     [](model::EncryptedKeychain& k, const Damage& d) {
       // Revoked at 100 and rotated at 100 passes, while the next case, with 99, does not. The
       // rule is that the rotation must not be earlier than the last revocation; equal times count
       // as rotated.
       k.membership.realms[d.secret().id] = revoked_at(100, 100);
     },
     [](const Damage&) { return Expect{}; }},
    {"RotationOneSecondEarlierDoesNot",
     [](model::EncryptedKeychain& k, const Damage& d) {
       k.membership.realms[d.secret().id] = revoked_at(100, 99);
       // Public and local realms never need a rotation.
       k.membership.realms[d.pub().id] = revoked_at(100, std::nullopt);
       k.membership.realms[d.local().id] = revoked_at(100, std::nullopt);
     },
     [](const Damage&) {
       return Expect{{}, {"realm secret" + kRotateWarning + "secret)"}};
     }},
    {"BrokenMembership",
     [](model::EncryptedKeychain& k, const Damage& d) {
       // Grants come before revocations, each in key order: ssh-1 has a key of whitespace only,
       // ssh-9 holds the recipient ssh-8, and ssh-2 holds ssh-7. The realm is unknown, so the
       // rotation warning uses its id as the name. The empty membership of the secret realm adds
       // no finding.
       model::RealmMembership m = revoked_at(100, std::nullopt);
       m.granted["ssh-1"].encrypted_key = " \n";
       m.granted["ssh-9"] = model::RealmGrant{recipient("ssh-8"), "age", 1};
       m.revoked["ssh-2"].recipient.id = "ssh-7";
       k.membership.realms["realm-gone"] = m;
       k.membership.realms[d.secret().id] = {};
     },
     [](const Damage&) {
       return Expect{{"keychain membership references unknown realm realm-gone",
                      "keychain grant for realm realm-gone recipient ssh-1 has empty encrypted key",
                      "keychain grant for realm realm-gone recipient ssh-9 has mismatched "
                      "recipient metadata",
                      "keychain revocation for realm realm-gone recipient ssh-2 has mismatched "
                      "recipient metadata"},
                     {"realm realm-gone" + kRotateWarning + "realm-gone)"}};
     }},
};

INSTANTIATE_TEST_SUITE_P(EncryptedKeychain, Keychains, ::testing::ValuesIn(kKeychainCases),
                         [](const ::testing::TestParamInfo<KeychainCase>& info) {
                           return info.param.name;
                         });

// Local policy files written as text; the audit names a view of no realm.
struct PolicyCase {
  std::string name;
  // Returns the text of the file to write. An empty string means that no file is written, which is
  // a different case from a file that cannot be parsed.
  std::function<std::string(const Damage&)> paths;
  std::function<std::string(const Damage&)> authority;
  std::function<Expect(const Damage&)> expect;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyFiles : public Damage, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyFiles, YieldExactlyTheFindings) {
  const fs::path policies(kPoliciesDirName);
  if (std::string text = GetParam().paths(*this); !text.empty()) {
    write_store_file(policies / kPathPolicyFileName, text);
  }
  if (std::string text = GetParam().authority(*this); !text.empty()) {
    write_store_file(policies / kReviewAuthorityFileName, text);
  }
  write_view("nothing", {});
  const Expect want = GetParam().expect(*this);
  const model::VerifyReport report = run("nothing");
  EXPECT_EQ(report.problems, want.problems);
  EXPECT_EQ(report.warnings, want.warnings);
}

std::string nothing(const Damage&) { return ""; }

const PolicyCase kPolicyCases[] = {
    {"MissingFilesAreEmpty", nothing, nothing, [](const Damage&) { return Expect{}; }},
    {"PathRules",
     [](const Damage& d) {
       // The unsupported format does not end the check, so the rules are judged too. The first
       // rule has a pattern of one space, which the finding prints as it is; that is why the
       // expected line has three spaces between "rule" and "references".
       return R"({"format":2,"rules":[{"pattern":" ","realm_id":"realm-gone","added_at":1},)"
              R"({"pattern":"bin/**","realm_id":")" +
              d.local().id + R"(","added_at":1}]})";
     },
     nothing,
     [](const Damage&) {
       return Expect{{"path policy has unsupported format 2; expected 1",
                      "path policy contains an empty pattern",
                      "path policy rule   references unknown realm realm-gone",
                      "path policy rule bin/** targets local realm local"},
                     {}};
     }},
    {"UnreadableFiles", [](const Damage&) { return std::string("{"); },
     [](const Damage&) { return std::string("[]"); },
     [](const Damage& d) {
       // One text is JSON cut short, the other is whole JSON of the wrong shape. Both become
       // problems in the report and leave the audit running, unlike an unreadable keychain file.
       return Expect{
           {"path policy is unreadable: " + read_path_policy(d.repo().store()).error().message(),
            "review authority policy is unreadable: " +
                read_review_authority_policy(d.repo().store()).error().message()},
           {}};
     }},
    {"ReviewAuthority", nothing,
     [](const Damage& d) {
       // The reviewer " " is blank but agrees with its own verify_key, so it is reported once. The
       // entry k1 holds k2 and is also revoked, giving a mismatch and a clash. The revoked "" is
       // empty and holds k3, giving two. The realm written first in the file is reported last, so
       // findings do not follow the file's order.
       return R"({"format":3,"realms":{"realm-zz-gone":{},")" + d.secret().id +
              R"(":{"reviewers":{" ":{"verify_key":" ","name":null,"email":null,"granted_at":1},)"
              R"("k1":{"verify_key":"k2","name":null,"email":null,"granted_at":1}},)"
              R"("revoked":{"k1":{"verify_key":"k1","revoked_at":2,"reason":null},)"
              R"("":{"verify_key":"k3","revoked_at":2,"reason":null}}}}})";
     },
     [](const Damage& d) {
       const std::string s = d.secret().id;
       return Expect{
           {"review authority policy has unsupported format 3; expected 1",
            "review authority for realm " + s + " contains an empty reviewer key",
            "review authority grant for realm " + s +
                " reviewer k1 has mismatched reviewer metadata",
            "review authority for realm " + s + " contains an empty revoked reviewer key",
            "review authority revocation for realm " + s +
                " reviewer  has mismatched reviewer metadata",
            "review authority for realm " + s + " lists reviewer k1 as both active and revoked",
            "review authority policy references unknown realm realm-zz-gone"},
           {}};
     }},
};

INSTANTIATE_TEST_SUITE_P(LocalPolicies, PolicyFiles, ::testing::ValuesIn(kPolicyCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) {
                           return info.param.name;
                         });

// Records sealed by the independent Python peer, with faults of their own, are judged like ours.
TEST_F(Verifier, CatchesFaultsInRecordsTheIndependentPeerWrote) {
  // A missing interpreter fails the test and does not skip it, so a machine without it cannot look
  // as if this check had passed.
  if (!testing::have_program("python3")) GTEST_FAIL() << "python3 is not installed";
  const model::RealmKeys k = keys(public_.id);
  // The peer gets the realm key and the signing seed with each request, so it can seal records for
  // this store without reading the store. They are sent as text, since a request is a line of
  // JSON.
  const std::string key = crypto::encode(k.for_generation(0)->span());
  const std::string seed = crypto::encode(other_.key.seed().span());
  // Encoding the plaintext keeps quotes and line feeds of the inner JSON out of the request, which
  // is put together by joining strings without any escaping.
  auto b64 = [](std::string_view text) {
    return crypto::encode(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  auto request = [&](std::string_view kind, std::string_view plaintext) {
    return R"({"record_type":")" + std::string(kind) + R"(","realm_id":")" + public_.id +
           R"(","key":")" + key + R"(","created_at":9,"plaintext":")" + b64(plaintext) +
           R"(","seed":")" + seed + R"(","name":"peer","email":"peer@example.invalid"})";
  };
  // Sends one request a line and takes back one record a line, in the same order, so callers find
  // their records by position. If the counts differ, the test fails and shows what the peer wrote
  // to its error stream.
  auto seal = [&](const std::vector<std::string>& requests) {
    std::string input;
    for (const std::string& r : requests) input += r + "\n";
    platform::Output out = testing::run_captured(
        {"/usr/bin/python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py", "seal"}, input);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.out.size();) {
      const std::size_t end = out.out.find('\n', at);
      lines.push_back(out.out.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(lines.size(), requests.size()) << out.err;
    return lines;
  };
  auto id_of = [](const std::string& line) {
    return std::string(value_of(model::parse_segment_line(line)).id());
  };
  // The change puts "a" but claims the hash of "b"; the second names a parent no store holds.
  const std::vector<std::string> first = seal({request("content", "a")});
  const std::string content_id = id_of(first[0]);
  const std::string missing = absent("peer parent");
  const auto blake = [](std::string_view t) {
    return crypto::blake3_hex(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  };
  // The length 1 is right for "a" as well as for "b", so the hash is the only thing wrong with
  // this put.
  const std::string put = R"({"op":"put_file","path":"a.txt","content_id":")" + content_id +
                          R"(","plaintext_blake3":")" + blake("b") + R"(","byte_len":1})";
  const std::vector<std::string> lines = seal({
      request("change", R"({"message":"m","recorded_at":9,"parents":[],"ops":[)" + put + "]}"),
      request("change",
              R"({"message":"m","recorded_at":9,"parents":[")" + missing + R"("],"ops":[]})"),
      request("review", R"({"recorded_at":9,"kind":{"kind":"comment","subject_id":")" + content_id +
                            R"(","body":" "}})"),
  });
  ASSERT_EQ(lines.size(), 3u);
  // A forged id: the peer's own line with another id written over it.
  std::string forged = lines[1];
  // The true id has to be read before it is written over, because the finding quotes it as the
  // expected one. Changing the text of the line leaves the peer's ciphertext and signature as they
  // were.
  const std::string real = id_of(forged);
  const std::string fake = absent("peer forged");
  forged.replace(forged.find(real), real.size(), fake);
  const std::string hashed = id_of(lines[0]);
  const std::string comment = id_of(lines[2]);
  write_log({first[0], lines[0], forged, lines[2]});

  const model::VerifyReport report = run();
  // The forged change gives two findings, since a wrong id does not keep its parents from being
  // checked. The comment likewise gives one for its blank body and one for pointing to content.
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{"change " + hashed + " path a.txt has content hash mismatch",
                                      "change " + fake + " has invalid id; expected " + real,
                                      "change " + fake + " references missing parent " + missing,
                                      "review " + comment + " comment has empty body",
                                      "review " + comment + " comment subject " + content_id +
                                          " points to content, expected change or review"}));
  // Two roots of one realm.
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"realm public has 2 divergent heads; run txq merge public"});
  EXPECT_EQ(report.records_checked, 4u);
}

TEST_F(Verifier, DecisionsWithoutAuthority) {
  const ChangeEnvelope a = record({testing::put("a.txt", "a")});
  const auto proposal = review(public_, Rk::Proposal{"t", std::nullopt, {a.id}});
  // Revoked here before the decision: a known non-reviewer.
  const auto approval = review(public_, Rk::Approval{proposal.id, std::nullopt}, &other_);
  // An imported decision in a realm whose creator this clone does not know: unproven.
  const model::RealmManifest found = foreign_realm("found", "");
  const ChangeEnvelope b = change(found, std::vector<std::string>{});
  const auto stray = review(found, Rk::Approval{b.id, std::nullopt}, &other_);
  // Appended and not written with write_log, because the log already holds the change made by
  // record(), which the proposal refers to. Each record comes after the one it names.
  append({StoreRecord(std::in_place_index<StoreRecord::kReview>, proposal),
          StoreRecord(std::in_place_index<StoreRecord::kReview>, approval),
          StoreRecord(std::in_place_index<StoreRecord::kChange>, b),
          StoreRecord(std::in_place_index<StoreRecord::kReview>, stray)});
  model::ReviewAuthorityPolicy policy;
  // The revocation is dated 1 and the approval 7, so the author had lost the right before
  // deciding. That is provable from this clone's own policy and so a problem, whereas the decision
  // in the realm found can be neither proved nor disproved and stays a warning.
  policy.realms[public_.id].revoked[other_.verify_key()] =
      model::ReviewAuthorityRevocation{other_.verify_key(), 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_review_authority_policy(repo_, policy).ok());

  const model::VerifyReport report = run();
  EXPECT_EQ(report.problems,
            std::vector<std::string>{"review " + approval.id +
                                     " is not authorized in realm public: record author was "
                                     "revoked before this review decision"});
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "review " + stray.id +
                " in realm found: local authority policy cannot prove this imported review "
                "decision; grant the author with txq review authority grant, or treat the "
                "decision as unverified"});
}

TEST_F(Verifier, CaseCollisionsAndAStaleViewCache) {
  record({testing::put("Read.me", "1"), testing::put("READ.ME", "2"), testing::put("x", "3")});
  // A cache whose stamps match but whose files were changed under them.
  ASSERT_TRUE(view_snapshot(repo_, "reach").ok());
  const fs::path cache = view_snapshot_cache_path(repo_, "reach");
  // Rewritten with a sound check line: a cache whose writer erred, not one damaged since.
  auto read = read_checked_cache_file(cache);
  ASSERT_TRUE(read.ok());
  std::string text(read->bytes());
  // This is the hash of the file x, whose text is "3". Finding it in the cache first makes sure
  // that the edit hits something; it is then replaced by as many zeros, so the length of the cache
  // stays the same.
  const std::string blake =
      crypto::blake3_hex(crypto::ByteView(reinterpret_cast<const std::uint8_t*>("3"), 1));
  ASSERT_NE(text.find(blake), std::string::npos);
  text.replace(text.find(blake), blake.size(), std::string(blake.size(), '0'));
  ASSERT_TRUE(write_checked_cache(cache, text).ok());
  const model::VerifyReport report = run();
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  // Both findings are warnings, because the records themselves are sound: a cache can be built
  // again, and the colliding paths matter only on some filesystems. The two paths appear in byte
  // order, where the capital E of READ.ME sorts before the small e of Read.me.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "view snapshot cache for reach is stale despite matching stamps; deleting "
                ".txq/cache is safe and it will be rebuilt",
                "paths READ.ME, Read.me differ only by case and will collide when materialized on "
                "a case-insensitive filesystem"}));
}

}  // namespace

}  // namespace txq::repo

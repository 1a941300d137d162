// Reviews and the policies a realm's creator signs, as three people would use them on one store:
// Ann creates the realms, Bea (the key of a second clone) is granted review authority and proposes
// a change, Cal (a third clone's key) has no authority. Each person acts on the store with their
// own signing identity, copied in from their clone as a clone of the same realms would hold it.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "e2e.h"

namespace txq::e2e {
namespace {

// Drives the txq command line end to end and checks stdout, stderr, exit status and files in the
// store. SetUp builds a store with two realms, "public" and "team", and one recorded change, and
// keeps each person's identity file. Tests switch signer with act_as, run commands through ok,
// recorded or in_repo, and pass output through normal before comparing it with literal text. The
// current signer lives in the store's identity file, so it stays in force across commands until
// act_as is called again. The order of commands within a test matters, because later expectations
// count on the records earlier ones left behind.
class ReviewE2e : public ::testing::Test {
 protected:
  // The three clones must be initialised before anything else, since their identity files supply
  // the keys. Only Ann's clone gets the team realm and the first change. Its identity file is
  // still her own when SetUp ends, so each test starts out signing as Ann.
  void SetUp() override {
    for (const auto& [who, email] :
         {std::pair{"ann", "ann@example.org"}, std::pair{"bea", "bea@example.net"},
          std::pair{"cal", "cal@example.com"}}) {
      std::string name = who;
      // Shifts the first letter from lower to upper case, so "ann" gives the author name "Ann"
      // that the JSON expectations contain.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      Result r = txq(dir_.path(), {"init", who, "--author-name", name, "--author-email", email});
      ASSERT_EQ(r.status, 0) << r.err;
      // Keeps the whole file and not just the key, because act_as has to write back an identity
      // that can sign.
      identity_[who] = read_file(dir_ / who / ".txq/identity.json");
      key_[who] = verify_key(identity_[who]);
    }
    ok({"realm", "create", "team", "--private"});
    write_file(root() / "a.txt", "a\n");
    Result r = ok({"record", "-m", "first", "a.txt"});
    // An id is 68 characters long: "txq-" plus 64 hex digits. Cutting by length leaves out
    // whatever the command prints after it.
    change_ = r.out.substr(std::string("recorded change ").size(), 68);
  }

  // Ann's clone is the store every test works on.
  fs::path root() const { return dir_ / "ann"; }

  // Takes the first "verify_key" string in the JSON by pattern, allowing for any number of spaces
  // after the colon. A missing key fails the test and shows the text that was searched.
  static std::string verify_key(const std::string& identity_json) {
    static const std::regex key("\"verify_key\": *\"([^\"]+)\"");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(identity_json, m, key)) << identity_json;
    return m[1];
  }

  // Signs from now on as `who` (ann, bea or cal).
  void act_as(const std::string& who) {
    // Overwrites the identity in Ann's store, so the change lasts beyond the next command. A name
    // that SetUp did not register makes at() throw instead of writing an empty identity.
    write_file(root() / ".txq/identity.json", identity_.at(who));
  }

  // Checks nothing itself, which makes it the helper for commands that are expected to fail.
  Result in_repo(const std::vector<std::string>& args) { return txq(root(), args); }

  // Requires success and an exact stderr, which is empty by default. An unexpected warning
  // therefore fails the test, and an expected one has to be passed in whole, with its newline. The
  // checks don't stop the test, so the caller gets the result even after a mismatch.
  Result ok(const std::vector<std::string>& args, const std::string& err = "") {
    Result r = in_repo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, err);
    return r;
  }

  // What a grant of the key of someone who has signed nothing in this store says it recorded.
  std::string unknown_key(const std::string& who, const std::string& recorded) {
    // Built in full because ok compares stderr for equality. Only the key and the phrase for what
    // was recorded vary between callers.
    return "warning: " + key_.at(who) +
           " has signed nothing in this clone and created no realm here, so txq cannot tell "
           "whose verify key it is; recorded " +
           recorded +
           " for it as given \u2014 compare it with the verify_key that txq info shows in the "
           "reviewer's clone\n";
  }

  // Runs a command that records one review record; returns the record's id.
  std::string recorded(const std::vector<std::string>& args, const std::string& kind_word,
                       const std::string& err = "") {
    Result r = ok(args, err);
    const std::string head = "recorded review\t" + kind_word + "\t";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The 69 characters after the head are the 68 of the id and the closing newline, so this also
    // proves that nothing else was printed.
    EXPECT_EQ(r.out.size(), head.size() + 69) << r.out;
    return r.out.substr(head.size(), 68);
  }

  // Output made comparable: ids numbered by first appearance, the three keys by their owner,
  // times and the random sealed fields replaced.
  std::string normal(std::string text) {
    // Replaces the keys first, because the last pattern below looks for the "<ann>" this loop
    // writes. Each search resumes at the position just replaced, so a key that occurs several
    // times is replaced throughout.
    for (const auto& [who, key] : key_) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), "<" + who + ">");
      }
    }
    static const std::regex id("txq-[0-9a-f]{64}");
    // Maps each real id to its placeholder for this call only. The same record can therefore be
    // <id2> in one output and <id1> in another, depending on which id is printed first.
    std::map<std::string, std::string> names;
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), id);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      // Copies the text between the previous id and this one unchanged; the part after the final
      // id is added once the loop ends.
      out += text.substr(last, it->position() - last);
      auto [slot, fresh] = names.emplace(it->str(), "");
      // The map already holds the new entry here, so its size is the next number: ids A, B, A
      // become <id1>, <id2>, <id1>.
      if (fresh) slot->second = "<id" + std::to_string(names.size()) + ">";
      out += slot->second;
      last = it->position() + it->length();
    }
    out += text.substr(last);
    // Matches only these named JSON fields with a numeric value, so other numbers, such as an
    // attestation's sequence, stay visible to the tests.
    static const std::regex times(
        "\"(recorded_at|created_at|granted_at|revoked_at|set_at|added_at|attested_at)\": [0-9]+");
    out = std::regex_replace(out, times, "\"$1\": <t>");
    static const std::regex sealed("\"(nonce|ciphertext|signature)\": \"[^\"]*\"");
    // Puts the field's own name in as its value, so a nonce reads "<nonce>" and a swap of two
    // sealed fields would still show.
    out = std::regex_replace(out, sealed, "\"$1\": \"<$1>\"");
    // Every realm id becomes the same <realm>, so this placeholder can't tell two realms apart;
    // where that matters, the expectations rely on the realm's name.
    static const std::regex realm("realm-[0-9a-f-]{36}");
    out = std::regex_replace(out, realm, "<realm>");
    // Covers the tab-separated creator line of the authority listing, where the time has no field
    // name to match on. It works only once Ann's key has become <ann>.
    static const std::regex granted("(creator\t<ann>\t)[0-9]+");
    return std::regex_replace(out, granted, "$1<t>");
  }

  TempDir dir_;
  // The full text of each person's identity.json, by lower-case name, as act_as writes it into the
  // store.
  std::map<std::string, std::string> identity_;
  // Each person's verify key, by the same names. normal turns these names into the placeholders
  // <ann>, <bea> and <cal>.
  std::map<std::string, std::string> key_;
  // Id of the change that records a.txt, for the proposals to refer to.
  std::string change_;
};

TEST_F(ReviewE2e, AuthorisedApprovalCountsAndAnUnauthorisedOneIsAuditedAsSuch) {
  EXPECT_EQ(ok({"review", "list"}).out, "");
  EXPECT_EQ(ok({"--json", "review", "list"}).out, "{\n  \"reviews\": []\n}\n");

  // Bea has signed nothing in this store yet, so the grant must come with the unknown-key warning.
  const std::string grant =
      recorded({"review", "authority", "grant", "--sign", "--realm", "public", "--reviewer",
                key_["bea"], "--name", "Bea", "--reason", "maintains the docs"},
               "authority_grant", unknown_key("bea", "a signed grant in realm public"));
  act_as("bea");
  const std::string proposal =
      recorded({"review", "propose", "--realm", "public", "--title", "Add a", "--description",
                "first file", "--change", change_},
               "proposal");
  act_as("cal");
  // Approving without authority still succeeds, with no warning. The missing authority shows only
  // when the threads are read.
  const std::string by_cal =
      recorded({"review", "approve", "--subject", proposal, "-m", "looks fine"}, "approval");
  act_as("bea");
  const std::string by_bea = recorded({"review", "approve", "--subject", proposal}, "approval");

  // The records in store order, sealed and opened.
  EXPECT_EQ(normal(ok({"review", "list"}).out),
            "<id1>\t<realm>\n<id2>\t<realm>\n<id3>\t<realm>\n<id4>\t<realm>\n");
  // The proposal's change line takes <id3> here, so the approvals that were <id3> and <id4> in the
  // sealed list become <id4> and <id5>.
  EXPECT_EQ(normal(ok({"review", "list", "--reveal"}).out),
            "<id1>\tpublic\tauthority_grant\t<bea>\tBea\n"
            "<id2>\tpublic\tproposal\tAdd a\t1 change(s)\n"
            "change\t<id3>\n"
            "<id4>\tpublic\tapproval\t<id2>\tlooks fine\n"
            "<id5>\tpublic\tapproval\t<id2>\t\n");

  // The thread: approved, with every record, and in JSON the audit of each decision.
  const std::string threads = ok({"review", "threads"}).out;
  // The thread starts with its proposal, which makes that <id1>. The grant belongs to no proposal,
  // so it comes last as unthreaded, with <id5>, although it was recorded first.
  EXPECT_EQ(normal(threads),
            "<id1>\tpublic\tapproved\tAdd a\t3 record(s)\n"
            "change\t<id2>\n"
            "record\t<id1>\tpublic\tproposal\n"
            "record\t<id3>\tpublic\tapproval\tUNPROVEN: local authority policy cannot prove "
            "this imported review decision\n"
            "record\t<id4>\tpublic\tapproval\n"
            "unthreaded\t<id5>\tpublic\tauthority_grant\n");
  // Ann signed the grant: the author filter leaves it out.
  EXPECT_EQ(ok({"review", "threads", "--status", "approved", "--author", "Bea"}).out,
            threads.substr(0, threads.find("unthreaded\t")));
  EXPECT_EQ(ok({"review", "threads", "--status", "open"}).out, "");
  const std::string json = ok({"--json", "review", "threads", "--change", change_}).out;
  // The brace-free gap between id and author keeps a match inside one JSON object, so an outer
  // object's id can't be paired with the author of a nested record.
  const std::regex audit(
      "\"id\": \"(txq-[0-9a-f]{64})\"[^{}]*\"author\": \\{[^}]*\\},\\s*"
      "\"authority\": \\{\\s*\"authorized\": (true|false),\\s*\"source\": "
      "\"([a-z_]+)\",\\s*\"reason\": \"([^\"]*)\"");
  std::map<std::string, std::string> audits;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), audit);
       it != std::sregex_iterator(); ++it) {
    // Joins the captures into one string for each record id, in the form "true signed_reviewer:
    // reason", so that a single comparison covers all three.
    audits[(*it)[1]] =
        std::string((*it)[2]) + " " + std::string((*it)[3]) + ": " + std::string((*it)[4]);
  }
  // Must come before the lookups below, because operator[] would quietly add an empty entry for an
  // id the pattern didn't find.
  ASSERT_EQ(audits.count(by_cal), 1u) << json;
  ASSERT_EQ(audits.count(by_bea), 1u) << json;
  // Any decision sets the thread's status; its audit says whether its author had the authority.
  EXPECT_EQ(audits[by_cal],
            "false unproven: local authority policy cannot prove this imported review decision");
  EXPECT_EQ(audits[by_bea],
            "true signed_reviewer: record author is trusted by a creator-signed grant for this "
            "realm");
  EXPECT_NE(json.find("\"status\": \"approved\""), std::string::npos) << json;
  (void)grant;

  // The authority as the realm's creator signed it.
  EXPECT_EQ(normal(ok({"review", "authority", "list", "--realm", "public"}).out),
            "realm\tpublic\t<realm>\n"
            "creator\t<ann>\t<t>\n"
            "reviewer\t<bea>\tBea\t\n");
}

// Ann signs everything here. The comment, rejection, supersession and abandonment all name the
// same proposal, and each is accepted even after an earlier one has decided against it.
TEST_F(ReviewE2e, ReviewRecordsInJsonAndHuman) {
  // A proposal printed as its record, and every later kind as one line naming the new record.
  const std::string json =
      ok({"--json", "review", "propose", "--title", "T", "--change", change_}).out;
  // The record is printed in its sealed form: the title "T" appears nowhere, only the nonce and
  // ciphertext that carry it.
  EXPECT_EQ(normal(json),
            "{\n"
            "  \"id\": \"<id1>\",\n"
            "  \"realm_id\": \"<realm>\",\n"
            "  \"nonce\": \"<nonce>\",\n"
            "  \"ciphertext\": \"<ciphertext>\",\n"
            "  \"author\": {\n"
            "    \"name\": \"Ann\",\n"
            "    \"email\": \"ann@example.org\",\n"
            "    \"verify_key\": \"<ann>\"\n"
            "  },\n"
            "  \"signature\": \"<signature>\",\n"
            "  \"created_at\": <t>\n"
            "}\n");
  // The record's own id is the first field printed, so the first "txq-" in the raw JSON is the one
  // wanted.
  const std::string proposal = json.substr(json.find("txq-"), 68);
  // The spaces around the body are deliberate: the revealed list below must show it trimmed to
  // "why?".
  const std::string comment =
      recorded({"review", "comment", "--subject", proposal, "--body", "  why?  "}, "comment");
  recorded({"review", "reject", "--subject", proposal, "--reason", "not yet"}, "rejection");
  // The replacement is the comment's id, not another proposal's, and the command accepts it. The
  // list shows it as <id3>, in the column after the subject.
  recorded({"review", "supersede", "--subject", proposal, "--replacement", comment},
           "supersession");
  recorded({"review", "abandon", "--subject", proposal}, "abandonment");
  EXPECT_EQ(normal(ok({"review", "list", "--reveal"}).out),
            "<id1>\tpublic\tproposal\tT\t1 change(s)\n"
            "change\t<id2>\n"
            "<id3>\tpublic\tcomment\t<id1>\twhy?\n"
            "<id4>\tpublic\trejection\t<id1>\tnot yet\n"
            "<id5>\tpublic\tsupersession\t<id1>\t<id3>\t\n"
            "<id6>\tpublic\tabandonment\t<id1>\t\n");
  const std::string reveal = normal(ok({"--json", "review", "list", "--reveal"}).out);
  // Checks only the start of the comment's entry, including its indentation. The realm name and
  // the opened kind take the place of the sealed fields, which the next check confirms by finding
  // no ciphertext.
  EXPECT_NE(reveal.find("    {\n"
                        "      \"id\": \"<id3>\",\n"
                        "      \"realm_id\": \"<realm>\",\n"
                        "      \"realm_name\": \"public\",\n"
                        "      \"recorded_at\": <t>,\n"
                        "      \"kind\": {\n"
                        "        \"kind\": \"comment\",\n"),
            std::string::npos)
      << reveal;
  EXPECT_EQ(reveal.find("ciphertext"), std::string::npos);
}

TEST_F(ReviewE2e, LocalAuthorityAndRefusals) {
  // A local grant keeps no reason; a local revocation prints its forward-only note.
  Result r = ok({"review", "authority", "grant", "--realm", "public", "--reviewer", key_["cal"],
                 "--reason", "ignored"},
                unknown_key("cal", "a local grant in realm public"));
  EXPECT_EQ(normal(r.out), "trusted reviewer\tpublic\t<cal>\n");
  // Reads the policy file itself, since the command's output wouldn't reveal a reason that had
  // been stored.
  EXPECT_EQ(read_file(root() / ".txq/policies/review-authority.json").find("ignored"),
            std::string::npos);
  r = ok({"review", "authority", "revoke", "--realm", "public", "--reviewer", key_["cal"]});
  // Exactly two lines must be there before the code below splits the output at its first newline.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(normal(r.out.substr(0, r.out.find('\n') + 1)),
            "revoked reviewer\tpublic\t<cal>\ttrue\n");
  // rfind with position 0 tests for a prefix only, which leaves the wording of the note free.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1).rfind("note\t", 0), 0u);
  r = ok({"--json", "review", "authority", "grant", "--realm", "public", "--reviewer", key_["cal"],
          "--name", "Cal"});
  EXPECT_NE(normal(r.out).find("  \"realm_name\": \"public\",\n  \"verify_key\": \"<cal>\",\n"),
            std::string::npos)
      << r.out;

  // One refused command: the signer, the arguments and the text stderr must contain. The failure
  // messages print the first two arguments, so a case needs at least two.
  struct Case {
    std::string who;
    std::vector<std::string> args;
    std::string err;  // a part of the error
  };
  // The cases cover input rules and authority. Status names are case-sensitive, so "Open" is
  // unknown, and a title of one space counts as empty. Bea can't sign grants, attestations or
  // custody rules, as she created neither realm, and the creator's own key can't be revoked. A
  // custody rule is refused for the public realm even from Ann, though the custody test sets one
  // on team.
  const std::vector<Case> cases = {
      {"ann", {"review", "threads", "--status", "Open"}, "unknown review thread status Open;"},
      {"ann",
       {"review", "propose", "--title", " ", "--change", change_},
       "review proposal title cannot be empty\n"},
      {"bea",
       {"review", "authority", "grant", "--sign", "--realm", "public", "--reviewer", key_["cal"]},
       "error[policy]: "},
      {"ann",
       {"review", "authority", "revoke", "--realm", "public", "--reviewer", key_["ann"]},
       "error["},
      {"ann",
       {"path-policy", "remove", "docs/*", "--sign"},
       "error[usage]: path-policy remove --sign needs --realm\n"},
      {"ann",
       {"path-policy", "remove", "docs/*", "--realm", "public"},
       "error[usage]: --realm is only used with --sign; local rules are removed by pattern "
       "alone\n"},
      {"ann",
       {"attest", "push", "--realm", "public"},
       "error[usage]: no --push-key given; pass --only-creator to deliberately attest a "
       "creator-only key set\n"},
      {"bea", {"attest", "push", "--realm", "public", "--only-creator"}, "error[policy]: "},
      {"bea", {"custody-policy", "set", "--realm", "team", "--deny", "unknown"}, "error[policy]: "},
      {"ann", {"custody-policy", "set", "--realm", "public", "--deny", "unknown"}, "error["},
  };
  // Taken before the refusals and compared at the end, so a command that fails but still leaves a
  // record behind is caught.
  const std::string before = ok({"review", "list"}).out;
  for (const Case& c : cases) {
    // Set for every case, because the previous one may have left someone else's identity in the
    // store.
    act_as(c.who);
    Result f = in_repo(c.args);
    EXPECT_NE(f.status, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(f.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
  }
  act_as("ann");
  EXPECT_EQ(ok({"review", "list"}).out, before);
}

// Sets one signed and one local rule to compare how each is added, listed and removed. A signed
// rule is a review record and needs its realm again for removal; a local one goes by pattern
// alone.
TEST_F(ReviewE2e, PathPolicyRoutesAndRefusesRecordingElsewhere) {
  EXPECT_EQ(ok({"path-policy", "list"}).out, "no path policy rules\n");
  recorded({"path-policy", "add", "secret/*", "--realm", "team", "--sign", "--reason", "keys"},
           "path_rule");
  EXPECT_EQ(ok({"path-policy", "add", "docs/*", "--realm", "public", "--reason", "x"}).out,
            "added path policy\tdocs/*\tpublic\n");
  // Local rules are listed before signed ones, whatever the order they were added in: the signed
  // rule is older here but comes second.
  EXPECT_EQ(ok({"path-policy", "list"}).out,
            "docs/*\tpublic\n"
            "signed\tsecret/*\tteam\n");
  EXPECT_EQ(ok({"path-policy", "check", "secret/k.txt"}).out, "secret/k.txt\tsecret/*\tteam\n");
  // A path without a rule is an ordinary answer and not an error, since ok insists on exit status
  // 0.
  EXPECT_EQ(ok({"path-policy", "check", "b.txt"}).out, "b.txt\tno match\n");
  EXPECT_EQ(normal(ok({"--json", "path-policy", "check", "secret/k.txt"}).out),
            "{\n"
            "  \"path\": \"secret/k.txt\",\n"
            "  \"matched\": {\n"
            "    \"pattern\": \"secret/*\",\n"
            "    \"realm_id\": \"<realm>\",\n"
            "    \"realm_name\": \"team\",\n"
            "    \"added_at\": <t>\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(ok({"--json", "path-policy", "check", "b.txt"}).out,
            "{\n  \"path\": \"b.txt\",\n  \"matched\": null\n}\n");

  // Recording the routed path into another realm is refused; into its realm it goes.
  write_file(root() / "secret/k.txt", "k\n");
  Result r = in_repo({"record", "-m", "key", "--realm", "public", "secret/k.txt"});
  // Exact status 5 goes with the policy error, and stderr must also name the pattern that routed
  // the path.
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error[policy]: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("secret/*"), std::string::npos) << r.err;
  // The same file and message with only the realm changed, which shows that the realm was the
  // reason for the refusal.
  ok({"record", "-m", "key", "--realm", "team", "secret/k.txt"});

  EXPECT_EQ(ok({"path-policy", "remove", "docs/*"}).out,
            "removed path policy\tdocs/*\t1 rule(s)\n");
  // Taking back a signed rule adds a record of its own kind. The listing below must then show
  // neither rule.
  recorded({"path-policy", "remove", "secret/*", "--sign", "--realm", "team"}, "path_rule_removal");
  EXPECT_EQ(ok({"--json", "path-policy", "list"}).out,
            "{\n  \"rules\": [],\n  \"signed_rules\": []\n}\n");
}

// Both kinds of policy follow the same course here: a later statement for a realm replaces the
// earlier one in the listing. The superseded custody records nevertheless stay in the review list.
TEST_F(ReviewE2e, CustodyPolicyAndAttestations) {
  EXPECT_EQ(ok({"custody-policy", "list"}).out,
            "no custody rules; every realm allows all custody classes\n");
  // The class is denied twice on purpose. The confirmation repeats it as given, while the listing
  // below shows it once.
  EXPECT_EQ(ok({"custody-policy", "set", "--realm", "team", "--deny", "server-custody", "--deny",
                "server-custody"})
                .out,
            "custody rule signed\tteam\tdenies\tserver-custody, server-custody\n"
            "note\tenforced by honest clients wherever this realm's key gets wrapped; a "
            "dishonest granter can misdeclare custody, which txq verify surfaces but cannot "
            "disprove\n");
  EXPECT_EQ(ok({"custody-policy", "list"}).out, "team\tdenies\tserver-custody\n");
  const std::string set = normal(ok({"--json", "custody-policy", "set", "--realm", "team", "--deny",
                                     "browser-device", "--reason", "no browsers"})
                                     .out);
  EXPECT_EQ(set,
            "{\n  \"realm\": \"team\",\n  \"denied\": [\n    \"browser-device\"\n  ],\n"
            "  \"record_id\": \"<id1>\"\n}\n");
  // The second rule replaces the first instead of adding to it: server-custody is no longer
  // denied.
  EXPECT_EQ(ok({"custody-policy", "list"}).out, "team\tdenies\tbrowser-device\t(no browsers)\n");
  EXPECT_EQ(normal(ok({"--json", "custody-policy", "list"}).out),
            "{\n  \"rules\": [\n    {\n      \"realm_id\": \"<realm>\",\n"
            "      \"realm_name\": \"team\",\n      \"denied\": [\n"
            "        \"browser-device\"\n      ],\n      \"set_at\": <t>,\n"
            "      \"reason\": \"no browsers\"\n    }\n  ]\n}\n");
  EXPECT_EQ(ok({"custody-policy", "clear", "--realm", "team"}).out,
            "custody rule cleared\tteam\tallows all custody classes\n");
  // Clearing doesn't delete anything. It appends a third record that denies nothing, and the two
  // earlier rules remain readable.
  EXPECT_EQ(normal(ok({"review", "list", "--reveal"}).out),
            "<id1>\tteam\tcustody_rule\tdenies server-custody\n"
            "<id2>\tteam\tcustody_rule\tdenies browser-device\n"
            "<id3>\tteam\tcustody_rule\tdenies nothing (cleared)\n");

  // Attestations: none yet, then the creator's, then one from someone else left unproven.
  EXPECT_EQ(ok({"attest", "list"}).out,
            "no push attestations; servers fall back to their authz.json\n");
  // Cal's key is passed twice but must be listed once. The keys come out sorted by their real
  // text, which differs between runs, so the expected order is worked out by comparing them.
  EXPECT_EQ(normal(ok({"attest", "push", "--realm", "public", "--push-key", key_["cal"],
                       "--push-key", key_["bea"], "--push-key", key_["cal"]})
                       .out),
            "push attestation signed\tpublic\tseq 1\tallows\t" +
                std::string(key_["bea"] < key_["cal"] ? "<bea>, <cal>" : "<cal>, <bea>") +
                "\nnote\ta server enforces it from the push after the one that delivers it; the "
                "creator key is always allowed\n");
  // 52 characters reach just past "creator " and its space, so only the fixed start of the line is
  // compared.
  EXPECT_EQ(ok({"attest", "push", "--realm", "public", "--only-creator"}).out.substr(0, 52),
            "push attestation signed\tpublic\tseq 2\tallows\tcreator ");
  // Only the newest attestation of the realm is listed: sequence 2 has displaced the one that
  // allowed Bea and Cal.
  EXPECT_EQ(ok({"attest", "list", "--realm", "public"}).out,
            "public\tseq 2\tallows\tcreator only\n");
  const std::string pushed =
      normal(ok({"--json", "attest", "push", "--realm", "public", "--push-key", key_["bea"]}).out);
  EXPECT_EQ(pushed,
            "{\n  \"id\": \"<id1>\",\n  \"realm_id\": \"<realm>\",\n  \"sequence\": 3,\n"
            "  \"push_keys\": [\n    \"<bea>\"\n  ],\n  \"created_at\": <t>,\n"
            "  \"author\": {\n    \"name\": \"Ann\",\n    \"email\": \"ann@example.org\",\n"
            "    \"verify_key\": \"<ann>\"\n  },\n  \"signature\": \"<signature>\"\n}\n");
  // Again one entry for the realm, now with sequence 3. The time appears as attested_at here but
  // as created_at in the record printed above.
  EXPECT_EQ(normal(ok({"--json", "attest", "list"}).out),
            "{\n  \"attestations\": [\n    {\n      \"realm_id\": \"<realm>\",\n"
            "      \"realm_name\": \"public\",\n      \"sequence\": 3,\n"
            "      \"push_keys\": [\n        \"<bea>\"\n      ],\n"
            "      \"attested_at\": <t>\n    }\n  ],\n  \"unproven\": []\n}\n");
}

}  // namespace
}  // namespace txq::e2e

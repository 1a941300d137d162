// The dispatcher over a small repository: the parameter rules (JSON types, trimming, defaults,
// reading order), the usage and not_found texts, the result documents and the error envelope.
#include "services/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "json_docs/error_envelope.h"
#include "repo/realms/realms.h"
#include "testing/workspace_test_util.h"

namespace txq::service {
namespace {

using repo::testing::error_text;
using tessal_core::json::Value;

// Malformed text is reported as a non-fatal failure and the test goes on with a default Value,
// since a failed result holds nothing to dereference.
Value parse(std::string_view text) {
  Result<Value> v = tessal_core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Comparing a whole document as one string also pins the order of its members.
std::string compact(const Value& v) { return tessal_core::json::to_compact(v).value(); }

// One object holds the members for all four readers, so each reader also meets values meant for
// another: `num` is read by integer and must be absent for opt_str.
TEST(ServiceParams, ReadersFollowTheJsonTypes) {
  // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width space) is not.
  const Value params = parse(R"({
    "t": "  x y \t", "nb": "\u00a0\u2003v\u3000", "zw": "\u200bz", "blank": " \n ", "empty": "",
    "num": 5, "yes": true, "no": false, "str_true": "true", "one": 1,
    "list": ["a", " b ", "", 7, null, ["c"], "d"], "notlist": "a",
    "neg": -3, "frac": 1.5, "big": 9223372036854775808, "max": 9223372036854775807,
    "digits": "12", "dup": "first", "dup": "second"})");
  // `want` is what opt_str gives. Where it is none, require_str must fail for the same member.
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Trimming touches the ends only: "  x y \t" becomes "x y", with the inner space kept. Of the
  // two `dup` members the last one counts.
  for (const Case& c : std::vector<Case>{{"t", "x y"},
                                         {"nb", "v"},
                                         {"zw", "\u200bz"},
                                         {"blank", std::nullopt},
                                         {"empty", std::nullopt},
                                         {"num", std::nullopt},
                                         {"yes", std::nullopt},
                                         {"list", std::nullopt},
                                         {"missing", std::nullopt},
                                         {"dup", "second"}}) {
    // Both text readers run on the same row, so a rule changed in one but not in the other shows
    // up here.
    EXPECT_EQ(opt_str(params, c.name), c.want) << c.name;
    Result<std::string> req = require_str(params, c.name);
    if (c.want) {
      ASSERT_TRUE(req.ok()) << c.name;
      EXPECT_EQ(*req, *c.want);
    } else {
      ASSERT_FALSE(req.ok()) << c.name;
      EXPECT_EQ(req.error().message(), "missing required argument " + c.name);
      EXPECT_EQ(error_code(req.error()), ErrorCode::Usage);
    }
  }
  // Of the seven elements, 7, null and ["c"] are dropped, and the nested "c" is not lifted out.
  // The four strings stay as written, the blanks of " b " and the empty one included.
  EXPECT_EQ(string_vec(params, "list"), (std::vector<std::string>{"a", " b ", "", "d"}));
  // A lone string is not taken as a list of one.
  EXPECT_TRUE(string_vec(params, "notlist").empty());
  EXPECT_TRUE(string_vec(params, "missing").empty());

  EXPECT_TRUE(flag(params, "yes"));
  // There is no truthiness: the number 1 and the string "true" leave a flag unset, just as a
  // missing member does.
  for (const char* name : {"no", "str_true", "one", "missing", "t"}) {
    EXPECT_FALSE(flag(params, name)) << name;
  }

  EXPECT_EQ(integer(params, "num"), 5);
  EXPECT_EQ(integer(params, "neg"), -3);
  // The largest value that fits is kept exactly; `big`, one higher, must come out absent and not
  // wrapped or clamped.
  EXPECT_EQ(integer(params, "max"), INT64_MAX);
  // 1.5 is not cut to 1, and the string "12" is not parsed as a number.
  for (const char* name : {"frac", "big", "digits", "yes", "missing"}) {
    EXPECT_EQ(integer(params, name), std::nullopt) << name;
  }

  // A value that is not an object has no members at all.
  for (const char* text : {"null", "[\"t\"]", "\"t\"", "3"}) {
    // Two of these texts contain "t", as an array element and as the whole string; neither makes
    // it a member name.
    const Value other = parse(text);
    EXPECT_EQ(opt_str(other, "t"), std::nullopt) << text;
    EXPECT_TRUE(string_vec(other, "list").empty()) << text;
  }
}

// The outermost context becomes the message and the chain lists the inner texts from the outside
// in. The exit status goes with the code.
TEST(ServiceEnvelope, CodeExitStatusMessageAndChain) {
  struct Case {
    Error error;
    std::string want;
  };
  // In the third case "outer" is added without a code, so `unsupported` from the middle layer
  // stands, with exit status 10, and the chain reads "middle", "inner". An error that was never
  // given a code reports `error` and 1.
  const std::vector<Case> cases = {
      {Error("plain failure"),
       R"({"error":{"code":"error","exit_code":1,"message":"plain failure","chain":[]}})"},
      {Error(ErrorCode::Busy, "held").context("cannot record"),
       R"({"error":{"code":"busy","exit_code":7,"message":"cannot record","chain":["held"]}})"},
      {Error("inner").context(ErrorCode::Unsupported, "middle").context("outer"),
       R"({"error":{"code":"unsupported","exit_code":10,"message":"outer","chain":["middle","inner"]}})"},
      {Error(ErrorCode::Usage, "missing required argument change"),
       R"({"error":{"code":"usage","exit_code":2,"message":"missing required argument change","chain":[]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(error_envelope(c.error)), c.want);
    // The command line prints the same object with --json.
    EXPECT_EQ(compact(error_envelope(c.error)),
              tessal_core::json::to_compact(cli::error_envelope(c.error)).value());
  }
}

// Each test gets a newly set up workspace in which one change, holding three files, is already
// recorded through the dispatcher. Tests may therefore edit, supersede or damage the repository
// without affecting one another.
class ServiceDispatch : public repo::testing::Workspace {
 protected:
  // The base set-up comes first, because the files and the call below use the workspace. Recording
  // .txqignore along with the two files leaves nothing unrecorded, which later tests rely on when
  // they expect a clean status or a single entry. The blanks around the message are there to be
  // trimmed: the log must show "first".
  void SetUp() override {
    Workspace::SetUp();
    write("a.txt", "a\n");
    write("dir/b.txt", "b\n");
    Value first =
        ok("record", R"({"paths": ["a.txt", "dir/b.txt", ".txqignore"], "message": " first "})");
    first_ = first.find("changes")->as_array().at(0).find("id")->as_string();
  }

  // Drops the warnings that came beside the result; the test about warnings calls dispatch itself
  // to see them.
  Result<Value> call(std::string_view op, std::string_view params) {
    return dispatch(repo_, op, parse(params)).result;
  }

  // For calls that must succeed. A failure is reported with the operation, its parameters and the
  // error text, and an empty object is returned in place of the document.
  Value ok(std::string_view op, std::string_view params) {
    Result<Value> r = call(op, params);
    EXPECT_TRUE(r.ok()) << op << " " << params << ": " << (r.ok() ? "" : error_text(r.error()));
    return r.ok() ? *r : Value::object();
  }

  // The changes the log shows, by message.
  std::vector<std::string> log_messages(std::string_view params) {
    std::vector<std::string> out;
    // The document is held in a local because find points into it; a loop straight over the call's
    // temporary would outlive it under the language rules before C++23.
    const Value log = ok("log", params);
    for (const Value& c : log.find("changes")->as_array()) {
      out.push_back(c.find("message")->as_string());
    }
    return out;
  }

  // The full id of the change SetUp recorded, used as the target of later calls and as the
  // expected parent or head.
  std::string first_;
};

// Each row must fail, and the text compared is the outermost message, without its chain.
TEST_F(ServiceDispatch, FailuresNameTheParameterAndCarryTheirCode) {
  struct Case {
    std::string op;
    std::string params;
    ErrorCode code;
    std::string message;
  };
  // The name is neither trimmed nor folded in case and is quoted as given, so " info" yields two
  // spaces in the message. A list such as [1, null] loses its non-strings and then fails exactly
  // as an empty one does. Rows that name a view "v" or a subject "s" but lack another parameter
  // must report the missing one, which shows that the parameters are all read before such names
  // are looked up.
  const std::vector<Case> cases = {
      {"Info", "{}", ErrorCode::NotFound, "unknown operation Info"},
      {" info", "{}", ErrorCode::NotFound, "unknown operation  info"},
      {"", "{}", ErrorCode::NotFound, "unknown operation "},
      {"show", "null", ErrorCode::Usage, "missing required argument change"},
      {"show", "[]", ErrorCode::Usage, "missing required argument change"},
      {"show", R"({"change": " \t "})", ErrorCode::Usage, "missing required argument change"},
      {"show", R"({"change": 7})", ErrorCode::Usage, "missing required argument change"},
      {"record", R"({"paths": "a.txt", "message": "m"})", ErrorCode::Usage,
       "missing required argument paths"},
      {"record", R"({"paths": [], "message": "m"})", ErrorCode::Usage,
       "missing required argument paths"},
      // Paths are read before the message.
      {"record", R"({})", ErrorCode::Usage, "missing required argument paths"},
      {"record", R"({"paths": ["a.txt"], "message": "  "})", ErrorCode::Usage,
       "missing required argument message"},
      {"record_all", R"({"realm": "public"})", ErrorCode::Usage,
       "missing required argument message"},
      {"review_propose", R"({"changes": []})", ErrorCode::Usage, "missing required argument title"},
      {"review_propose", R"({"title": "t", "changes": []})", ErrorCode::Usage,
       "review_propose needs at least one change id"},
      {"review_propose", R"({"title": "t", "changes": [1, null]})", ErrorCode::Usage,
       "review_propose needs at least one change id"},
      {"review_comment", R"({"body": "b"})", ErrorCode::Usage, "missing required argument subject"},
      {"review_comment", R"({"subject": "s"})", ErrorCode::Usage, "missing required argument body"},
      {"review_approve", R"({})", ErrorCode::Usage, "missing required argument subject"},
      {"review_reject", R"({"subject": "s"})", ErrorCode::Usage,
       "missing required argument reason"},
      {"merge_preview", R"({"realm": ""})", ErrorCode::Usage, "missing required argument realm"},
      {"restore_paths", R"({"paths": ["a.txt"]})", ErrorCode::Usage,
       "missing required argument view"},
      {"restore_paths", R"({"view": "v"})", ErrorCode::Usage, "missing required argument paths"},
      {"unrecord", R"({})", ErrorCode::Usage, "missing required argument change"},
      {"promote", R"({"from_view": "v", "message": "m"})", ErrorCode::Usage,
       "missing required argument paths"},
      {"promote", R"({"paths": ["a.txt"], "message": "m"})", ErrorCode::Usage,
       "missing required argument from_view"},
      {"promote", R"({"paths": ["a.txt"], "from_view": "v"})", ErrorCode::Usage,
       "missing required argument message"},
      {"review_threads", R"({"status": "Open"})", ErrorCode::Error,
       "unknown review thread status Open; expected open, approved, rejected, abandoned, "
       "superseded, or promoted"},
      {"show", R"({"change": "txq-ffff"})", ErrorCode::NotFound, "unknown change txq-ffff"},
      {"merge_preview", R"({"realm": "nowhere"})", ErrorCode::NotFound, "unknown realm nowhere"},
      // Refusals of the repository hold: there is no force.
      {"record", R"({"paths": ["junk.tmp"], "message": "m"})", ErrorCode::Policy, ""},
  };
  // The ignored file has to exist, so that its row is refused for the ignore rules and not for a
  // missing file.
  write("junk.tmp", "ignored by the default rules\n");
  for (const Case& c : cases) {
    Result<Value> r = call(c.op, c.params);
    ASSERT_FALSE(r.ok()) << c.op << " " << c.params;
    EXPECT_EQ(error_code(r.error()), c.code)
        << c.op << " " << c.params << ": " << error_text(r.error());
    // An empty `message` in a row means that only the code is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.op << " " << c.params;
    }
  }
}

// A private file moved to a new name stays out of the public realm on every route the services
// offer: they never force.
TEST_F(ServiceDispatch, PrivateBytesUnderANewNameAreRefusedOnEveryRoute) {
  ASSERT_TRUE(
      repo::create_realm_with_kind(repo_, "secret", tessal_core::model::RealmKind::Private).ok());
  write("s.txt", "secret bytes\n");
  ok("record", R"({"paths": ["s.txt"], "message": "m", "realm": "secret"})");
  // The rename happens on disk only: the repository still tracks s.txt in the secret realm, while
  // the same bytes now lie under a name it has not recorded.
  std::filesystem::rename(file("s.txt"), file("moved.txt"));
  // None of the three calls names a realm, and the refusal shows that they aim at public. They
  // reach the moved file differently: record is given it, record_all finds it by itself, and amend
  // would add it to a change already in public. A refusal must leave things as they were, or the
  // next route would not meet the same case.
  for (const auto& [op, params] : std::vector<std::pair<std::string, std::string>>{
           {"record", R"({"paths": ["moved.txt", "s.txt"], "message": "m"})"},
           {"record_all", R"({"message": "m"})"},
           {"amend", R"({"change": ")" + first_ + R"(", "paths": ["moved.txt"]})"}}) {
    Result<Value> r = call(op, params);
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(error_code(r.error()), ErrorCode::Policy) << op << ": " << error_text(r.error());
    // The text must name the new path, the tracked path and the realm, so that the caller can tell
    // which content was matched; what follows "would widen" is left open.
    EXPECT_NE(r.error().message().find("moved.txt has the content of s.txt, which is tracked in "
                                       "realm secret; recording it into public would widen"),
              std::string::npos)
        << op << ": " << r.error().message();
  }
}

// Neither operation rewrites history: each supersedes a change, and a change can be superseded
// only once, so repeating the call on the same id is a conflict.
TEST_F(ServiceDispatch, AmendAndUnrecordSupersedeWithoutForce) {
  write("a.txt", "a, amended\n");
  // An empty `paths` is accepted here, whereas record refuses it as a missing argument.
  Value amended = ok("amend", R"({"change": ")" + first_ + R"(", "message": "first, amended",
                                  "reason": " typo ", "paths": []})");
  EXPECT_EQ(amended.find("superseded_change_id")->as_string(), first_);
  const std::string replacement = amended.find("replacement_change_id")->as_string();
  // The log hides the superseded change unless asked; show names its replacement.
  EXPECT_EQ(log_messages("{}"), (std::vector<std::string>{"first, amended"}));
  // The old change stays in the log and can still be listed beside its replacement.
  EXPECT_EQ(log_messages(R"({"superseded": true})"),
            (std::vector<std::string>{"first", "first, amended"}));
  Value shown = ok("show", R"({"change": ")" + first_ + R"("})");
  EXPECT_EQ(shown.find("superseded_by")->as_string(), replacement);
  // The target was superseded by the first amend, so this fails even though no new message or path
  // is given.
  Result<Value> again = call("amend", R"({"change": ")" + first_ + R"("})");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_code(again.error()), ErrorCode::Conflict);

  // The replacement is the change to take back now, since the first one is already superseded.
  Value unrecorded = ok("unrecord", R"({"change": ")" + replacement + R"("})");
  EXPECT_EQ(unrecorded.find("superseded_change_id")->as_string(), replacement);
  EXPECT_TRUE(unrecorded.find("forward_only")->as_bool());
  Result<Value> twice = call("unrecord", R"({"change": ")" + replacement + R"("})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(error_code(twice.error()), ErrorCode::Conflict);
}

TEST_F(ServiceDispatch, RestorePromoteAndConflicts) {
  // This edit is never recorded, and restoring the path overwrites it without asking. The view is
  // passed as " public " and comes back trimmed in the document.
  write("a.txt", "scribbled\n");
  EXPECT_EQ(compact(ok("restore_paths", R"({"view": " public ", "paths": ["a.txt"]})")),
            R"({"view":"public","restored":["a.txt"]})");
  EXPECT_EQ(repo::testing::slurp(file("a.txt")), "a\n");
  // A path the view lacks fails the call by name; it is not skipped.
  Result<Value> missing = call("restore_paths", R"({"view": "public", "paths": ["none.txt"]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "none.txt is not present in view public");

  // Only the fact of the failure is fixed here, not its code or text.
  Result<Value> promote =
      call("promote", R"({"paths": ["none.txt"], "from_view": "public", "message": "m"})");
  ASSERT_FALSE(promote.ok());

  EXPECT_EQ(compact(ok("conflicts", "{}")), R"({"conflicts":[]})");
  EXPECT_EQ(compact(ok("conflicts", R"({"realm": "public", "status": "open"})")),
            R"({"conflicts":[]})");
  // The status word is checked even though there are no conflicts to filter.
  Result<Value> bad_status = call("conflicts", R"({"status": "closed"})");
  ASSERT_FALSE(bad_status.ok());
  EXPECT_EQ(bad_status.error().message(),
            "unknown conflict status closed; expected open or resolved");
  // With cross_realm the realm and status are not read at all.
  EXPECT_EQ(compact(ok("conflicts", R"({"cross_realm": true, "realm": 5, "status": "closed"})")),
            R"({"overlaps":[]})");
}

TEST_F(ServiceDispatch, ParametersThatAreNotObjectsCountAsAbsent) {
  // Since info requires no parameter, these values run it as an empty object would. An operation
  // that does require one fails on them with its usual usage error, as the rows for show above
  // expect.
  for (const char* params : {"null", "[]", "[1, 2]", "\"info\""}) {
    Value info = ok("info", params);
    EXPECT_EQ(info.find("changes")->as_uint(), 1u) << params;
    EXPECT_EQ(info.find("root")->as_string(), repo_.root().string());
  }
}

TEST_F(ServiceDispatch, StatusFlagsAndViewDefaults) {
  // One ignored and one modified file are present, so that the documents with and without ignored
  // paths really differ.
  write("junk.tmp", "x\n");
  write("a.txt", "changed\n");
  // The document with no parameters is the baseline that the blank view and the unset flags below
  // must reproduce exactly.
  const std::string plain = compact(ok("status", "{}"));
  // An empty or blank view is the default view; non-true flags are not set.
  for (const char* params :
       {R"({"view": ""})", R"({"view": "  "})", R"({"include_ignored": "true"})",
        R"({"include_ignored": 1})", R"({"include_ignored": false})", R"({"view": null})"}) {
    EXPECT_EQ(compact(ok("status", params)), plain) << params;
  }
  // This keeps the comparisons above meaningful: a flag that is set does change the document.
  EXPECT_NE(compact(ok("status", R"({"include_ignored": true})")), plain);
  Value status = ok("status", "{}");
  EXPECT_EQ(status.find("view")->as_string(), "reach");
  EXPECT_FALSE(status.find("clean")->as_bool());
  EXPECT_EQ(compact(*status.find("entries")),
            R"([{"state":"modified","code":"M","path":"a.txt"}])");
  // diff_summary is status without the ignored paths, whatever its flag says.
  EXPECT_EQ(compact(ok("diff_summary", R"({"include_ignored": true})")), plain);
  // Only a blank or absent view falls back to the default; a name that matches nothing is an
  // error.
  Result<Value> unknown_view = call("status", R"({"view": "nope"})");
  ASSERT_FALSE(unknown_view.ok());
  EXPECT_EQ(error_code(unknown_view.error()), ErrorCode::NotFound);
}

TEST_F(ServiceDispatch, LogFiltersAndSupersession) {
  write("c.txt", "c\n");
  ok("record", R"({"paths": ["c.txt"], "message": "second"})");
  EXPECT_EQ(log_messages("{}"), (std::vector<std::string>{"first", "second"}));
  // Integers only: a fraction or a string of digits counts as absent, a negative passes.
  EXPECT_EQ(log_messages(R"({"since": 1.5})"), log_messages("{}"));
  // Were the digits read as a number, the log would be empty, as the same value without quotes
  // shows below.
  EXPECT_EQ(log_messages(R"({"since": "99999999999"})"), log_messages("{}"));
  // A negative bound is read as given and lies before both changes, so as `since` it hides
  // nothing, while as `until` it hides everything.
  EXPECT_EQ(log_messages(R"({"since": -5})"), log_messages("{}"));
  EXPECT_TRUE(log_messages(R"({"since": 99999999999})").empty());
  EXPECT_TRUE(log_messages(R"({"until": -1})").empty());
  // The path is trimmed like any other text, and a directory stands for the files below it: "dir"
  // finds the change that recorded dir/b.txt.
  EXPECT_EQ(log_messages(R"({"path": " c.txt "})"), (std::vector<std::string>{"second"}));
  EXPECT_EQ(log_messages(R"({"path": "dir"})"), (std::vector<std::string>{"first"}));
  EXPECT_EQ(log_messages(R"({"realm": "public", "author": "Test Author"})").size(), 2u);
  // An unknown realm fails instead of giving an empty log, so a misspelt filter is not mistaken
  // for a lack of changes.
  Result<Value> bad_realm = call("log", R"({"realm": "nope"})");
  ASSERT_FALSE(bad_realm.ok());
  EXPECT_EQ(bad_realm.error().message(), "unknown realm nope");
}

TEST_F(ServiceDispatch, ShowByPrefixMatchesTheCommandDocument) {
  // The first 12 characters are enough to find the change, the only one in this repository.
  Value shown = ok("show", R"({"change": ")" + first_.substr(0, 12) + R"("})");
  EXPECT_EQ(shown.find("id")->as_string(), first_);
  EXPECT_EQ(shown.find("message")->as_string(), "first");
  // Members that do not apply are left out of the document; they are not written as null.
  EXPECT_EQ(shown.find("superseded_by"), nullptr);
  EXPECT_EQ(shown.find("path_then"), nullptr);
  // One operation for each path SetUp recorded: a.txt, dir/b.txt and .txqignore.
  EXPECT_EQ(shown.find("ops")->as_array().size(), 3u);
}

TEST_F(ServiceDispatch, RecordJoinsPathsOntoTheRootAndSkipsNonStrings) {
  write("x/one.txt", "1\n");
  write("x/two.txt", "2\n");
  // The current directory plays no part: paths are taken from the working-tree root.
  repo::testing::ScopedCwd away(dir_.path());
  // The 7 and the null among the paths are passed over without failing the call, and the two
  // strings around them are both recorded.
  Value recorded =
      ok("record", R"({"paths": ["x/one.txt", 7, "x/two.txt", null], "message": "two"})");
  const Value& changes = *recorded.find("changes");
  ASSERT_EQ(changes.as_array().size(), 1u);
  const Value& change = changes.as_array()[0];
  // The envelope's members, then the parents.
  std::vector<std::string> keys;
  // The names are gathered in document order, so the comparison fixes their sequence as well as
  // their presence.
  for (const auto& [k, v] : change.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "realm_id", "nonce", "ciphertext", "author",
                                            "signature", "created_at", "parents"}));
  // The parent is the change from SetUp, which was the only one before this call.
  EXPECT_EQ(compact(*change.find("parents")), "[\"" + first_ + "\"]");
  Value shown = ok("show", R"({"change": ")" + change.find("id")->as_string() + R"("})");
  EXPECT_EQ(compact(*shown.find("ops")).find("x/one.txt") != std::string::npos, true);
  EXPECT_EQ(compact(*shown.find("ops")).find("x/two.txt") != std::string::npos, true);
  // A clean status confirms that both files went in and that nothing else was left over.
  EXPECT_TRUE(ok("status", "{}").find("clean")->as_bool());
}

TEST_F(ServiceDispatch, RecordAllAndNothingToRecord) {
  // record_all takes no paths and has to find this file by itself.
  write("new.txt", "n\n");
  Value recorded = ok("record_all", R"({"message": "all"})");
  EXPECT_EQ(recorded.find("changes")->as_array().size(), 1u);
  // The first call left nothing unrecorded, so the same call now fails; it does not succeed with
  // an empty list of changes.
  Result<Value> again = call("record_all", R"({"message": "all"})");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "nothing to record in your reach: txq status shows no change to record");
}

TEST_F(ServiceDispatch, ReviewsDefaultToThePublicRealm) {
  // No realm is given here or in the comment below, and both records must carry the public realm's
  // id.
  Value proposal = ok("review_propose", R"({"title": " Look ", "description": "d", "changes": [")" +
                                            first_ + R"("]})");
  EXPECT_EQ(proposal.find("realm_id")->as_string(), public_.id);
  const std::string id = proposal.find("id")->as_string();
  Value comment = ok("review_comment", R"({"subject": ")" + id + R"(", "body": "fine"})");
  EXPECT_EQ(comment.find("realm_id")->as_string(), public_.id);
  // A blank realm counts as absent, so the approval lands in the realm of the proposal and the
  // thread is listed as approved afterwards.
  ok("review_approve", R"({"realm": "  ", "subject": ")" + id + R"("})");
  Value threads = ok("review_threads", R"({"status": "approved"})");
  ASSERT_EQ(threads.find("threads")->as_array().size(), 1u);
  EXPECT_TRUE(
      ok("review_threads", R"({"status": "rejected"})").find("threads")->as_array().empty());
  // A thread can also be found by a change it proposes, not only by its status.
  EXPECT_EQ(
      ok("review_threads", R"({"change": ")" + first_ + R"("})").find("threads")->as_array().size(),
      1u);
  // The default applies only when the realm is absent or blank; an unknown name is refused.
  Result<Value> other_realm =
      call("review_comment", R"({"realm": "nope", "subject": ")" + id + R"(", "body": "b"})");
  ASSERT_FALSE(other_realm.ok());
  EXPECT_EQ(other_realm.error().message(), "unknown realm nope");
}

TEST_F(ServiceDispatch, ListingsGiveTheCommandDocuments) {
  EXPECT_EQ(ok("realm_list", "{}").find("realms")->as_array().size(), 2u);
  // A view naming a realm the store lacks shows that realm by its id.
  {
    // The view file is written straight into the store, with a realm id that has no realm behind
    // it. The inner scope closes the stream, so the text is on disk before view_list reads it.
    std::ofstream view(repo_.store() / "views" / "odd.json");
    view << R"({"name":"odd","realms":[")" << public_.id << R"(","realm-gone"],"created_at":7})";
  }
  const Value views = ok("view_list", "{}");
  // The view is looked up by name so that the test does not depend on how many others there are or
  // on their order. The pointer refers into `views`, which must stay alive while it is used.
  const Value* odd = nullptr;
  for (const Value& v : views.find("views")->as_array()) {
    if (v.find("name")->as_string() == "odd") odd = &v;
  }
  ASSERT_NE(odd, nullptr) << compact(views);
  EXPECT_EQ(compact(*odd), R"({"name":"odd","realms":[{"id":")" + public_.id +
                               R"(","name":"public"},{"id":"realm-gone","name":"realm-gone"}],)"
                               R"("created_at":7})");
  EXPECT_EQ(compact(ok("keychain_status", "{}")),
            R"({"state":"plaintext","realms":2,"recipients":0,"unlockable":true})");
  EXPECT_EQ(compact(ok("keychain_recipients", "{}")),
            R"({"encrypted":false,"recipients":[],"grants":[]})");
  EXPECT_EQ(compact(ok("path_policy_list", "{}")), R"({"rules":[],"signed_rules":[]})");
  // For these two only success is checked, not the content of their documents.
  ok("review_authority_list", R"({"realm": "public"})");
  ok("attest_list", "{}");
  Value preview = ok("merge_preview", R"({"realm": "public"})");
  EXPECT_EQ(preview.find("realm_name")->as_string(), "public");
  // The single recorded change is the realm's only head, and one head is no divergence.
  EXPECT_EQ(compact(*preview.find("heads")), "[\"" + first_ + "\"]");
  EXPECT_FALSE(preview.find("diverged")->as_bool());
}

TEST_F(ServiceDispatch, VerifyReportsProblemsWithoutFailing) {
  Value clean = ok("verify", "{}");
  EXPECT_TRUE(clean.find("ok")->as_bool());
  // A record that does not belong: the audit lists it and the call still succeeds.
  {
    // Appending to the log file directly goes round the checks that recording makes. The scope
    // closes the stream, so the line is written out before the audit runs.
    std::ofstream log(repo_.log().segment_path(), std::ios::app);
    log << repo::testing::change_line(repo::testing::record_id("stray")) << "\n";
  }
  // Going through `ok` asserts that the call itself succeeds; the damage is told only by the `ok`
  // member inside the document.
  Value damaged = ok("verify", "{}");
  EXPECT_FALSE(damaged.find("ok")->as_bool());
  EXPECT_FALSE(damaged.find("problems")->as_array().empty());
}

TEST(ServiceWarnings, OneTextPerLineWithoutTheLead) {
  // The first element holds two lines and gives two texts. A line without the lead is kept whole,
  // the blank line gives none, and "warning: last" counts although it has no line end.
  EXPECT_EQ(warning_texts({"warning: a\nwarning: b\n", "no lead\n", "\n", "warning: last"}),
            (std::vector<std::string>{"a", "b", "no lead", "last"}));
  EXPECT_TRUE(warning_texts({}).empty());
}

// A warning left on the handle, as a fold leaves one when it meets a path no recording makes,
// reaches the caller of whatever call runs next: in its document where that has room, beside it
// otherwise.
TEST_F(ServiceDispatch, WarningsGoInTheDocumentOrBesideIt) {
  // `ok` is the outcome expected of the call, and `in_document` tells whether the warning belongs
  // in the result document or beside it.
  struct Case {
    std::string op;
    std::string params;
    bool ok;
    bool in_document;
  };
  const std::vector<Case> cases = {
      // A new last member of the document.
      {"info", "{}", true, true},
      {"record_all", R"({"message": "m"})", true, true},
      // After the audit's own warnings.
      {"verify", "{}", true, true},
      // A review record's own form has no room.
      {"review_comment", R"({"subject": "%FIRST%", "body": "b"})", true, false},
      // Nor has a failure.
      {"show", R"({"change": "txq-ffff"})", false, false},
      {"show", "{}", false, false},
      {"nope", "{}", false, false},
  };
  // Gives the record_all row something to record; without it that call would fail.
  write("new.txt", "n\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.params);
    // Added anew for each row, because a dispatch is expected to empty the handle.
    repo_.add_warning("warning: met below\n");
    std::string params = c.params;
    // The seven characters of %FIRST% give way to the id recorded in SetUp.
    if (auto at = params.find("%FIRST%"); at != std::string::npos) params.replace(at, 7, first_);
    Dispatched called = dispatch(repo_, c.op, parse(params));
    // A mismatch ends the test here, since the lines below read the result's document.
    ASSERT_EQ(called.result.ok(), c.ok);
    if (c.in_document) {
      const auto& listed = called.result->find("warnings")->as_array();
      // Looks at the last text only, as the document may list warnings of its own before it.
      EXPECT_EQ(listed.back().as_string(), "met below");
      EXPECT_EQ(called.result->as_object().back().first, "warnings");
      EXPECT_TRUE(called.warnings.empty());
    } else {
      if (c.ok) {
        EXPECT_EQ(called.result->find("warnings"), nullptr);
      }
      EXPECT_EQ(called.warnings, (std::vector<std::string>{"met below"}));
    }
    // This must hold for failed calls and unknown names too; a warning left behind would turn up
    // in the answer to an unrelated later call.
    EXPECT_TRUE(repo_.take_warnings().empty());
  }
  // Without warnings the documents are the command line's, member for member.
  EXPECT_EQ(ok("info", "{}").find("warnings"), nullptr);
}

}  // namespace
}  // namespace txq::service

/*
 * Tests path rules from the pattern text up to the policy file. The first three tests call the
 * pure functions with literal patterns, paths and rule lists. The others use a fixture with a real
 * store, add or remove rules through the public functions, and then compare the effective list,
 * the reports, the error texts and the bytes on disk. Several steps build on the state left by
 * earlier ones in the same test, so their order matters.
 */
#include "repo/review/path_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/model/documents.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/policy_files.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::PathPolicyRuleView;
using testing::error_text;
using testing::expect_error;
using testing::OtherSigner;
using testing::value_of;
using K = model::ReviewRecordKind;

TEST(NormalizePolicyPattern, TrimsTurnsBackslashesAndRefusesEscapes) {
  // Pairs of typed and stored text. Only the outer whitespace and the backslashes change;
  // "./a//b/" shows that nothing else is tidied.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"  docs\\api\\*.md \n", "docs/api/*.md"},
      {"./a//b/", "./a//b/"},
      {"Secret", "Secret"},
      {"*.key", "*.key"},
  };
  for (const auto& [typed, stored] : good) {
    auto r = normalize_policy_pattern(typed);
    ASSERT_TRUE(r.ok()) << typed;
    EXPECT_EQ(*r, stored);
  }
  // "\\abs" starts with a slash only once its backslash is turned, and "a..b" has no parent
  // component but still contains the two dots.
  for (const char* bad : {"/etc/*", "\\abs", "a/../b", "..", "a..b", "x/.."}) {
    expect_error(normalize_policy_pattern(bad),
                 "path policy pattern must be a relative workspace pattern");
  }
  // Whitespace alone is trimmed to nothing, so it gets the message for an empty pattern and not
  // the one about relative patterns.
  expect_error(normalize_policy_pattern(" \t "), "path policy pattern cannot be empty");
}

TEST(PolicyPatternMatches, GlobCrossesSlashesAndSlashlessPatternsMatchComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      // Without a slash: any one component.
      {"*.key", "a/b/c/server.key", true},
      {"*.key", "server.key.bak", false},
      {"secrets", "secrets", true},
      {"secrets", "app/secrets", true},
      {"secrets", "secrets/db.txt", true},
      {"secrets", "my-secrets/x", false},
      {"secret?", "a/secrets/x", true},
      {"secret?", "a/secret/x", false},  // "?" needs one byte
      {"*", "anything/at/all", true},
      // With a slash: the whole path, "*" and "?" crossing slashes.
      {"docs/*", "docs/a/b.md", true},
      {"docs/*", "docs", false},
      {"docs/*", "src/docs/a", false},
      {"*/config.json", "a/b/config.json", true},
      {"a?b/c", "a/b/c", true},  // "?" matches the slash
      {"a?b", "a/b", false},     // no slash in the pattern: per component
      {"a/?", "a/b", true},
      {"a/*/c", "a/c", false},
      {"a/*/c", "a//c", true},
      {"*a*b*c", "xxaxxbxxcxx", false},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"Docs/*", "docs/x", false},  // case-sensitive
      {"**", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_pattern_matches(c.pattern, c.path), c.matches)
        << c.pattern << " vs " << c.path;
  }
}

TEST(MatchEffectiveRule, LastMatchingRuleWins) {
  const std::vector<PathPolicyRuleView> rules = {
      {"docs/*", "r1", "one", 1}, {"*.md", "r2", "two", 2}, {"*.txt", "r3", "three", 3}};
  EXPECT_EQ(match_effective_rule(rules, "docs/a.md"), rules[1]);
  EXPECT_EQ(match_effective_rule(rules, "docs/a.rs"), rules[0]);
  EXPECT_EQ(match_effective_rule(rules, "src/a.rs"), std::nullopt);
  EXPECT_EQ(match_effective_rule({}, "a"), std::nullopt);
}

class PathPolicies : public testing::ReviewStore {
 protected:
  fs::path file() const { return policy_file_path(repo_.store(), kPathPolicyFileName); }
  // Reads the store anew at each call, so it shows edits made since the last one.
  std::vector<PathPolicyRuleView> effective() { return value_of(effective_path_rules(repo_)); }
  // Writes each rule as "pattern@realm", so that one vector comparison checks the order, the
  // patterns and the realms together.
  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (const auto& rule : effective()) out.push_back(rule.pattern + "@" + rule.realm_name);
    return out;
  }
};

TEST_F(PathPolicies, LocalRulesAreAddedMovedAndRemoved) {
  // Typed with outer spaces and a backslash, to show that the normalized pattern is what gets
  // stored and reported.
  auto added = value_of(add_path_policy_rule(repo_, " secrets\\* ", "secret"));
  EXPECT_EQ(added.pattern, "secrets/*");
  EXPECT_EQ(added.realm_name, "secret");
  EXPECT_EQ(added.rules, 1u);
  // A realm can be given by id as well as by name.
  ASSERT_TRUE(add_path_policy_rule(repo_, "*.md", private_.id).ok());
  // Re-adding moves the pattern to the end, with its new realm.
  EXPECT_EQ(value_of(add_path_policy_rule(repo_, "secrets/*", "public")).rules, 2u);
  EXPECT_EQ(patterns(), (std::vector<std::string>{"*.md@secret", "secrets/*@public"}));
  EXPECT_EQ(value_of(check_path_policy(repo_, repo_.root() / "secrets" / "a.md")).matched->realm_id,
            public_.id);

  expect_error(add_path_policy_rule(repo_, "x/*", "local"),
               "path policy cannot target local realm local", ErrorCode::Policy);
  // An unknown realm fails while it is being resolved, before its kind is looked at, hence
  // NotFound and not Policy.
  expect_error(add_path_policy_rule(repo_, "x/*", "nowhere"), "unknown realm nowhere",
               ErrorCode::NotFound);

  EXPECT_EQ(value_of(remove_path_policy_rule(repo_, "*.md")).removed, 1u);
  // Removing an absent pattern still writes the file (creating it when missing).
  fs::remove(file());
  EXPECT_EQ(value_of(remove_path_policy_rule(repo_, "*.md")).removed, 0u);
  // Compares the exact bytes: an empty policy is still written with its format number and an empty
  // list, and without a final newline.
  EXPECT_EQ(testing::slurp(file()), "{\n  \"format\": 1,\n  \"rules\": []\n}");
}

TEST_F(PathPolicies, SignedRulesComeFirstAndOnlyTheCreatorsCount) {
  OtherSigner mallory("mallory");
  // Added before any signed rule, to show that local rules win by their place in the list and not
  // by being newer.
  ASSERT_TRUE(add_path_policy_rule(repo_, "*.md", "public").ok());
  ASSERT_TRUE(add_path_rule_signed(repo_, "docs/*", "secret", "why").ok());
  ASSERT_TRUE(add_path_rule_signed(repo_, "*.md", "secret", std::nullopt).ok());
  ASSERT_TRUE(add_path_rule_signed(repo_, "tmp/*", "public", std::nullopt).ok());
  ASSERT_TRUE(remove_path_rule_signed(repo_, "tmp/*", "public", std::nullopt).ok());
  // A path rule in public signed by a key that did not create that realm. It is in the log but
  // must not become a rule.
  append_review(public_, K::PathRule{"evil/*", std::nullopt}, mallory.signer(), 5);

  // Signed rules in (realm id, pattern) order, then the local ones; the local "*.md" wins over the
  // signed one recorded after it.
  std::vector<std::string> signed_part = {"*.md@secret", "docs/*@secret"};
  std::vector<std::string> want = signed_part;
  want.push_back("*.md@public");
  EXPECT_EQ(patterns(), want);
  // "docs/a.md" matches all three rules, both signed ones naming secret; the local one at the end
  // decides for public.
  EXPECT_EQ(value_of(check_path_policy(repo_, repo_.root() / "docs/a.md")).matched->realm_name,
            "public");

  const model::PathPolicyReport report = value_of(path_policy(repo_));
  ASSERT_EQ(report.rules.size(), 1u);
  ASSERT_EQ(report.signed_rules.size(), 2u);
  EXPECT_EQ(report.signed_rules[0].pattern, "*.md");
  EXPECT_EQ(report.signed_rules[1].pattern, "docs/*");
  EXPECT_EQ(report.signed_rules[1].author_verify_key, own_key_);

  expect_error(add_path_rule_signed(repo_, "x/*", "local", std::nullopt),
               "path policy cannot target local realm local", ErrorCode::Policy);
  // A realm created by the other signer's key, so this clone's identity is not its creator and may
  // sign neither a rule nor a removal there.
  const model::RealmManifest theirs = foreign_realm("theirs", mallory.verify_key());
  const std::string log_before = log_text();
  expect_error(add_path_rule_signed(repo_, "x/*", "theirs", std::nullopt),
               "--sign requires the realm creator for realm theirs in this alpha; use local policy "
               "instead",
               ErrorCode::Policy);
  expect_error(remove_path_rule_signed(repo_, "x/*", theirs.id, std::nullopt),
               "--sign requires the realm creator for realm theirs in this alpha; use local policy "
               "instead",
               ErrorCode::Policy);
  // Both refusals must come before anything is recorded, so the log's text is unchanged.
  EXPECT_EQ(log_text(), log_before);
  // The same rule made locally is accepted.
  EXPECT_TRUE(add_path_policy_rule(repo_, "x/*", "theirs").ok());
}

TEST_F(PathPolicies, RecordingCheckNamesTheRuleAndTheOverride) {
  ASSERT_TRUE(add_path_policy_rule(repo_, "*.key", "secret").ok());
  ASSERT_TRUE(add_path_policy_rule(repo_, "keys/*", "public").ok());
  // The list is computed once and used for all the checks below, as a recording of many paths
  // would do.
  const auto rules = effective();
  // No rule matches this path, so any realm is allowed.
  EXPECT_TRUE(ensure_path_policy_allows(rules, "src/main.rs", public_.id).ok());
  // "*.key" has no slash and so matches the component "server.key" in any directory; the realm it
  // names is the one asked for.
  EXPECT_TRUE(ensure_path_policy_allows(rules, "a/server.key", private_.id).ok());
  // The later rule routes keys/ to public, whatever the earlier one says.
  EXPECT_TRUE(ensure_path_policy_allows(rules, "keys/server.key", public_.id).ok());
  // The same path into another realm fails. The error carries the code Policy, and its text names
  // the path, the pattern and the realm to use instead.
  expect_error(ensure_path_policy_allows(rules, "a/server.key", public_.id),
               "a/server.key matches path policy *.key for realm secret; use --realm secret or "
               "--force to override",
               ErrorCode::Policy);
}

TEST_F(PathPolicies, CheckTakesPathsAsTypedAndRefusesRulesOfUnknownRealms) {
  ASSERT_TRUE(add_path_policy_rule(repo_, "docs/*", "secret").ok());
  {
    // With the workspace root as current directory, a relative path can be given the way a user
    // types it.
    testing::ScopedCwd cwd(repo_.root());
    fs::create_directories(repo_.root() / "docs");
    // Only the directory exists, not docs/new.md: a path can be checked before its file is
    // created.
    const model::PathPolicyCheck check = value_of(check_path_policy(repo_, "docs/new.md"));
    EXPECT_EQ(check.path, "docs/new.md");
    ASSERT_TRUE(check.matched);
    EXPECT_EQ(check.matched->realm_id, private_.id);
    EXPECT_EQ(value_of(check_path_policy(repo_, "src/x")).matched, std::nullopt);
  }
  // Deleting the manifest leaves a local rule whose realm id can no longer be turned into a name.
  fs::remove(realm_manifest_path(repo_, private_.id));
  const std::string unknown = "path policy rule docs/* references unknown realm " + private_.id;
  // The effective list, the report and the single check all fail with the same text, because each
  // resolves the realm names of all local rules.
  expect_error(effective_path_rules(repo_), unknown);
  expect_error(path_policy(repo_), unknown);
  expect_error(check_path_policy(repo_, repo_.root() / "docs/a"), unknown);
}

// A policy file that exists but cannot be read is an error, never an empty policy that the next
// write would put in its place.
TEST_F(PathPolicies, OnlyAMissingFileReadsAsEmpty) {
  ASSERT_TRUE(add_path_policy_rule(repo_, "docs/*", "secret").ok());
  // Kept to compare with the file once it has been moved away and back.
  const std::string kept = testing::slurp(file());

  fs::rename(file(), repo_.store() / "moved");
  // A directory in the file's place exists but cannot be read as a file, so the error is not one
  // of those that count as missing.
  fs::create_directory(file());
  const std::string read_error = "failed to read " + file().string();
  expect_error(read_path_policy(repo_.store()), read_error);
  // Both edits stop at the read, so neither gets as far as writing a new policy.
  expect_error(add_path_policy_rule(repo_, "x/*", "public"), read_error);
  expect_error(remove_path_policy_rule(repo_, "docs/*"), read_error);
  fs::remove(file());

  // JSON cut off in the middle: reading the bytes works and parsing them fails, which gives the
  // other error text.
  ASSERT_TRUE(platform::write_atomic(file(), "{\"format\": 1, \"rules\": [").ok());
  expect_error(effective_path_rules(repo_), "failed to parse " + file().string());
  expect_error(add_path_policy_rule(repo_, "x/*", "public"), "failed to parse " + file().string());
  fs::rename(repo_.store() / "moved", file());
  EXPECT_EQ(testing::slurp(file()), kept);

  // `policies` replaced by a file: the policy file does not exist, and writing fails to create
  // the directory.
  fs::remove_all(repo_.store() / kPoliciesDirName);
  ASSERT_TRUE(platform::write_atomic(repo_.store() / kPoliciesDirName, "x").ok());
  // Looking below a plain file fails with ENOTDIR, which counts as missing, so the read gives an
  // empty policy although the write that follows must fail.
  EXPECT_TRUE(value_of(read_path_policy(repo_.store())).rules.empty());
  expect_error(add_path_policy_rule(repo_, "x/*", "public"),
               "failed to create " + (repo_.store() / kPoliciesDirName).string());
}

}  // namespace
}  // namespace txq::repo

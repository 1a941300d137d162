// The store's documents: configuration, realm and view manifests, the two policy files with their
// null-versus-omitted fields, and the format gate.
#include "core/model/documents.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

TEST(StoreDocuments, WrittenForms) {
  testing::expect_form(
      RepoConfig{4, "demo", 100, "public", "repo-1", "difft"},
      R"({"format":4,"name":"demo","created_at":100,"default_view":"public","repo_id":"repo-1","external_diff":"difft"})");
  testing::expect_form(
      RealmManifest{"realm-1", "docs", RealmKind::Private, 5, "vk", "sig"},
      R"({"id":"realm-1","name":"docs","kind":"private","created_at":5,"created_by":"vk","creator_sig":"sig"})");
  // The realms stay in the order given, "realm-b" first: a view's list is a vector, while the
  // realms of the policy below are a map and come out sorted.
  testing::expect_form(ViewManifest{"main", {"realm-b", "realm-a"}, 7},
                       R"({"name":"main","realms":["realm-b","realm-a"],"created_at":7})");
  testing::expect_form(
      PathPolicy{1, {PathPolicyRule{"docs/*", "realm-1", 3}}},
      R"({"format":1,"rules":[{"pattern":"docs/*","realm_id":"realm-1","added_at":3}]})");

  // A grant writes absent texts as null; a revocation writes an absent reason as null but leaves
  // out an absent grant time.
  ReviewAuthorityPolicy p;
  // Keys go in out of order, realm-b before realm-a and k2 before k1, so the expected text shows
  // the key order of std::map and not the order of insertion.
  p.realms["realm-b"].reviewers["k2"] = ReviewAuthorityGrant{"k2", std::nullopt, std::nullopt, 1};
  p.realms["realm-b"].reviewers["k1"] = ReviewAuthorityGrant{"k1", "Ann", "a@x", 2};
  p.realms["realm-a"].revoked["k3"] =
      ReviewAuthorityRevocation{"k3", 4, std::nullopt, std::nullopt};
  // The counterpart of k3: both optional fields are set, so "reason" holds a text and "granted_at"
  // appears.
  p.realms["realm-a"].revoked["k4"] = ReviewAuthorityRevocation{"k4", 5, "left", 1};
  testing::expect_form(
      p,
      R"({"format":1,"realms":{"realm-a":{"reviewers":{},"revoked":{"k3":{"verify_key":"k3","revoked_at":4,"reason":null},"k4":{"verify_key":"k4","revoked_at":5,"reason":"left","granted_at":1}}},"realm-b":{"reviewers":{"k1":{"verify_key":"k1","name":"Ann","email":"a@x","granted_at":2},"k2":{"verify_key":"k2","name":null,"email":null,"granted_at":1}},"revoked":{}}}})");

  EXPECT_EQ(realm_kind_display_name(RealmKind::Public), "Public");
  EXPECT_EQ(realm_kind_display_name(RealmKind::Private), "Private");
  EXPECT_EQ(realm_kind_display_name(RealmKind::Local), "Local");
  // The name equals the id, which is all that has_placeholder_name compares; the private kind
  // plays no part in the answer.
  EXPECT_TRUE(
      (RealmManifest{"realm-1", "realm-1", RealmKind::Private, 0, "", {}}).has_placeholder_name());
}

TEST(StoreDocuments, ReaderCases) {
  const std::string config =
      R"({"format":4,"name":"demo","created_at":100,"default_view":"public"})";
  const std::string manifest =
      R"({"id":"realm-1","name":"docs","kind":"local","created_at":5,"created_by":""})";
  // Each row gives a type, an input and either the document expected back or "ERR" with the
  // message. A struct also reads from an array, matched by position in its field list. Trailing
  // TXQ_OMIT and TXQ_DEF fields may be missing there, so four of RepoConfig's six elements are
  // enough and three are not. A TXQ_REQ optional differs between the forms: an object may lack
  // "reason", but the array ["k",1] fails and needs an explicit null in third place.
  testing::run_read_cases({
      {"RepoConfig", config, config},
      {"RepoConfig", R"([4,"demo",100,"public"])", config},
      {"RepoConfig",
       R"({"format":4,"name":"demo","created_at":100,"default_view":"public","repo_id":null})",
       config},
      {"RepoConfig", R"([4,"demo",100])",
       "ERR invalid length 3, expected struct RepoConfig with 6 elements at line 1 column 14"},
      {"RepoConfig", R"({"format":-4,"name":"demo","created_at":100,"default_view":"public"})",
       "ERR invalid value: integer `-4`, expected u32 at line 1 column 12"},
      {"RealmManifest", R"(["realm-1","docs","local",5,""])", manifest},
      {"RealmManifest",
       R"({"id":"realm-1","name":"docs","kind":{"local":null},"created_at":5,"created_by":""})",
       manifest},
      {"RealmManifest",
       R"({"id":"realm-1","name":"docs","kind":"Local","created_at":5,"created_by":""})",
       "ERR unknown variant `Local`, expected one of `public`, `private`, `local` at line 1 column "
       "44"},
      {"RealmManifest", R"(["realm-1","docs","local",5,"","sig",7])",
       "ERR trailing characters at line 1 column 38"},
      {"RealmManifest", "[]",
       "ERR invalid length 0, expected struct RealmManifest with 6 elements at line 1 column 2"},
      {"ViewManifest", R"({"name":"v","created_at":1})",
       "ERR missing field `realms` at line 1 column 27"},
      {"ViewManifest", "[]",
       "ERR invalid length 0, expected struct ViewManifest with 3 elements at line 1 column 2"},
      {"PathPolicy", R"({"format":1})", R"({"format":1,"rules":[]})"},
      {"PathPolicy", "[1]", R"({"format":1,"rules":[]})"},
      {"PathPolicy", R"({"rules":[]})", "ERR missing field `format` at line 1 column 12"},
      {"PathPolicy", "[]",
       "ERR invalid length 0, expected struct PathPolicy with 2 elements at line 1 column 2"},
      {"PathPolicyRule", "[]",
       "ERR invalid length 0, expected struct PathPolicyRule with 3 elements at line 1 column 2"},
      {"ReviewAuthorityPolicy", R"({"format":1})", R"({"format":1,"realms":{}})"},
      {"ReviewAuthorityPolicy", R"({"format":1,"realms":{"r2":[],"r1":{}}})",
       R"({"format":1,"realms":{"r1":{"reviewers":{},"revoked":{}},"r2":{"reviewers":{},"revoked":{}}}})"},
      {"ReviewAuthorityPolicy", "[]",
       "ERR invalid length 0, expected struct ReviewAuthorityPolicy with 2 elements at line 1 "
       "column 2"},
      {"ReviewAuthorityRealm", "5",
       "ERR invalid type: integer `5`, expected struct ReviewAuthorityRealm at line 1 column 1"},
      {"ReviewAuthorityGrant", R"({"verify_key":"k","granted_at":1})",
       R"({"verify_key":"k","name":null,"email":null,"granted_at":1})"},
      {"ReviewAuthorityGrant", R"(["k",null,null,1])",
       R"({"verify_key":"k","name":null,"email":null,"granted_at":1})"},
      {"ReviewAuthorityGrant", R"(["k"])",
       "ERR invalid length 1, expected struct ReviewAuthorityGrant with 4 elements at line 1 "
       "column 5"},
      {"ReviewAuthorityRevocation", R"({"verify_key":"k","revoked_at":1})",
       R"({"verify_key":"k","revoked_at":1,"reason":null})"},
      {"ReviewAuthorityRevocation", R"(["k",1,null])",
       R"({"verify_key":"k","revoked_at":1,"reason":null})"},
      {"ReviewAuthorityRevocation", R"(["k",1])",
       "ERR invalid length 2, expected struct ReviewAuthorityRevocation with 4 elements at line 1 "
       "column 7"},
  });
}

TEST(StoreDocuments, MapsAreWrittenInByteOrder) {
  // Plain byte order: upper case before lower case, and bytes above 0x7F after every ASCII byte.
  ReviewAuthorityRealm realm;
  // The keys are inserted in exactly the reverse of the expected order. Their first bytes are
  // 0xC3, 0x7E, 0x61 and 0x5A; std::string compares them as unsigned, so 0xC3 sorts last even
  // where char is signed.
  for (const char* k : {"\xc3\xa9", "~", "a", "Z"}) {
    realm.reviewers[k] = ReviewAuthorityGrant{k, std::nullopt, std::nullopt, 0};
  }
  std::string written = json::to_compact(realm).value();
  // The pattern includes the colon and the opening brace, so it finds the map key and not the
  // equal text in the grant's "verify_key", which is a value.
  auto at = [&](const char* k) { return written.find(std::string("\"") + k + "\":{"); };
  EXPECT_LT(at("Z"), at("a"));
  EXPECT_LT(at("a"), at("~"));
  EXPECT_LT(at("~"), at("\xc3\xa9"));
  // npos is the largest position, so the comparison before this would also hold if the last key
  // were missing; this line rules that out.
  EXPECT_NE(at("\xc3\xa9"), std::string::npos);
}

// Walks the store gate across its single accepted format: 4 passes, 5 is refused as newer and 3 as
// older, both with the same code but different advice.
TEST(StoreDocuments, FormatGate) {
  RepoConfig c{4, "demo", 1, "public", {}, {}};
  EXPECT_TRUE(c.check_format().ok());
  c.format = 5;
  auto newer = c.check_format();
  // An ASSERT, because the lines after it read the error, which exists only when the check failed.
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(errors::error_code(newer.error()), ErrorCode::Unsupported);
  EXPECT_EQ(newer.error().message(),
            "store format 5 is newer than this txq supports (format 4); upgrade txq to use it");
  EXPECT_TRUE(newer.error().causes().empty());
  c.format = 3;
  auto older = c.check_format();
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(errors::error_code(older.error()), ErrorCode::Unsupported);
  // The release names come from constants in documents.cc, so changing either of them means
  // changing this text as well.
  EXPECT_EQ(older.error().message(),
            "store format 3 is a pre-release format that txq 0.2.0 no longer reads; run `txq "
            "upgrade` with txq 0.1.x (the last release that could) before opening it with this "
            "binary");
  // The gate is not tied to the store: the label is free text, and a format equal to both bounds
  // passes.
  EXPECT_TRUE(check_format_range("keychain backup", 1, 1, 1).ok());
}

TEST(StoreDocuments, PolicyFilesReadAbsenceAsEmpty) {
  // A missing file compares equal to a policy of format 1 without rules, the same as a
  // default-constructed one.
  EXPECT_EQ(read_path_policy(std::nullopt).value(), (PathPolicy{1, {}}));
  EXPECT_EQ(read_review_authority_policy(std::nullopt).value(), (ReviewAuthorityPolicy{1, {}}));
  // A file that exists is read as it stands: its format is not checked here, and a broken file
  // is an error, never an empty policy.
  EXPECT_EQ(read_path_policy(R"({"format":7,"rules":[]})")->format, 7u);
  auto broken = read_path_policy("");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "EOF while parsing a value at line 1 column 0");
  // "format" is required in the JSON although the struct member defaults to 1: that default serves
  // policies built in code and never fills in a file that leaves the field out.
  EXPECT_FALSE(read_review_authority_policy(R"({"realms":{}})").ok());
}

}  // namespace
}  // namespace tessal_core::model

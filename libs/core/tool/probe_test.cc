// The probe's record-line report, as `txq-core-tool parse-line` prints it.
#include "core/tool/probe.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessal_core::probe {
namespace {

TEST(ProbeParseLine, KindIdAndLine) {
  // Already in the canonical compact form, so the same text serves as input and as the expected
  // last column.
  const std::string content =
      R"({"record_type":"content","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":5})";
  // The spaces around the line vanish because a known kind is written anew from the parsed record.
  EXPECT_EQ(parse_line(" " + content + " ").value(), "content\ttxq-1\t" + content);
  // The array form of the same record comes out as the object form; its trailing 0 leaves no field
  // there.
  EXPECT_EQ(parse_line(R"(["content","txq-1","r","n","c",5,0])").value(),
            "content\ttxq-1\t" + content);
  // An unknown kind keeps its line; a tab or line feed in the texts is escaped.
  const std::string unknown = "{\"record_type\":\"x\\ty\",\"id\":\"a\\nb\", \"realm_id\":\"r\"}\t";
  // The kind and id decode to a real tab and line feed and are escaped again, while the line keeps
  // its inner space and its raw tab at the end.
  EXPECT_EQ(parse_line(unknown).value(), "x\\ty\ta\\nb\t" + unknown);
  auto bad = parse_line(R"({"record_type":"change"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "missing field `id`");
}

// json_check stops at the first match, so a repeated name would hide the later type.
TEST(ProbeRegistry, NamesAreUniqueAndKnown) {
  auto names = json_type_names();
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* n :
       {"ChangeEnvelope", "ChangePlaintext", "ReviewPlaintext", "Keychain", "EncryptedKeychain",
        "RepoConfig", "RealmManifest", "BundleManifest", "PathPolicyRuleView", "CustodyClass"}) {
    EXPECT_TRUE(unique.count(n)) << n;
  }
  auto unknown = json_check("NoSuchType", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(errors::error_code(unknown.error()), ErrorCode::Usage);
}

}  // namespace
}  // namespace tessal_core::probe

// The bundle manifest: its forms, the key mode's external tagging, and the exact bytes of the
// object whose hash names a bundle.
#include "core/model/bundle.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/crypto_test_util.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

// A manifest with fixed, made-up values: the bundle id and record hashes are short texts, not
// computed ones. repo_id stays absent and key_mode keeps its default, the first alternative,
// Plaintext. The second record has a type that is not a known kind, since entries carry the type
// as plain text.
BundleManifest sample() {
  BundleManifest m;
  m.bundle_id = "bundle-00";
  m.source_repo = "demo";
  m.source_default_view = "public";
  m.exported_view = "main";
  m.exported_at = 50;
  m.exported_by = Author{"Ann", "a@x", "vk"};
  m.realms = {BundleRealmEntry{"realm-1", "realm-1", RealmKind::Private}};
  m.records = {BundleRecordEntry{"txq-1", "realm-1", "content", "ab"},
               BundleRecordEntry{"txq-2", "realm-1", "future_kind", "cd"}};
  return m;
}

TEST(BundleManifest, WrittenForms) {
  // The part of the JSON after repo_id is the same in both forms below. An absent repo_id leaves
  // out its key entirely, so the two expected texts differ just between source_repo and
  // source_default_view.
  const std::string tail =
      R"("source_default_view":"public","exported_view":"main","exported_at":50,"exported_by":{"name":"Ann","email":"a@x","verify_key":"vk"},"key_mode":"plaintext","realms":[{"id":"realm-1","name":"realm-1","kind":"private"}],"records":[{"id":"txq-1","realm_id":"realm-1","record_type":"content","blake3":"ab"},{"id":"txq-2","realm_id":"realm-1","record_type":"future_kind","blake3":"cd"}]})";
  BundleManifest m = sample();
  testing::expect_form(m, R"({"format":4,"bundle_id":"bundle-00","source_repo":"demo",)" + tail);
  m.repo_id = "repo-9";
  testing::expect_form(
      m, R"({"format":4,"bundle_id":"bundle-00","source_repo":"demo","repo_id":"repo-9",)" + tail);

  // Empty lists are written as [], not left out, both in the manifest and inside the key mode.
  BundleManifest empty = sample();
  empty.realms.clear();
  empty.records.clear();
  empty.key_mode = BundleKeyMode::AgeSsh{};
  auto compact = json::to_compact(empty).value();
  EXPECT_NE(compact.find(R"("key_mode":{"age_ssh":{"recipients":[]}},"realms":[],"records":[]})"),
            std::string::npos)
      << compact;
}

TEST(BundleManifest, IdObjectBytes) {
  // The object takes six of the manifest's fields. Besides repo_id, the bundle id, default view,
  // export time and exporter are set in the sample but do not appear in the expected bytes.
  BundleManifest m = sample();
  m.repo_id = "repo-9";  // not part of the id
  EXPECT_EQ(
      bundle_id_object(m).value(),
      R"({"format":4,"source_repo":"demo","exported_view":"main","key_mode":"plaintext","realms":[{"id":"realm-1","name":"realm-1","kind":"private"}],"records":[{"id":"txq-1","realm_id":"realm-1","record_type":"content","blake3":"ab"},{"id":"txq-2","realm_id":"realm-1","record_type":"future_kind","blake3":"cd"}]})");
  // The recipients are part of the hashed bytes, so the same content exported to other recipients
  // gets another id.
  m.key_mode = BundleKeyMode::AgeSsh{
      {KeychainRecipient{"ssh-1", "ssh", "ssh-ed25519 AAAA", 3, CustodyClass::LocalDevice}}};
  m.realms.clear();
  m.records.clear();
  EXPECT_EQ(
      bundle_id_object(m).value(),
      R"({"format":4,"source_repo":"demo","exported_view":"main","key_mode":{"age_ssh":{"recipients":[{"id":"ssh-1","kind":"ssh","public_key":"ssh-ed25519 AAAA","added_at":3,"custody":"local-device"}]}},"realms":[],"records":[]})");
  // The byte 0xff cannot occur in UTF-8, so writing this string must fail the whole object.
  m.source_repo = "\xff";
  EXPECT_FALSE(bundle_id_object(m).ok());
}

// Debian's b3sum over the exact bytes, written by printf.
std::string b3sum(const std::string& text) {
  // The text stands between single quotes in the shell, so it must not contain one itself. printf
  // '%s' adds no newline, which would otherwise change the hash.
  auto out = crypto::testing::run_command("printf '%s' '" + text + "' | /usr/bin/b3sum --no-names");
  EXPECT_EQ(out.status, 0);
  // A BLAKE3 hash is 32 bytes, thus 64 hex digits; cutting there drops the line end.
  return out.out.substr(0, 64);
}

TEST(BundleManifest, IdAndRecordHashesAgreeWithB3sum) {
  // A missing tool fails the test instead of skipping it, so the comparison cannot go unnoticed
  // when it does not run. GTEST_FAIL also returns from the test here.
  if (!crypto::testing::program_exists("/usr/bin/b3sum")) {
    GTEST_FAIL() << "b3sum is not installed (scripts/setup.sh)";
  }
  const BundleManifest m = sample();
  EXPECT_EQ(bundle_id(m).value_or(""), "bundle-" + b3sum(bundle_id_object(m).value_or("")));
  BundleManifest bad = sample();
  // The bad text sits in a field of the id object, so its error has to pass from bundle_id_object
  // through bundle_id.
  bad.exported_view = "\xff";
  EXPECT_FALSE(bundle_id(bad).ok());

  // A known kind is hashed in its canonical compact form, whatever form it was read in; an
  // unknown kind as its stored line, spaces and all.
  const std::string canonical =
      R"({"record_type":"content","id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","created_at":5})";
  // The same record as `canonical` with its keys in another order and an explicit key_generation
  // of 0. The writer leaves that zero out, so both lines must give the same hash.
  const std::string reordered =
      R"({"created_at":5,"id":"txq-1","realm_id":"r","nonce":"n","ciphertext":"c","record_type":"content","key_generation":0})";
  // The space after the first comma matters: writing the line anew in compact form would lose it
  // and change the hash.
  const std::string unknown = R"({"record_type":"future_kind", "id":"txq-9","realm_id":"r2"})";
  struct Case {
    std::string line;
    BundleRecordEntry want;
  };
  // The second case expects the hash of `canonical`, not of its own line; the third expects the
  // hash of the line exactly as given.
  const Case cases[] = {
      {canonical, {"txq-1", "r", "content", b3sum(canonical)}},
      {reordered, {"txq-1", "r", "content", b3sum(canonical)}},
      {unknown, {"txq-9", "r2", "future_kind", b3sum(unknown)}},
  };
  for (const auto& c : cases) {
    auto record = parse_segment_line(c.line);
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(segment_line_blake3(*record).value_or(""), c.want.blake3) << c.line;
    EXPECT_EQ(bundle_record_entry(*record).value_or({}), c.want) << c.line;
  }
}

TEST(BundleManifest, ReaderCases) {
  // This recipient has no custody key, and the cases expect it back without one, so reading must
  // not add a default to the output.
  const std::string rcp = R"({"id":"ssh-1","kind":"ssh","public_key":"pk","added_at":3})";
  // Each case gives a type, the text to read, and either the text written back or ERR with the
  // message. In the array form of age_ssh the outer array is the struct and the inner one its
  // recipients. The manifest's array form still needs a place for repo_id, hence the null in
  // fourth position, and its 11 elements count that field. Columns mark where reading stopped:
  // {"age_ssh":{}} misses its field at column 13, the inner closing brace, while "age" is refused
  // at column 5, its closing quote.
  testing::run_read_cases({
      {"BundleKeyMode", R"({"plaintext":null})", R"("plaintext")"},
      {"BundleKeyMode", R"("plaintext")", R"("plaintext")"},
      {"BundleKeyMode", R"("age_ssh")", "ERR invalid type: unit variant, expected struct variant"},
      {"BundleKeyMode", R"({"age_ssh":{"recipients":[]}})", R"({"age_ssh":{"recipients":[]}})"},
      {"BundleKeyMode", R"({"age_ssh":[[)" + rcp + "]]}",
       R"({"age_ssh":{"recipients":[)" + rcp + "]}}"},
      {"BundleKeyMode", R"({"age_ssh":{}})", "ERR missing field `recipients` at line 1 column 13"},
      {"BundleKeyMode", R"("age")",
       "ERR unknown variant `age`, expected `plaintext` or `age_ssh` at line 1 column 5"},
      {"BundleKeyMode", R"({"age_ssh":5})",
       "ERR invalid type: integer `5`, expected struct variant BundleKeyMode::AgeSsh at line 1 "
       "column 12"},
      {"BundleManifest",
       R"({"format":4,"bundle_id":"b","source_repo":"s","source_default_view":"p","exported_view":"v","exported_at":1,"exported_by":{"name":"a","email":"e","verify_key":"k"},"key_mode":"plaintext","realms":[]})",
       "ERR missing field `records` at line 1 column 199"},
      {"BundleManifest", R"([4,"b","s",null,"p","v",1,["a","e","k"],"plaintext",[],[]])",
       R"({"format":4,"bundle_id":"b","source_repo":"s","source_default_view":"p","exported_view":"v","exported_at":1,"exported_by":{"name":"a","email":"e","verify_key":"k"},"key_mode":"plaintext","realms":[],"records":[]})"},
      {"BundleManifest", "[]",
       "ERR invalid length 0, expected struct BundleManifest with 11 elements at line 1 column 2"},
      {"BundleRealmEntry", R"(["realm-1","n","public"])",
       R"({"id":"realm-1","name":"n","kind":"public"})"},
      {"BundleRealmEntry", "[]",
       "ERR invalid length 0, expected struct BundleRealmEntry with 3 elements at line 1 column 2"},
      {"BundleRecordEntry", "[]",
       "ERR invalid length 0, expected struct BundleRecordEntry with 4 elements at line 1 column "
       "2"},
  });
}

TEST(BundleManifest, FormatGate) {
  BundleManifest m = sample();
  EXPECT_TRUE(m.check_format().ok());
  // The direct neighbours of the accepted format, one older and one newer, must both be refused.
  for (std::uint32_t bad : {3u, 5u}) {
    m.format = bad;
    auto r = m.check_format();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::error_code(r.error()), ErrorCode::Unsupported);
    // rfind with position 0 can match at the start alone, so this is a prefix test; the wording
    // after "is" stays open.
    EXPECT_EQ(r.error().message().rfind("bundle format " + std::to_string(bad) + " is ", 0), 0u);
  }
}

}  // namespace
}  // namespace tessal_core::model

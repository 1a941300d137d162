/*
 * Checks writing and reading of JSON state files against a real scratch directory, comparing file
 * bytes, permission bits, directory listings and error texts. Writes go through write_json; reads
 * mostly start from text placed with platform::write_atomic, so that malformed documents can be
 * tried. Listing the whole directory after a write also reveals a temporary sibling left behind.
 * The document type passed to the templates, not the file name, decides whether owner-only mode
 * and the cutting of quoted values apply.
 */
#include "repo/store/state_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::slurp;

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with a mode such as 0600,
  // yet set-id and sticky bits would still show.
  return st.st_mode & 07777;
}

TEST(WriteJson, PrettyWithoutFinalNewlineAndNoTemporaryLeft) {
  ScratchDir dir;
  RepoConfig config;
  // The quotes in the name make the exact comparison below cover escaping as well.
  config.name = "demo \"quoted\"";
  config.created_at = 1700000000;
  config.default_view = "public";
  ASSERT_TRUE(write_json(dir / "config.json", config).ok());
  // repo_id is not set yet, and the expected text has no member for it, not even a null.
  EXPECT_EQ(slurp(dir / "config.json"),
            "{\n  \"format\": 4,\n  \"name\": \"demo \\\"quoted\\\"\",\n  \"created_at\": "
            "1700000000,\n  \"default_view\": \"public\"\n}");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"config.json"});

  // Replacing keeps nothing of the old file.
  config.repo_id = "repo-x";
  ASSERT_TRUE(write_json(dir / "config.json", config).ok());
  auto back = read_json<RepoConfig>(dir / "config.json");
  ASSERT_TRUE(back.ok()) << error_text(back.error());
  // Comparing the whole struct shows that the newly set repo_id and the fields written before it
  // survive the round trip.
  EXPECT_EQ(*back, config);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"config.json"});
}

TEST(WriteJson, SecretDocumentsAreOwnerOnly) {
  ScratchDir dir;
  // The umask belongs to the process and affects the modes of new files; fixing it at 022 makes
  // the expected 0644 independent of the environment the test runs in.
  const mode_t old_umask = ::umask(022);
  IdentityFile identity{"A", "a@example.invalid", "c2VlZA", "dmVyaWZ5"};
  ASSERT_TRUE(write_json(dir / "identity.json", identity).ok());
  ASSERT_TRUE(write_json(dir / "keychain.json", tessal_core::model::Keychain{}).ok());
  ASSERT_TRUE(write_json(dir / "config.json", RepoConfig{}).ok());
  ::umask(old_umask);
  // Under this umask an ordinary file comes out as 0644, so 0600 can only stem from the mode
  // chosen for secret documents.
  EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "keychain.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "config.json"), 0644u);
}

TEST(WriteJson, FailuresLeaveTheTargetAndNoTemporary) {
  ScratchDir dir;
  // The target is a non-empty directory: the rename fails and names the target.
  ASSERT_TRUE(platform::create_dir(dir / "config.json").ok());
  ASSERT_TRUE(write_json(dir / "config.json" / "inner.json", RepoConfig{}).ok());
  auto replaced = write_json(dir / "config.json", RepoConfig{});
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "failed to replace " + (dir / "config.json").string());
  // The rename is the last step of the write, so a temporary file existed by then; the listing
  // shows that it was removed on failure.
  EXPECT_EQ(dir.entries(), std::set<std::string>{"config.json"});

  // A text that is not UTF-8 fails before anything is written.
  RepoConfig bad;
  // The byte 0xff occurs nowhere in valid UTF-8, so serialising fails and write_atomic is not
  // reached.
  bad.name = "\xff";
  auto invalid = write_json(dir / "bad.json", bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"config.json"});
}

TEST(ReadJson, ReadAndParseFailuresNameThePath) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* message;  // then the path
    const char* cause;
  };
  // One case fails on reading, two on parsing: a complete document followed by a second one, and
  // an empty array, which is turned down for its length.
  const Case cases[] = {
      {"missing.json", nullptr, "failed to read ", "No such file or directory (os error 2)"},
      {"second.json", "{\"format\":4,\"name\":\"n\",\"created_at\":1,\"default_view\":\"v\"} {}",
       "failed to parse ", "trailing characters"},
      {"type.json", "[]", "failed to parse ", "invalid length 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      ASSERT_TRUE(platform::write_atomic(dir / c.name, c.content).ok());
    }
    auto read = read_json<RepoConfig>(dir / c.name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), std::string(c.message) + (dir / c.name).string());
    // Stops the test here when there is no cause, because the next check indexes the first one.
    ASSERT_FALSE(read.error().causes().empty());
    EXPECT_THAT(read.error().causes()[0], HasSubstr(c.cause));
    EXPECT_EQ(tessal_core::errors::error_code(read.error()), ErrorCode::Error);
  }
  // Trailing white space is allowed.
  ASSERT_TRUE(platform::write_atomic(dir / "ws.json",
                                     "{\"format\":4,\"name\":\"n\",\"created_at\":1,"
                                     "\"default_view\":\"v\"}\n\t ")
                  .ok());
  EXPECT_TRUE(read_json<RepoConfig>(dir / "ws.json").ok());
}

// The parser names the value it found in the wrong place; in a document holding keys that value
// may be a key, so it never reaches the message.
TEST(ReadJson, ParseErrorsOfSecretDocumentsQuoteNoValue) {
  ScratchDir dir;
  const std::string secret = "c2FvvvN5FJmdaEOxRAEkqlznqH";
  // One document has an array where verify_key takes a text, the other a text where added_at takes
  // another type; both parse as JSON and fail on the type.
  const std::pair<const char*, std::string> cases[] = {
      {"identity.json", "{\"name\":\"n\",\"email\":\"e\",\"signing_key\":\"k\",\"verify_key\":[\"" +
                            secret + "\\\"x\"]}"},
      {"keychain.json",
       "{\"realms\":{\"r\":{\"realm_id\":\"r\",\"realm_name\":\"n\",\"key\":\"k\","
       "\"added_at\":\"" +
           secret + "\"}}}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::write_atomic(dir / name, text).ok());
    // The two calls differ in their template argument, which selects the secret handling at
    // compile time; the conditional only picks the type that fits the case.
    const Error error = std::string(name) == "identity.json"
                            ? read_json<IdentityFile>(dir / name).error()
                            : read_json<Keychain>(dir / name).error();
    // The kind of error and its position must outlast the cutting, since they are what is left to
    // locate the fault with.
    EXPECT_THAT(error_text(error), HasSubstr("invalid type: "));
    EXPECT_THAT(error_text(error), HasSubstr(" at line 1 column "));
    EXPECT_THAT(error_text(error), ::testing::Not(HasSubstr(secret)));
  }
  // Other documents keep the value, which helps find the fault.
  ASSERT_TRUE(platform::write_atomic(dir / "config.json", "{\"format\":\"" + secret + "\"}").ok());
  // RepoConfig is not a secret document, so read_json skips without_quoted_values and the text
  // found in place of the format number stays in the message.
  EXPECT_THAT(error_text(read_json<RepoConfig>(dir / "config.json").error()), HasSubstr(secret));
}

}  // namespace
}  // namespace txq::repo

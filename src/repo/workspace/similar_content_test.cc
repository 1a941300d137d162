#include "repo/workspace/similar_content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/workspace/record.h"
#include "testing/workspace_test_util.h"

namespace txq::repo::testing {
namespace {

using tessal_core::model::RealmKind;

std::vector<std::uint8_t> line_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The measure is one-sided and by whole significant lines, weighed by length.
TEST(LineProfile, CarriesWhenHalfTheSourcesSignificantTextIsThere) {
  struct Case {
    const char* what;
    std::string source;
    std::string other;
    bool carried;
  };
  const std::string plan =
      "the plan, in three steps\nbuy the land by the river\nbuild before winter\n";
  const Case cases[] = {
      {"the same text", plan, plan, true},
      {"a line appended", plan, plan + "one more line\n", true},
      {"any amount appended", plan, plan + std::string(4000, 'x') + "\n", true},
      {"lines reordered and re-indented", plan,
       "  build before winter\n\tthe plan, in three steps\nbuy the land by the river  \n", true},
      {"two of three lines, CRLF endings", plan,
       "the plan, in three steps\r\nbuy the land by the river\r\nsomething else\r\n", true},
      {"one short line of three kept", plan, "build before winter\nnew\nnewer text here\n", false},
      {"lines edited inside", plan,
       "the plan, in four steps\nbuy the land by the lake\nbuild before winter\n", false},
      {"no significant line in the source", "}\nfi\n\n  \n", "}\nfi\n", false},
      {"only short lines shared", "}\nend\nsecret token one\n", "}\nend\npublic text\n", false},
      {"an empty source", "", "anything at all\n", false},
      {"a line that is only a prefix", "password=hunter2\n", "password=hunter\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineProfile(line_bytes(c.source)).carried_by(LineProfile(line_bytes(c.other))),
              c.carried)
        << c.what;
  }
  // One-sided: a long file that carries a short one is not carried by it.
  const std::string long_file = plan +
                                "a great deal of other text in this file\n"
                                "and more of it on a second line\nand a third line of it too\n";
  EXPECT_TRUE(LineProfile(line_bytes(plan)).carried_by(LineProfile(line_bytes(long_file))));
  EXPECT_FALSE(LineProfile(line_bytes(long_file)).carried_by(LineProfile(line_bytes(plan))));
}

class SimilarContent : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    secret_ = value_of(create_realm_with_kind(repo_, "secret", RealmKind::Private));
    write("secret/plan.txt", kPlan);
    ASSERT_TRUE(record({"secret/plan.txt"}, "secret").ok());
  }

  Result<Recorded> record(const std::vector<std::string>& rels,
                          std::optional<std::string_view> realm = std::nullopt,
                          RecordOptions options = {}) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& rel : rels) paths.push_back(file(rel));
    return record_paths_in_view_with_options(repo_, paths, realm, "m", options, std::nullopt);
  }

  static constexpr const char* kPlan =
      "the plan, in three steps\nbuy the land by the river\nbuild before the winter\n";
  tessal_core::model::RealmManifest secret_;
};

// A new file too large to hold is profiled as it is read, a line that straddles two of the pieces
// it is read in taken whole: one carrying the private file is refused as a file held whole is,
// one carrying too little of it records.
TEST_F(SimilarContent, AFileTooLargeToHoldIsProfiledAsItIsRead) {
  const auto large = [](const std::vector<std::string>& lines) {
    std::string text;
    for (int i = 0; text.size() < (1u << 20) - 100; ++i) {
      text += "filler line " + std::to_string(i) + "\n";
    }
    // The first carried line starts ten bytes before the first megabyte ends.
    text += std::string((1u << 20) - 10 - text.size() - 1, ' ') + "\n";
    for (const std::string& line : lines) text += line + "\n";
    for (int i = 0; text.size() <= kStreamedFileLength; ++i) {
      text += "more filler " + std::to_string(i) + "\n";
    }
    return text;
  };
  write("big.txt", large({"buy the land by the river", "the plan, in three steps"}));
  const std::string before = log_text();
  expect_error(record({"big.txt"}),
               "big.txt carries most of the lines of secret/plan.txt, which is tracked in realm "
               "secret (moved or copied, then edited); recording it into public would widen who "
               "can read it \u2014 record it explicitly with --realm public --force to move it "
               "deliberately, or use txq promote for a reviewed move",
               ErrorCode::Policy);
  EXPECT_EQ(log_text(), before);
  write("big.txt", large({"build before the winter"}));
  EXPECT_TRUE(record({"big.txt"}).ok());
}

// A private file moved or copied and then edited is refused for a wider realm, naming the file
// it came from; in its own realm, a local one, or forced, it records; status pairs the move.
TEST_F(SimilarContent, AnEditedMoveOrCopyOfAPrivateFileIsRefusedForAWiderRealm) {
  std::filesystem::rename(file("secret/plan.txt"), file("plan2.txt"));
  write("plan2.txt", std::string(kPlan) + "one more line\n");
  write("copy.txt", "# notes\nbuy the land by the river\nbuild before the winter\n");
  write("other.txt", "the plan, in three steps\nsomething else entirely\nand another line\n");

  const auto refusal = [](std::string_view path, std::string_view target) {
    return std::string(path) +
           " carries most of the lines of secret/plan.txt, which is tracked in realm secret "
           "(moved or copied, then edited); recording it into " +
           std::string(target) +
           " would widen who can read it \u2014 record it explicitly with "
           "--realm " +
           std::string(target) +
           " --force to move it deliberately, or use txq promote for a reviewed move";
  };
  const auto other = value_of(create_realm_with_kind(repo_, "other", RealmKind::Private));
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string_view> realm;
    std::string message;
  };
  const Case cases[] = {
      {{"plan2.txt"}, std::nullopt, refusal("plan2.txt", "public")},
      {{"secret/plan.txt", "plan2.txt"}, std::nullopt, refusal("plan2.txt", "public")},
      {{"copy.txt"}, std::nullopt, refusal("copy.txt", "public")},
      {{"copy.txt"}, "other", refusal("copy.txt", "other")},
  };
  const std::string before = log_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(record(c.paths, c.realm), c.message, ErrorCode::Policy);
  }
  expect_error(record_all(repo_, std::nullopt, "m", std::nullopt), refusal("copy.txt", "public"),
               ErrorCode::Policy);
  EXPECT_EQ(log_text(), before);

  const tessal_core::model::StatusReport shown = status();
  EXPECT_EQ(shown.renames,
            (std::vector<tessal_core::model::StatusRename>{{"secret/plan.txt", "plan2.txt"}}));

  // A file that shares less than half passes; so do the narrowing and the forced recordings.
  EXPECT_TRUE(record({"other.txt"}).ok());
  EXPECT_TRUE(record({"secret/plan.txt", "plan2.txt"}, "secret").ok());
  // A local realm has fewer readers than any other: into it, nothing widens; out of it again,
  // the same check holds.
  EXPECT_TRUE(record({"copy.txt"}, "local").ok());
  write("copy2.txt", "# notes\nbuy the land by the river\nbuild before the winter\nmore\n");
  expect_error(record({"copy2.txt"}, "secret"),
               "copy2.txt carries most of the lines of copy.txt, which is tracked in realm local "
               "(moved or copied, then edited); recording it into secret would widen who can "
               "read it \u2014 record it explicitly with --realm secret --force to move it "
               "deliberately, or use txq promote for a reviewed move",
               ErrorCode::Policy);
  write("pasted.txt", std::string(kPlan) + "pasted\n");
  EXPECT_TRUE(record({"pasted.txt"}, std::nullopt, {.force = true}).ok());
}

// Text the target's readers already read widens nothing: a private file that public holds too.
TEST_F(SimilarContent, TextPublicAlreadyHoldsPasses) {
  write("open.txt", "a public line of text\nand a second one\n");
  ASSERT_TRUE(record({"open.txt"}).ok());
  write("secret/open-copy.txt", "a public line of text\nand a second one\n");
  ASSERT_TRUE(record({"secret/open-copy.txt"}, "secret").ok());
  write("more.txt", "a public line of text\nand a second one\nand a third\n");
  EXPECT_TRUE(record({"more.txt"}).ok());
}

}  // namespace
}  // namespace txq::repo::testing

#include "cli/entry.h"

#include <gtest/gtest.h>

#include "cli/output.h"
#include "core_aliases.h"

namespace txq::cli {
namespace {

TEST(Entry, EveryCodeHasItsStatusAndName) {
  const char* names[] = {"error",  "usage", "not_found", "conflict",     "policy",
                         "locked", "busy",  "corrupt",   "verification", "unsupported"};
  for (int i = 0; i < tessal_core::errors::kErrorCodeCount; ++i) {
    Error e(static_cast<ErrorCode>(i), "boom");
    EXPECT_EQ(exit_status(e), i + 1);
    EXPECT_EQ(render_error_human(e), std::string("error[") + names[i] + "]: boom\n");
    EXPECT_EQ(render_error_json(e), std::string(R"({"error":{"code":")") + names[i] +
                                        R"(","exit_code":)" + std::to_string(i + 1) +
                                        R"(,"message":"boom","chain":[]}})" + "\n");
  }
}

TEST(Entry, CausesFollowTheMessage) {
  // A coded cause below an uncoded context gives the class; the context is the message.
  Error e = Error(ErrorCode::NotFound, "no such change \"x\"")
                .context("cleaning up after a failed import");
  EXPECT_EQ(exit_status(e), 3);
  EXPECT_EQ(render_error_human(e),
            "error[not_found]: cleaning up after a failed import\n"
            "caused by: no such change \"x\"\n");
  EXPECT_EQ(
      render_error_json(e),
      R"({"error":{"code":"not_found","exit_code":3,"message":"cleaning up after a failed import","chain":["no such change \"x\""]}})"
      "\n");
  Error plain = Error("inner").context("outer");
  EXPECT_EQ(exit_status(plain), 1);
}

// A path or name from a record, quoted in a message, cannot start a line of its own nor send the
// terminal a command; the JSON form keeps the text as it was.
TEST(Entry, HumanErrorsEscapeControlsInEveryLayer) {
  Error e = Error(ErrorCode::Corrupt, "content hash mismatch for a\nerror[ok]: b\x1b]52;c;x\x07")
                .context("failed to read \xe2\x80\xae.txt");
  EXPECT_EQ(render_error_human(e),
            "error[corrupt]: failed to read \\u{202e}.txt\n"
            "caused by: content hash mismatch for a\\nerror[ok]: b\\u{1b}]52;c;x\\u{7}\n");
  EXPECT_NE(render_error_json(e).find("a\\nerror[ok]: b\\u001b]52;c;x\\u0007"), std::string::npos)
      << render_error_json(e);
}

TEST(Entry, JsonErrorShowsBytesThatAreNotTextLossily) {
  Error e(ErrorCode::NotFound, "no file \xff");
  EXPECT_EQ(render_error_json(e),
            "{\"error\":{\"code\":\"not_found\",\"exit_code\":3,\"message\":\"no file "
            "\xef\xbf\xbd\",\"chain\":[]}}\n");
}

}  // namespace
}  // namespace txq::cli

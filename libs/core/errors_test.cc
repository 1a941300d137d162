/*
 * Checks the text forms of error codes, how code, message and system error number are picked out
 * of a layered error, and how the TRY macros carry a failure out of a function. Small helper
 * functions stand in for real callers of the macros.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace tessal_core::errors {
namespace {

TEST(ErrorCode, TextFormsInIndexOrder) {
  const char* expected[] = {"error",  "usage", "not_found", "conflict",     "policy",
                            "locked", "busy",  "corrupt",   "verification", "unsupported"};
  // Going through the codes by number catches an enum and a text table that have drifted out of
  // step.
  for (int i = 0; i < kErrorCodeCount; ++i) {
    EXPECT_EQ(error_code_text(static_cast<ErrorCode>(i)), expected[i]);
  }
  EXPECT_EQ(error_code_debug_name(ErrorCode::NotFound), "NotFound");
}

TEST(ErrorCode, ClassOfAnError) {
  struct Case {
    const char* name;
    Error error;
    ErrorCode want;
  };
  Error fs = Error::from_errno(2, "No such file or directory (os error 2)");
  // context() works only on an rvalue, so the shared `fs` is copied first with Error(fs). The rows
  // show that the outermost code wins and that layers without a code are passed over.
  Case cases[] = {
      {"plain message", Error("boom"), ErrorCode::Error},
      {"file-system error", fs, ErrorCode::Error},
      {"coded itself", Error(ErrorCode::Usage, "bad"), ErrorCode::Usage},
      {"busy over fs error", Error(fs).context(CodedError{ErrorCode::Busy, "held"}),
       ErrorCode::Busy},
      {"corrupt over locked", Error(ErrorCode::Locked, "no key").context(ErrorCode::Corrupt, "bad"),
       ErrorCode::Corrupt},
      {"coded deep in the chain",
       Error(ErrorCode::NotFound, "missing").context("outer").context("outermost"),
       ErrorCode::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code(c.error), c.want) << c.name;
}

TEST(Error, CodedContextKeepsCauseChain) {
  Error e = Error::from_errno(13, "Permission denied (os error 13)")
                .context(CodedError{ErrorCode::Busy, "another process holds the lock"});
  EXPECT_EQ(e.message(), "another process holds the lock");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "Permission denied (os error 13)");
  // The busy layer on the outside has number 0, so the search goes on to the inner layer's 13.
  EXPECT_EQ(e.os_errno(), 13);
}

TEST(CodedError, TextIsMessageAloneAndDebugNamesFields) {
  CodedError c{ErrorCode::NotFound, "unknown change \"x\""};
  EXPECT_EQ(Error(c).message(), "unknown change \"x\"");
  EXPECT_EQ(c.debug_string(),
            "CodedError { code: NotFound, message: \"unknown change \\\"x\\\"\" }");
}

// Both returns convert implicitly: an Error becomes a failure and an int becomes the value.
Result<int> parse_positive(int v) {
  if (v <= 0) return Error(ErrorCode::Usage, "not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure TRY returns from doubled itself, so the multiplication runs only with a positive
  // number.
  int x = TRY(parse_positive(v));
  return x * 2;
}

Status checked(int v) {
  TRY_CTX("checking value", parse_positive(v));
  return {};
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(error_code(bad.error()), ErrorCode::Usage);
  auto st = checked(0);
  ASSERT_FALSE(st.ok());
  // The added layer replaces the visible message but has no code, so the class still comes from
  // the Usage layer beneath it.
  EXPECT_EQ(st.error().message(), "checking value");
  EXPECT_EQ(error_code(st.error()), ErrorCode::Usage);
  EXPECT_TRUE(checked(3).ok());
}

}  // namespace
}  // namespace tessal_core::errors

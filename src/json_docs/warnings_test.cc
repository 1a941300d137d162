/*
 * Checks the exact warning text for no groups and for groups of two and three paths.
 */
#include "json_docs/warnings.h"

#include <gtest/gtest.h>

namespace txq::cli {
namespace {

TEST(CaseCollisionWarnings, OneLinePerGroup) {
  EXPECT_EQ(case_collision_warnings({}), "");
  // The bytes C3 84 are one UTF-8 letter and must come through unescaped.
  EXPECT_EQ(case_collision_warnings({{"README", "readme"}, {"A", "a", "\xC3\x84"}}),
            "warning: paths README, readme differ only by case; on a case-insensitive filesystem "
            "the last one written wins\n"
            "warning: paths A, a, \xC3\x84 differ only by case; on a case-insensitive filesystem "
            "the last one written wins\n");
}

}  // namespace
}  // namespace txq::cli

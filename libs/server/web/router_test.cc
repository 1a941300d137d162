/*
 * Checks the URL functions together with match_path: links built by the encoders are cut by
 * path_segments and matched against route patterns. The first test sends awkward values through
 * the round trip, and the second is a table of patterns and URLs with the expected verdict and one
 * expected parameter.
 */
#include "server/web/router.h"

#include <gtest/gtest.h>

namespace tessal_server::web {
namespace {

// A link the pages build for a value, requested and matched again, gives back the same value.
TEST(Router, EncodedParametersComeBackThroughTheMatcher) {
  const std::string values[] = {
      "plain-id", "sp ace",     "q?x=1",    "a#b",   "100%", "%41",       "a+b",
      "a;b&c",    "quote\"'<>", "\u00fcml", "a%2Fb", "..",   "tab\tnl\n", "~._-",
  };
  const std::string base = "/repo/repo-a/realm/realm-b";
  PathParams params;
  for (const std::string& value : values) {
    // The query behind the value shows that an encoded "?" stays in the segment while the real one
    // ends the path.
    const std::string url = base + "/change/" + encode_path_component(value) + "?page=2";
    ASSERT_TRUE(match_path("/repo/:repo/realm/:realm/change/:change", path_segments(url), params))
        << url;
    EXPECT_EQ(params["change"], value) << url;
    EXPECT_EQ(params["repo"], "repo-a");
    EXPECT_EQ(params["realm"], "realm-b");

    // With the value on both sides of a slash, "*path" has to join several decoded segments again;
    // for "a%2Fb" the literal "%2F" must survive beside real slashes.
    const std::string path = "dir/" + value + "/" + value;
    const std::string file_url = base + "/file/" + encode_path(path);
    ASSERT_TRUE(match_path("/repo/:repo/realm/:realm/file/*path", path_segments(file_url), params))
        << file_url;
    EXPECT_EQ(params["path"], path) << file_url;
  }
}

TEST(Router, MatchesLiteralsParametersAndTheRest) {
  struct Case {
    std::string pattern;
    std::string url;
    bool matches;
    std::string name;
    std::string value;
  };
  // Empty segments are dropped before matching, so a trailing slash makes no difference and
  // "/x/a//b/" gives the rest "a/b".
  const Case cases[] = {
      {"/", "/", true, "", ""},
      {"/", "/x", false, "", ""},
      {"/repo/:repo", "/repo/repo-a", true, "repo", "repo-a"},
      {"/repo/:repo", "/repo/repo-a/", true, "repo", "repo-a"},
      {"/repo/:repo", "/repo", false, "", ""},
      {"/repo/:repo", "/repo/repo-a/realm", false, "", ""},
      {"/repo/:repo", "/repos/repo-a", false, "", ""},
      // The ids keep their shape: a prefix alone, another kind, a byte outside the id alphabet.
      {"/repo/:repo", "/repo/repo-", false, "", ""},
      {"/repo/:repo", "/repo/realm-a", false, "", ""},
      {"/repo/:repo", "/repo/repo-a%2F..", false, "", ""},
      {"/repo/:repo/realm/:realm", "/repo/repo-a/realm/repo-b", false, "", ""},
      {"/repo/:repo/realm/:realm", "/repo/repo-a/realm/realm-b", true, "realm", "realm-b"},
      {"/x/:other", "/x/any thing", true, "other", "any thing"},
      {"/x/*rest", "/x", true, "rest", ""},
      {"/x/*rest", "/x/a//b/", true, "rest", "a/b"},
      {"/x/*rest", "/y/a", false, "", ""},
  };
  PathParams params;
  for (const Case& c : cases) {
    EXPECT_EQ(match_path(c.pattern, path_segments(c.url), params), c.matches)
        << c.pattern << " " << c.url;
    // Parameters are looked at just after a match that names one.
    if (c.matches && !c.name.empty()) {
      EXPECT_EQ(params[c.name], c.value) << c.url;
    }
  }
  // A name that none of the patterns binds reads as an empty string.
  EXPECT_EQ(params["never-named"], "");
}

}  // namespace
}  // namespace tessal_server::web

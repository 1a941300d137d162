/*
 * Holds the page helpers to exact expected text: escaping, the Html builder, dates, URL path
 * decoding, the layout and the Reply constructors. The table tests run input and expected output
 * through one loop and print the input on failure, so a broken row names itself. The Html test
 * builds part of its expected text with escape(), so it relies on the literal table that checks
 * escape() by itself. The tests share no state and can run in any order.
 */
#include "server/web/page.h"

#include <gtest/gtest.h>

#include "server/web/web_host.h"

namespace tessal_server::web {
namespace {

TEST(Page, EscapeReplacesEachSpecialCharacterOnce) {
  // Escaping is not idempotent: "&amp;" gains a second "amp;", so a value must be escaped exactly
  // once. The last row holds neighbours of the two replaced ranges, U+202A to U+202E and U+2066 to
  // U+2069, which must pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &quot;c&quot;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
      // Bidirectional controls would reorder what follows them: shown as their code points.
      {"evil\u202egnp.exe", "evil[U+202E]gnp.exe"},
      {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069",
       "[U+202A][U+202B][U+202C][U+202D] [U+2066][U+2067][U+2068][U+2069]"},
      {"\u2029\u202f\u2065 \u00e9", "\u2029\u202f\u2065 \u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape(in), out) << in;
}

// Every value goes into its hole escaped, by the same rule as escape(); only raw() passes markup.
TEST(Page, HtmlEscapesEveryValueUnlessAskedNotTo) {
  const std::string hostile = "\"><script>alert('x')</script>&";
  Html html;
  html.add("<a href=\"/r/{}\" title=\"{}\">{}</a>", hostile, std::string_view(hostile), "a<b");
  // The largest unsigned 64-bit value would print as -1 if it went through a signed type.
  html.add("{}{}|{}", raw("<br>"), std::uint64_t{18446744073709551615u}, -7);
  // Only an empty "{}" is a hole; the template's own text, braces around a word included, is
  // copied as it stands.
  html.add("no holes & {braces}");
  EXPECT_EQ(html.take(), "<a href=\"/r/" + escape(hostile) + "\" title=\"" + escape(hostile) +
                             "\">a&lt;b</a><br>18446744073709551615|-7no holes & {braces}");
  // A hole left empty or a value without a hole is a mistake of the page's own code.
  EXPECT_DEATH(Html().add("<p>{}</p>{}", "one"), "");
  // The death check runs in a child process, so the abort does not end the test run; the empty
  // pattern accepts whatever is printed.
  EXPECT_DEATH(Html().add("<p></p>", "one"), "");
}

TEST(Page, DateWithinAndBeyondItsBounds) {
  // Seconds round down to their day: -1 is 1969-12-31, where division towards zero would give
  // 1970-01-01. Years outside -9999 to 9999 give "?", and the sign counts towards the
  // four-character padding, hence "-001".
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {951782400, "2000-02-29"},
      {1700000000, "2023-11-14"},
      {253402300799, "9999-12-31"},
      {253402300800, "?"},
      {-62135596800, "0001-01-01"},
      {-62135596801, "0000-12-31"},
      {-62167219200, "0000-01-01"},
      {-62167219201, "-001-12-31"},
      {-62198755200, "-001-01-01"},
      {-377705116800, "-9999-01-01"},
      {-377705116801, "?"},
      {INT64_MIN, "?"},
      {INT64_MAX, "?"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(date(seconds), text) << seconds;
}

TEST(Page, PercentDecodeOfOneSegment) {
  // Malformed escapes and "+" stay as written. Bytes are judged as UTF-8 after decoding: C3 A9
  // together make one character, while a lone FF becomes U+FFFD. The NUL row needs the counted
  // constructor, since a literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb", "a/b"},     {"a%2fb", "a/b"},  {"100%", "100%"},
      {"%zz%4", "%zz%4"},   {"a+b", "a+b"},    {"%00", std::string(1, '\0')},
      {"%C3%A9", "\u00e9"}, {"%FF", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Page, PathSegmentsDropEmptyOnesAndTheQuery) {
  // The path is split before it is decoded, so "a%2Fb" stays one segment. A decoded ".." comes
  // back as an ordinary segment, not resolved.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/", {}},
      {"/repo//repo-a/", {"repo", "repo-a"}},
      {"/repo/repo-a?x=1/y", {"repo", "repo-a"}},
      {"/a%2Fb/c", {"a/b", "c"}},
      {"/%2e%2e/x", {"..", "x"}},
  };
  for (const auto& [url, segments] : cases) EXPECT_EQ(path_segments(url), segments) << url;
}

TEST(Page, LayoutEscapesTheTitleButNotTheBody) {
  std::string page = layout("<t>", "<p>body</p>");
  EXPECT_TRUE(page.starts_with(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>&lt;t&gt;</title><style>"));
  EXPECT_NE(page.find("</style></head><body><p>body</p><p class=\"muted\">txq-web \u2014 an "
                      "Tessal reference host."),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("knows.</p></body></html>"));
  // Pins the stylesheet's length in bytes, so an edit that changes its length must update this
  // number too.
  EXPECT_EQ(kStylesheet.size(), 2134u);
}

TEST(Page, Constructors) {
  Reply nf = Reply::not_found("no such page");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(nf.body, "no such page");

  Reply err = Reply::json_error(400, "bad \"thing\"");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.content_type, "application/json");
  EXPECT_EQ(err.body, "{\n  \"error\": \"bad \\\"thing\\\"\"\n}");

  // Browsers accept the "__Host-" prefix only on a Secure cookie, so the name changes along with
  // the flag. Max-Age is 14 days of 86400 seconds.
  EXPECT_EQ(*Reply::with_session(html_page("t", ""), "tok", true).set_cookie,
            "__Host-txq_session=tok; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=1209600");
  EXPECT_EQ(*Reply::with_session(html_page("t", ""), "tok", false).set_cookie,
            "txq_session=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=1209600");
  // The reply passed in already sets a session cookie: clearing must replace it, with Max-Age=0
  // making the browser drop it, and keep the 404 status.
  Reply cleared = Reply::with_cleared_session(Reply::with_session(nf, "tok", false));
  EXPECT_EQ(*cleared.set_cookie, "txq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(cleared.status, 404);
}

TEST(Page, ErrorPageCarriesTheWholeChain) {
  // context() puts its text in front of the earlier message, so the outermost context is read
  // first.
  Reply page = error_page(Error("inner").context("outer"));
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, "error: outer: inner");
}

}  // namespace
}  // namespace tessal_server::web

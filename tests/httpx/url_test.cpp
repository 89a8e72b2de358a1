/*
 * Checks the URL helpers against tables of inputs and wanted outputs: path cleaning,
 * percent-unescaping for paths and queries, query parsing that drops malformed pairs, splitting a
 * request target into path and raw query, and HTML escaping. Each case puts its input in the
 * failure message, so a broken row can be found at once.
 */
#include <gtest/gtest.h>

#include "httpx/url.h"

namespace zelk::httpx {
namespace {

TEST(Url, CleanPathKeepsTrailingSlashAndDropsDotSegments) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../a/./", "/a/"},
      {"/abc/def/../../g", "/g"},
      {"/a/.b/..c/", "/a/.b/..c/"},  // only whole "." and ".." elements count
      {"/%2e%2e/x", "/%2e%2e/x"},    // escaped dots are not dot segments
      {"/status", "/status"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Url, Unescape) {
  // A path keeps '+' as it is, while a query turns it into a space; hex digits are read in either
  // case.
  EXPECT_EQ(PathUnescape("a%41%2fb+c").value(), "aA/b+c");
  EXPECT_EQ(QueryUnescape("a%41%2fb+c").value(), "aA/b c");
  EXPECT_EQ(PathUnescape("%e2%80%A6").value(), "\xe2\x80\xa6");
  // Each bad input has a '%' that is not followed by two hex digits, and the whole string is
  // refused rather than partly decoded.
  for (const char* bad : {"%", "%4", "a%4", "%G1", "%1g", "%%41"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
}

TEST(Url, ParseQuerySkipsBadPairs) {
  // Pairs with ';' or a bad escape in key or value are dropped whole, empty segments from "&&"
  // vanish, a bare key gets an empty value, and repeats stay in order; Get gives the first.
  QueryValues q = ParseQuery("a=1&b=x+y&a=3&&k&semi=1;2&bad=%zz&%zz=1&e=&=v&c=%3D%26");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "3"}, {"k", ""}, {"e", ""}, {"", "v"}, {"c", "=&"}};
  EXPECT_EQ(q.pairs(), want);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Values("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(q.Has("k"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_TRUE(ParseQuery("").pairs().empty());
}

TEST(Url, SplitTarget) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
      {"/orderbook/zelk%2Fusdt", true, "/orderbook/zelk%2Fusdt", ""},
      {"/p?", true, "/p", ""},
      {"/p#frag", true, "/p", ""},
      {"//x", true, "//x", ""},
      {"http://host:8332/status?a=b", true, "/status", "a=b"},
      {"http://host", true, "", ""},
      {"*", false, "", ""},
      {"status", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a\x01", false, "", ""},
      {"/a\x7f", false, "", ""},
  };
  // An absolute-form target loses its scheme and authority, a fragment is dropped, and escapes in
  // the path stay undecoded.
  for (const auto& c : cases) {
    auto t = SplitTarget(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path) << c.in;
    EXPECT_EQ(t->raw_query, c.query) << c.in;
  }
}

TEST(Url, HtmlEscape) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace zelk::httpx

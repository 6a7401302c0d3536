/*
 * Runs tables of inputs through both escapers and both unescapers. Escaped text must match exactly
 * and decode back to the input, and malformed escapes must give the same error in path and query
 * form.
 */
#include "base/encoding/url.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(URLEscapeTest, Escape) {
  struct Case {
    std::string in, path, query;
  };
  // The long case shows the modes side by side: "&=+:@$" stay in a path but are escaped in a
  // query, and the three UTF-8 bytes e2 98 ba become %E2%98%BA. The last case passes a length
  // because its first byte is NUL, which would end a plain literal.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"abc+def", "abc+def", "abc%2Bdef"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"one two", "one%20two", "one+two"},
      {"10%", "10%25", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%"
       "2A%2C%3B"},
      {"-_.~Zz09", "-_.~Zz09", "-_.~Zz09"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
}

TEST(URLEscapeTest, Unescape) {
  struct Case {
    std::string in, path, query, error;  // error: for both
  };
  // An empty error marks a case that must succeed. Only "a+b%20c" decodes differently by mode, and
  // "%zzzzz" shows that the message quotes three bytes at most.
  const Case cases[] = {
      {"1%41%42%43", "1ABC", "1ABC", ""},
      {"%4a%6F", "Jo", "Jo", ""},
      {"a+b%20c", "a+b c", "a b c", ""},
      {"%2B", "+", "+", ""},
      {"%", "", "", "invalid URL escape \"%\""},
      {"%a", "", "", "invalid URL escape \"%a\""},
      {"123%45%6", "", "", "invalid URL escape \"%6\""},
      {"%zzzzz", "", "", "invalid URL escape \"%zz\""},
      {"a%g1", "", "", "invalid URL escape \"%g1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = PathUnescape(c.in);
    auto query = QueryUnescape(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(path.has_value() && query.has_value());
      EXPECT_EQ(*path, c.path);
      EXPECT_EQ(*query, c.query);
    } else {
      ASSERT_FALSE(path.has_value() || query.has_value());
      EXPECT_EQ(path.error().Text(), c.error);
      EXPECT_EQ(query.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace base

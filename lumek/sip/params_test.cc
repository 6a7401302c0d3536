#include "lumek/sip/params.h"

#include <gtest/gtest.h>

namespace lumek::sip {
namespace {

TEST(HeaderParamsTest, Lookups) {
  HeaderParams p = NewParams();
  p.Add("tag", "a").Add("rport", "").Add("x", "1");
  p.Add("tag", "b");  // replaces in place
  EXPECT_EQ(p.ToString(';'), "tag=b;rport;x=1");
  EXPECT_EQ(p.Get("tag"), std::make_pair(std::string_view("b"), true));
  EXPECT_FALSE(p.Get("TAG").second);
  EXPECT_EQ(p.GetOr("rport", "5060"), "");
  EXPECT_EQ(p.GetOr("missing", "5060"), "5060");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"tag", "rport", "x"}));
  EXPECT_EQ(p.Items().at("x"), "1");
  p.Remove("rport").Remove("absent");
  EXPECT_EQ(p.ToString(';'), "tag=b;x=1");
  EXPECT_EQ(p.Length(), 2u);
  HeaderParams c = p.Clone();
  c.Add("x", "2");
  EXPECT_EQ(p.Get("x").first, "1");
}

TEST(HeaderParamsTest, Equals) {
  HeaderParams a, b, c, empty;
  a.Add("a", "1").Add("b", "2");
  b.Add("b", "2").Add("a", "1");
  c.Add("a", "1");
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  EXPECT_FALSE(c.Equals(a));
  EXPECT_TRUE(empty.Equals(HeaderParams()));
}

TEST(HeaderParamsTest, TextForm) {
  struct Case {
    std::string value;
    char sep;
    std::string want;
  };
  const Case cases[] = {
      {"z9hG4bK.abc", ';', "p=z9hG4bK.abc"},
      {"a b", ';', "p=\"a b\""},
      {"a\tb", ';', "p=\"a\tb\""},
      {"a;b", ';', "p=\"a;b\""},
      {"a,b", ';', "p=\"a,b\""},
      {"a&b", ';', "p=a&b"},
      {"a&b", '&', "p=\"a&b\""},
      {"x=y", ';', "p=x=y"},
      {"2001:db8::1", ';', "p=2001:db8::1"},
      // Values that already are quoted strings are never quoted twice.
      {"\"<urn:uuid:f81d4fae>\"", ';', "p=\"<urn:uuid:f81d4fae>\""},
      {"\"a b\"", ';', "p=\"a b\""},
      {"\"a\\\"b\"", ';', "p=\"a\\\"b\""},
      // A quote inside a value is escaped once; an escape pair already there stays.
      {"a\"b", ';', "p=\"a\\\"b\""},
      {"a\\\"b c", ';', "p=\"a\\\"b c\""},
  };
  for (const auto& c : cases) {
    HeaderParams p;
    p.Add("p", c.value);
    EXPECT_EQ(p.ToString(c.sep), c.want) << c.value;
  }
  HeaderParams p;
  p.Add("a", "1").Add("b", "");
  EXPECT_EQ(p.String(), "a=1&b");
  EXPECT_EQ(HeaderParams().ToString(';'), "");
}

}  // namespace
}  // namespace lumek::sip

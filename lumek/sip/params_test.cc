#include "lumek/sip/params.h"

#include <gtest/gtest.h>

#include <utility>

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

// A list never split is written from its text where that is what its pairs give; the result
// must be the same as writing the split pairs, whatever the text.
TEST(HeaderParamsTest, UnsplitListsWriteAsTheirPairs) {
  const std::string texts[] = {
      "branch=z9hG4bK-524287-1---a1b2;rport",
      "tag=9759SIPpTag001",
      ";tag=9759SIPpTag001",  // a name-addr's list keeps the ";" after the ">"
      ";;tag=1",              //
      "lr",
      "transport=tls;lr;ob",
      "maddr=[2001:db8::1];x=%41",
      "a=1;a=2",            // a repeated name keeps the later value in its first place
      "a=1;b;a",            //
      "a=",                 // an empty value is written as a flag
      "a;;b",               // an empty pair
      " a = b ;c",          // blanks
      "a=\"x y\";b",        // a quoted value
      "a=x=y",              // a second "="
      "a,b;c",              //
      "a&b=1&c",            // "&" inside a ";" list, the separator of URI headers
      "a?b",                //
      "",                   //
      "a;b;c;d;e;f;g;h;i",  // more pairs than the check looks at
  };
  const std::pair<ParamSyntax, char> kinds[] = {{ParamSyntax::uriParams, ';'},
                                                {ParamSyntax::uriHeaders, '&'},
                                                {ParamSyntax::viaParams, ';'},
                                                {ParamSyntax::nameAddr, ';'},
                                                {ParamSyntax::uriHeaders, ';'}};
  for (const auto& text : texts) {
    for (auto [syntax, sep] : kinds) {
      for (bool inUri : {false, true}) {
        HeaderParams lazy, split, ref;
        lazy.setLazy(text, syntax);
        split.setLazy(text, syntax);
        for (const HeaderKV& kv : split.Pairs()) ref.Add(kv.K, kv.V);  // written pair by pair
        const HeaderParams copy = split;
        std::string want = "<";
        ref.writeAfter('>', sep, want, inUri);
        for (const HeaderParams* p : {&std::as_const(lazy), &std::as_const(split), &copy}) {
          std::string got = "<";
          p->writeAfter('>', sep, got, inUri);
          EXPECT_EQ(got, want) << text << " syntax " << int(syntax) << " sep " << sep;
          got.clear();
          p->writeParams(sep, got, inUri);
          EXPECT_EQ("<>" + got, want.size() > 1 ? "<>" + want.substr(2) : "<>")
              << text << " syntax " << int(syntax) << " sep " << sep;
        }
      }
    }
  }
}

TEST(HeaderParamsTest, MayHaveNamePrefix) {
  // Unsplit, the text answers (a value holding the prefix may give a false yes); split, the
  // names do, exactly.
  const struct {
    const char* text;
    bool unsplit, split;
  } cases[] = {
      {"lr;ft=abc", false, false},
      {"PN-Provider=apns;lr", true, true},
      {"lr;x=pn-1", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    HeaderParams p;
    p.setLazy(c.text, ParamSyntax::uriParams);
    EXPECT_EQ(p.MayHaveNamePrefix("pn-"), c.unsplit) << c.text;
    (void)p.Pairs();  // splits the list
    EXPECT_EQ(p.MayHaveNamePrefix("pn-"), c.split) << c.text;
  }
  HeaderParams letters;  // a prefix that ends in a letter
  letters.setLazy("x;Ab=1", ParamSyntax::uriParams);
  EXPECT_TRUE(letters.MayHaveNamePrefix("ab"));
  EXPECT_FALSE(letters.MayHaveNamePrefix("ac"));
  HeaderParams added;
  added.Add("pn-prid", "T");
  EXPECT_TRUE(added.MayHaveNamePrefix("pn-"));
}

// A change ends writing the parsed text: the list is written from its pairs again.
TEST(HeaderParamsTest, ChangedListsWriteTheirPairs) {
  HeaderParams added, removed, detached;
  std::string text = "tag=a;x=1";
  added.setLazy(text, ParamSyntax::nameAddr);
  added.Add("tag", "b");
  EXPECT_EQ(added.ToString(';'), "tag=b;x=1");
  removed.setLazy(text, ParamSyntax::nameAddr);
  EXPECT_EQ(removed.Get("x").first, "1");
  removed.Remove("x");
  EXPECT_EQ(removed.ToString(';'), "tag=a");
  HeaderParams copy = removed;
  EXPECT_EQ(copy.ToString(';'), "tag=a");
  detached.setLazy(text, ParamSyntax::nameAddr);
  (void)detached.Length();
  detached.detach();
  text.assign(text.size(), '#');  // the parsed bytes are gone
  EXPECT_EQ(detached.ToString(';'), "tag=a;x=1");
}

}  // namespace
}  // namespace lumek::sip

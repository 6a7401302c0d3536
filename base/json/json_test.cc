/*
 * Compares the writer's and encoder's output with literal text, so a changed space, escape or
 * digit fails. The string and float tests call the append functions directly, the encode tests
 * send one shared sample through both layouts, and the writer tests drive Writer call by call. The
 * last test goes the other way, from text through Parse to values.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/parse.h"

namespace base::json {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(JSONStringTest, EscapesAsGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view want_no_html;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6),
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      // Line and paragraph separators are escaped whatever the HTML setting.
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")", R"("x\u2028y\u2029z")"},
      // Valid multi-byte text stays as it is.
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
      // Each invalid byte on its own: a stray continuation, a truncated sequence, an overlong
      // form, a surrogate, a value above U+10FFFF, and 0xFF.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff\xe2\x82\xac", R"("\ufffd€")", R"("\ufffd€")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(c.in), c.want) << c.in;
    EXPECT_EQ(Str(c.in, false), c.want_no_html) << c.in;
  }
}

TEST(JSONFloatTest, GoFormat) {
  struct Case {
    double in;
    std::string_view want;
  };
  // 1e20 and 1e21, and 1e-6 and 1e-7, stand on either side of the switches to exponent form.
  // 123456789012345678901 is written as the 17 digits 12345678901234568 and four zeros that fill
  // its 21 places.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  // Nothing may be appended on failure: the log handler, for one, then puts its own string in that
  // place.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendFloat(out, bad));
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(UnsupportedFloat(std::nan("")).Text(), "json: unsupported value: NaN");
  EXPECT_EQ(UnsupportedFloat(-INFINITY).Text(), "json: unsupported value: -Inf");
}

// Holds a member of each kind of Value. The smallest int64 is built by a subtraction because
// 9223372036854775808 does not fit a long long before the minus is applied.
Value Sample() {
  Value v = Value::MakeObject();
  v.Add("name", "a<b")
      .Add("n", -9223372036854775807LL - 1)
      .Add("u", uint64_t{18446744073709551615ULL})
      .Add("f", 2.5)
      .Add("ok", true)
      .Add("none", nullptr)
      .Add("empty_obj", Value::MakeObject())
      .Add("empty_arr", Value::MakeArray())
      .Add("list", Value::Array{1, "two", Value::Array{}, Value::Object{{"k", 3}}});
  return v;
}

TEST(JSONEncodeTest, CompactKeepsMemberOrder) {
  auto got = Encode(Sample());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"name":"a\u003cb","n":-9223372036854775808,"u":18446744073709551615,"f":2.5,)"
            R"("ok":true,"none":null,"empty_obj":{},"empty_arr":[],"list":[1,"two",[],{"k":3}]})");
  EXPECT_EQ(*Encode(Value("<&>"), {.escape_html = false}), R"("<&>")");
}

TEST(JSONEncodeTest, IndentedLikeMarshalIndent) {
  auto got = Encode(Sample(), {.indent = true});
  ASSERT_TRUE(got.has_value());
  // The line breaks and spaces of the literal are part of the expectation; no newline follows the
  // last brace.
  EXPECT_EQ(*got, R"({
  "name": "a\u003cb",
  "n": -9223372036854775808,
  "u": 18446744073709551615,
  "f": 2.5,
  "ok": true,
  "none": null,
  "empty_obj": {},
  "empty_arr": [],
  "list": [
    1,
    "two",
    [],
    {
      "k": 3
    }
  ]
})");
  EXPECT_EQ(*Encode(Value::MakeArray(), {.indent = true}), "[]");
  EXPECT_EQ(*Encode(Value(7), {.indent = true}), "7");
}

TEST(JSONEncodeTest, NonFiniteFloatIsAnError) {
  // Add returns a reference to the temporary object, so v must be a Value that copies it; a
  // reference here would dangle after the statement.
  Value v = Value::MakeObject().Add("a", 1).Add("f", std::nan(""));
  auto got = Encode(v);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
}

TEST(JSONWriterTest, StreamingAndMisuse) {
  Writer w;
  w.BeginObject().Key("a").BeginArray().Int(1).Uint(2).Double(0.5).Bool(false).Null().EndArray();
  w.Key("s").String("x").EndObject();
  EXPECT_EQ(*w.Take(), R"({"a":[1,2,0.5,false,null],"s":"x"})");

  // Each misuse gets its own Writer, so no state carries over from the case before. The third one
  // closes an object while a key still waits for its value.
  EXPECT_THROW(Writer().BeginObject().Int(1), std::logic_error);   // value without key
  EXPECT_THROW(Writer().BeginArray().Key("k"), std::logic_error);  // key in an array
  EXPECT_THROW(Writer().BeginObject().Key("k").EndObject(), std::logic_error);
  EXPECT_THROW(Writer().BeginArray().EndObject(), std::logic_error);
  EXPECT_THROW(Writer().Int(1).Int(2), std::logic_error);        // two top-level values
  EXPECT_THROW(Writer().BeginArray().Take(), std::logic_error);  // unfinished
}

TEST(JSONWriterTest, RawIsRelaidAndChecked) {
  struct Case {
    std::string_view raw;
    Options opts;
    std::string_view want;  // empty: invalid
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2.50 , -0e5 ] , "b" : { } , "c":"<\u0041>" } )",
       {},
       R"({"x":{"a":[1,2.50,-0e5],"b":{},"c":"\u003c\u0041\u003e"}})"},
      {R"({"c":"<&>"})", {.escape_html = false}, R"({"x":{"c":"<&>"}})"},
      {"\"a\u2028b\"", {}, R"({"x":"a\u2028b"})"},
      {R"({"a":[1,{"b":null}],"e":[]})",
       {.indent = true},
       "{\n  \"x\": {\n    \"a\": [\n      1,\n      {\n        \"b\": null\n      }\n    ],\n"
       "    \"e\": []\n  }\n}"},
      {"true", {}, R"({"x":true})"},
      {"", {}, ""},
      {"{", {}, ""},
      {R"({"a" 1})", {}, ""},
      {R"([1,])", {}, ""},
      {"01", {}, ""},
      {"1.", {}, ""},
      {"tru", {}, ""},
      {"\"a\nb\"", {}, ""},
      {R"("\x")", {}, ""},
      {"1 2", {}, ""},
  };
  for (const Case& c : cases) {
    Writer w(c.opts);
    w.BeginObject().Key("x").Raw(c.raw).EndObject();
    auto got = w.Take();
    // Valid input gives at least the wrapping object, so an empty want is free to mean invalid.
    // The writer must then hold null for the whole raw value, even for input such as [1,] that
    // goes wrong only near its end.
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(w.str(), R"({"x":null})") << c.raw;
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JSONParseTest, ReplacesWhatGoReplaces) {
  auto v =
      Parse("{\"a\":\"x\xff\",\"b\":\"\\ud800z\",\"c\":\"\\ud83d\\ude00\",\"d\":\"\\\\ud800\"}");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ((*v)["a"], "x\xEF\xBF\xBD");
  EXPECT_EQ((*v)["b"], "\xEF\xBF\xBDz");
  EXPECT_EQ((*v)["c"], "😀");
  EXPECT_EQ((*v)["d"], "\\ud800");  // an escaped backslash, not an escape

  for (std::string_view bad : {"", "{", R"({"a":1} x)", "[1,]"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace base::json

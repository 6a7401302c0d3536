/*
 * Checks parsing, formatting and quoting against tables of inputs with the exact values or texts
 * expected. The integer error table goes further than the text: it also looks for the sentinel and
 * the NumError detail, since callers can test an error in those ways as well. Expected messages
 * for booleans and floats are put together with Quote, whose own output is pinned by the last
 * test. The tests share no state and can run in any order.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace base {
namespace {

TEST(ParseIntTest, Values) {
  struct Case {
    std::string_view s;
    int base, bits;
    int64_t want;
  };
  // The pairs at the limits show that the negative side reaches one further, 127 and -128 in 8
  // bits. In base 36 'z' is 35, so "zz" is 35 * 36 + 35 = 1295. A bit size of 0 stands for 64.
  const Case cases[] = {
      {"0", 10, 64, 0},
      {"-0", 10, 64, 0},
      {"+42", 10, 64, 42},
      {"-42", 10, 64, -42},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min()},
      {"127", 10, 8, 127},
      {"-128", 10, 8, -128},
      {"0x1F", 0, 64, 31},
      {"-0X1f", 0, 64, -31},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"0", 0, 64, 0},
      {"1_000_000", 0, 64, 1000000},
      {"0x_1f", 0, 64, 31},
      {"zz", 36, 64, 1295},
      {"ff", 16, 0, 255},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.s, c.base, c.bits);
    // The message is evaluated only on failure, so error() is not called on a result that holds a
    // value.
    ASSERT_TRUE(got.has_value()) << c.s << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.s;
  }
}

// Atoi reads up to 18 digits directly and longer numbers digit by digit: both give one result.
TEST(AtoiTest, ValuesEitherSideOfTheShortForm) {
  // 999999999999999999 has 18 digits, the most the direct path takes. The int64_t limits have 19
  // and go through ParseUnsigned, where the lowest value also needs the unsigned negation.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5060", 5060},
      {"007", 7},
      {"-999999999999999999", -999999999999999999},
      {"999999999999999999", 999999999999999999},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [s, want] : cases) {
    auto got = Atoi(s);
    ASSERT_TRUE(got.has_value()) << s << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << s;
  }
}

TEST(ParseUintTest, Values) {
  struct Case {
    std::string_view s;
    int base, bits;
    uint64_t want;
  };
  // "0755" in base 0 is octal, as is the C++ literal it is compared with. The two largest values
  // fill all 64 bits, so one more digit or a larger last digit would not fit.
  const Case cases[] = {
      {"18446744073709551615", 10, 64, std::numeric_limits<uint64_t>::max()},
      {"0xFFFFFFFFFFFFFFFF", 0, 64, std::numeric_limits<uint64_t>::max()},
      {"255", 10, 8, 255},
      {"0755", 0, 32, 0755},
      {"101", 2, 64, 5},
  };
  for (const auto& c : cases) {
    auto got = ParseUint(c.s, c.base, c.bits);
    ASSERT_TRUE(got.has_value()) << c.s << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.s;
  }
}

// Names the function a row calls; ParseInt and ParseUint return different types, so a plain
// function pointer would not serve them all.
enum class Fn { kInt, kUint, kAtoi };

TEST(ParseIntTest, ErrorsCarryGoTextSentinelAndDetail) {
  struct Case {
    Fn fn;
    std::string_view s;
    int base, bits;
    std::string_view text;
    // True when ErrRange is the expected reason, false for ErrSyntax; the other sentinel must then
    // not match.
    bool range;
  };
  // "08" fails because the leading 0 selects octal and 8 is not an octal digit. "1_000" fails in
  // Atoi because underscores need base 0, and "1__0", "_10" and "10_" fail there because a '_'
  // lacks a digit on one side.
  const Case cases[] = {
      {Fn::kUint, "70abc", 10, 64, "strconv.ParseUint: parsing \"70abc\": invalid syntax", false},
      {Fn::kAtoi, "99999999999999999999", 10, 64,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range", true},
      {Fn::kInt, "", 10, 64, "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {Fn::kAtoi, "", 10, 64, "strconv.Atoi: parsing \"\": invalid syntax", false},
      {Fn::kAtoi, "+", 10, 64, "strconv.Atoi: parsing \"+\": invalid syntax", false},
      {Fn::kAtoi, " 1", 10, 64, "strconv.Atoi: parsing \" 1\": invalid syntax", false},
      {Fn::kAtoi, "1_000", 10, 64, "strconv.Atoi: parsing \"1_000\": invalid syntax", false},
      {Fn::kAtoi, "0x10", 10, 64, "strconv.Atoi: parsing \"0x10\": invalid syntax", false},
      {Fn::kInt, "9223372036854775808", 10, 64,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", true},
      {Fn::kInt, "-9223372036854775809", 10, 64,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range", true},
      {Fn::kInt, "128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range", true},
      {Fn::kInt, "-129", 10, 8, "strconv.ParseInt: parsing \"-129\": value out of range", true},
      {Fn::kInt, "-12a", 10, 64, "strconv.ParseInt: parsing \"-12a\": invalid syntax", false},
      {Fn::kInt, "08", 0, 64, "strconv.ParseInt: parsing \"08\": invalid syntax", false},
      {Fn::kInt, "0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax", false},
      {Fn::kInt, "1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax", false},
      {Fn::kInt, "_10", 0, 64, "strconv.ParseInt: parsing \"_10\": invalid syntax", false},
      {Fn::kInt, "10_", 0, 64, "strconv.ParseInt: parsing \"10_\": invalid syntax", false},
      {Fn::kUint, "-1", 10, 64, "strconv.ParseUint: parsing \"-1\": invalid syntax", false},
      {Fn::kUint, "+1", 10, 64, "strconv.ParseUint: parsing \"+1\": invalid syntax", false},
      {Fn::kUint, "256", 10, 8, "strconv.ParseUint: parsing \"256\": value out of range", true},
      {Fn::kUint, "18446744073709551616", 10, 64,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", true},
      {Fn::kUint, "\xff", 10, 64, "strconv.ParseUint: parsing \"\\xff\": invalid syntax", false},
  };
  for (const auto& c : cases) {
    // Generic because the results differ in type. A success becomes an empty Error, which the
    // assertion after the switch turns into a failure.
    auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
    Error err;
    switch (c.fn) {
      case Fn::kInt:
        err = errOf(ParseInt(c.s, c.base, c.bits));
        break;
      case Fn::kUint:
        err = errOf(ParseUint(c.s, c.base, c.bits));
        break;
      case Fn::kAtoi:
        err = errOf(Atoi(c.s));
        break;
    }
    // Stops the test here, before the detail of an error that does not exist is read.
    ASSERT_TRUE(err) << c.s;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(Is(err, ErrRange), c.range) << c.s;
    EXPECT_EQ(Is(err, ErrSyntax), !c.range) << c.s;
    const NumError* ne = As<NumError>(err);
    ASSERT_NE(ne, nullptr);
    // The detail keeps the input as given, with its sign, though parsing removed it.
    EXPECT_EQ(ne->Num, c.s);
    EXPECT_EQ(ne->Err, c.range ? ErrRange : ErrSyntax);
  }
  EXPECT_EQ(As<NumError>(Atoi("x").error())->Func, "Atoi");
  // A bad base or bit size has a reason of its own instead of a sentinel, so these are checked by
  // their text.
  EXPECT_EQ(ParseInt("1", 1, 64).error().Text(), "strconv.ParseInt: parsing \"1\": invalid base 1");
  EXPECT_EQ(ParseUint("1", 10, 65).error().Text(),
            "strconv.ParseUint: parsing \"1\": invalid bit size 65");
}

TEST(ParseBoolTest, GoAcceptedSet) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(s), true) << s;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(s), false) << s;
  }
  // Only the listed spellings count: there is no case folding, so "tRUE" fails, and no trimming,
  // so " true" does too.
  for (std::string_view s : {"", "yes", "tRUE", "TRue", " true", "2"}) {
    auto got = ParseBool(s);
    ASSERT_FALSE(got.has_value()) << s;
    EXPECT_EQ(got.error().Text(), "strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
}

TEST(ParseFloatTest, GoForms) {
  struct Case {
    const char* in;
    double want;
  } ok[] = {{"5", 5},  {"2.5", 2.5},   {"+0.5", 0.5}, {"-1e3", -1000},   {".5", 0.5},
            {"5.", 5}, {"0x1.8p1", 3}, {"1e-400", 0}, {"Inf", INFINITY}, {"-infinity", -INFINITY}};
  // "0x1.8p1" is 1.5 * 2 = 3. "1e-400" lies below the smallest double and gives 0 without an
  // error, while the same distance the other way, "1e400", fails further down.
  for (const auto& c : ok) {
    auto v = ParseFloat(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // NaN is not equal to itself, so it cannot stand in the table compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // These fail in different places: "--1" has a second sign where a digit must be, "0x10" lacks
  // the 'p' exponent, and "infx" is no spelling of infinity and does not start with a digit.
  for (const char* bad : {"", "fast", "1e", "0x10", "--1", "1,5", "infx", " 1", "."}) {
    auto v = ParseFloat(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(Is(v.error(), ErrSyntax)) << bad;
    EXPECT_EQ(v.error().Text(), "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
  auto big = ParseFloat("1e400");
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrRange));
}

TEST(ItoaTest, Extremes) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-17), "-17");
  // The longest result, 20 characters, and a value whose magnitude does not fit int64_t.
  EXPECT_EQ(Itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(FormatFloatTest, GoForms) {
  struct Case {
    double f;
    char fmt;
    int prec, bits;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 2.5 with 'g' and prec 0 is raised to one significant digit, and the tie goes to the even
  // digit, giving "2". 123456 with prec 3 has exponent 5, at or above the precision, so it takes
  // the exponent form. 1.0 / 3 appears with both bit sizes because the float needs fewer digits to
  // read back.
  const Case cases[] = {
      // Shortest 'g', as %v prints.
      {1000, 'g', -1, 64, "1000"},
      {2.5, 'g', -1, 64, "2.5"},
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {1798761599, 'g', -1, 64, "1.798761599e+09"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0.1, 'g', -1, 64, "0.1"},
      {0.1, 'g', -1, 32, "0.1"},
      {1.0 / 3, 'g', -1, 64, "0.3333333333333333"},
      {1.0 / 3, 'g', -1, 32, "0.33333334"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1e100, 'g', -1, 64, "1e+100"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
      // Fixed precision 'g' drops trailing zeros.
      {100, 'g', 5, 64, "100"},
      {1, 'g', 3, 64, "1"},
      {123456, 'g', 3, 64, "1.23e+05"},
      {0.000012345, 'g', 2, 64, "1.2e-05"},
      {2.5, 'g', 0, 64, "2"},
      // 'e'
      {1e6, 'e', -1, 64, "1e+06"},
      {1234.5678, 'e', 2, 64, "1.23e+03"},
      {0, 'e', 3, 64, "0.000e+00"},
      {1e-300, 'e', -1, 64, "1e-300"},
      // 'f'
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {0.000001, 'f', -1, 64, "0.000001"},
      {2.5, 'f', -1, 64, "2.5"},
      {2.5, 'f', 0, 64, "2"},
      {3.14159, 'f', 2, 64, "3.14"},
      {-1.005, 'f', 2, 64, "-1.00"},  // 1.005 is below the midpoint in binary
      {0.5, 'f', 3, 64, "0.500"},
  };
  for (const auto& c : cases) {
    // Compares text, not values, so the sign of -0 and each padded zero count.
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want)
        << c.f << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
}

TEST(QuoteTest, GoEscapes) {
  struct Case {
    std::string_view in, want;
  };
  // The row with "\x00" gives its length, as a view made from the bare literal would end at the
  // zero byte. Raw strings hold the expected backslashes as they are; the rows whose characters
  // come back unescaped use ordinary literals for their UTF-8 bytes. In "a\xc3" the cut-off
  // sequence costs only its own byte, and the 'a' before it is kept.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

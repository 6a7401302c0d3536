/*
 * Checks duration formatting and parsing against tables of values and texts written out by hand,
 * then against each other. The formatting table compares whole strings, and the parsing tables
 * split accepted texts from refused ones, with the exact error text expected for the latter. The
 * extremes of int64_t run through the tests, because a duration is held as a signed 64-bit count
 * of nanoseconds. The round trip at the end feeds the formatter's output to the parser, so it
 * depends on both.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace base {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDurationTest, GoForms) {
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // Zero has a form of its own, "0s". Below one second the unit shrinks to ns, µs or ms, while
  // from one minute up the smaller units stay even when zero, as in "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {500ms, "500ms"},
      {1100us, "1.1ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {-5s, "-5s"},
      {-1500ns, "-1.5µs"},
      {1min, "1m0s"},
      {10min, "10m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {24h, "24h0m0s"},
      {8760h, "8760h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDurationTest, Values) {
  struct Case {
    std::string_view s;
    nanoseconds want;
  };
  // The magnitude of kMin, 9223372036854775808, is one more than an int64_t can hold as a positive
  // number, so the parser must accept it with a minus sign and refuse it without one.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2µs", 2us},
      {"2\xce\xbcs", 2us},  // Greek small letter mu
      {"1ns", 1ns},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},  // digits beyond a nanosecond are dropped
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.s);
    // The parse must have succeeded before got is dereferenced, so a failure here ends the test.
    // The message is built only on failure, when there is an error to read.
    ASSERT_TRUE(got.has_value()) << c.s << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.s;
  }
}

TEST(ParseDurationTest, ErrorTexts) {
  struct Case {
    std::string_view s, want;
  };
  // The total is bounded as well as the single parts: in "2562047h47m17s" every part fits, but the
  // sum passes the maximum, which ends at 16.854775807s. The raw strings hold real backslashes, so
  // the two bytes of "µ" are expected as the escaped text \xc2\xb5.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.s);
    ASSERT_FALSE(got.has_value()) << c.s;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DurationTest, RoundTrips) {
  for (int64_t n : {int64_t{1}, int64_t{1234567}, int64_t{-987654321012}, kMax, kMin,
                    int64_t{86400} * 1000000000}) {
    // For example, -987654321012 ns is written as "-16m27.654321012s" and must come back to the
    // same count.
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace base

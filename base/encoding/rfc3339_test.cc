/*
 * Checks the conversion between time points and RFC 3339 text, with one table for formatting, one
 * for accepted input and one for rejected input. The loops compare whole results: exact strings
 * when formatting, exact instants when parsing, and the complete error text when parsing fails, so
 * rewording a message breaks these tests. Many cases are offsets from kRef, which makes the
 * expected fraction or zone shift easy to read off.
 */
#include "base/encoding/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2006-01-02T15:04:05Z
const system_clock::time_point kRef = system_clock::time_point(seconds(1136214245));

TEST(RFC3339Test, Format) {
  struct Case {
    system_clock::time_point t;
    std::string secs, nano;
  };
  // The seconds form cuts the fraction and does not round: 999999999 ns past kRef still gives :05.
  // The nano form drops trailing zeros, so 120000000 ns gives .12. Before 1970 the split must
  // round down: -500000000 ns is second -1 plus 500000000 ns, hence 23:59:59.5.
  const Case cases[] = {
      {system_clock::time_point(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kRef, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kRef + nanoseconds(123456789), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {kRef + nanoseconds(120000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {kRef + nanoseconds(1), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      {kRef + nanoseconds(999999999), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z"},
      {system_clock::time_point(nanoseconds(-500000000)), "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z"},
      {system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00Z"},
      {system_clock::time_point(seconds(4102444799)), "2099-12-31T23:59:59Z",
       "2099-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(RFC3339Test, ParseValid) {
  struct Case {
    std::string in;
    system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 5:04:05-10:00 is hour 5 + 10 = 15. An offset minute of
  // 60 is accepted, so +08:60 means nine hours and takes 00:04:05 on the 3rd back to 15:04:05 on
  // the 2nd. Fraction digits after the ninth are cut.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02T15:04:05.123456789Z", kRef + nanoseconds(123456789)},
      {"2006-01-02T15:04:05.1Z", kRef + nanoseconds(100000000)},
      {"2006-01-02T15:04:05.1234567891234Z", kRef + nanoseconds(123456789)},
      {"2006-01-02T15:04:05,5Z", kRef + nanoseconds(500000000)},
      {"2006-01-02T17:04:05+02:00", kRef},
      {"2006-01-02T08:04:05-07:00", kRef},
      {"2006-01-03T00:04:05+08:60", kRef},
      {"2006-01-02T5:04:05-10:00", kRef},  // a one-digit hour is accepted
      {"1969-12-31T23:59:59.5Z", system_clock::time_point(nanoseconds(-500000000))},
      {"2000-02-29T00:00:00Z", system_clock::time_point(seconds(951782400))},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Leaves the test before *got is evaluated, since dereferencing an expected that holds an
    // error is undefined.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // What FormatRFC3339Nano writes reads back to the same instant.
  auto t = kRef + nanoseconds(7);
  // The 7 ns are written as .000000007, so leading zeros must survive in both directions.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
}

TEST(RFC3339Test, ParseErrors) {
  // The middle of a syntax error: before it stands the whole input, after it the text left where
  // parsing stopped and the layout element that did not match.
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    std::string in, error;
  };
  // A month of one digit leaves "1-02T15:04:05Z" against "01". Range errors name the field and
  // omit the layout. A newline in the input appears escaped as \x0a, and year 1 is well formed yet
  // outside the supported range.
  const Case cases[] = {
      {"x", "parsing time \"x\"" + as + "\"x\" as \"2006\""},
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"06-01-02T15:04:05Z",
       "parsing time \"06-01-02T15:04:05Z\"" + as + "\"06-01-02T15:04:05Z\" as \"2006\""},
      {"2006-01-02", "parsing time \"2006-01-02\"" + as + "\"\" as \"T\""},
      {"2006-01-02 15:04:05Z",
       "parsing time \"2006-01-02 15:04:05Z\"" + as + "\" 15:04:05Z\" as \"T\""},
      {"2006-1-02T15:04:05Z",
       "parsing time \"2006-1-02T15:04:05Z\"" + as + "\"1-02T15:04:05Z\" as \"01\""},
      {"2006-01-02T15:4:05Z", "parsing time \"2006-01-02T15:4:05Z\"" + as + "\"4:05Z\" as \"04\""},
      {"2006-01-02T15:04:05", "parsing time \"2006-01-02T15:04:05\"" + as + "\"\" as \"Z07:00\""},
      {"2006-01-02T15:04:05+0200",
       "parsing time \"2006-01-02T15:04:05+0200\"" + as + "\"+0200\" as \"Z07:00\""},
      {"2006-01-02T15:04:05 02:00",
       "parsing time \"2006-01-02T15:04:05 02:00\"" + as + "\" 02:00\" as \"Z07:00\""},
      {"2006-01-02T15:04:05.Z",
       "parsing time \"2006-01-02T15:04:05.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2006-01-02T15:04:05z",
       "parsing time \"2006-01-02T15:04:05z\"" + as + "\"z\" as \"Z07:00\""},
      {"2006-13-02T15:04:05Z", "parsing time \"2006-13-02T15:04:05Z\": month out of range"},
      {"2006-00-02T15:04:05Z", "parsing time \"2006-00-02T15:04:05Z\": month out of range"},
      {"2006-02-29T15:04:05Z", "parsing time \"2006-02-29T15:04:05Z\": day out of range"},
      {"2006-01-00T15:04:05Z", "parsing time \"2006-01-00T15:04:05Z\": day out of range"},
      {"2006-01-02T24:04:05Z", "parsing time \"2006-01-02T24:04:05Z\": hour out of range"},
      {"2006-01-02T15:60:05Z", "parsing time \"2006-01-02T15:60:05Z\": minute out of range"},
      {"2006-01-02T15:04:60Z", "parsing time \"2006-01-02T15:04:60Z\": second out of range"},
      {"2006-01-02T15:04:05+25:00",
       "parsing time \"2006-01-02T15:04:05+25:00\": time zone offset hour out of range"},
      {"2006-01-02T15:04:05Zjunk",
       "parsing time \"2006-01-02T15:04:05Zjunk\": extra text: \"junk\""},
      {"2006-01-02T15:04:05\n",
       "parsing time \"2006-01-02T15:04:05\\x0a\"" + as + "\"\\x0a\" as \"Z07:00\""},
      {"0001-01-01T00:00:00Z",
       "parsing time \"0001-01-01T00:00:00Z\": time outside the supported range"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace base

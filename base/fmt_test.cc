/*
 * The run-time tests format values through Sprintf and Errorf and compare the text, and for Errorf
 * also the causes that Is and Causes find. The static assertions instead call the compile-time
 * checker directly, because a faulty format handed to Sprintf would stop the build rather than
 * fail a test. A broken rule in the checker therefore shows up when this code is compiled.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Point {
  int x, y;
  // Printing a Point runs Sprintf inside another Format call, which works because the formatter
  // keeps its state in local variables.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

enum class Color { kRed, kBlue };
// The formatter finds this by argument-dependent lookup, so it has to be declared in the same
// namespace as the enum.
std::string_view String(Color c) { return c == Color::kRed ? "red" : "blue"; }

TEST(SprintfTest, VerbsWidthsAndKinds) {
  std::string s = "abc";
  std::string_view sv = "view";
  const char* cs = "ptr";
  // MakeArg leaves the text empty for a null pointer instead of reading through it, so "[%s]"
  // gives "[]".
  const char* null = nullptr;
  struct Case {
    std::string got, want;
  };
  // Some results are easy to misjudge. Negative numbers print in hex and octal as a sign and a
  // magnitude, so -42 is "-2a" and -8 is "-10". An 8-bit integer prints as a number, not a
  // character. The largest hour count does not fit in int64 nanoseconds and is held at the
  // maximum, 9223372036854775807 ns, which reads "2562047h47m16.854775807s".
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s|%s|%s|%s", s, sv, cs, "lit"), "abc|view|ptr|lit"},
      {Sprintf("[%s]", null), "[]"},
      {Sprintf("%v %v", s, 42), "abc 42"},
      {Sprintf("%d %d %d", -7, uint64_t{18446744073709551615u}, int8_t{-128}),
       "-7 18446744073709551615 -128"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%5d|%-5d|%05d|%05d", 42, 42, 42, -42), "   42|42   |00042|-0042"},
      {Sprintf("%+d %+d % d", 5, -5, 5), "+5 -5  5"},
      {Sprintf("%x %X %08x %02X %02X", 255, 255, 0xbeef, 10, 0xabc), "ff FF 0000beef 0A ABC"},
      {Sprintf("%x %#x %#X %#08x", -42, 42, 42, 42), "-2a 0x2a 0X2A 0x0000002a"},
      {Sprintf("%o %#o %#o %o", 0644, 8, 0, -8), "644 010 0 -10"},
      {Sprintf("%x %X % x %#x", std::string("\x01\xAB"), "hi", "hi", "hi"),
       "01ab 6869 68 69 0x6869"},
      {Sprintf("%t %v %6t", true, false, true), "true false   true"},
      {Sprintf("[%8s][%-8s][%2s]", "ab", "ab", "abcd"), "[      ab][ab      ][abcd]"},
      {Sprintf("[%5s][%3s]", "µs", "\xff\xfe"), "[   µs][ \xff\xfe]"},  // width counts runes
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v|%s|%q", Point{1, 2}, Point{3, 4}, Point{5, 6}), "(1,2)|(3,4)|\"(5,6)\""},
      {Sprintf("%v %s", Color::kRed, Color::kBlue), "red blue"},
      {Sprintf("%v %s %v %v", 5s, 10min, 1500ms, 90min), "5s 10m0s 1.5s 1h30m0s"},
      {Sprintf("%v %v", std::chrono::duration<double>(0.25), 1500ns), "250ms 1.5µs"},
      {Sprintf("%v", std::chrono::hours(std::numeric_limits<int64_t>::max())),
       "2562047h47m16.854775807s"},
      {Sprintf("%v %v %v %v %v", 1000.0, 2.5, 1e6, 1e-5, 1798761599.0),
       "1000 2.5 1e+06 1e-05 1.798761599e+09"},
      {Sprintf("%v %v %v", 0.1f, -0.0, 100000.0), "0.1 -0 100000"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()),
       "+Inf -Inf NaN"},
      {Sprintf("[%6v][%06v][%-6v][%+v][%06v]", 2.5, -2.5, 2.5, 2.5,
               std::numeric_limits<double>::infinity()),
       "[   2.5][-002.5][2.5   ][+2.5][  +Inf]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, Errors) {
  Error e = Error::New("boom");
  EXPECT_EQ(Sprintf("%v|%s|%q|%x", e, e, e, e), "boom|boom|\"boom\"|626f6f6d");
  Error ok;
  // A default Error means success. Only %v prints it plainly; %s marks it as a misuse. "<nil>" is
  // already five characters long, so %5v adds no padding.
  EXPECT_EQ(Sprintf("%v|%s|%5v", ok, ok, ok), "<nil>|%!s(<nil>)|<nil>");
}

const Error ErrA = Error::New("a failed");
const Error ErrB = Error::New("b failed");

TEST(ErrorfTest, WrapsCausesByIdentity) {
  Error plain = Errorf("config: %s must be from %v to %v, got %v", "hold_seconds", 1, 600, 0);
  EXPECT_EQ(plain.Text(), "config: hold_seconds must be from 1 to 600, got 0");
  EXPECT_TRUE(plain.Causes().empty());
  // Printing an error with %v embeds its text but does not wrap it.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrA), ErrA));

  Error one = Errorf("sqlite: %s: %w", "insert", ErrA);
  EXPECT_EQ(one.Text(), "sqlite: insert: a failed");
  EXPECT_TRUE(Is(one, ErrA));
  // Is searches through nested causes: this error wraps one, which in turn wraps ErrA.
  EXPECT_TRUE(Is(Errorf("server: %w", one), ErrA));

  Error two = Errorf("%w; then %w", ErrA, ErrB);
  EXPECT_EQ(two.Text(), "a failed; then b failed");
  // Causes keep the order of the %w verbs in the format.
  ASSERT_EQ(two.Causes().size(), 2u);
  EXPECT_EQ(two.Causes()[0], ErrA);
  EXPECT_EQ(two.Causes()[1], ErrB);

  // A success passed to %w leaves a mark in the text and adds no cause.
  Error nil = Errorf("close: %w", Error());
  EXPECT_EQ(nil.Text(), "close: %!w(<nil>)");
  EXPECT_TRUE(nil.Causes().empty());
  // Errorf makes a failure even when the format has no verbs.
  EXPECT_TRUE(static_cast<bool>(Errorf("no args")));
}

// The checker behind the consteval format types: a fault is a compile error there.
template <class... Args>
constexpr bool Valid(std::string_view f, bool errorf = false) {
  // The checker needs only the argument types, so no values have to be built.
  return fmt_internal::Check<Args...>(f, errorf) == fmt_internal::Fault::kNone;
}

static_assert(Valid<int, std::string, const char*, bool, double, Error>("%d %s %q %t %v %v"));
static_assert(Valid<Error>("%w", true));
static_assert(Valid<std::chrono::seconds, Point, Color>("%v %s %q"));
static_assert(Valid<int, unsigned, int, unsigned>("%08x %-5o %+d %#X"));
// Space and # are allowed together here because hex of text uses both, to separate the bytes and
// to prefix them.
static_assert(Valid<std::string>("% #x"));
// A width before the second percent sign is accepted and still takes no argument.
static_assert(Valid<>("100%% and %5%"));
static_assert(!Valid<int>("%s"));          // %s on an integer
static_assert(!Valid<std::string>("%d"));  // %d on a string
static_assert(!Valid<double>("%d"));       // %d on a float
static_assert(!Valid<int>("%q"));          // Go's quoted rune is not offered
static_assert(!Valid<std::string>("%t"));
static_assert(!Valid<bool>("%d"));
static_assert(!Valid<char>("%v"));  // a char is neither number nor string
// Pointers other than character strings have no printable kind, so even %v is refused.
static_assert(!Valid<int*>("%v"));
// A duration counts as text, not as an integer, although it is carried as a number of nanoseconds.
static_assert(!Valid<std::chrono::seconds>("%d"));
static_assert(!Valid<Error>("%w"));  // %w outside Errorf
// Errorf allows the verb, but the argument must itself be an Error.
static_assert(!Valid<std::string>("%w", true));
static_assert(!Valid<int>("%d %d"));        // missing argument
static_assert(!Valid<int, int>("%d"));      // extra argument
static_assert(!Valid<int>("%d %"));         // dangling verb
static_assert(!Valid<int>("%y"));           // unknown verb
static_assert(!Valid<std::string>("%+q"));  // flags that change Go's output are refused
// The # flag is accepted only with %x, %X and %o.
static_assert(!Valid<int>("%#d"));

// The format types themselves accept only valid formats.
static_assert(std::is_constructible_v<FormatString<int>, const char (&)[3]>);
// A format object does not convert to a string view, so one checked under the Sprintf rules cannot
// be passed on as an Errorf format.
static_assert(!std::is_convertible_v<FormatString<int>, ErrorFormatString<int>>);

}  // namespace
}  // namespace base

/*
 * Checks the string helpers against tables of literal bytes, with rows chosen at the edges where
 * an encoding changes length or stops being valid. The EXPECT macros carry on after a failure, so
 * one run reports each bad row, named by the value streamed after it.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"  a b  ", "a b"},
      {" \t ", ""},
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a", "x"},              // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf", "x"},              // U+2028, U+2029, U+202F
      {"\xe2\x81\x9fx\xe3\x80\x80", "x"},                          // U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {" \xff ", "\xff"},                                          // invalid bytes stay
      {" x\xa0", "x\xa0"},                                         // a lone continuation byte
      {" \xe3\x80\x80", ""},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFoldTest, AsciiCase) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  // A prefix is not a match: the sizes differ, so no byte is compared.
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_FALSE(EqualFold("[", "{"));
}

TEST(DecodeRuneTest, ValidAndInvalid) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t width;
  };
  // F4 8F BF BF and F4 90 80 80 share an allowed lead byte, so only the range check on the decoded
  // value tells them apart.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
      {"\xc3", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    // Width is checked apart from the rune because U+FFFD comes with 0 for empty input and 1 for
    // bad bytes.
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

TEST(AppendRuneTest, EncodesAtEachLengthAndReplacesInvalid) {
  // Neighbouring values straddle each change of length: 0x7F takes one byte and 0x80 two, 0xFFFF
  // three and 0x10000 four.
  const std::pair<char32_t, std::string_view> cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},    // surrogate
      {0x110000, "\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& [r, want] : cases) {
    // A non-empty start shows that AppendRune adds to out and does not replace it.
    std::string out = "x";
    AppendRune(out, r);
    EXPECT_EQ(out, "x" + std::string(want)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace base

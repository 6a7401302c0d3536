/*
 * Checks hexadecimal encoding, decoding in mixed case, and which error wins when a text has
 * several faults. Errors are compared by their full text first, then through Is and As, the ways
 * by which code can tell them apart.
 */
#include "base/encoding/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace base::hex {
namespace {

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0xab, 0xff};
  EXPECT_EQ(EncodeToString(bytes), "00017fabff");
  EXPECT_EQ(EncodeToString(std::string_view("")), "");
  auto got = DecodeString("00017FaBff");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
}

TEST(HexTest, DecodeErrors) {
  struct Case {
    std::string in, error;
  };
  // The literals "\xff" and "\xad" are kept apart from the "0" after them, since a hexadecimal
  // escape would take that digit as its own. "zd4aa" and "d4aaz" are both odd in length, yet the
  // bad byte is reported.
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00gg", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"ffeed", "encoding/hex: odd length hex string"},
      {"zd4aa", "encoding/hex: invalid byte: U+007A 'z'"},
      {"d4aaz", "encoding/hex: invalid byte: U+007A 'z'"},  // before the odd length
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeString(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // "ab" decodes and "c" is a valid digit without a partner, so only the length is wrong.
  EXPECT_TRUE(Is(DecodeString("abc").error(), ErrLength));
  auto bad = DecodeString("0g");
  const InvalidByteError* d = As<InvalidByteError>(bad.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->byte, 'g');
}

}  // namespace
}  // namespace base::hex

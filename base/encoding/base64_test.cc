/*
 * Checks the four ready-made encodings in both directions, together with the exact error offsets
 * of the decoder. Valid texts are encoded and decoded back strictly, while broken ones go through
 * DecodeString, and their offset is compared in the message and, for the lenient decoder, in the
 * attached detail too. Strict and lenient decoding are set side by side on texts that differ only
 * in unused bits. The last test calls Decode directly to cover a buffer supplied by the caller.
 */
#include "base/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::base64 {
namespace {

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64Test, EncodeEveryVariant) {
  struct Case {
    std::string in, std, url, raw_std, raw_url;
  };
  // The inputs from "f" to "foobar" cover the possible remainders of a length divided by three.
  // The bytes fb ff split into 62, 63 and 60, which reaches both characters in which the two
  // alphabets differ. The last input begins with a zero byte, so its length is passed explicitly;
  // otherwise the string would end there.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {std::string("\x00\x10\x83\x10\x51\x87", 6), "ABCDEFGH", "ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(StdEncoding.EncodeToString(c.in), c.std);
    EXPECT_EQ(URLEncoding.EncodeToString(c.in), c.url);
    EXPECT_EQ(RawStdEncoding.EncodeToString(c.in), c.raw_std);
    EXPECT_EQ(RawURLEncoding.EncodeToString(c.in), c.raw_url);
    for (const Encoding* e : {&StdEncoding, &URLEncoding, &RawStdEncoding, &RawURLEncoding}) {
      std::string text = e->EncodeToString(c.in);
      EXPECT_EQ(text.size(), e->EncodedLen(c.in.size()));
      // Strict decoding is the harder test here: it also proves that the encoder leaves the unused
      // low bits at zero.
      auto back = e->Strict().DecodeString(text);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(Text(*back), c.in);
    }
  }
  // 32 random-looking bytes: 44 characters with one "=", 43 without padding.
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 37 + 11);
  // (32 + 2) / 3 * 4 is 44 with integer division, and without padding (32 * 8 + 5) / 6 is 43.
  EXPECT_EQ(StdEncoding.EncodeToString(key).size(), 44u);
  EXPECT_EQ(RawURLEncoding.EncodeToString(key).size(), 43u);
}

TEST(Base64Test, DecodeSkipsLineBreaksOnly) {
  // The breaks stand after the text, inside a group and between the two "=" signs, because the
  // decoder skips them at a different point in each of these cases.
  const char* texts[] = {
      "c3VyZQ==",     "c3VyZQ==\r",   "c3VyZQ==\n", "c3VyZQ==\r\n", "c3VyZ\r\nQ==",
      "c3V\ryZ\nQ==", "c3V\nyZ\rQ==", "c3VyZQ\n==", "c3VyZQ=\n=",   "c3VyZQ=\r\n\r\n=",
  };
  for (const char* t : texts) {
    auto got = StdEncoding.DecodeString(t);
    ASSERT_TRUE(got.has_value()) << t << ": " << got.error().Text();
    EXPECT_EQ(Text(*got), "sure");
  }
  EXPECT_EQ(Text(*RawURLEncoding.DecodeString("c3\nVyZQ")), "sure");
  // A space is not skipped like a line break, neither after the padding nor before the first
  // character.
  EXPECT_FALSE(StdEncoding.DecodeString("c3VyZQ== ").has_value());
  EXPECT_FALSE(StdEncoding.DecodeString(" c3VyZQ==").has_value());
}

TEST(Base64Test, CorruptInputOffsets) {
  struct Case {
    const Encoding* enc;
    std::string in;
    int64_t offset;  // -1: valid
  };
  // The offset does not always point at the offending byte. Input that ends inside a group is
  // reported where that group began, so "AAAAA" gives 4. A wrong byte after the first "=" gives
  // the offset of that "=", as in "AA=A" with 2, while a missing second "=" gives the input
  // length, as in "AA=" with 3. Text after complete padding gives its own offset, as in "AAA=AAAA"
  // with 4.
  const Case cases[] = {
      {&StdEncoding, "", -1},
      {&StdEncoding, "\n", -1},
      {&StdEncoding, "AAA=\n", -1},
      {&StdEncoding, "!!!!", 0},
      {&StdEncoding, "====", 0},
      {&StdEncoding, "x===", 1},
      {&StdEncoding, "=AAA", 0},
      {&StdEncoding, "A=AA", 1},
      {&StdEncoding, "AA=A", 2},
      {&StdEncoding, "AA==A", 4},
      {&StdEncoding, "AAA=AAAA", 4},
      {&StdEncoding, "AAAAA", 4},
      {&StdEncoding, "AAAAAA", 4},
      {&StdEncoding, "A=", 1},
      {&StdEncoding, "A==", 1},
      {&StdEncoding, "AA=", 3},
      {&StdEncoding, "AAAAAA=", 7},
      {&StdEncoding, "YWJjZA=====", 8},
      {&StdEncoding, "A!\n", 1},
      {&StdEncoding, "A=\n", 1},
      {&StdEncoding, "-_8=", 0},  // URL alphabet under the standard one
      {&URLEncoding, "+/8=", 0},
      {&RawStdEncoding, "Zm8=", 3},  // padding where none is expected
      {&RawStdEncoding, "Z", 0},
      {&RawStdEncoding, "Zm9vY", 4},
      {&RawURLEncoding, "Zm9vYg", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = c.enc->DecodeString(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      // A valid row has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset));
    const CorruptInputError* d = As<CorruptInputError>(got.error());
    // Stops the test before a null detail is dereferenced.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset, c.offset);
  }
}

TEST(Base64Test, StrictRefusesNonZeroPaddingBits) {
  struct Case {
    const Encoding* enc;
    std::string in;
    std::string lenient;  // what the lenient decoder gives
    int64_t strict_offset;
  };
  // "a" is encoded as "YQ==". R is one higher than Q and differs only in the four bits that carry
  // no data, so the lenient decoder still gives "a". The strict offset is counted back from where
  // reading stopped, which is why the line break in the third row moves it from 7 to 8.
  const Case cases[] = {
      {&StdEncoding, "YR==", "a", 2},           {&StdEncoding, "Zm9vYmF=", "fooba", 7},
      {&StdEncoding, "Zm9vYmF=\n", "fooba", 8}, {&RawURLEncoding, "YR", "a", 0},
      {&RawURLEncoding, "Zm9vYmF", "fooba", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto lenient = c.enc->DecodeString(c.in);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(Text(*lenient), c.lenient);
    auto strict = c.enc->Strict().DecodeString(c.in);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().Text(),
              "illegal base64 data at input byte " + std::to_string(c.strict_offset));
  }
}

TEST(Base64Test, DecodeIntoBufferChecksItsSize) {
  // Three bytes are exactly DecodedLen(4), the smallest buffer accepted for this text.
  uint8_t buf[3];
  auto n = StdEncoding.Decode(buf, "Zm9v");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "foo");
  uint8_t small[2];
  // One byte less is refused with an exception instead of an error result. The cast discards a
  // result that must otherwise be used.
  EXPECT_THROW((void)StdEncoding.Decode(small, "Zm9v"), std::length_error);
}

}  // namespace
}  // namespace base::base64

/*
 * Checks the text helpers by literal inputs and expected results, with no state passed from one
 * test to the next. The appending and assigning tests start from strings that already hold text,
 * so what was there before is checked along with what is written. Branches and tags, declared in
 * the tracer header, are covered here because they draw on the same random characters.
 */
#include "lumek/sip/text.h"

#include <gtest/gtest.h>

#include <set>

#include "lumek/sip/tracer.h"

namespace lumek::sip {
namespace {

TEST(TextTest, CaseConversion) {
  EXPECT_EQ(ASCIIToLower("Via"), "via");
  EXPECT_EQ(ASCIIToLower("Max-Forwards-2"), "max-forwards-2");
  // The bytes above 0x7F form two UTF-8 letters and must pass through unchanged; only the T
  // between them is folded.
  EXPECT_EQ(ASCIIToLower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(ASCIIToUpper("md5-sess"), "MD5-SESS");
  EXPECT_EQ(HeaderToLower("MAX-FORWARDS"), "max-forwards");
  EXPECT_EQ(HeaderToLower("v"), "v");
  EXPECT_EQ(compactToLong('V'), "via");
  EXPECT_EQ(compactToLong('k'), "");
  EXPECT_TRUE(asciiEqualFold("Call-ID", "call-id"));
  EXPECT_FALSE(asciiEqualFold("Call-ID", "call-ie"));
}

TEST(TextTest, AppendDecimal) {
  struct {
    long long v;
    const char* want;
  } cases[] = {{0, "0"},       {7, "7"},         {10, "10"},          {99, "99"},
               {100, "100"},   {5060, "5060"},   {65535, "65535"},    {-1, "-1"},
               {-405, "-405"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  // The leading x shows that digits are added behind existing text. INT64_MIN has no positive
  // counterpart, so its magnitude 9223372036854775808 is formed in unsigned arithmetic.
  for (const auto& c : cases) {
    std::string s = "x";
    appendInt(s, c.v);
    EXPECT_EQ(s, std::string("x") + c.want);
  }
  std::string u;
  appendUint(u, UINT64_MAX);
  EXPECT_EQ(u, "18446744073709551615");
  // Appending where the string has to grow writes the digits alone at its end.
  std::string grown(15, 'a');
  // Fifteen characters fill libstdc++'s inline storage, so these five digits force a reallocation.
  // They are written from the back: 28, 51, then the single 4.
  appendInt(grown, 45128);
  EXPECT_EQ(grown, std::string(15, 'a') + "45128");
  std::string many;
  for (int i = 0; i < 1000; ++i) appendInt(many, i);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::to_string(i);
  EXPECT_EQ(many, want);
}

// setText is assign: also for a text that is a part of the string itself, short or long.
TEST(TextTest, SetText) {
  for (std::string init : {std::string("sip:alice@pbx"), std::string(40, 'x') + "tail"}) {
    const std::size_t n = init.size();
    struct Case {
      std::size_t pos, len;
    };
    // The whole string, a prefix, a middle part, the tail and an empty view at the end.
    for (Case c : {Case{0, n}, Case{0, 3}, Case{4, 5}, Case{n - 4, 4}, Case{n, 0}}) {
      std::string got = init, want = init;
      setText(got, std::string_view(got).substr(c.pos, c.len));
      want.assign(std::string_view(want).substr(c.pos, c.len));
      EXPECT_EQ(got, want) << init << " " << c.pos << "+" << c.len;
    }
    std::string got = init;
    setText(got, "other");
    EXPECT_EQ(got, "other");
    setText(got, "");
    EXPECT_EQ(got, "");
  }
}

TEST(TextTest, IsIPV6) {
  for (const char* h : {"::1", "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"}) {
    EXPECT_TRUE(isIPV6(h)) << h;
  }
  // Brackets fail to parse, names and plain IPv4 have no colon, and the mapped and zoned addresses
  // parse but are turned down afterwards.
  for (const char* h :
       {"[::1]", "192.0.2.1", "::ffff:192.0.2.1", "pbx.example.com", "", "fe80::1%eth0"}) {
    EXPECT_FALSE(isIPV6(h)) << h;
  }
}

TEST(TextTest, RandomTokens) {
  constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "x";
  RandStringBytesMask(s, 32);
  ASSERT_EQ(s.size(), 33u);
  EXPECT_EQ(s.find_first_not_of(kAlphabet, 1), std::string::npos);

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string b = GenerateBranchN(16);
    ASSERT_EQ(b.size(), 24u);
    ASSERT_TRUE(b.starts_with("z9hG4bK."));
    // The search starts behind the 8-byte prefix, whose full stop is outside the alphabet; 8 + 16
    // gives the 24 above.
    ASSERT_EQ(b.find_first_not_of(kAlphabet, 8), std::string::npos);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(GenerateTagN(16).size(), 16u);
  EXPECT_EQ(GenerateTagN(0), "");
}

}  // namespace
}  // namespace lumek::sip

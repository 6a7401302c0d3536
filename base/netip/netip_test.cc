/*
 * Checks the address and prefix types from text to value and back. Most tests walk a local table:
 * each input is parsed, then its printed text, properties or error message is compared with the
 * expected column. Successful parses are also printed and parsed again, so a change in either the
 * parser or the printer that breaks the round trip shows up here. The remaining tests build their
 * values through MustParse, and expected values often come from the parser as well, so one parser
 * fault can fail many tests at once.
 */
#include "base/netip/netip.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace base::netip {
namespace {

// Turns a parse failure into an exception carrying the parser's message, because a helper that
// returns a value cannot use ASSERT_TRUE. A mistyped literal thus fails its test with the reason
// instead of reading an empty result.
Addr MustParse(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a) throw std::runtime_error(a.error().Text());
  return *a;
}

TEST(AddrTest, ParseAndPrint) {
  struct Case {
    std::string in, out;
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.168.140.255", "192.168.140.255", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"1.22.133.4", "1.22.133.4", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", 128},  // first on a tie
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},                                 // longest run
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 128},  // one zero group stays
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", 128},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6", 128},
      {"fe80::1cc0:3e8c:119f:c2e1%ens18", "fe80::1cc0:3e8c:119f:c2e1%ens18", 128},
      {"::ffff:192.168.140.255", "192.168.140.255", 128},
      {"::FFFF:c0a8:8cff", "192.168.140.255", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:102:304%eth0", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"::ffff:0:0", "0.0.0.0", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is an error.
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->BitLen(), c.bits);
    // Starting from a non-empty string shows that AppendTo keeps what is already there.
    std::string appended = "x=";
    a->AppendTo(appended);
    EXPECT_EQ(appended, "x=" + c.out);
    // The text parses back to the same address, except that a mapped one comes back as IPv4.
    EXPECT_EQ(MustParse(a->String()), a->Is4In6() && a->Zone().empty() ? a->Unmap() : *a);
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(AddrTest, ParseErrors) {
  struct Case {
    std::string in, error;
  };
  // The error column holds only what follows the quoted input. The "::" cases count groups:
  // "1:2:3:4::5:6:7:8" already has eight, leaving none for the "::" to fill. A dotted tail counts
  // as two groups, so five groups before it make seven, one too few, while seven before it leave
  // room for only one.
  const Case cases[] = {
      {"", "unable to parse IP"},
      {"localhost", "unable to parse IP"},
      {"300.1.1.1", "IPv4 field has value >255"},
      {"1.2.3.256", "IPv4 field has value >255"},
      {"1.2.3.1234", "IPv4 field has value >255"},
      {"1.2.3.4x", "unexpected character (at \"x\")"},
      {"010.0.0.1", "IPv4 field has octet with leading zero"},
      {"1.2.3.00", "IPv4 field has octet with leading zero"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"1..2.3", "IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.", "IPv4 field must have at least one digit (at \".\")"},
      {".1.2.3", "IPv4 field must have at least one digit (at \".1.2.3\")"},
      {"1.2.3.4%eth0", "unexpected character (at \"%eth0\")"},
      {"1.2.3.-4", "unexpected character (at \"-4\")"},
      {"%eth0", "missing IPv6 address"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"12345::", "each colon-separated field must have at most 4 hex digits (at \"12345::\")"},
      {":1", "each colon-separated field must have at least one digit (at \":1\")"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7", "address string too short"},
      {"1::2::3", "multiple :: in address (at \":3\")"},
      {"1:2:3:4:5:6:7:8::", "the :: must expand to at least one field of zeros"},
      {"1:2:3:4::5:6:7:8", "the :: must expand to at least one field of zeros"},
      {"1:", "colon must be followed by more characters (at \":\")"},
      {"fe80::1x", "unexpected character, want colon (at \"x\")"},
      {"[::1]", "each colon-separated field must have at least one digit (at \"[::1]\")"},
      {"1:2:3:4:5:1.2.3.4",
       "embedded IPv4 address must replace the final 2 fields of the address (at \"1.2.3.4\")"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       "too many hex fields to fit an embedded IPv4 at the end of the address (at \"1.2.3.4\")"},
      {"::ffff:1.2.3", "IPv4 address too short"},
      {"::ffff:1.2.3.x%eth0", "unexpected character (at \"x\")"},
      {"::ffff:300.1.1.1", "IPv4 field has value >255"},
      {"1.2.3.4\xff", "unexpected character (at \"\\xff\")"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a.has_value()) << c.in << " gave " << a->String();
    // The message quotes its input with unprintable bytes escaped, so the 0xff byte is expected as
    // the four characters \xff. The other inputs hold nothing that needs escaping; a new case with
    // a quote, a backslash or a control byte would need its own expected form.
    std::string quoted_in = c.in == "1.2.3.4\xff" ? "\"1.2.3.4\\xff\"" : "\"" + c.in + "\"";
    EXPECT_EQ(a.error().Text(), "ParseAddr(" + quoted_in + "): " + c.error);
  }
}

TEST(AddrTest, Properties) {
  struct Case {
    std::string in;
    bool is4, is6, is4in6, loopback, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, true, false},
      {"127.255.0.9", true, false, false, true, false},
      {"128.0.0.1", true, false, false, false, false},
      {"0.0.0.0", true, false, false, false, true},
      {"::1", false, true, false, true, false},
      {"::2", false, true, false, false, false},
      {"::", false, true, false, false, true},
      {"::%eth0", false, true, false, false, false},
      {"::ffff:127.0.0.1", false, true, true, true, false},
      {"::ffff:0.0.0.0", false, true, true, false, false},
      {"::127.0.0.1", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = MustParse(c.in);
    EXPECT_TRUE(a.IsValid());
    EXPECT_EQ(a.Is4(), c.is4);
    EXPECT_EQ(a.Is6(), c.is6);
    EXPECT_EQ(a.Is4In6(), c.is4in6);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
  }
  // The default address holds the same sixteen zero bytes as "::", so only its kind keeps it from
  // counting as an unspecified IPv6 address.
  Addr zero;
  EXPECT_FALSE(zero.IsValid() || zero.Is4() || zero.Is6() || zero.IsLoopback() ||
               zero.IsUnspecified());
  EXPECT_EQ(zero.BitLen(), 0);
}

TEST(AddrTest, MappedIsDistinctUntilUnmapped) {
  Addr v4 = MustParse("10.0.0.5");
  Addr mapped = MustParse("::ffff:10.0.0.5");
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(v4.String(), mapped.String());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(MustParse("::ffff:10.0.0.5%eth0").Unmap(), v4);  // zone dropped
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(MustParse("::1").Unmap(), MustParse("::1"));

  // Both hold the same sixteen bytes, so the inequality above comes from the kind alone. Code that
  // compares As16() results therefore loses the distinction between the families.
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_THROW((void)MustParse("::1").As4(), std::logic_error);
  EXPECT_THROW((void)Addr().As4(), std::logic_error);
}

TEST(AddrTest, BytesAndZones) {
  EXPECT_EQ(AddrFrom4({192, 0, 2, 1}), MustParse("192.0.2.1"));
  // The initializer sets four bytes and leaves the other twelve zero; setting the last one then
  // gives 2001:db8::1.
  std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = 1;
  EXPECT_EQ(AddrFrom16(b), MustParse("2001:db8::1"));

  const uint8_t four[] = {10, 0, 0, 5};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(AddrFromSlice(four), MustParse("10.0.0.5"));
  EXPECT_EQ(AddrFromSlice(mapped), MustParse("::ffff:10.0.0.5"));
  EXPECT_EQ(AddrFromSlice(mapped)->String(), "10.0.0.5");
  EXPECT_FALSE(AddrFromSlice(five).has_value());

  // WithZone returns a new address and leaves ll as it was, which the later comparison with ll
  // relies on.
  Addr ll = MustParse("fe80::1");
  EXPECT_EQ(ll.WithZone("eth0").Zone(), "eth0");
  EXPECT_EQ(ll.WithZone("eth0"), MustParse("fe80::1%eth0"));
  EXPECT_EQ(MustParse("fe80::1%eth0").WithZone(""), ll);
  EXPECT_EQ(MustParse("1.2.3.4").WithZone("eth0").Zone(), "");
  EXPECT_FALSE(Addr().WithZone("eth0").IsValid());
}

TEST(AddrTest, Ordering) {
  // Ascending: invalid, IPv4 by bytes, IPv6 by bytes then zone.
  const Addr sorted[] = {
      Addr(),
      MustParse("1.2.3.4"),
      MustParse("1.2.3.5"),
      MustParse("10.0.0.0"),
      MustParse("255.0.0.0"),
      MustParse("::"),
      MustParse("::1"),
      MustParse("::ffff:1.2.3.4"),
      MustParse("fe80::1"),
      MustParse("fe80::1%eth0"),
      MustParse("fe80::1%eth1"),
      MustParse("fe80::2"),
  };
  for (size_t i = 0; i < std::size(sorted); i++) {
    for (size_t j = 0; j < std::size(sorted); j++) {
      EXPECT_EQ(sorted[i] < sorted[j], i < j) << i << " " << j;
      EXPECT_EQ(sorted[i] == sorted[j], i == j) << i << " " << j;
    }
  }
}

TEST(PrefixTest, ParseMasks) {
  struct Case {
    std::string in, out;
    int bits;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", 8},
      {"192.168.1.255/31", "192.168.1.254/31", 31},
      {"192.168.1.255/32", "192.168.1.255/32", 32},
      {"1.2.3.4/0", "0.0.0.0/0", 0},
      {"2001:db8::1/32", "2001:db8::/32", 32},
      {"2001:db8:abcd:12ff::/60", "2001:db8:abcd:12f0::/60", 60},
      {"2001:db8::1/128", "2001:db8::1/128", 128},
      {"::/0", "::/0", 0},
      {"::ffff:10.1.2.3/104", "::ffff:a00:0/104", 104},  // stays IPv6
      {"::ffff:0:0/96", "::ffff:0:0/96", 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->String(), c.out);
    EXPECT_EQ(p->Bits(), c.bits);
    // Parsing has already cleared the host bits, so masking again must change nothing.
    EXPECT_EQ(*p, p->Masked());
    EXPECT_EQ(*ParsePrefix(p->String()), *p);
  }
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->Addr(), MustParse("10.0.0.0"));
  EXPECT_TRUE(ParsePrefix("::ffff:10.1.2.3/104")->Addr().Is6());
}

TEST(PrefixTest, ParseErrors) {
  struct Case {
    std::string in, error;
  };
  // Two oversized lengths fail differently: 99999999999 exceeds 32 bits but is still read as a
  // number and found out of range, while twenty nines exceed 64 bits and count as unreadable. A
  // bad address part keeps the complete ParseAddr message nested inside the prefix error.
  const Case cases[] = {
      {"10.0.0.0", "no '/'"},
      {"10.0.0.0/33", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
      {"10.0.0.0/99999999999", "prefix length out of range"},
      {"10.0.0.0/99999999999999999999", "bad bits after slash: \"99999999999999999999\""},
      {"10.0.0.0/-1", "bad bits after slash: \"-1\""},
      {"10.0.0.0/+8", "bad bits after slash: \"+8\""},
      {"10.0.0.0/08", "bad bits after slash: \"08\""},
      {"10.0.0.0/", "bad bits after slash: \"\""},
      {"10.0.0.0/8a", "bad bits after slash: \"8a\""},
      {"10.0.0.0/ 8", "bad bits after slash: \" 8\""},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"1.2.3/8", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"/8", "ParseAddr(\"\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), "netip.ParsePrefix(\"" + c.in + "\"): " + c.error);
  }
}

TEST(PrefixTest, ContainsNeverMixesFamilies) {
  struct Case {
    std::string prefix, addr;
    bool in;
  };
  // The pairs sit on both sides of a boundary. fe80::/10 fixes the bits 1111 1110 10, so febf
  // (1111 1110 1011 1111) is inside and fec0 (1111 1110 1100 0000) is outside. A /0 prefix has no
  // bits to compare, so its refusals here rest on the family alone.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"192.168.1.254/31", "192.168.1.255", true},
      {"192.168.1.254/31", "192.168.1.253", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8:abcd:12f0::/60", "2001:db8:abcd:12ff::1", true},
      {"2001:db8:abcd:12f0::/60", "2001:db8:abcd:1300::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePrefix(c.prefix)->Contains(MustParse(c.addr)), c.in)
        << c.prefix << " " << c.addr;
  }
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Contains(MustParse("::ffff:10.0.0.1").Unmap()));
  // Invalid values match nothing, on either side: not even a /0 prefix contains the invalid
  // address.
  EXPECT_FALSE(Prefix().Contains(MustParse("1.2.3.4")));
  EXPECT_FALSE(ParsePrefix("0.0.0.0/0")->Contains(Addr()));
}

TEST(PrefixTest, FromAndMasked) {
  Prefix p = PrefixFrom(MustParse("10.1.2.3"), 8);  // not masked
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_TRUE(p.Contains(MustParse("10.200.0.1")));
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(PrefixFrom(MustParse("fe80::1%eth0"), 64).Addr().Zone(), "");

  // An invalid address is refused even with length 0, which lies within its own range of 0 to 0. A
  // rejected length is not kept: Bits() reads -1 for 33 as well.
  for (Prefix bad : {PrefixFrom(MustParse("10.1.2.3"), 33), PrefixFrom(MustParse("::1"), -1),
                     PrefixFrom(Addr(), 0), Prefix()}) {
    EXPECT_FALSE(bad.IsValid());
    EXPECT_EQ(bad.Bits(), -1);
    EXPECT_EQ(bad.String(), "invalid Prefix");
    EXPECT_FALSE(bad.Masked().IsValid());
  }
  // The upper bound is inclusive.
  EXPECT_TRUE(PrefixFrom(MustParse("::1"), 128).IsValid());
}

}  // namespace
}  // namespace base::netip

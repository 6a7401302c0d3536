/*
 * Checks splitting and joining with tables of inputs, then feeds joined texts back into the
 * splitter. The failing cases compare both the full error text and the AddrError detail carried
 * with it.
 */
#include "base/netip/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(HostPortTest, Split) {
  struct Case {
    std::string in, host, port;
  };
  // A bare "%lo0" needs no brackets, since only a colon makes a host ambiguous. Host and port may
  // each be empty, even both at once as in ":".
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"127.0.0.1:5060", "127.0.0.1", "5060"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"localhost:", "localhost", ""},
      {":", "", ""},
      {"[::1]:", "::1", ""},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    // Must stop the test on failure, because the lines below read the value of got.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(HostPortTest, SplitErrors) {
  struct Case {
    std::string in, why;
  };
  // Several inputs have more than one fault and so fix the order of the checks: "foo[bar]:baz"
  // holds both brackets and reports '['.
  const Case cases[] = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"[localhost%lo0]", "missing port in address"},
      {"localhost%lo0", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[foo]:b]ar", "unexpected ']' in address"},
      {"[::1:80", "missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), "address " + c.in + ": " + c.why);
    // The detail keeps the reason and the input apart, so callers need not take the text to
    // pieces.
    const AddrError* d = As<AddrError>(got.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Err, c.why);
    EXPECT_EQ(d->Addr, c.in);
  }
  // Kept out of the table because an empty input leaves out the "address ...: " part that the loop
  // expects.
  EXPECT_EQ(SplitHostPort("").error().Text(), "missing port in address");
}

TEST(HostPortTest, JoinBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.com", "5061"), "example.com:5061");
  EXPECT_EQ(JoinHostPort("10.0.0.5", "5060"), "10.0.0.5:5060");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // The empty host joins to ":5060" and must come back empty, not as an error.
  for (std::string host : {"example.com", "::1", "fe80::1%lo0", ""}) {
    auto back = SplitHostPort(JoinHostPort(host, "5060"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "5060");
  }
}

}  // namespace
}  // namespace base

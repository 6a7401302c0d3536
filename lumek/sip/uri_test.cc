/*
 * Checks URI parsing, writing and parameter lists through tables of literal inputs and a few
 * hand-built values. One table compares the parsed fields, another the error texts, and a third
 * parses, writes and parses again to show that nothing is lost. Lists are compared in a flat text
 * form made by the helper below. An error object converts to true when there is an error, so
 * ASSERT_FALSE on a parse means success.
 */
#include "lumek/sip/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumek::sip {
namespace {

// Gives the pairs in list order, so order is compared too. A parameter without a value shows as
// "[lr=]".
std::string params(const HeaderParams& p) {
  std::string s;
  for (const auto& kv : p) s += "[" + std::string(kv.K) + "=" + std::string(kv.V) + "]";
  return s;
}

TEST(ParseUriTest, Fields) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host;
    int port;
    std::string uriParams, headers;
    bool wildcard = false;
  };
  const std::vector<Case> cases = {
      {"sip:alice@pbx:5060;transport=tcp;lr?subject=hi", "sip", "alice", "", "pbx", 5060,
       "[transport=tcp][lr=]", "[subject=hi]"},
      {"SIP:Alice@PBX", "sip", "Alice", "", "PBX", 0, "", ""},
      {"sips:[2001:db8::1]:5061", "sips", "", "", "[2001:db8::1]", 5061, "", ""},
      {"sip:a:b:c@host", "sip", "a:b", "c", "host", 0, "", ""},
      {"sip::x@host", "sip", ":x", "", "host", 0, "", ""},
      {"sip:host;lr?x=1", "sip", "", "", "host", 0, "[lr=]", "[x=1]"},
      {"sip:host;p=\"a;b\";q=1", "sip", "", "", "host", 0, "[p=a;b][q=1]", ""},
      {"sip:host;lr;", "sip", "", "", "host", 0, "[lr=]", ""},
      {"sip:host;a;;b", "sip", "", "", "host", 0, "[a=][;b=]", ""},
      {"sip:host:-1", "sip", "", "", "host", -1, "", ""},
      {"sip:", "sip", "", "", "", 0, "", ""},
      {"sip:*", "sip", "", "", "*", 0, "", "", true},
      {"*", "", "", "", "*", 0, "", "", true},
      // A quoted parameter value keeps a "?" and a "," it holds.
      {"sip:h;p=\"x?y,z\"?h=1", "sip", "", "", "h", 0, "[p=x?y,z]", "[h=1]"},
      // Schemes follow RFC 3986: letters, digits, "+", "-" and ".".
      {"soap.beep://192.0.2.103:3002", "soap.beep", "", "", "192.0.2.103", 3002, "", ""},
      {"h323:user@gw", "h323", "user", "", "gw", 0, "", ""},
      // An IPv6 literal with an embedded IPv4 tail is longer than 40 characters.
      {"sip:[0000:0000:0000:0000:0000:ffff:192.0.2.10]:5060", "sip", "", "",
       "[0000:0000:0000:0000:0000:ffff:192.0.2.10]", 5060, "", ""},
      {"sip:user;par=u%40example.net@example.com", "sip", "user;par=u%40example.net", "",
       "example.com", 0, "", ""},
      // The user part ends at an "@" that comes before any "[": one after it is the host's.
      {"sip:bob:pw@[2001:db8::1]:5060", "sip", "bob", "pw", "[2001:db8::1]", 5060, "", ""},
      {"sip:[2001:db8::1];x=a@b", "sip", "", "", "[2001:db8::1]", 0, "[x=a@b]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A new object per row, so fields left from an earlier row cannot hide a missing assignment.
    Uri u;
    ASSERT_FALSE(ParseUri(c.in, u));
    EXPECT_EQ(u.Scheme, c.scheme);
    EXPECT_EQ(u.User, c.user);
    EXPECT_EQ(u.Password, c.password);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(params(u.UriParams), c.uriParams);
    EXPECT_EQ(params(u.Headers), c.headers);
    EXPECT_EQ(u.Wildcard, c.wildcard);
  }
}

// Each text comes from a different point of the parse, from the length checks to the port. In
// "sip:@host;x=a@b" the first "@" counts, so the user is empty even though another "@" follows.
TEST(ParseUriTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty URI"},
      {"ab", "not valid sip uri"},
      {"1sip:host", "invalid uri scheme"},
      {"<sip:host>", "invalid uri scheme"},
      {"host", "missing protocol scheme"},
      {"sip:[2001:db8::1", "IPV6 no closing bracket"},
      {"sip:host:", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"sip:host:50x;lr", "strconv.Atoi: parsing \"50x\": invalid syntax"},
      {"sip:@host;x=a@b", "empty user part in uri"},
  };
  for (const auto& [in, want] : cases) {
    Uri u;
    base::Error err = ParseUri(in, u);
    EXPECT_EQ(err.Text(), want) << in;
  }
}

// The inputs are already in the form the writer produces, with a lower-case scheme and quotes just
// where a value needs them, so the output can be compared with the input itself.
TEST(UriTest, RoundTrips) {
  for (std::string in : {
           "sip:alice@pbx:5060;transport=tcp;lr?subject=hi",
           "sips:[2001:db8::1]:5061",
           "sip:bob:secret@host",
           "sip:a::@host",
           "sip://host:80",
           "sip:host;p=\"a;b\";q=1",
           "sip:host;p=\"a b\"",
           "sip:host;p=\"x?y\"?h=\"a&b\"",
           "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too."
           "(doesn't-it)@example.com",
           "tel:+1-201-555-0123",
       }) {
    Uri u;
    ASSERT_FALSE(ParseUri(in, u)) << in;
    EXPECT_EQ(u.String(), in);
    // Parsing the written text again shows that the output is valid input and that a second pass
    // changes nothing.
    Uri again;
    ASSERT_FALSE(ParseUri(u.String(), again));
    EXPECT_EQ(again.String(), in);
  }
}

TEST(UriTest, WrittenForms) {
  Uri u;
  // The host is set without brackets. The full form adds them, while HostPort joins host and port
  // as they are.
  u.Host = "2001:db8::1";
  u.Port = 5061;
  EXPECT_EQ(u.String(), "sip:[2001:db8::1]:5061");
  EXPECT_EQ(u.HostPort(), "2001:db8::1:5061");

  Uri w;
  ASSERT_FALSE(ParseUri("SIP:Alice@PBX", w));
  EXPECT_EQ(w.String(), "sip:Alice@PBX");

  Uri s;
  ASSERT_FALSE(ParseUri("sips:[2001:db8::1]:5061;transport=tcp", s));
  EXPECT_TRUE(s.IsEncrypted());
  EXPECT_EQ(s.Addr(), "sips:[2001:db8::1]:5061");

  Uri b;
  ASSERT_FALSE(ParseUri("sip:bob@host;transport=tcp", b));
  EXPECT_EQ(b.Addr(), "sip:bob@host");
  EXPECT_EQ(b.HostPort(), "host:0");
  EXPECT_EQ(b.Endpoint(), "bob@host");

  Uri neg;
  ASSERT_FALSE(ParseUri("sip:host:-1", neg));
  // The parser keeps -1 in the port field, but the writer puts out ports above zero only.
  EXPECT_EQ(neg.String(), "sip:host");

  // A value set in code that needs quoting is quoted once, with its quotes escaped.
  Uri q;
  q.Host = "h";
  // The three values need different treatment: one gets quotes for its blank, one already has
  // quotes and stays as it is, and one has inner quotes that need a backslash.
  q.UriParams.Add("a", "x y").Add("b", "\"already quoted\"").Add("c", "say \"hi\"");
  EXPECT_EQ(q.String(), "sip:h;a=\"x y\";b=\"already quoted\";c=\"say \\\"hi\\\"\"");

  Uri c = q.Clone();
  // Changing the copy must leave the source's list alone.
  c.UriParams.Add("a", "changed");
  EXPECT_EQ(q.UriParams.Get("a").first, "x y");
}

TEST(UnmarshalHeaderParamsTest, StopsAtEndCharacter) {
  HeaderParams p;
  std::string_view s = "  a=1;b;c=\"q;?\"?rest";
  std::size_t stop = UnmarshalHeaderParams(s, ';', '?', p);
  // The "?" inside the quoted value is passed over and the one after it stops the read. The
  // returned index points at the end character itself. Leading blanks are skipped, and the quotes
  // are not part of the stored value.
  EXPECT_EQ(s.substr(stop), "?rest");
  EXPECT_EQ(params(p), "[a=1][b=][c=q;?]");

  HeaderParams open;
  UnmarshalHeaderParams("x=\"unclosed", ';', '\0', open);
  // Without a closing quote the opening one is kept as part of the value.
  EXPECT_EQ(params(open), "[x=\"unclosed]");

  HeaderParams dup;
  UnmarshalHeaderParams("a=1;a=2;v=x=y", ';', '\0', dup);
  // A repeated key replaces the earlier value instead of adding an entry, and a pair is split at
  // its first "=", so the value of v is "x=y".
  EXPECT_EQ(params(dup), "[a=2][v=x=y]");
}

}  // namespace
}  // namespace lumek::sip

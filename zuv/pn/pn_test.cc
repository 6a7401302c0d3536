/*
 * Exercises the push parameter code through its public functions. Parsing, the allow-list and the
 * entry check run over tables, so a new case is mostly a new row, and the row's name or the URI
 * itself is printed when it fails. list turns the pairs of a row into the parameter list that
 * Parse and Strip take. The tests share no state and can run in any order.
 */
#include "zuv/pn/pn.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zuv::pn {
namespace {

using model::Provider;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs in the order written, with the names spelled as in the row. The row on repeated
// names depends on that order, since Parse takes the first value of each.
lumek::sip::HeaderParams list(const Pairs& pairs) {
  lumek::sip::HeaderParams p;
  for (const auto& [k, v] : pairs) p.Add(k, v);
  return p;
}

// One row: the pairs put in and the exact outcome. A row with an error text leaves want empty,
// because Parse then gives no values.
struct ParseCase {
  const char* name;
  Pairs params;
  Params want;
  std::string err;  // the error's text; empty for none
};

// Each row goes through the whole of Parse, so the table also fixes the order of its steps. An
// APNs query with the pn-param "nodot" passes because the query returns before the topic is split,
// while "a%zz" fails even in a query because decoding comes earlier still.
TEST(Parse, Table) {
  // With no ":", "&" or "%" in them, these pass through decoding and splitting unchanged as one
  // unlabelled token. They differ, so a token that lands in the wrong field is noticed.
  const std::string voip = "voiptok", remote = "remotetok";
  // The designated initialisers must follow the order of the fields in Params, and a field left
  // out is expected to have its default. In the row with escaped separators,
  // "a%3Avoip%26b%3Aremote" first decodes to "a:voip&b:remote" and is then split into the tokens
  // "a" and "b". The webpush URI ends in ":voip" on purpose, to show that no label is taken off
  // it.
  const ParseCase cases[] = {
      // Provider and case rules.
      {"apns.dev is the sandbox",
       {{"pn-provider", "apns.dev"}, {"pn-param", "TEAM.com.example.app.voip"}, {"pn-prid", voip}},
       {.Provider = Provider::kAPNs,
        .Sandbox = true,
        .Param = "TEAM.com.example.app.voip",
        .TeamID = "TEAM",
        .BundleID = "com.example.app",
        .CallToken = voip}},
      {"names ignore case",
       {{"PN-Provider", "fcm"}, {"Pn-Prid", voip}, {"PN-PARAM", "proj"}},
       {.Provider = Provider::kFCM, .Param = "proj", .CallToken = voip}},
      {"the first of a repeated name counts",
       {{"pn-provider", "fcm"},
        {"pn-prid", voip},
        {"PN-PRID", remote},
        {"pn-param", "proj"},
        {"Pn-Provider", "apns"},
        {"Pn-Param", "other"}},
       {.Provider = Provider::kFCM, .Param = "proj", .CallToken = voip}},
      {"upper-case provider value", {{"pn-provider", "APNS"}}, {}, "pn: unknown pn-provider"},
      {"empty provider value",
       {{"pn-provider", ""}, {"pn-prid", voip}},
       {},
       "pn: unknown pn-provider"},
      {"other provider",
       {{"pn-provider", "hms"}, {"pn-prid", voip}},
       {},
       "pn: unknown pn-provider"},
      // Queries.
      {"fcm without pn-prid",
       {{"pn-provider", "fcm"}, {"pn-param", "proj"}},
       {.Provider = Provider::kFCM, .Param = "proj", .Query = true}},
      {"empty pn-prid, pn-param not split, pn-call-str not read",
       {{"pn-provider", "apns"}, {"pn-param", "nodot"}, {"pn-prid", ""}, {"pn-call-str", "x"}},
       {.Provider = Provider::kAPNs, .Param = "nodot", .Query = true}},
      {"bad escape in pn-param of a query",
       {{"pn-provider", "fcm"}, {"pn-param", "a%zz"}},
       {},
       "pn: invalid escape in a push parameter"},
      {"truncated escape in pn-prid",
       {{"pn-provider", "fcm"}, {"pn-prid", "abc%4"}},
       {},
       "pn: invalid escape in a push parameter"},
      // Decoding: "+" stays, any printable byte may come out of an escape (control bytes are
      // refused, see ValuesAreBoundedAndPrintable), "&" splits after decoding.
      {"plus stays and escapes decode to any printable byte",
       {{"pn-provider", "fcm"},
        {"pn-param", "a+b%2Fc"},
        {"pn-prid", "t%7Ek%25%C3%A9"},
        {"pn-call-str", "%41"}},
       {.Provider = Provider::kFCM,
        .Param = "a+b/c",
        .CallToken = "t~k%\xC3\xA9",
        .CallStr = "%41"}},
      {"escaped separators split",
       {{"pn-provider", "apns"}, {"pn-param", "T.app"}, {"pn-prid", "a%3Avoip%26b%3Aremote"}},
       {.Provider = Provider::kAPNs,
        .Param = "T.app",
        .TeamID = "T",
        .BundleID = "app",
        .CallToken = "a",
        .RemoteToken = "b"}},
      // Web Push.
      {"webpush subscription URI",
       {{"pn-provider", "webpush"},
        {"pn-prid", "https%3A%2F%2Fpush.example.com%2Fs%2Fa%3Avoip"},
        {"pn-call-str", "ignored"}},
       {.Provider = Provider::kWebPush, .CallToken = "https://push.example.com/s/a:voip"}},
      // APNs suffixes and labels.
      {"apns .voip, one token",
       {{"pn-provider", "apns"},
        {"pn-param", "TEAM.com.example.app.voip"},
        {"pn-prid", voip},
        {"pn-call-str", "calls%20"}},
       {.Provider = Provider::kAPNs,
        .Param = "TEAM.com.example.app.voip",
        .TeamID = "TEAM",
        .BundleID = "com.example.app",
        .CallToken = voip,
        .CallStr = "calls%20"}},
      {"apns without suffix, one token is the remote one",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM.com.example.app"}, {"pn-prid", remote}},
       {.Provider = Provider::kAPNs,
        .Param = "TEAM.com.example.app",
        .TeamID = "TEAM",
        .BundleID = "com.example.app",
        .RemoteToken = remote}},
      {"apns .remote, one token",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM.app.remote"}, {"pn-prid", remote}},
       {.Provider = Provider::kAPNs,
        .Param = "TEAM.app.remote",
        .TeamID = "TEAM",
        .BundleID = "app",
        .RemoteToken = remote}},
      {"apns .remote&voip, one token without a label",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM.app.remote&voip"}, {"pn-prid", voip}},
       {},
       "pn: pn-param names two tokens, pn-prid has one without a label"},
      {"apns .remote&voip, labelled tokens",
       {{"pn-provider", "apns"},
        {"pn-param", "TEAM.app.remote&voip"},
        {"pn-prid", remote + ":remote&" + voip + ":voip"}},
       {.Provider = Provider::kAPNs,
        .Param = "TEAM.app.remote&voip",
        .TeamID = "TEAM",
        .BundleID = "app",
        .CallToken = voip,
        .RemoteToken = remote}},
      {"labels win over the suffix",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM.app.remote"}, {"pn-prid", voip + ":voip"}},
       {.Provider = Provider::kAPNs,
        .Param = "TEAM.app.remote",
        .TeamID = "TEAM",
        .BundleID = "app",
        .CallToken = voip}},
      {"one part with colons but no label is one token",
       {{"pn-provider", "apns"}, {"pn-param", "T.app.voip"}, {"pn-prid", "ab:cd:push"}},
       {.Provider = Provider::kAPNs,
        .Param = "T.app.voip",
        .TeamID = "T",
        .BundleID = "app",
        .CallToken = "ab:cd:push"}},
      {"a bare label is a part without a token",
       {{"pn-provider", "apns"}, {"pn-param", "T.app"}, {"pn-prid", "voip"}},
       {},
       "pn: pn-prid part has no label"},
      // pn-prid errors.
      {"duplicate voip",
       {{"pn-provider", "apns"}, {"pn-param", "T.app"}, {"pn-prid", "a:voip&b:voip"}},
       {},
       "pn: pn-prid has a duplicate voip label"},
      {"duplicate remote",
       {{"pn-provider", "fcm"}, {"pn-prid", "a:remote&b:voip&c:remote"}},
       {},
       "pn: pn-prid has a duplicate remote label"},
      {"labelled part then a part without a colon",
       {{"pn-provider", "apns"}, {"pn-param", "T.app"}, {"pn-prid", "a:voip&b"}},
       {},
       "pn: pn-prid part has no label"},
      {"trailing &",
       {{"pn-provider", "fcm"}, {"pn-prid", "a:voip&"}},
       {},
       "pn: pn-prid part has no label"},
      {"empty token",
       {{"pn-provider", "fcm"}, {"pn-prid", ":voip&b:remote"}},
       {},
       "pn: pn-prid has an empty token"},
      {"unknown label",
       {{"pn-provider", "fcm"}, {"pn-prid", "a:voip&b:push"}},
       {},
       "pn: pn-prid has an unknown label"},
      {"labels are case-sensitive",
       {{"pn-provider", "fcm"}, {"pn-prid", "a:VOIP&b:remote"}},
       {},
       "pn: pn-prid has an unknown label"},
      // pn-param errors.
      {"apns pn-param without a dot",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM.voip"}, {"pn-prid", voip}},
       {},
       "pn: pn-param needs a team ID and a bundle ID"},
      {"apns empty team",
       {{"pn-provider", "apns"}, {"pn-param", ".app"}, {"pn-prid", voip}},
       {},
       "pn: pn-param needs a team ID and a bundle ID"},
      {"apns empty bundle",
       {{"pn-provider", "apns"}, {"pn-param", "TEAM..voip"}, {"pn-prid", voip}},
       {},
       "pn: pn-param needs a team ID and a bundle ID"},
      {"apns without pn-param",
       {{"pn-provider", "apns"}, {"pn-prid", voip}},
       {},
       "pn: pn-param needs a team ID and a bundle ID"},
      // FCM.
      {"fcm remote label only",
       {{"pn-provider", "fcm"}, {"pn-prid", remote + ":remote"}},
       {.Provider = Provider::kFCM, .CallToken = remote}},
      {"fcm prefers the voip token",
       {{"pn-provider", "fcm"}, {"pn-prid", remote + ":remote&" + voip + ":voip"}},
       {.Provider = Provider::kFCM, .CallToken = voip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(list(c.params));
    // Each row holds a pn-provider, so Found is expected to be true even where there is an error.
    // A list without one belongs in the next test.
    EXPECT_TRUE(r.Found);
    // A successful parse has an empty error text, which equals the err that a row leaves out.
    EXPECT_EQ(r.Err.Text(), c.err);
    // The comparison covers all fields of Params, so an error row also shows that nothing read
    // before the failure is handed out.
    EXPECT_EQ(r.Params, c.want);
  }
}

// Compares with the shared error values, not their texts as the table does, since callers tell an
// unknown provider from a malformed parameter by the value.
TEST(Parse, NotFoundAndErrorIdentity) {
  // The broken escape "%zz" is there to show that nothing is decoded when pn-provider is missing:
  // the result is neither found nor an error.
  auto r = Parse(list({{"pn-prid", "tok"}, {"pn-param", "%zz"}, {"transport", "tls"}}));
  EXPECT_FALSE(r.Found);
  EXPECT_FALSE(r.Err);

  // Parameter names ignore case but provider values do not, so "Fcm" is unknown.
  EXPECT_EQ(Parse(list({{"pn-provider", "Fcm"}})).Err, ErrUnknownProvider);
  // A "%" at the very end has no digits after it and is as invalid as one followed by wrong
  // digits.
  EXPECT_EQ(Parse(list({{"pn-provider", "fcm"}, {"pn-prid", "%"}})).Err, errBadEscape);
}

// Every value that is kept is bounded and printable, also where it arrived percent-encoded.
TEST(Parse, ValuesAreBoundedAndPrintable) {
  // Repeats a whole string, where the std::string constructor repeats only one character. "%41"
  // repeated n times decodes to n bytes.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Exactly at the bound: accepted as it is, and refused with one more character added.
  const std::string longest(kMaxValue, 't');
  struct Case {
    const char* name;
    Pairs params;
    base::Error err;  // empty: accepted
  };
  // The encoded row at the limit is 3 * 4096 = 12288 bytes as written but decodes to 4096, so it
  // passes; one more "%41" decodes to 4097 and fails. The tab in pn-call-str is written raw
  // because that value is not decoded, so "%09" there would be three printable bytes. The overlong
  // pn-param has no pn-prid beside it, which shows that a query is checked as well.
  const Case cases[] = {
      {"a token of the longest length", {{"pn-provider", "fcm"}, {"pn-prid", longest}}, {}},
      {"the bound counts decoded bytes",
       {{"pn-provider", "fcm"}, {"pn-prid", repeat("%41", kMaxValue)}},
       {}},
      {"a token one byte longer", {{"pn-provider", "fcm"}, {"pn-prid", longest + "t"}}, errTooLong},
      {"a 60 KB token", {{"pn-provider", "fcm"}, {"pn-prid", repeat("t", 60 * 1024)}}, errTooLong},
      {"an encoded token that decodes too long",
       {{"pn-provider", "fcm"}, {"pn-prid", repeat("%41", kMaxValue + 1)}},
       errTooLong},
      {"encoded NUL, CR and LF in a token",
       {{"pn-provider", "apns"},
        {"pn-param", "TEAM.com.example.app.voip"},
        {"pn-prid", "tok%00%0d%0a"}},
       errControlByte},
      {"DEL in a labelled token",
       {{"pn-provider", "apns"},
        {"pn-param", "TEAM.com.example.app"},
        {"pn-prid", "v%7f:voip&r:remote"}},
       errControlByte},
      {"LF in a subscription URI",
       {{"pn-provider", "webpush"}, {"pn-prid", "https://push.example.com/x%0d%0aHost:%20evil"}},
       errControlByte},
      {"LF in pn-param",
       {{"pn-provider", "fcm"}, {"pn-param", "proj%0a"}, {"pn-prid", "t"}},
       errControlByte},
      {"an overlong pn-param of a query",
       {{"pn-provider", "fcm"}, {"pn-param", longest + "p"}},
       errTooLong},
      {"an overlong pn-call-str",
       {{"pn-provider", "fcm"}, {"pn-prid", "t"}, {"pn-call-str", longest + "c"}},
       errTooLong},
      {"a tab in pn-call-str",
       {{"pn-provider", "fcm"}, {"pn-prid", "t"}, {"pn-call-str", "a\tb"}},
       errControlByte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(list(c.params));
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Err, c.err) << r.Err.Text();
    if (c.err) {
      // Values that passed before the refused one must be gone too, such as the good pn-prid in
      // the rows where pn-call-str fails.
      EXPECT_EQ(r.Params, Params{});
    } else {
      // Both accepted rows carry a token of exactly the longest length, so this shows that it was
      // not cut short. An accepted row with a shorter token would fail here.
      EXPECT_EQ(r.Params.CallToken.size(), kMaxValue);
    }
  }
}

TEST(Strip, RemovesEveryPnNameAndKeepsTheRest) {
  auto in = list({{"transport", "tls"},
                  {"pn-prid", "x"},
                  {"PN-Provider", "apns"},
                  {"pn-", ""},
                  {"pn", "1"},
                  {"pnx", "2"},
                  {"p", ""},
                  {"pN-call-str", "c"},
                  {"lr", ""}});
  auto out = Strip(in);
  // Five of the nine pairs are left, in their old order. "pn-" goes because the prefix alone is
  // enough, while "pn" and "pnx" stay for want of the hyphen. A parameter with an empty value is
  // written without "=", as "p" and "lr" show.
  EXPECT_EQ(out.ToString(';'), "transport=tls;pn=1;pnx=2;p;lr");
  // The input still has its nine pairs, as Strip works on a copy.
  EXPECT_EQ(in.Length(), 9u);
  // A list without push parameters is kept whole.
  EXPECT_EQ(Strip(list({{"transport", "tls"}, {"lr", ""}})).ToString(';'), "transport=tls;lr");
  // The shortest name that counts, in mixed case. The two after it fail because one is too short
  // and the other has the prefix in the wrong place.
  EXPECT_TRUE(IsParam("Pn-"));
  EXPECT_FALSE(IsParam("pn"));
  EXPECT_FALSE(IsParam("xpn-a"));
}

TEST(FeatureCaps, Forms) {
  EXPECT_EQ(QueryFeatureCaps(Provider::kAPNs), R"(*;+sip.pns="apns")");
  EXPECT_EQ(ManagedFeatureCaps(Provider::kFCM, "purr1"),
            R"(*;+sip.pns="fcm";+sip.pnspurr="purr1")");
  EXPECT_EQ(FeatureCaps(Provider::kWebPush, 3600, "p"),
            R"(*;+sip.pns="webpush";+sip.pnsreg="3600";+sip.pnspurr="p")");
  EXPECT_EQ(ServedFeatureCaps(), R"(*;+sip.pns="apns,fcm,webpush")");
  EXPECT_EQ(WithVAPID("caps", {}), "caps");
  // These bytes bring out both characters in which the URL-safe alphabet differs from the standard
  // one. Their 24 bits split into the six-bit groups 62, 63, 60 and 1, which are "-", "_", "8" and
  // "B". Three bytes fill four characters exactly.
  const uint8_t key[] = {0xfb, 0xff, 0x01};
  EXPECT_EQ(WithVAPID("caps", key), R"(caps;+sip.vapid="-_8B")");
  auto a = NewPURR(), b = NewPURR();
  // 16 bytes are 128 bits, and at six bits a character that takes 22 characters without padding.
  EXPECT_EQ(a.size(), 22u);
  // Two draws of 128 random bits are equal only by a negligible chance, so this catches a value
  // that does not change.
  EXPECT_NE(a, b);
}

TEST(Check, AllowList) {
  const WebPushHosts hosts{{"push.example.com", "*.wild.example.net", "10.0.0.1:8443",
                            "[2001:db8::1]:8443", "port443.example.org:443", "*.0.0.1",
                            "Upper.Example.NET."}};
  // These differ from their entries only in ways that do not change the service: the case of
  // scheme and host, one trailing dot, 443 written out, or a colon with no port after it. The "@"
  // in the last one comes after the first "/", so it belongs to the path and is not user
  // information.
  const char* allowed[] = {
      "https://push.example.com/s/abc",   "https://push.example.com:443/s",
      "https://PUSH.Example.COM./s",      "HTTPS://push.example.com/s",
      "https://push.example.com",         "https://push.example.com/s?q=1#frag",
      "https://push.example.com:/s",      "https://a.wild.example.net/s",
      "https://a.b.c.wild.example.net/s", "https://10.0.0.1:8443/s",
      "https://[2001:db8::1]:8443/s",     "https://port443.example.org/s",
      "https://upper.example.net/s",      "https://push.example.com/@evil.com",
  };
  // An error converts to true when it is set, so false means that the URI is allowed.
  for (const char* u : allowed) EXPECT_FALSE(hosts.Check(u)) << u;

  const char* refused[] = {
      "",
      "not a url",
      "https://push.example.com:8443/s",  // another port
      "http://push.example.com/s",        // not https
      "https://user@push.example.com/s",  // user information
      "https://@push.example.com/s",
      "https://u:p@push.example.com/s",
      "https://wild.example.net/s",  // the wildcard's own domain
      "https://evil.com/s",
      "https://push.example.com.evil.com/s",
      "https://10.0.0.1/s",         // the entry needs 8443
      "https://1.0.0.1/s",          // a wildcard never matches an IP address
      "https:push.example.com",     // opaque
      "https:/push.example.com/s",  // no authority
      "https:///s",                 // empty host
      "https://.wild.example.net/s",
      "https://a..wild.example.net/s",
      "https://push%2Eexample.com/s",  // escapes, backslashes, blanks, controls in the host
      "https://push.example.com\\.evil.com/s",
      "https://push .example.com/s",
      "https://push.example.com\t/s",
      "https://push.example.com/s\n",
      "https://\xc3\xa9.wild.example.net/s",  // non-ASCII
      "https://[2001:db8::1%25eth0]:8443/s",
      "https://[push.example.com]/s",
      "https://[2001:db8::1]x:8443/s",
      "https://push.example.com:99999/s",  // no such port
      "https://push.example.com:0/s",
      "https://push.example.com:44x/s",
      "https://push.example.com/%zz",  // bad escape in the path
      "https://push.example.com/s#%z",
      "https://evil.com#@push.example.com",
      "https://evil.com?@push.example.com",
  };
  // The same error is expected whatever the reason, so a URI that cannot be read and one that is
  // not listed look alike to the caller.
  for (const char* u : refused) EXPECT_EQ(hosts.Check(u), errHostNotAllowed) << u;

  // An empty list allows nothing; it does not mean that every host is welcome.
  EXPECT_EQ(WebPushHosts{}.Check("https://push.example.com/"), errHostNotAllowed);
  // 443 in the entry and none in the URI, and the other way round.
  EXPECT_FALSE(WebPushHosts{{"p.example.com"}}.Check("https://p.example.com:443/"));
  // A URI without a port stands for 443, so it does not match an entry for 8443.
  EXPECT_EQ(WebPushHosts{{"p.example.com:8443"}}.Check("https://p.example.com/"),
            errHostNotAllowed);
}

TEST(PushService, OneKeyPerServiceAsCheckReadsIt) {
  // Three spellings of one service must give the same text, or a caller that uses it as a key
  // would count them apart. Path and query play no part in it.
  for (const char* u : {"https://Push.Example.com/s", "https://push.example.com.:443/s",
                        "https://push.example.com:443/t?x=1"}) {
    EXPECT_EQ(PushService(u), "push.example.com") << u;
  }
  EXPECT_EQ(PushService("https://push.example.com:8443/s"), "push.example.com:8443");
  // The address is lower-cased and gets its brackets back, so the port can still be told from the
  // address.
  EXPECT_EQ(PushService("https://[2001:DB8::1]:8443/s"), "[2001:db8::1]:8443");
  // The "@" in the authority is enough to refuse this one, so the question of which of the two
  // hosts a backslash would select does not arise.
  EXPECT_EQ(PushService("https://evil.com\\@push.example.com/"), std::nullopt);
  EXPECT_EQ(PushService("http://push.example.com/"), std::nullopt);
}

TEST(ValidWebPushHost, Entries) {
  // The IPv6 address appears in both its forms, in brackets with a port and bare without one.
  // "a-b.c-" shows that a hyphen may also end a label, and "localhost" that one label is enough.
  for (const char* e : {"push.example.com", "*.example.com", "push.example.com:8443", "10.0.0.1",
                        "10.0.0.1:443", "[2001:db8::1]:8443", "2001:db8::1", "push.example.com.",
                        "a-b.c-", "localhost", "*.push.example.com:65535"}) {
    EXPECT_TRUE(ValidWebPushHost(e)) << e;
  }
  for (const char* e : {"", "*.", "*", ".", "push..example.com", ".example.com", "*.*.example.com",
                        "push.example.com:0", "push.example.com:65536",
                        "push.example.com:", "push.example.com:+8443", "push.example.com:44x",
                        "push_1.example.com", "[2001:db8::1]", "fe80::1%eth0", "push.example.com/s",
                        "p\xc3\xa9.com", "https://push.example.com"}) {
    EXPECT_FALSE(ValidWebPushHost(e)) << e;
  }
}

}  // namespace
}  // namespace zuv::pn

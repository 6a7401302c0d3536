/*
 * Feeds hand-written SIP text to the parser and compares the outcome with literal expectations.
 * Some tests send whole messages through ParseSIP, which is datagram mode; others hand one header
 * line to ParseHeader or one value to a typed value parser, so a failure points to a layer. The
 * case tables hold exact error texts, so rewording an error breaks them. The last tests check that
 * parsed values outlive both the message and the caller's text, and that first reads may come from
 * several threads.
 */
#include "lumek/sip/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lumek/sip/address.h"
#include "lumek/sip/value_parsers.h"

namespace lumek::sip {
namespace {

// Start line and headers of a request without the empty line that ends the block. A test appends
// more headers or a bare CR LF; used alone it is an unfinished message, which LineErrors relies
// on.
const std::string kHead =
    "REGISTER sip:pbx SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1\r\n"
    "From: <sip:a@pbx>;tag=1\r\nTo: <sip:a@pbx>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n";

base::Result<std::shared_ptr<Message>> parse(std::string_view s) {
  return NewParser()->ParseSIP(s);
}

std::string errText(std::string_view s) {
  auto m = parse(s);
  return m ? "" : m.error().Text();
}

// Every header line of a parsed message, as "Name: value".
std::vector<std::string> lines(const Message& m) {
  std::vector<std::string> out;
  for (const auto& h : m.Headers()) out.push_back(h->String());
  return out;
}

// The messages hold no header but Content-Length, so each result depends on the start line. A
// known method is raised to upper case (invite becomes INVITE), while newMethod keeps its
// spelling. The protocol passes in upper or lower case, but not in the mixture Sip/2.0.
TEST(ParserTest, StartLines) {
  struct Case {
    std::string line;
    std::string want;  // start line written back, or the error
  };
  const Case cases[] = {
      {"SIP/2.0 200 OK", "SIP/2.0 200 OK"},
      {"SIP/2.0 200 ", "SIP/2.0 200 "},
      {"SIP/2.0 181 Call Is Being Forwarded", "SIP/2.0 181 Call Is Being Forwarded"},
      {"sip/2.0 180 Ringing", "sip/2.0 180 Ringing"},
      {"invite sip:bob@pbx SIP/2.0", "INVITE sip:bob@pbx SIP/2.0"},
      {"NEWMETHOD sip:bob@pbx SIP/2.0", "NEWMETHOD sip:bob@pbx SIP/2.0"},
      {"newMethod sip:bob@pbx SIP/2.0", "newMethod sip:bob@pbx SIP/2.0"},
      {"SIP/2.0 200", "transmission beginning 'SIP/2.0 200' is not a SIP message"},
      {"Sip/2.0 200 OK", "transmission beginning 'Sip/2.0 200 OK' is not a SIP message"},
      {"SIP/2.0 70000 Big", "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"INVITE * SIP/2.0", "wildcard URI '*' not permitted in request line"},
      {"INVITE host SIP/2.0", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.line + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(m ? (*m)->StartLine() : m.error().Text(), c.want) << c.line;
  }
}

TEST(ParserTest, HeaderLines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // A comma splits Contact, Route and Via, but not Supported, which stays one header. Commas
  // inside quotes or angle brackets belong to the value. The compact letters v, i and m come back
  // as full names, k is left as it is, and the Record-Route parameter x=1 is dropped.
  const Case cases[] = {
      {"Foo:bar", {"Foo: bar"}},
      {"x-Custom  :  spaced value  ", {"x-Custom: spaced value"}},
      {"v: SIP/2.0/UDP h;branch=x", {"Via: SIP/2.0/UDP h;branch=x"}},
      {"i: abc", {"Call-ID: abc"}},
      {"k: path", {"k: path"}},
      {"Contact: <sip:a@h1>, <sip:b@h2>", {"Contact: <sip:a@h1>", "Contact: <sip:b@h2>"}},
      // Entries without angle brackets, the second one after a blank.
      {"Contact: sip:a@h1;expires=60, sip:b@h2",
       {"Contact: <sip:a@h1>;expires=60", "Contact: <sip:b@h2>"}},
      {"m: \"A, \\\"quoted\\\" B\" <sip:a@h>, <sip:b@h>",
       {"Contact: \"A, \\\"quoted\\\" B\" <sip:a@h>", "Contact: <sip:b@h>"}},
      {"Contact: <sip:a@h;x=1,2>", {"Contact: <sip:a@h;x=1,2>"}},
      {"Route: <sip:p1;lr>, <sip:p2;lr>", {"Route: <sip:p1;lr>", "Route: <sip:p2;lr>"}},
      {"Record-Route: <sip:p1;lr>;x=1", {"Record-Route: <sip:p1;lr>"}},
      {"Via: SIP/2.0/UDP a;branch=1, SIP/2.0/UDP b;branch=2",
       {"Via: SIP/2.0/UDP a;branch=1", "Via: SIP/2.0/UDP b;branch=2"}},
      {"Via: SIP/2.0/UDP a:5060, SIP/2.0/UDP b:5060",
       {"Via: SIP/2.0/UDP a:5060", "Via: SIP/2.0/UDP b:5060"}},
      {"Via: SIP/2.0/UDP a;x=\"p,q\";branch=1, SIP/2.0/TCP b",
       {"Via: SIP/2.0/UDP a;x=\"p,q\";branch=1", "Via: SIP/2.0/TCP b"}},
      {"To: \"Bob\" <sip:bob@pbx>;tag=1", {"To: \"Bob\" <sip:bob@pbx>;tag=1"}},
      {"Supported: a, b", {"Supported: a, b"}},
  };
  for (const auto& c : cases) {
    std::vector<HeaderPtr> out;
    // No arena is passed, so the headers own their text instead of viewing into c.in.
    base::Error err = NewParser()->headersParsers().ParseHeader(out, c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    std::vector<std::string> got;
    for (const auto& h : out) got.push_back(h->String());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParserTest, HeaderErrors) {
  // 2147483648 is 2**31, one more than the largest CSeq number allowed. In "[a, SIP/2.0/UDP b]"
  // the comma lies inside the brackets, so it starts no second Via and the bracketed text fails as
  // one address.
  const std::pair<std::string, std::string> cases[] = {
      {"NoColon", "field name with no value in header: \"NoColon\""},
      {"Max-Forwards: 70abc", "strconv.ParseUint: parsing \"70abc\": invalid syntax"},
      {"Content-Length: -1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"CSeq: 2147483648 INVITE",
       "invalid CSeq 2147483648: exceeds maximum permitted value 2**31 - 1"},
      {"CSeq: INVITE", "CSeq field should have precisely one whitespace section: 'INVITE'"},
      {"Call-ID:   ", "empty Call-ID body"},
      {"Content-Type: ", "empty Content-Type body"},
      {"To: *", "wildcard uri not permitted in to: header: *"},
      {"From: *", "wildcard uri not permitted in from: header: *"},
      {"Route: <sip:p1;lr", "invalid uri, missing end bracket"},
      {"To: \"Bob <sip:bob@pbx>", "invalid uri display name inside quotes"},
      {"To: \"Bob\" sip:bob@pbx", "no uri after display name"},
      {"To: <>", "empty URI"},
      {"To: <", "No URI present"},
      {"Via: SIP/2.0/UDP", "Malformed transport in Via header"},
      {"Via: SIP", "Malformed protocol name in Via header"},
      {"Via: SIP/2.0", "Malformed protocol version in Via header"},
      {"Via: SIP/2.0/UDP [::1;branch=x", "Malformed IPv6 host in Via header: no closing bracket"},
      {"Via: SIP/2.0/UDP [a, SIP/2.0/UDP b]",
       "Malformed IPv6 host in Via header: not an IPv6 address"},
      // A stray character after a quoted display name would be lost when written back.
      {"Contact: \"A, B\"\" <sip:a@h>, <sip:b@h>", "no uri after display name"},
      {"Via: SIP/2.0/UDP host:abc;branch=x",
       "Malformed port in Via header: strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"Via: SIP/2.0/UDP [::1]:x",
       "Malformed port in Via header: strconv.Atoi: parsing \"x\": "
       "invalid syntax"},
  };
  for (const auto& [in, want] : cases) {
    std::vector<HeaderPtr> out;
    EXPECT_EQ(NewParser()->headersParsers().ParseHeader(out, in).Text(), want) << in;
  }
  // A bare URI followed by a blank entry fails the line; the values before it stay.
  std::vector<HeaderPtr> out;
  EXPECT_TRUE(NewParser()->headersParsers().ParseHeader(out, "Contact: <sip:a@h>, <"));
  // The one header is <sip:a@h>, appended before the lone "<" after the comma failed.
  EXPECT_EQ(out.size(), 1u);
}

TEST(ParserTest, ValueFields) {
  // Calls the value parser directly. The text is a by-value parameter that dies on return, so the
  // checks below also depend on the header holding its own copy.
  auto via = [](std::string v) {
    auto h = std::make_shared<ViaHeader>();
    std::size_t comma = std::string_view::npos;
    EXPECT_FALSE(parseViaHeader(v, *h, comma, false)) << v;
    return h;  // owns its texts: v is gone
  };
  auto v1 = via("SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport");
  EXPECT_EQ(v1->ProtocolName + "|" + v1->ProtocolVersion + "|" + v1->Transport + "|" + v1->Host,
            "SIP|2.0|UDP|10.0.0.1");
  EXPECT_EQ(v1->Port, 5060);
  EXPECT_EQ(v1->Params.ToString(';'), "branch=z9hG4bK1;rport");
  auto v2 = via("SIP/2.0/TCP [2001:db8::1]:5061;branch=z9hG4bK2");
  EXPECT_EQ(v2->Host, "2001:db8::1");
  EXPECT_EQ(v2->Port, 5061);
  // Linear white space inside the Via and around its separators.
  auto v3 = via("SIP / 2.0 / UDP  10.0.0.1 : 5060 ; branch = z9hG4bK3 ;rport ; x=\"a b\"");
  // Blanks around separators are gone when written back; the one inside the quotes is part of the
  // value and stays.
  EXPECT_EQ(v3->String(), "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK3;rport;x=\"a b\"");
  auto v4 = via("SIP/2.0/UDP 10.0.0.1:5060 ;branch=x");
  EXPECT_EQ(v4->Host, "10.0.0.1");
  EXPECT_EQ(v4->Params.Get("branch").first, "x");

  auto cseq = std::make_shared<CSeqHeader>();
  std::size_t comma = std::string_view::npos;
  ASSERT_FALSE(parseCSeqHeader("1  INVITE", *cseq, comma, false));
  EXPECT_EQ(cseq->MethodName, "INVITE");

  // Header parameters after a name-addr.
  Uri u;
  HeaderParams p;
  // Parameters inside the angle brackets belong to the URI and those after them to the header, so
  // lr lands in u and tag in p. Blanks around ";" and "=" are dropped, while the quoted ";" and
  // "=" in x don't split it.
  auto display = ParseAddressValue(
      " \"Bob\" <sip:bob@pbx;lr> ; tag = 1;a=b=c;+sip.instance=\"<urn:uuid:1>\";x=\"p;q=r\";flag ",
      u, &p);
  ASSERT_TRUE(display);
  EXPECT_EQ(*display, "Bob");
  EXPECT_EQ(u.String(), "sip:bob@pbx;lr");
  EXPECT_EQ(p.ToString(';'), "tag=1;a=b=c;+sip.instance=\"<urn:uuid:1>\";x=\"p;q=r\";flag");
  // "a=b=c" splits at its last "=", giving the name a=b and the value c.
  EXPECT_EQ(p.Get("a=b").first, "c");
  EXPECT_EQ(p.Get("x").first, "\"p;q=r\"");

  Uri bare;
  HeaderParams bp;
  ASSERT_TRUE(ParseAddressValue("sip:bob@pbx;tag=1", bare, &bp));
  // Without angle brackets a ";" ends the URI, so tag goes to the header's list.
  EXPECT_TRUE(bare.UriParams.empty());
  EXPECT_EQ(bp.Get("tag").first, "1");
  EXPECT_EQ(ParseAddressValue("", bare, nullptr).error().Text(), "Empty Address");
  EXPECT_EQ(ParseAddressValue("\"a\\\rb\" <sip:x>", bare, nullptr).error().Text(),
            "invalid display name, not allowed to escape '0x0D' in 'a\\\rb\" <sip:x>'");

  Uri star;
  auto c = std::make_shared<ContactHeader>();
  ASSERT_FALSE(parseContactHeader("*", *c, comma, false));
  EXPECT_TRUE(c->Address.Wildcard);
}

TEST(ParserTest, Bodies) {
  struct Case {
    std::string tail;  // after the common headers
    std::string body;  // "ERR:<text>" for an error
    int contentLengths;
  };
  // In datagram mode a missing Content-Length is allowed and surplus bytes are dropped: with
  // length 3, "hello" becomes "hel". A length of 9 with 5 bytes present fails. Repeated headers
  // pass when their values agree, and both are kept.
  const Case cases[] = {
      {"\r\nhello", "hello", 1},  // runs to the end; gains a header
      {"Content-Length: 0\r\n\r\nignored", "", 1},
      {"Content-Length: 3\r\n\r\nhello", "hel", 1},
      {"Content-Length: 9\r\n\r\nhello", "ERR:reading body incomplete", 0},
      {"Content-Length: 5\r\nl: 5\r\n\r\nhello", "hello", 2},  // repeated, same value
      {"Content-Length: 5\r\nContent-Length: 2\r\n\r\nhello",
       "ERR:conflicting Content-Length values", 0},
  };
  for (const auto& c : cases) {
    auto m = parse(kHead + c.tail);
    if (c.body.starts_with("ERR:")) {
      EXPECT_EQ(m ? "" : m.error().Text(), c.body.substr(4)) << c.tail;
      continue;
    }
    ASSERT_TRUE(m) << c.tail << ": " << m.error().Text();
    EXPECT_EQ((*m)->Body(), c.body);
    EXPECT_EQ((*m)->GetHeaders("content-length").size(), std::size_t(c.contentLengths));
  }
}

TEST(ParserTest, LineErrors) {
  std::string lfOnly = kHead + "Content-Length: 0\r\n\r\n";
  // Each pass searches again from the start and shortens one CR LF to LF, so the loop ends when
  // none is left.
  for (std::size_t i; (i = lfOnly.find("\r\n")) != std::string::npos;) lfOnly.replace(i, 2, "\n");
  // The bare-LF error needs a line that does end in CR LF; lfOnly has no such end anywhere and
  // runs out of data instead. The length 12 is given because a plain literal would be cut at the
  // NUL: 6 bytes up to the first a, the NUL, b and two CR LF pairs.
  const std::pair<std::string, std::string> cases[] = {
      {lfOnly, "EOF on reading line"},
      {kHead + "X-A: 1\rX-B: 2\r\n\r\n", "line has no CRLF"},
      {kHead + "X-A: 1\nX-B: 2\r\n\r\n", "line holds a bare LF or a NUL"},
      {kHead + std::string("X-A: a\0b\r\n\r\n", 12), "line holds a bare LF or a NUL"},
      {kHead, "EOF on reading line"},
      {kHead + "X-A: 1", "EOF on reading line"},
      {"", "EOF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(errText(in), want) << in;
}

// A request whose CSeq or Max-Forwards number is out of range still parses, so that it can be
// answered: the header stays as text and its typed accessor finds nothing. A response with such
// a number, and any other malformed number, still fails the message.
TEST(ParserTest, OutOfRangeNumbersKeepTheRequest) {
  const std::string head =
      "OPTIONS sip:pbx SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1\r\n"
      "From: <sip:a@pbx>;tag=1\r\nTo: <sip:a@pbx>\r\nCall-ID: c\r\n";
  // The first number is one over the CSeq limit; the second doesn't even fit in 32 bits.
  for (const char* cseq : {"CSeq: 2147483648 OPTIONS", "CSeq: 99999999999 OPTIONS"}) {
    auto m = parse(head + cseq + "\r\nMax-Forwards: 70\r\n\r\n");
    ASSERT_TRUE(m) << cseq << ": " << m.error().Text();
    EXPECT_EQ((*m)->CSeq(), nullptr) << cseq;
    EXPECT_EQ(lines(**m)[4], cseq);
    EXPECT_EQ((*m)->MaxForwards()->Val(), 70u);
  }
  // 4294967296 is 2**32, one more than a 32-bit unsigned number holds. The header can still be
  // fetched by name, and the CSeq beside it is unaffected.
  auto m = parse(head + "CSeq: 1 OPTIONS\r\nMax-Forwards: 4294967296\r\n\r\n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->MaxForwards(), nullptr);
  EXPECT_NE((*m)->GetHeader("Max-Forwards"), nullptr);
  EXPECT_EQ((*m)->CSeq()->SeqNo, 1u);

  // Only the range is forgiven, and just for CSeq and Max-Forwards in a request: 70abc and -1 are
  // malformed, a huge Content-Length fails even a request, and the last case is a response.
  const std::pair<std::string, std::string> refused[] = {
      {head + "CSeq: 1 OPTIONS\r\nMax-Forwards: 70abc\r\n\r\n",
       "strconv.ParseUint: parsing \"70abc\": invalid syntax"},
      {head + "CSeq: -1 OPTIONS\r\n\r\n", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {head + "Content-Length: 99999999999\r\n\r\n",
       "strconv.ParseUint: parsing \"99999999999\": value out of range"},
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1\r\n"
       "CSeq: 2147483648 OPTIONS\r\n\r\n",
       "invalid CSeq 2147483648: exceeds maximum permitted value 2**31 - 1"},
  };
  for (const auto& [in, want] : refused) EXPECT_EQ(errText(in), want) << in;
}

TEST(ParserTest, Folding) {
  // A line starting with a blank or tab continues the one before; the break and the blanks around
  // it become one space. Contact has nothing on its first line, so its URI can be parsed only
  // after the lines are joined.
  auto m = parse(kHead + "Subject: a\r\n  b \r\n\tc\r\nContact:\r\n <sip:a@h>\r\n\r\n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->GetHeader("subject")->Value(), "a b c");
  ASSERT_NE((*m)->Contact(), nullptr);
  EXPECT_EQ((*m)->Contact()->Address.Host, "h");
}

TEST(ParserTest, SizeLimit) {
  // Pads a request to exactly total bytes by growing the body. The rest takes 167 bytes plus the
  // digits of the length, so 65535 is 167 + 5 + 65363. The total must be reachable: 9 body bytes
  // give 177 and 10 give 179, so 178 has no match.
  auto build = [](std::size_t total) {
    std::string m = kHead + "Content-Length: ";
    std::string tail = "\r\n\r\n";
    // Body digits and the body itself make up the rest.
    for (std::size_t bodyLen = 0;; ++bodyLen) {
      std::string len = std::to_string(bodyLen);
      if (m.size() + len.size() + tail.size() + bodyLen == total) {
        return m + len + tail + std::string(bodyLen, 'x');
      }
    }
  };
  std::string exact = build(65535);
  ASSERT_EQ(exact.size(), 65535u);
  auto ok = parse(exact);
  ASSERT_TRUE(ok);
  std::string over = build(65536);
  EXPECT_EQ(errText(over), "Message exceeds ParseMaxMessageLength");
}

TEST(ParserTest, NoHeaders) {
  // The empty line follows the start line directly, so a receiver finds no body.
  auto m = parse("SIP/2.0 200 OK\r\n\r\n");
  ASSERT_TRUE(m);
  // No Content-Length is added, unlike the first case of Bodies, where a body is present.
  EXPECT_EQ((*m)->String(), "SIP/2.0 200 OK\r\n\r\n");
}

TEST(ParserTest, RoundTrip) {
  // Already in the form the message is written back in (full names, one blank after the colon),
  // since other spellings would come back changed. The line feed in the four-byte body passes
  // because the ban on bare line feeds covers lines, not bodies.
  const std::string text =
      "INVITE sip:bob@[2001:db8::9]:5060;transport=tcp SIP/2.0\r\n"
      "Via: SIP/2.0/TCP [2001:db8::1]:5060;branch=z9hG4bK.abc;rport;received=2001:db8::1\r\n"
      "Max-Forwards: 70\r\n"
      "From: \"Alice \\\"A\\\"\" <sip:alice@example.com>;tag=88sja8x\r\n"
      "To: <sip:bob@example.com>\r\n"
      "Call-ID: 987asjd97y7atg\r\n"
      "CSeq: 986759 INVITE\r\n"
      "Contact: <sip:alice@[2001:db8::1]:5060;transport=tcp;ob>;+sip.instance="
      "\"<urn:uuid:00000000-0000-1000-8000-AABBCCDDEEFF>\";reg-id=1\r\n"
      "Record-Route: <sip:p1.example.com;lr>\r\n"
      "Route: <sip:p2.example.com;lr>\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 4\r\n"
      "\r\n"
      "v=0\n";
  auto m = parse(text);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->String(), text);
  EXPECT_EQ(lines(**m).size(), 11u);
}

// Long parameter lists cost linear time however they are written: 12,000 distinct parameters
// (59 KB in a Via) are all kept in order, and a repeated name keeps its first place and takes
// the last value, as Add does.
TEST(ParserTest, ManyParameters) {
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Writes i as three base-62 digits, so names stay distinct below 238,328: 0 gives aaa and 11999
  // gives dhH (3, 7, 33).
  auto name = [&](int i) {
    return std::string{alphabet[i / (62 * 62)], alphabet[i / 62 % 62], alphabet[i % 62]};
  };
  std::string list;
  // Even numbers add six bytes (;aaa=v) and odd ones four (;aab), 60,000 in total, which keeps the
  // message under the 65,535 limit.
  for (int i = 0; i < 12000; ++i) list += ";" + name(i) + (i % 2 == 0 ? "=v" : "");
  list += ";aaa=last";  // repeats the first name
  struct Case {
    std::string header;  // the line holding the list
    std::size_t first;   // position of the list's first pair
    const HeaderParams& (*params)(const Message&);
  };
  // In the Via the branch comes first, so the list starts at pair 1. The same list is tried as
  // header parameters and, inside the brackets, as URI parameters.
  const Case cases[] = {
      {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK.1" + list, 1,
       [](const Message& m) -> const HeaderParams& { return m.Via()->Params; }},
      {"Contact: <sip:a@192.0.2.1>" + list, 0,
       [](const Message& m) -> const HeaderParams& { return m.Contact()->Params; }},
      {"Contact: <sip:a@192.0.2.1" + list + ">", 0,
       [](const Message& m) -> const HeaderParams& { return m.Contact()->Address.UriParams; }},
  };
  for (const auto& c : cases) {
    std::string via = c.header.starts_with("Via") ? "" : "Via: SIP/2.0/UDP h;branch=z9hG4bK.0\r\n";
    std::string text =
        "OPTIONS sip:h SIP/2.0\r\n" + via + c.header + "\r\nContent-Length: 0\r\n\r\n";
    auto m = NewParser()->ParseSIP(text);
    ASSERT_TRUE(m) << m.error().Text();
    const HeaderParams& p = c.params(**m);
    // The repeated aaa changes the value of an existing pair and adds none, so the count is 12000
    // plus what precedes the list.
    ASSERT_EQ(p.Length(), c.first + 12000) << c.header.substr(0, 10);
    EXPECT_EQ(p.Pairs()[c.first].K, "aaa");
    EXPECT_EQ(p.Pairs()[c.first].V, "last");
    EXPECT_EQ(p.Pairs()[c.first + 11999].K, name(11999));
    EXPECT_EQ(p.Get(name(11998)).first, "v");
    // An odd number was written without "=", so Get reports it as present (true) with an empty
    // value.
    EXPECT_EQ(p.Get(name(11999)), std::make_pair(std::string_view(), true));
  }
}

// Header values and parameter lists of a parsed message view into its bytes; whatever is
// taken out of the message (a header, a copied URI or list, a moved one) stays valid after the
// message is gone, and so do lists read from a text that the caller frees.
TEST(ParserTest, ValuesOutliveTheirMessage) {
  auto m = NewParser()->ParseSIP(
      "REGISTER sip:pbx;transport=tcp SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK.lifetime;rport\r\n"
      "From: <sip:alice@pbx>;tag=from-tag-that-is-long\r\nTo: <sip:alice@pbx;user=phone>\r\n"
      "Call-ID: call-id-long-enough-to-need-the-heap\r\nCSeq: 1 REGISTER\r\n"
      "Contact: <sip:alice@10.0.0.1;pn-prid=0123456789abcdef;ob>;expires=600\r\n"
      "X-Extra: generic value\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(m);
  auto req = AsRequest(*m);
  HeaderPtr via = req->GetHeader("Via");
  HeaderPtr extra = req->GetHeader("X-Extra");
  Uri contactURI = req->Contact()->Address;
  HeaderParams fromParams = req->From()->Params;
  Uri movedTo = std::move(req->To()->Address);
  Uri recipient = req->Recipient;
  auto callID = req->callIDShared();
  // Both req and m hold the message, so both must let go before the checks below prove anything.
  req.reset();
  m->reset();
  EXPECT_EQ(via->Value(), "SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK.lifetime;rport");
  EXPECT_EQ(extra->Value(), "generic value");
  EXPECT_EQ(contactURI.UriParams.Get("pn-prid").first, "0123456789abcdef");
  EXPECT_EQ(fromParams.Get("tag").first, "from-tag-that-is-long");
  EXPECT_EQ(movedTo.String(), "sip:alice@pbx;user=phone");
  EXPECT_EQ(recipient.UriParams.Get("transport").first, "tcp");
  EXPECT_EQ(callID->Text(), "call-id-long-enough-to-need-the-heap");

  Uri u;
  HeaderParams hp;
  {
    // The texts and v die at the end of this block, so the checks after it read what u and hp kept
    // themselves. u is overwritten twice, while hp keeps the list from addr.
    std::string text = "sip:bob@pbx;lr;x=1?subject=hi";
    ASSERT_FALSE(ParseUri(text, u));
    std::string addr = "<sip:bob@pbx>;tag=abc;expires=60";
    ASSERT_TRUE(ParseAddressValue(addr, u, &hp));
    std::string again = "sip:carol@pbx;lr;x=2?subject=yo";
    Uri v;
    ASSERT_FALSE(ParseUri(again, v));
    u = v;
  }
  EXPECT_EQ(u.String(), "sip:carol@pbx;lr;x=2?subject=yo");
  EXPECT_EQ(hp.Get("expires").first, "60");
}

// Parameter lists of a parsed message are split on first read; readers on several threads at
// once each see the whole list (the ThreadSanitizer run checks the split).
TEST(ParserTest, ConcurrentFirstReads) {
  auto m = NewParser()->ParseSIP(
      "REGISTER sip:pbx SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bK.c;rport\r\n"
      "From: <sip:a@pbx>;tag=t1\r\nTo: <sip:a@pbx>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n"
      "Contact: <sip:a@10.0.0.1;ob;pn-prid=x>;expires=60\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(m);
  // Nothing has read a parameter list yet, so the split is left to the threads; reading one here
  // first would defeat the test.
  const Message& msg = **m;
  // Sized up front: each thread writes its own element, and growing the vector would move them.
  std::vector<std::string> got(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      got[i] = std::string(msg.Via()->Params.Get("branch").first) + "|" +
               std::string(msg.Contact()->Address.UriParams.Get("pn-prid").first) + "|" +
               msg.String();
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Equal results could still be equally wrong, so one is checked against the expected text.
  EXPECT_TRUE(got[0].starts_with("z9hG4bK.c|x|REGISTER")) << got[0];
}

}  // namespace
}  // namespace lumek::sip

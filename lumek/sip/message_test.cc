/*
 * Checks how messages choose transport, source and destination, how responses, ACKs and copies are
 * built, and how addresses are written and parsed. Most inputs are literal SIP text run through
 * the parser, so these tests depend on it too. Results are compared with exact wire text where
 * header order matters, and by header pointer where the question is whether two messages share a
 * value.
 */
#include "lumek/sip/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumek/sip/parser.h"

namespace lumek::sip {
namespace {

// A parse failure is recorded with its error text but does not stop the test; the null result lets
// the caller stop with ASSERT_NE. A text that parses as a response also gives null.
std::shared_ptr<Request> parseRequest(std::string text) {
  auto m = NewParser()->ParseSIP(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? AsRequest(*m) : nullptr;
}

// extra must hold whole header lines, each ending in CR LF, because it is pasted in just before
// Content-Length.
std::string invite(std::string ruri, std::string via, std::string extra = "") {
  return "INVITE " + ruri + " SIP/2.0\r\nVia: " + via +
         "\r\nFrom: <sip:a@h>;tag=f1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 7 INVITE\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

TEST(RequestTest, TransportAndDestination) {
  struct Case {
    std::string ruri, via, extra;
    std::string transport, destination, source;
  };
  // The rows vary one influence at a time: the sips upgrade, the transport parameter, a Route
  // ahead of the Request-URI, received and rport, an unusable rport, and IPv6 brackets. In the
  // first row the source keeps 5060 although the transport becomes TLS, because the Via names its
  // port; in the third the Via has none, so WSS supplies 443 on both sides.
  const Case cases[] = {
      {"sips:192.0.2.10", "SIP/2.0/TCP 10.0.0.1:5060", "", "TLS", "192.0.2.10:5061",
       "10.0.0.1:5060"},
      {"sips:192.0.2.10", "SIP/2.0/tcp 10.0.0.1", "", "tcp", "192.0.2.10:5060", "10.0.0.1:5060"},
      {"sips:192.0.2.10", "SIP/2.0/WS 10.0.0.1", "", "WSS", "192.0.2.10:443", "10.0.0.1:443"},
      {"sip:192.0.2.10;transport=tls", "SIP/2.0/UDP 10.0.0.1", "", "TLS", "192.0.2.10:5061",
       "10.0.0.1:5061"},
      {"sip:bob@other", "SIP/2.0/UDP 10.0.0.1:5070", "Route: <sip:proxy:5080;transport=tcp;lr>\r\n",
       "TCP", "proxy:5080", "10.0.0.1:5070"},
      {"sip:h", "SIP/2.0/UDP 10.0.0.1:5060;rport=40000;received=203.0.113.9", "", "UDP", "h:5060",
       "203.0.113.9:40000"},
      {"sip:h", "SIP/2.0/UDP 10.0.0.1:5060;rport=abc", "", "UDP", "h:5060", "10.0.0.1:5060"},
      {"sip:[2001:db8::1]", "SIP/2.0/UDP [2001:db8::2]:5062", "", "UDP", "[2001:db8::1]:5060",
       "[2001:db8::2]:5062"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its URI and Via.
    SCOPED_TRACE(c.ruri + " / " + c.via);
    auto r = parseRequest(invite(c.ruri, c.via, c.extra));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Transport(), c.transport);
    EXPECT_EQ(r->Destination(), c.destination);
    EXPECT_EQ(r->Source(), c.source);
  }
  // Overrides that contradict the headers must win over the computed values.
  auto r = parseRequest(invite("sip:h", "SIP/2.0/UDP 10.0.0.1"));
  r->SetTransport("TLS");
  r->SetSource("198.51.100.7:1234");
  r->SetDestination("198.51.100.8:5");
  EXPECT_EQ(r->Transport(), "TLS");
  EXPECT_EQ(r->Source(), "198.51.100.7:1234");
  EXPECT_EQ(r->Destination(), "198.51.100.8:5");

  // With no Via and an empty URI the fallbacks show: UDP, and an empty host with port 0.
  auto bare = NewRequest(OPTIONS, Uri{});
  EXPECT_EQ(bare->Transport(), "UDP");
  EXPECT_EQ(bare->Source(), ":0");
  EXPECT_EQ(bare->Short(), "request method=OPTIONS Recipient=sip: transport=UDP source=:0");
  // Methods are compared by exact case.
  EXPECT_FALSE(NewRequest("invite", Uri{})->IsInvite());
}

TEST(ResponseTest, FromRequest) {
  // Has two Vias, to show that just the top one is filled in, and two Record-Route values on one
  // line, which come out as separate lines.
  auto r = parseRequest(
      "INVITE sip:b@h SIP/2.0\r\n"
      "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
      "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1;rport\r\n"
      "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK.0\r\n"
      "From: <sip:a@h>;tag=f1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 7 INVITE\r\n"
      "Timestamp: 54\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(r, nullptr);
  r->SetSource("203.0.113.9:40000");
  r->SetTransport("UDP");

  auto trying = NewResponseFromRequest(*r, 100, "Trying", std::nullopt);
  // A 100 response copies Timestamp and leaves To without a tag; the 200 below does the reverse.
  EXPECT_EQ(trying->String(),
            "SIP/2.0 100 Trying\r\n"
            "Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1;rport=40000;received=203.0.113.9\r\n"
            "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK.0\r\n"
            "From: <sip:a@h>;tag=f1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 7 INVITE\r\n"
            "Timestamp: 54\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(trying->Destination(), "203.0.113.9:40000");
  EXPECT_EQ(r->Via()->Params.Get("rport").first, "");  // the request is not changed

  auto ok = NewResponseFromRequest(*r, 200, "OK", "v=0\r\n");
  auto [tag, hasTag] = ok->To()->Params.Get("tag");
  EXPECT_TRUE(hasTag);
  // 36 characters is the length of a UUID in text form. The tag is random, so its size is checked
  // rather than its value.
  EXPECT_EQ(tag.size(), 36u);
  EXPECT_EQ(ok->ContentLength()->Val(), 5u);
  EXPECT_EQ(ok->Body(), "v=0\r\n");
  EXPECT_EQ(ok->CallID(), r->CallID());  // shared
  EXPECT_EQ(ok->GetHeaders("Timestamp").size(), 0u);

  // Changes the request for the rest of the test: responses from here on must repeat t9 instead of
  // making a tag.
  r->To()->Params.Add("tag", "t9");
  EXPECT_EQ(NewResponseFromRequest(*r, 180, "Ringing", std::nullopt)->To()->Params.Get("tag").first,
            "t9");

  Addr raddr;
  // The remote address must now beat the source set above, and an IPv4-mapped IPv6 address must be
  // written as plain IPv4.
  raddr.IP = *base::netip::ParseAddr("::ffff:192.0.2.4");
  raddr.Port = 5070;
  r->setRemoteAddress(raddr);
  EXPECT_EQ(NewResponseFromRequest(*r, 200, "OK", std::nullopt)->Destination(), "192.0.2.4:5070");
}

TEST(ResponseTest, Classes) {
  auto res = NewResponse(100, "Trying");
  EXPECT_TRUE(res->IsProvisional());
  // 199 and 200 are the two sides of the provisional limit.
  res->StatusCode = 199;
  EXPECT_TRUE(res->IsProvisional());
  res->StatusCode = 200;
  EXPECT_FALSE(res->IsProvisional());
  EXPECT_TRUE(res->IsSuccess());
  res->StatusCode = 699;
  EXPECT_TRUE(res->IsGlobalError());
  // Without a CSeq the method is unknown, so this is false until the header is added below.
  EXPECT_FALSE(res->IsAck());
  res->AppendHeader(std::make_shared<CSeqHeader>(1, ACK));
  EXPECT_TRUE(res->IsAck());
  // The space after the status code stays even when the reason is empty.
  EXPECT_EQ(NewResponse(200, "")->StartLine(), "SIP/2.0 200 ");
  EXPECT_EQ(res->Destination(), "");
}

TEST(ResponseTest, Destination) {
  // received has no brackets and the Via no port, so the destination needs brackets added and 5061
  // taken from TLS.
  auto m = NewParser()->ParseSIP(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS [2001:db8::5];received=2001:db8::6\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(m);
  auto res = AsResponse(*m);
  EXPECT_EQ(res->Transport(), "TLS");
  EXPECT_EQ(res->Destination(), "[2001:db8::6]:5061");
  // Goes through text and back: the destination string is parsed into an address, which must print
  // the same.
  Addr a = res->remoteAddress();
  ASSERT_TRUE(a.IP.has_value());
  EXPECT_EQ(a.String(), "[2001:db8::6]:5061");
}

TEST(RequestTest, AckForNon2xx) {
  // The second Via and Max-Forwards: 12 are there to be left behind: the ACK must carry just the
  // top Via and a fresh 70.
  auto inv = parseRequest(
      "INVITE sip:b@h SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK.top\r\n"
      "Via: SIP/2.0/TCP 10.0.0.9;branch=z9hG4bK.below\r\n"
      "Route: <sip:p1;lr>\r\nMax-Forwards: 12\r\n"
      "From: <sip:a@h>;tag=f1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 7 INVITE\r\n"
      "Contact: <sip:a@10.0.0.1>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(inv, nullptr);
  auto res = NewResponseFromRequest(*inv, 486, "Busy Here", std::nullopt);
  auto ack = newAckRequestNon2xx(*inv, *res, std::nullopt);
  // The To tag was generated for the response, so the expected text has to read it from there.
  std::string want =
      "ACK sip:b@h SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK.top\r\n"
      "Route: <sip:p1;lr>\r\nMax-Forwards: 70\r\n"
      "From: <sip:a@h>;tag=f1\r\nTo: <sip:b@h>;tag=" +
      std::string(res->To()->Params.Get("tag").first) +
      "\r\nCall-ID: c1\r\nCSeq: 7 ACK\r\nContact: <sip:a@10.0.0.1>\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(ack->String(), want);
  EXPECT_EQ(ack->Transport(), "TCP");
  EXPECT_EQ(ack->Source(), "10.0.0.1:5060");
}

TEST(RequestTest, Clone) {
  auto r = parseRequest(
      invite("sip:b@h", "SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK.1", "Max-Forwards: 70\r\n"));
  auto c = r->Clone();
  EXPECT_EQ(c->String(), r->String());
  // These compare pointers: Call-ID and Max-Forwards objects are shared by a deep copy, while Via
  // and CSeq below must be separate objects.
  EXPECT_EQ(c->CallID(), r->CallID());
  EXPECT_EQ(c->MaxForwards(), r->MaxForwards());
  EXPECT_NE(c->Via(), r->Via());
  EXPECT_NE(c->CSeq(), r->CSeq());

  // The transport worked out from the Via is frozen in the copy.
  auto v = c->Via()->Clone();
  v->Transport = "UDP";
  c->ReplaceHeader(v);
  c->ReplaceHeader(std::make_shared<MaxForwardsHeader>(69));
  // The Via now says UDP, yet the copy answers TCP, because cloning stored the transport as an
  // override.
  EXPECT_EQ(c->Transport(), "TCP");
  // Replacing the header in the copy must not touch the 70 object that both messages shared.
  EXPECT_EQ(r->MaxForwards()->Val(), 70u);
  c->To()->Params.Add("tag", "x");
  EXPECT_FALSE(r->To()->Params.Has("tag"));

  // A copy without Content-Length gains one.
  auto bare = NewRequest(OPTIONS, r->Recipient);
  EXPECT_EQ(bare->Clone()->String(), "OPTIONS sip:b@h SIP/2.0\r\nContent-Length: 0\r\n\r\n");

  auto res = NewResponseFromRequest(*r, 200, "OK", "body");
  // Set by hand because a response has no computed source that the copy could take over.
  res->SetSource("10.0.0.7:5060");
  auto rc = res->Clone();
  EXPECT_EQ(rc->String(), res->String());
  EXPECT_EQ(rc->Source(), "10.0.0.7:5060");
  EXPECT_EQ(rc->Body(), "body");
}

TEST(RequestTest, CloneSharedSharesEveryValue) {
  auto r = parseRequest(invite("sip:b@h", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1",
                               "Route: <sip:p1;lr>\r\nRoute: <sip:p2;lr>\r\n"));
  r->SetSource("10.0.0.1:5060");
  // The text is kept so that the end of the test can show the original unchanged.
  const std::string before = r->String();
  auto c = r->CloneShared();
  EXPECT_EQ(c->String(), before);
  EXPECT_EQ(c->Source(), "10.0.0.1:5060");
  ASSERT_EQ(c->Headers().size(), r->Headers().size());
  // Pointer equality at each position shows both that the values are shared and that their order
  // is kept.
  for (std::size_t i = 0; i < r->Headers().size(); ++i) EXPECT_EQ(c->Headers()[i], r->Headers()[i]);
  EXPECT_EQ(c->Via(), r->Via());
  EXPECT_EQ(c->To(), r->To());

  // Headers of the copy are replaced, removed and added: the original keeps its own.
  auto to = c->To()->Clone();
  // The tag goes on a separate clone, which then replaces the header. Adding it to the copy's own
  // To would change the original too, since both hold the same object.
  to->Params.Add("tag", "x");
  c->ReplaceHeader(to);
  c->RemoveHeader("Via");
  c->PrependHeader(NewHeader("Record-Route", "<sip:gw;lr>"));
  // The Request-URI is a plain member copied by value, so even a shared copy may edit it in place.
  c->Recipient.Host = "elsewhere";
  EXPECT_EQ(r->String(), before);
  EXPECT_EQ(c->To()->Value(), "<sip:b@h>;tag=x");
  EXPECT_EQ(c->Via(), nullptr);

  auto res = NewResponseFromRequest(*r, 180, "Ringing", std::nullopt);
  auto rc = res->CloneShared();
  EXPECT_EQ(rc->String(), res->String());
  EXPECT_EQ(rc->Via(), res->Via());
  // Removal drops the header from the copy's list alone; the original still holds its Via.
  rc->RemoveHeader("Via");
  EXPECT_NE(res->Via(), nullptr);
}

TEST(MessageTest, ShortAndBody) {
  EXPECT_EQ(messageShortString(nullptr), "Unknown message type");
  auto res = NewResponse(486, "Busy Here");
  res->SetSource("10.0.0.2:5060");
  EXPECT_EQ(messageShortString(res.get()),
            "response status=486 reason=Busy Here transport=UDP source=10.0.0.2:5060");
  res->SetBody("abc");
  // The second call must replace the Content-Length, not add another: one header, going from 3 to
  // 4.
  res->SetBody("abcd");
  EXPECT_EQ(res->GetHeaders("Content-Length").size(), 1u);
  EXPECT_EQ(res->ContentLength()->Val(), 4u);
  // Removing the body leaves the header in place with the value 0.
  res->SetBody(std::nullopt);
  EXPECT_FALSE(res->HasBody());
  EXPECT_EQ(res->String(), "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n");
}

TEST(AddrTest, TextForms) {
  Addr a;
  // With neither IP nor host name, the text is an empty host and port 0.
  EXPECT_EQ(a.String(), ":0");
  a.IP = *base::netip::ParseAddr("::ffff:10.0.0.5");
  a.Port = 5060;
  EXPECT_EQ(a.String(), "10.0.0.5:5060");
  a.IP = *base::netip::ParseAddr("::1");
  a.Port = 5061;
  EXPECT_EQ(a.String(), "[::1]:5061");
  Addr n;
  n.Hostname = "pbx.example.com";
  n.Port = 5060;
  EXPECT_EQ(n.String(), "pbx.example.com:5060");
  EXPECT_EQ(DefaultPort("WSS"), 443);
  // An unknown transport falls back to 5060, and the lower-case name below gets the same port as
  // TLS.
  EXPECT_EQ(DefaultPort("sctp"), 5060);
  EXPECT_EQ(DefaultPort("tls"), 5061);
  struct Case {
    std::string in, host;
    int port;  // -1: an error
  };
  // The error rows are an IPv6 address without brackets, where the port cannot be told from the
  // address, a closing bracket without an opening one, and a host without a port.
  for (const Case& c : std::vector<Case>{{"[::1]:5060", "::1", 5060},
                                         {"10.0.0.1:5070", "10.0.0.1", 5070},
                                         {"pbx.example.com:5060", "pbx.example.com", 5060},
                                         {"::1:5060", "", -1},
                                         {"h]:5060", "", -1},
                                         {"host", "", -1}}) {
    auto hp = ParseAddr(c.in);
    // Must be fatal: if parsing failed where success was expected, the comparisons below would
    // have no result to read.
    ASSERT_EQ(bool(hp), c.port >= 0) << c.in;
    // Reached without a value only in rows that expect an error, which have nothing more to
    // compare.
    if (!hp) continue;
    EXPECT_EQ(hp->Host, c.host) << c.in;
    EXPECT_EQ(hp->Port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace lumek::sip

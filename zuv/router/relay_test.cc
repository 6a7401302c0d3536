/*
 * Checks the CANCEL and in-dialog request builders, the ranking of final answers, the next-hop
 * choice and the recognition of the gateway's own names, without a router. Messages are written as
 * text and go through the real parser, so the functions see headers as they would come off the
 * wire. The builder tests share one INVITE and one 200 of the same dialog, and their expected
 * branch, tags and CSeq come from that text. The next-hop and own-name tests pass lambdas for the
 * allow-list and identity checks, so a table row depends on its own strings.
 */
#include "zuv/router/relay.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "lumek/sip/header.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "zuv/router/call_state.h"

namespace zuv::router {
namespace {

// Takes text with bare \n line ends and gives it the CRLF that SIP requires; a \r\n in the input
// would become \r\r\n. A parse error marks the test as failed but does not stop it, and the caller
// gets null.
std::shared_ptr<sip::Message> parse(const std::string& text) {
  std::string wire;
  for (char c : text) {
    if (c == '\n')
      wire += "\r\n";
    else
      wire += c;
  }
  auto m = sip::NewParser()->ParseSIP(wire);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

// The top Via is the gateway's and the second the caller's, so a test can tell whether one or both
// were copied. Lines in extra must end in \n, because Content-Length is appended straight after
// them.
std::shared_ptr<sip::Request> invite(std::string extra = "") {
  auto m = parse(
      "INVITE sip:alice@10.0.0.5:5061;transport=tls SIP/2.0\n"
      "Via: SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bK-gw\n"
      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-pbx\n"
      "Route: <sip:proxy.example;lr>\n"
      "From: <sip:bob@pbx.example>;tag=f1\n"
      "To: <sip:alice@pbx.example>\n"
      "Call-ID: c1\n"
      "CSeq: 7 INVITE\n"
      "Max-Forwards: 69\n" +
      extra + "Content-Length: 0\n\n");
  return sip::AsRequest(m);
}

// Call-ID, From tag and CSeq match invite(); the To tag app1, which the INVITE lacks, completes
// the dialog.
std::shared_ptr<sip::Response> ok(std::string headers) {
  auto m = parse(
      "SIP/2.0 200 OK\n"
      "Via: SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bK-gw\n"
      "From: <sip:bob@pbx.example>;tag=f1\n"
      "To: <sip:alice@pbx.example>;tag=app1\n"
      "Call-ID: c1\n"
      "CSeq: 7 INVITE\n" +
      headers + "Content-Length: 0\n\n");
  return sip::AsResponse(m);
}

// Values come in message order, so comparing the result checks the order of the headers as well as
// their presence.
std::vector<std::string> values(const sip::Message& m, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : m.GetHeaders(name)) out.push_back(h->Value());
  return out;
}

TEST(NewCancel, KeepsTheBranchAndOneViaAndNoReason) {
  auto inv = invite();
  // The hop is set on the request object, not in its text; the CANCEL has to follow the INVITE to
  // the same place.
  inv->SetDestination("10.0.0.5:5061");
  inv->SetTransport("TLS");
  auto c = newCancel(*inv);
  EXPECT_EQ(c->Method, sip::CANCEL);
  EXPECT_EQ(c->Recipient.String(), inv->Recipient.String());
  ASSERT_EQ(values(*c, "Via").size(), 1u);
  // A CANCEL is matched to its INVITE by the top Via's branch, so a fresh branch would cancel
  // nothing.
  EXPECT_EQ(c->Via()->Params.GetOr("branch", ""), "z9hG4bK-gw");
  EXPECT_EQ(values(*c, "Route"), values(*inv, "Route"));
  EXPECT_EQ(c->CSeq()->SeqNo, 7u);
  EXPECT_EQ(c->CSeq()->MethodName, sip::CANCEL);
  // The INVITE carries 69 here, so 70 shows that the value is set and not copied.
  EXPECT_EQ(values(*c, "Max-Forwards"), std::vector<std::string>{"70"});
  EXPECT_TRUE(values(*c, "Reason").empty());
  EXPECT_EQ(c->Destination(), "10.0.0.5:5061");
  EXPECT_EQ(c->Transport(), "TLS");
  // The CANCEL's copy is its own: the INVITE's Via is not shared.
  c->Via()->Params.Add("x", "1");
  EXPECT_FALSE(inv->Via()->Params.Has("x"));
}

TEST(RequestInDialog, RoutesAboveTheGatewaysOwnEntriesReversed) {
  auto inv = invite();
  auto res =
      ok("Record-Route: <sip:a1.example;lr>\n"
         "Record-Route: <sip:a2.example;lr>\n"
         "Record-Route: <sip:gw.example;lr;ft=k1>\n"
         "Record-Route: <sip:gw.example;lr;ft=k1;side=pbx>\n"
         "Record-Route: <sip:b.example;lr>\n"
         "Contact: <sip:alice@10.0.0.5:5061;transport=tls>\n");
  // Only the gateway's entries carry ft here. The list is therefore cut at the third entry: a1 and
  // a2 lie above it, while b.example lies beyond the gateway and must not become a Route.
  auto own = [](const sip::Uri& u) { return u.UriParams.Has("ft"); };
  auto bye = requestInDialog(sip::BYE, *inv, *res, 8, "10.0.0.5:5061", "TLS", own);
  EXPECT_EQ(bye->Recipient.String(), "sip:alice@10.0.0.5:5061;transport=tls");
  // Proxies put their Record-Route on top as the request passes, so a2, next to the gateway's
  // entries, is the nearest hop and must come first.
  EXPECT_EQ(values(*bye, "Route"),
            (std::vector<std::string>{"<sip:a2.example;lr>", "<sip:a1.example;lr>"}));
  EXPECT_TRUE(values(*bye, "Via").empty());
  EXPECT_EQ(bye->CSeq()->SeqNo, 8u);
  EXPECT_EQ(bye->CSeq()->MethodName, sip::BYE);
  // The tagged To can only come from the 2xx; the INVITE's own To has no tag and would not name
  // the dialog.
  EXPECT_EQ(bye->To()->Params.GetOr("tag", ""), "app1");
  EXPECT_EQ(bye->From()->Params.GetOr("tag", ""), "f1");
  EXPECT_EQ(bye->Destination(), "10.0.0.5:5061");

  // Without a Contact the INVITE's Request-URI is the target; no Record-Route, no Route.
  auto ack = requestInDialog(sip::ACK, *inv, *ok(""), 7, "10.0.0.5:5061", "TLS", own);
  EXPECT_EQ(ack->Recipient.String(), inv->Recipient.String());
  EXPECT_TRUE(values(*ack, "Route").empty());
}

TEST(BetterFinal, RanksClassesThenCodes) {
  struct Case {
    int best, cand, want;
  };
  // Pairs such as {486, 480} and {480, 486} run in both orders, so a result that depended on
  // arrival would show. {503, 302} gives 503 although 302 is the lower number: the class is ranked
  // before the code.
  for (auto c : std::vector<Case>{{486, 480, 480},
                                {480, 486, 480},
                                {404, 480, 404},
                                {503, 302, 503},
                                {302, 503, 503},
                                {500, 486, 486},
                                {486, 503, 486},
                                {302, 301, 301},
                                {480, 480, 480}}) {
    auto best = sip::NewResponse(c.best, "best");
    auto got = betterFinal(best, sip::NewResponse(c.cand, "cand"));
    EXPECT_EQ(got->StatusCode, c.want) << c.best << " vs " << c.cand;
    // Both codes are 480 here, so only comparing the pointers tells which response was kept.
    if (c.best == c.cand) EXPECT_EQ(got, best) << "an equal rank keeps the earlier";
  }
  EXPECT_EQ(betterFinal(nullptr, sip::NewResponse(503, "x"))->StatusCode, 503);
}

TEST(FailedRelayResponse, TransportErrorIs500ElseTimeout) {
  // The transport error is wrapped behind a text, so it has to be found in the chain of causes and
  // not by plain equality.
  EXPECT_EQ(failedRelayResponse(base::Errorf("x: %w", sip::ErrTransactionTransportError)).code,
            500);
  EXPECT_EQ(failedRelayResponse(sip::ErrTransactionTimeout).code, 408);
}

// Port 5070 differs from SIP's default 5060, so the expected destinations show which of the two
// was used.
model::Upstream upstream() {
  model::Upstream up;
  up.ID = "up1";
  up.Host = "pbx.example";
  up.Port = 5070;
  up.Transport = model::Transport::kTCP;
  return up;
}

TEST(NextHop, Table) {
  // The allow-list: the upstream's host and 203.0.113.0/24.
  auto within = [](std::string_view h) {
    return h == "pbx.example" || h.starts_with("203.0.113.");
  };
  auto zuv = [](const sip::Uri& u) { return u.Host == "gw.example"; };
  // dest is the expected hop, kept the Route values left in the request, and dropped the hosts of
  // the Routes taken out.
  struct Case {
    std::string name, ruri, routes, dest;
    std::vector<std::string> kept, dropped;
  };
  std::vector<Case> cases = {
      {"no routes, user at the upstream host: its port",
       "sip:bob@pbx.example",
       "",
       "pbx.example:5070",
       {},
       {}},
      {"an allowed IP without port: 5060", "sip:bob@203.0.113.9", "", "203.0.113.9:5060", {}, {}},
      {"an allowed IP with its port", "sip:bob@203.0.113.9:5099", "", "203.0.113.9:5099", {}, {}},
      {"a host outside the list: the upstream",
       "sip:bob@evil.example",
       "",
       "pbx.example:5070",
       {},
       {}},
      {"tel never becomes the destination", "tel:+15551234", "", "pbx.example:5070", {}, {}},
      {"sips is not followed", "sips:bob@203.0.113.9", "", "pbx.example:5070", {}, {}},
      {"a route outside the list is dropped",
       "sip:bob@pbx.example",
       "Route: <sip:evil.example;lr>\n",
       "pbx.example:5070",
       {},
       {"evil.example"}},
      {"a loose route inside is followed",
       "sip:bob@evil.example",
       "Route: <sip:203.0.113.4:5080;lr>\n",
       "203.0.113.4:5080",
       {"<sip:203.0.113.4:5080;lr>"},
       {}},
      {"a strict route: the upstream, the route stays",
       "sip:bob@203.0.113.9",
       "Route: <sip:203.0.113.4>\n",
       "pbx.example:5070",
       {"<sip:203.0.113.4>"},
       {}},
      {"the gateway's own route stays but is never the destination",
       "sip:bob@pbx.example",
       "Route: <sip:gw.example;lr>\n",
       "pbx.example:5070",
       {"<sip:gw.example;lr>"},
       {}},
      {"drop first, then follow the next",
       "sip:bob@pbx.example",
       "Route: <sip:evil.example;lr>\nRoute: <sip:pbx.example;lr>\n",
       "pbx.example:5070",
       {"<sip:pbx.example;lr>"},
       {"evil.example"}},
  };
  // The request is parsed anew for each case because nextHop edits the Routes of the request it is
  // given.
  for (const auto& c : cases) {
    auto m = parse("MESSAGE " + c.ruri +
                   " SIP/2.0\n"
                   "Via: SIP/2.0/TLS 10.0.0.5:5061;branch=z9hG4bK-a\n" +
                   c.routes +
                   "From: <sip:alice@pbx.example>;tag=a\n"
                   "To: <sip:bob@pbx.example>\n"
                   "Call-ID: m1\nCSeq: 1 MESSAGE\nContent-Length: 0\n\n");
    auto req = sip::AsRequest(m);
    auto got = nextHop(*req, upstream(), within, zuv);
    EXPECT_EQ(got.to.dest, c.dest) << c.name;
    // The transport is the upstream's even where the destination is another allowed host.
    EXPECT_EQ(got.to.transport, "TCP") << c.name;
    EXPECT_EQ(values(*req, "Route"), c.kept) << c.name;
    std::vector<std::string> dropped;
    for (const auto& u : got.dropped) dropped.push_back(u.Host);
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

TEST(NextHop, TheUpstreamsIPv6AddressIsBracketed) {
  auto up = upstream();
  up.Host = "2001:db8::1";
  up.Transport = model::Transport::kUDP;
  auto m = parse(
      "MESSAGE sip:bob@elsewhere.example SIP/2.0\n"
      "Via: SIP/2.0/TLS 10.0.0.5:5061;branch=z9hG4bK-a\n"
      "From: <sip:alice@pbx.example>;tag=a\nTo: <sip:bob@pbx.example>\n"
      "Call-ID: m1\nCSeq: 1 MESSAGE\nContent-Length: 0\n\n");
  auto req = sip::AsRequest(m);
  // Nothing is allowed and nothing is the gateway's, which leaves the upstream as the only choice.
  // Without brackets the address's colons would run into the port.
  auto got = nextHop(
      *req, up, [](std::string_view) { return false; }, [](const sip::Uri&) { return false; });
  EXPECT_EQ(got.to.dest, "[2001:db8::1]:5070");
  EXPECT_EQ(got.to.transport, "UDP");
}

TEST(NamesZuv, OwnURIsAndLocalAddressesOnOwnPorts) {
  auto own = [](const sip::Uri& u) { return u.Host == "gw.example"; };
  auto ownPort = [](const sip::Uri& u) { return u.Port == 5060; };
  auto local = [](const base::netip::Addr& a) { return a.String() == "192.0.2.1"; };
  struct Case {
    std::string uri;
    bool want;
  };
  for (auto c : std::vector<Case>{{"sip:gw.example:9999", true},
                                {"sip:127.0.0.1:5060", true},
                                {"sip:[::1]:5060", true},
                                {"sip:0.0.0.0:5060", true},
                                {"sip:[::ffff:127.0.0.1]:5060", true},
                                {"sip:192.0.2.1:5060", true},
                                {"sip:192.0.2.1:5070", false},
                                {"sip:192.0.2.2:5060", false},
                                {"sip:other.example:5060", false}}) {
    sip::Uri u;
    // ParseUri returns an error, so false means that the URI was parsed.
    ASSERT_FALSE(sip::ParseUri(c.uri, u)) << c.uri;
    EXPECT_EQ(namesZuv(u, own, ownPort, local), c.want) << c.uri;
  }
  auto lo = base::netip::ParseAddr("127.0.0.1");
  ASSERT_TRUE(lo);
  EXPECT_TRUE(isLocalAddr(*lo));
}

}  // namespace
}  // namespace zuv::router

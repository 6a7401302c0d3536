// The request checks and tools, flow-token routes, own URIs, the push-parameter strip and the
// relay copies: everything that needs no network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "lumek/sip/connection.h"
#include "lumek/sip/parser.h"
#include "zuv/clock/fake.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<sip::Request> parseReq(std::string text) {
  // Header lines joined by LF in the test source; the wire wants CR LF.
  std::string wire;
  for (char c : text) {
    if (c == '\n')
      wire += "\r\n";
    else
      wire += c;
  }
  auto m = sip::NewParser()->ParseSIP(wire);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  if (!m) return nullptr;
  auto r = sip::AsRequest(*m);
  EXPECT_NE(r, nullptr);
  return r;
}

std::shared_ptr<sip::Request> invite(std::string extra = "",
                                     std::string ruri = "sip:bob@pbx.example") {
  return parseReq("INVITE " + ruri +
                  " SIP/2.0\n"
                  "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-1\n"
                  "From: <sip:alice@example.com>;tag=a\n"
                  "To: <sip:bob@pbx.example>\n"
                  "Call-ID: c1\n"
                  "CSeq: 1 INVITE\n" +
                  extra + "Content-Length: 0\n\n");
}

std::string wire(const sip::Message& m) { return m.String(); }

TEST(Checks, RefusalsAndTheirAnswers) {
  EXPECT_EQ(CheckMaxForwards(*invite("Max-Forwards: 0\n"))->StatusCode, 483);
  EXPECT_EQ(CheckMaxForwards(*invite("Max-Forwards: 0\n"))->Reason, "Too Many Hops");
  EXPECT_EQ(CheckMaxForwards(*invite("Max-Forwards: 1\n")), nullptr);
  EXPECT_EQ(CheckMaxForwards(*invite()), nullptr);

  auto pn = CheckPushParamsInRequestURI(*invite("", "sip:bob@pbx.example;PN-PRID=x"));
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->StatusCode, 400);
  EXPECT_EQ(pn->Reason, "Push Parameters In Request-URI");
  EXPECT_EQ(CheckPushParamsInRequestURI(*invite("", "sip:bob@pbx.example;pn=x")), nullptr);

  auto pr = CheckProxyRequire(*invite("Proxy-Require: foo, bar\nProxy-Require: Foo\n"));
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->StatusCode, 420);
  auto un = pr->GetHeaders("Unsupported");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0]->Value(), "foo, bar");
  EXPECT_EQ(CheckProxyRequire(*invite("Proxy-Require: \n")), nullptr);
}

TEST(Tools, HeadersSourcesAndSides) {
  auto r = invite("Require: timer, 100REL\nX-A: 1\nx-a: 2\n");
  EXPECT_TRUE(HasOptionTag(*r, "require", "100rel"));
  EXPECT_FALSE(HasOptionTag(*r, "Require", "foo"));
  RemoveHeaders(*r, {"X-A"});
  EXPECT_TRUE(r->GetHeaders("x-a").empty());

  EXPECT_EQ(SourceHost("[2001:db8::1]:5060"), "2001:db8::1");
  EXPECT_EQ(SourceHost("pbx.example"), "pbx.example");
  auto a = SourceAddr("[::ffff:192.0.2.1]:5060");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->String(), "192.0.2.1");
  EXPECT_FALSE(SourceAddr("pbx.example:5060").has_value());

  for (auto [tp, side] : std::vector<std::pair<std::string, int>>{
           {"tls", 1}, {"WSS", 1}, {"UDP", 0}, {"TCP", 0}, {"WS", 0}}) {
    r->SetTransport(tp);
    EXPECT_EQ(SideOf(*r), side) << tp;
  }
  EXPECT_EQ(CallID(*r), "c1");
}

TEST(Tools, ViaWritable) {
  EXPECT_TRUE(ViaWritable(*invite()));
  auto r = invite();
  r->Via()->Host.clear();
  EXPECT_FALSE(ViaWritable(*r));
  auto g = invite();
  g->AppendHeader(sip::NewHeader("Via", "SIP/2.0/UDP x"));
  EXPECT_FALSE(ViaWritable(*g));
}

TEST(Tools, MarkReceived) {
  struct Case {
    std::string via, source, want;
  } cases[] = {
      // The source's own IP and no rport: nothing changes.
      {"SIP/2.0/UDP 198.51.100.7:5060;branch=b", "198.51.100.7:5060",
       "SIP/2.0/UDP 198.51.100.7:5060;branch=b"},
      {"SIP/2.0/UDP 198.51.100.7;rport;branch=b", "198.51.100.7:40000",
       "SIP/2.0/UDP 198.51.100.7;rport=40000;branch=b;received=198.51.100.7"},
      {"SIP/2.0/UDP phone.example;branch=b;received=1.2.3.4", "203.0.113.9:5060",
       "SIP/2.0/UDP phone.example;branch=b;received=203.0.113.9"},
      {"SIP/2.0/UDP 198.51.100.7", "no port", "SIP/2.0/UDP 198.51.100.7"},
  };
  for (const auto& c : cases) {
    auto r = parseReq("OPTIONS sip:x SIP/2.0\nVia: " + c.via + "\nContent-Length: 0\n\n");
    ASSERT_NE(r, nullptr);
    internal::markReceived(*r->Via(), c.source);
    EXPECT_EQ(r->Via()->Value(), c.want) << c.via;
  }
}

TEST(EndedInvites, RememberedFor32Seconds) {
  boost::asio::io_context io;
  auto clk = std::make_shared<clock::FakeClock>(io.get_executor());
  internal::EndedInvites t(clk);
  t.add("b1");
  clk->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(t.has("b1"));
  t.add("b2");
  clk->Advance(std::chrono::seconds(23));
  EXPECT_FALSE(t.has("b1"));
  EXPECT_TRUE(t.has("b2"));
  // A newer add of the same branch survives the cleanup of its older entry.
  t.add("b2");
  clk->Advance(std::chrono::seconds(10));
  t.add("b3");
  EXPECT_TRUE(t.has("b2"));
}

// A branch is the peer's text of any length: the table keeps a digest of it, and no more than
// its cap of entries, the oldest going first.
TEST(EndedInvites, LongBranchesAndTheCap) {
  boost::asio::io_context io;
  auto clk = std::make_shared<clock::FakeClock>(io.get_executor());
  internal::EndedInvites t(clk);
  std::string longBranch(60000, 'b');
  t.add(longBranch);
  EXPECT_TRUE(t.has(longBranch));
  EXPECT_FALSE(t.has(longBranch.substr(1) + "c"));
  const size_t cap = internal::EndedInvites::kMaxEntries;
  for (size_t i = 0; i < cap + 10; ++i) t.add("z9hG4bK-" + std::to_string(i));
  EXPECT_EQ(t.size().second, cap);
  EXPECT_FALSE(t.has(longBranch));
  EXPECT_FALSE(t.has("z9hG4bK-9"));
  EXPECT_TRUE(t.has("z9hG4bK-10"));
  EXPECT_TRUE(t.has("z9hG4bK-" + std::to_string(cap + 9)));
}

// Marking a Via costs time linear in its parameters: a lookup per parameter made 8,000 of
// them cost over a hundred times 1,000 (8 for linear work, up to some 35 under the sanitizers'
// allocator on a loaded machine). The ratio is taken over the best of a few runs and given a
// wide margin, so that neither flakes it.
// A long parameter list keeps every parameter once and gains received and rport's value;
// how its cost grows with the list is measured in bench/sipcore_bench.
TEST(Tools, MarkReceivedKeepsALongParameterList) {
  for (int n : {1000, 8000}) {
    std::string via = "SIP/2.0/UDP phone.example;branch=b;rport";
    for (int i = 0; i < n; ++i) via += ";p" + std::to_string(i) + "=v";
    auto r = parseReq("OPTIONS sip:x SIP/2.0\nVia: " + via + "\nContent-Length: 0\n\n");
    auto copy = r->Via()->Clone();
    internal::markReceived(*copy, "203.0.113.9:4000");
    EXPECT_EQ(copy->Params.Length(), size_t(n) + 3);
    EXPECT_EQ(copy->Params.GetOr("rport", ""), "4000");
    EXPECT_EQ(copy->Params.GetOr("p" + std::to_string(n - 1), ""), "v");
  }
}

// ---- a core without listeners ----

class CoreFixture : public ::testing::Test {
 protected:
  std::shared_ptr<Core> make(Config cfg) {
    if (cfg.AppLimits.MaxConns == 0) cfg.AppLimits = {10, std::chrono::seconds(5), {}};
    auto c = New(io.get_executor(), base::log::Logger(), std::move(cfg));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  Config base() {
    Config c;
    c.Hostname = "gw.example";
    c.AppListen = "0.0.0.0:5061";
    c.AppWSSListen = "0.0.0.0:8443";
    c.UpstreamListen = "0.0.0.0:5060";
    return c;
  }
  boost::asio::io_context io;
};

TEST_F(CoreFixture, NewRefusesBadSettings) {
  // Messages of up to 32768 bytes go out over UDP.
  EXPECT_EQ(sip::UDPMTUSize.load(), 32968);
  Config c = base();
  c.AppLimits = {0, std::chrono::seconds(1), {}};
  auto r = New(io.get_executor(), {}, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sipcore: the app connection cap and handshake time are required");
  c.AppLimits = {1, {}, {}};
  EXPECT_FALSE(New(io.get_executor(), {}, c));
  c.AppLimits = {1, std::chrono::seconds(1), {}};
  c.UpstreamListen = "0.0.0.0";
  r = New(io.get_executor(), {}, c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("sipcore: upstream listen: "));
  c.UpstreamListen = "0.0.0.0:5060";
  c.AppWSSListen = "x";
  r = New(io.get_executor(), {}, c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("sipcore: app WSS listen: "));
}

TEST_F(CoreFixture, RouteTexts) {
  auto c = make(base());
  Config pc = base();
  pc.UpstreamHostname = "pbx-side.example";
  pc.UpstreamPort = 5070;
  auto p = make(pc);
  ASSERT_TRUE(c && p);
  struct Case {
    std::string got, want;
  } cases[] = {
      {c->RecordRouteAppFor("K", "TLS", false)->Value(),
       "<sip:gw.example:5061;transport=tls;lr;ft=K>"},
      {c->RecordRouteAppFor("K", "tls", true)->Value(), "<sips:gw.example:5061;lr;ft=K>"},
      {c->RecordRouteAppFor("K", "WSS", false)->Value(),
       "<sip:gw.example:8443;transport=ws;lr;ft=K>"},
      {c->RecordRouteAppFor("K", "wss", true)->Value(),
       "<sip:gw.example:8443;transport=ws;lr;ft=K>"},
      {c->RecordRoutePBX("K", "TCP")->Value(), "<sip:gw.example:5060;transport=tcp;lr;ft=K>"},
      {c->RecordRoutePBX("K", "udp")->Value(), "<sip:gw.example:5060;lr;ft=K>"},
      {p->RecordRoutePBX("K", "udp")->Value(), "<sip:pbx-side.example:5070;lr;ft=K>"},
      {c->PathURI("K", "tcp", true).String(), "sip:gw.example:5060;transport=tcp;lr;ft=K;ob"},
      {c->PathURI("K", "udp", false).String(), "sip:gw.example:5060;lr;ft=K"},
      {c->ContactPBX("K", "tcp")->Value(), "<sip:gw.example:5060;transport=tcp;ft=K>"},
      {p->ContactPBX("K", "UDP")->Value(), "<sip:pbx-side.example:5070;ft=K>"},
      {c->MasqueradeURI("u1", "K", "tcp").String(), "sip:u1@gw.example:5060;transport=tcp;ft=K"},
      {c->MasqueradeURI("u1", "K", "udp").String(), "sip:u1@gw.example:5060;ft=K"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST_F(CoreFixture, OwnURIs) {
  Config cfg = base();
  cfg.Hostname = "2001:db8::5";
  cfg.UpstreamHostname = "GW.example";
  cfg.AppListen = "192.0.2.10:5061";
  cfg.UpstreamPort = 5070;
  cfg.UpstreamListen = "0.0.0.0:5080";  // the PBX side listens on 5080, writes 5070
  auto c = make(cfg);
  ASSERT_TRUE(c);
  struct Case {
    std::string uri;
    bool own;
  } cases[] = {
      {"sip:[2001:db8::5]:5061", true},
      {"sip:gw.EXAMPLE.", true},  // the PBX-side host, any case, trailing dot
      {"sip:gw.example:5070", true},
      {"sip:gw.example:5080", true},
      {"sip:gw.example:8443", true},
      {"sip:gw.example:9999", false},     // a foreign port
      {"sip:192.0.2.10", true},           // the host of a listen address
      {"sip:[::ffff:192.0.2.10]", true},  // its IPv4-mapped form
      {"sip:0.0.0.0:5080", false},        // the unspecified listen host counts not
      {"sip:other.example", false},
  };
  for (const auto& k : cases) {
    sip::Uri u;
    ASSERT_FALSE(sip::ParseUri(k.uri, u)) << k.uri;
    EXPECT_EQ(c->IsOwnURI(u), k.own) << k.uri;
  }
  sip::Uri u;
  ASSERT_FALSE(sip::ParseUri("sip:gw.example;FT=K", u));
  EXPECT_FALSE(c->BindingKey(u));
  ASSERT_FALSE(sip::ParseUri("sip:gw.example;ft=", u));
  EXPECT_FALSE(c->BindingKey(u));
  ASSERT_FALSE(sip::ParseUri("sip:other.example;ft=K", u));
  EXPECT_FALSE(c->BindingKey(u));
  ASSERT_FALSE(sip::ParseUri("sip:gw.example;lr;ft=K", u));
  EXPECT_EQ(c->BindingKey(u), "K");
}

TEST_F(CoreFixture, ProcessRoutes) {
  auto c = make(base());
  ASSERT_TRUE(c);
  struct Case {
    std::string ruri, routes, wantRURI, wantRoutes;
    std::optional<std::string> token;
  } cases[] = {
      {"sip:bob@pbx.example",
       "Route: <sip:gw.example;lr;ft=K1>\nRoute: <sip:gw.example:5060;lr;ft=K2>\nRoute: "
       "<sip:far.example;lr>\n",
       "sip:bob@pbx.example", "<sip:far.example;lr>", "K1"},
      // The first own Route that carries a token gives it; every own one on top goes.
      {"sip:bob@pbx.example",
       "Route: <sip:gw.example;lr>\nRoute: <sip:gw.example;lr;ft=K2>\nRoute: "
       "<sip:far.example;lr>\nRoute: <sip:gw.example;lr;ft=K3>\n",
       "sip:bob@pbx.example", "<sip:far.example;lr>,<sip:gw.example;lr;ft=K3>", "K2"},
      // Strict routing: the last Route becomes the Request-URI.
      {"sip:gw.example;ft=K", "Route: <sip:r1.example;lr>\nRoute: <sip:r2.example>\n",
       "sip:r2.example", "<sip:r1.example;lr>", "K"},
      {"sip:gw.example;ft=K", "", "sip:gw.example;ft=K", "", "K"},
      {"sip:bob@pbx.example", "Route: <sip:far.example;lr;ft=X>\n", "sip:bob@pbx.example",
       "<sip:far.example;lr;ft=X>", std::nullopt},
  };
  for (const auto& k : cases) {
    auto r = parseReq("BYE " + k.ruri + " SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1;branch=b\n" +
                      k.routes + "X-After: 1\nContent-Length: 0\n\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(c->ProcessRoutes(*r), k.token) << k.ruri << " " << k.routes;
    EXPECT_EQ(r->Recipient.String(), k.wantRURI);
    std::string got;
    for (const auto& h : r->GetHeaders("Route")) got += (got.empty() ? "" : ",") + h->Value();
    EXPECT_EQ(got, k.wantRoutes);
  }
}

TEST(Secure, SIPSInRequestURIOrFirstRoute) {
  EXPECT_TRUE(SecureRequest(*invite("", "SIPS:bob@pbx.example")));
  EXPECT_TRUE(SecureRequest(*invite("Route: <sips:gw.example;lr>\n")));
  EXPECT_FALSE(SecureRequest(*invite("Route: <sip:gw.example;lr>\nRoute: <sips:x;lr>\n")));
}

TEST(StripPushParams, RequestTowardPBX) {
  auto r = parseReq(
      "INVITE sip:bob@pbx.example;pn-param=P;user=phone SIP/2.0\n"
      "Via: SIP/2.0/UDP 198.51.100.7;branch=b;pn-x=1\n"
      "Contact: <sip:a@198.51.100.7;pn-provider=apns;pn-prid=T;ob>;pn-purr=1;expires=60\n"
      "X-Target: <sip:a@h;pn-prid=\"q;uoted\";lr>\n"
      "Authorization: Digest username=\"a\", uri=\"sip:x;pn-prid=T\"\n"
      "X-Other: keep\n"
      "Content-Length: 0\n\n");
  ASSERT_NE(r, nullptr);
  StripPushParams(*r);
  std::string w = wire(*r);
  EXPECT_THAT(r->Recipient.String(), Not(HasSubstr("pn-")));
  EXPECT_EQ(r->Contact()->Value(), "<sip:a@198.51.100.7;ob>;expires=60");
  // Via is a parsed header that is left alone.
  EXPECT_THAT(r->Via()->Value(), HasSubstr("pn-x=1"));
  EXPECT_THAT(w, HasSubstr("uri=\"sip:x;pn-prid=T\""));
  // The edited unparsed header moves to the end, the one that needed nothing stays.
  const auto& hs = r->Headers();
  EXPECT_EQ(hs.back()->String(), "X-Target: <sip:a@h;lr>");
  EXPECT_THAT(w, HasSubstr("X-Other: keep\r\nContent-Length: 0\r\nX-Target"));
}

TEST(StripPushParams, RelayCopyLeavesTheOriginal) {
  auto r = parseReq(
      "BYE sip:pbx.example SIP/2.0\n"
      "Via: SIP/2.0/TLS 198.51.100.7;branch=b\n"
      "Route: <sip:p1.example;lr>\n"
      "Route: <sip:p2.example;pn-prid=T;lr>\n"
      "From: <sip:a@h;pn-provider=apns>;tag=1\n"
      "To: <sip:b@h>;tag=2\n"
      "Content-Length: 0\n\n");
  ASSERT_NE(r, nullptr);
  r->SetSource("198.51.100.7:40000");
  const std::string before = wire(*r);
  auto c = CloneForRelay(*r);
  StripPushParams(*c);
  EXPECT_EQ(wire(*r), before);
  // Values without push parameters stay shared; edited ones take the old ones' places.
  EXPECT_EQ(c->Route(), r->Route());
  EXPECT_EQ(c->To(), r->To());
  EXPECT_EQ(c->Headers()[2]->Value(), "<sip:p2.example;lr>");
  EXPECT_EQ(c->From()->Value(), "<sip:a@h>;tag=1");
  EXPECT_EQ(c->Headers()[3].get(), c->From());
}

TEST(StripPushParams, InvalidUTF8InValueIsStrippedWhole) {
  EXPECT_EQ(internal::stripPushParamText("<sip:a@h;pn-prid=ab\xff"
                                         "cd;lr>"),
            "<sip:a@h;lr>");
}

TEST(Relay, CloneForRelayAndDestination) {
  auto r = parseReq(
      "INVITE sip:bob@pbx.example SIP/2.0\n"
      "Via: SIP/2.0/UDP 198.51.100.7:5062;rport;branch=b\n"
      "Content-Length: 0\n\n");
  ASSERT_NE(r, nullptr);
  r->SetSource("198.51.100.7:40000");
  auto c = CloneForRelay(*r);
  EXPECT_EQ(c->Via()->Value(),
            "SIP/2.0/UDP 198.51.100.7:5062;rport=40000;branch=b;received=198.51.100.7");
  ASSERT_NE(c->MaxForwards(), nullptr);
  EXPECT_EQ(c->MaxForwards()->Val(), 71u);
  EXPECT_EQ(r->MaxForwards(), nullptr);
  EXPECT_EQ(r->Via()->Value(), "SIP/2.0/UDP 198.51.100.7:5062;rport;branch=b");

  EXPECT_EQ(internal::responseDestination(*r), "198.51.100.7:40000");
  auto n = parseReq(
      "INVITE sip:b@x SIP/2.0\nVia: SIP/2.0/TLS [2001:db8::1];branch=b\nContent-Length: 0\n\n");
  n->SetTransport("TLS");
  n->SetSource("[2001:db8::1]:50000");
  EXPECT_EQ(internal::responseDestination(*n), "[2001:db8::1]:5061");

  lumek::Client cl(nullptr);
  lumek::Client* none = &cl;
  auto mf = invite("Max-Forwards: 0\n");
  EXPECT_EQ(internal::decreaseMaxForwards(*none, *mf).Text(), "max-forwards is 0");
  auto five = invite("Max-Forwards: 5\n");
  EXPECT_FALSE(internal::decreaseMaxForwards(*none, *five));
  EXPECT_EQ(five->MaxForwards()->Val(), 4u);
}

TEST(Relay, OwnRequestsTagsAndAnswers) {
  const std::regex hex16("[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(NewTag(), hex16));
  EXPECT_NE(NewTag(), NewTag());
  sip::Uri ruri, from, to;
  ASSERT_FALSE(sip::ParseUri("sip:pbx.example;transport=tcp", ruri));
  ASSERT_FALSE(sip::ParseUri("sip:gw@gw.example", from));
  ASSERT_FALSE(sip::ParseUri("sip:bob@pbx.example", to));
  auto r = NewOwnRequest(sip::OPTIONS, ruri, from, to);
  EXPECT_TRUE(std::regex_match(CallID(*r), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(r->CSeq()->SeqNo, 1u);
  EXPECT_EQ(r->MaxForwards()->Val(), 70u);
  EXPECT_EQ(r->Via(), nullptr);
  EXPECT_TRUE(std::regex_match(std::string(r->From()->Params.Get("tag").first), hex16));

  auto req = invite();
  req->To()->Params.Add("tag", "old");
  EXPECT_FALSE(Trying.ToTagged(*req, "new")->To()->Params.Has("tag"));
  EXPECT_EQ(Ringing.ToTagged(*req, "new")->To()->Params.Get("tag").first, "new");
}

TEST_F(CoreFixture, SIPSNeedsTLSBracketsAnIPv6Host) {
  Config cfg = base();
  cfg.Hostname = "2001:db8::5";
  auto c = make(cfg);
  auto res = c->SIPSNeedsTLS(*invite());
  EXPECT_EQ(res->StatusCode, 480);
  EXPECT_EQ(res->GetHeader("Warning")->Value(),
            "399 [2001:db8::5] \"sips requires a TLS upstream\"");
}

TEST(Upgrade, HeadLimits) {
  auto head = [](size_t total) {
    std::string h = "GET / HTTP/1.1\r\nHost: gw\r\n";
    std::string pad = "X-Pad: ";
    // Lines of 100 bytes until the head is total bytes with its empty line.
    while (h.size() + 2 + 100 < total) h += pad + std::string(100 - pad.size() - 2, 'a') + "\r\n";
    size_t rest = total - h.size() - 2;
    h += pad + std::string(rest - pad.size() - 2, 'b') + "\r\n\r\n";
    return h;
  };
  ASSERT_EQ(head(8192).size(), 8192u);
  auto ok = internal::readUpgradeRequest(head(8192) + "extra");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 8192u);
  EXPECT_TRUE(base::Is(internal::readUpgradeRequest(head(8193)).error(), ErrUpgradeTooLarge));
  std::string longLine = "GET / HTTP/1.1\r\nX: " + std::string(4096 - 4, 'a') + "\r\n\r\n";
  EXPECT_TRUE(base::Is(internal::readUpgradeRequest(longLine).error(), ErrUpgradeTooLarge));
  std::string fits = "GET / HTTP/1.1\r\nX: " + std::string(4096 - 5, 'a') + "\r\n\n";
  EXPECT_TRUE(internal::readUpgradeRequest(fits).has_value());
  EXPECT_FALSE(internal::readUpgradeRequest("GET / HTTP/1.1\r\nHost: x\r\n").has_value());
}

TEST(SelfSigned, EntriesAndValidity) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
  auto pem = SelfSignedCert(now, std::chrono::hours(24 * 365), {"192.0.2.1", "gw.example"});
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  EXPECT_THAT(pem->Key, HasSubstr("-----BEGIN PRIVATE KEY-----"));
  BIO* bio = BIO_new_mem_buf(pem->Cert.data(), int(pem->Cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_IPADD);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_DNS);
  GENERAL_NAMES_free(names);
  int day, sec;
  ASN1_TIME* t = ASN1_TIME_new();
  ASN1_TIME_set(t, std::chrono::system_clock::to_time_t(now - std::chrono::hours(1)));
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, t, X509_get0_notBefore(x)), 1);
  EXPECT_EQ(day * 86400 + sec, 0);
  ASN1_TIME_set(t, std::chrono::system_clock::to_time_t(now + std::chrono::hours(24 * 365)));
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, t, X509_get0_notAfter(x)), 1);
  EXPECT_EQ(day * 86400 + sec, 0);
  ASN1_TIME_free(t);
  X509_free(x);
}

}  // namespace
}  // namespace zuv::sipcore

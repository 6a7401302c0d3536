/*
 * Tests the REGISTER relay at two levels, with FakeCore in place of the real core. The rewrite and
 * answer tests call rewrite and clean directly and compare headers, grants and Path handling. The
 * relayed tests run Register as a coroutine against scripted replies and check the destination,
 * the result or error, and that transactions are terminated. appRegister and inputFor build the
 * common input: a parsed app request and the RegisterInput that goes with it. The last test covers
 * the small helpers at their limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/testing.h"
#include "base/strings.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/testdata/fake_core.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {
namespace {

namespace sip = lumek::sip;
using testing::FakeCore;
using testing::Reply;
using testing::Script;

// The quotes are part of the parameter value, and the angle brackets inside them must survive the
// relay unchanged.
constexpr const char* kInstance =
    R"(+sip.instance="<urn:uuid:00000000-0000-0000-0000-00000000a11c>")";

// An app's REGISTER as the transport layer hands it up.
std::shared_ptr<sip::Request> appRegister(std::string contact, std::string extra = "") {
  // The first Route names the gateway and has to disappear, while the second has to reach the PBX.
  // An empty contact leaves the header out, which makes the request a query.
  std::string text =
      "REGISTER sip:pbx.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/TLS 10.0.0.5:50000;branch=z9hG4bK-app;rport\r\n"
      "Route: <sip:gw.example.net:5061;transport=tls;lr>\r\n"
      "Route: <sip:edge.example.org;lr>\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:alice@pbx.example.com>;tag=a1\r\n"
      "To: <sip:alice@pbx.example.com>\r\n"
      "Call-ID: app-call-1\r\n"
      "CSeq: 7 REGISTER\r\n" +
      extra + (contact.empty() ? "" : "Contact: " + contact + "\r\n") +
      "Expires: 3600\r\n"
      "Content-Length: 0\r\n\r\n";
  // Parsing real text gives typed headers and raw parameter values, as a message off the wire
  // would have.
  auto m = sip::NewParser()->ParseSIP(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  auto req = sip::AsRequest(*m);
  req->SetTransport("TLS");
  req->SetSource("10.0.0.5:50000");
  return req;
}

model::Upstream pbx(model::ContactStrategy cs = model::ContactStrategy::kPath,
                    model::Transport tp = model::Transport::kUDP) {
  model::Upstream up;
  up.ID = "up1";
  up.Host = "pbx.example.com";
  up.Port = 5060;
  up.Transport = tp;
  up.ContactStrategy = cs;
  return up;
}

// The input the registrar builds for a REGISTER with one Contact.
RegisterInput inputFor(std::shared_ptr<sip::Request> req, model::Upstream up, int64_t expires) {
  RegisterInput in;
  in.Upstream = std::move(up);
  in.BindingKey = "KEY";
  // Kept apart from the "Expires: 3600" in the message text, so a 600 in the output shows that the
  // value came from the input and not from the app's header.
  in.Expires = expires;
  // No Contact means a query, the same reading that rewrite gives to in.Query.
  if (const auto* c = req->Contact()) {
    in.Wildcard = c->Address.Wildcard;
    in.Contact = c->Address;
    in.ContactParams = c->Params;
  } else {
    in.Query = true;
  }
  // Moved last, because the branches above still read through req.
  in.Request = std::move(req);
  return in;
}

// Header order is kept, so comparing two of these lists also checks where a header was inserted.
std::vector<std::string> lines(const sip::MessageData& m) {
  std::vector<std::string> out;
  for (const auto& h : m.Headers()) out.push_back(h->String());
  return out;
}

// These headers pass through unchanged and stay together between the Route and the CSeq.
const std::vector<std::string> kCommon = {"Max-Forwards: 70",
                                          "From: <sip:alice@pbx.example.com>;tag=a1",
                                          "To: <sip:alice@pbx.example.com>", "Call-ID: app-call-1"};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The app's Via stays in the relayed request, below the Path when there is one.
const std::string kVia =
    "Via: SIP/2.0/TLS 10.0.0.5:50000;branch=z9hG4bK-app;rport=50000;received=10.0.0.5";

// Each case compares the complete header list, so a header too many fails just like a missing one.
TEST(RegisterRewrite, WhatThePBXSees) {
  const std::string pushContact =
      "<sip:alice@10.0.0.5:50000;transport=tls;pn-provider=apns;pn-prid=tok;pn-param=T.b.voip?X=1>"
      ";" +
      std::string(kInstance) + ";reg-id=1;expires=3600";
  // edit may be null; otherwise it changes the input after inputFor has filled it and before
  // rewrite runs.
  struct Case {
    std::string name;
    std::string contact, extra;
    model::Upstream up;
    std::function<void(RegisterInput&)> edit;
    std::vector<std::string> want;
  };
  // In the first case the app asks for 3600 in its Contact and the input says 600, so both the
  // Contact and the Expires header must read 600. The pn- parameters and the ?X=1 URI header
  // vanish, and reg-id=1 is what puts ob into the Path.
  std::vector<Case> cases = {
      {"outbound contact: push parameters and expires go, Path with ob, path added to Supported",
       pushContact, "Supported: outbound\r\n", pbx(), nullptr,
       concat({{"Path: <sip:gw.example.net:5070;lr;ft=KEY;ob>", kVia,
                "Route: <sip:edge.example.org;lr>"},
               kCommon,
               {"CSeq: 7 REGISTER", "Content-Length: 0",
                "Contact: <sip:alice@10.0.0.5:50000;transport=tls>;" + std::string(kInstance) +
                    ";reg-id=1;expires=600",
                "Expires: 600", "Supported: outbound, path"}})},
      {"query: no Contact, Expires, Path or Supported", "", "Supported: outbound\r\n", pbx(),
       nullptr,
       concat({{kVia, "Route: <sip:edge.example.org;lr>"},
               kCommon,
               {"CSeq: 7 REGISTER", "Supported: outbound", "Content-Length: 0"}})},
      {"wildcard over TCP: Contact *, Expires 0, Path without ob, Supported path", "*",
       "k: gruu\r\nSupported: PATH2\r\n",
       pbx(model::ContactStrategy::kPath, model::Transport::kTCP),
       [](RegisterInput& in) { in.ContactParams.Add("reg-id", "1"); },
       concat({{"Path: <sip:gw.example.net:5070;transport=tcp;lr;ft=KEY>", kVia,
                "Route: <sip:edge.example.org;lr>"},
               kCommon,
               {"CSeq: 7 REGISTER", "Content-Length: 0", "Contact: *", "Expires: 0",
                "Supported: PATH2, gruu, path"}})},
      {"Path in capitals is left alone; replaced and evicted contacts come first, CSeq set",
       "<sip:alice@10.0.0.5:50000;transport=tls>;EXPIRES=50", "Supported: Path\r\n", pbx(),
       [](RegisterInput& in) {
         // A nonzero CSeq replaces the app's 7 at the same place in the header list.
         in.CSeq = 9;
         // The push parameter and the H=1 header must be gone from the removal too, or the PBX
         // would get an address it was never given.
         sip::Uri r;
         (void)sip::ParseUri("sip:alice@10.0.0.5:40000;transport=tls;pn-prid=x?H=1", r);
         in.Replaces = r;
         // An address on another host, so it differs from the new contact and needs its own
         // removal.
         sip::Uri e;
         (void)sip::ParseUri("sip:alice@192.0.2.9:41000;pn-prid=y", e);
         in.Evicts = Evicted{"OTHER", e};
       },
       concat(
           {{"Path: <sip:gw.example.net:5070;lr;ft=KEY>", kVia, "Route: <sip:edge.example.org;lr>"},
            kCommon,
            {"CSeq: 9 REGISTER", "Supported: Path", "Content-Length: 0",
             "Contact: <sip:alice@10.0.0.5:40000;transport=tls>;expires=0",
             "Contact: <sip:alice@192.0.2.9:41000>;expires=0",
             "Contact: <sip:alice@10.0.0.5:50000;transport=tls>;expires=600", "Expires: 600"}})},
      {"replaced and evicted contacts at the new contact's address add nothing",
       "<sip:alice@10.0.0.5:50000;transport=tls>", "", pbx(),
       [](RegisterInput& in) {
         // User, host and port equal those of the new contact and only the transport differs. The
         // address comparison ignores URI parameters, so no removal may appear.
         sip::Uri r;
         (void)sip::ParseUri("sip:alice@10.0.0.5:50000;transport=tcp", r);
         in.Replaces = r;
         // The evicted binding has another key, yet outside masquerade its address alone decides,
         // and it equals the new one.
         in.Evicts = Evicted{"OTHER", r};
       },
       concat(
           {{"Path: <sip:gw.example.net:5070;lr;ft=KEY>", kVia, "Route: <sip:edge.example.org;lr>"},
            kCommon,
            {"CSeq: 7 REGISTER", "Content-Length: 0",
             "Contact: <sip:alice@10.0.0.5:50000;transport=tls>;expires=600", "Expires: 600",
             "Supported: path"}})},
      {"masquerade: the gateway's Contact, the evicted binding's always removed, no Path",
       pushContact, "Supported: outbound\r\n", pbx(model::ContactStrategy::kMasquerade),
       [](RegisterInput& in) {
         // A replaced contact adds nothing under masquerade: the binding key is unchanged, so the
         // PBX already has the same gateway URI.
         sip::Uri r;
         (void)sip::ParseUri("sip:alice@10.0.0.5:40000", r);
         in.Replaces = r;
         // Even with the same app address the removal is expected, because the two gateway URIs
         // differ by key: ft=OTHER is removed and ft=KEY is registered.
         in.Evicts = Evicted{"OTHER", in.Contact};
       },
       concat({{kVia, "Route: <sip:edge.example.org;lr>"},
               kCommon,
               {"CSeq: 7 REGISTER", "Supported: outbound", "Content-Length: 0",
                "Contact: <sip:alice@gw.example.net:5070;ft=OTHER>;expires=0",
                "Contact: <sip:alice@gw.example.net:5070;ft=KEY>;" + std::string(kInstance) +
                    ";reg-id=1;expires=600",
                "Expires: 600"}})},
  };
  auto core = std::make_shared<FakeCore>();
  Forwarder fwd(core);
  for (auto& c : cases) {
    auto req = appRegister(c.contact, c.extra);
    // The text taken before the rewrite shows later that the work was done on a clone.
    const std::string before = req->String();
    RegisterInput in = inputFor(req, c.up, 600);
    if (c.edit) c.edit(in);
    auto out = fwd.rewrite(in);
    EXPECT_EQ(lines(*out), c.want) << c.name;
    EXPECT_EQ(req->String(), before) << c.name << ": the app's request changed";
  }
}

TEST(RegisterRewrite, QuotedContactParametersReachThePBXByteExact) {
  // Written back exactly as the app sent them, blanks and all, however they were quoted.
  const std::string params =
      std::string(kInstance) + R"(;+sip.app="My Phone";+u.note="a\"b";video)";
  auto req = appRegister("<sip:alice@10.0.0.5:50000;transport=tls>;" + params);
  auto core = std::make_shared<FakeCore>();
  Forwarder fwd(core);
  auto out = fwd.rewrite(inputFor(req, pbx(), 600));
  auto wire = out->String();
  // The trailing line break in the pattern proves that nothing follows the added expires.
  EXPECT_NE(
      wire.find("Contact: <sip:alice@10.0.0.5:50000;transport=tls>;" + params + ";expires=600\r\n"),
      std::string::npos)
      << wire;
  // And on through the wire: the PBX's parser reads the same values back.
  auto back = sip::AsRequest(*sip::NewParser()->ParseSIP(wire));
  // The value still carries its quotes after a second parse, so another relay would write it back
  // the same way.
  EXPECT_EQ(back->Contact()->Params.Get("+sip.app").first, R"("My Phone")");
}

// Sends each answer through clean and checks the grant, the Path verdict and which headers are
// left for the app.
TEST(RegisterAnswer, GrantsPathAndContacts) {
  auto core = std::make_shared<FakeCore>();
  Forwarder fwd(core);
  const std::string contact = "<sip:alice@10.0.0.5:50000;transport=tls>;reg-id=1";
  // An empty wantContacts skips the Contact comparison; it does not mean that none may be left.
  struct Case {
    std::string name;
    model::Upstream up;
    std::string supported;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool granted;
    int64_t expires;
    bool pathKept;
    std::vector<std::string> wantContacts;
    bool wantPath;
  };
  const std::string ours = "<sip:alice@10.0.0.5:50000;transport=tls>";
  // The expected seconds follow the lookup order. With 30 on a stranger's Contact, 120 on ours and
  // 300 in Expires, the result is 120. The fourteen-digit value is too long to parse, so
  // 4294967295 from Expires is used and then cut to the 600 asked for. Port 50001 is another
  // address, and with no Expires header nothing is granted.
  std::vector<Case> cases = {
      {"the contact's own expires wins over Expires",
       pbx(),
       "path",
       200,
       {{"Contact", "<sip:bob@10.9.9.9>;expires=30"},
        {"Contact", ours + ";expires=120"},
        {"Expires", "300"},
        {"Path", "<sip:gw.example.net:5070;lr;ft=KEY;ob>"}},
       true,
       120,
       true,
       {"<sip:bob@10.9.9.9>;expires=30", ours + ";expires=120"},
       true},
      {"an expires that is no number falls back to Expires",
       pbx(),
       "path",
       200,
       {{"Contact", ours + ";expires=soon"}, {"Expires", " 300 "}},
       true,
       300,
       false,
       {},
       false},
      {"a grant above what was asked is cut to it; another binding's token keeps the Path",
       pbx(),
       "path",
       200,
       {{"Contact", ours + ";expires=99999999999999"},
        {"Expires", "4294967295"},
        {"Path", "<sip:edge.example.org;lr>, <sip:GW.example.net.:5070;lr;ft=OTHER>"}},
       true,
       600,
       true,
       {},
       true},
      {"neither grants nothing; a Path of another host is not kept",
       pbx(),
       "path",
       200,
       {{"Contact", "<sip:alice@10.0.0.5:50001>;expires=60"},
        {"Path", "<sip:gw.example.net:5999;lr;ft=KEY>"}},
       false,
       0,
       false,
       {},
       true},
      {"a 401 never grants nor keeps; an app without path loses Path",
       pbx(),
       "outbound",
       401,
       {{"Expires", "300"}, {"Path", "<sip:gw.example.net:5070;lr;ft=KEY>"}},
       false,
       0,
       false,
       {},
       false},
      {"masquerade: own contacts go, Path counts as kept",
       pbx(model::ContactStrategy::kMasquerade),
       "",
       200,
       {{"Contact", "<sip:alice@gw.example.net:5070;ft=KEY>;expires=90"},
        {"Contact", "<sip:alice@192.0.2.1>;expires=80"}},
       true,
       90,
       true,
       {"<sip:alice@192.0.2.1>;expires=80"},
       false},
  };
  for (auto& c : cases) {
    auto req =
        appRegister(contact, c.supported.empty() ? "" : "Supported: " + c.supported + "\r\n");
    RegisterInput in = inputFor(req, c.up, 600);
    auto sent = fwd.rewrite(in);
    // rewrite adds no Via of its own, so the gateway's is put on by hand to give clean one to
    // remove.
    sent->PrependHeader(sip::NewHeader("Via", "SIP/2.0/UDP gw.example.net:5070;branch=z9hG4bKgw"));
    auto res = Reply(*sent, c.status, "", c.headers);
    // Goes through text and parser once more, since grantedExpires and removeOwnContacts act only
    // on Contact headers of the typed kind.
    res = sip::AsResponse(*sip::NewParser()->ParseSIP(res->String()));
    // The same input as for rewrite is used, so clean looks for the address that was sent.
    auto r = fwd.clean(in, res);
    EXPECT_EQ(r.Granted, c.granted) << c.name;
    EXPECT_EQ(r.GrantedExpires, c.expires) << c.name;
    EXPECT_EQ(r.PathKept, c.pathKept) << c.name;
    // Stops the test before the next line would follow a null pointer.
    ASSERT_NE(r.Response->Via(), nullptr);
    EXPECT_EQ(r.Response->Via()->Host, "10.0.0.5") << c.name << ": the gateway's Via stays";
    // Exactly one Via left shows that the gateway's was removed and the app's was not.
    EXPECT_EQ(r.Response->GetHeaders("Via").size(), 1u) << c.name;
    if (!c.wantContacts.empty()) {
      std::vector<std::string> got;
      for (const auto& h : r.Response->GetHeaders("Contact")) got.push_back(h->Value());
      EXPECT_EQ(got, c.wantContacts) << c.name;
    }
    // The Path goes by what the app announced in Supported, not by whether it was kept: the case
    // with a foreign Path still expects the header.
    EXPECT_EQ(!r.Response->GetHeaders("Path").empty(), c.wantPath) << c.name;
  }
}

TEST(RelayedRegister, SendsAndWaitsForTheFinalAnswer) {
  auto core = std::make_shared<FakeCore>();
  core->answer = [](const sip::Request& req) {
    // The provisional 100 and 180 must be passed over; only the 200 ends the wait.
    return Script{{Reply(req, 100), Reply(req, 180), Reply(req, 200, "OK", {{"Expires", "60"}})}};
  };
  auto fwd = New(core);
  auto up = pbx();
  // An IPv6 host checks that the brackets reach the destination string.
  up.Host = "2001:db8::1";
  auto in = inputFor(appRegister("<sip:alice@10.0.0.5:50000>"), up, 600);
  auto r = base::testing::RunCoro(fwd->Register(base::Context(), in));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response->StatusCode, 200);
  // The answer has no Contact, so the 60 comes from its Expires header and lies below the 600
  // asked for.
  EXPECT_EQ(r->GrantedExpires, 60);
  EXPECT_EQ(core->dests, std::vector<std::string>{"[2001:db8::1]:5060 UDP"});
  EXPECT_TRUE(core->txs.at(0)->terminated);
}

// Checks the full error text and whether callers can recognise the failure as ErrTransport.
TEST(RelayedRegister, Failures) {
  auto timeout = base::Error::New("transaction timeout");
  struct Case {
    std::string name;
    base::Error relayErr;
    Script script;
    bool cancel;
    std::string want;
    bool transport;
  };
  // Wrapped with %w, so the sentinel is still found under the added text.
  auto tpErr = base::Errorf("write failed. %w", sip::ErrTransactionTransportError);
  // A refused relay and a failed transaction both count as transport errors, but a time-out and an
  // end without an answer do not. The requests are small and go over UDP, so none of them turns
  // into a 513.
  std::vector<Case> cases = {
      {"relay refused",
       base::Error::New("max-forwards is 0"),
       {},
       false,
       "upstream: relay register: upstream: transport error: max-forwards is 0",
       true},
      {"transport failure",
       {},
       {.end = true, .endErr = tpErr},
       false,
       "upstream: register transaction: upstream: transport error: write failed. transaction "
       "transport error",
       true},
      {"time-out",
       {},
       {.end = true, .endErr = timeout},
       false,
       "upstream: register transaction: transaction timeout",
       false},
      {"clean end without an answer",
       {},
       {.end = true, .endErr = sip::ErrTransactionTerminated},
       false,
       "upstream: register transaction: terminated",
       false},
      {"the caller gives up", {}, {}, true, "context canceled", false},
  };
  for (auto& c : cases) {
    auto core = std::make_shared<FakeCore>();
    core->relayErr = c.relayErr;
    core->answer = [&](const sip::Request&) { return c.script; };
    Forwarder fwd(core);
    auto in = inputFor(appRegister("<sip:alice@10.0.0.5:50000>"), pbx(), 600);
    // The closure lives until the whole statement ends, and the coroutine has finished by then, so
    // its captured references stay valid.
    auto r = base::testing::RunCoro([&]() -> boost::asio::awaitable<base::Result<RegisterResult>> {
      auto [ctx, cancel] = base::WithCancel(base::Context());
      // Cancelled before Register starts. The script for this case is empty, so the cancelled
      // context is what ends the wait.
      if (c.cancel) cancel();
      co_return co_await fwd.Register(ctx, in);
    }());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(base::Is(r.error(), ErrTransport), c.transport) << c.name;
    // A failure must not leave a transaction open; where none was created there is nothing to
    // check.
    for (auto& tx : core->txs) EXPECT_TRUE(tx->terminated) << c.name;
  }
}

// A REGISTER past what the stack sends in one datagram goes to a UDP upstream over TCP; when
// TCP cannot carry it either, the app is told its request is too large.
TEST(RelayedRegister, TooLargeForUDPGoesOverTCP) {
  // This limit is shared by the whole process, so the old value is kept for the store that ends
  // the test.
  const int mtu = sip::UDPMTUSize.exchange(int(sip::TransportBufferSize) + 200);
  auto tpErr = base::Errorf("write failed. %w", sip::ErrTransactionTransportError);
  struct Case {
    std::string name;
    // Length of the X-Pad value: 100 bytes keep the request on UDP, and 33000 push it over the
    // limit to TCP.
    size_t pad;
    bool dialFails;
    Script script;
    std::string dest;
    int status;  // 0: an error
  };
  // The same transport failure appears twice with different outcomes: after the move to TCP the
  // app gets a 513, while on plain UDP the caller gets an error.
  std::vector<Case> cases = {
      {"small", 100, false, {}, "pbx.example.com:5060 UDP", 200},
      {"large", 33000, false, {}, "pbx.example.com:5060 TCP", 200},
      {"large, no TCP connection", 33000, true, {}, "pbx.example.com:5060 TCP", 513},
      {"large, TCP fails",
       33000,
       false,
       {.end = true, .endErr = tpErr},
       "pbx.example.com:5060 TCP",
       513},
      {"small, UDP fails",
       100,
       false,
       {.end = true, .endErr = tpErr},
       "pbx.example.com:5060 UDP",
       0},
  };
  for (auto& c : cases) {
    auto core = std::make_shared<FakeCore>();
    if (c.dialFails) {
      core->relayErr = base::Error::New("dial tcp: connection refused");
      core->relayErrOverTCP = true;
    }
    core->answer = [&](const sip::Request& req) {
      // A script without an end stands for success and is replaced by a 200 granting 60 seconds.
      return c.script.end ? c.script : Script{{Reply(req, 200, "OK", {{"Expires", "60"}})}};
    };
    Forwarder fwd(core);
    auto in = inputFor(
        appRegister("<sip:alice@10.0.0.5:50000>", "X-Pad: " + std::string(c.pad, 'p') + "\r\n"),
        pbx(), 600);
    auto r = base::testing::RunCoro(fwd.Register(base::Context(), in));
    ASSERT_EQ(core->dests, std::vector<std::string>{c.dest}) << c.name;
    ASSERT_NE(core->sent.at(0)->Via(), nullptr);
    // The last three characters of the destination are UDP or TCP, and the Via must name the
    // transport that was really used.
    EXPECT_EQ(core->sent.at(0)->Via()->Transport, c.dest.substr(c.dest.size() - 3)) << c.name;
    // The error case has no response to look at.
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // A 513 is a result with a response and not an error, so it must pass this check as well.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Response->StatusCode, c.status) << c.name;
    if (c.status == 513) {
      EXPECT_EQ(r->Response->Reason, "Message Too Large");
      // The app's own request answered: its Via on top.
      EXPECT_EQ(r->Response->Via()->Host, "10.0.0.5") << c.name;
    }
  }
  sip::UDPMTUSize.store(mtu);
}

TEST(UpstreamHelpers, SplitListAndNextCSeq) {
  // Commas inside the quoted parameter and after the escaped quote do not split, and the trailing
  // comma yields an empty last entry.
  EXPECT_EQ(splitList(R"( <sip:a;x="1,2">, "q\",x" <sip:b> ,)"),
            (std::vector<std::string>{R"(<sip:a;x="1,2">)", R"("q\",x" <sip:b>)", ""}));
  auto withCSeq = [](std::string cseq) {
    auto req = sip::NewRequest(sip::REGISTER, sip::Uri{.Scheme = "sip", .Host = "h"});
    // An empty string leaves the header out, to test a request that has no CSeq.
    if (!cseq.empty()) {
      req->AppendHeader(std::make_shared<sip::CSeqHeader>(static_cast<uint32_t>(std::stoul(cseq)),
                                                          sip::REGISTER));
    }
    return NextCSeq(*req);
  };
  // The largest number that may still be handed out, followed by the first that has no successor.
  EXPECT_EQ(withCSeq("2147483646"), 2147483647u);
  EXPECT_EQ(withCSeq("2147483647"), std::nullopt);
  EXPECT_EQ(withCSeq(""), std::nullopt);
  model::Upstream up = pbx(model::ContactStrategy::kPath, model::Transport::kTCP);
  up.Port = 5080;
  // Host and port are joined without brackets here, as the name holds no colon.
  EXPECT_EQ(Addr(up).Dest, "pbx.example.com:5080");
  EXPECT_EQ(Addr(up).Transport, "TCP");
  // One above the 32-bit maximum. It has ten digits, so it passes the length check and is turned
  // down by the range check.
  EXPECT_EQ(parseExpiry("4294967296"), std::nullopt);
  // The sign is not a digit, so a negative value is rejected and not read as zero.
  EXPECT_EQ(parseExpiry("-1"), std::nullopt);
  // Zero is a valid expiry and must differ from no value at all.
  EXPECT_EQ(parseExpiry("0"), 0);
}

}  // namespace
}  // namespace zuv::upstream

// Delivery attempts, the INVITE relay and in-dialog relaying over a fake SIP core whose client
// transactions the tests answer by hand, on the fake clock.

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "lumek/sip/header.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "lumek/sip/transaction_testing.h"
#include "zuv/clock/fake.h"
#include "zuv/router/router.h"
#include "zuv/router/router_fakes.h"
#include "zuv/router/router_testing.h"
#include "zuv/telemetry/registry.h"

namespace zuv::router {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::RunCall;
using testing::RunToIdle;

// Lets tests write messages with plain line ends: each \n becomes \r\n, which SIP needs on the
// wire. Text that already holds \r\n would end up with a doubled \r. A message that does not parse
// marks the test failed but does not stop it, and null comes back.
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

// Builds a request as if it had just been read from a connection. No To is written here, so extra
// must hold it, and must end with a newline because Call-ID follows directly. The fixed values
// matter to the tests: with CSeq 5, a BYE that the gateway makes in the same dialog is expected to
// carry 6.
std::shared_ptr<sip::Request> request(std::string method, std::string ruri, std::string extra,
                                      std::string transport, std::string source) {
  auto req = sip::AsRequest(parse(method + " " + ruri +
                                  " SIP/2.0\n"
                                  "Via: SIP/2.0/" +
                                  transport + " " + source +
                                  ";branch=z9hG4bK-in\n"
                                  "From: <sip:bob@pbx.example>;tag=f1\n" +
                                  extra +
                                  "Call-ID: call-1\n"
                                  "CSeq: 5 " +
                                  method +
                                  "\n"
                                  "Max-Forwards: 70\n"
                                  "Content-Length: 0\n\n"));
  // The parsed text does not say where it came from, so transport and source are set by hand. They
  // agree with the Via until a test changes the source to mimic a sender behind another port.
  req->SetTransport(transport);
  req->SetSource(source);
  return req;
}

std::shared_ptr<sip::Response> answer(const sip::Request& to, int status, std::string tag,
                                      std::string source = "10.0.0.5:40000") {
  auto res = sip::NewResponseFromRequest(to, status, "x", std::nullopt);
  // Any tag already on the To is dropped first, so the response ends up with exactly the one asked
  // for, or none.
  res->To()->Params.Remove("tag");
  if (!tag.empty()) res->To()->Params.Add("tag", tag);
  res->SetSource(source);
  return res;
}

using fakes::FakeClientTx;

// A client transaction of a relay made at once: its responses go to the relay's callback, and
// its end to the callbacks chained with OnTerminate.
class NowClientTx : public sip::ClientTransaction {
 public:
  std::shared_ptr<sip::Request> req;
  sip::FnTxResponse onResponse;
  base::Event done;
  base::Error err;
  // Set by Terminate alone, not by end, so a test can tell a transaction the relay gave up from
  // one that ended by itself.
  bool terminated = false;

  base::Signal Done() const override { return done; }
  base::Error Err() const override { return err; }
  bool OnRetransmission(sip::FnTxResponse) override { return false; }
  bool OnTerminate(sip::FnTxTerminate fn) override {
    // After the end no callback is kept, and false tells the caller that it will not be called.
    if (done.IsSet()) return false;
    onEnd_.push_back(std::move(fn));
    return true;
  }
  base::Chan<std::shared_ptr<sip::Response>>& Responses() override { return ch_; }
  void Terminate() override {
    terminated = true;
    end(sip::ErrTransactionTerminated);
  }
  // Calls the relay's callback directly, within the test's own call, so its effects can be checked
  // without running the loop. It does not look at done, which lets a test deliver an answer after
  // the matter is decided.
  void give(std::shared_ptr<sip::Response> res) { onResponse(res); }
  void end(base::Error e) {
    // The first end wins: a later one neither changes err nor calls anything. err and done are set
    // before the callbacks run, so a callback sees a finished transaction. The list is taken out
    // of the member first, so the loop walks a list that no callback can change.
    if (done.IsSet()) return;
    err = std::move(e);
    done.Set();
    for (auto& fn : std::exchange(onEnd_, {})) fn("key", err);
  }

 private:
  std::vector<sip::FnTxTerminate> onEnd_;
  base::Chan<std::shared_ptr<sip::Response>> ch_{1};
};

// Plays the SIP stack: whatever the router sends is recorded in the vectors, and nothing leaves
// the process. Relay and Request also make a client transaction for the test to answer, while the
// Now variants can be told to refuse, as if they would have to wait. Requests sent with and
// without a transaction land in different vectors, which is how tests tell a CANCEL with a
// transaction from one that is merely written.
class FakeCore : public RouterCore {
 public:
  std::vector<std::shared_ptr<FakeClientTx>> relayed;   // Relay
  std::vector<std::shared_ptr<FakeClientTx>> requests;  // the router's own (CANCEL, BYE)
  std::vector<std::shared_ptr<sip::Request>> written;   // without a transaction
  std::vector<int> passedBack;                          // RelayResponse
  base::Error passBackErr;
  // One switch for all flows: FlowAlive ignores which flow is asked about.
  bool flowAlive = true;

  // ---- callCore ----
  std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason,
                                          const sip::Request& req,
                                          std::string_view tag) const override {
    auto res = sip::NewResponseFromRequest(req, status, std::string(reason), std::nullopt);
    // A 100 keeps the To it got, while other answers have their tag replaced by the caller's, so
    // there are never two.
    if (status != 100 && res->To()) res->To()->Params.Remove("tag").Add("tag", tag);
    return res;
  }
  // The two sides get different hosts, gw.example toward the app and gw-pbx.example toward the
  // PBX, so a test can tell which header is which. The ft parameter carries the flow token that
  // ProcessRoutes and BindingKey read back.
  sip::HeaderPtr RecordRouteAppFor(std::string_view token, std::string_view, bool) const override {
    return rr(base::Sprintf("<sip:gw.example;lr;ft=%s>", token));
  }
  sip::HeaderPtr RecordRoutePBX(std::string_view token, std::string_view) const override {
    return rr(base::Sprintf("<sip:gw-pbx.example;lr;ft=%s>", token));
  }
  sip::HeaderPtr ContactPBX(std::string_view, std::string_view) const override {
    return sip::NewHeader("Contact", "<sip:gw.example>");
  }
  std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const override {
    return req.Clone();
  }
  bool SecureRequest(const sip::Request& req) const override {
    return req.Recipient.Scheme == "sips";
  }
  bool HasOptionTag(const sip::HeaderList&, std::string_view, std::string_view) const override {
    return false;
  }
  std::string NewTag() const override { return "own"; }

  // ---- RouterCore ----
  void Handle(const sip::RequestMethod&, RequestHandler) override {}
  void OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)>) override {}
  std::optional<std::string> ProcessRoutes(sip::Request& req) const override {
    // The token is taken from the request URI rather than from a Route header, so a test names the
    // binding by writing ft=bk1 in the URI. Without ft there is no value, which stands for a
    // request that did not come along a recorded route.
    auto [v, ok] = req.Recipient.UriParams.Get("ft");
    if (ok) return std::string(v);
    return std::nullopt;
  }
  std::optional<std::string> BindingKey(const sip::Uri& uri) const override {
    auto [v, ok] = uri.UriParams.Get("ft");
    if (ok) return std::string(v);
    return std::nullopt;
  }
  bool IsOwnURI(const sip::Uri& uri) const override { return uri.Host == "gw.example"; }
  bool FlowAlive(std::string_view, std::string_view) const override { return flowAlive; }
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context, std::shared_ptr<sip::Request> req, std::string dest,
      std::string transport) override {
    req->SetDestination(dest);
    req->SetTransport(transport);
    // Puts the gateway's own Via on top of the sender's. The branch counts the relays so far, read
    // before this one is stored: the first gets z9hG4bK-gw0, the second gw1, and the count starts
    // again once a test clears relayed. Tests compare a CANCEL's branch with this one.
    auto v = std::make_shared<sip::ViaHeader>();
    v->ProtocolName = "SIP";
    v->ProtocolVersion = "2.0";
    v->Transport = transport;
    v->Host = "192.0.2.1";
    v->Params.Add("branch", base::Sprintf("z9hG4bK-gw%d", relayed.size()));
    req->PrependHeader(v);
    auto tx = std::make_shared<FakeClientTx>();
    tx->req = req;
    relayed.push_back(tx);
    co_return tx;
  }
  base::Error SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                            std::string_view transport) override {
    // Keeps the destination and transport the router chose on the response itself, since that
    // choice is what the tests on retransmitted answers check.
    res->SetDestination(dest);
    res->SetTransport(std::string(transport));
    stateless.push_back(std::move(res));
    return {};
  }
  std::vector<std::shared_ptr<sip::Response>> stateless;  // destination and transport set
  boost::asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                                    const sip::Request&,
                                                    sip::ServerTransaction& tx) override {
    // Recorded before anything can stop the answer, so passedBack may hold a 100 that the
    // requester's transaction never sees in sent.
    passedBack.push_back(res->StatusCode);
    // Where the SIP core answers a UDP peer without rport: its Via's port.
    res->SetDestination("198.51.100.7:5060");
    if (passBackErr) co_return passBackErr;
    if (res->StatusCode == 100) co_return base::Error();  // as the SIP core drops it
    co_return co_await tx.Respond(std::move(res));
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Request(
      base::Context, std::shared_ptr<sip::Request> req, bool) override {
    // No Via is added here and the request is stored as it came, so a test sees just the headers
    // the router built.
    auto tx = std::make_shared<FakeClientTx>();
    tx->req = req;
    requests.push_back(tx);
    co_return tx;
  }
  boost::asio::awaitable<base::Error> WriteRequest(std::shared_ptr<sip::Request> req,
                                                   bool) override {
    written.push_back(std::move(req));
    co_return base::Error();
  }
  boost::asio::awaitable<base::Error> ForwardStateless(std::shared_ptr<sip::Request> req,
                                                       std::string dest,
                                                       std::string transport) override {
    // Shares written with WriteRequest, but here the router gives the destination separately, so
    // it has to be put on the request for tests to read.
    req->SetDestination(dest);
    req->SetTransport(transport);
    written.push_back(std::move(req));
    co_return base::Error();
  }
  std::vector<std::shared_ptr<NowClientTx>> relayedNow;  // RelayNow
  // Good for one call: RelayNow takes the value out, so a test that wants a second relay made at
  // once must set it again.
  std::optional<std::shared_ptr<NowClientTx>> nextNow;   // the next RelayNow's; else nullopt
  std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> RelayNow(
      const std::shared_ptr<sip::Request>& req, const std::string& dest,
      const std::string& transport, sip::FnTxResponse onResponse) override {
    // Refuses before the request is touched, so the router can pass the same request to the
    // handler's task.
    if (!nextNow) return std::nullopt;
    auto tx = *std::exchange(nextNow, std::nullopt);
    req->SetDestination(dest);
    req->SetTransport(transport);
    tx->req = req;
    tx->onResponse = std::move(onResponse);
    relayedNow.push_back(tx);
    // The explicit conversion to the base pointer is needed because the return type wraps it
    // twice, in a Result and in an optional.
    return std::shared_ptr<sip::ClientTransaction>(tx);
  }
  base::Error RelayResponseNow(std::shared_ptr<sip::Response> res, const sip::Request&,
                               sip::ServerTx& tx) override {
    passedBack.push_back(res->StatusCode);
    if (res->StatusCode == 100) return base::Error();  // as the SIP core drops it
    return tx.RespondNow(std::move(res));
  }
  // Without forwardNow the connection is not pooled: the forward would have to wait.
  bool forwardNow = true;
  std::optional<base::Error> ForwardStatelessNow(std::shared_ptr<sip::Request> req,
                                                 const std::string& dest,
                                                 const std::string& transport) override {
    // Nothing is recorded on a refusal, so an empty written shows that the forward did not take
    // place.
    if (!forwardNow) return std::nullopt;
    req->SetDestination(dest);
    req->SetTransport(transport);
    written.push_back(std::move(req));
    return base::Error();
  }

 private:
  static sip::HeaderPtr rr(const std::string& v) {
    auto h = std::make_shared<sip::RecordRouteHeader>();
    // Cuts off the angle brackets, since the parser wants a bare URI: <sip:gw.example;lr> becomes
    // sip:gw.example;lr. The value must therefore begin and end with a bracket.
    std::string uri = v.substr(1, v.size() - 2);
    (void)sip::ParseUri(uri, h->Address);
    return h;
  }
};

// The requester's (the PBX's, or an app's) transaction.
class ServerTx : public sip::ServerTransaction {
 public:
  // Status codes in the order the requester would get them, including the 487 that cancel puts in
  // by itself.
  std::vector<int> sent;
  std::vector<sip::FnTxCancel> onCancel;
  // Once set, Respond and OnCancel refuse, so no later answer from the router shows up in sent.
  base::Error err;
  base::Event done;

  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done; }
  base::Error Err() const override { return err; }
  bool OnCancel(sip::FnTxCancel fn) override {
    if (err) return false;
    onCancel.push_back(std::move(fn));
    return true;
  }
  // Accepts the callback but never calls it: in these tests the requester's transaction ends only
  // through cancel.
  bool OnTerminate(sip::FnTxTerminate) override { return true; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    if (err) co_return err;
    sent.push_back(res->StatusCode);
    co_return base::Error();
  }
  void Terminate() override {}
  // The transaction layer took a CANCEL: 487, then the callbacks.
  void cancel(std::shared_ptr<sip::Request> c) {
    // The 487 and err come before the callbacks, as the transaction has already been answered when
    // the router learns of the CANCEL. If a callback tried to answer, Respond would return the
    // error and sent would still be just the 487 and what came before it.
    sent.push_back(487);
    err = sip::ErrTransactionCanceled;
    for (auto& fn : onCancel) fn(c);
  }

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_;
};

// A registrar over a plain map that tests fill directly. The map's key must equal the binding's
// Key, because the flow token in a URI is looked up as that key.
class FakeRegistrar : public Registrar {
 public:
  std::map<std::string, model::Binding> bindings;
  // Mutable because the lookups are const methods. ByFlow and ByAOR leave it alone, so zero means
  // that no flow token was looked up, not that the registrar was never asked.
  mutable int lookups = 0;  // reads by flow token (ByKey, ByAORKey)
  std::optional<model::Binding> ByKey(const std::string& key) const override {
    // Counted before the search, so a token that matches nothing is counted as well.
    ++lookups;
    auto it = bindings.find(key);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }
  AORBindings ByAORKey(const std::string&) const override {
    ++lookups;
    return {};
  }
  boost::asio::awaitable<void> MarkDead(base::Context, model::Binding, push::Result) override {
    co_return;
  }
  // The latest-registered binding on the flow, as the registrar's cache gives it.
  std::optional<model::Binding> ByFlow(const std::string& transport,
                                       const std::string& addr) const override {
    std::optional<model::Binding> out;
    for (const auto& [k, b] : bindings) {
      if (b.Transport != transport || b.RemoteAddr != addr) continue;
      // Strictly later wins, so with equal times the binding with the smaller key stays. In the
      // test with two accounts on one flow, bk2 with its time of 99 s beats bk1, whose time is
      // unset.
      if (!out || b.LastRegisterAt > out->LastRegisterAt) out = b;
    }
    return out;
  }
  std::vector<model::Binding> ByAOR(const std::string& tenantID,
                                    const std::string& aor) const override {
    std::vector<model::Binding> out;
    for (const auto& [k, b] : bindings) {
      if (b.TenantID == tenantID && b.AOR == aor) out.push_back(b);
    }
    return out;
  }
};

// A push sender that reports an empty result at once, so calls never wait on a push and what
// follows depends on the app's flow alone.
class NullPush : public PushSender {
 public:
  boost::asio::awaitable<push::Result> Send(base::Context, model::Binding, push::Event) override {
    co_return push::Result{};
  }
  boost::asio::awaitable<push::Result> SendUnlessEnded(base::Context, model::Binding, push::Event,
                                                       base::Signal) override {
    co_return push::Result{};
  }
};

model::Binding binding() {
  model::Binding b;
  b.Key = "bk1";
  b.TenantID = "t1";
  b.UpstreamID = "up1";
  b.AOR = "sip:alice@pbx.example";
  b.ContactURI = "sip:alice@10.0.0.5:40000;transport=tls";
  b.Transport = "TLS";
  b.RemoteAddr = "10.0.0.5:40000";
  return b;
}

struct DeliveryFixture : ::testing::Test {
  // Declared first, and so destroyed last: the clock is built on its executor and the router is
  // given it too.
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<FakeRegistrar> reg = std::make_shared<FakeRegistrar>();
  std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
  telemetry::Registry metricsReg;
  LogLines logs;
  std::shared_ptr<Router> r;
  // Read once by SetUp when it fills the options, so a derived fixture has to set both before it
  // calls this SetUp.
  double appRate = 0;
  int appBurst = 0;

  void SetUp() override {
    model::Upstream up;
    up.ID = "up1";
    up.Host = "pbx.example";
    up.Port = 5060;
    up.InviteSourceCIDRs = {"198.51.100.0/24"};
    store->upstreams = {up};
    // Added before the router is made, so the device is already registered when a test begins.
    reg->bindings["bk1"] = binding();
    Options o;
    o.Core = core;
    o.Registrar = reg;
    o.Store = store;
    o.Push = std::make_shared<NullPush>();
    o.Clock = clk;
    o.Logger = logs.logger();
    o.HoldTime = 30s;
    o.DeliveryMode = "provisional";
    o.ProvisionalTimeout = 3s;
    o.MaxHeldPerBinding = 2;
    o.MaxHeldInvites = 10;
    o.AppRequestRate = appRate;
    o.AppRequestBurst = appBurst;
    o.Metrics = telemetry::NewMetrics(metricsReg, nullptr, nullptr);
    o.Executor = loop.executor();
    auto made = New(std::move(o));
    ASSERT_TRUE(made.has_value());
    r = *made;
  }
  void TearDown() override {
    // Stop's limit runs on the fake clock, which moves only when told to. The loop below steps it
    // by one second up to 200 times, twice the 100 s limit, so a call that a test left open runs
    // into the limit and does not hang the test.
    auto [ctx, cancel] = clock::WithTimeout(base::Context(), *clk, 100s);
    auto stopped = testing::StartTask(loop, r->Stop(ctx));
    for (int i = 0; i < 200 && !stopped.done(); ++i) {
      loop.RunUntilIdle();
      clk->Advance(1s);
    }
    loop.RunUntilIdle();
  }
  void advance(clock::Duration d) {
    // The first run lets tasks reach their waits and set their timers, so that these count from
    // the present time. Without it, a task not yet started would set its timer after the step and
    // seem to fire late. The second run carries out what the step made due.
    loop.RunUntilIdle();
    clk->Advance(d);
    loop.RunUntilIdle();
  }

  // A PBX INVITE toward the binding, as a call with one attempt started.
  struct Started {
    // Kept by the test so that it can look into the call's state and post to it after the helper
    // has returned.
    std::shared_ptr<InviteCall> call;
    std::shared_ptr<ServerTx> tx;
    // Whether the attempt fell back (read between the loop's runs, when the call's task waits).
    bool fellBack() const { return call->state.stale; }
  };
  // Builds the call directly and starts a single attempt in it, without going through the router's
  // handling of a new INVITE. A test thus picks the provisional wait itself, whatever
  // ProvisionalTimeout says. The default source lies inside the upstream's range.
  Started startCall(clock::Duration provisional, std::string transport = "UDP",
                    std::string source = "198.51.100.7:5060") {
    Started s;
    auto req = request("INVITE", "sip:alice@gw.example;ft=bk1", "To: <sip:alice@pbx.example>\n",
                       transport, source);
    s.tx = std::make_shared<ServerTx>();
    s.call = newInviteCall(*r, req, req->Clone(), s.tx, logs.logger(), "hk", "");
    RunCall(loop, s.call, [provisional](InviteCall& c) -> boost::asio::awaitable<void> {
      c.start(binding(), provisional);
      co_return;
    });
    // Tests reach the attempt through index 0 of relayed, so there must be exactly one.
    EXPECT_EQ(core->relayed.size(), 1u);
    return s;
  }
  // The transaction of the first relay since relayed was last cleared. Tests that relay in a loop
  // clear the vector in each round, or they would answer the old transaction.
  FakeClientTx& toApp() { return *core->relayed.at(0); }
};

// The loop runs after each answer, so the two are handled one by one and in order. The 200 must do
// three things: reach the PBX, finish the call and end the transaction toward the app. The 5 s at
// the end go past the 3 s provisional wait.
TEST_F(DeliveryFixture, AnAnswerReachesThePBXAndEndsTheAttempt) {
  auto s = startCall(3s);
  toApp().give(answer(*toApp().req, 180, "app"));
  loop.RunUntilIdle();
  toApp().give(answer(*toApp().req, 200, "app"));
  loop.RunUntilIdle();
  EXPECT_EQ(core->passedBack, (std::vector<int>{180, 200}));
  EXPECT_EQ(s.tx->sent, (std::vector<int>{180, 200}));
  EXPECT_TRUE(s.call->done.IsSet());
  EXPECT_TRUE(toApp().terminated);
  EXPECT_FALSE(s.fellBack());
  // A late provisional timer does nothing.
  advance(5s);
  EXPECT_FALSE(s.fellBack());
}

// FakeCore sends the first 200 to port 5060, while the INVITE's source is changed to 5999. The
// copy must go to 5060, which shows that the router remembers where the first answer went and does
// not work it out again from the source.
TEST_F(DeliveryFixture, RetransmittedAnswersGoWhereTheFirstWent) {
  auto s = startCall(0s);
  // The PBX sent from another port than its Via's (no rport): 198.51.100.7:5999.
  s.call->req->SetSource("198.51.100.7:5999");
  auto ok = answer(*toApp().req, 200, "app");
  toApp().give(ok);
  loop.RunUntilIdle();
  ASSERT_EQ(s.tx->sent, std::vector<int>{200});
  // Forwarding changes the response, as it takes the gateway's Via off and sets a destination. A
  // clone leaves ok fit for the next copy.
  r->forwardRetransmitted2xx(ok->Clone());
  ASSERT_EQ(core->stateless.size(), 1u);
  EXPECT_EQ(core->stateless[0]->Destination(), "198.51.100.7:5060");
  // From another source than the app's flow: not forwarded.
  auto stray = ok->Clone();
  stray->SetSource("10.9.9.9:1");
  r->forwardRetransmitted2xx(stray);
  EXPECT_EQ(core->stateless.size(), 1u);
}

TEST_F(DeliveryFixture, RetransmittedAnswersToAStreamPBXGoOverItsConnection) {
  // Its Via names its listening port, its connection came from another: the answer goes back
  // on that connection, which the SIP core finds by the source address.
  auto s = startCall(0s, "TCP", "198.51.100.7:5999");
  auto ok = answer(*toApp().req, 200, "app");
  toApp().give(ok);
  loop.RunUntilIdle();
  ASSERT_EQ(s.tx->sent, std::vector<int>{200});
  r->forwardRetransmitted2xx(ok->Clone());
  ASSERT_EQ(core->stateless.size(), 1u);
  EXPECT_EQ(core->stateless[0]->Destination(), "198.51.100.7:5999");
  EXPECT_EQ(core->stateless[0]->Transport(), "TCP");
}

// The PBX has its final answer, so an app that picks up now would talk to nobody. The router has
// to complete the dialog with an ACK and then end it with a BYE, and the PBX must hear nothing of
// it.
TEST_F(DeliveryFixture, A2xxAfterTheCallWasAnsweredOtherwiseIsAcknowledgedAndEnded) {
  auto s = startCall(0s);
  toApp().give(answer(*toApp().req, 180, "app"));
  loop.RunUntilIdle();
  // The gateway answered the PBX itself meanwhile (a shut-down, a failure, a time-out).
  EXPECT_TRUE(s.call->post(StopCall{}));
  loop.RunUntilIdle();
  EXPECT_EQ(s.tx->sent, (std::vector<int>{180, 503}));
  // Its CANCEL went out after the 180; the app's 200 crosses it.
  ASSERT_EQ(core->requests.size(), 1u);
  EXPECT_EQ(core->requests[0]->req->Method, sip::CANCEL);
  auto late = answer(*toApp().req, 200, "app");
  // A 2xx names the target for later requests of its dialog in Contact, so the answer needs one
  // before an ACK and a BYE can be built from it.
  late->AppendHeader(sip::NewHeader("Contact", "<sip:alice@10.0.0.5:40000;transport=tls>"));
  toApp().give(late);
  loop.RunUntilIdle();
  EXPECT_EQ(s.tx->sent, (std::vector<int>{180, 503}));
  EXPECT_EQ(logs.with("app answered after the call ended; hanging up").size(), 1u);
  // The ACK for a 2xx has no transaction and no answer, so it is found in written, while the BYE,
  // which does get an answer, is found in requests.
  ASSERT_EQ(core->written.size(), 1u);
  EXPECT_EQ(core->written[0]->Method, sip::ACK);
  ASSERT_EQ(core->requests.size(), 2u);
  EXPECT_EQ(core->requests[1]->req->Method, sip::BYE);
  EXPECT_EQ(core->requests[1]->req->Destination(), "10.0.0.5:40000");
}

// After 3 s of silence the call is held, but the transaction toward the app stays open. The 200
// that comes on it afterwards is the only status the PBX gets, so falling back must neither answer
// the PBX nor end the attempt.
TEST_F(DeliveryFixture, ASilentAppFallsBackToTheHoldAndItsLateAnswerIsStillTaken) {
  auto s = startCall(3s);
  advance(3s);
  EXPECT_TRUE(s.fellBack());
  EXPECT_TRUE(s.call->state.holding);
  toApp().give(answer(*toApp().req, 200, "app"));
  loop.RunUntilIdle();
  EXPECT_EQ(s.tx->sent, std::vector<int>{200});
}

TEST_F(DeliveryFixture, APBXCancelWaitsForAProvisionalThenCarriesItsReason) {
  auto s = startCall(3s);
  auto cancel = request("CANCEL", "sip:alice@gw.example",
                        "To: <sip:alice@pbx.example>\n"
                        "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n",
                        "UDP", "198.51.100.7:5060");
  // Checked before cancel runs: without a registered callback the router would never learn of the
  // CANCEL, and the checks below would fail for a less clear reason.
  ASSERT_EQ(s.tx->onCancel.size(), 1u);
  s.tx->cancel(cancel);
  loop.RunUntilIdle();
  // SIP forbids sending a CANCEL until a provisional answer has come, because the INVITE might not
  // have arrived yet. The router has to remember the wish and act on it when the 180 comes.
  EXPECT_TRUE(core->requests.empty()) << "no CANCEL before a provisional answer";
  toApp().give(answer(*toApp().req, 180, "app"));
  loop.RunUntilIdle();
  ASSERT_EQ(core->requests.size(), 1u);
  auto& c = *core->requests[0]->req;
  EXPECT_EQ(c.Method, sip::CANCEL);
  // A CANCEL is matched to its INVITE by the branch of the top Via, so it carries just that one
  // Via with the very same branch.
  EXPECT_EQ(c.GetHeaders("Via").size(), 1u);
  // The two fallback values differ on purpose: if both branches were missing, the comparison would
  // fail rather than pass.
  EXPECT_EQ(c.Via()->Params.GetOr("branch", ""), toApp().req->Via()->Params.GetOr("branch", "?"));
  ASSERT_EQ(c.GetHeaders("Reason").size(), 1u);
  EXPECT_EQ(c.Destination(), "10.0.0.5:40000");
  // The 180 and the app's 487 reach nobody: the transaction layer answered the PBX.
  toApp().give(answer(*toApp().req, 487, "app"));
  loop.RunUntilIdle();
  EXPECT_EQ(s.tx->sent, std::vector<int>{487});
  EXPECT_TRUE(s.call->done.IsSet());
}

// A 100 stops the 3 s wait but brings no final answer, so the 210 s timer is what ends the
// attempt. Nothing happens at 209 s, a CANCEL goes out at 210 s, and when that stays unanswered
// for 32 s more, at 242 s, the PBX gets 480.
TEST_F(DeliveryFixture, TimerCCancelsAfterOnlyA100AndTheGiveUpEndsTheAttempt) {
  auto s = startCall(3s);
  toApp().give(answer(*toApp().req, 100, ""));
  loop.RunUntilIdle();
  EXPECT_FALSE(s.fellBack()) << "a 100 ends the provisional wait";
  advance(209s);
  EXPECT_TRUE(core->requests.empty());
  advance(1s);
  ASSERT_EQ(core->requests.size(), 1u) << "Timer C asks for a CANCEL";
  EXPECT_FALSE(s.call->done.IsSet());
  advance(32s);
  EXPECT_TRUE(s.call->done.IsSet());
  ASSERT_EQ(s.tx->sent.size(), 1u);
  EXPECT_EQ(s.tx->sent[0], 480);
}

TEST_F(DeliveryFixture, ProvisionalsOtherThan100KeepTimerCAlive) {
  auto s = startCall(0s);
  // The answers come at 0, 200 and 400 s, each gap being shorter than the timer's 210 s. At 600 s
  // nothing has been cancelled, which would have happened at 210 s without the restarts. The last
  // restart, at 400 s, runs out at 610 s, which the 10 s below reach.
  for (int i = 0; i < 3; ++i) {
    toApp().give(answer(*toApp().req, 180, "app"));
    advance(200s);
  }
  EXPECT_TRUE(core->requests.empty());
  advance(10s);
  EXPECT_EQ(core->requests.size(), 1u);
}

// When an INVITE is forked, several devices may answer, each with its own To tag and so its own
// dialog. The PBX was given the first dialog, so the second has to be ended by the gateway.
TEST_F(DeliveryFixture, ASecond2xxWithAnotherTagIsHungUp) {
  auto s = startCall(0s);
  auto first = answer(*toApp().req, 200, "app");
  toApp().give(first);
  loop.RunUntilIdle();
  EXPECT_EQ(s.tx->sent, std::vector<int>{200});
  EXPECT_TRUE(toApp().terminated);
  // The attempt has ended: the app's 2xx of another dialog comes as a stray response, from
  // the app's flow. It is acknowledged and ended, once; the PBX never sees it.
  auto late = answer(*toApp().req, 200, "other");
  late->AppendHeader(sip::NewHeader("Contact", "<sip:alice@10.0.0.5:40000;transport=tls>"));
  r->forwardRetransmitted2xx(late->Clone());
  loop.RunUntilIdle();
  EXPECT_EQ(logs.with("app answered after the call ended; hanging up").size(), 1u);
  ASSERT_EQ(core->written.size(), 1u);
  EXPECT_EQ(core->written[0]->Method, sip::ACK);
  // An ACK for a 2xx repeats the INVITE's CSeq number, here 5, and the BYE is the next request of
  // that dialog, so it takes 6.
  EXPECT_EQ(core->written[0]->CSeq()->SeqNo, 5u);
  // The tag of the second answer, not app: with the wrong tag the ACK would belong to the call
  // that the PBX is in.
  EXPECT_EQ(toTag(*core->written[0]), "other");
  // Made from what the record kept of the INVITE sent: its From (tag included) and Call-ID.
  EXPECT_EQ(core->written[0]->From()->Value(), toApp().req->From()->Value());
  EXPECT_EQ(core->written[0]->CallID()->Text(), toApp().req->CallID()->Text());
  ASSERT_EQ(core->requests.size(), 1u);
  EXPECT_EQ(core->requests[0]->req->Method, sip::BYE);
  EXPECT_EQ(core->requests[0]->req->CSeq()->SeqNo, 6u);
  EXPECT_EQ(core->requests[0]->req->Destination(), "10.0.0.5:40000");
  r->forwardRetransmitted2xx(late->Clone());  // its retransmission: nothing more
  loop.RunUntilIdle();
  EXPECT_EQ(core->written.size(), 1u);
  EXPECT_EQ(core->requests.size(), 1u);
  // Neither the first copy of the late answer nor its repeat was passed on to the PBX.
  EXPECT_TRUE(core->stateless.empty());
  // The first dialog's retransmission still reaches the PBX.
  r->forwardRetransmitted2xx(first->Clone());
  EXPECT_EQ(core->stateless.size(), 1u);
  // With the app's flow gone, a third dialog is not hung up.
  core->flowAlive = false;
  // A new tag is needed here, since other has already been dealt with and would be ignored
  // whatever the state of the flow.
  r->forwardRetransmitted2xx(answer(*toApp().req, 200, "third"));
  loop.RunUntilIdle();
  EXPECT_EQ(core->written.size(), 1u);
  EXPECT_EQ(logs.with("app flow closed; answer not hung up").size(), 1u);
  EXPECT_EQ(s.tx->sent, std::vector<int>{200});
}

// ---- the INVITE relay ----

struct RelayFixture : DeliveryFixture {
  // Replaced by tests that relay more than once, because sent and err carry over from one use to
  // the next.
  std::shared_ptr<ServerTx> tx = std::make_shared<ServerTx>();
  std::shared_ptr<sip::Request> req;
  testing::Pending<bool> relaying;

  void relay(std::string transport = "UDP", std::string requester = "TLS") {
    req = request("INVITE", "sip:carol@pbx.example", "To: <sip:carol@pbx.example>\n", requester,
                  "10.0.0.5:40000");
    auto copy = req->Clone();
    // What the coroutine needs is passed as parameters, not captured. Parameters are stored in the
    // coroutine's own frame, while captures live in the lambda object, which is gone once this
    // statement ends and the coroutine still waits.
    relaying = testing::StartTask(
        loop,
        [](std::shared_ptr<Router> r, std::shared_ptr<sip::Request> req,
           std::shared_ptr<ServerTx> tx, std::shared_ptr<sip::Request> copy, std::string transport,
           base::log::Logger log) -> boost::asio::awaitable<bool> {
          co_await r->relayInvite(req, tx, copy, "198.51.100.7:5060", transport, log);
          co_return true;
        }(r, req, tx, copy, transport, logs.logger()));
    loop.RunUntilIdle();
    // A second call in the same test fails here unless relayed was cleared in between.
    ASSERT_EQ(core->relayed.size(), 1u);
  }
};

// The 180 has come, so the CANCEL can go out at once and carries the app's Reason along. The far
// end's 200 was on its way by then. The app has had its 487, so the relay must acknowledge that
// 200 and hang up before it ends.
TEST_F(RelayFixture, TheRequesterCancelsAfterA180AndA200CrossingItIsHungUp) {
  relay();
  toApp().give(answer(*toApp().req, 180, "far", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  EXPECT_EQ(tx->sent, std::vector<int>{180});
  auto cancel = request("CANCEL", "sip:carol@pbx.example",
                        "To: <sip:carol@pbx.example>\nReason: SIP;cause=16;text=\"bye\"\n", "TLS",
                        "10.0.0.5:40000");
  tx->cancel(cancel);
  loop.RunUntilIdle();
  ASSERT_EQ(core->requests.size(), 1u);
  EXPECT_EQ(core->requests[0]->req->Method, sip::CANCEL);
  EXPECT_EQ(core->requests[0]->req->GetHeaders("Reason").size(), 1u);
  toApp().give(answer(*toApp().req, 200, "far", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  EXPECT_TRUE(relaying.done());
  ASSERT_EQ(core->written.size(), 1u);
  EXPECT_EQ(core->written[0]->Method, sip::ACK);
  ASSERT_EQ(core->requests.size(), 2u);
  EXPECT_EQ(core->requests[1]->req->Method, sip::BYE);
}

// A 100 is enough to allow a CANCEL, so none is put off when the 210 s are over. Here the app
// itself cancelled nothing and its transaction is still open, so it is the far end's 487 that
// reaches it.
TEST_F(RelayFixture, OnlyA100ThenTimerCSendsTheCancelAtOnce) {
  relay();
  toApp().give(answer(*toApp().req, 100, "", "198.51.100.7:5060"));
  advance(209s);
  EXPECT_TRUE(core->requests.empty());
  advance(1s);
  ASSERT_EQ(core->requests.size(), 1u);
  toApp().give(answer(*toApp().req, 487, "far", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  EXPECT_TRUE(relaying.done());
  EXPECT_EQ(tx->sent, std::vector<int>{487});
}

TEST_F(RelayFixture, ATransactionEndWithoutAnswerGives408Or500) {
  relay();
  // A transaction that ran out of time gives 408, one whose connection failed gives 500.
  toApp().end(sip::ErrTransactionTimeout);
  loop.RunUntilIdle();
  EXPECT_EQ(tx->sent, std::vector<int>{408});
  core->relayed.clear();
  tx = std::make_shared<ServerTx>();
  relay();
  // The error is wrapped in another text, so the router has to look for the cause inside it. A
  // plain comparison with the error would miss it.
  toApp().end(base::Errorf("x: %w", sip::ErrTransactionTransportError));
  loop.RunUntilIdle();
  EXPECT_EQ(tx->sent, std::vector<int>{500});
}

TEST_F(RelayFixture, RetransmittedAnswersReachAnAppOverItsConnection) {
  for (std::string transport : {"TLS", "WSS"}) {
    SCOPED_TRACE(transport);
    core->relayed.clear();
    core->stateless.clear();
    tx = std::make_shared<ServerTx>();
    relay("UDP", transport);
    // The tag differs by round because both rounds share one Call-ID and one CSeq in the same
    // router.
    auto ok = answer(*toApp().req, 200, "far-" + transport, "198.51.100.7:5060");
    toApp().give(ok);
    loop.RunUntilIdle();
    ASSERT_TRUE(relaying.done());
    ASSERT_EQ(tx->sent, std::vector<int>{200});
    // The far end did not hear the app's ACK and sends its 200 again; the relay has ended.
    r->forwardRetransmitted2xx(ok->Clone());
    ASSERT_EQ(core->stateless.size(), 1u);
    EXPECT_EQ(core->stateless[0]->Destination(), "10.0.0.5:40000");
    EXPECT_EQ(core->stateless[0]->Transport(), transport);
    // The answer went out with two Vias, the gateway's and the app's. The app must get back only
    // its own, or it would not take the answer as one to its INVITE.
    EXPECT_EQ(core->stateless[0]->GetHeaders("Via").size(), 1u) << "the gateway's Via removed";
  }
}

// Unlike an attempt toward an app, a relay passes on each dialog. The app sent this INVITE itself,
// so it is the one to acknowledge or end the extra answers, and the gateway must not hang up for
// it.
TEST_F(RelayFixture, AForkingFarEndsSecond2xxIsPassedOnToo) {
  relay();
  toApp().give(answer(*toApp().req, 200, "far1", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  ASSERT_TRUE(relaying.done());
  EXPECT_EQ(tx->sent, std::vector<int>{200});
  // The far end forked: a 200 of another dialog, after the relay ended, and its copy.
  auto second = answer(*toApp().req, 200, "far2", "198.51.100.7:5060");
  // Both copies are passed on: until the app's ACK arrives, the far end repeats its 200, and
  // dropping the repeat could leave a lost answer lost.
  r->forwardRetransmitted2xx(second->Clone());
  r->forwardRetransmitted2xx(second->Clone());
  ASSERT_EQ(core->stateless.size(), 2u);
  for (const auto& res : core->stateless) {
    EXPECT_EQ(toTag(*res), "far2");
    EXPECT_EQ(res->Destination(), "10.0.0.5:40000");
    EXPECT_EQ(res->Transport(), "TLS");
  }
  // Nothing is taken from another source, nor for another INVITE.
  r->forwardRetransmitted2xx(answer(*toApp().req, 200, "far3", "203.0.113.1:5060"));
  auto other = answer(*toApp().req, 200, "far4", "198.51.100.7:5060");
  other->ReplaceHeader(std::make_shared<sip::CSeqHeader>(6, sip::INVITE));
  r->forwardRetransmitted2xx(other);
  EXPECT_EQ(core->stateless.size(), 2u);
  EXPECT_TRUE(core->written.empty()) << "the relay hangs up nothing it passed on";
}

// A relay that has seen a 180 may still be ringing at the far end, so the shut-down owes it a
// CANCEL as well as a 503 to the app.
TEST_F(RelayFixture, AtTheShutDownAProvisionalRelayIsCancelledAndAnswered503) {
  relay();
  toApp().give(answer(*toApp().req, 180, "far", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  // The router stops and gives up waiting (the test's relay is no counted handler).
  (void)RunToIdle(loop, r->Stop(base::Context()));
  loop.RunUntilIdle();
  EXPECT_TRUE(relaying.done());
  EXPECT_EQ(tx->sent, (std::vector<int>{180, 503}));
  // Looked for in written, as a router that is stopping does not wait for an answer to its CANCEL.
  // It still needs the INVITE's branch and destination, or the far end could not match it.
  ASSERT_EQ(core->written.size(), 1u);
  const auto& c = *core->written[0];
  EXPECT_EQ(c.Method, sip::CANCEL);
  EXPECT_EQ(c.Destination(), "198.51.100.7:5060");
  EXPECT_EQ(c.Via()->Params.GetOr("branch", ""), toApp().req->Via()->Params.GetOr("branch", "?"));
  EXPECT_TRUE(core->requests.empty()) << "no transaction for it";
}

// Both cases end in 408 by different ways. In the first a CANCEL goes out at 210 s and the relay
// ends at 242 s. In the second no CANCEL can be delivered, so there is nothing to wait for and the
// relay ends at 210 s.
TEST_F(RelayFixture, NoFinalAnswerGives408) {
  struct Case {
    std::string name, transport;
    int provisional;
    bool flowAlive;
    std::vector<int> want;
    size_t cancels;
  };
  for (const auto& c : std::vector<Case>{
           {"Timer C, then no answer to the CANCEL", "UDP", 100, true, {408}, 1},
           {"the app's flow gone when the CANCEL is due", "TLS", 180, false, {180, 408}, 0},
       }) {
    SCOPED_TRACE(c.name);
    core->relayed.clear();
    core->requests.clear();
    core->flowAlive = true;
    tx = std::make_shared<ServerTx>();
    relay(c.transport);
    toApp().give(answer(*toApp().req, c.provisional, "far", "198.51.100.7:5060"));
    loop.RunUntilIdle();
    // Closed only after the provisional answer was handled, so the loss is first noticed when the
    // CANCEL is due.
    core->flowAlive = c.flowAlive;
    advance(210s);
    EXPECT_EQ(core->requests.size(), c.cancels);
    if (c.cancels) {
      EXPECT_FALSE(relaying.done()) << "the far end has 32 s to end the INVITE";
      advance(31s);
      EXPECT_FALSE(relaying.done());
      advance(1s);
    }
    EXPECT_TRUE(relaying.done());
    EXPECT_EQ(tx->sent, c.want);
    EXPECT_TRUE(toApp().terminated);
  }
  // Counted over both cases, so the first one must not have written the line.
  EXPECT_EQ(logs.with("app flow closed; INVITE ended without a CANCEL").size(), 1u);
}

TEST_F(RelayFixture, OnlyTheFirstFinalReachesTheRequester) {
  relay();
  // Both answers are given before the loop runs, so the second is already waiting when the relay
  // handles the first. It must be dropped, not sent after the 480.
  toApp().give(answer(*toApp().req, 480, "far", "198.51.100.7:5060"));
  toApp().give(answer(*toApp().req, 486, "far", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  EXPECT_EQ(tx->sent, std::vector<int>{480});
}

// ---- requests from apps ----

// A store that also knows the upstreams by ID.
class UpstreamStore : public testing::FakeStore {
 public:
  // Searches the same list that SetUp fills, so the upstream up1 named by the binding is found,
  // and an unknown ID gives the store's own not-found error.
  store::Awaitable<base::Result<model::Upstream>> GetUpstreamByID(base::Context,
                                                                  std::string_view id) override {
    for (const auto& u : upstreams) {
      if (u.ID == id) co_return u;
    }
    co_return base::Unexpected(store::ErrNotFound);
  }
};

struct FromAppFixture : DeliveryFixture {
  void SetUp() override {
    // The store has to be replaced before the base SetUp runs, since that one adds the upstream to
    // it and hands it to the router.
    auto s = std::make_shared<UpstreamStore>();
    store = s;
    DeliveryFixture::SetUp();
  }
  // Starts the handler and returns as soon as nothing more can run. A refused request has its
  // answer in sent by then. One that was relayed is still waiting, and the test must give an
  // answer on relayed and run the loop before it looks at sent.
  std::shared_ptr<ServerTx> send(std::shared_ptr<sip::Request> req) {
    auto tx = std::make_shared<ServerTx>();
    auto done =
        testing::StartTask(loop,
                           [](std::shared_ptr<Router> r, std::shared_ptr<sip::Request> q,
                              std::shared_ptr<ServerTx> tx) -> boost::asio::awaitable<bool> {
                             co_await r->handleFromApp(q, tx);
                             co_return true;
                           }(r, std::move(req), tx));
    loop.RunUntilIdle();
    return tx;
  }
  std::shared_ptr<sip::Request> message(std::string ruri = "sip:carol@pbx.example",
                                        std::string extra = "",
                                        std::string source = "10.0.0.5:40000") {
    return request("MESSAGE", ruri, "To: <sip:carol@pbx.example>\n" + extra, "TLS", source);
  }
};

TEST_F(FromAppFixture, AMessageIsRecordRoutedOnBothSidesAndRelayedToTheUpstream) {
  auto tx = send(message());
  ASSERT_EQ(core->relayed.size(), 1u);
  auto& out = *toApp().req;
  // Made from the upstream's host and port, not from the request URI, which has no port.
  EXPECT_EQ(out.Destination(), "pbx.example:5060");
  auto rrs = out.GetHeaders("Record-Route");
  ASSERT_EQ(rrs.size(), 2u);
  // The order counts: the PBX takes the topmost entry as its next hop, so the side facing it must
  // come first. Both carry ft=bk1, so a later request from either side leads back to the same
  // binding.
  EXPECT_EQ(rrs[0]->Value(), "<sip:gw-pbx.example;lr;ft=bk1>");
  EXPECT_EQ(rrs[1]->Value(), "<sip:gw.example;lr;ft=bk1>");
  toApp().give(answer(out, 202, "pbx", "198.51.100.7:5060"));
  loop.RunUntilIdle();
  EXPECT_EQ(tx->sent, std::vector<int>{202});
}

TEST_F(FromAppFixture, RefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::shared_ptr<sip::Request> req;
    int want;
  };
  std::vector<Case> cases = {
      {"another connection", message("sip:carol@pbx.example", "", "10.0.0.9:1"), 403},
      {"push parameters", message("sip:carol@pbx.example;pn-prid=abc"), 400},
      {"sips toward a TCP upstream", message("sips:carol@pbx.example"), 480},
  };
  for (auto& c : cases) {
    auto tx = send(c.req);
    EXPECT_EQ(tx->sent, std::vector<int>{c.want}) << c.name;
  }
  EXPECT_TRUE(core->relayed.empty());
  EXPECT_EQ(logs.with("sips request refused; the upstream has no TLS").size(), 1u);
}

TEST_F(FromAppFixture, ASoftphoneWithSeveralAccountsOnOneFlowSendsAsTheFromAccount) {
  auto bob = binding();
  bob.Key = "bk2";
  bob.AOR = "sip:bob@pbx.example";
  // Makes bob the latest registration on the flow, which is what ByFlow returns. Sending as alice
  // therefore works only if the router looks at the From.
  bob.LastRegisterAt = model::Time(std::chrono::seconds(99));
  reg->bindings["bk2"] = bob;
  struct Case {
    std::string from;
    std::string want;
  };
  // Alice's host is written PBX.example to show that the case of a host does not matter. An
  // anonymous From fits no account, so the latest registration on the flow is used, which is bk2.
  for (auto c : std::vector<Case>{{"<sip:alice@PBX.example>", "ft=bk1"},
                                {"<sip:bob@pbx.example>", "ft=bk2"},
                                {"\"Anonymous\" <sip:anonymous@anonymous.invalid>", "ft=bk2"}}) {
    auto req = message();
    auto from = std::make_shared<sip::FromHeader>();
    auto text = c.from;
    // Takes what lies between the angle brackets, so a display name in front, as in the anonymous
    // case, does no harm.
    size_t lt = text.find('<');
    ASSERT_FALSE(sip::ParseUri(text.substr(lt + 1, text.find('>') - lt - 1), from->Address));
    from->Params.Add("tag", "f1");
    req->ReplaceHeader(from);
    core->relayed.clear();
    (void)send(req);
    ASSERT_EQ(core->relayed.size(), 1u) << c.from;
    EXPECT_NE(toApp().req->GetHeaders("Record-Route")[0]->Value().find(c.want), std::string::npos)
        << c.from;
    // Lets the handler finish, so that no round leaves a request waiting while the next begins.
    toApp().give(answer(*toApp().req, 200, "pbx", "198.51.100.7:5060"));
    loop.RunUntilIdle();
  }
}

struct RateFixture : FromAppFixture {
  void SetUp() override {
    // At 0.001 a second, one more request is earned only after 1000 s, so in this test just the
    // burst of 2 counts.
    appRate = 0.001;
    appBurst = 2;
    FromAppFixture::SetUp();
  }
};

TEST_F(RateFixture, TheThirdQuickRequestOfADeviceIsRefused) {
  auto other = binding();
  other.Key = "bk2";
  other.RemoteAddr = "10.0.0.6:40000";
  reg->bindings["bk2"] = other;
  // One status for each request, with 0 for a request that got no answer at all.
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto tx = send(message());
    // The third request is refused and not relayed, so the last entry is then still the second
    // request's. What counts for the result is this round's own tx.
    if (!core->relayed.empty()) {
      core->relayed.back()->give(answer(*core->relayed.back()->req, 200, "pbx"));
      loop.RunUntilIdle();
    }
    got.push_back(tx->sent.empty() ? 0 : tx->sent.back());
  }
  EXPECT_EQ(got, (std::vector<int>{200, 200, 503}));
  // Another device is unaffected.
  auto tx = send(message("sip:carol@pbx.example", "", "10.0.0.6:40000"));
  // Two from the first device and one from the second, which shows that the limit is kept by
  // device and not for the gateway as a whole.
  EXPECT_EQ(core->relayed.size(), 3u);
  (void)tx;
}

// ---- OPTIONS ----

TEST_F(FromAppFixture, OptionsToTheGatewayAndProbesOfDevices) {
  // With the list set here, the 403 and 200 below turn on the source address and not on a list
  // that has yet to be loaded.
  r->SetAllowedCIDRsForTest({"198.51.100.0/24"});
  struct Case {
    std::string name, ruri, extra, transport, source;
    int want;
    // Tells who answered: the gateway speaking for itself sends all five headers, while its answer
    // on behalf of a device has just one of them.
    size_t headers;  // of the five the gateway's own answer carries
  };
  std::vector<Case> cases = {
      {"a PBX asks the gateway", "sip:gw.example", "", "UDP", "198.51.100.7:5060", 200, 5},
      {"a stranger asks the gateway", "sip:gw.example", "", "UDP", "203.0.113.1:5060", 403, 0},
      {"an app asks over its flow", "sip:gw.example", "", "TLS", "10.0.0.5:40000", 200, 5},
      {"an app without a binding", "sip:gw.example", "", "TLS", "10.0.0.9:1", 403, 0},
      {"a PBX probes a device", "sip:alice@gw.example;ft=bk1", "", "UDP", "198.51.100.7:5060", 200,
       1},
      {"a probe of no binding", "sip:alice@gw.example;ft=nope", "", "UDP", "198.51.100.7:5060", 404,
       0},
  };
  for (const auto& c : cases) {
    auto req =
        request("OPTIONS", c.ruri, "To: <sip:x@gw.example>\n" + c.extra, c.transport, c.source);
    // ServerTx keeps only status codes, and this test also needs the headers, so the last response
    // is kept before it is moved on.
    class RecordingTx : public ServerTx {
     public:
      std::shared_ptr<sip::Response> last;
      boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
        last = res;
        co_return co_await ServerTx::Respond(std::move(res));
      }
    };
    auto tx = std::make_shared<RecordingTx>();
    EXPECT_TRUE(RunToIdle(loop, r->handleOptions(req, tx))) << c.name;
    EXPECT_EQ(tx->sent, std::vector<int>{c.want}) << c.name;
    if (c.want == 200) {
      size_t n = 0;
      for (auto name : {"Allow", "Accept", "Accept-Encoding", "Accept-Language", "Supported"}) {
        // Adds up how often each header occurs, so a header sent twice would also make the sum
        // wrong.
        n += tx->last->GetHeaders(name).size();
      }
      EXPECT_EQ(n, c.headers) << c.name;
    }
  }
  EXPECT_TRUE(core->relayed.empty()) << "no device is woken for OPTIONS";
  auto dead = binding();
  // A binding marked dead is still in the registrar, but a probe must get the same 404 as for one
  // that does not exist.
  dead.DeadReason = "provider 410";
  reg->bindings["bk1"] = dead;
  auto tx = std::make_shared<ServerTx>();
  EXPECT_TRUE(RunToIdle(
      loop, r->handleOptions(request("OPTIONS", "sip:alice@gw.example;ft=bk1",
                                     "To: <sip:x@gw.example>\n", "UDP", "198.51.100.7:5060"),
                             tx)));
  EXPECT_EQ(tx->sent, std::vector<int>{404});
}

// ---- in-dialog relaying ----

TEST_F(DeliveryFixture, APBXByeReachesTheAppsFlowAndItsAnswerReturns) {
  // The ft in the URI stands for the recorded route and names the binding. The tag on To makes
  // this a request within an existing dialog.
  auto bye = request("BYE", "sip:gw.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n", "UDP",
                     "198.51.100.7:5060");
  auto tx = std::make_shared<ServerTx>();
  auto done = testing::StartTask(loop,
                                 [](std::shared_ptr<Router> r, std::shared_ptr<sip::Request> q,
                                    std::shared_ptr<ServerTx> tx) -> boost::asio::awaitable<bool> {
                                   co_await r->handleInDialog(q, tx);
                                   co_return true;
                                 }(r, bye, tx));
  loop.RunUntilIdle();
  ASSERT_EQ(core->relayed.size(), 1u);
  // The PBX addressed the gateway, so the URI has to be replaced by the contact the app
  // registered, and the request has to go to the app's connection.
  EXPECT_EQ(toApp().req->Recipient.String(), binding().ContactURI);
  EXPECT_EQ(toApp().req->Destination(), "10.0.0.5:40000");
  toApp().give(answer(*toApp().req, 200, "app"));
  loop.RunUntilIdle();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(tx->sent, std::vector<int>{200});

  // With the app gone: 480 and the line.
  core->flowAlive = false;
  auto tx2 = std::make_shared<ServerTx>();
  // The token still finds the binding, so the 480 comes from the closed flow and not from a failed
  // lookup.
  EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(bye->Clone(), tx2)));
  EXPECT_EQ(tx2->sent, std::vector<int>{480});
  EXPECT_EQ(logs.with("app flow closed; request not relayed").size(), 1u);
}

TEST_F(DeliveryFixture, ARequestTheAppNeverAnswersIsGivenUpAfter32s) {
  auto bye = request("BYE", "sip:gw.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n", "UDP",
                     "198.51.100.7:5060");
  auto tx = std::make_shared<ServerTx>();
  auto done = testing::StartTask(loop,
                                 [](std::shared_ptr<Router> r, std::shared_ptr<sip::Request> q,
                                    std::shared_ptr<ServerTx> tx) -> boost::asio::awaitable<bool> {
                                   co_await r->handleInDialog(q, tx);
                                   co_return true;
                                 }(r, bye, tx));
  loop.RunUntilIdle();
  ASSERT_EQ(core->relayed.size(), 1u);
  // A 100 does not prolong the wait: the request is still given up 32 s after it was relayed.
  toApp().give(answer(*toApp().req, 100, ""));
  advance(31s);
  EXPECT_FALSE(done.done());
  advance(1s);
  EXPECT_TRUE(done.done());
  EXPECT_TRUE(tx->sent.empty()) << "the PBX's own transaction times out";
  // The client transaction has to be ended by the router, or it would stay open after the handler
  // has gone.
  EXPECT_TRUE(toApp().terminated);
  auto lines = logs.with("request timed out");
  ASSERT_EQ(lines.size(), 1u);
  // The line names the method, so the log shows which request went unanswered.
  EXPECT_EQ(lines[0].attrs["method"], "BYE");
}

TEST_F(FromAppFixture, AProbeFromAStrangerCostsNoBindingLookup) {
  r->SetAllowedCIDRsForTest({"198.51.100.0/24"});
  auto tx = std::make_shared<ServerTx>();
  EXPECT_TRUE(RunToIdle(
      loop, r->handleOptions(request("OPTIONS", "sip:alice@gw.example;ft=bk1",
                                     "To: <sip:x@gw.example>\n", "UDP", "203.0.113.1:5060"),
                             tx)));
  EXPECT_EQ(tx->sent, std::vector<int>{403});
  // The URI holds a valid token, so the lookup would have succeeded. Checking the source first
  // means a stranger gets the same 403 for any token and learns nothing about which ones exist.
  EXPECT_EQ(reg->lookups, 0);
}

TEST_F(DeliveryFixture, AnAppByeOverAnotherConnectionIsForbidden) {
  struct Case {
    std::string transport, source;
    int want;
  };
  // The flow is the transport and the address: the same address over WSS is another flow.
  for (auto c : std::vector<Case>{{"TLS", "10.0.0.9:40000", 403}, {"WSS", "10.0.0.5:40000", 403}}) {
    auto bye = request("BYE", "sip:bob@pbx.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n",
                       c.transport, c.source);
    auto tx = std::make_shared<ServerTx>();
    EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(bye, tx)));
    EXPECT_EQ(tx->sent, std::vector<int>{c.want}) << c.transport << " " << c.source;
  }
  EXPECT_TRUE(core->relayed.empty());
}

// An ACK has no response in SIP, so success and refusal look alike to the sender. The same tx
// serves both parts of the test, so the check at the end covers them together.
TEST_F(DeliveryFixture, AnAckIsForwardedWithoutATransactionAndNeverAnswered) {
  auto ack = request("ACK", "sip:gw.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n", "UDP",
                     "198.51.100.7:5060");
  auto tx = std::make_shared<ServerTx>();
  EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(ack, tx)));
  ASSERT_EQ(core->written.size(), 1u);
  EXPECT_EQ(core->written[0]->Destination(), "10.0.0.5:40000");
  // Refused (no binding): still no answer.
  auto lost = request("ACK", "sip:gw.example;ft=none", "To: <sip:alice@pbx.example>;tag=app\n",
                      "UDP", "198.51.100.7:5060");
  EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(lost, tx)));
  EXPECT_TRUE(tx->sent.empty());
}

// On the thread that read it, an ACK goes the handler's way when nothing on it waits, and is
// left to the handler's task (nothing done) when something would.
TEST_F(DeliveryFixture, AnAckIsRelayedWithoutATaskOnlyWhenNothingWaits) {
  auto ack = [](std::string uri, std::string transport, std::string source) {
    return request("ACK", uri, "To: <sip:alice@pbx.example>;tag=app\n", transport, source);
  };
  const std::string pbx = "198.51.100.7:5060";
  // The allow-lists are not loaded yet: checking the source would wait.
  EXPECT_FALSE(r->relayAckNow(ack("sip:gw.example;ft=bk1", "UDP", pbx)));
  // Going through the handler once is allowed to wait and loads the lists. From then on the source
  // can be checked at once, which the cases below depend on.
  EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(ack("sip:gw.example;ft=bk1", "UDP", pbx),
                                                std::make_shared<ServerTx>())));
  // Drops the ACK that the handler has just forwarded, so that the counts start from nothing.
  core->written.clear();
  struct Case {
    std::string name;
    std::shared_ptr<sip::Request> ack;
    bool forwardNow, flowAlive;
    // True means that the ACK was dealt with, which includes dropping it: without a binding it is
    // handled although nothing is written. False means that the handler's task still has to do the
    // work.
    bool handled;
    size_t written;
  };
  for (const auto& c : std::vector<Case>{
           {"relayed", ack("sip:gw.example;ft=bk1", "UDP", pbx), true, true, true, 1},
           {"connection not pooled", ack("sip:gw.example;ft=bk1", "UDP", pbx), false, true, false,
            0},
           {"no binding", ack("sip:gw.example;ft=none", "UDP", pbx), true, true, true, 0},
           {"not from the upstream", ack("sip:gw.example;ft=bk1", "UDP", "203.0.113.1:5060"), true,
            true, true, 0},
           {"app flow closed", ack("sip:gw.example;ft=bk1", "UDP", pbx), true, false, true, 0},
           {"no flow token", ack("sip:alice@10.0.0.5:40000", "UDP", pbx), true, true, false, 0},
           {"from the app", ack("sip:bob@pbx.example;ft=bk1", "TLS", "10.0.0.5:40000"), true, true,
            false, 0},
       }) {
    core->written.clear();
    core->forwardNow = c.forwardNow;
    core->flowAlive = c.flowAlive;
    EXPECT_EQ(r->relayAckNow(c.ack), c.handled) << c.name;
    ASSERT_EQ(core->written.size(), c.written) << c.name;
    if (c.written) {
      EXPECT_EQ(core->written[0]->Destination(), "10.0.0.5:40000") << c.name;
      EXPECT_EQ(core->written[0]->Recipient.String(), binding().ContactURI) << c.name;
    }
  }
  // The closed flow is logged here too, although no handler ran, and none of the other cases
  // writes the line.
  EXPECT_EQ(logs.with("app flow closed; request not relayed").size(), 1u);
}

// A PBX's BYE whose checks need no wait is relayed on the thread that read it, with no task:
// its answers pass back as they come, and the first of the final answer, the end of the relay's
// transaction, the 32 s wait and the shut-down decides, once, what the PBX gets.
TEST_F(DeliveryFixture, APBXByeIsRelayedWithoutATaskAndEndsOnce) {
  // Makes a new request for each round, since each round needs a server transaction of its own.
  auto bye = [] {
    return request("BYE", "sip:gw.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n", "UDP",
                   "198.51.100.7:5060");
  };
  // The stack's own server transaction over a connection that records what is written.
  struct Requester {
    // The test checks what is really written, so it keeps the connection, whose lines() gives the
    // first line of each answer.
    std::shared_ptr<sip::testing::FakeConn> conn = std::make_shared<sip::testing::FakeConn>();
    std::shared_ptr<sip::ServerTx> tx;
  };
  auto requester = [&](const std::shared_ptr<sip::Request>& req) {
    Requester q;
    auto key = sip::makeServerTxKey(*req, "");
    EXPECT_TRUE(key);
    q.tx = sip::ServerTx::NewServerTx(*key, req, sip::ConnRef::Adopt(q.conn),
                                      sip::TxEnv{loop.executor(), nullptr, {}});
    (void)q.tx->Init();
    return q;
  };
  // The allow-lists are not loaded yet, and the relay's connection may not be pooled: either
  // leaves the BYE to the handler's task, with nothing sent.
  {
    auto req = bye();
    auto q = requester(req);
    // Refused for the first reason. The ACK below loads the lists, and the second try is then
    // refused because nextNow is not set. relayedNow stays empty after both, so the request is
    // still free for the handler.
    EXPECT_FALSE(r->relayInDialogNow(req, q.tx));
    auto ack = request("ACK", "sip:gw.example;ft=bk1", "To: <sip:alice@pbx.example>;tag=app\n",
                       "UDP", "198.51.100.7:5060");
    EXPECT_TRUE(RunToIdle(loop, r->handleInDialog(ack, std::make_shared<ServerTx>())));
    EXPECT_FALSE(r->relayInDialogNow(req, q.tx));
    EXPECT_TRUE(core->relayedNow.empty());
    q.tx->Terminate();
  }
  struct Case {
    std::string name;
    std::function<void(NowClientTx&)> act;
    std::vector<std::string> answered;
    size_t timedOut;
  };
  const std::vector<Case> cases{
      {"answered",
       [&](NowClientTx& app) {
         app.give(answer(*app.req, 100, ""));
         app.give(answer(*app.req, 180, "app"));
         app.give(answer(*app.req, 200, "app"));
         // The first 200 has settled the matter, so neither this copy nor the transport error
         // after it may add a line such as a 500.
         app.give(answer(*app.req, 200, "app"));  // decided: dropped
         app.end(sip::ErrTransactionTransportError);
       },
       {"SIP/2.0 180 x", "SIP/2.0 200 x"},
       0},
      {"transport error",
       [](NowClientTx& app) {
         // Wrapped, as a real failure would be, so the relay has to find the cause inside the
         // error to choose 500.
         app.end(base::Errorf("connection closed: %w", sip::ErrTransactionTransportError));
       },
       {"SIP/2.0 500 Server Internal Error"},
       0},
      {"no answer in 32 s",
       [&](NowClientTx& app) {
         // The 100 is neither passed on nor does it restart the wait: nothing has ended at 31 s,
         // and at 32 s the relay terminates the app's transaction and logs the time-out.
         app.give(answer(*app.req, 100, ""));
         advance(31s);
         EXPECT_FALSE(app.terminated);
         advance(1s);
       },
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the cases, so each one compares with the number of lines it started with.
    size_t linesBefore = logs.with("request timed out").size();
    auto req = bye();
    auto q = requester(req);
    auto app = std::make_shared<NowClientTx>();
    core->nextNow = app;
    ASSERT_TRUE(r->relayInDialogNow(req, q.tx));
    q.tx->ReleaseEnd();  // the handler has returned; the relay keeps the transaction
    EXPECT_FALSE(q.tx->Done().IsSet());
    EXPECT_EQ(app->req->Destination(), "10.0.0.5:40000");
    EXPECT_EQ(app->req->Recipient.String(), binding().ContactURI);
    c.act(*app);
    EXPECT_EQ(q.conn->lines(), c.answered);
    // Either the relay gave the transaction up or it had ended by itself. In no case may it be
    // left open.
    EXPECT_TRUE(app->terminated || app->done.IsSet());
    EXPECT_EQ(logs.with("request timed out").size() - linesBefore, c.timedOut);
    // Over UDP a transaction that answered is left to its timers; any other one ends.
    EXPECT_EQ(q.tx->Done().IsSet(), c.answered.empty());
    q.tx->Terminate();
  }
  // The router stops and gives up waiting for the relay: 503.
  auto req = bye();
  auto q = requester(req);
  // Never answered, so the relay is still open when the router is told to stop.
  core->nextNow = std::make_shared<NowClientTx>();
  ASSERT_TRUE(r->relayInDialogNow(req, q.tx));
  q.tx->ReleaseEnd();
  // Gives Stop one second on the fake clock, far less than the 32 s wait, so it is the shut-down
  // that ends the relay.
  auto [ctx, cancel] = clock::WithTimeout(base::Context(), *clk, 1s);
  auto stopped = testing::StartTask(loop, r->Stop(ctx));
  advance(1s);
  advance(1s);
  EXPECT_TRUE(stopped.done());
  // Exactly one line: the relay's own time-out and the end of its transaction must not add another
  // answer after the 503.
  EXPECT_EQ(q.conn->lines(), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
  EXPECT_TRUE(core->relayedNow.back()->terminated);
}

}  // namespace
}  // namespace zuv::router

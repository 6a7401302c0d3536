/*
 * Checks how the router admits, holds, pushes for, forks, relays and ends INVITEs, and the small
 * tables it keeps along the way. A test typically builds a request from an InviteShape and passes
 * it through a Fixture, which runs the router's handler on one loop until idle and hands back the
 * server transaction with its recorded answers. The fixture's time is a fake clock, so a held call
 * does not time out until a test advances it. Further effects are read from the fakes the fixture
 * shares with the router: pushes, relayed requests, log lines and counters. The concurrency test
 * instead uses the real clock, four threads, a locked registrar and a push sender of varying
 * speed. The last tests drive the tables directly.
 */
#include "zuv/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <set>

#include "base/fmt.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/uri.h"
#include "zuv/router/router_fakes.h"
#include "zuv/router/router_testing.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/telemetry/registry.h"

// Requests and results are built from a few designated fields.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace zuv::router {
namespace {

using namespace fakes;

using namespace std::chrono_literals;
using testing::LogLines;

constexpr auto kHold = 30s;
// The host parts of these two match the Host of up1 and up2 in Fixture. The default binding
// belongs to up1, so kOtherPBX is a listed source that still may not reach it.
const std::string kPBX = "192.0.2.10:5060";
const std::string kOtherPBX = "192.0.2.20:5060";

// What a test varies in a request; the defaults make a fresh INVITE from up1's PBX to binding b1.
// Designated initializers must name fields in declaration order, so moving a field here breaks the
// callers that set several.
struct InviteShape {
  std::string method = "INVITE";
  std::string ruri = "sip:gw:5060;ft=b1";
  std::string callID = "call-1";
  int cseq = 1;
  std::string source = kPBX;
  // Whole header lines, each ending in "\n"; the text is pasted straight before Content-Length.
  std::string extra;
  std::string toTag;
};

// Builds the request as text and parses it, so the router gets headers as the parser makes them.
// The Via branch comes from the source, Call-ID and CSeq: the same shape sent twice gives a true
// copy, and a CANCEL with the defaults carries the branch of the default INVITE. A shape must
// parse, because the result is used without a null check.
std::shared_ptr<sip::Request> invite(InviteShape s = {}) {
  auto r = parse(
      base::Sprintf("%s %s SIP/2.0\n"
                    "Via: SIP/2.0/UDP %s;branch=z9hG4bK-%s-%d\n"
                    "From: \"Alice\" <sip:alice@pbx.example>;tag=a\n"
                    "To: <sip:bob@example.com>%s\n"
                    "Call-ID: %s\n"
                    "CSeq: %d %s\n"
                    "Max-Forwards: 70\n"
                    "%s"
                    "Content-Length: 0\n\n",
                    s.method, s.ruri, s.source, s.callID, s.cseq,
                    s.toTag.empty() ? "" : ";tag=" + s.toTag, s.callID, s.cseq, s.method, s.extra));
  // Source and transport belong to the connection, not to the text, so they are set by hand. The
  // source equals the address in the Via, which leaves one address for the PBX wherever an
  // answer's destination is taken from.
  r->SetSource(s.source);
  r->SetTransport("UDP");
  return r;
}

// An app's answer to a request the router relayed to it.
std::shared_ptr<sip::Response> appAnswer(const sip::Request& to, int status, std::string tag) {
  auto res = sip::NewResponseFromRequest(to, status, "x", std::nullopt);
  // Removing the tag before adding one leaves a single To tag, the device's own, whatever the
  // response was built with. The fork test tells the two devices' answers apart by it.
  res->To()->Params.Remove("tag");
  res->To()->Params.Add("tag", tag);
  // The answer comes from the address the request was sent to, as it would over the app's own
  // flow.
  res->SetSource(to.Destination());
  return res;
}

// The relayed request that went to dest.
std::shared_ptr<FakeClientTx> relayedTo(FakeCore& core, const std::string& dest) {
  // The lock is needed because Relay appends under it. The first match wins, so a second relay to
  // the same address is not found here; with no match the result is null and the caller has to
  // check it.
  base::MutexLock lk(core.mu);
  for (auto& tx : core.relayed) {
    if (tx->req->Destination() == dest) return tx;
  }
  return nullptr;
}

// Settings that New accepts, roomy enough that a plain test meets no limit: five calls held per
// binding and a burst of five pushes. A test about a limit lowers that one value. The neighbours
// are not set here; Fixture or the test adds them.
Options options() {
  Options o;
  o.HoldTime = kHold;
  o.DeliveryMode = "provisional";
  o.ProvisionalTimeout = 3s;
  o.MaxHeldPerBinding = 5;
  o.MaxHeldInvites = 100;
  o.CallPushRate = 10;
  o.CallPushBurst = 5;
  return o;
}

// One router on a single-threaded loop, with its neighbours kept within the test's reach. Members
// are destroyed in reverse order, so the router's pointer goes first and the loop, on whose
// executor the clock and the router run, goes last.
struct Fixture {
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<FakeRegistrar> reg = std::make_shared<FakeRegistrar>();
  std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
  std::shared_ptr<FakePush> push = std::make_shared<FakePush>();
  telemetry::Registry registry;
  LogLines logs;
  std::shared_ptr<Router> r;

  // Overwrites the neighbours, clock, logger, metrics and executor in the given options, so a test
  // chooses only limits, times and mode. The options must be ones that New accepts, since the
  // result is dereferenced to get the router.
  explicit Fixture(Options o = options()) {
    model::Upstream up1, up2;
    up1.ID = "up1";
    up1.Host = "192.0.2.10";
    up2.ID = "up2";
    up2.Host = "192.0.2.20";
    store->upstreams = {up1, up2};
    // The one device known at the start, under the key that InviteShape's default Request-URI
    // carries as ft.
    reg->bindings["b1"] = binding();
    o.Core = core;
    o.Registrar = reg;
    o.Store = store;
    o.Push = push;
    o.Clock = clk;
    o.Logger = logs.logger();
    o.Metrics = telemetry::NewMetrics(registry, nullptr, nullptr);
    o.Executor = loop.executor();
    auto made = New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    r = *made;
  }
  // Stops the router while the loop and the fakes still exist, so that calls a test left held are
  // ended before their neighbours are destroyed. A test that already stopped the router is fine,
  // as a second Stop returns at once.
  ~Fixture() { stop(); }

  // Runs Stop on the loop and gives its error. The coroutine takes the router and the error slot
  // as parameters because its frame keeps copies of those, while captures would die with the
  // temporary lambda. The shared slot stays valid even if Stop finishes after this returns.
  base::Error stop() {
    if (!r) return {};
    auto err = std::make_shared<base::Error>();
    loop.Spawn([](std::shared_ptr<Router> r,
                  std::shared_ptr<base::Error> out) -> boost::asio::awaitable<void> {
      *out = co_await r->Stop(base::Context());
    }(r, err));
    loop.RunUntilIdle();
    return *err;
  }

  // Runs the INVITE handler as far as it gets without time passing. The returned transaction
  // therefore shows the answers of this instant, for example 100 and 180 for a sleeping device,
  // while the call itself may still be held on the clock.
  std::shared_ptr<FakeTx> send(std::shared_ptr<sip::Request> req) {
    auto tx = std::make_shared<FakeTx>();
    loop.Spawn(r->handleInvite(std::move(req), tx));
    loop.RunUntilIdle();
    return tx;
  }
  // Moving the clock makes timers due; running the loop afterwards lets the tasks they wake
  // finish, so that expectations can follow directly.
  void advance(clock::Duration d) {
    clk->Advance(d);
    loop.RunUntilIdle();
  }
  // Looks for the series with its value and the newline after it. The newline matters: without it
  // a search for "x 1" would also match "x 12".
  bool counted(const std::string& series, int n = 1) const {
    return registry.Gather().find(series + " " + std::to_string(n) + "\n") != std::string::npos;
  }
};

// Each case spoils valid options in one respect, except the first, which spoils two and shows that
// the required settings are checked before the mode. A negative limit is refused like a zero one,
// and mode names are case-sensitive. The neighbours are left null, so these refusals come before
// New needs them.
TEST(RouterNew, RefusesMissingSettings) {
  struct Case {
    std::function<void(Options&)> change;
    std::string err;
  };
  const std::string required =
      "router: the hold time, provisional timeout, and held limits are required";
  for (const auto& c : std::vector<Case>{
           {[](Options& o) {
              o.HoldTime = {};
              o.DeliveryMode = "sometimes";
            },
            required},
           {[](Options& o) { o.ProvisionalTimeout = {}; }, required},
           {[](Options& o) { o.MaxHeldPerBinding = 0; }, required},
           {[](Options& o) { o.MaxHeldInvites = -1; }, required},
           {[](Options& o) { o.DeliveryMode = ""; }, "router: unknown delivery mode \"\""},
           {[](Options& o) { o.DeliveryMode = "Provisional"; },
            "router: unknown delivery mode \"Provisional\""},
       }) {
    Options o = options();
    c.change(o);
    auto r = New(std::move(o));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// The comparison covers the order as well as the set of methods, because the fake core appends
// each one as it is registered. The stray-response hook must be set by the same Attach.
TEST(RouterAttach, RegistersTheMethodsInOrder) {
  Fixture f;
  f.r->Attach();
  EXPECT_EQ(f.core->methods,
            (std::vector<std::string>{"INVITE", "OPTIONS", "ACK", "BYE", "PRACK", "INFO", "UPDATE",
                                      "REFER", "NOTIFY", "MESSAGE", "SUBSCRIBE", "PUBLISH"}));
  EXPECT_TRUE(f.core->stray);
}

// Two INVITEs per case separate the counter from the log: the outcome counts both, the warning
// appears once for the source host. A binding of another upstream gets the same 404 and reason as
// an unknown token, so the answer does not show that it exists.
TEST(RouterAdmit, RefusalsAnsweredCountedAndLoggedOncePerHost) {
  struct Case {
    std::string name;
    InviteShape shape;
    int status;
    std::string outcome, warning;
  };
  for (const auto& c : std::vector<Case>{
           {"unlisted source",
            {.source = "127.0.0.2:5060"},
            403,
            "forbidden",
            "the source is not an upstream's"},
           {"no flow token",
            {.ruri = "sip:bob@gw:5060"},
            404,
            "not_found",
            "no flow token in the request"},
           {"unknown token",
            {.ruri = "sip:gw:5060;ft=nobody"},
            404,
            "not_found",
            "no binding for the request"},
           {"another upstream's source",
            {.source = kOtherPBX},
            404,
            "not_found",
            "no binding for the request"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh router per case, since the counters and the memory of hosts already warned about
    // would otherwise carry over.
    Fixture f;
    auto tx = f.send(invite(c.shape));
    EXPECT_EQ(tx->statuses(), std::vector<int>{c.status});
    // A new Call-ID, so that the second INVITE is a call of its own and not a copy of the first.
    auto shape2 = c.shape;
    shape2.callID = "call-2";
    f.send(invite(shape2));
    EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"" + c.outcome + "\"}", 2));
    auto lines = f.logs.with("invite refused");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attrs["reason"], c.warning);
    EXPECT_TRUE(f.push->sent.empty());
  }
}

// Before a transaction exists, a PBX-side INVITE or OPTIONS from a source no upstream lists
// is refused with one stateless 403 (an ACK from one is dropped); everything else, and every
// request while the lists are not known to be current, goes on to the handlers.
TEST(RouterScreen, RefusesUnlistedSourcesBeforeATransaction) {
  Fixture f;
  const std::string stranger = "203.0.113.9:5060";
  auto req = [&](InviteShape s, std::string transport = "UDP") {
    auto r = invite(s);
    r->SetTransport(transport);
    return r;
  };
  // The lists are not loaded yet: nothing is known, so the handler decides (and loads them).
  EXPECT_TRUE(f.r->screen(*req({.source = stranger})).pass);
  // Going through the handler loads the upstream lists, which is what lets screen refuse the same
  // source below.
  EXPECT_EQ(f.send(req({.source = stranger}))->statuses(), std::vector<int>{403});

  struct Case {
    std::string name;
    std::shared_ptr<sip::Request> req;
    bool pass;
    int status;  // of the stateless answer; 0: none
  };
  for (const auto& c : std::vector<Case>{
           {"INVITE", req({.callID = "c2", .source = stranger}), false, 403},
           {"OPTIONS", req({.method = "OPTIONS", .source = stranger}), false, 403},
           {"ACK", req({.method = "ACK", .source = stranger, .toTag = "t"}), false, 0},
           {"listed source", req({}), true, 0},
           {"in a dialog", req({.source = stranger, .toTag = "t"}), true, 0},
           {"BYE", req({.method = "BYE", .source = stranger, .toTag = "t"}), true, 0},
           {"app side", req({.source = stranger}, "TLS"), true, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto v = f.r->screen(*c.req);
    EXPECT_EQ(v.pass, c.pass);
    EXPECT_EQ(v.answer ? v.answer->StatusCode : 0, c.status);
  }
  // Each refused INVITE is counted, as the handler counts it; the warning is per source host.
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"forbidden\"}", 2));
  // The count of 2 is made of the handler's refusal at the start and the screened INVITE; the
  // OPTIONS also got a 403 but is not an invite outcome. Both INVITEs came from one host, hence
  // one warning.
  EXPECT_EQ(f.logs.with("invite refused").size(), 1u);
  // Lists due for a reload are not trusted here.
  f.advance(61s);
  EXPECT_TRUE(f.r->screen(*req({.source = stranger})).pass);
  // The handler reloads the lists that fell due, and from then on screen refuses the stranger
  // again.
  f.send(req({.callID = "c3", .source = stranger}));
  EXPECT_FALSE(f.r->screen(*req({.source = stranger})).pass);
  // While stopping the handlers answer 503 first.
  ASSERT_FALSE(f.stop());
  EXPECT_TRUE(f.r->screen(*req({.source = stranger})).pass);
}

// The source is one that no upstream lists and would get 403 from a running router, so the 503
// shows that stopping is looked at first.
TEST(RouterAdmit, StoppingAnswers503BeforeAnyCheck) {
  Fixture f;
  ASSERT_FALSE(f.stop());
  auto tx = f.send(invite({.source = "127.0.0.2:5060"}));
  EXPECT_EQ(tx->statuses(), std::vector<int>{503});
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"unavailable\"}"));
}

TEST(RouterInvite, UnrelayableRequestsAreRefused) {
  Fixture f;
  // invite() already wrote Max-Forwards: 70, so the header is removed before the 0 is added;
  // otherwise the request would carry two.
  auto req = invite();
  req->RemoveHeader("Max-Forwards");
  req->AppendHeader(sip::NewHeader("Max-Forwards", "0"));
  auto tx = f.send(req);
  EXPECT_EQ(tx->statuses(), std::vector<int>{483});
  tx = f.send(invite({.callID = "c2", .extra = "Proxy-Require: foo, bar\n"}));
  ASSERT_EQ(tx->statuses(), std::vector<int>{420});
  EXPECT_EQ(tx->header(0, "Unsupported"), "foo, bar");
  auto lines = f.logs.with("request refused");
  ASSERT_FALSE(lines.empty());
  // The refusal for Max-Forwards logs the same message, so the line about the unsupported tags is
  // the last one.
  EXPECT_EQ(lines.back().attrs["unsupported"], "foo, bar");
  EXPECT_TRUE(f.push->sent.empty());
}

// SIP has no response to an ACK, so both calls must leave the transaction empty. Proxy-Require
// does not stop an ACK: the result is false and it may go on. With Max-Forwards at 0 it is true,
// which tells the caller to drop the request, and that drop is logged.
TEST(RouterRefuseUnrelayable, AnAckIsNeverAnswered) {
  Fixture f;
  auto ack = invite({.method = "ACK", .extra = "Proxy-Require: foo\n"});
  auto tx = std::make_shared<FakeTx>();
  auto refused = testing::RunToIdle(f.loop, f.r->refuseUnrelayable(*ack, *tx, f.logs.logger()));
  EXPECT_FALSE(refused.value());
  ack->RemoveHeader("Max-Forwards");
  ack->AppendHeader(sip::NewHeader("Max-Forwards", "0"));
  refused = testing::RunToIdle(f.loop, f.r->refuseUnrelayable(*ack, *tx, f.logs.logger()));
  EXPECT_TRUE(refused.value());
  EXPECT_TRUE(tx->sent.empty());
  EXPECT_EQ(f.logs.with("request refused").size(), 1u);
}

// The full life of a held call that nobody answers. The 180 comes after the push has succeeded,
// and its Contact carries the binding's key as ft. At exactly 30 s the call ends with 480 and a
// missed-call push that has no CallStr.
TEST(RouterHold, SleepingDeviceRingsThenTimesOutWithMissedPush) {
  Fixture f;
  auto tx = f.send(invite());
  ASSERT_EQ(tx->statuses(), (std::vector<int>{100, 180}));
  EXPECT_EQ(tx->header(1, "Contact"), "<sip:gw:5060;ft=b1>");
  ASSERT_EQ(f.push->sent.size(), 1u);
  const push::Event& e = f.push->sent[0];
  EXPECT_EQ(e.Type, model::EventType::kCall);
  EXPECT_EQ(e.CallID, "call-1");
  EXPECT_EQ(e.FromURI, "sip:alice@pbx.example");
  EXPECT_EQ(e.FromDisplay, "Alice");
  EXPECT_EQ(e.ToAOR, "sip:bob@example.com");
  EXPECT_EQ(e.CallStr, "cs");
  // The push expires when the hold does, as wall time: a device that gets it later would wake for
  // a call that is already over.
  EXPECT_EQ(e.Expires, (f.clk->Now() + kHold).Wall());
  EXPECT_EQ(f.r->Held(), 1u);
  EXPECT_EQ(f.logs.with("holding invite").size(), 1u);
  EXPECT_EQ(f.logs.with("invite held").size(), 1u);

  f.advance(kHold);
  ASSERT_EQ(tx->statuses(), (std::vector<int>{100, 180, 480}));
  EXPECT_EQ(tx->header(2, "Reason"), "SIP;cause=480;text=\"device did not wake\"");
  EXPECT_EQ(f.r->Held(), 0u);
  EXPECT_EQ(f.push->count(model::EventType::kMissed), 1u);
  EXPECT_TRUE(f.push->sent.back().CallStr.empty());
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"timeout\"}"));
  // CallStatus drains what it returns: the first call reports the ended call, the second finds
  // nothing.
  EXPECT_EQ(f.r->CallStatus(binding()), std::vector<std::string>{"call-1"});
  EXPECT_TRUE(f.r->CallStatus(binding()).empty());
}

// A caller that requires 100rel must get provisional answers reliably, which a plain 180 is not.
// The router leaves the 180 out, and the device is pushed all the same.
TEST(RouterHold, Requiring100relGetsNoRinging) {
  Fixture f;
  auto tx = f.send(invite({.extra = "Require: 100rel\n"}));
  EXPECT_EQ(tx->statuses(), std::vector<int>{100});
  EXPECT_EQ(f.push->sent.size(), 1u);
}

// A failed push ends the call at once with 480, without a 180 before it. The result's DeadToken
// decides whether the binding is reported dead: the 410 case names a token and is marked, the 500
// case does not and keeps its binding.
TEST(RouterHold, FailedPushes) {
  struct Case {
    std::string name;
    push::Result res;
    std::string reason;
    bool markedDead;
  };
  for (const auto& c : std::vector<Case>{
           {"token gone",
            {.StatusCode = 410,
            .DeadToken = push::TokenKind::TokenCall,
            .Err = base::Error::New("fcm: unregistered")},
            "SIP;cause=480;text=\"push token is invalid\"",
            true},
           {"provider failed",
            {.StatusCode = 500, .Err = base::Error::New("fcm: internal")},
            "SIP;cause=480;text=\"push failed\"",
            false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.push->results.push_back(c.res);
    auto tx = f.send(invite());
    ASSERT_EQ(tx->statuses(), (std::vector<int>{100, 480}));
    EXPECT_EQ(tx->header(1, "Reason"), c.reason);
    EXPECT_EQ(f.reg->markedDead.size(), c.markedDead ? 1u : 0u);
    EXPECT_EQ(f.r->Held(), 0u);
    EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"push_failed\"}"));
    EXPECT_EQ(f.r->CallStatus(binding()), std::vector<std::string>{"call-1"});
    // A failed push is no recent push: the next INVITE is pushed again.
    f.reg->bindings["b1"] = binding();
    // The binding had to be put back because the fake's MarkDead erased it in the first case. No
    // time has passed since the failed push, so this second push also shows that the failure did
    // not start the ten-second shortcut.
    f.send(invite({.callID = "call-2"}));
    EXPECT_EQ(f.push->count(model::EventType::kCall), 2u);
  }
}

// Without a usable push the call is refused before it is held, so there is no 100 in front of the
// 480. The Reason text tells a dead token from a device that has no provider.
TEST(RouterHold, BindingWithoutPushIsAnswered480) {
  Fixture f;
  auto b = binding();
  b.DeadReason = "provider 410";
  f.reg->bindings["b1"] = b;
  auto tx = f.send(invite());
  ASSERT_EQ(tx->statuses(), std::vector<int>{480});
  EXPECT_EQ(tx->header(0, "Reason"), "SIP;cause=480;text=\"push token is invalid\"");
  b.DeadReason.clear();
  b.Provider = model::Provider::kNone;
  f.reg->bindings["b1"] = b;
  tx = f.send(invite({.callID = "call-2"}));
  EXPECT_EQ(tx->header(0, "Reason"), "SIP;cause=480;text=\"device has no push\"");
  EXPECT_TRUE(f.push->sent.empty());
}

// With a cap of 1 the slot is already taken when the copy arrives, and it still gets 482 instead
// of 486: a copy is recognised before the cap is applied. Neither refusal causes a push.
TEST(RouterHold, PerBindingCapAndMergedCopies) {
  Options o = options();
  o.MaxHeldPerBinding = 1;
  Fixture f(o);
  auto first = f.send(invite());
  EXPECT_EQ(first->statuses(), (std::vector<int>{100, 180}));
  auto merged = f.send(invite());
  ASSERT_EQ(merged->statuses(), std::vector<int>{482});
  // The 482 has to carry a To tag of the router's own, as a final answer to a request outside a
  // dialog does.
  EXPECT_NE(toTag(*merged->sent[0]), "");
  auto busy = f.send(invite({.callID = "call-2"}));
  EXPECT_EQ(busy->statuses(), std::vector<int>{486});
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"merged\"}"));
  EXPECT_TRUE(f.counted("zuv_invites_refused_total{reason=\"per_binding_cap\"}"));
  EXPECT_EQ(f.push->sent.size(), 1u);
}

// Ends a held call by the PBX's CANCEL at two moments. After the push the device knows of the call
// and must get a missed-call push. While the push still waits at the gate, opening the gate later
// must send nothing, because the call's ended signal turns that push into ErrCallEnded.
TEST(RouterHold, CancelWhileHeld) {
  for (bool rang : {true, false}) {
    SCOPED_TRACE(rang ? "after the push" : "while the push is queued");
    Fixture f;
    if (!rang) f.push->gate.emplace();
    auto tx = f.send(invite());
    ASSERT_TRUE(tx->onCancel);
    auto cancel = invite({.method = "CANCEL"});
    // The callback is run directly instead of through FakeTx::cancel, which would record a 487.
    // The recorded answers are thus the router's own.
    tx->onCancel(cancel);
    f.loop.RunUntilIdle();
    if (!rang) {
      f.push->gate->Set();
      f.loop.RunUntilIdle();
    }
    // The transaction layer answers the INVITE 487; the router sends nothing more.
    EXPECT_EQ(tx->statuses(), rang ? (std::vector<int>{100, 180}) : std::vector<int>{100});
    EXPECT_EQ(f.r->Held(), 0u);
    EXPECT_EQ(f.push->count(model::EventType::kMissed), rang ? 1u : 0u);
    EXPECT_EQ(f.push->count(model::EventType::kCall), rang ? 1u : 0u);
    EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"cancelled\"}"));
    EXPECT_EQ(f.r->CallStatus(binding()), std::vector<std::string>{"call-1"});
  }
}

// A Reason with cause 200 says that another phone took the call. The router then counts
// answered_elsewhere instead of cancelled and sends no missed-call push, although the device had
// been pushed.
TEST(RouterHold, CancelAnsweredElsewhereSkipsTheMissedPush) {
  Fixture f;
  auto tx = f.send(invite());
  auto cancel = invite(
      {.method = "CANCEL", .extra = "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n"});
  tx->onCancel(cancel);
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.push->count(model::EventType::kMissed), 0u);
  EXPECT_EQ(f.logs.with("missed-call push skipped").size(), 1u);
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"answered_elsewhere\"}"));
}

TEST(RouterHold, TransactionClosedBeforeTheCancelWatch) {
  Fixture f;
  // The transaction is built by hand because refuseCancel must be set before the handler runs.
  // OnCancel returning false means that the transaction is already over, so the router gives the
  // call up after its 100 and pushes nothing.
  auto tx = std::make_shared<FakeTx>();
  tx->refuseCancel = true;
  f.loop.Spawn(f.r->handleInvite(invite(), tx));
  f.loop.RunUntilIdle();
  EXPECT_EQ(tx->statuses(), std::vector<int>{100});
  EXPECT_EQ(f.r->Held(), 0u);
  EXPECT_TRUE(f.push->sent.empty());
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"cancelled\"}"));
}

// A device pushed less than ten seconds ago is taken to be waking already: the second call is held
// and gets its 180 without another push.
TEST(RouterHold, SecondInviteWithinTenSecondsRingsWithoutAPush) {
  Fixture f;
  auto first = f.send(invite());
  f.advance(1s);
  auto second = f.send(invite({.callID = "call-2"}));
  EXPECT_EQ(second->statuses(), (std::vector<int>{100, 180}));
  EXPECT_EQ(f.push->count(model::EventType::kCall), 1u);
  EXPECT_EQ(f.logs.with("invite held without a push").size(), 1u);
  // After the first INVITE left the bucket, a lone INVITE is pushed again.
  f.advance(kHold);
  // The time is now 31 s. The first call timed out at 30 s and the second, which came at 1 s, at
  // 31 s, so this INVITE is alone and the last push is far in the past.
  f.send(invite({.callID = "call-3"}));
  EXPECT_EQ(f.push->count(model::EventType::kCall), 2u);
}

// Two pushes empty the burst of 2, and at a rate of 1 the 22 s until the third INVITE do not bring
// a whole token back. The refusal is a 486 after the 100, since the budget is charged once the
// call is being held.
TEST(RouterHold, CallPushBudgetSpentAnswers486) {
  Options o = options();
  o.CallPushRate = 1;
  o.CallPushBurst = 2;
  o.MaxHeldPerBinding = 10;
  Fixture f(o);
  for (int i = 0; i < 2; ++i) {
    auto tx = f.send(invite({.callID = "c" + std::to_string(i)}));
    f.advance(11s);  // past the recent-push shortcut
  }
  // At 22 s the first two calls are still inside their 30 s hold. They have not ended either,
  // which is why CallStatus below is empty.
  auto tx = f.send(invite({.callID = "c-limited"}));
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 486}));
  EXPECT_TRUE(f.counted("zuv_invites_refused_total{reason=\"call_push_limit\"}"));
  EXPECT_EQ(f.push->count(model::EventType::kCall), 2u);
  auto lines = f.logs.with("invite refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs["reason"], "call push limit reached");
  EXPECT_TRUE(f.r->CallStatus(binding()).empty());  // the refused call is not recorded
}

TEST(RouterForward, RegisteredReleasesTheHeldInvite) {
  Fixture f;
  auto tx = f.send(invite());
  auto moved = binding();
  moved.ContactURI = "sip:bob@198.51.100.9:41000;transport=tls";
  moved.RemoteAddr = "198.51.100.9:41000";
  // The cache has to hold the new address before Registered is called, because the router reads
  // the binding again when it releases a call.
  f.reg->bindings["b1"] = moved;
  f.r->Registered(moved);
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.r->Held(), 0u);
  // The attempt toward the app fails at once until delivery exists: 500.
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180, 500}));
}

// The device registers, but its binding is gone when the router reads it again. The call ends with
// 480 without a Reason and counts as an error; header() gives an empty string for a header that is
// absent.
TEST(RouterForward, BindingGoneAnswers480) {
  Fixture f;
  auto tx = f.send(invite());
  f.reg->bindings.clear();
  f.r->Registered(binding());
  f.loop.RunUntilIdle();
  ASSERT_EQ(tx->statuses(), (std::vector<int>{100, 180, 480}));
  EXPECT_EQ(tx->header(2, "Reason"), "");
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"error\"}"));
}

// One REGISTER releases two held calls, and the read throws for both. Each must still get its 500:
// an exception that escaped from the first would leave the second held.
TEST(RouterForward, AFailingReadStrandsNoInvite) {
  Fixture f;
  auto tx1 = f.send(invite());
  auto tx2 = f.send(invite({.callID = "call-2"}));
  f.reg->throwOnRead = true;
  f.r->Registered(binding());
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.r->Held(), 0u);
  EXPECT_EQ(tx1->statuses().back(), 500);
  EXPECT_EQ(tx2->statuses().back(), 500);
  // Reads work again before the fixture's destructor stops the router.
  f.reg->throwOnRead = false;
}

// The fake core does not relay here, so an attempt over the flow fails at once. A pushable device
// then falls back to being held and pushed, while one without push gets 500. In always_push mode a
// pushable device goes straight to the push, which gives the same answers; the mode test further
// down tells the two apart.
TEST(RouterFlow, LiveFlow) {
  struct Case {
    std::string name;
    std::string mode;
    bool pushable;
    std::vector<int> statuses;
    size_t pushes;
  };
  for (const auto& c : std::vector<Case>{
           // The attempt fails at once and falls back: held and pushed.
           {"provisional", "provisional", true, {100, 180}, 1},
           {"always_push", "always_push", true, {100, 180}, 1},
           // Nothing to fall back to: the flow is tried without a provisional time-out.
           {"provisional without push", "provisional", false, {500}, 0},
           {"always_push without push", "always_push", false, {500}, 0},
       }) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.DeliveryMode = c.mode;
    Fixture f(o);
    auto b = binding();
    if (!c.pushable) b.Provider = model::Provider::kNone;
    f.reg->bindings["b1"] = b;
    // FlowAlive looks up the transport, a bar and the address, so this text must agree with the
    // Transport and RemoteAddr that binding() sets.
    f.core->alive.insert("TLS|198.51.100.1:40000");
    auto tx = f.send(invite());
    EXPECT_EQ(tx->statuses(), c.statuses);
    EXPECT_EQ(f.push->sent.size(), c.pushes);
  }
}

// The binding names an app that the store does not have. The failed lookup is logged and the call
// goes on under the router's own always_push mode, not refused.
TEST(RouterFlow, AppLookupFailureUsesTheRoutersMode) {
  Options o = options();
  o.DeliveryMode = "always_push";
  Fixture f(o);
  auto b = binding();
  b.AppID = "app1";
  f.reg->bindings["b1"] = b;
  f.core->alive.insert("TLS|198.51.100.1:40000");
  auto tx = f.send(invite());
  EXPECT_EQ(f.logs.with("app lookup failed").size(), 1u);
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180}));
}

// The app's own mode wins over the router's, whether the store answers at once or after a
// wait; an app the store lacks leaves the router's mode.
TEST(RouterFlow, TheAppsModeWhetherTheStoreAnswersAtOnceOrNot) {
  struct Case {
    std::string name;
    std::string routerMode;
    std::optional<model::DeliveryMode> appMode;  // nullopt: no such app
    bool flowTried;
    size_t lookupFailures;
  };
  for (bool inMemory : {false, true}) {
    for (const auto& c : std::vector<Case>{
             {"app provisional", "always_push", model::DeliveryMode::kProvisional, true, 0},
             {"app always_push", "provisional", model::DeliveryMode::kAlwaysPush, false, 0},
             {"app without a mode", "always_push", model::DeliveryMode::kNone, false, 0},
             {"app without a mode", "provisional", model::DeliveryMode::kNone, true, 0},
             {"no such app", "always_push", std::nullopt, false, 1},
             {"no such app", "provisional", std::nullopt, true, 1},
         }) {
      SCOPED_TRACE(c.name + " under " + c.routerMode + (inMemory ? " (in memory)" : " (awaited)"));
      Options o = options();
      o.DeliveryMode = c.routerMode;
      Fixture f(o);
      f.store->appsInMemory = inMemory;
      if (c.appMode) f.store->apps["app1"] = model::App{.ID = "app1", .DeliveryMode = *c.appMode};
      // With relaying on, an attempt over the flow stays open until the test answers it. A failing
      // attempt would fall back to a push, and a tried flow could not be told from always_push by
      // the number of pushes.
      f.core->relaying = true;
      auto b = binding();
      b.AppID = "app1";
      f.reg->bindings["b1"] = b;
      f.core->alive.insert("TLS|198.51.100.1:40000");
      auto tx = f.send(invite());
      EXPECT_EQ(f.logs.with("app lookup failed").size(), c.lookupFailures);
      EXPECT_EQ(f.core->relayed.size(), c.flowTried ? 1u : 0u);
      EXPECT_EQ(f.push->sent.size(), c.flowTried ? 0u : 1u);
      if (c.flowTried && !f.core->relayed.empty()) {
        auto& a = *f.core->relayed[0];
        // The device's own final answer ends the attempt, and its 486 must reach the PBX as it is.
        a.give(appAnswer(*a.req, 486, "dev"));
        f.loop.RunUntilIdle();
        EXPECT_EQ(tx->statuses().back(), 486);
      }
    }
  }
}

// Stopping answers a held call 503 and tells the device, which was already pushed, that it missed
// the call. The call is also recorded as ended, so CallStatus still reports it after the stop.
TEST(RouterStop, ShutsHeldCallsDown) {
  Fixture f;
  auto tx = f.send(invite());
  ASSERT_FALSE(f.stop());
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180, 503}));
  EXPECT_EQ(f.push->count(model::EventType::kMissed), 1u);
  EXPECT_EQ(f.r->CallStatus(binding()), std::vector<std::string>{"call-1"});
  EXPECT_FALSE(f.stop());  // a second Stop returns at once
  EXPECT_TRUE(f.r->base().Err());
}

// Stop is kept from finishing by a task that ignores the router's context. Its own context,
// cancelled by hand, stands for the time allowed: Stop must then return ErrCanceled although the
// task is still running. The held call gets its 503 even so; it has no 180 because its push never
// completed.
TEST(RouterStop, GivesUpAfterItsBudget) {
  Fixture f;
  f.push->gate.emplace();  // the push waits for its context
  auto tx = f.send(invite());
  // A task that ignores the base context keeps the router busy.
  base::Event never;
  f.r->spawn([](base::Event e) -> boost::asio::awaitable<void> {
    (void)co_await e.Wait(base::Context());
  }(never));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto err = std::make_shared<base::Error>();
  f.loop.Spawn([](std::shared_ptr<Router> r, base::Context ctx,
                  std::shared_ptr<base::Error> out) -> boost::asio::awaitable<void> {
    *out = co_await r->Stop(ctx);
  }(f.r, ctx, err));
  f.loop.RunUntilIdle();
  cancel();
  f.loop.RunUntilIdle();
  f.advance(1s);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled));
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 503}));
  // Lets the stubborn task end, so that nothing of the router is still waiting when the fixture is
  // torn down.
  never.Set();
  f.loop.RunUntilIdle();
}

TEST(RouterOwnDialogs, RememberedFor32sAfterTheCallLeft) {
  Fixture f;
  auto tx = f.send(invite());
  f.advance(kHold);  // timed out: the call leaves the table
  // The tag that the router put in its own answer identifies the dialog, so a BYE is recognised by
  // carrying it as To tag. At 31 s after the call ended it still matches; at exactly 32 s it no
  // longer does.
  std::string tag = toTag(*tx->sent.back());
  ASSERT_FALSE(tag.empty());
  auto bye = invite({.method = "BYE", .toTag = tag});
  f.advance(31s);
  EXPECT_TRUE(f.r->inOwnDialog(*bye));
  f.advance(1s);
  EXPECT_FALSE(f.r->inOwnDialog(*bye));
  EXPECT_FALSE(f.r->inOwnDialog(*invite({.method = "BYE", .toTag = "other"})));
}

TEST(RouterOwnDialogs, SweptAt1024) {
  Options o = options();
  o.MaxHeldInvites = 2000;
  o.MaxHeldPerBinding = 2000;
  o.CallPushRate = 0;
  Fixture f(o);
  // A failure for each of the 1026 calls: 1024, then "early" and "fresh". A call whose push fails
  // ends at once and leaves its dialog entry behind, which fills the table without any hold times.
  // A push rate of 0 switches the limiter off for the same reason.
  f.push->results.assign(1026, push::Result{.Err = base::Error::New("down")});
  for (int i = 0; i < 1024; ++i) f.send(invite({.callID = "c" + std::to_string(i)}));
  EXPECT_EQ(f.r->ownDialogCount(), 1024u);
  // Dialogs not yet expired stay: the table grows past the threshold.
  f.send(invite({.callID = "early"}));
  EXPECT_EQ(f.r->ownDialogCount(), 1025u);
  f.advance(32s);
  f.send(invite({.callID = "fresh"}));
  // 32 s have passed since the earlier 1025 dialogs ended, so recording this call sweeps them out
  // and leaves its own entry alone.
  EXPECT_EQ(f.r->ownDialogCount(), 1u);
}

// The own dialogs that expire go at the next call whenever the last ones went: here 1536
// dialogs ending half a second apart in two groups.
TEST(RouterOwnDialogs, ExpiredOnesLeaveAtTheNextCall) {
  Options o = options();
  o.MaxHeldInvites = 2000;
  o.MaxHeldPerBinding = 2000;
  o.CallPushRate = 0;
  Fixture f(o);
  f.push->results.assign(1538, push::Result{.Err = base::Error::New("down")});
  for (int i = 0; i < 512; ++i) f.send(invite({.callID = "a" + std::to_string(i)}));
  f.advance(500ms);
  for (int i = 0; i < 1024; ++i) f.send(invite({.callID = "b" + std::to_string(i)}));
  EXPECT_EQ(f.r->ownDialogCount(), 1536u);
  // From here 512 dialogs are exactly 32 s old and 1024 are 31.5 s old. The next call drops the
  // first group and adds itself: 1024 + 1 = 1025. Half a second later the second group goes too,
  // leaving "c" and "d".
  f.advance(31500ms);
  f.send(invite({.callID = "c"}));
  EXPECT_EQ(f.r->ownDialogCount(), 1025u);
  f.advance(500ms);
  f.send(invite({.callID = "d"}));
  EXPECT_EQ(f.r->ownDialogCount(), 2u);
}

// The same check for the memory of recent pushes, with a limit of ten seconds. At 10.0 s the 1024
// "a" keys go and "c" joins the "b" keys, giving 1025. At 10.5 s the "b" keys go and "c" and "d"
// remain.
TEST(RouterLastCallPush, PushesTenSecondsOldLeaveAtEveryCall) {
  Fixture f;
  for (int i = 0; i < 1024; ++i) f.r->callPushed("a" + std::to_string(i));
  f.advance(500ms);
  for (int i = 0; i < 1024; ++i) f.r->callPushed("b" + std::to_string(i));
  f.advance(9500ms);
  f.r->callPushed("c");
  EXPECT_EQ(f.r->lastCallPushCount(), 1025u);
  f.advance(500ms);
  f.r->callPushed("d");
  EXPECT_EQ(f.r->lastCallPushCount(), 2u);
}

// A token may be a single binding's key or a user's key. For a user's key the latest registration
// is chosen, and on a tie the first in the list: d2 and d3 both registered at 30, and d2 wins. The
// full list is filled for a user's key alone, and a user without devices looks the same as an
// unknown key.
TEST(RouterLookUp, PerUserKeyPicksTheLatestDevice) {
  Fixture f;
  auto a = binding("d1"), b = binding("d2"), c = binding("d3");
  a.LastRegisterAt = model::Time(std::chrono::seconds(10));
  b.LastRegisterAt = model::Time(std::chrono::seconds(30));
  c.LastRegisterAt = model::Time(std::chrono::seconds(30));
  f.reg->aors["user-key"] = {a, b, c};
  auto got = f.r->lookUp("user-key");
  ASSERT_TRUE(got.binding);
  EXPECT_EQ(got.binding->Key, "d2");
  EXPECT_EQ(got.all.size(), 3u);
  got = f.r->lookUp("b1");
  EXPECT_EQ(got.binding->Key, "b1");
  EXPECT_TRUE(got.all.empty());
  f.reg->aors["empty"] = {};
  EXPECT_FALSE(f.r->lookUp("empty").binding);
  EXPECT_FALSE(f.r->lookUp("none").binding);
}

TEST(RouterLookUp, PerUserKeyWithSeveralDevicesForks) {
  Fixture f;
  auto d1 = binding("d1"), d2 = binding("d2");
  f.reg->aors["user-key"] = {d1, d2};
  auto tx = f.send(invite({.ruri = "sip:gw:5060;ft=user-key"}));
  // Both sleeping devices are held and pushed; the PBX hears one 100 and one 180.
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180}));
  // Both devices come back; one rings, the other answers: the PBX gets that 200, the ringing
  // one a CANCEL saying the call was completed elsewhere, and its 487 reaches nobody.
  d1.RemoteAddr = "198.51.100.1:40001";
  d2.RemoteAddr = "198.51.100.2:40002";
  // The forked legs were set up from the per-user list, but a release reads the binding by its own
  // key, so the devices must also be in this map with their new addresses.
  f.reg->bindings["d1"] = d1;
  f.reg->bindings["d2"] = d2;
  f.core->relaying = true;
  f.core->alive = {"TLS|198.51.100.1:40001", "TLS|198.51.100.2:40002"};
  f.r->Registered(d1);
  f.r->Registered(d2);
  f.loop.RunUntilIdle();
  auto a1 = relayedTo(*f.core, d1.RemoteAddr), a2 = relayedTo(*f.core, d2.RemoteAddr);
  ASSERT_TRUE(a1 && a2);
  a1->give(appAnswer(*a1->req, 180, "dev1"));
  f.loop.RunUntilIdle();
  a2->give(appAnswer(*a2->req, 200, "dev2"));
  f.loop.RunUntilIdle();
  // The 100 and the first 180 are the router's own from the hold. The second 180 is passed on from
  // dev1, and the 200 from dev2 with its tag unchanged.
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180, 180, 200}));
  EXPECT_EQ(toTag(*tx->sent.back()), "dev2");
  // One CANCEL in total: the device that answered gets none, and the ringing one is told why its
  // call ended.
  ASSERT_EQ(f.core->requests.size(), 1u);
  const auto& c = *f.core->requests[0]->req;
  EXPECT_EQ(c.Method, sip::CANCEL);
  EXPECT_EQ(c.Destination(), d1.RemoteAddr);
  ASSERT_TRUE(c.GetHeader("Reason"));
  EXPECT_EQ(c.GetHeader("Reason")->Value(), "SIP;cause=200;text=\"Call completed elsewhere\"");
  // The cancelled device closes its INVITE with 487 and answers the CANCEL with 200. Both belong
  // to the router's side of the fork and must add nothing to what the PBX has received.
  a1->give(appAnswer(*a1->req, 487, "dev1"));
  f.core->requests[0]->give(appAnswer(c, 200, "dev1"));
  f.loop.RunUntilIdle();
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180, 180, 200}));
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"delivered\"}"));
  EXPECT_TRUE(f.counted("zuv_invite_outcomes_total{result=\"answered_elsewhere\"}"));
  EXPECT_EQ(f.logs.with("ringing every device of the user").size(), 1u);

  // With one device left under the user's key, the answers are those of a plain held call.
  f.core->relaying = false;
  f.reg->aors["user-key"] = {binding("d1")};
  tx = f.send(invite({.ruri = "sip:gw:5060;ft=user-key", .callID = "c2"}));
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180}));
}

// The hook empties the per-user map as soon as it has been read once. Two pushes therefore show
// that the fork uses the list taken at admission; a second read would find no devices.
TEST(RouterLookUp, TheForkRingsTheDevicesAdmittedThoughTheyLeaveMeanwhile) {
  Fixture f;
  f.reg->aors["user-key"] = {binding("d1"), binding("d2")};
  // The user's devices go right after the admission read them.
  f.reg->afterAORRead = [&] { f.reg->aors.clear(); };
  auto tx = f.send(invite({.ruri = "sip:gw:5060;ft=user-key"}));
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 180}));
  EXPECT_EQ(f.push->count(model::EventType::kCall), 2u);
}

// The fake core owns the host "gw". A Request-URI there is the router's own address and must be
// replaced by the app's Contact, while a URI of another host is already a target and stays.
TEST(RouterTargetApp, OwnRequestURIBecomesTheContact) {
  Fixture f;
  auto req = invite();
  f.r->targetApp(*req, binding());
  EXPECT_EQ(req->Recipient.String(), "sip:bob@198.51.100.1:40000;transport=tls");
  auto other = invite({.ruri = "sip:bob@pbx.example"});
  f.r->targetApp(*other, binding());
  EXPECT_EQ(other->Recipient.String(), "sip:bob@pbx.example");
}

// Copies of an INVITE are matched by Call-ID, From tag and CSeq number joined by bars; the branch
// and the path a copy took play no part.
TEST(RouterMergeKey, CallIDFromTagAndCSeq) {
  EXPECT_EQ(Router::mergeKey(*invite({.cseq = 7})), "call-1|a|7");
}

// A binding of another tenant gives the same error as a missing one. The iOS device is refused
// because it has no silent push. The burst of 1 lets one test push through and limits the next,
// and a following INVITE finds the shared budget spent.
TEST(RouterTestPush, ErrorsAndBudget) {
  Options o = options();
  o.CallPushBurst = 1;
  Fixture f(o);
  auto ios = binding("ios");
  ios.Platform = model::Platform::kIOS;
  ios.Provider = model::Provider::kAPNs;
  f.reg->bindings["ios"] = ios;
  auto other = binding("theirs");
  other.TenantID = "t2";
  f.reg->bindings["theirs"] = other;
  auto run = [&](std::string tenant, std::string key) {
    return testing::RunToIdle(f.loop, f.r->TestPush(base::Context(), tenant, key)).value();
  };
  EXPECT_TRUE(base::Is(run("t1", "none").error(), ErrNoSuchBinding));
  EXPECT_TRUE(base::Is(run("t1", "theirs").error(), ErrNoSuchBinding));
  EXPECT_TRUE(base::Is(run("t1", "ios").error(), ErrNoSilentPush));
  auto ok = run("t1", "b1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->StatusCode, 200);
  ASSERT_EQ(f.push->sent.size(), 1u);
  EXPECT_EQ(f.push->sent[0].Type, model::EventType::kTest);
  EXPECT_TRUE(f.push->sent[0].CallID.empty());
  EXPECT_TRUE(base::Is(run("t1", "b1").error(), ErrCallPushLimit));
  EXPECT_TRUE(f.counted("zuv_pushes_total{provider=\"fcm\",result=\"limited\",type=\"test\"}"))
      << f.registry.Gather();
  // The spent budget is the call pushes' too: an INVITE gets 486 and nothing is pushed.
  auto tx = f.send(invite());
  EXPECT_EQ(tx->statuses(), (std::vector<int>{100, 486}));
  EXPECT_EQ(f.push->sent.size(), 1u);
}

// A test push that finds the token gone returns the provider's result to the caller and marks the
// binding dead, as a call's push does.
TEST(RouterTestPush, DeadTokenIsReportedBeforeReturning) {
  Fixture f;
  f.push->results.push_back({.StatusCode = 410,
                             .DeadToken = push::TokenKind::TokenCall,
                             .Err = base::Error::New("gone")});
  auto res = testing::RunToIdle(f.loop, f.r->TestPush(base::Context(), "t1", "b1")).value();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->TokenDead());
  EXPECT_EQ(f.reg->markedDead, std::vector<std::string>{"b1"});
}

// An app repeats its 200 until the ACK arrives, even after the transaction is gone. The router
// then forwards it without one, by the address recorded with the first answer, provided that it
// comes from the same source, is a 2xx and is younger than 32 s. The three later attempts each
// break one of these conditions, so the number sent stays at 1.
TEST(RouterRetransmitted2xx, ForwardedOnlyFromTheAnsweringFlowWithin32s) {
  Fixture f;
  auto inv = invite();
  auto ok = sipcore::OK.ToTagged(*inv, "app-tag");
  ok->SetSource("198.51.100.1:40000");
  f.r->recordAnswer(*ok, *inv);
  auto retrans = ok->Clone();
  // A repeat arrives with the router's own Via on top of the PBX's. One Via is left in what is
  // sent on, so the router must have taken its own off.
  retrans->PrependHeader(sip::NewHeader("Via", "SIP/2.0/TLS gw:5061;branch=z9hG4bK-own"));
  retrans->SetSource("198.51.100.1:40000");
  // Moving the clock is enough here: forwardRetransmitted2xx is a plain call that compares times,
  // and no task has to run.
  f.clk->Advance(31s);
  f.r->forwardRetransmitted2xx(retrans);
  ASSERT_EQ(f.core->sentStateless.size(), 1u);
  EXPECT_EQ(f.core->sentStateless[0].dest, kPBX);
  EXPECT_EQ(f.core->sentStateless[0].transport, "UDP");
  EXPECT_EQ(f.core->sentStateless[0].res->GetHeaders("Via").size(), 1u);
  auto elsewhere = retrans->Clone();
  elsewhere->SetSource("203.0.113.1:5061");
  f.r->forwardRetransmitted2xx(elsewhere);
  auto ringing = sipcore::Ringing.ToTagged(*inv, "app-tag");
  ringing->SetSource("198.51.100.1:40000");
  f.r->forwardRetransmitted2xx(ringing);
  f.clk->Advance(1s);
  f.r->forwardRetransmitted2xx(retrans);
  EXPECT_EQ(f.core->sentStateless.size(), 1u);
}

// The registrar's cache as the router's threads read it while a test removes bindings.
class LockedRegistrar : public Registrar {
 public:
  void put(const model::Binding& b) {
    base::MutexLock lk(mu_);
    bindings_[b.Key] = b;
  }
  // Fills both maps under one lock, because a device of a user must also be found by its own key.
  // The loop copies the bindings before the list is moved away on the last line.
  void putAOR(const std::string& key, std::vector<model::Binding> bs) {
    base::MutexLock lk(mu_);
    for (const auto& b : bs) bindings_[b.Key] = b;
    aors_[key] = std::move(bs);
  }
  // Leaves the per-user list alone, so a fork may still start for a device that ByKey no longer
  // finds.
  void remove(const std::string& key) {
    base::MutexLock lk(mu_);
    bindings_.erase(key);
  }
  std::optional<model::Binding> ByKey(const std::string& key) const override {
    base::MutexLock lk(mu_);
    auto it = bindings_.find(key);
    if (it == bindings_.end()) return std::nullopt;
    // Returns a copy, so the caller's binding stays valid when another thread removes the entry
    // after the lock is released.
    return it->second;
  }
  AORBindings ByAORKey(const std::string& key) const override {
    base::MutexLock lk(mu_);
    auto it = aors_.find(key);
    if (it == aors_.end()) return {};
    return {it->second, true};
  }
  boost::asio::awaitable<void> MarkDead(base::Context, model::Binding b, push::Result) override {
    // Takes no lock of its own, because remove takes it.
    remove(b.Key);
    co_return;
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, model::Binding> bindings_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<model::Binding>> aors_ GUARDED_BY(mu_);
};

// A push provider that takes 0 to 15 ms to answer and fails one push in five, chosen by the
// call and the device so that each round mixes them the same way.
class SlowPush : public PushSender {
 public:
  explicit SlowPush(std::shared_ptr<clock::Clock> clk) : clk_(std::move(clk)) {}
  boost::asio::awaitable<push::Result> Send(base::Context ctx, model::Binding b,
                                            push::Event e) override {
    return SendUnlessEnded(std::move(ctx), std::move(b), std::move(e), base::Signal());
  }
  boost::asio::awaitable<push::Result> SendUnlessEnded(base::Context ctx, model::Binding b,
                                                       push::Event e, base::Signal ended) override {
    // The wait is h % 4 * 5 ms and a push fails when h is divisible by 5. With h = 7 it waits 15
    // ms and succeeds; with h = 20 it answers at once and fails.
    size_t h = std::hash<std::string>{}(e.CallID + "|" + b.Key);
    if (base::Error err = co_await clock::Sleep(ctx, *clk_, std::chrono::milliseconds(h % 4 * 5))) {
      co_return push::Result{.Err = err};
    }
    // Looked at after the wait, so a call that ended while the provider was busy is reported as
    // ended and not as a sent or failed push.
    if (ended.IsSet()) co_return push::Result{.Err = push::ErrCallEnded};
    if (h % 5 == 0) co_return push::Result{.StatusCode = 503, .Err = base::Error::New("down")};
    co_return push::Result{.StatusCode = 200};
  }

 private:
  std::shared_ptr<clock::Clock> clk_;
};

// One round of the race: direct calls and forks to eight devices and four users, ended by the
// PBX's CANCEL, the hold time-out, the device's REGISTER (some after their binding vanished),
// a push that is slow or fails, and a live flow the fake cannot relay to, each event started
// on a strand of its own. Gives the number of calls that were not answered exactly once
// before Stop, and after it.
struct RaceOutcome {
  // These two count calls with no final answer as well as calls with more than one.
  int notOnceBeforeStop = 0;
  int notOnceAfterStop = 0;
  size_t heldAfter = 0;
  size_t callsAfter = 0;
  bool stopFailed = false;
};

boost::asio::awaitable<RaceOutcome> raceRound(int round) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto clk = clock::NewRealClock(ex);
  auto core = std::make_shared<FakeCore>();
  auto reg = std::make_shared<LockedRegistrar>();
  auto store = std::make_shared<testing::FakeStore>();
  model::Upstream up;
  up.ID = "up1";
  up.Host = "192.0.2.10";
  store->upstreams = {up};
  // 8 × 4 direct calls and 4 forks make 36 INVITEs. Four calls per device stay below the cap of
  // five from options(), so none is refused for it.
  constexpr int kDevices = 8, kCalls = 4, kUsers = 4;
  auto device = [](const std::string& key, int port) {
    model::Binding b = binding(key);
    b.RemoteAddr = base::Sprintf("198.51.100.1:%d", port);
    // Each device gets an address of its own: 40000 to 40007 for the direct ones and 41000 to
    // 41007 for the users'. A live flow can then match a single binding.
    return b;
  };
  for (int d = 0; d < kDevices; ++d) {
    auto b = device("b" + std::to_string(d), 40000 + d);
    reg->put(b);
    // A quarter of the devices has a live flow: the attempt fails and the call is held.
    if (d % 4 == 3) core->alive.insert(b.Transport + "|" + b.RemoteAddr);
  }
  for (int u = 0; u < kUsers; ++u) {
    std::string k = "u" + std::to_string(u);
    reg->putAOR(k, {device(k + "a", 41000 + 2 * u), device(k + "b", 41001 + 2 * u)});
  }
  Options o = options();
  // Real time, so it is short, but longer than the slowest push (15 ms) and the latest event (9
  // ms). Pushes, CANCELs and REGISTERs therefore have a chance to end a call before the time-out
  // does.
  o.HoldTime = 40ms;
  o.ProvisionalTimeout = 5ms;
  o.CallPushRate = 0;
  o.Core = core;
  o.Registrar = reg;
  o.Store = store;
  o.Push = std::make_shared<SlowPush>(clk);
  o.Clock = clk;
  o.Logger = base::log::Discard();
  o.Executor = ex;
  auto r = *New(std::move(o));
  std::vector<std::shared_ptr<FakeTx>> txs;
  std::vector<std::shared_ptr<sip::Request>> reqs;
  // Starts one call and keeps its transaction and request for the events and the counting. The
  // vectors need no lock because this coroutine alone uses them; the events get their own copies
  // of the pointers.
  auto call = [&](const std::string& token, const std::string& callID) {
    auto tx = std::make_shared<FakeTx>();
    auto req = invite({.ruri = "sip:gw:5060;ft=" + token, .callID = callID});
    txs.push_back(tx);
    reqs.push_back(req);
    base::Spawn(ex, r->handleInvite(req, tx));
  };
  for (int d = 0; d < kDevices; ++d) {
    for (int c = 0; c < kCalls; ++c) {
      // The round, device and call in the Call-ID keep the INVITEs distinct, so that none is taken
      // for a copy of another.
      call("b" + std::to_string(d), base::Sprintf("r%d-c%d-%d", round, d, c));
    }
  }
  for (int u = 0; u < kUsers; ++u) call("u" + std::to_string(u), base::Sprintf("r%d-u%d", round, u));
  // Each event waits 0 to 9 ms on its own strand, so that it meets the pushes, the attempts
  // and the time-outs at a different point in every round.
  auto later = [&](int ms, std::function<void()> fn) {
    base::Spawn(ex, [](std::shared_ptr<clock::Clock> clk, int ms,
                       std::function<void()> fn) -> boost::asio::awaitable<void> {
      (void)co_await clock::Sleep(base::Context(), *clk, std::chrono::milliseconds(ms));
      fn();
    }(clk, ms, std::move(fn)));
  };
  // Every third call, 12 of the 36, is cancelled. FakeTx::cancel does nothing once a final answer
  // is recorded, so a CANCEL that loses the race adds no second one.
  for (size_t i = 0; i < txs.size(); i += 3) {
    later((round + static_cast<int>(i)) % 10,
          [tx = txs[i], req = reqs[i]] { tx->cancel(*req, invite({.method = "CANCEL"})); });
  }
  for (int d = 0; d < kDevices; d += 2) {
    std::string key = "b" + std::to_string(d);
    model::Binding b = device(key, 40000 + d);
    // Every other registering device's binding is gone by the time the REGISTER is seen.
    if (d % 4 == 2) later((round + d) % 10, [reg, key] { reg->remove(key); });
    // The delays wrap at ten, so the order of removal and REGISTER changes with the round. For
    // device 2 they come at 2 ms and 4 ms in round 0, but at 8 ms and 0 ms in round 6.
    later((round + 2 * d) % 10, [r, b] { r->Registered(b); });
  }
  // One leg of a fork is released while its sibling u0b stays asleep. The dereference relies on
  // u0a being present: the events here remove b2, b6 and u1b, and SlowPush never names a dead
  // token.
  later(round % 10, [r, reg] { r->Registered(*reg->ByKey("u0a")); });
  later((round + 5) % 10, [reg] { reg->remove("u1b"); });
  auto finals = [](const FakeTx& tx) {
    auto st = tx.statuses();
    return std::count_if(st.begin(), st.end(), [](int s) { return s >= 200; });
  };
  auto decided = [&] {
    return std::all_of(txs.begin(), txs.end(), [&](auto& tx) { return finals(*tx) > 0; });
  };
  // Waits at most 1000 × 5 ms, about five seconds. A call that gets stuck then shows up in
  // notOnceBeforeStop instead of hanging the test.
  for (int i = 0; i < 1000 && !decided(); ++i) {
    (void)co_await clock::Sleep(base::Context(), *clk, 5ms);
  }
  RaceOutcome out;
  // Counted before Stop because Stop answers what is still held: a call forgotten by the router
  // could look answered afterwards. The second count catches an extra final answer that came late
  // or from Stop itself.
  for (auto& tx : txs) out.notOnceBeforeStop += finals(*tx) != 1;
  out.stopFailed = static_cast<bool>(co_await r->Stop(base::Context()));
  for (auto& tx : txs) out.notOnceAfterStop += finals(*tx) != 1;
  out.heldAfter = r->Held();
  for (auto& [name, n] : r->TableSizes()) {
    if (name == "calls") out.callsAfter = n;
  }
  co_return out;
}

// The ways a held call ends race on four threads: the PBX's CANCEL, the hold time-out, the
// device's REGISTER (also after its binding vanished), a slow or failed push, a fork's legs and
// the stop. In every round each INVITE gets one final answer before Stop, Stop adds none, and
// the router ends with nothing held and no call in its table.
TEST(RouterConcurrency, HeldCallsEndOnceWhateverWins) {
  // The start delays repeat after ten rounds; the further rounds give the threads other
  // interleavings. Each round stops its router before the next one begins.
  constexpr int kRounds = 50;
  base::testing::RunCoro(
      []() -> boost::asio::awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
          RaceOutcome got = co_await raceRound(round);
          EXPECT_EQ(got.notOnceBeforeStop, 0) << "round " << round;
          EXPECT_EQ(got.notOnceAfterStop, 0) << "round " << round;
          EXPECT_FALSE(got.stopFailed) << "round " << round;
          EXPECT_EQ(got.heldAfter, 0u) << "round " << round;
          EXPECT_EQ(got.callsAfter, 0u) << "round " << round;
        }
      }(),
      {.threads = 4});
}

// ---- the router's small tables ----

TEST(EndedCalls, NewestSixteenYoungerThanFiveMinutes) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  EndedCalls t;
  // Twenty calls are recorded and the newest 16 kept, so c0 to c3 fall out and the rest come back
  // oldest first.
  for (int i = 0; i < 20; ++i) t.record("b", "c" + std::to_string(i), clk.Now());
  auto got = t.drain("b", clk.Now());
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "c4");
  EXPECT_EQ(got.back(), "c19");
  EXPECT_TRUE(t.drain("b", clk.Now()).empty());
  // An entry of exactly five minutes counts as too old.
  t.record("b", "old", clk.Now());
  clk.Advance(5min);
  EXPECT_TRUE(t.drain("b", clk.Now()).empty());
}

TEST(AnsweredCalls, LimitAndRerecording) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  AnsweredCalls t(3);
  AnswerKey k1{"c1", "t", 1}, k2{"c2", "t", 1}, k3{"c3", "t", 1}, k4{"c4", "t", 1};
  t.record(k1, "app", "pbx-old", "UDP", clk.Now());
  clk.Advance(10s);
  t.record(k1, "app", "pbx-new", "UDP", clk.Now());
  t.record(k2, "app", "pbx", "UDP", clk.Now());
  t.record(k3, "app", "pbx", "UDP", clk.Now());
  // The stale first entry of k1 goes first, leaving the newer record; then k1 itself.
  t.record(k4, "app", "pbx", "UDP", clk.Now());
  // Over the limit of 3 the oldest entries are dropped in order of recording, and k1's two entries
  // are the oldest. Recording a key again does not use up a second place for good: k2, k3 and k4
  // remain.
  EXPECT_FALSE(t.lookup(k1, "app", clk.Now()));
  EXPECT_TRUE(t.lookup(k2, "app", clk.Now()));
  EXPECT_EQ(t.size(), 3u);
  // Here age does the dropping instead of the limit. When k2 is recorded, k1's first entry is 35 s
  // old and its second 25 s. Removing the first must not take the newer address with it, so the
  // lookup still finds pbx-new.
  AnsweredCalls u(10);
  u.record(k1, "app", "pbx-old", "UDP", clk.Now());
  clk.Advance(10s);
  u.record(k1, "app", "pbx-new", "UDP", clk.Now());
  clk.Advance(25s);
  u.record(k2, "app", "pbx", "UDP", clk.Now());  // drops the aged first entry only
  auto got = u.lookup(k1, "app", clk.Now());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, "pbx-new");
}

TEST(BindingLimiter, RateBurstAndOff) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  // A rate of 0 switches the limit off rather than refusing everything.
  BindingLimiter off(clk, 0, 0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(off.allow("k"));
  // The rate is in tokens per second, so 10.0 / 60 gives one token in six seconds. After the burst
  // of five the key is refused at 5 s and allowed once at 6 s; the refused attempt in between does
  // not cost the part already earned.
  BindingLimiter l(clk, 10.0 / 60, 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("k"));
  EXPECT_FALSE(l.allow("k"));
  EXPECT_TRUE(l.allow("other"));
  clk->Advance(5s);
  EXPECT_FALSE(l.allow("k"));
  clk->Advance(1s);
  EXPECT_TRUE(l.allow("k"));
  EXPECT_FALSE(l.allow("k"));
  BindingLimiter one(clk, 1, 0);  // a burst below 1 counts as 1
  EXPECT_TRUE(one.allow("k"));
  EXPECT_FALSE(one.allow("k"));
}

// A bucket that is full again holds no information, since a new one would start full as well, and
// may be dropped. With a rate of 4 and a burst of 2, a key used once is full after 250 ms.
TEST(BindingLimiter, IdleFullBucketsArePrunedAtMostOnceASecond) {
  base::testing::Loop loop;
  auto clk = std::make_shared<clock::FakeClock>(loop.executor());
  BindingLimiter l(clk, 4, 2);  // a token every 250 ms
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(l.allow("a" + std::to_string(i)));
  EXPECT_TRUE(l.allow("b"));
  EXPECT_EQ(l.size(), 1025u) << "buckets that are not full stay";
  clk->Advance(500ms);
  EXPECT_TRUE(l.allow("c"));
  EXPECT_EQ(l.size(), 1026u) << "full now, but pruned less than a second ago";
  clk->Advance(500ms);
  EXPECT_TRUE(l.allow("d"));
  // A second after the last pruning, the 1026 earlier buckets are full, including that of "c",
  // which was used 500 ms ago. They are dropped together and the bucket of "d" is left.
  EXPECT_EQ(l.size(), 1u);
  // A pruned key starts anew with a full bucket, as its old one was.
  EXPECT_TRUE(l.allow("a0"));
  EXPECT_TRUE(l.allow("a0"));
  EXPECT_FALSE(l.allow("a0"));
}

}  // namespace
}  // namespace zuv::router

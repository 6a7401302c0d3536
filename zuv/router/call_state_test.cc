#include "zuv/router/call_state.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/chan.h"
#include "base/async/group.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/router/router_testing.h"
#include "zuv/telemetry/registry.h"

namespace zuv::router {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::RunToIdle;

constexpr auto kHold = 30s;

class FakeCore : public CallCore {
 public:
  std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason, const sip::Request&,
                                          std::string_view tag) const override {
    auto res = sip::NewResponse(status, std::string(reason));
    if (status != 100) res->AppendHeader(sip::NewHeader("X-Tag", tag));
    return res;
  }
  sip::HeaderPtr RecordRouteAppFor(std::string_view token, std::string_view transport,
                                   bool secure) const override {
    return sip::NewHeader("Record-Route",
                          base::Sprintf("<app;ft=%s;%s;%t>", token, transport, secure));
  }
  sip::HeaderPtr RecordRoutePBX(std::string_view token, std::string_view transport) const override {
    return sip::NewHeader("Record-Route", base::Sprintf("<pbx;ft=%s;%s>", token, transport));
  }
  sip::HeaderPtr ContactPBX(std::string_view token, std::string_view transport) const override {
    return sip::NewHeader("Contact", base::Sprintf("<sip:gw;ft=%s;%s>", token, transport));
  }
  std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const override {
    return req.Clone();
  }
  bool SecureRequest(const sip::Request& req) const override {
    return req.Recipient.Scheme == "sips";
  }
  bool HasOptionTag(const sip::HeaderList& m, std::string_view name,
                    std::string_view tag) const override {
    for (const auto& h : m.GetHeaders(name)) {
      if (h->Value().find(tag) != std::string::npos) return true;
    }
    return false;
  }
  std::string NewTag() const override { return "own-tag"; }
};

// Records what it is asked to send.
class FakeTx : public sip::ServerTransaction {
 public:
  std::vector<std::shared_ptr<sip::Response>> sent;
  base::Error respondErr;

  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  bool OnCancel(sip::FnTxCancel) override { return true; }
  bool OnTerminate(sip::FnTxTerminate) override { return true; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    sent.push_back(std::move(res));
    co_return respondErr;
  }
  void Terminate() override {}

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_;
  base::Event done_;
};

class FakeLeg : public LegTransaction {
 public:
  FinalSignal signal;
  std::shared_ptr<sip::Request> cancel;
  FakeTx inner;
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return inner.Acks(); }
  base::Signal Done() const override { return inner.Done(); }
  base::Error Err() const override { return {}; }
  bool OnCancel(sip::FnTxCancel fn) override { return true; }
  bool OnTerminate(sip::FnTxTerminate fn) override { return true; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    return inner.Respond(std::move(res));
  }
  void Terminate() override {}
  FinalSignal decided() const override { return signal; }
  std::shared_ptr<sip::Request> lastCancel() const override { return cancel; }
};

class FakeRouter : public CallRouter {
 public:
  explicit FakeRouter(base::testing::Loop& loop)
      : loop_(loop),
        clk(std::make_shared<clock::FakeClock>(loop.executor())),
        bkt(bucket::New(clk, kHold, nullptr, nullptr)),
        m(telemetry::NewMetrics(reg, nullptr, nullptr)) {}

  const CallCore& core() const override { return core_; }
  base::Context base() const override { return base_.ctx; }
  bucket::Bucket& bucket() override { return *bkt; }
  HeldLimits maxHeld() const override { return limits; }
  telemetry::Metrics metrics() const override { return m; }
  // The call's task calls these: one thread at a time, whichever runs it.
  void removeCall(const InviteCall& c) override { removed.push_back(c.holdKey); }
  void taskFailed(const std::exception_ptr&) override { ++failures; }
  void spawn(boost::asio::awaitable<void> task) override {
    base::Spawn(ex ? *ex : loop_.executor(), std::move(task));
  }
  void observeHold(std::string_view outcome, const bucket::Entry&) override {
    holds.emplace_back(outcome);
  }
  void recordEnded(const std::string& bindingKey, const sip::Request&) override {
    endedFor.push_back(bindingKey);
  }
  // Spawned tasks run beside the call's task.
  boost::asio::awaitable<void> sendMissed(std::shared_ptr<sip::Request>,
                                          std::shared_ptr<sip::Request> cancel,
                                          model::Binding b) override {
    base::MutexLock lk(mu);
    missed.push_back(b.Key);
    co_return;
  }
  void missedFor(const std::string& key, std::shared_ptr<sip::Request>,
                 std::shared_ptr<sip::Request>) override {
    base::MutexLock lk(mu);
    missed.push_back(key);
  }
  // A successful push rings; any other result fails the held call.
  boost::asio::awaitable<void> judgePush(InviteCall& c, const model::Binding&,
                                         push::Result res) override {
    if (!res.Err) {
      co_await c.ringing();
    } else {
      (void)co_await c.fail("push_failed", {480, "Temporarily Unavailable", {}});
    }
  }
  boost::asio::awaitable<void> fromApp(std::shared_ptr<InviteCall>, std::shared_ptr<Attempt>,
                                       std::shared_ptr<sip::Response>) override {
    co_return;
  }
  // The attempt's task is the test's: it tells the call of the attempt's end.
  boost::asio::awaitable<void> run(std::shared_ptr<InviteCall>, std::shared_ptr<Attempt> a,
                                   clock::Duration provisional) override {
    attempts.push_back({a, provisional});
    co_return;
  }
  void cancelAttempt(const std::shared_ptr<Attempt>& a, std::shared_ptr<sip::Request>,
                     const base::log::Logger&) override {
    a->cancelWanted = true;
  }

  // The count of an outcome, from the exposition.
  bool counted(const std::string& series) const {
    return reg.Gather().find(series + " 1\n") != std::string::npos;
  }

  base::testing::Loop& loop_;
  std::optional<base::Executor> ex;  // where spawn starts tasks; the loop when none
  base::Mutex mu;
  FakeCore core_;
  base::ContextWithCancel base_ = base::WithCancel(base::Context());
  std::shared_ptr<clock::FakeClock> clk;
  std::shared_ptr<bucket::Bucket> bkt;
  HeldLimits limits{5, 10};
  telemetry::Registry reg;
  telemetry::Metrics m;
  std::vector<std::string> removed, holds, endedFor;
  std::vector<std::string> missed GUARDED_BY(mu);
  int failures = 0;
  std::vector<std::string> missedNow() {
    base::MutexLock lk(mu);
    return missed;
  }
  struct Started {
    std::shared_ptr<Attempt> a;
    clock::Duration provisional;
  };
  std::vector<Started> attempts;
};

std::shared_ptr<sip::Request> invite(std::string_view uri = "sip:alice@192.0.2.5:5061") {
  sip::Uri u;
  EXPECT_FALSE(sip::ParseUri(uri, u));
  auto r = sip::NewRequest(sip::INVITE, u);
  r->AppendHeader(sip::NewHeader("Call-ID", "call-1"));
  return r;
}

model::Binding binding(std::string key = "b1") {
  model::Binding b;
  b.Key = std::move(key);
  b.ContactURI = "sip:alice@192.0.2.5:5061";
  b.Provider = model::Provider::kAPNs;
  b.Transport = "TLS";
  return b;
}

using Lines = std::vector<std::string>;

// A call whose task runs on the test's loop; the test speaks to it as the router's other
// tasks do, by messages, and reads its state while the task waits for the next one.
struct Fixture {
  base::testing::Loop loop;
  FakeRouter r{loop};
  LogLines logs;
  std::shared_ptr<FakeTx> tx = std::make_shared<FakeTx>();
  std::shared_ptr<InviteCall> call = make(tx);
  std::shared_ptr<bool> ended;

  // Every call the test started ends with it: its attempts end, an open one is stopped.
  ~Fixture() {
    for (auto& s : r.attempts) (void)call->post(AttemptEnded{s.a});
    (void)call->post(StopCall{});
    if (call->state.pushing) (void)call->post(PushDone{binding(), {.Err = push::ErrCallEnded}});
    loop.RunUntilIdle();
    EXPECT_TRUE(!ended || *ended) << "the call's task is still waiting";
  }

  std::shared_ptr<InviteCall> make(std::shared_ptr<sip::ServerTransaction> t,
                                   std::shared_ptr<sip::Request> req = invite()) {
    auto c = newInviteCall(r, req, req->Clone(), std::move(t), logs.logger(), "b1|call-1||1", "");
    c->state.contact = binding().ContactURI;
    return c;
  }
  // Runs the call's task, which first does what `first` says.
  void own(std::function<boost::asio::awaitable<void>(InviteCall&)> first) {
    ended = testing::RunCall(loop, call, std::move(first));
  }
  // The call's task holds the INVITE for b, with its push outstanding; true when held.
  bool hold(model::Binding b = binding()) {
    auto held = std::make_shared<bool>(false);
    own([b, held](InviteCall& c) -> boost::asio::awaitable<void> {
      *held = co_await c.hold(b, b.Pushable());
      if (*held) c.state.pushing = true;
    });
    return *held;
  }
  void send(CallMsg m) {
    EXPECT_TRUE(call->post(std::move(m)));
    loop.RunUntilIdle();
  }
  void pushed(base::Error err = {}) { send(PushDone{binding(), {.Err = err}}); }
  // The hold time ran out: the bucket's timer took the entry, then the router told the call.
  void timedOut() {
    auto e = r.bkt->Take(call->holdKey);
    ASSERT_TRUE(e);
    send(HoldTimedOut{*e});
  }
  // The device registered again: the bucket released the entry, then the router told the call.
  void back(std::optional<model::Binding> b) {
    (void)r.bkt->Take(call->holdKey);
    send(DeviceBack{std::move(b)});
  }
  // The PBX's CANCEL of the held INVITE, as its callback passes it on.
  void cancelled(std::shared_ptr<sip::Request> cancel) {
    call->pbxCancelReq.store(cancel);
    call->decided.set();
    send(HeldCancelled{std::move(cancel)});
  }
  // Status, reason and the named header of each answer sent.
  std::vector<std::string> sent(std::string_view header = "") const {
    std::vector<std::string> out;
    for (const auto& res : tx->sent) {
      std::string s = std::to_string(res->StatusCode) + " " + res->Reason;
      if (!header.empty()) {
        if (auto h = res->GetHeader(header)) s += " | " + h->Value();
      }
      out.push_back(s);
    }
    return out;
  }
};

TEST(CallState, HoldRefusals) {
  struct Case {
    const char* name;
    HeldLimits limits;
    model::Binding b;
    std::string answer;
    std::string outcome, refused;
  };
  auto dead = binding();
  dead.DeadReason = "provider 410";
  auto noPush = binding();
  noPush.Provider = model::Provider::kNone;
  const std::vector<Case> cases = {
      {"per-binding cap", {1, 10}, binding(), "486 Busy Here", "busy", "per_binding_cap"},
      {"total cap", {5, 1}, binding(), "503 Service Unavailable | 5", "unavailable", "global_cap"},
      {"dead token",
       {5, 10},
       dead,
       "480 Temporarily Unavailable | SIP;cause=480;text=\"push token is invalid\"",
       "unavailable",
       ""},
      {"no push",
       {5, 10},
       noPush,
       "480 Temporarily Unavailable | SIP;cause=480;text=\"device has no push\"",
       "unavailable",
       ""},
      // The router stopped and closed its bucket.
      {"bucket closed", {5, 10}, binding(), "503 Service Unavailable", "unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.r.limits = c.limits;
    // Another request of the binding already fills the caps.
    bucket::Entry other;
    other.BindingKey = "b1";
    other.HoldKey = "b1|other";
    ASSERT_TRUE(f.r.bkt->Hold(other));
    if (std::string_view(c.name) == "bucket closed") f.r.bkt->Close();
    EXPECT_FALSE(f.hold(c.b));
    std::string header = c.refused == "global_cap" ? "Retry-After" : "Reason";
    EXPECT_EQ(f.sent(header), Lines{c.answer});
    EXPECT_EQ(f.tx->sent[0]->GetHeader("X-Tag")->Value(), "own-tag");
    EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"" + c.outcome + "\"}"));
    if (!c.refused.empty()) {
      EXPECT_TRUE(f.r.counted("zuv_invites_refused_total{reason=\"" + c.refused + "\"}"));
      EXPECT_EQ(f.logs.with("invite refused").size(), 1u);
    }
    EXPECT_EQ(f.r.bkt->Len(), 1u);
    EXPECT_TRUE(f.call->done.IsSet());
    EXPECT_TRUE(f.call->ctx.Err());
    EXPECT_TRUE(*f.ended);
    EXPECT_EQ(f.r.removed, Lines{"b1|call-1||1"});
  }
}

TEST(CallState, HeldThenTimedOut) {
  for (bool pushedFirst : {true, false}) {
    SCOPED_TRACE(pushedFirst ? "pushed" : "push outstanding");
    Fixture f;
    ASSERT_TRUE(f.hold());
    EXPECT_EQ(f.call->state.holdUntil, f.r.clk->Now() + kHold);
    EXPECT_EQ(f.r.bkt->HeldFor("b1"), 1u);
    if (pushedFirst) f.pushed();
    f.timedOut();
    Lines want;
    if (pushedFirst) want.push_back("180 Ringing | <sip:gw;ft=b1;UDP>");
    want.push_back("480 Temporarily Unavailable");
    EXPECT_EQ(f.sent("Contact"), want);
    EXPECT_EQ(f.tx->sent.back()->GetHeader("Reason")->Value(),
              "SIP;cause=480;text=\"device did not wake\"");
    EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"timeout\"}"));
    EXPECT_EQ(f.r.endedFor, Lines{"b1"});
    EXPECT_TRUE(f.call->done.IsSet());
    // The missed-call push follows a call that rang; one whose push is still outstanding
    // waits for the push: the call's task stays until it reports.
    EXPECT_EQ(f.r.missedNow(), pushedFirst ? Lines{"b1"} : Lines{});
    EXPECT_EQ(*f.ended, pushedFirst);
    if (pushedFirst) continue;
    // A failure now finds the call answered; the push that succeeds only now sends no 180,
    // but the missed-call push.
    f.send(FailHeld{"push_failed", {480, "x", {}}});
    f.pushed();
    EXPECT_EQ(f.tx->sent.size(), want.size());
    EXPECT_EQ(f.r.missedNow(), Lines{"b1"});
    EXPECT_TRUE(*f.ended);
    EXPECT_FALSE(f.call->post(StopCall{})) << "an ended call takes no message";
  }
}

TEST(CallState, RingingIsLeftOutFor100rel) {
  Fixture f;
  auto req = invite();
  req->AppendHeader(sip::NewHeader("Require", "100rel"));
  f.call = f.make(f.tx, req);
  ASSERT_TRUE(f.hold());
  f.pushed();
  EXPECT_TRUE(f.tx->sent.empty());
  EXPECT_TRUE(f.call->state.pushed);
}

TEST(CallState, FailedSendIsLoggedUnlessTheTransactionEnded) {
  for (auto err : {sip::ErrTransactionTerminated, sip::ErrTransactionCanceled,
                   base::Error::New("socket gone")}) {
    Fixture f;
    f.tx->respondErr = err;
    ASSERT_TRUE(f.hold());
    f.pushed(base::Error::New("push failed"));
    EXPECT_EQ(f.tx->sent.size(), 1u);
    EXPECT_EQ(f.logs.with("response not sent").size(), err.Text() == "socket gone" ? 1u : 0u);
    EXPECT_TRUE(f.call->done.IsSet());
    EXPECT_TRUE(*f.ended);
  }
}

TEST(CallState, AnsweredElsewhere) {
  struct Case {
    std::vector<std::string> reasons;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"SIP;cause=200;text=\"Call completed elsewhere\""}, true},
      {{"SIP ; cause = 200"}, true},
      {{"sip;CAUSE=200"}, true},
      {{"Q.850;cause=16"}, false},
      {{"SIP;cause=487"}, false},
      {{"Q.850;cause=16, SIP;cause=200"}, true},
      {{"Q.850;cause=16", "SIP;cause=200"}, true},
      {{"SIP;text=\"a, SIP;cause=200\";cause=487"}, false},
      {{"SIP ; cause=200 ; text=\"done; elsewhere\""}, true},
      {{"SIP;cause=\"200\""}, false},
      {{"SIP;cause=487, SIP;cause=200"}, true},
      {{"SIP;cause=487;cause=200"}, true},
      {{"SIP;cause=200;text=\"unbalanced"}, false},
      {{"SIP;text=\"esc \\\" ;cause=487\";cause=200"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto cancel = invite();
    for (const auto& r : c.reasons) cancel->AppendHeader(sip::NewHeader("Reason", r));
    EXPECT_EQ(answeredElsewhere(cancel.get()), c.want) << (c.reasons.empty() ? "" : c.reasons[0]);
  }
  EXPECT_FALSE(answeredElsewhere(nullptr));
}

// The PBX cancels a held call: no answer from the router (the transaction layer answers),
// the device learns of the call, and a missed-call push follows a call that rang, unless the
// CANCEL says it was answered elsewhere (the push decides that itself).
TEST(CallState, CancelWhileHeld) {
  for (bool elsewhere : {false, true}) {
    for (bool rang : {false, true}) {
      SCOPED_TRACE(std::string(elsewhere ? "elsewhere" : "cancelled") + (rang ? ", rang" : ""));
      Fixture f;
      ASSERT_TRUE(f.hold());
      if (rang) f.pushed();
      auto cancel = invite();
      if (elsewhere) cancel->AppendHeader(sip::NewHeader("Reason", "SIP;cause=200"));
      f.cancelled(cancel);
      EXPECT_EQ(f.sent(), rang ? Lines{"180 Ringing"} : Lines{});
      EXPECT_EQ(f.r.holds, Lines{"cancelled"});
      EXPECT_EQ(f.r.endedFor, Lines{"b1"});
      EXPECT_EQ(f.r.missedNow(), rang ? Lines{"b1"} : Lines{});
      EXPECT_TRUE(f.r.counted(std::string("zuv_invite_outcomes_total{result=\"") +
                              (elsewhere ? "answered_elsewhere" : "cancelled") + "\"}"));
      EXPECT_TRUE(f.call->done.IsSet());
      EXPECT_EQ(f.r.bkt->Len(), 0u);
      // The push skipped for the ended call reports; nothing more happens.
      if (!rang) f.pushed(push::ErrCallEnded);
      EXPECT_TRUE(*f.ended);
      EXPECT_EQ(f.r.holds.size(), 1u);
    }
  }
}

// The PBX's transaction ends while the call is held: the entry leaves the bucket with the
// call, and a missed-call push follows only a call that rang.
TEST(CallState, FinishWhileHeldTakesTheEntry) {
  for (bool rang : {false, true}) {
    SCOPED_TRACE(rang ? "rang" : "not rung");
    Fixture f;
    f.r.limits = {1, 10};
    ASSERT_TRUE(f.hold());
    if (rang) f.pushed();
    f.send(PbxDone{});
    EXPECT_EQ(f.r.bkt->HeldFor("b1"), 0u);
    EXPECT_EQ(f.r.holds, Lines{"cancelled"});
    EXPECT_EQ(f.r.endedFor, Lines{"b1"});
    EXPECT_EQ(f.r.missedNow(), rang ? Lines{"b1"} : Lines{});
    EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"cancelled\"}"));
    // A push that was already on its way and succeeds now sends the missed-call push.
    if (!rang) f.pushed();
    EXPECT_EQ(f.r.missedNow(), Lines{"b1"});
    EXPECT_TRUE(f.call->done.IsSet());
    EXPECT_TRUE(*f.ended);
    // The binding's cap is free again.
    auto next = f.make(std::make_shared<FakeTx>());
    EXPECT_TRUE(RunToIdle(f.loop, next->hold(binding(), true)).value());
    next->finish();
  }
}

TEST(CallState, ForwardRetargetsAndRecordRoutes) {
  struct Case {
    std::string requestURI;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The Request-URI pointed at the old Contact: it follows the device.
      {"sip:alice@192.0.2.5:5061", "sip:alice@198.51.100.9:40000"},
      {"sip:alice@[::ffff:192.0.2.5]:5061", "sip:alice@198.51.100.9:40000"},
      // One the PBX chose otherwise stays.
      {"sip:bob@192.0.2.5:5061", "sip:bob@192.0.2.5:5061"},
      {"sip:alice@192.0.2.5", "sip:alice@192.0.2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestURI);
    Fixture f;
    f.call = f.make(f.tx, invite(c.requestURI));
    ASSERT_TRUE(f.hold());
    auto moved = binding();
    moved.ContactURI = "sip:alice@198.51.100.9:40000";
    moved.Transport = "WSS";
    f.back(moved);
    ASSERT_EQ(f.r.attempts.size(), 1u);
    EXPECT_EQ(f.r.attempts[0].provisional, clock::Duration::zero());
    auto& out = *f.r.attempts[0].a->out;
    EXPECT_EQ(out.Recipient.String(), c.want);
    auto rr = out.GetHeaders("Record-Route");
    ASSERT_EQ(rr.size(), 2u);
    EXPECT_EQ(rr[0]->Value(), "<app;ft=b1;WSS;false>");
    EXPECT_EQ(rr[1]->Value(), "<pbx;ft=b1;UDP>");
    EXPECT_FALSE(f.call->state.holding);
    ASSERT_TRUE(f.call->state.forwardedTo);
    // A second return of the device finds the call no longer holding.
    f.back(moved);
    EXPECT_EQ(f.r.attempts.size(), 1u);
  }
}

// The device came back after its binding left the cache: 480 without a Reason.
TEST(CallState, DeviceBackWithoutItsBinding) {
  Fixture f;
  ASSERT_TRUE(f.hold());
  f.back(std::nullopt);
  EXPECT_EQ(f.sent("Reason"), Lines{"480 Temporarily Unavailable"});
  EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"error\"}"));
  EXPECT_TRUE(f.r.attempts.empty());
}

// The call forwarded after its hold ends before the app answered (the PBX cancels): the
// device learns of it, and a missed-call push follows once the call push succeeded.
TEST(CallState, SilentEndOfAForwardedCall) {
  for (bool pushed : {true, false}) {
    SCOPED_TRACE(pushed ? "pushed" : "push outstanding");
    Fixture f;
    ASSERT_TRUE(f.hold());
    if (pushed) f.pushed();
    f.back(binding("b2"));
    f.cancelled(invite());
    f.cancelled(invite());  // told once
    EXPECT_EQ(f.logs.with("call ended before the app responded").size(), 1u);
    EXPECT_EQ(f.logs.with("call ended before the app responded")[0].attrs["binding"], "b2");
    EXPECT_EQ(f.r.endedFor, Lines{"b2"});
    EXPECT_EQ(f.r.missedNow(), pushed ? Lines{"b2"} : Lines{});
    EXPECT_EQ(f.call->state.endedEarly, !pushed);
  }
}

TEST(CallState, LastAttemptEnded) {
  struct Case {
    const char* name;
    bool transportFailed, timerC, stale;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"transport", true, false, false, "500 Server Internal Error"},
      {"timer C", false, true, false,
       "480 Temporarily Unavailable | SIP;cause=480;text=\"no answer\""},
      {"plain", false, false, false, "480 Temporarily Unavailable"},
      {"held after a fall-back", false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.own([](InviteCall& c) -> boost::asio::awaitable<void> {
      c.start(binding(), 3s);
      co_return;
    });
    ASSERT_EQ(f.r.attempts.size(), 1u);
    EXPECT_EQ(f.r.attempts[0].provisional, 3s);
    auto a = f.r.attempts[0].a;
    a->transportFailed = c.transportFailed;
    a->timerCFired = c.timerC;
    if (c.stale) f.send(AttemptStale{});
    f.send(AttemptEnded{a});
    EXPECT_EQ(f.sent("Reason"), c.want.empty() ? Lines{} : Lines{c.want});
    EXPECT_EQ(f.call->done.IsSet(), !c.stale);
    EXPECT_EQ(*f.ended, !c.stale);
    if (!c.stale) EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"unavailable\"}"));
    f.r.attempts.clear();
  }
}

TEST(CallState, Shutdown) {
  Fixture f;
  ASSERT_TRUE(f.hold());
  f.pushed();
  f.send(StopCall{});
  EXPECT_EQ(f.sent(), (Lines{"180 Ringing", "503 Service Unavailable"}));
  EXPECT_EQ(f.r.holds, Lines{"shutdown"});
  EXPECT_EQ(f.r.endedFor, Lines{"b1"});
  EXPECT_EQ(f.r.missedNow(), Lines{"b1"});
  EXPECT_EQ(f.r.bkt->Len(), 0u);
  EXPECT_TRUE(*f.ended);
}

TEST(CallState, LegDecidedElsewhereEndsSilently) {
  Fixture f;
  auto leg = std::make_shared<FakeLeg>();
  leg->cancel = invite();
  leg->cancel->AppendHeader(sip::NewHeader("Reason", "SIP;cause=200;text=\"elsewhere\""));
  f.call = f.make(leg);
  leg->signal.set();  // the fork decided the leg
  EXPECT_TRUE(f.call->decided.isSet());
  f.own([](InviteCall& c) -> boost::asio::awaitable<void> {
    c.start(binding(), 0s);
    co_return;
  });
  EXPECT_TRUE(f.r.attempts.empty());
  EXPECT_TRUE(leg->inner.sent.empty());
  EXPECT_TRUE(f.call->done.IsSet());
  EXPECT_TRUE(*f.ended);
  EXPECT_TRUE(f.r.counted("zuv_invite_outcomes_total{result=\"answered_elsewhere\"}"));
}

TEST(CallState, AnswerCancelsTheRunningAttempts) {
  Fixture f;
  f.own([](InviteCall& c) -> boost::asio::awaitable<void> {
    c.start(binding(), 3s);
    c.start(binding("b2"), 3s);
    c.markStale();
    if (co_await c.hold(binding(), true)) c.state.pushing = true;
  });
  ASSERT_EQ(f.r.attempts.size(), 2u);
  f.pushed(base::Error::New("push failed"));
  EXPECT_EQ(f.sent(), Lines{"480 Temporarily Unavailable"});
  for (auto& s : f.r.attempts) EXPECT_TRUE(s.a->cancelWanted);
  // The call's task stays until its attempts have ended.
  EXPECT_FALSE(*f.ended);
  for (auto& s : f.r.attempts) f.send(AttemptEnded{s.a});
  EXPECT_TRUE(*f.ended);
  f.r.attempts.clear();
}

// The ways a held call ends are posted at once from four threads (the hold time-out and a
// failed push after taking the entry from the bucket, the PBX's CANCEL, a push that
// succeeded, the stop): the call's task decides once, at most one final answer goes out,
// and exactly one outcome is counted.
TEST(CallState, RacingEndsDecideOnce) {
  for (int round = 0; round < 100; ++round) {
    Fixture f;
    base::testing::RunCoro(
        [&]() -> boost::asio::awaitable<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          f.r.ex = ex;
          auto c = f.call;
          bool held = false;
          auto owner = std::make_shared<base::Event>();
          base::Spawn(base::NewStrand(ex),
                      [](std::shared_ptr<InviteCall> c, bool& held,
                         std::shared_ptr<base::Event> owner) -> boost::asio::awaitable<void> {
                        held = co_await c->hold(binding(), true);
                        c->state.pushing = held;
                        co_await c->serveToEnd();
                        owner->Set();
                      }(c, held, owner));
          // The call is held once the bucket has its entry.
          while (c->r.bucket().Len() == 0) {
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
          }
          base::WaitGroup wg;
          auto go = [&](std::function<void()> fn) {
            wg.Add(1);
            boost::asio::post(base::NewStrand(ex), [fn, &wg] {
              fn();
              wg.Done();
            });
          };
          go([c] {
            if (auto e = c->r.bucket().Take(c->holdKey)) (void)c->post(HoldTimedOut{*e});
          });
          go([c] {
            if (c->r.bucket().Take(c->holdKey)) {
              (void)c->post(FailHeld{"push_failed", {480, "Temporarily Unavailable", {}}});
            }
          });
          go([c] {
            auto cancel = invite();
            c->pbxCancelReq.store(cancel);
            c->decided.set();
            (void)c->post(HeldCancelled{cancel});
          });
          go([c] { (void)c->post(PushDone{binding(), {}}); });
          go([c] { (void)c->post(StopCall{}); });
          EXPECT_FALSE(co_await wg.Wait(base::Context()));
          EXPECT_FALSE(co_await owner->Wait(base::Context()));
          f.r.ex.reset();
        }(),
        {.threads = 4});
    size_t finals = 0;
    for (auto& res : f.tx->sent) finals += res->StatusCode >= 200;
    EXPECT_LE(finals, 1u);
    std::string text = f.r.reg.Gather();
    size_t counted = 0;
    for (size_t at = text.find("zuv_invite_outcomes_total{"); at != std::string::npos;
         at = text.find("zuv_invite_outcomes_total{", at + 1)) {
      counted += text.compare(text.find('}', at) + 1, 3, " 1\n") == 0;
    }
    EXPECT_EQ(counted, 1u) << text;
    EXPECT_TRUE(f.call->done.IsSet());
    EXPECT_EQ(f.r.bkt->Len(), 0u);
  }
}

}  // namespace
}  // namespace zuv::router

/*
 * Drives a real fork and its legs on one test loop, with stubs for the router and the PBX's
 * transaction. The fixture builds the fork much as newFork does and starts serve. A test then
 * answers on a leg, the loop runs until it is idle, and the test checks the status codes that
 * reached the stub and the CANCEL each leg's callback got. Legs and fork hold each other, so a
 * test that starts another fork drops the legs of the one before.
 */
#include "zuv/router/fork.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "lumek/sip/header.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "zuv/clock/fake.h"
#include "zuv/router/router_testing.h"
#include "zuv/telemetry/registry.h"

namespace zuv::router {
namespace {

using namespace std::chrono_literals;
using testing::RunToIdle;

class NullCore : public CallCore {
 public:
  std::shared_ptr<sip::Response> ToTagged(int status, std::string_view reason, const sip::Request&,
                                          std::string_view) const override {
    return sip::NewResponse(status, std::string(reason));
  }
  sip::HeaderPtr RecordRouteAppFor(std::string_view, std::string_view, bool) const override {
    return nullptr;
  }
  sip::HeaderPtr RecordRoutePBX(std::string_view, std::string_view) const override {
    return nullptr;
  }
  sip::HeaderPtr ContactPBX(std::string_view, std::string_view) const override { return nullptr; }
  std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req) const override {
    return req.Clone();
  }
  bool SecureRequest(const sip::Request&) const override { return false; }
  bool HasOptionTag(const sip::HeaderList&, std::string_view, std::string_view) const override {
    return false;
  }
  std::string NewTag() const override { return "own"; }
};

// Runs the fork's tasks on the test loop; nothing else of a router is used.
class LoopRouter : public CallRouter {
 public:
  explicit LoopRouter(base::testing::Loop& loop)
      : loop_(loop),
        clk_(std::make_shared<clock::FakeClock>(loop.executor())),
        bkt_(bucket::New(clk_, 30s, nullptr, nullptr)),
        m_(telemetry::NewMetrics(reg_, nullptr, nullptr)) {}
  ~LoopRouter() override { bkt_->Close(); }
  const CallCore& core() const override { return core_; }
  base::Context base() const override { return base::Context(); }
  bucket::Bucket& bucket() override { return *bkt_; }
  HeldLimits maxHeld() const override { return {}; }
  telemetry::Metrics metrics() const override { return m_; }
  void removeCall(const InviteCall&) override {}
  void taskFailed(const std::exception_ptr&) override {}
  void spawn(boost::asio::awaitable<void> task) override {
    // The tasks of runCancels come through here, so cancel callbacks run only when the loop does.
    base::Spawn(loop_.executor(), std::move(task));
  }
  void observeHold(std::string_view, const bucket::Entry&) override {}
  void recordEnded(const std::string&, const sip::Request&) override {}
  boost::asio::awaitable<void> sendMissed(std::shared_ptr<sip::Request>,
                                          std::shared_ptr<sip::Request>, model::Binding) override {
    co_return;
  }
  void missedFor(const std::string&, std::shared_ptr<sip::Request>,
                 std::shared_ptr<sip::Request>) override {}
  boost::asio::awaitable<void> judgePush(InviteCall&, const model::Binding&,
                                         push::Result) override {
    co_return;
  }
  boost::asio::awaitable<void> fromApp(std::shared_ptr<InviteCall>, std::shared_ptr<Attempt>,
                                       std::shared_ptr<sip::Response>) override {
    co_return;
  }
  boost::asio::awaitable<void> run(std::shared_ptr<InviteCall>, std::shared_ptr<Attempt>,
                                   clock::Duration) override {
    co_return;
  }
  void cancelAttempt(const std::shared_ptr<Attempt>&, std::shared_ptr<sip::Request>,
                     const base::log::Logger&) override {}

 private:
  base::testing::Loop& loop_;
  NullCore core_;
  std::shared_ptr<clock::FakeClock> clk_;
  std::shared_ptr<bucket::Bucket> bkt_;
  telemetry::Registry reg_;
  telemetry::Metrics m_;
};

// The PBX's transaction: records what reaches the PBX.
class PbxTx : public sip::ServerTransaction {
 public:
  std::vector<int> sent;
  // Handed back for each answer, which is still noted in sent: a 200 can be both recorded and
  // failed.
  base::Error respondErr;
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  // Says yes but keeps no callback, so a test that needs a PBX CANCEL posts ForkCancelled itself.
  bool OnCancel(sip::FnTxCancel) override { return true; }
  bool OnTerminate(sip::FnTxTerminate) override { return true; }
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    sent.push_back(res->StatusCode);
    co_return respondErr;
  }
  void Terminate() override {}

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_;
  base::Event done_;
};

// CSeq number 3 and the branch come back in the CANCEL that cancelRequest builds from this INVITE,
// and the first test looks for both.
std::shared_ptr<sip::Request> pbxInvite() {
  std::string wire =
      "INVITE sip:alice@gw.example SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-pbx\r\n"
      "From: <sip:bob@pbx.example>;tag=f1\r\n"
      "To: <sip:alice@pbx.example>\r\n"
      "Call-ID: fork-1\r\n"
      "CSeq: 3 INVITE\r\n"
      "Max-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n";
  auto m = sip::NewParser()->ParseSIP(wire);
  EXPECT_TRUE(m.has_value());
  return sip::AsRequest(*m);
}

// The tag decides how the fork merges a provisional: "own" is the fork's tag as start sets it,
// another one plays an app's, and an empty one leaves the To header without a tag.
std::shared_ptr<sip::Response> answer(int status, std::string_view tag) {
  auto res = sip::NewResponse(status, "x");
  auto to = std::make_shared<sip::ToHeader>();
  (void)sip::ParseUri("sip:alice@pbx.example", to->Address);
  if (!tag.empty()) to->Params.Add("tag", tag);
  res->AppendHeader(to);
  return res;
}

struct ForkFixture : ::testing::Test {
  // Declared first, so it is built before the router that refers to it and destroyed after
  // everything below.
  base::testing::Loop loop;
  LoopRouter r{loop};
  std::shared_ptr<PbxTx> pbx = std::make_shared<PbxTx>();
  std::shared_ptr<ForkCall> f;
  std::vector<std::shared_ptr<LegTx>> legs;
  // The CANCEL each leg's callback got (null: none).
  std::vector<std::shared_ptr<sip::Request>> cancels;

  // A fork of n legs whose task runs on the loop.
  void start(int n, bool watch = true) {
    f = std::make_shared<ForkCall>(r, pbxInvite(), pbx, base::log::Default(), "own", n);
    // pending and the legs are complete before serve is spawned, because serve stops as soon as it
    // finds no open leg.
    f->pending = n;
    cancels.resize(n);
    for (int i = 0; i < n; ++i) {
      model::Binding b;
      b.Key = base::Sprintf("b%d", i);
      legs.push_back(std::make_shared<LegTx>(f, b));
      f->legs.push_back(legs.back());
      if (watch) {
        EXPECT_TRUE(legs.back()->OnCancel(
            [this, i](const std::shared_ptr<sip::Request>& c) { cancels[i] = c; }));
      }
    }
    loop.Spawn(f->serve());
    loop.RunUntilIdle();
  }
  base::Error respond(int leg, std::shared_ptr<sip::Response> res) {
    // Runs the loop until it is idle, so the cancel tasks this answer set off have run too and
    // cancels can be read on return. An error that tests false means success.
    auto got = RunToIdle(loop, legs[leg]->Respond(std::move(res)));
    EXPECT_TRUE(got.has_value());
    return got.value_or(base::Error());
  }
  // The legs refer to the fork: it ends with them (its task has ended with its legs).
  void dropLegs() { f->legs.clear(); }
  void TearDown() override {
    if (f) {
      // Ending the legs lets serve return, and the loop has to run for that before the legs are
      // dropped. A leg that has ended already ignores the call.
      for (auto& l : legs) l->end(sip::ErrTransactionTerminated);
      loop.RunUntilIdle();
      dropLegs();
    }
    loop.RunUntilIdle();
  }
};

std::vector<std::string> reasons(const std::shared_ptr<sip::Request>& c) {
  std::vector<std::string> out;
  for (const auto& h : c->GetHeaders("Reason")) out.push_back(h->Value());
  return out;
}

TEST_F(ForkFixture, FirstAnswerWinsAndTheOthersAreCancelledAsAnsweredElsewhere) {
  start(2);
  EXPECT_FALSE(respond(0, answer(180, "appA")));
  // The 200 settles the fork: leg 0 is marked cancelled, the PBX gets the answer, and after that
  // leg 0's callback gets the CANCEL and leg 1 ends without one.
  EXPECT_FALSE(respond(1, answer(200, "appB")));
  EXPECT_EQ(pbx->sent, (std::vector<int>{180, 200}));
  ASSERT_NE(cancels[0], nullptr);
  EXPECT_EQ(reasons(cancels[0]),
            std::vector<std::string>{"SIP;cause=200;text=\"Call completed elsewhere\""});
  EXPECT_TRUE(answeredElsewhere(cancels[0].get()));
  EXPECT_EQ(cancels[0]->CSeq()->SeqNo, 3u);
  EXPECT_EQ(cancels[0]->Via()->Params.GetOr("branch", ""), "z9hG4bK-pbx");
  EXPECT_EQ(cancels[1], nullptr);
  EXPECT_TRUE(base::Is(legs[0]->Err(), sip::ErrTransactionCanceled));
  EXPECT_TRUE(legs[0]->decided().isSet());
  EXPECT_TRUE(legs[0]->Done().IsSet());
  EXPECT_TRUE(base::Is(legs[1]->Err(), sip::ErrTransactionTerminated));
  // A late 200 of the first device reaches nobody.
  EXPECT_TRUE(base::Is(respond(0, answer(200, "appA")), sip::ErrTransactionTerminated));
  // Both legs had ended, so serve had returned and the inbox was closed: ask refuses the late 200
  // before respond is reached.
  EXPECT_EQ(pbx->sent.size(), 2u);
}

TEST_F(ForkFixture, AFailedAnswerToThePBXCancelsWithoutTheReason) {
  start(2);
  // The stub fails every answer from here on. The fork then swaps the CANCEL marked with a Reason
  // for a plain one before the callback sees it.
  pbx->respondErr = sip::ErrTransactionTerminated;
  EXPECT_TRUE(respond(1, answer(200, "appB")));
  ASSERT_NE(cancels[0], nullptr);
  EXPECT_TRUE(reasons(cancels[0]).empty());
}

TEST_F(ForkFixture, FinalAnswersMergeOnceEveryLegAnswered) {
  struct Case {
    int a, b, want;
  };
  // The lowest code does not simply win: 480 beats 486, yet 302 loses to both 503 and 404. In the
  // second case the better answer comes first, so the last to arrive does not win by that alone.
  for (auto c : std::vector<Case>{{486, 480, 480}, {503, 302, 503}, {302, 404, 404}}) {
    SCOPED_TRACE(base::Sprintf("%d and %d", c.a, c.b));
    pbx->sent.clear();
    // start appends, so the last round's legs must go or index 0 would still name one of them.
    legs.clear();
    start(2);
    EXPECT_FALSE(respond(0, answer(c.a, "appA")));
    EXPECT_TRUE(pbx->sent.empty());
    EXPECT_FALSE(respond(1, answer(c.b, "appB")));
    EXPECT_EQ(pbx->sent, std::vector<int>{c.want});
    EXPECT_TRUE(legs[0]->Done().IsSet() && legs[1]->Done().IsSet());
    EXPECT_EQ(cancels[0], nullptr);
    dropLegs();
  }
}

TEST_F(ForkFixture, A6xxEndsEveryLegAtOnce) {
  start(2);
  EXPECT_FALSE(respond(0, answer(180, "appA")));
  EXPECT_FALSE(respond(1, answer(603, "appB")));
  // Leg 0 has only rung, so pending is still 1 when the 603 goes out; a 6xx does not wait for the
  // rest.
  EXPECT_EQ(pbx->sent, (std::vector<int>{180, 603}));
  ASSERT_NE(cancels[0], nullptr);
  EXPECT_TRUE(reasons(cancels[0]).empty());
}

TEST_F(ForkFixture, ProvisionalsAreMerged) {
  start(2);
  EXPECT_FALSE(respond(0, answer(100, "")));
  EXPECT_FALSE(respond(1, answer(100, "")));
  EXPECT_FALSE(respond(0, answer(180, "own")));
  EXPECT_FALSE(respond(1, answer(180, "own")));
  EXPECT_FALSE(respond(0, answer(180, "appA")));
  EXPECT_FALSE(respond(1, answer(183, "appB")));
  // Six answers, four sent: the second 100 and the second own-tagged 180 are held back, though
  // their leg sees no error. The app-tagged 180 and 183 both pass.
  EXPECT_EQ(pbx->sent, (std::vector<int>{100, 180, 180, 183}));
}

TEST_F(ForkFixture, APBXCancelBeforeAnyCallbackReachesEveryLeg) {
  // Without callbacks markCancelled hands back an empty list, not nullopt, so runCancels still
  // ends the leg.
  start(2, /*watch=*/false);
  auto cancel = f->cancelRequest();
  cancel->AppendHeader(sip::NewHeader("Reason", "SIP;cause=200;text=\"elsewhere\""));
  EXPECT_TRUE(f->post(ForkCancelled{cancel}));
  loop.RunUntilIdle();
  for (auto& l : legs) {
    EXPECT_TRUE(base::Is(l->Err(), sip::ErrTransactionCanceled));
    // This is the very same request object, so a Reason set by the PBX reaches the legs unchanged.
    EXPECT_EQ(l->lastCancel(), cancel);
    EXPECT_TRUE(l->Done().IsSet());
    EXPECT_FALSE(l->OnCancel([](const std::shared_ptr<sip::Request>&) {}));
  }
  EXPECT_TRUE(pbx->sent.empty());
}

TEST_F(ForkFixture, ALegThatEndsWithoutAnAnswerCountsAs500) {
  start(2);
  EXPECT_FALSE(respond(0, answer(486, "appA")));
  EXPECT_TRUE(RunToIdle(loop, f->legOver(legs[1])));
  // Leg 1 counted as a 500, which brought pending to 0, and the 486 kept from leg 0 was the better
  // of the two.
  EXPECT_EQ(pbx->sent, std::vector<int>{486});
  // A leg that had its final answer adds nothing more.
  legs.clear();
  pbx->sent.clear();
  dropLegs();
  start(2);
  EXPECT_TRUE(RunToIdle(loop, f->legOver(legs[0])));
  EXPECT_TRUE(RunToIdle(loop, f->legOver(legs[1])));
  // Two legs count as 500 but one answer goes out: the first only lowers pending from 2 to 1.
  EXPECT_EQ(pbx->sent, std::vector<int>{500});
}

}  // namespace
}  // namespace zuv::router

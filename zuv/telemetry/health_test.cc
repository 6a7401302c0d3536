#include "zuv/telemetry/health.h"

#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "zuv/clock/fake.h"

namespace zuv::telemetry {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class HealthTest : public ::testing::Test {
 protected:
  // Starts a probe; its answer lands in *out once the loop has run it.
  std::shared_ptr<std::optional<HTTPResponse>> Probe() {
    auto out = std::make_shared<std::optional<HTTPResponse>>();
    loop_.Spawn([](std::shared_ptr<Health> h,
                   std::shared_ptr<std::optional<HTTPResponse>> out) -> awaitable<void> {
      out->emplace(co_await h->Readyz(base::Context()));
    }(health_, out));
    loop_.RunUntilIdle();
    return out;
  }

  static CheckFunc Fails(std::string text) {
    base::Error err = base::Error::New(std::move(text));
    return [err](base::Context) -> awaitable<base::Error> { co_return err; };
  }
  static awaitable<base::Error> Passes(base::Context) { co_return base::Error(); }

  base::testing::Loop loop_;
  std::shared_ptr<clock::FakeClock> clk_ = std::make_shared<clock::FakeClock>(loop_.executor());
  std::shared_ptr<Health> health_ = NewHealth(clk_);
};

TEST_F(HealthTest, ReadyFlag) {
  auto r = Probe();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Status, 503);
  EXPECT_EQ((*r)->Body, "not ready\n");
  health_->SetReady(true);
  r = Probe();
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_EQ((*r)->Body, "ready\n");
  EXPECT_EQ((*r)->ContentType, "text/plain; charset=utf-8");

  HTTPResponse live = health_->Healthz();
  EXPECT_EQ(live.Status, 200);
  EXPECT_EQ(live.Body, "ok\n");
  EXPECT_EQ(live.ContentType, "text/plain; charset=utf-8");
}

TEST_F(HealthTest, FailuresInTheOrderAdded) {
  health_->SetReady(true);
  base::Event release;
  // "cert" fails later than "store" but is listed first.
  health_->AddCheck("cert", [release](base::Context ctx) -> awaitable<base::Error> {
    co_await release.Wait(ctx);
    co_return base::Error::New("expired");
  });
  health_->AddCheck("ok", Passes);
  health_->AddCheck("store", Fails("boom"));
  auto r = Probe();
  EXPECT_FALSE(r->has_value());
  release.Set();
  loop_.RunUntilIdle();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Status, 503);
  EXPECT_EQ((*r)->Body, "cert: expired\nstore: boom\n");
}

TEST_F(HealthTest, HungCheckTimesOutOnTheHealthClock) {
  health_->SetReady(true);
  base::Event release;
  int started = 0;
  // Ignores its context: only the test's event ends it.
  health_->AddCheck("sip", [&started, release](base::Context) -> awaitable<base::Error> {
    ++started;
    co_await release.Wait(base::Context());
    co_return base::Error::New("late");
  });
  health_->AddCheck("store", Fails("boom"));
  // Notices the end of its context and fails after the limit.
  health_->AddCheck("cert", [](base::Context ctx) -> awaitable<base::Error> {
    co_await ctx.Done().Wait(base::Context());
    co_return base::Error::New("too late");
  });

  auto r = Probe();
  clk_->Advance(999ms);
  loop_.RunUntilIdle();
  EXPECT_FALSE(r->has_value());
  clk_->Advance(1ms);
  loop_.RunUntilIdle();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Body, "sip: timed out\nstore: boom\ncert: timed out\n");

  // Each probe runs it afresh, until too many runs of it hang; then it is not started again.
  for (int i = 1; i < 8; ++i) {
    auto again = Probe();
    clk_->Advance(1s);
    loop_.RunUntilIdle();
    ASSERT_TRUE(again->has_value());
  }
  EXPECT_EQ(started, 8);
  auto capped = Probe();
  clk_->Advance(1s);
  loop_.RunUntilIdle();
  ASSERT_TRUE(capped->has_value());
  EXPECT_EQ((*capped)->Body, "sip: timed out\nstore: boom\ncert: timed out\n");
  EXPECT_EQ(started, 8);

  // Once they have returned, it runs again.
  release.Set();
  loop_.RunUntilIdle();
  auto r3 = Probe();
  clk_->Advance(1s);
  loop_.RunUntilIdle();
  EXPECT_EQ(started, 9);
  EXPECT_EQ((*r3)->Body, "sip: late\nstore: boom\ncert: timed out\n");
}

// Overlapping probes each run the check under their own context: the end of one probe's
// request, or of its limit, is never reported by another.
TEST_F(HealthTest, OverlappingProbesRunChecksOfTheirOwn) {
  health_->SetReady(true);
  base::Event release;
  int started = 0;
  health_->AddCheck("store", [&started, release](base::Context ctx) -> awaitable<base::Error> {
    ++started;
    co_return co_await release.Wait(ctx);
  });
  auto [actx, acancel] = base::WithCancel({});
  auto a = std::make_shared<std::optional<HTTPResponse>>();
  loop_.Spawn([](std::shared_ptr<Health> h, base::Context ctx,
                 std::shared_ptr<std::optional<HTTPResponse>> out) -> awaitable<void> {
    out->emplace(co_await h->Readyz(ctx));
  }(health_, actx, a));
  loop_.RunUntilIdle();
  clk_->Advance(600ms);
  auto b = Probe();  // its limit ends 600 ms after a's
  auto c = Probe();
  acancel();  // a's client went away
  loop_.RunUntilIdle();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->Body, "store: timed out\n") << "its wait ended before the result came";
  EXPECT_FALSE(b->has_value());
  clk_->Advance(400ms);  // past a's limit, inside b's
  loop_.RunUntilIdle();
  EXPECT_FALSE(b->has_value());
  release.Set();
  loop_.RunUntilIdle();
  ASSERT_TRUE(b->has_value() && c->has_value());
  EXPECT_EQ((*b)->Body, "ready\n");
  EXPECT_EQ((*c)->Body, "ready\n");
  EXPECT_EQ(started, 3);
}

TEST(Health, RunsOnTheRealClockAcrossThreads) {
  base::testing::RunCoro(
      []() -> awaitable<void> {
        auto h = NewHealth(clock::NewRealClock(co_await boost::asio::this_coro::executor));
        h->SetReady(true);
        for (int i = 0; i < 8; ++i) {
          h->AddCheck("c" + std::to_string(i),
                      [](base::Context) -> awaitable<base::Error> { co_return base::Error(); });
        }
        for (int i = 0; i < 20; ++i) {
          HTTPResponse r = co_await h->Readyz(base::Context());
          EXPECT_EQ(r.Body, "ready\n");
        }
      }(),
      {.threads = 4});
}

}  // namespace
}  // namespace zuv::telemetry

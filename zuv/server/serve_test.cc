/*
 * Runs AssembledGateway::serve with fakes for its components and checks readiness, the order of
 * the shut-down and what happens when a part fails or hangs. The fakes write what they do into one
 * Journal, and the tests compare the positions of its lines. Nothing moves by itself: RunUntilIdle
 * lets the tasks run until all of them wait, and time passes through Advance, so each test decides
 * exactly when a limit is reached.
 */
#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/sync.h"
#include "zuv/clock/fake.h"
#include "zuv/server/gateway.h"
#include "zuv/server/test_util.h"

namespace zuv::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;

// What the fakes did, in order.
struct Journal {
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  void add(std::string s) {
    base::MutexLock lk(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy, so a snapshot taken by a test does not change when more lines are added.
  std::vector<std::string> get() {
    base::MutexLock lk(mu);
    return lines;
  }
};

// By default it reports bound listeners and runs until its context ends. With failWith set it
// returns that error before the event is set; with bind off it keeps running but does not report,
// which drives awaitReady to its limit. The event is a copy that shares its state with the
// gateway's, so Set here wakes the gateway's tasks.
struct FakeCore final : SIPListeners {
  FakeCore(Journal& j, base::Event listening) : j(j), listening(listening) {}
  asio::awaitable<base::Error> Start(base::Context ctx) override {
    j.add("core start");
    if (failWith) co_return failWith;
    if (bind) listening.Set();
    (void)co_await ctx.Done().Wait(base::Context());
    j.add("core closed");
    co_return base::Error();
  }
  Journal& j;
  base::Event listening;
  bool bind = true;
  base::Error failWith;
};

// The "end" line marks when the loop saw its context end, which is what the order checks rely on.
struct FakeLoop final : LoopRunner {
  FakeLoop(Journal& j, std::string name) : j(j), name(std::move(name)) {}
  asio::awaitable<void> Run(base::Context ctx) override {
    j.add(name + " run");
    (void)co_await ctx.Done().Wait(base::Context());
    j.add(name + " end");
  }
  Journal& j;
  std::string name;
};

// With hang set, Stop behaves like a component with a stuck task: it returns the context's error
// when the budget runs out, and a later call without a deadline waits until released is set.
struct FakeStopper final : Stopper {
  FakeStopper(Journal& j, std::string name, bool hang = false)
      : j(j), name(std::move(name)), hang(hang) {}
  asio::awaitable<base::Error> Stop(base::Context ctx) override {
    // The context is checked on entry, so the line shows whether an earlier step had already used
    // up the shared budget.
    j.add(name + " stop" + (ctx.Err() ? " (budget spent)" : ""));
    if (hang) {
      // Its tasks run until released; a stop returns when they have or its context ends.
      (void)co_await released.Wait(ctx);
      if (!released.IsSet()) co_return ctx.Cause();
      j.add(name + " tasks ended");
    }
    co_return base::Error();
  }
  Journal& j;
  std::string name;
  bool hang;
  base::Event released;
};

// Serve ends through Shutdown alone, so a run that left out that call would not finish.
struct FakeAdmin final : AdminServer {
  explicit FakeAdmin(Journal& j) : j(j) {}
  asio::awaitable<base::Error> Serve(std::shared_ptr<AdminListener>) override {
    j.add("admin serve");
    (void)co_await stopped.Wait(base::Context());
    co_return base::Error();
  }
  asio::awaitable<base::Error> Shutdown(base::Context) override {
    j.add("admin shutdown");
    stopped.Set();
    co_return base::Error();
  }
  Journal& j;
  base::Event stopped;
};

// serve starts the admin task if both the server and a listener are set, so a listener has to
// exist even though the fake server ignores it.
struct FakeListener final : AdminListener {
  std::string Addr() const override { return "127.0.0.1:1"; }
};

// A gateway of fakes on a single-threaded loop with a fake clock.
struct Fixture {
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  // Declared before gw, core and rt because the fakes keep a reference to it, and members are
  // destroyed in reverse order.
  Journal j;
  LogCapture log;
  AssembledGateway gw;
  std::shared_ptr<FakeCore> core;
  std::shared_ptr<FakeStopper> rt = std::make_shared<FakeStopper>(j, "router");
  // Stays empty until serve has returned, which lets a test tell a run still going from one that
  // ended without error.
  std::optional<base::Error> result;
  base::ContextWithCancel ctx = base::WithCancel(base::Context());

  Fixture() {
    gw.cfg = defaults();
    gw.cfg.AppListen = "127.0.0.1:5061";
    gw.clk = clk;
    gw.logger = log.logger();
    gw.health = telemetry::NewHealth(clk);
    core = std::make_shared<FakeCore>(j, gw.listening);
    gw.core = core;
    gw.rt = rt;
    gw.reg = std::make_shared<FakeStopper>(j, "registrar");
    gw.disp = std::make_shared<FakeStopper>(j, "push");
    gw.events = std::make_shared<FakeLoop>(j, "events");
    gw.refresher = std::make_shared<FakeLoop>(j, "refresher");
    gw.keepalive = std::make_shared<FakeLoop>(j, "keepalive");
    gw.leaser = std::make_shared<FakeLoop>(j, "leaser");
    gw.admin = std::make_shared<FakeAdmin>(j);
    gw.adminListener = std::make_shared<FakeListener>();
  }

  void start() {
    // The fixture is passed as a parameter and not captured: a coroutine keeps its parameters in
    // its frame, while captures would go away with the temporary lambda.
    loop.Spawn([](Fixture* f) -> asio::awaitable<void> {
      f->result = co_await f->gw.serve(f->ctx.ctx);
    }(this));
    loop.RunUntilIdle();
  }

  // Fails the test if s is missing and then returns v.size(). A call whose result is dropped
  // therefore just checks that the line is there.
  static size_t index(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    EXPECT_NE(it, v.end()) << s;
    return static_cast<size_t>(it - v.begin());
  }
};

TEST(Serve, ReadyThenOrderedStop) {
  Fixture f;
  f.start();
  EXPECT_TRUE(f.gw.health->Ready());
  EXPECT_NE(f.log.text().find("\"msg\":\"zuv ready\",\"app_listen\":\"127.0.0.1:5061\","
                              "\"app_wss_listen\":\"\",\"upstream_listen\":\"0.0.0.0:5060\","
                              "\"admin_listen\":\"127.0.0.1:8080\""),
            std::string::npos)
      << f.log.text();
  auto before = f.j.get();
  EXPECT_NE(std::find(before.begin(), before.end(), "keepalive run"), before.end());
  EXPECT_NE(std::find(before.begin(), before.end(), "admin serve"), before.end());

  f.ctx.cancel();
  f.loop.RunUntilIdle();
  ASSERT_TRUE(f.result.has_value());
  EXPECT_FALSE(*f.result) << f.result->Text();
  EXPECT_FALSE(f.gw.health->Ready());
  auto v = f.j.get();
  // The three SIP-side stops in order, then the listeners close and the admin server stops,
  // and the event writer last.
  size_t router = Fixture::index(v, "router stop"), reg = Fixture::index(v, "registrar stop"),
         push = Fixture::index(v, "push stop"), core = Fixture::index(v, "core closed"),
         admin = Fixture::index(v, "admin shutdown"), events = Fixture::index(v, "events end");
  EXPECT_LT(router, reg);
  EXPECT_LT(reg, push);
  EXPECT_LT(push, core);
  // The core and the admin server are not compared with each other: cancelling the SIP context
  // merely asks the core to end, and the shut-down goes straight on to the admin server.
  EXPECT_LT(push, admin);
  EXPECT_LT(admin, events);
  EXPECT_LT(Fixture::index(v, "refresher end"), v.size());
  EXPECT_NE(f.log.text().find("\"msg\":\"zuv stopped\""), std::string::npos);
}

// The core fails before the event is set, so its error ends the group while awaitReady returns
// none. The full shut-down still runs, and the text comes back without a prefix.
TEST(Serve, ListenerFailureEndsTheRunWithoutReady) {
  Fixture f;
  f.core->failWith = base::Error::New("listen udp 0.0.0.0:5060: bind: address already in use");
  f.start();
  ASSERT_TRUE(f.result.has_value());
  EXPECT_EQ(f.result->Text(), "listen udp 0.0.0.0:5060: bind: address already in use");
  EXPECT_EQ(f.log.text().find("zuv ready"), std::string::npos);
  EXPECT_EQ(f.log.text().find("zuv stopped"), std::string::npos);
  auto v = f.j.get();
  Fixture::index(v, "router stop");
  Fixture::index(v, "admin shutdown");
  // Never started: the listeners were not bound.
  EXPECT_EQ(std::find(v.begin(), v.end(), "keepalive run"), v.end());
  EXPECT_EQ(std::find(v.begin(), v.end(), "leaser run"), v.end());
}

TEST(Serve, ListenersThatDoNotBindInTime) {
  Fixture f;
  f.core->bind = false;
  f.start();
  EXPECT_FALSE(f.result.has_value());
  // Five seconds is the readiness limit. The timer fires with the event unset, readyTask fails,
  // and the normal shut-down follows at once because no fake hangs.
  f.clk->Advance(5s);
  f.loop.RunUntilIdle();
  ASSERT_TRUE(f.result.has_value());
  EXPECT_EQ(f.result->Text(), "server: SIP listeners did not start within 5s");
  EXPECT_FALSE(f.gw.health->Ready());
}

TEST(Serve, AStopThatSpendsTheBudgetLeavesTheLaterStepsAnEndedContext) {
  Fixture f;
  auto rt = std::make_shared<FakeStopper>(f.j, "router", /*hang=*/true);
  f.gw.rt = rt;
  f.start();
  f.ctx.cancel();
  f.loop.RunUntilIdle();
  EXPECT_FALSE(f.result.has_value());
  // Ten seconds is the budget shared by the SIP steps, and the hanging router uses all of it.
  f.clk->Advance(10s);
  f.loop.RunUntilIdle();
  // The router's tasks still run: serve does not return (and Run does not close the store
  // and the core under them) until they have ended.
  EXPECT_FALSE(f.result.has_value());
  auto v = f.j.get();
  Fixture::index(v, "registrar stop (budget spent)");
  Fixture::index(v, "push stop (budget spent)");
  // The event writer has ended, so the shut-down went through all its steps; what keeps serve from
  // returning is the second wait for the router.
  Fixture::index(v, "events end");
  // Meanwhile the log says, once a second, what the stop still waits for.
  const std::string waiting = "\"msg\":\"shutdown still waiting\",\"component\":\"router\",";
  auto lines = [&] {
    std::string t = f.log.text();
    size_t n = 0;
    for (size_t at = t.find(waiting); at != std::string::npos; at = t.find(waiting, at + 1)) ++n;
    return n;
  };
  // The count starts when the budget ends: no line at 10 seconds after the cancel, the first at 11
  // and the second at 12.
  EXPECT_EQ(lines(), 0u);
  f.clk->Advance(1s);
  f.loop.RunUntilIdle();
  EXPECT_EQ(lines(), 1u);
  // The log gives durations in nanoseconds, so one second is 1000000000.
  EXPECT_NE(f.log.text().find(waiting + "\"waited\":1000000000"), std::string::npos)
      << f.log.text();
  f.clk->Advance(1s);
  f.loop.RunUntilIdle();
  EXPECT_NE(f.log.text().find(waiting + "\"waited\":2000000000"), std::string::npos)
      << f.log.text();
  // Lets the second stop call return, which closes the scope and ends the repeated warning.
  rt->released.Set();
  f.loop.RunUntilIdle();
  // Would bring another line if the warning task were still running; the count stays at 2.
  f.clk->Advance(5s);
  f.loop.RunUntilIdle();
  EXPECT_EQ(lines(), 2u);
  ASSERT_TRUE(f.result.has_value()) << ::testing::PrintToString(f.j.get());
  // A stop that overran is logged as a warning and does not make the run fail.
  EXPECT_FALSE(*f.result);
  Fixture::index(f.j.get(), "router tasks ended");
  EXPECT_NE(f.log.text().find("\"msg\":\"shutdown\",\"component\":\"router\",\"err\":\"context "
                              "deadline exceeded\""),
            std::string::npos)
      << f.log.text();
}

TEST(Serve, EachReloadValueReloadsOnce) {
  Fixture f;
  int reloads = 0;
  // Room for both values before the loop runs, so the test shows that two waiting requests are not
  // merged into one reload.
  f.gw.reload = std::make_shared<base::Chan<std::monostate>>(4);
  f.gw.reloadCert = [&] { ++reloads; };
  f.start();
  ASSERT_FALSE(f.gw.reload->TrySend({}));
  ASSERT_FALSE(f.gw.reload->TrySend({}));
  f.loop.RunUntilIdle();
  EXPECT_EQ(reloads, 2);
  f.ctx.cancel();
  f.loop.RunUntilIdle();
  ASSERT_TRUE(f.result.has_value());
}

}  // namespace
}  // namespace zuv::server

/*
 * Exercises the allow-list on a loop with a fake clock and a fake store, so that ages, retries and
 * deadlines are stepped exactly. The store's read counter shows when a load took place, its gate
 * holds a load open, and its fail error makes one fail. Tests change the store's upstreams behind
 * the list's back and then check whether old or new addresses are admitted. The last test uses a
 * real clock and several threads instead, to mix checks with invalidations.
 */
#include "zuv/router/allow.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "base/async/group.h"
#include "zuv/router/router_testing.h"

namespace zuv::router {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::LogLines;
using testing::RunToIdle;
using testing::StartTask;

// Without cidrs the host alone decides: an IP literal admits itself, a name admits nothing.
model::Upstream upstream(std::string id, std::string host, std::vector<std::string> cidrs = {}) {
  model::Upstream u;
  u.ID = std::move(id);
  u.Host = std::move(host);
  u.InviteSourceCIDRs = std::move(cidrs);
  return u;
}

// The order of the members matters: the clock takes its executor from the loop, and the allow-list
// is built from the store, clock, log and context declared before it.
struct Fixture {
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  LogLines logs;
  base::ContextWithCancel base = base::WithCancel(base::Context());
  std::shared_ptr<AllowList> al = std::make_shared<AllowList>(store, clk, logs.logger(), base.ctx);

  // For checks expected to finish without moving the clock; those meant to stay pending are
  // started with StartTask.
  bool any(std::string source) {
    return RunToIdle(loop, al->fromAnyUpstream(std::move(source))).value();
  }
  bool of(std::string id, std::string source) {
    return RunToIdle(loop, al->fromUpstream(std::move(id), std::move(source))).value();
  }
  // Runs the loop after the step, so that whatever the new time released has finished before the
  // next expectation.
  void advance(clock::Duration d) {
    clk->Advance(d);
    loop.RunUntilIdle();
  }
};

TEST(AllowList, Admission) {
  Fixture f;
  f.store->upstreams = {
      upstream("v4", "192.0.2.10"),
      upstream("name", "pbx.example.com"),
      upstream("cidrs", "pbx2.example.com", {"198.51.100.0/24", "192.0.2.7", "bad", "10.1.2.3/8"}),
      upstream("v6", "2001:db8::5"),
      upstream("empty", "pbx3.example.com", {"junk"}),
  };
  struct Case {
    std::string source;
    bool any;
    std::string upstream;  // that fromUpstream admits; empty: none
  };
  const std::vector<Case> cases = {
      {"192.0.2.10:5060", true, "v4"},
      {"[::ffff:192.0.2.10]:5060", true, "v4"},  // unmapped first
      {"192.0.2.10", true, "v4"},                // no port
      {"192.0.2.11:5060", false, ""},
      {"192.0.2.7:5060", false, ""},  // an entry without a length is ignored
      {"198.51.100.255:5060", true, "cidrs"},
      {"10.200.3.4:5060", true, "cidrs"},  // 10.1.2.3/8 masked to 10.0.0.0/8
      {"[2001:db8::5]:5060", true, "v6"},
      {"[2001:db8::6]:5060", false, ""},  // a literal host admits only itself
      {"pbx.example.com:5060", false, ""},
      {"[fe80::1%eth0]:5060", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(f.any(c.source), c.any);
    // Asks every upstream about each source, so that a prefix credited to the wrong one is
    // noticed. "unknown" is not in the store at all.
    for (auto id : {"v4", "name", "cidrs", "v6", "empty", "unknown"}) {
      EXPECT_EQ(f.of(id, c.source), c.upstream == id) << id;
    }
  }
  // Twelve sources with seven checks each make 84 checks from a single load, since the clock
  // stands still.
  EXPECT_EQ(f.store->reads, 1);
}

TEST(AllowList, Within) {
  Fixture f;
  // One upstream of each kind: a with a prefix list, b with an address as its host, c with a bare
  // name and therefore no list.
  auto a = upstream("a", "pbx.example.com", {"198.51.100.0/24"});
  auto b = upstream("b", "192.0.2.10");
  auto c = upstream("c", "pbx2.example.com");
  f.store->upstreams = {a, b, c};
  struct Case {
    model::Upstream up;
    std::string host;
    bool want;
  };
  const std::vector<Case> cases = {
      {a, "PBX.Example.COM.", true},  // the upstream's own host, canonical
      {a, "198.51.100.9", true},       {a, "192.0.2.10", false},  // another upstream's
      {a, "other.example.com", false}, {b, "[::ffff:192.0.2.10]", true}, {b, "192.0.2.11", false},
      {c, "pbx2.example.com", true},  // no prefixes, but its own name
      {c, "203.0.113.1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.up.ID + " " + tc.host);
    EXPECT_EQ(RunToIdle(f.loop, f.al->within(tc.up, tc.host)).value(), tc.want);
  }
}

// An upstream that lists every address still lets no app reach the gateway's machine, nor an
// address that is no single peer; only its own host is followed whatever it is.
TEST(AllowList, WithinABroadListNeverTheMachineNorLinkLocalOrMulticast) {
  Fixture f;
  auto all = upstream("all", "pbx.example.com", {"0.0.0.0/0", "::/0"});
  auto local = upstream("local", "127.0.0.1", {"0.0.0.0/0"});
  f.store->upstreams = {all, local};
  struct Case {
    model::Upstream up;
    std::string host;
    bool want;
  };
  std::vector<Case> cases = {
      {all, "203.0.113.5", true},
      {all, "[2001:db8::5]", true},
      {all, "127.0.0.1", false},
      {all, "127.9.9.9", false},
      {all, "[::1]", false},
      {all, "[::ffff:127.0.0.1]", false},
      {all, "0.0.0.0", false},
      {all, "[::]", false},
      {all, "169.254.169.254", false},
      {all, "[fe80::1]", false},
      {all, "224.0.0.1", false},
      {all, "239.255.255.250", false},
      {all, "[ff02::1]", false},
      // The upstream's own host is followed whatever it is, but nothing else on loopback.
      {local, "127.0.0.1", true},
      {local, "127.0.0.2", false},
  };
  // An address of one of this machine's interfaces, when it has one besides loopback.
  ifaddrs* list = nullptr;
  // On failure, or with loopback only, the table just lacks this row and the test still runs.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface may have no address, which leaves ifa_addr null; the family has to be checked
      // before the cast below.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      std::array<uint8_t, 4> b;
      // sin_addr is in network byte order, so the four bytes are copied in the order in which the
      // address is written.
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      auto a = base::netip::AddrFrom4(b);
      if (!a.IsLoopback()) {
        // The row keeps its own string, so the interface list can be freed before the cases run.
        cases.push_back({all, a.String(), false});
        break;
      }
    }
    freeifaddrs(list);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.up.ID + " " + tc.host);
    EXPECT_EQ(RunToIdle(f.loop, f.al->within(tc.up, tc.host)).value(), tc.want);
  }
}

TEST(AllowList, ReloadsAfterAMinuteAndAtOnceWhenInvalidated) {
  Fixture f;
  f.store->upstreams = {upstream("a", "192.0.2.1")};
  EXPECT_TRUE(f.any("192.0.2.1:5060"));
  // Changes only the store; the list in memory goes on admitting .1 until a reload.
  f.store->upstreams = {upstream("a", "192.0.2.2")};

  f.advance(59s);
  EXPECT_TRUE(f.any("192.0.2.1:5060"));
  EXPECT_EQ(f.store->reads, 1);
  // The caller that finds the lists due waits for the reload and sees the new ones.
  f.advance(1s);
  // At exactly 60s the age is no longer below the limit, so this check reloads and already refuses
  // the old address.
  EXPECT_FALSE(f.any("192.0.2.1:5060"));
  EXPECT_TRUE(f.any("192.0.2.2:5060"));
  EXPECT_EQ(f.store->reads, 2);

  f.store->upstreams = {upstream("a", "192.0.2.3")};
  f.al->invalidate();
  EXPECT_TRUE(f.any("192.0.2.3:5060"));
  EXPECT_EQ(f.store->reads, 3);
  // A second check straight after causes no read: one invalidation is worth one reload.
  EXPECT_TRUE(f.any("192.0.2.3:5060"));
  EXPECT_EQ(f.store->reads, 3);

  // A failing reload keeps the lists in force, and the next try waits a minute.
  f.store->fail = base::Error::New("disk on fire");
  // Makes the reload due without moving the clock. The failure still counts as an attempt, which
  // is why the read count stays at 4 after another 59s.
  f.al->invalidate();
  EXPECT_TRUE(f.any("192.0.2.3:5060"));
  EXPECT_EQ(f.store->reads, 4);
  auto errs = f.logs.with("load upstream allow-list");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, base::log::Level::Error);
  EXPECT_EQ(errs[0].attrs["err"], "disk on fire");
  f.advance(59s);
  EXPECT_TRUE(f.any("192.0.2.3:5060"));
  EXPECT_EQ(f.store->reads, 4);
}

TEST(AllowList, OneReloadAtATimeWhileOthersKeepTheOldLists) {
  Fixture f;
  f.store->upstreams = {upstream("a", "192.0.2.1")};
  EXPECT_TRUE(f.any("192.0.2.1:5060"));
  f.store->upstreams = {upstream("a", "192.0.2.2")};
  // From here a load stays pending in the store until the gate is set, which gives the test time
  // to act during the reload.
  f.store->gate.emplace();
  f.advance(60s);

  auto reloading = StartTask(f.loop, f.al->fromAnyUpstream("192.0.2.2:5060"));
  f.loop.RunUntilIdle();
  EXPECT_FALSE(reloading.done());
  EXPECT_TRUE(f.any("192.0.2.1:5060"));  // old lists, at once
  // Clears the attempt time while the reload is running. The reloading flag still sends other
  // callers to the old lists, so no second read starts.
  f.al->invalidate();
  EXPECT_TRUE(f.any("192.0.2.1:5060"));  // still no second reload
  EXPECT_EQ(f.store->reads, 2);

  f.store->gate->Set();
  f.loop.RunUntilIdle();
  ASSERT_TRUE(reloading.done());
  EXPECT_TRUE(reloading.get());
  // The invalidation during the reload makes the next check reload again.
  f.store->gate.reset();
  // Time has not moved since the reload, so only the invalidation made during it can explain the
  // third read.
  EXPECT_TRUE(f.any("192.0.2.2:5060"));
  EXPECT_EQ(f.store->reads, 3);
}

TEST(AllowList, FirstLoadSharedAndRetriedAfterASecond) {
  Fixture f;
  f.store->upstreams = {upstream("a", "192.0.2.1")};
  f.store->fail = base::Error::New("not yet");
  EXPECT_FALSE(f.any("192.0.2.1:5060"));
  f.advance(500ms);
  // Refused without a read: 500ms after the failure is still inside the one-second pause. The next
  // step reaches the full second and reads again.
  EXPECT_FALSE(f.any("192.0.2.1:5060"));
  EXPECT_EQ(f.store->reads, 1);
  f.advance(500ms);
  EXPECT_FALSE(f.any("192.0.2.1:5060"));
  EXPECT_EQ(f.store->reads, 2);

  // Callers that arrive while the first load runs share it.
  f.advance(1s);
  f.store->fail = {};
  f.store->gate.emplace();
  std::vector<testing::Pending<bool>> checks;
  for (int i = 0; i < 3; ++i)
    checks.push_back(StartTask(f.loop, f.al->fromAnyUpstream("192.0.2.1:1")));
  f.loop.RunUntilIdle();
  // Three pending checks add one read to the two failed ones.
  EXPECT_EQ(f.store->reads, 3);
  f.store->gate->Set();
  f.loop.RunUntilIdle();
  for (auto& c : checks) {
    ASSERT_TRUE(c.done());
    EXPECT_TRUE(c.get());
  }
}

TEST(AllowList, LoadTimesOutAfterFiveSeconds) {
  Fixture f;
  f.store->upstreams = {upstream("a", "192.0.2.1")};
  f.store->gate.emplace();  // never opened
  auto check = StartTask(f.loop, f.al->fromAnyUpstream("192.0.2.1:5060"));
  f.loop.RunUntilIdle();
  // One millisecond short of the deadline the check is still waiting, which pins the limit from
  // below; the next step reaches it.
  f.advance(5s - 1ms);
  EXPECT_FALSE(check.done());
  f.advance(1ms);
  ASSERT_TRUE(check.done());
  // The caller sees a plain refusal; the timeout itself shows only in the log.
  EXPECT_FALSE(check.get());
  EXPECT_EQ(f.logs.with("load upstream allow-list").size(), 1u);
}

TEST(AllowList, OverrideReplacesEveryList) {
  Fixture f;
  f.store->upstreams = {upstream("a", "192.0.2.1")};
  EXPECT_TRUE(f.any("192.0.2.1:5060"));
  f.al->setOverride({"203.0.113.0/24", "203.0.114.1"});
  EXPECT_FALSE(f.any("192.0.2.1:5060"));
  EXPECT_TRUE(f.of("a", "203.0.113.7:5060"));
  // An override ignores the upstream ID, so even an ID that is not in the store is admitted.
  EXPECT_TRUE(f.of("nobody", "203.0.113.7:5060"));
  EXPECT_FALSE(f.any("203.0.114.1:5060"));
  // The override also widens within: the upstream's own list would hold only 192.0.2.1.
  EXPECT_TRUE(RunToIdle(f.loop, f.al->within(upstream("a", "192.0.2.1"), "203.0.113.9")).value());
  f.advance(2min);
  f.al->invalidate();
  EXPECT_TRUE(f.any("203.0.113.7:5060"));
  // Neither age nor invalidation leads to a load under an override, so the one read from before it
  // remains the only one.
  EXPECT_EQ(f.store->reads, 1);
  // An override in which nothing parsed admits nothing.
  f.al->setOverride({"junk"});
  EXPECT_FALSE(f.any("203.0.113.7:5060"));
}

}  // namespace
}  // namespace zuv::router

namespace zuv::router {
namespace {

// Checks from many tasks on several threads, with invalidations between them.
TEST(AllowList, ConcurrentChecks) {
  // The upstreams are filled in before any task starts and not changed afterwards, so the tasks
  // only read them.
  auto store = std::make_shared<FakeStore>();
  store->upstreams = {upstream("a", "192.0.2.1"), upstream("b", "pbx.example.com", {"10.0.0.0/8"})};
  std::atomic<int> admitted{0};
  auto task = [&](std::shared_ptr<AllowList> al, int n) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      if (co_await al->fromAnyUpstream("192.0.2.1:5060")) admitted++;
      if (co_await al->fromUpstream("b", "10.1.1.1:5060")) admitted++;
      // Staggers the invalidations: task 3 makes them in rounds 3, 13 and so on up to 93, which
      // gives 80 over the eight tasks.
      if (i % 10 == n) al->invalidate();
    }
  };
  base::testing::RunCoro(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto al = std::make_shared<AllowList>(store, clock::NewRealClock(ex), base::log::Logger(),
                                              base::Context());
        base::WaitGroup wg;
        for (int n = 0; n < 8; ++n) {
          wg.Add(1);
          // Each task has its own strand, so it runs serially in itself while the tasks overlap on
          // the four threads. The wait below keeps wg and the captured locals alive until all are
          // done.
          base::Spawn(base::NewStrand(ex), task(al, n), [&wg](std::exception_ptr) { wg.Done(); });
        }
        base::Error e = co_await wg.Wait(base::Context());
        EXPECT_FALSE(e);
      }(),
      {.threads = 4});
  // No check may be refused, not even during a reload, because the old lists stay in force: 8
  // tasks, 100 rounds and 2 checks make 1600.
  EXPECT_EQ(admitted.load(), 8 * 100 * 2);
  EXPECT_GT(store->reads.load(), 1);
}

}  // namespace
}  // namespace zuv::router

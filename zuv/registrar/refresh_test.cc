/*
 * Runs the Refresher on a fake clock, with a fake sender and a fake store, and once against a
 * SQLite file. A typical test puts bindings, moves the clock with at() and calls scan(), which
 * runs one scan until the loop is idle and returns the keys pushed. Offsets count from the
 * fixture's start, so the due times can be worked out from lifetime and lead. The token cases call
 * MarkDead directly instead of going through a scan.
 */
#include "zuv/registrar/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/clock/fake.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Stands in for the push dispatcher: it logs what it is asked to send, tracks how many sends
// overlap and answers with whatever result returns, a 200 unless a test replaces it.
class FakeSender : public PushSender {
 public:
  std::function<push::Result(const model::Binding&)> result = [](const model::Binding&) {
    return push::Result{.StatusCode = 200};
  };
  std::vector<std::string> sent;
  std::vector<push::Event> events;
  int inFlight = 0, maxInFlight = 0;
  // While a gate exists and is not set, sends stay suspended in it, which lets a test look at a
  // scan midway.
  std::optional<base::Event> gate;

  awaitable<push::Result> Send(base::Context ctx, model::Binding b, push::Event e) override {
    sent.push_back(b.Key);
    events.push_back(e);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    if (gate) (void)co_await gate->Wait(ctx);
    --inFlight;
    co_return result(b);
  }
  // Empties sent but leaves events alone, so indexes into events go on counting across scans.
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

// The order of the members matters: the clock needs the loop's executor, the refresher needs reg,
// sender and clk, and start reads the clock.
class RefreshTest : public ::testing::Test {
 protected:
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  testing::FakeStore st;
  std::shared_ptr<BindingStore> reg = std::make_shared<BindingStore>(st, base::log::Logger());
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<Refresher> refresher = *NewRefresher(reg, sender, clk, base::log::Logger(), 64);

  // A binding registered now for the given lifetime.
  model::Binding binding(std::string key, model::Platform p, clock::Duration lifetime,
                         bool managed = false) {
    // The registration begins at the fake clock's present, so a binding made after at(130s) counts
    // its lifetime from there.
    model::Time now = clk->Now().Wall();
    model::Binding b{.Key = std::move(key),
                     .TenantID = "t",
                     .AOR = "sip:a@h",
                     .Platform = p,
                     .Managed = managed,
                     .CallToken = "tok",
                     .LastRegisterAt = now};
    b.Provider = p == model::Platform::kAndroid ? model::Provider::kFCM
                 : p == model::Platform::kWeb   ? model::Provider::kWebPush
                                                : model::Provider::kAPNs;
    // Just the end that registrationEnd reads for this kind of binding is set; the other keeps its
    // default.
    auto end = std::chrono::time_point_cast<model::Time::duration>(now + lifetime);
    (managed ? b.AppExpires : b.UpstreamExpires) = end;
    return b;
  }
  void put(const model::Binding& b) {
    // The scan finds bindings in the cache, while the tests also check the stored copy, so both
    // have to hold the binding.
    st.bindings[b.Key] = b;
    reg->bindings().put(b);
  }
  std::vector<std::string> scan() {
    loop.Spawn(refresher->ScanOnce({}));
    loop.RunUntilIdle();
    return sender->take();
  }
  void at(clock::Duration d) {  // moves the clock to d after the start
    // Takes an offset from the start, not a step: at(60s) after at(59s) advances the clock by 1 s.
    clk->Advance(d - (clk->Now() - start));
    loop.RunUntilIdle();
  }
  clock::Time start = clk->Now();
};

TEST_F(RefreshTest, DueBeforeTheEndByPlatformOncePerRegistration) {
  // Expected due times: android 3600 - 600 = 3000 s, ios 3600 - 120 = 3480 s, brief 120 - 60 = 60
  // s. The web, silent and dead bindings each fail one condition of claimDue and are not pushed.
  put(binding("android", model::Platform::kAndroid, 3600s));
  put(binding("ios", model::Platform::kIOS, 3600s));
  put(binding("brief", model::Platform::kIOS, 120s));
  put(binding("web", model::Platform::kWeb, 3600s));
  auto silent = binding("silent", model::Platform::kIOS, 3600s);
  silent.Provider = model::Provider::kNone;
  put(silent);
  auto dead = binding("dead", model::Platform::kIOS, 3600s);
  dead.DeadReason = "provider 410";
  put(dead);

  at(59s);
  EXPECT_THAT(scan(), IsEmpty());
  at(60s);
  EXPECT_THAT(scan(), ElementsAre("brief"));  // half of 120 s before its end
  at(2999s);
  EXPECT_THAT(scan(), IsEmpty());
  at(3000s);
  EXPECT_THAT(scan(), ElementsAre("android"));  // 600 s before
  // The push of "brief" is event 0, so index 1 is Android's.
  ASSERT_EQ(sender->events.size(), 2u);
  EXPECT_EQ(sender->events[1].Type, model::EventType::kRefresh);
  EXPECT_EQ(sender->events[1].ToAOR, "sip:a@h");
  EXPECT_EQ(sender->events[1].Expires, st.bindings["android"].UpstreamExpires);
  at(3480s);
  EXPECT_THAT(scan(), ElementsAre("ios"));  // 120 s before
  EXPECT_EQ(reg->bindings().get("ios")->RefreshPushAt, clk->Now().Wall());
  EXPECT_EQ(st.bindings["ios"].RefreshPushAt, clk->Now().Wall());
  // Both 3600 s registrations are still running and inside their windows here, so the recorded
  // refresh time alone holds them back.
  at(3500s);
  EXPECT_THAT(scan(), IsEmpty());  // each pushed once

  // A new registration starts its own cycle.
  auto again = binding("ios", model::Platform::kIOS, 300s);
  // Registered at 3500 s for 300 s, it ends at 3800 s; the lead is 120 s, less than half of 300,
  // which makes it due at 3680 s.
  put(again);
  at(3500s + 180s);
  EXPECT_THAT(scan(), ElementsAre("ios"));
}

TEST_F(RefreshTest, RetryableFailuresComeBackAfter30sUntilANewRegistration) {
  // Half of 200 s is below the iOS limit of 120 s, so the lead is 100 s and the push is due at 100
  // s.
  put(binding("b", model::Platform::kIOS, 200s));
  sender->result = [](const model::Binding&) {
    return push::Result{.StatusCode = 503, .Err = base::Error::New("apns: unavailable")};
  };
  at(100s);
  EXPECT_THAT(scan(), ElementsAre("b"));
  // The failure at 100 s set the retry for 130 s; one second earlier the binding is still passed
  // over.
  at(129s);
  EXPECT_THAT(scan(), IsEmpty());
  at(130s);
  EXPECT_THAT(scan(), ElementsAre("b"));
  EXPECT_EQ(reg->bindings().get("b")->RefreshPushAt, model::Time{});  // not recorded

  // The device registers again: the pending retry is dropped, the new one is due on its own.
  auto fresh = binding("b", model::Platform::kIOS, 100s);
  // The new registration runs from 130 s to 230 s with a lead of 50 s. At 135 s the old retry is
  // stale and the new window has not begun; it begins at 180 s.
  put(fresh);
  sender->result = [](const model::Binding&) { return push::Result{.StatusCode = 200}; };
  at(135s);
  EXPECT_THAT(scan(), IsEmpty());
  at(180s);
  EXPECT_THAT(scan(), ElementsAre("b"));

  // A refusal is final: recorded, never retried.
  put(binding("c", model::Platform::kIOS, 100s));
  sender->result = [](const model::Binding&) {
    return push::Result{.StatusCode = 400, .Err = base::Error::New("apns: bad device")};
  };
  at(230s);
  EXPECT_THAT(scan(), ElementsAre("c"));
  // Registered at 180 s, "c" ends at 280 s. A retry of the push at 230 s would have come due at
  // 260 s, so 270 s would show it.
  at(270s);
  EXPECT_THAT(scan(), IsEmpty());
}

TEST_F(RefreshTest, ManagedBindingsFollowTheirAppThenTheDefault) {
  st.apps["on"] = {.ID = "on", .ManagedRefreshPush = "on"};
  st.apps["off"] = {.ID = "off", .ManagedRefreshPush = "off"};
  st.apps["unset"] = {.ID = "unset"};
  auto managed = [&](std::string key, std::string app) {
    // 600 s on iOS gives a lead of 120 s, hence the scan at 480 s.
    auto b = binding(key, model::Platform::kIOS, 600s, true);
    b.AppID = app;
    put(b);
  };
  managed("m-on", "on");
  managed("m-off", "off");
  managed("m-unset", "unset");
  managed("m-missing", "missing");
  managed("m-none", "");
  at(480s);
  EXPECT_THAT(scan(), UnorderedElementsAre("m-missing", "m-none", "m-on", "m-unset"));
  // Five bindings cause four reads: the one with an empty app ID needs none, and the unknown app
  // costs one like the others.
  EXPECT_EQ(st.appReads, 4);  // once per app per scan

  testing::FakeStore st2;
  st2.apps = st.apps;
  auto offByDefault = std::make_shared<BindingStore>(st2, base::log::Logger(), false);
  for (const auto& b : reg->bindings().all()) {
    auto c = b;
    // The first scan recorded refresh times; without clearing them the second scan would skip
    // these bindings as already pushed.
    c.RefreshPushAt = {};
    offByDefault->bindings().put(c);
  }
  // scan() uses the fixture's refresher, so replacing it points the next scan at the second store,
  // whose default is off. Now the unset and missing apps drop out.
  refresher = *NewRefresher(offByDefault, sender, clk, base::log::Logger(), 4);
  EXPECT_THAT(scan(), ElementsAre("m-none", "m-on"));  // without an app ID it stays
}

TEST_F(RefreshTest, AtMostWorkersPushesAtOnce) {
  for (int i = 0; i < 200; ++i)
    put(binding(base::Sprintf("b%03d", i), model::Platform::kIOS, 200s));
  // The gate must exist before the scan starts, or the sends would finish at once and never
  // overlap.
  sender->gate.emplace();
  at(100s);
  bool done = false;
  auto run = [&]() -> awaitable<void> {
    co_await refresher->ScanOnce({});
    done = true;
  };
  loop.Spawn(run());
  loop.RunUntilIdle();
  // The 64 workers are all held in Send; the other 136 bindings wait for a worker, and ScanOnce
  // has not returned.
  EXPECT_EQ(sender->inFlight, 64);
  EXPECT_FALSE(done);
  sender->gate->Set();
  loop.RunUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(sender->maxInFlight, 64);
  EXPECT_EQ(sender->sent.size(), 200u);
}

TEST_F(RefreshTest, ExpiredPassthroughBindingsGoManagedOnesStay) {
  // At 100 s "pass" is exactly at its end and goes, while "later" has 1 s left. "managed" ended at
  // 50 s but is not a passthrough binding, so the scan leaves it.
  put(binding("pass", model::Platform::kIOS, 100s));
  put(binding("later", model::Platform::kIOS, 101s));
  put(binding("managed", model::Platform::kIOS, 50s, true));
  at(100s);
  // The pushed keys are ignored: "later" is within its window and gets a push, which doesn't
  // matter here.
  scan();
  EXPECT_FALSE(reg->bindings().get("pass"));
  EXPECT_FALSE(st.bindings.contains("pass"));
  EXPECT_TRUE(reg->bindings().get("later"));
  EXPECT_TRUE(reg->bindings().get("managed"));
}

TEST_F(RefreshTest, RunScansEveryFiveSecondsAfterTheLast) {
  put(binding("b", model::Platform::kIOS, 20s));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  loop.Spawn(refresher->Run(ctx));
  // Lets Run reach its first sleep before the clock moves, so that the 5 s count from the start.
  loop.RunUntilIdle();
  at(5s);  // the first scan: not due yet (due 10 s before its end)
  EXPECT_THAT(sender->sent, IsEmpty());
  at(9s);
  EXPECT_THAT(sender->sent, IsEmpty());
  at(10s);  // the second scan
  EXPECT_THAT(sender->take(), ElementsAre("b"));
  // Ends Run, which would otherwise go on sleeping and scanning.
  cancel();
  loop.RunUntilIdle();
  EXPECT_FALSE(NewRefresher(reg, sender, clk, base::log::Logger(), 0));
}

// MarkDead as the router and the refresh path call it.
TEST_F(RefreshTest, DeadTokens) {
  struct {
    std::string name;
    std::string callToken, remoteToken;
    push::TokenKind dead;
    bool changed = false;    // the app registered new tokens since the push
    base::Error deleteErr;   // the store refuses the removal
    bool kept;               // the binding is still cached
    std::string wantRemote;  // its remote token then
    std::string wantReason;  // its dead reason then
  } cases[] = {
      {"dead remote token with a call token",
       "call",
       "remote",
       push::TokenKind::TokenRemote,
       false,
       {},
       true,
       "",
       ""},
      {"dead call token", "call", "remote", push::TokenKind::TokenCall, false, {}, false},
      {"dead remote token without a call token",
       "",
       "remote",
       push::TokenKind::TokenRemote,
       false,
       {},
       false},
      {"tokens changed meanwhile",
       "call",
       "remote",
       push::TokenKind::TokenCall,
       true,
       {},
       true,
       "remote",
       ""},
      {"the store refuses the removal", "call", "", push::TokenKind::TokenCall, false,
       base::Error::New("disk I/O error"), true, "", "provider 410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = binding("k", model::Platform::kIOS, 600s);
    b.CallToken = c.callToken;
    b.RemoteToken = c.remoteToken;
    put(b);
    st.deleteErr = c.deleteErr;
    // MarkDead receives the binding as it was when pushed. Giving that copy another call token
    // than the cached one shows that a report about an old token leaves the new registration in
    // place.
    auto pushed = b;
    if (c.changed) pushed.CallToken = "older";
    loop.Spawn(reg->MarkDead({}, pushed, {.StatusCode = 410, .DeadToken = c.dead}));
    loop.RunUntilIdle();
    auto got = reg->bindings().get("k");
    ASSERT_EQ(bool(got), c.kept);
    EXPECT_EQ(st.bindings.contains("k"), c.kept);
    if (got) {
      EXPECT_EQ(got->RemoteToken, c.wantRemote);
      EXPECT_EQ(st.bindings["k"].RemoteToken, c.wantRemote);
      EXPECT_EQ(got->DeadReason, c.wantReason);
    }
    // Clears the error, the cache and the store so that no case sees what the one before it left.
    st.deleteErr = {};
    reg->bindings().remove("k");
    st.bindings.clear();
  }
  // Gone already: nothing happens.
  loop.Spawn(reg->MarkDead({}, binding("k", model::Platform::kIOS, 600s),
                           {.StatusCode = 410, .DeadToken = push::TokenKind::TokenCall}));
  loop.RunUntilIdle();
  // Two cases remove the binding and one has its removal refused, which makes three delete calls;
  // the call for the missing binding adds none.
  EXPECT_EQ(st.deletes, 3);
}

// A dead call token reported by a refresh push removes the row of the SQLite file.
class RefreshSQLiteTest : public store::sqlite::testutil::StoreTest {};

TEST_F(RefreshSQLiteTest, ADeadCallTokenRemovesTheStoredBinding) {
  store::sqlite::testutil::TempDir dir;
  Open(dir.File("zuv.db"));
  Tenant("t1");
  Upstream("u1", "t1");
  App("a1", "t1");
  auto b = BindingRecord("k1", "t1", "a1", "u1");
  // With 60 s left of a 3560 s lifetime the binding is inside the window on Android (600 s) and
  // iOS (120 s) alike. Both ends are set, so it is due whether managed or not.
  b.LastRegisterAt = clk_->Now().Wall() - std::chrono::seconds(3500);
  b.UpstreamExpires = b.AppExpires = clk_->Now().Wall() + std::chrono::seconds(60);
  ASSERT_FALSE(store::sqlite::testutil::await(db_->PutBinding({}, b)));
  auto reg = std::make_shared<BindingStore>(*db_, base::log::Logger());
  // PutBinding wrote only to the database, and the scan looks in the cache, so the binding is put
  // there as well.
  reg->bindings().put(b);
  auto sender = std::make_shared<FakeSender>();
  sender->result = [](const model::Binding&) {
    return push::Result{.StatusCode = 410,
                        .DeadToken = push::TokenKind::TokenCall,
                        .Err = base::Error::New("apns: unregistered")};
  };
  auto refresher = *NewRefresher(reg, sender, clk_, base::log::Logger(), 1);
  store::sqlite::testutil::await(refresher->ScanOnce({}));
  EXPECT_THAT(sender->sent, ElementsAre("k1"));
  EXPECT_FALSE(reg->bindings().get("k1"));
  // Reading the rows back shows that the removal reached the database and not just the cache.
  auto stored = store::sqlite::testutil::await(db_->AllBindings({}));
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, IsEmpty());
}

}  // namespace
}  // namespace zuv::registrar

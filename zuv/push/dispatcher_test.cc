/*
 * Exercises the dispatcher, the event writer and the trimmer against a real SQLite store in a
 * temporary directory, with provider senders, recorder and clock replaced by controllable ones.
 * Each fixture test starts a dispatcher with its own worker count and queue size, pushes through
 * it, and reads the outcome from the returned results, the senders' call counts, the recorded
 * events and the table sizes. Gates in the store and the senders hold a push halfway, so a test
 * can arrange what else is queued before letting it go on. Held pushes have to be released before
 * teardown, which waits for the remaining tasks. The last dispatcher test leaves the fixture and
 * runs on four threads with the real clock.
 */
#include "zuv/push/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/clock/fake.h"
#include "zuv/push/events.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::push {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// The real store, with counts of what the dispatcher, the writer and the trimmer ask of it,
// and a gate that can hold GetTenant.
class CountingStore final : public store::DispatchStore,
                            public store::EventStore,
                            public store::TrimStore {
 public:
  explicit CountingStore(std::shared_ptr<store::sqlite::DB> db) : db_(std::move(db)) {}

  awaitable<base::Error> AddPushEvent(base::Context ctx, model::PushEvent& e) override {
    co_return co_await db_->AddPushEvent(ctx, e);
  }
  awaitable<base::Result<model::App>> GetApp(base::Context ctx, std::string_view id) override {
    co_return co_await db_->GetApp(ctx, id);
  }
  awaitable<base::Result<model::Tenant>> GetTenant(base::Context ctx,
                                                   std::string_view id) override {
    // Counted before the gate, so a test that sees the count rise knows a credential load has got
    // this far and is about to be held.
    ++tenantReads;
    if (holdTenant) {
      // A context that ends while the gate is shut fails the read with the wait's error, and the
      // database is not asked.
      if (base::Error e = co_await tenantGate->Wait(ctx)) co_return base::Unexpected(e);
    }
    co_return co_await db_->GetTenant(ctx, id);
  }
  awaitable<base::Error> AddPushEvents(base::Context ctx,
                                       std::vector<model::PushEvent>& events) override {
    // Runs before batches grows, so a hook can recognise the first batch by batches still being
    // empty.
    if (onBatch) onBatch();
    // Noted once written, so a test that sees it knows the writer has gone on.
    size_t n = events.size();
    base::Error err = co_await db_->AddPushEvents(ctx, events);
    // The size is noted whether or not the write succeeded; tests that care about the rows list
    // them from the database as well.
    batches.push_back(n);
    co_return err;
  }
  awaitable<base::Result<int64_t>> DeletePushEventsBefore(base::Context ctx, model::Time before,
                                                          int64_t limit) override {
    auto n = co_await db_->DeletePushEventsBefore(ctx, before, limit);
    // A failed statement leaves no entry, while one that deleted nothing leaves a 0, so the length
    // of deletes is the number of successful statements.
    if (n) deletes.push_back(*n);
    co_return n;
  }

  std::shared_ptr<store::sqlite::DB> db_;
  int tenantReads = 0;
  bool holdTenant = false;
  // Optional so that a test can emplace a fresh, unset gate before holding a second load; the
  // first one is already set by then.
  std::optional<base::Event> tenantGate = base::Event();
  std::vector<size_t> batches;
  std::vector<int64_t> deletes;
  std::function<void()> onBatch;  // run as each batch arrives, before it is written
};

// A sender that answers with answer(), optionally held at a gate, noting what it was sent.
class FakeSender final : public Sender {
 public:
  awaitable<Result> Send(base::Context ctx, const Credentials& creds, const Target& target,
                         const Event& e) override {
    // The count and the type are noted on arrival, before the gate. Tests wait for calls to reach
    // a number to know that a worker is now occupied by a held push.
    ++calls;
    sent.push_back(e.Type);
    lastCreds = creds;
    if (hold) {
      // A held push whose context ends returns that error with status 0, and answer() is not
      // consulted.
      if (base::Error err = co_await gate->Wait(ctx)) co_return Result{.Err = err};
    }
    // Looked up after the gate, so a held push is answered by whatever function is installed at
    // the time of its release.
    co_return answer(target, e);
  }
  // Opens the gate for everyone waiting and for later calls.
  void Release() {
    // Clearing the flag lets later calls pass without looking at the gate, and setting the gate
    // wakes those already waiting; both are needed.
    hold = false;
    gate->Set();
  }

  std::function<Result(const Target&, const Event&)> answer = [](const Target&, const Event&) {
    return Result{.StatusCode = 200};
  };
  bool hold = false;
  std::optional<base::Event> gate = base::Event();
  int calls = 0;
  std::vector<model::EventType> sent;
  Credentials lastCreds;
};

// Keeps events in memory in the order they are recorded. It never suspends and takes no lock,
// which suffices because the fixture's tests run the dispatcher on one thread.
class Recorder final : public EventRecorder {
 public:
  awaitable<void> Record(base::Context, model::PushEvent e) override {
    events.push_back(std::move(e));
    co_return;
  }
  std::vector<model::PushEvent> events;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, hence a mutable string of our own rather than
    // a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-push-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::array<uint8_t, 32> kMaster = {7};

// Everything runs on one thread: the test pumps io_ until what it waits for has happened.
class PushTest : public ::testing::Test {
 protected:
  // The order matters: App() seals its key with tenant_.DataKey, so the data key and the tenant
  // have to exist before the three apps are made.
  void SetUp() override {
    clk_ = std::make_shared<clock::FakeClock>(io_.get_executor());
    auto db = store::sqlite::DB::Open(dir_.File("zuv.db"), clk_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    store_ = std::make_shared<CountingStore>(db_);
    auto key = vault_.NewDataKey("t1");
    ASSERT_TRUE(key.has_value());
    tenant_ = model::Tenant{.ID = "t1", .Name = "one", .DataKey = *key};
    // A base::Error tests true when it holds an error, so EXPECT_FALSE on one means the call
    // succeeded, here and in the tests below.
    ASSERT_FALSE(run(db_->CreateTenantWithAPIKey({}, tenant_, {1})));
    ios_ = App("ios1", model::Platform::kIOS);
    android_ = App("and1", model::Platform::kAndroid);
    web_ = App("web1", model::Platform::kWeb);
  }

  // Tests that stop the dispatcher themselves reset d_, which skips the stop here. For the others
  // the dispatcher is stopped before the last reference held by the fixture goes.
  void TearDown() override {
    if (d_) {
      EXPECT_FALSE(run(d_->Stop({})));
      d_.reset();
    }
    // Credential loads and spawned senders may outlive the push that started them. Waiting for the
    // task count to reach 0 keeps them from using the database after Close; a gate left shut would
    // make this wait time out.
    pumpUntil([&] { return base::LiveTasks(io_) == 0; });
    db_->Close();
  }

  // Creates an app whose APNs key field seals the text "KEY-" plus its id, whatever the platform.
  // The label ties the sealed value to the tenant, the app and the field, and the dispatcher has
  // to open it again: "ios1" yields "KEY-ios1" in the sender's credentials.
  model::App App(const std::string& id, model::Platform p) {
    model::App a{.ID = id, .TenantID = "t1", .Platform = p, .BundleID = "com.example." + id};
    auto sealed = vault_.Encrypt(tenant_.DataKey, std::string_view("KEY-" + id),
                                 secrets::Label{"t1", id, std::string(secrets::kFieldAPNsKey)});
    EXPECT_TRUE(sealed.has_value());
    a.APNsKeyEnc = *sealed;
    EXPECT_FALSE(run(db_->CreateApp({}, a)));
    return a;
  }

  // The constant jitter of 0.5 makes an opened breaker block for exactly kOpenPeriod, so tests can
  // step the clock to the nanosecond before and after its end. Metrics and the logger are left at
  // their defaults.
  void Start(
      int workers, int queueSize, std::function<double()> jitter = [] { return 0.5; }) {
    auto d = NewDispatcher({.Executor = io_.get_executor(),
                            .Store = store_,
                            .Vault = vault_,
                            .Clock = clk_,
                            .IOS = iosSender_,
                            .Android = androidSender_,
                            .Web = webSender_,
                            .Events = recorder_,
                            .Jitter = std::move(jitter),
                            .Workers = workers,
                            .QueueSize = queueSize});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    d_ = *d;
  }

  // Makes a binding that matches the app, with the provider derived from the platform. The token
  // "tok-" plus the key is no URL, so tests about web push services replace it. RemoteToken stays
  // empty, which makes the dispatcher skip a missed push to iOS.
  static model::Binding Binding(const model::App& app, const std::string& key) {
    model::Binding b{.Key = key,
                     .TenantID = app.TenantID,
                     .AppID = app.ID,
                     .Platform = app.Platform,
                     .CallToken = "tok-" + key};
    b.Provider = app.Platform == model::Platform::kIOS       ? model::Provider::kAPNs
                 : app.Platform == model::Platform::kAndroid ? model::Provider::kFCM
                                                             : model::Provider::kWebPush;
    return b;
  }

  // Runs io_ until pred holds (the store answers from its own threads).
  void pumpUntil(const std::function<bool()>& pred) {
    // The deadline uses the real steady clock, since the fake one stands still until a test
    // advances it and could never end a stuck wait.
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      // An io_context that has run out of work counts as stopped, and poll() would then run
      // nothing until it is restarted.
      io_.restart();
      // Nothing was ready, so the thread yields for a moment to let the store's threads finish and
      // post their completions.
      if (io_.poll() == 0) std::this_thread::sleep_for(100us);
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timed out";
    }
  }
  // Runs whatever becomes ready over 20 rounds, sleeping at least 4 ms in all. It is for moments
  // with no condition to wait on: letting spawned pushes reach their queues, or giving something
  // that must not happen the time to happen.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      while (io_.poll() > 0) {
      }
      std::this_thread::sleep_for(200us);
    }
  }

  // Runs one coroutine to its end and returns its value. Other tasks on io_ advance meanwhile, so
  // a test can send one push here while others stay held or queued. The locals captured by
  // reference remain valid because the function returns only after the completion handler has set
  // done.
  template <class T>
  T run(awaitable<T> a) {
    std::optional<T> out;
    bool done = false;
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          base::testing::internal::capture(std::move(a), out),
                          [&](std::exception_ptr) { done = true; });
    pumpUntil([&] { return done; });
    return std::move(*out);
  }

  // Starts a push in a task of its own; its result lands in *out.
  void spawnSend(model::Binding b, Event e, std::optional<Result>* out, base::Context ctx = {}) {
    // The task works on a copy of d_, so it keeps the dispatcher alive by itself. The slot behind
    // out belongs to the test and has to outlive the push.
    base::Spawn(io_.get_executor(), sendInto(d_, std::move(b), std::move(e), out, ctx));
  }
  // Static, with its arguments taken by value, so that the coroutine frame owns what it uses after
  // spawnSend has returned.
  static awaitable<void> sendInto(std::shared_ptr<Dispatcher> d, model::Binding b, Event e,
                                  std::optional<Result>* out, base::Context ctx) {
    out->emplace(co_await d->Send(ctx, std::move(b), std::move(e)));
  }

  // Declared first and therefore destroyed last, after the clock, the store and the dispatcher
  // that run on its executor.
  boost::asio::io_context io_;
  // Declared before the database members, so it is destroyed after them and the files are removed
  // once the fixture has let go of the database.
  TempDir dir_;
  std::shared_ptr<clock::FakeClock> clk_;
  std::shared_ptr<store::sqlite::DB> db_;
  std::shared_ptr<CountingStore> store_;
  secrets::Vault vault_ = secrets::NewVault(kMaster);
  model::Tenant tenant_;
  model::App ios_, android_, web_;
  std::shared_ptr<FakeSender> iosSender_ = std::make_shared<FakeSender>();
  std::shared_ptr<FakeSender> androidSender_ = std::make_shared<FakeSender>();
  std::shared_ptr<FakeSender> webSender_ = std::make_shared<FakeSender>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Dispatcher> d_;
};

const Event kCall{.Type = model::EventType::kCall, .CallID = "c1"};
const Event kRefresh{.Type = model::EventType::kRefresh};

TEST_F(PushTest, NewDispatcherChecksSettings) {
  auto d = NewDispatcher({.Executor = io_.get_executor(),
                          .Store = store_,
                          .Vault = vault_,
                          .Clock = clk_,
                          .IOS = iosSender_,
                          .Android = androidSender_,
                          .Events = recorder_,
                          .Workers = 0,
                          .QueueSize = 16});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "push: the workers and the queue size are required");
  // The expected limits fit half the workers, rounded down, but at least 1: 1 worker gives 1, 3
  // give 1, 64 give 32.
  for (auto [workers, limit] : {std::pair{1, 1}, {3, 1}, {64, 32}}) {
    Start(workers, 1);
    EXPECT_EQ(d_->HostLimit(), limit);
    EXPECT_FALSE(run(d_->Stop({})));
    d_.reset();
  }
}

TEST_F(PushTest, FullCallLaneFailsAtOnceWhileRefreshWaits) {
  iosSender_->hold = true;
  Start(1, 16);
  auto b = Binding(ios_, "b1");
  // The refreshes have to reach the sender in this test, and an iOS binding without a remote token
  // can have its pushes skipped before that.
  b.RemoteToken = "remote-b1";
  std::vector<std::optional<Result>> calls(18), refreshes(17);
  spawnSend(b, kCall, &calls[0]);  // taken by the one worker, held in the sender
  pumpUntil([&] { return iosSender_->calls == 1; });
  // These 16 calls fill the call lane. The refresh lane has 16 places of its own, so of the 17
  // refreshes only the last finds no room.
  for (int i = 1; i <= 16; ++i) spawnSend(b, kCall, &calls[i]);
  for (int i = 0; i < 17; ++i) spawnSend(b, kRefresh, &refreshes[i]);
  // The spawned pushes must have taken their places before the extra call is sent, or it could
  // find one free.
  settle();
  // The 17th queued call fails at once, recorded with latency 0.
  size_t before = recorder_->events.size();
  clk_->Advance(3s);  // latency would show if the start were taken earlier
  Result full = run(d_->Send({}, b, kCall));
  EXPECT_EQ(full.Err, errQueueFull);
  EXPECT_EQ(full.Err.Text(), "push: queue full");
  ASSERT_EQ(recorder_->events.size(), before + 1);
  EXPECT_EQ(recorder_->events.back().Error, "push: queue full");
  EXPECT_EQ(recorder_->events.back().LatencyMS, 0);
  // The 17th refresh waits for room instead.
  EXPECT_FALSE(refreshes[16].has_value());

  iosSender_->Release();
  pumpUntil([&] {
    for (auto& r : refreshes) {
      if (!r) return false;
    }
    return true;
  });
  for (auto& r : refreshes) EXPECT_FALSE(r->Err) << r->Err.Text();
  for (int i = 0; i <= 16; ++i) EXPECT_FALSE(calls[i]->Err);
  // Every call went out before any refresh.
  ASSERT_EQ(iosSender_->sent.size(), 34u);
  // 34 sends are the held call, the 16 queued calls and the 17 refreshes; the refused call never
  // reached the sender. With one worker, the order of sending is the order in which the lanes were
  // emptied.
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(iosSender_->sent[i], model::EventType::kCall) << i;
  for (size_t i = 17; i < 34; ++i) EXPECT_EQ(iosSender_->sent[i], model::EventType::kRefresh);
}

TEST_F(PushTest, StopAnswersQueuedAndWakesWaitingRefresh) {
  androidSender_->hold = true;
  // One worker and two places in each lane: one push in flight, two calls and two refreshes
  // queued, and a third refresh left waiting outside the queue.
  Start(1, 2);
  auto b = Binding(android_, "b1");
  std::optional<Result> held, q1, q2, r1, r2, waiting;
  spawnSend(b, kCall, &held);
  pumpUntil([&] { return androidSender_->calls == 1; });
  spawnSend(b, kCall, &q1);
  spawnSend(b, kCall, &q2);
  spawnSend(b, kRefresh, &r1);
  spawnSend(b, kRefresh, &r2);
  spawnSend(b, kRefresh, &waiting);  // no room: waits
  settle();
  EXPECT_FALSE(waiting.has_value());

  // The stop runs in a task of its own because it cannot finish before the held push does, and the
  // test has to look at the state in between.
  std::optional<base::Error> stopped;
  base::Spawn(
      io_.get_executor(),
      [](std::shared_ptr<Dispatcher> d, std::optional<base::Error>* out) -> awaitable<void> {
        out->emplace(co_await d->Stop({}));
      }(d_, &stopped));
  // The waiting refresh is woken at once; the stop waits for the push in flight.
  pumpUntil([&] { return waiting.has_value(); });
  EXPECT_EQ(waiting->Err, errQueueFull);
  EXPECT_FALSE(stopped.has_value());
  androidSender_->Release();
  pumpUntil([&] { return stopped.has_value(); });
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(held->Err);
  for (auto* r : {&q1, &q2, &r1, &r2}) {
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Err, errQueueFull);
  }
  // Only the push that was in flight reached the sender; the four queued ones were answered
  // without a provider call.
  EXPECT_EQ(androidSender_->calls, 1);
  // The pushes the stop answered from its queues are neither counted nor recorded; the
  // refresh whose enqueue it refused is, as is every push that comes after it.
  ASSERT_EQ(recorder_->events.size(), 2u);
  EXPECT_EQ(recorder_->events[0].Error, "push: queue full");  // the woken refresh, at once
  EXPECT_EQ(recorder_->events[0].Type, model::EventType::kRefresh);
  EXPECT_EQ(recorder_->events[1].Error, "");  // the push in flight, once released
  // A push after the stop gets the same answer as one refused by a full queue and adds the third
  // event.
  EXPECT_EQ(run(d_->Send({}, b, kCall)).Err, errQueueFull);
  EXPECT_EQ(recorder_->events.size(), 3u);
  // Dropped here so that TearDown does not stop it a second time.
  d_.reset();
}

TEST_F(PushTest, StopWhoseContextEndsStillAnswersQueued) {
  androidSender_->hold = true;
  Start(1, 4);
  auto b = Binding(android_, "b1");
  std::optional<Result> held, queued;
  spawnSend(b, kCall, &held);
  pumpUntil([&] { return androidSender_->calls == 1; });
  spawnSend(b, kCall, &queued);
  settle();
  auto [ctx, cancel] = base::WithCancel({});
  // The context has ended before the stop begins, so the stop cannot wait for the held push. It
  // still has to answer the queued push before returning the context's error.
  cancel();
  EXPECT_EQ(run(d_->Stop(ctx)), base::ErrCanceled);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Err, errQueueFull);
  // The worker is still inside the sender after the stop gave up on it. Releasing it lets the held
  // caller get an answer and the task end before TearDown waits for the tasks.
  androidSender_->Release();
  pumpUntil([&] { return held.has_value(); });
  d_.reset();
}

TEST_F(PushTest, QueuedPushSkippedWhenCallEndedOrCallerLeft) {
  androidSender_->hold = true;
  Start(1, 4);
  auto b = Binding(android_, "b1");
  std::optional<Result> held, ended, left;
  spawnSend(b, kCall, &held);
  pumpUntil([&] { return androidSender_->calls == 1; });
  // The task below receives a copy of this event, and both copies share one state: setting this
  // one later is seen by the push already in the queue.
  base::Event callEnded;
  base::Spawn(io_.get_executor(),
              [](std::shared_ptr<Dispatcher> d, model::Binding b, base::Event end,
                 std::optional<Result>* out) -> awaitable<void> {
                out->emplace(co_await d->SendUnlessEnded({}, b, kCall, end));
              }(d_, b, callEnded, &ended));
  auto [ctx, cancel] = base::WithCancel({});
  spawnSend(b, kCall, &left, ctx);
  settle();
  callEnded.Set();
  cancel();
  // This caller is answered by its own context while the only worker is still held, which shows
  // that leaving does not depend on a worker taking the push.
  pumpUntil([&] { return left.has_value(); });
  EXPECT_EQ(left->Err, base::ErrCanceled);
  androidSender_->Release();
  pumpUntil([&] { return ended.has_value() && held.has_value(); });
  // Answered only once the worker takes the push from the queue and finds its end signal set. The
  // sender's count stays at 1, as neither queued push was sent.
  EXPECT_EQ(ended->Err, ErrCallEnded);
  EXPECT_EQ(androidSender_->calls, 1);
  pumpUntil([&] { return recorder_->events.size() == 2; });  // held and ended, not left
  EXPECT_EQ(recorder_->events[1].Error, "push: call ended");
}

TEST_F(PushTest, PipelineChoicesAndRedaction) {
  Start(2, 4);
  // The two counts are running totals over the table, not counts for one case, so the order of the
  // cases matters: iOS stays at 1 from the second case on, web reaches 1 with the test push.
  struct Case {
    model::Binding b;
    Event e;
    std::string wantErr;
    int wantIOS, wantWeb;
  };
  auto iosNoRemote = Binding(ios_, "i1");
  auto web = Binding(web_, "w1");
  auto none = Binding(android_, "n1");
  // Changed after the helper has run, so the provider is still FCM; what fails the push is the
  // platform alone.
  none.Platform = model::Platform::kNone;
  auto otherTenant = Binding(android_, "o1");
  otherTenant.TenantID = "t2";
  auto noApp = Binding(android_, "x1");
  noApp.AppID = "missing";
  Case cases[] = {
      {iosNoRemote, {.Type = model::EventType::kMissed}, "push: skipped", 0, 0},
      {iosNoRemote, kCall, "", 1, 0},
      {web, {.Type = model::EventType::kRefresh}, "push: skipped", 1, 0},
      {web, {.Type = model::EventType::kTest}, "", 1, 1},
      {none, kCall, "push: unsupported platform \"\"", 1, 1},
      {otherTenant, kCall, "push: app belongs to another tenant", 1, 1},
      {noApp, kCall, "push: load app: sqlite: get app: store: not found", 1, 1},
  };
  for (const auto& c : cases) {
    Result r = run(d_->Send({}, c.b, c.e));
    EXPECT_EQ(r.Err.Text(), c.wantErr);
    EXPECT_EQ(iosSender_->calls, c.wantIOS) << c.wantErr;
    EXPECT_EQ(webSender_->calls, c.wantWeb) << c.wantErr;
  }
  // Skipped pushes and those that fail before any sender is called are recorded too, one event for
  // each of the seven cases.
  EXPECT_EQ(recorder_->events.size(), std::size(cases));
  // The sender saw the opened key of the app.
  EXPECT_EQ(
      std::string(iosSender_->lastCreds.APNsKeyPEM.begin(), iosSender_->lastCreds.APNsKeyPEM.end()),
      "KEY-ios1");

  // A provider's error text never carries the binding's tokens; identity survives.
  base::Error raw = base::Error::New("bad token tok-a1");
  // The binding "a1" used below has the call token "tok-a1", so this error text contains it. The
  // redacted error must still match raw under base::Is, because callers tell errors apart that
  // way.
  androidSender_->answer = [&](const Target&, const Event&) {
    return Result{.StatusCode = 400, .Err = raw};
  };
  Result r = run(d_->Send({}, Binding(android_, "a1"), kCall));
  EXPECT_EQ(r.Err.Text(), "bad token <redacted>");
  EXPECT_TRUE(base::Is(r.Err, raw));
  EXPECT_EQ(recorder_->events.back().Error, "bad token <redacted>");
  EXPECT_EQ(recorder_->events.back().StatusCode, 400);
}

TEST_F(PushTest, BreakerOpensForExactPeriodThenOneTrial) {
  Start(2, 8);
  auto b = Binding(android_, "b1");
  androidSender_->answer = [](const Target&, const Event&) {
    return Result{.StatusCode = 503, .Err = base::Error::New("unavailable")};
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(d_->Send({}, b, kCall)).StatusCode, 503);
  // Four failures are remembered but do not count as open: OpenBreakers looks for kOpenFailures,
  // which is 5.
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 0);
  EXPECT_EQ(run(d_->Send({}, b, kCall)).StatusCode, 503);  // the fifth opens it
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 1);
  EXPECT_EQ(run(d_->Send({}, b, kCall)).Err, errAppBackoff);
  // A breaker blocks while now is before blockedUntil. One nanosecond short of 30 s the push is
  // still refused; at exactly 30 s it passes as the trial.
  clk_->Advance(30s - 1ns);  // jitter 0.5: exactly 30 s
  EXPECT_EQ(run(d_->Send({}, b, kCall)).Err.Text(), "push: app in backoff");
  // The two refused pushes never reached the sender, so the count is still that of the five
  // failures.
  EXPECT_EQ(androidSender_->calls, 5);
  clk_->Advance(1ns);

  // One trial passes; the others are refused while it runs.
  androidSender_->answer = [](const Target&, const Event&) { return Result{.StatusCode = 200}; };
  androidSender_->hold = true;
  std::optional<Result> trial, other;
  spawnSend(b, kCall, &trial);
  pumpUntil([&] { return androidSender_->calls == 6; });
  // The block has run out, but the trial is still held in the sender, and until its result is
  // known the breaker admits no one else.
  EXPECT_EQ(run(d_->Send({}, b, kCall)).Err, errAppBackoff);
  androidSender_->Release();
  pumpUntil([&] { return trial.has_value(); });
  EXPECT_FALSE(trial->Err);
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 0);
  EXPECT_EQ(d_->Sizes().breakers, 0u);  // closed again: nothing left to remember
}

TEST_F(PushTest, RetryAfterAndThrottles) {
  Start(2, 8);
  auto b = Binding(android_, "b1");
  // The sender captures this by reference, so assigning to it changes the next answer without
  // installing a new function.
  Result next;
  androidSender_->answer = [&](const Target&, const Event&) { return next; };
  // A first failure with Retry-After 3600 s blocks for the cap of 600 s.
  next = {.StatusCode = 503, .RetryAfter = 3600s, .Err = base::Error::New("later")};
  // One failure is far below the five that open a breaker; here it is the Retry-After alone that
  // blocks the app.
  run(d_->Send({}, b, kCall));
  clk_->Advance(600s - 1ns);
  EXPECT_EQ(run(d_->Send({}, b, kCall)).Err, errAppBackoff);
  clk_->Advance(1ns);
  next = {.StatusCode = 200};
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);

  // A throttled device backs off 1 s, 2 s, 4 s; the app is not touched.
  next = {.StatusCode = 429, .DeviceThrottled = true, .Err = base::Error::New("too many")};
  // In each round the first push reaches the provider and is throttled, the second is refused by
  // the device's back-off, and the clock then moves exactly to its end. The wait doubles from
  // kFirstThrottle: 1 s, 2 s, 4 s.
  for (auto step : {1s, 2s, 4s}) {
    run(d_->Send({}, b, kCall));
    Result r = run(d_->Send({}, b, kCall));
    EXPECT_EQ(r.Err.Text(), "push: device in backoff");
    // The device's error has its own text but wraps errAppBackoff, so a caller that checks for the
    // latter handles both kinds of back-off.
    EXPECT_TRUE(base::Is(r.Err, errAppBackoff));
    clk_->Advance(step);
  }
  next = {.StatusCode = 200};
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(d_->Sizes().devices, 0u);

  // A transport failure of a caller who hung up changes nothing.
  next = {.Err = NewTransportError("fcm", base::ErrCanceled)};
  // Six failures would be enough to open the breaker if they counted. The context is cancelled
  // from inside the sender, so that each push is admitted first and then fails with its caller
  // gone. The function is set anew in each round because it points at that round's cancel.
  for (int i = 0; i < 6; ++i) {
    auto [ctx, cancel] = base::WithCancel({});
    androidSender_->answer = [&, c = &cancel](const Target&, const Event&) {
      (*c)();
      return next;
    };
    run(d_->Send(ctx, b, kCall));
  }
  EXPECT_EQ(d_->Sizes().breakers, 0u);
}

TEST_F(PushTest, WebBreakersNormaliseAndStayBounded) {
  Start(4, 64);
  webSender_->answer = [](const Target&, const Event&) {
    return Result{.Err = base::Errorf("webpush: push service host not allowed: %w", ErrRefused)};
  };
  // 10000 distinct hosts are more than twice kMaxBreakers, so a refused host that left an entry
  // behind would show in the sizes below.
  for (int i = 0; i < 10000; ++i) {
    auto b = Binding(web_, "w" + std::to_string(i));
    b.CallToken = "https://h" + std::to_string(i) + ".push.example/sub";
    Result r = run(d_->Send({}, b, kCall));
    ASSERT_TRUE(base::Is(r.Err, ErrRefused));
  }
  auto sizes = d_->Sizes();
  EXPECT_EQ(sizes.breakers, 0u);
  EXPECT_EQ(sizes.hostPushes, 0u);

  // One push service written three ways is one breaker.
  webSender_->answer = [](const Target&, const Event&) {
    return Result{.StatusCode = 500, .Err = base::Error::New("down")};
  };
  const char* forms[] = {"https://Push.Example.com/a", "https://push.example.com.:443/b",
                         "https://push.example.com/c"};
  // The spellings are used in the order 0, 1, 2, 0, 1. None occurs more than twice, so the five
  // failures open a breaker only if upper case, the trailing dot and the default port 443 all lead
  // to one key.
  for (int i = 0; i < 5; ++i) {
    auto b = Binding(web_, "s" + std::to_string(i));
    b.CallToken = forms[i % 3];
    run(d_->Send({}, b, kCall));
  }
  EXPECT_EQ(d_->Sizes().breakers, 1u);
  auto other = Binding(web_, "x");
  other.CallToken = "https://push.example.com:8443/d";  // another port, another service
  EXPECT_EQ(run(d_->Send({}, other, kCall)).StatusCode, 500);
  auto same = Binding(web_, "y");
  same.CallToken = "https://PUSH.example.com./e";
  EXPECT_EQ(run(d_->Send({}, same, kCall)).Err, errAppBackoff);
  // The app has two breakers by now, one for the default port and one for 8443; forgetting the app
  // removes both.
  d_->ForgetApp("web1");
  EXPECT_EQ(d_->Sizes().breakers, 0u);
}

TEST_F(PushTest, BreakerTableStaysBoundedAndForgetsIdleBreakers) {
  Start(2, 8);
  // An open breaker, blocked for 600 s.
  Result next{.StatusCode = 503, .Err = base::Error::New("down")};
  androidSender_->answer = [&](const Target&, const Event&) { return next; };
  auto a = Binding(android_, "a");
  for (int i = 0; i < 4; ++i) run(d_->Send({}, a, kCall));
  // Retry-After is added only to the fifth failure. On the first it would block the app at once,
  // the following pushes would be refused without a result, and the count would never reach 5.
  next.RetryAfter = 600s;
  run(d_->Send({}, a, kCall));
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 1);

  // Push services that cannot be reached, one per subscription: the table stops at its bound,
  // the least recently updated closed breakers making room, never the blocked one.
  webSender_->answer = [](const Target&, const Event&) {
    return Result{.Err = NewTransportError("webpush", base::Error::New("could not resolve"))};
  };
  // One failure for each host leaves a closed breaker with something to remember, and 100 more
  // hosts than the table holds force it to make room.
  for (size_t i = 0; i < Dispatcher::kMaxBreakers + 100; ++i) {
    auto b = Binding(web_, "w" + std::to_string(i));
    b.CallToken = "https://h" + std::to_string(i) + ".push.example/sub";
    ASSERT_TRUE(base::As<TransportError>(run(d_->Send({}, b, kCall)).Err));
  }
  EXPECT_EQ(d_->Sizes().breakers, Dispatcher::kMaxBreakers);
  EXPECT_EQ(run(d_->Send({}, a, kCall)).Err, errAppBackoff);

  // Idle for the expiry, the closed ones go, even with no push to sweep them (a scrape of the
  // open count does); the open one stays while it is blocked, and goes once it could close.
  clk_->Advance(Dispatcher::kBreakerIdle);
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 1);
  EXPECT_EQ(d_->Sizes().breakers, 1u);
  // Brings the total to 600 s, the end of the block. The breaker has been idle long enough
  // already, so the next sweep can drop it without a trial having run.
  clk_->Advance(600s - Dispatcher::kBreakerIdle);
  EXPECT_EQ(d_->OpenBreakers(model::Provider::kFCM), 0);
  EXPECT_EQ(d_->Sizes().breakers, 0u);
}

TEST_F(PushTest, WebConcurrencyLimitPerService) {
  webSender_->hold = true;
  Start(2, 8);  // a limit of 1
  auto a = Binding(web_, "a");
  a.CallToken = "https://one.example/a";
  std::optional<Result> first, elsewhere;
  spawnSend(a, kCall, &first);
  pumpUntil([&] { return webSender_->calls == 1; });
  auto a2 = Binding(web_, "a2");
  a2.CallToken = "https://one.example/b";
  // A second worker is free, but the held push uses up the one place of this service, so the push
  // is refused at once with the back-off error instead of waiting.
  EXPECT_EQ(run(d_->Send({}, a2, kCall)).Err, errAppBackoff);
  // Opened before the next push because the same fake sender would hold that one too.
  webSender_->Release();
  auto b = Binding(web_, "b");
  b.CallToken = "https://two.example/a";
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  pumpUntil([&] { return first.has_value(); });
  EXPECT_EQ(d_->Sizes().hostPushes, 0u);
}

TEST_F(PushTest, CredentialsLoadOnceAndForgetDuringLoad) {
  Start(2, 8);
  auto b = Binding(android_, "b1");
  store_->holdTenant = true;
  std::optional<Result> r1, r2;
  spawnSend(b, kCall, &r1);
  spawnSend(Binding(android_, "b2"), kCall, &r2);
  // The read is counted before the gate, so 1 means the first load is now held there. The settling
  // that follows gives a second load the chance to appear, if there were one.
  pumpUntil([&] { return store_->tenantReads == 1; });
  settle();
  EXPECT_EQ(store_->tenantReads, 1);  // the second push joined the first one's load
  store_->holdTenant = false;
  store_->tenantGate->Set();
  pumpUntil([&] { return r1.has_value() && r2.has_value(); });
  EXPECT_FALSE(r1->Err);
  EXPECT_FALSE(r2->Err);
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(store_->tenantReads, 1);  // cached

  // ForgetApp while a load runs: the waiting push uses what was loaded, nothing is cached.
  d_->ForgetApp("and1");
  store_->holdTenant = true;
  store_->tenantGate.emplace();
  std::optional<Result> r3;
  spawnSend(b, kCall, &r3);
  pumpUntil([&] { return store_->tenantReads == 2; });
  // Raises the app's generation while the load is held, which makes its result too old to cache;
  // the push that waits for it still gets it.
  d_->ForgetApp("and1");
  store_->holdTenant = false;
  store_->tenantGate->Set();
  pumpUntil([&] { return r3.has_value(); });
  EXPECT_FALSE(r3->Err);
  EXPECT_EQ(d_->Sizes().creds, 0u);
  // Nothing was cached, so this push makes the third read. Its entry is the one whose lifetime is
  // measured below.
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(store_->tenantReads, 3);

  // A cache entry serves 10 minutes from the read of the push that loaded it.
  clk_->Advance(10min - 1ns);
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(store_->tenantReads, 3);
  // The entry is used up to one nanosecond before its 10 minutes are over and is loaded again at
  // exactly 10 minutes.
  clk_->Advance(1ns);
  EXPECT_FALSE(run(d_->Send({}, b, kCall)).Err);
  EXPECT_EQ(store_->tenantReads, 4);
}

TEST_F(PushTest, CredentialsFailuresAndCallerLeaving) {
  Start(2, 8);
  // A sealed field that does not open fails every push of the app with its text.
  model::App bad{.ID = "bad",
                 .TenantID = "t1",
                 .Platform = model::Platform::kAndroid,
                 .FCMServiceAccEnc = model::Bytes(40, 1)};
  ASSERT_FALSE(run(db_->CreateApp({}, bad)));
  // The tenant is read before the field fails to open, so this push accounts for the first tenant
  // read and the first event.
  Result r = run(d_->Send({}, Binding(bad, "b"), kCall));
  EXPECT_TRUE(r.Err.Text().starts_with("push: decrypt fcm service account: secrets: decrypt"))
      << r.Err.Text();
  EXPECT_EQ(androidSender_->calls, 0);

  // A caller that leaves during the load gets its cause; the load still fills the cache.
  store_->holdTenant = true;
  auto [ctx, cancel] = base::WithCancel({});
  std::optional<Result> left;
  spawnSend(Binding(android_, "b1"), kCall, &left, ctx);
  // The second read is the held load of "and1"; the first belonged to the failed push above.
  pumpUntil([&] { return store_->tenantReads == 2; });
  cancel();
  pumpUntil([&] { return left.has_value(); });
  EXPECT_EQ(left->Err, base::ErrCanceled);
  // The worker's own answer, which nobody reads any more, is in the push event.
  pumpUntil([&] { return recorder_->events.size() == 2; });
  EXPECT_EQ(recorder_->events[1].Error, "push: load credentials: context canceled");
  store_->holdTenant = false;
  store_->tenantGate->Set();
  // The load runs apart from the caller that asked for it, so it finishes and fills the cache
  // after that caller has gone. The push that follows needs no further read.
  pumpUntil([&] { return d_->Sizes().creds == 1; });
  EXPECT_FALSE(run(d_->Send({}, Binding(android_, "b1"), kCall)).Err);
  EXPECT_EQ(store_->tenantReads, 2);
}

TEST_F(PushTest, WorkerSurvivesPanic) {
  Start(1, 4);
  androidSender_->answer = [](const Target&, const Event&) -> Result {
    throw std::runtime_error("boom tok-b1");
  };
  // The exception's text contains the call token; the caller gets errInternal and none of that
  // text. With a single worker, the success of the next push shows that the worker's loop went on.
  Result r = run(d_->Send({}, Binding(android_, "b1"), kCall));
  EXPECT_EQ(r.Err, errInternal);
  androidSender_->answer = [](const Target&, const Event&) { return Result{.StatusCode = 200}; };
  EXPECT_FALSE(run(d_->Send({}, Binding(android_, "b1"), kCall)).Err);
}

// Many callers on several threads, pushes of three providers, ForgetApp and a stop racing
// with the last pushes: every caller gets an answer and nothing is left running.
TEST(DispatcherThreads, ConcurrentPushesAndStop) {
  TempDir dir;
  base::testing::RunCoro(
      [](std::string path) -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto clk = clock::NewRealClock(ex);
        auto db = store::sqlite::DB::Open(path, clk);
        EXPECT_TRUE(db.has_value());
        auto vault = secrets::NewVault(kMaster);
        model::Tenant t{.ID = "t1", .Name = "one", .DataKey = *vault.NewDataKey("t1")};
        EXPECT_FALSE(co_await (*db)->CreateTenantWithAPIKey({}, t, {1}));
        model::App apps[] = {
            {.ID = "i", .TenantID = "t1", .Platform = model::Platform::kIOS},
            {.ID = "a", .TenantID = "t1", .Platform = model::Platform::kAndroid},
            {.ID = "w", .TenantID = "t1", .Platform = model::Platform::kWeb},
        };
        for (auto& a : apps) EXPECT_FALSE(co_await (*db)->CreateApp({}, a));
        // Senders that fail half the time, so breakers and throttles move as well.
        class Flaky final : public Sender {
         public:
          awaitable<Result> Send(base::Context, const Credentials&, const Target& t,
                                 const Event&) override {
            // Odd calls succeed. Of the even ones, 2 and 6 give 503, 4 gives a plain 429 and 8 a
            // 429 that throttles the device. The counter is atomic because workers of three queues
            // call this one sender from several threads.
            int n = ++calls_;
            if (n % 2) co_return Result{.StatusCode = 200};
            co_return Result{.StatusCode = n % 4 ? 503 : 429,
                             .DeviceThrottled = n % 8 == 0,
                             .Err = base::Error::New("flaky " + t.CallToken)};
          }

         private:
          std::atomic<int> calls_{0};
        };
        auto sender = std::make_shared<Flaky>();
        // Without a recorder each event is stored as it happens, and without a jitter function the
        // dispatcher draws from its own source, so both paths run under several threads here.
        auto d = NewDispatcher({.Executor = ex,
                                .Store = *db,
                                .Vault = vault,
                                .Clock = clk,
                                .IOS = sender,
                                .Android = sender,
                                .Web = sender,
                                .Workers = 2,
                                .QueueSize = 8});
        EXPECT_TRUE(d.has_value());
        std::atomic<int> answered{0};
        base::TaskGroup g(ex);
        // 300 pushes meet queues of 8 places, so many calls may be refused or held off by
        // breakers. The test asks for an answer to each push, not for its success.
        for (int i = 0; i < 300; ++i) {
          g.Go([](std::shared_ptr<Dispatcher> d, const model::App* app, int i,
                  std::atomic<int>* answered) -> awaitable<base::Error> {
            model::Binding b{.Key = "b" + std::to_string(i % 20),
                             .TenantID = "t1",
                             .AppID = app->ID,
                             .Platform = app->Platform,
                             .Provider = model::Provider::kFCM,
                             .CallToken = "https://s" + std::to_string(i % 3) + ".example/x"};
            // Happens for i = 0, 50, 100, 150, 200 and 250, which is twice for each of the three
            // apps, while other pushes of the same app may be loading credentials or updating
            // breakers.
            if (i % 50 == 0) d->ForgetApp(app->ID);
            Event e{.Type = i % 3 ? model::EventType::kCall : model::EventType::kRefresh};
            Result r = co_await d->Send({}, b, e);
            // The sender puts the token into its error text, so finding it here means that
            // redaction was missed; the error ends up as the result of the group's Wait.
            if (r.Err.Text().find(b.CallToken) != std::string::npos) {
              co_return base::Error::New("token in error text");
            }
            ++*answered;
            co_return base::Error();
          }(*d, &apps[i % 3], i, &answered));
        }
        // The tasks hold pointers to apps and answered, which are locals of this coroutine;
        // waiting for the group keeps them valid until the last task is done.
        EXPECT_FALSE(co_await g.Wait());
        EXPECT_EQ(answered.load(), 300);
        EXPECT_FALSE(co_await (*d)->Stop({}));
        // Each place taken at a web push service has been given back, whether the push succeeded,
        // failed or was refused.
        EXPECT_EQ((*d)->Sizes().hostPushes, 0u);
        (void)(*db)->Close();
      }(dir.File("zuv.db")),
      {.threads = 4});
}

// ---- Event writer and trimmer ----

TEST_F(PushTest, WriterBatchesAndDrains) {
  auto writer = std::make_shared<EventWriter>(store_, clk_, telemetry::Metrics{});
  // Queued before the writer runs, so its first look finds more than one full batch.
  for (int i = 0; i < 300; ++i) {
    writer->Enqueue(
        {.TenantID = "t1", .BindingKey = "b" + std::to_string(i), .Type = model::EventType::kCall});
  }
  EXPECT_EQ(writer->Len(), 300u);
  auto [ctx, cancel] = base::WithCancel({});
  bool done = false;
  base::Spawn(io_.get_executor(), writer->Run(ctx), [&](std::exception_ptr) { done = true; });
  // 256 events make a full batch and are written without waiting. The other 44 are short of one
  // and stay queued until the clock has moved on by a second.
  pumpUntil([&] { return store_->batches.size() == 1; });
  EXPECT_EQ(store_->batches, std::vector<size_t>{256});
  settle();
  EXPECT_EQ(store_->batches.size(), 1u);  // the rest waits for its second
  clk_->Advance(1s);
  pumpUntil([&] { return store_->batches.size() == 2; });
  EXPECT_EQ(store_->batches[1], 44u);

  // At the end, what is queued is written in batches within the drain.
  for (int i = 0; i < 600; ++i) writer->Enqueue({.TenantID = "t1", .BindingKey = "late"});
  settle();
  cancel();
  pumpUntil([&] { return done; });
  size_t total = 0;
  for (size_t n : store_->batches) total += n;
  EXPECT_EQ(total, 900u);
  auto stored = run(db_->ListPushEvents({}, "t1", 1000));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 900u);
  // After the drain nothing is kept for a writer that is gone.
  writer->Enqueue({.TenantID = "t1"});
  // An event offered after the drain is dropped, so the queue cannot grow with nobody left to
  // empty it.
  EXPECT_EQ(writer->Len(), 0u);
}

TEST_F(PushTest, EventsRecordedWhileTheWriterDrainsAreWritten) {
  auto writer = std::make_shared<EventWriter>(store_, clk_, telemetry::Metrics{});
  for (int i = 0; i < 300; ++i) writer->Enqueue({.TenantID = "t1", .BindingKey = "queued"});
  // The last pushes of the shut-down record while the drain writes its first batch.
  store_->onBatch = [&] {
    // Sizes are noted after the write, so this holds for the first batch alone and the late events
    // are added once.
    if (store_->batches.size() == 0) {
      for (int i = 0; i < 20; ++i) writer->Enqueue({.TenantID = "t1", .BindingKey = "late"});
    }
  };
  auto [ctx, cancel] = base::WithCancel({});
  // Cancelled before the writer starts, so it goes straight to its drain.
  cancel();
  bool done = false;
  base::Spawn(io_.get_executor(), writer->Run(ctx), [&](std::exception_ptr) { done = true; });
  pumpUntil([&] { return done; });
  // The hook refers to the local writer, while the store lives on until the fixture ends.
  store_->onBatch = nullptr;
  // After the first 256, 44 events are left and 20 came in during that write, so the second batch
  // has 64.
  EXPECT_EQ(store_->batches, (std::vector<size_t>{256, 64}));
  auto stored = run(db_->ListPushEvents({}, "t1", 1000));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 320u);
}

TEST_F(PushTest, TrimmerDeletesInSteps) {
  std::vector<model::PushEvent> old;
  // 2500 rows take two full steps of 1000 and a last one of 500, with creation times more than 24
  // hours before the fake clock's now.
  for (int i = 0; i < 2500; ++i) {
    old.push_back({.TenantID = "t1",
                   .BindingKey = "b",
                   .CreatedAt = model::Time(std::chrono::seconds(1000))});
  }
  ASSERT_FALSE(run(db_->AddPushEvents({}, old)));
  store_->batches.clear();
  auto trimmer = NewTrimmer(store_, clk_, 24h);
  EXPECT_EQ(run(trimmer.TrimOnce({})), 2500);
  EXPECT_EQ(store_->deletes, (std::vector<int64_t>{1000, 1000, 500}));
  store_->deletes.clear();
  EXPECT_EQ(run(trimmer.TrimOnce({})), 0);
  // With nothing left to trim, one statement still runs and finds 0 rows.
  EXPECT_EQ(store_->deletes, std::vector<int64_t>{0});
  // A cancelled trimmer stops before its next statement.
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  store_->deletes.clear();
  EXPECT_EQ(run(trimmer.TrimOnce(ctx)), 0);
  EXPECT_TRUE(store_->deletes.empty());
}

}  // namespace
}  // namespace zuv::push

#include "base/async/io_threads.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/resume.h"
#include "base/async/spawn.h"
#include "base/sync.h"

namespace asio = boost::asio;

namespace base {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 10ms;       // the watcher's interval, and its probe's
// The interval while io runs on its fewest threads and they are mostly idle: a wake-up and a
// probe every 10 ms cost an idle gateway a few percent of a core, and the rules above only
// add threads to a busy io. A load that jumps is seen at the next tick, at most this late.
constexpr auto kQuietTick = 50ms;
constexpr double kQuiet = 0.25;    // busy below this, on the fewest threads: kQuietTick
constexpr auto kProbeLate = 20ms;  // a probe not run after this lets a thread join
constexpr auto kSlice = 100ms;     // a joined thread looks at leave requests this often
constexpr auto kWindow = 1s;       // the span of the leave decision
constexpr double kBusy = 0.85;     // above, on average over about 200 ms: a thread joins
constexpr double kSmooth = 0.05;   // the weight of one tick in that average
constexpr double kFits = 0.6;      // a joined thread leaves when the others would be this busy

int64_t cpuNanos(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct IoThreads::State {
  asio::io_context& io;
  IoThreadsOptions o;
  std::atomic<int> running{0};  // the threads in a run of io

  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int tickets GUARDED_BY(mu) = 0;  // joins granted and not yet taken
  int leaves GUARDED_BY(mu) = 0;   // leaves asked and not yet taken
  std::exception_ptr failed GUARDED_BY(mu);
  struct Slot {
    bool active = false;
    clockid_t cpu{};
    int64_t last = -1;  // the CPU time at the last tick; -1 before the first
  };
  std::vector<Slot> slots GUARDED_BY(mu);

  State(asio::io_context& io, IoThreadsOptions o)
      : io(io), o(o), slots(static_cast<size_t>(o.max)) {}

  void enter(size_t i) {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    MutexLock lk(mu);
    slots[i] = Slot{true, id, -1};
    running.fetch_add(1, std::memory_order_relaxed);
  }
  void leave(size_t i) {
    MutexLock lk(mu);
    slots[i].active = false;
    running.fetch_sub(1, std::memory_order_relaxed);
  }

  // Runs f (a run of io) until it returns; an escaped exception is logged and f runs again
  // (survive), or stops io and is kept for Run. False when io's run has ended for good.
  template <class F>
  bool guarded(F&& f) {
    for (;;) {
      try {
        f();
        return !io.stopped();
      } catch (...) {
        if (!o.survive) {
          {
            MutexLock lk(mu);
            if (!failed) failed = std::current_exception();
          }
          io.stop();
          return false;
        }
        ReportEscapedException(std::current_exception(), "io thread");
      }
    }
  }

  void fixed(size_t i) {
    enter(i);
    guarded([&] { io.run(); });
    leave(i);
  }

  void elastic(size_t i) {
    for (;;) {
      {
        MutexLock lk(mu);
        cv.Wait(lk, [&]() REQUIRES(mu) { return done || tickets > 0; });
        if (done) return;
        --tickets;
      }
      enter(i);
      bool more = true;
      for (;;) {
        more = guarded([&] { io.run_for(kSlice); });
        if (!more) break;
        MutexLock lk(mu);
        if (leaves > 0) {
          --leaves;
          break;
        }
      }
      leave(i);
      if (!more) return;
    }
  }

  void watch() {
    // The probe handler's state, shared with the handler (which may outlive this run).
    struct ProbeState {
      std::atomic<bool> pending{false};
      std::atomic<bool> late{false};
      Steady::time_point postedAt;  // written before the post, read by the handler
    };
    auto probe = std::make_shared<ProbeState>();
    bool probeCounted = false;
    double busyAvg = 0;  // the io threads' busy share, smoothed over about 200 ms
    int64_t windowBusy = 0;   // CPU time of the io threads over the window
    int64_t windowSpan = 0;   // their running time over it
    int64_t windowElapsed = 0;
    Steady::time_point last = Steady::now();
    Steady::duration tick = kTick;
    MutexLock lk(mu);
    while (!cv.WaitFor(lk, tick, [&]() REQUIRES(mu) { return done; })) {
      auto now = Steady::now();
      int64_t span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
      last = now;
      int n = 0;
      int64_t busy = 0;
      bool fresh = false;
      for (auto& s : slots) {
        if (!s.active) continue;
        int64_t t = cpuNanos(s.cpu);
        if (s.last < 0) {
          fresh = true;
        } else {
          busy += t - s.last;
          ++n;
        }
        s.last = t;
      }
      int live = running.load(std::memory_order_relaxed);
      // Busy threads: the backlog may be in the sockets' queues, which the probe cannot see.
      if (n > 0 && span > 0) {
        double util = static_cast<double>(busy) / (static_cast<double>(n) * span);
        // The weight of a tick by its length, so that the average spans the same time at
        // either interval.
        double w = std::min(1.0, kSmooth * static_cast<double>(span) /
                                     static_cast<double>(
                                         std::chrono::nanoseconds(kTick).count()));
        busyAvg += w * (std::min(util, 1.0) - busyAvg);
      }
      tick = live <= o.min && busyAvg < kQuiet && !probeCounted ? kQuietTick : kTick;
      bool want = busyAvg > kBusy;
      // The probe: posted from here, run by whichever io thread is free; late, it waited
      // behind other handlers (or behind one that blocks).
      if (probe->pending.load(std::memory_order_acquire)) {
        if (!probeCounted && now - probe->postedAt > kProbeLate) {
          want = true;
          probeCounted = true;
        }
      } else {
        if (probe->late.exchange(false, std::memory_order_relaxed) && !probeCounted) want = true;
        probe->postedAt = now;
        probe->pending.store(true, std::memory_order_relaxed);
        probeCounted = false;
        asio::post(io, [probe] {
          probe->late.store(Steady::now() - probe->postedAt > kProbeLate,
                            std::memory_order_relaxed);
          probe->pending.store(false, std::memory_order_release);
        });
      }
      if (want && tickets == 0 && live + tickets < o.max) {
        ++tickets;
        busyAvg = kBusy * (live / (live + 1.0));  // the load as spread over one more
        windowBusy = windowSpan = windowElapsed = 0;
        cv.NotifyAll();
        continue;
      }
      if (fresh) {  // a thread just joined: it stays at least a window
        windowBusy = windowSpan = windowElapsed = 0;
        continue;
      }
      windowBusy += busy;
      windowSpan += n * span;
      windowElapsed += span;
      if (windowElapsed < std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count()) {
        continue;
      }
      // What the threads did over the window, spread over one thread fewer.
      if (live > o.min && leaves == 0 && n > 1 &&
          static_cast<double>(windowBusy) <
              kFits * static_cast<double>(windowSpan) * (n - 1) / n) {
        ++leaves;
      }
      windowBusy = windowSpan = windowElapsed = 0;
    }
  }
};

IoThreads::IoThreads(asio::io_context& io, IoThreadsOptions opts) {
  opts.min = std::max(opts.min, 1);
  opts.max = std::max(opts.max, opts.min);
  UseWorkerInbox(io);
  s_ = std::make_unique<State>(io, opts);
}

IoThreads::~IoThreads() = default;

int IoThreads::Running() const { return s_->running.load(std::memory_order_relaxed); }

void IoThreads::Run() {
  State& s = *s_;
  std::vector<std::thread> threads;
  for (int i = 1; i < s.o.min; ++i) threads.emplace_back([&s, i] { s.fixed(size_t(i)); });
  for (int i = s.o.min; i < s.o.max; ++i) threads.emplace_back([&s, i] { s.elastic(size_t(i)); });
  std::thread watcher;
  if (s.o.max > s.o.min) watcher = std::thread([&s] { s.watch(); });
  s.fixed(0);
  {
    MutexLock lk(s.mu);
    s.done = true;
  }
  s.cv.NotifyAll();
  for (auto& t : threads) t.join();
  if (watcher.joinable()) watcher.join();
  std::exception_ptr failed;
  {
    MutexLock lk(s.mu);
    failed = s.failed;
  }
  if (failed) std::rethrow_exception(failed);
}

void RunIoThreads(asio::io_context& io, IoThreadsOptions opts) { IoThreads(io, opts).Run(); }

}  // namespace base

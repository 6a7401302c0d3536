#pragma once

// Running an io_context on as few threads as its load needs.
//
// With a fixed set of threads, asio's scheduler hands each queued handler to an idle thread
// and wakes one (a futex wake, a context switch) whenever a thread takes a handler while
// others are queued. Measured with a SIP relay over UDP at 2,000 calls/s (release, this
// project's SIPp load run, steady state): 8 threads cost 1,950-2,800 relayed calls per
// CPU-second, 2 threads 3,370, one thread 4,360: half the CPU went to waking and switching.
// One thread, though, caps the highest rate and is stalled by any long handler.
//
// IoThreads runs io on `min` threads always, and lets up to `max - min` more join while
// handlers wait in its queue or the running threads are nearly always busy, and leave once the
// load fits fewer again. Every 10 ms (every 50 ms while io runs on `min` threads that are
// busy less than a quarter of the time) a watcher thread
// - posts a probe handler (when the last one has run): a probe that waited more than 20 ms
//   behind other handlers (or behind one that blocks) lets one more thread join;
// - reads the CPU time of the running io threads: when they were busy more than 85 % of the
//   time on average over about 200 ms (a backlog the probe cannot see, in the sockets' own
//   queues), one more joins; when over a second what they did would have kept one thread
//   fewer below 60 % busy, the newest joined one leaves (at most one a second; a thread that
//   joined stays at least a second).
// A joined thread runs io in slices of 100 ms and looks at the leave requests between them.
// Measured on the same relay (up to 8 threads, min 1): 4,620-4,960 relayed calls per
// CPU-second at 2,000 calls/s; the highest rates with no failed call as with 8 fixed threads
// (UDP relay 4,000-5,000 calls/s, relay over one TCP connection 8,000, UAS over UDP 8,000).
// Short bursts are no reason to join: they keep one thread busy for a few milliseconds
// without a handler waiting long, and threads joined for them (a rule of "busy over 80 % of
// 10 ms", or a 5 ms probe) spread the steady load again: 2,800-3,800. Without the busy rule
// a relay over one TCP connection stayed on one thread and dropped datagrams at 6,000 calls/s.
//
//   asio::io_context io;
//   ... start the tasks ...
//   base::RunIoThreads(io, {.max = 8});  // returns once io's run has ended on every thread

#include <boost/asio/io_context.hpp>
#include <memory>

namespace base {

struct IoThreadsOptions {
  int min = 1;  // threads that always run io (the calling thread is one)
  int max = 1;  // threads that may run io at once
  // An exception that escapes a handler is logged ("io thread") and the thread runs on;
  // otherwise the first one stops io and is thrown from Run once every thread has ended.
  bool survive = false;
};

class IoThreads {
 public:
  // max below min counts as min; min below 1 as 1.
  IoThreads(boost::asio::io_context& io, IoThreadsOptions opts);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads();

  // Runs io on the calling thread and on up to max - 1 more (min - 1 of them always), until
  // io.run() has returned on all of them (io stopped or ran out of work). Once only.
  void Run();
  // The threads that run io now.
  int Running() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// IoThreads(io, opts).Run().
void RunIoThreads(boost::asio::io_context& io, IoThreadsOptions opts);

}  // namespace base

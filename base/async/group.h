#pragma once

// Groups of tasks: WaitGroup (a counter to wait on), TaskScope (every task a component
// starts, cancelled by its Close/Stop and awaited before it is destroyed) and TaskGroup (the
// other language's errgroup: the first failure cancels the group's context).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/async/wait.h"
#include "base/error.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative) to the counter; at zero every waiter is released. A counter
  // below zero is a programmer error (Panic).
  void Add(long n);
  void Done() { Add(-1); }
  // Waits until the counter is zero, or ctx ends (its error).
  boost::asio::awaitable<Error> Wait(Context ctx);
  long Count() const;

 private:
  mutable Mutex mu_;
  long n_ GUARDED_BY(mu_) = 0;
  async_internal::WaitQueue waiters_ GUARDED_BY(mu_);
};

// The work of one component. Spawn counts every task, Enter every piece of work that is not a
// task of the scope (a request handler its caller runs, a callback); Close ends the scope's
// context and refuses new work; Wait awaits the work's end. The owner awaits Wait before it
// is destroyed (work must not outlive what it uses). A Stop that lets what is in flight finish
// before it ends the rest is Refuse, Wait(ctx), then Close.
class TaskScope {
  struct State;

 public:
  // One counted piece of work: Wait awaits it until the entry is destroyed or reset. Empty
  // (false) when the scope refused it.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept = default;
    Entry& operator=(Entry&& o) noexcept;
    ~Entry() { Reset(); }
    explicit operator bool() const { return st_ != nullptr; }
    // Leaves the scope now.
    void Reset();

   private:
    friend class TaskScope;
    explicit Entry(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit TaskScope(Context parent = Context());
  // Closes the scope. Tasks still running keep the scope's state alive, and that is logged.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // The scope's context: ends with the parent or at Close. Hand it to the tasks.
  const Context& ctx() const;

  // Runs task on StrandOf(ex) (see base::Spawn). False, and the task is dropped unstarted,
  // once the scope refuses work (Refuse, Close).
  bool Spawn(const Executor& ex, boost::asio::awaitable<void> task);

  // Counts the caller's work until the entry goes; an empty entry once the scope refuses work.
  [[nodiscard]] Entry Enter();

  // Refuses new tasks and entries; the scope's context goes on.
  void Refuse();
  // Refuse was called (or Close).
  bool Refusing() const;

  // Ends the scope's context (with the cause, if given) and refuses new work.
  void Close(Error cause = Error());
  bool Closed() const;

  // Waits until every task has ended and every entry has gone, or ctx ends (its error).
  boost::asio::awaitable<Error> Wait(Context ctx = Context());

  // Tasks running and entries held.
  long Running() const;

 private:
  std::shared_ptr<State> st_;
};

// The other language's errgroup. Tasks return an Error; the first failure (an error, or an
// exception escaping a task) is kept and cancels the group's context with that error as its
// cause. With a limit, at most that many tasks run at once; the others wait their turn.
class TaskGroup {
 public:
  explicit TaskGroup(const Executor& ex, Context parent = Context(), size_t limit = 0);
  // Cancels the group's context. Tasks still running keep the group's state alive.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& ctx() const;

  // Starts task on a fresh strand. Never refused; with a limit it waits for a free place
  // (without regard to the context: the task itself sees the context's end).
  void Go(boost::asio::awaitable<Error> task);

  // Waits until every task has ended, cancels the group's context and gives the first error.
  boost::asio::awaitable<Error> Wait();

 private:
  struct State;
  static boost::asio::awaitable<void> run(std::shared_ptr<State> st,
                                          boost::asio::awaitable<Error> task);
  std::shared_ptr<State> st_;
};

}  // namespace base

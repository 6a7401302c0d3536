/*
 * Starts coroutines on strands, counts the live ones per execution context and reports the
 * exceptions that escape them. Spawn raises the count and passes the task to co_spawn; the
 * completion handler reports an escaped exception, runs the caller's done and only then lowers the
 * count. The counter is an asio service owned by the context, so LiveTasks reads the one Spawn
 * changes. The escape hook is a single atomic pointer shared by the whole process.
 */
#include "base/async/spawn.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/panic.h"
#include "base/log/log.h"

namespace asio = boost::asio;

namespace base {
namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// Counts the live tasks of one execution context.
class TaskCounter : public asio::execution_context::service {
 public:
  using key_type = TaskCounter;
  static inline asio::execution_context::id id;
  explicit TaskCounter(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::atomic<size_t> live{0};

 private:
  void shutdown() override {}
};

}  // namespace

bool IsStrand(const Executor& ex) {
  return ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr;
}

Executor NewStrand(const Executor& ex) {
  // Unwraps a strand to its inner executor. A bare io_context executor is passed on by its
  // concrete type, so the result is an IoStrand and not a strand over any_io_executor.
  if (const auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<AnyStrand>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*e);
  return asio::make_strand(ex);
}

Executor StrandOf(const Executor& ex) { return IsStrand(ex) ? ex : NewStrand(ex); }

void LogEscapedException(const std::exception_ptr& e, const char* where) {
  log::Logger l = log::Default();
  if (!l.Enabled(log::Level::Error)) return;  // symbolizing the stack is slow
  l.Error(where,
          {log::String("exception", ExceptionText(e)), log::String("stack", ExceptionStack(e))});
}

namespace {
std::atomic<EscapeHook> escapeHook{nullptr};
}  // namespace

EscapeHook SetEscapeHook(EscapeHook hook) { return escapeHook.exchange(hook); }

void ReportEscapedException(const std::exception_ptr& e, const char* where) {
  LogEscapedException(e, where);
  // Loaded once, so a concurrent swap to null cannot come between the test and the call.
  if (EscapeHook h = escapeHook.load()) h(e, where);
}

void Spawn(const Executor& ex, asio::awaitable<void> task,
           std::move_only_function<void(std::exception_ptr)> done) {
  auto& counter = asio::use_service<TaskCounter>(asio::query(ex, asio::execution::context));
  // Counted before the start, so a task that ends at once cannot take the count below zero.
  counter.live.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(StrandOf(ex), std::move(task),
                 [done = std::move(done), &counter](std::exception_ptr e) mutable {
                   if (e) ReportEscapedException(e, "task failed with an exception");
                   if (done) {
                     // Without this an exception from done would leave the handler and skip the
                     // decrement.
                     try {
                       done(e);
                     } catch (...) {
                       ReportEscapedException(std::current_exception(),
                                              "task completion failed with an exception");
                     }
                   }
                   // Pairs with the acquire load in LiveTasks: a thread that reads zero also sees
                   // what the ended tasks wrote.
                   counter.live.fetch_sub(1, std::memory_order_release);
                 });
}

size_t LiveTasks(asio::execution_context& ctx) {
  return asio::use_service<TaskCounter>(ctx).live.load(std::memory_order_acquire);
}

}  // namespace base

#pragma once

// Starting tasks. A task is a coroutine (boost::asio::awaitable) started with base::Spawn,
// which always runs it on a strand: asio's per-operation cancellation and base's waits
// assume that a task's own code never runs on two threads at once.
//
//   base::Spawn(conn->strand(), conn->ReadLoop(ctx));  // on the connection's strand
//   base::Spawn(io.get_executor(), Serve(ctx));        // on a fresh strand

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>

namespace boost::asio {
class execution_context;
}

namespace base {

using Executor = boost::asio::any_io_executor;

// True when ex is a strand (of an io_context's executor or of an any_io_executor).
bool IsStrand(const Executor& ex);

// A fresh strand over the executor beneath ex (a strand's own inner executor, so strands do
// not nest).
Executor NewStrand(const Executor& ex);

// ex when it is a strand, else a fresh strand over it.
Executor StrandOf(const Executor& ex);

// Runs task on StrandOf(ex). An exception that escapes the task is logged at error level
// with its text and stack ("task failed with an exception"), shown to the escape hook (which
// fails the test in the test trees) and goes no further. done, when
// given, runs on the task's strand once the task has ended, with the escaped exception (or
// null).
void Spawn(const Executor& ex, boost::asio::awaitable<void> task,
           std::move_only_function<void(std::exception_ptr)> done = nullptr);

// Tasks started by Spawn on this execution context (an io_context) that have not ended.
size_t LiveTasks(boost::asio::execution_context& ctx);

// Logs an escaped exception as Spawn does (for the places that recover from one on purpose:
// the SIP request handler's wrapper, the dispatcher, the router).
void LogEscapedException(const std::exception_ptr& e, const char* where);

// Sees every exception that escaped where nothing recovers it on purpose (a task, an io
// thread's handler, a callback), after it was logged. Production installs none; the test
// trees' main installs one that fails the running test, so a broken invariant cannot pass
// unnoticed.
using EscapeHook = void (*)(const std::exception_ptr& e, const char* where);
// Installs hook (nullptr for none); gives the one it replaces.
EscapeHook SetEscapeHook(EscapeHook hook);

// LogEscapedException, then the escape hook.
void ReportEscapedException(const std::exception_ptr& e, const char* where);

}  // namespace base

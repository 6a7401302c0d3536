#pragma once

// Awaiting asio operations under a context.
//
// base::use_nothrow is the completion token of every asio operation we await: the results
// come back as a tuple, so an end of stream, a cancellation or a time-out is a value.
//
//   auto [ec, n] = co_await sock.async_read_some(buf, base::use_nothrow);
//
// base::Await runs one operation under a context: the context's end cancels it (the error is
// then boost::asio::error::operation_aborted; ctx.Err() tells why). The operation is given as
// a deferred operation:
//
//   auto [ec, n] = co_await base::Await(ctx, sock.async_read_some(buf, boost::asio::deferred));
//   if (ec) co_return ctx.Err() ? ctx.Err() : base::Errorf("read: %s", ec.message());

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/async/context.h"
#include "base/async/signal_state.h"
#include "base/async/spawn.h"

namespace base {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Links a context to the operations of one task: the context's end is posted to the task's
// executor (a strand) and emitted there on slot(). Made and destroyed on that strand, one per
// wait; destroying it drops the registration on the context.
class CancelLink {
 public:
  CancelLink(const Context& ctx, const Executor& ex);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

  boost::asio::cancellation_slot slot() { return st_->sig.slot(); }

 private:
  struct State {
    boost::asio::cancellation_signal sig;
    Executor ex;
    bool active = true;  // touched on the strand only
    std::weak_ptr<State> self;
    async_internal::CallbackNode node;
  };
  std::shared_ptr<State> st_;
  std::shared_ptr<async_internal::SignalState> ctx_;  // the registration's signal, if any
};

namespace async_internal {

template <class Op>
using AwaitResult = typename decltype(std::declval<Op>()(boost::asio::bind_cancellation_slot(
    std::declval<boost::asio::cancellation_slot>(), use_nothrow)))::value_type;

template <class T>
struct LeadingErrorCode : std::false_type {};
template <class... R>
struct LeadingErrorCode<std::tuple<boost::system::error_code, R...>> : std::true_type {};

}  // namespace async_internal

// Awaits op (a deferred asio operation) under ctx: ctx's end cancels it. When ctx has already
// ended and the operation reports an error code, it is not started at all and reports
// operation_aborted.
template <class Op>
boost::asio::awaitable<async_internal::AwaitResult<Op>> Await(Context ctx, Op op) {
  using R = async_internal::AwaitResult<Op>;
  if constexpr (async_internal::LeadingErrorCode<R>::value) {
    if (ctx.Err()) {
      R r{};
      std::get<0>(r) = boost::asio::error::operation_aborted;
      co_return r;
    }
  }
  CancelLink link(ctx, co_await boost::asio::this_coro::executor);
  co_return co_await std::move(op)(boost::asio::bind_cancellation_slot(link.slot(), use_nothrow));
}

}  // namespace base

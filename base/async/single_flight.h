#pragma once

// SingleFlight<K, V>: concurrent calls for one key share one run of the function and its
// result. The run is a task of its own, so a caller whose context ends leaves with the
// context's error while the run goes on for the others. fn must own what it uses (it may
// outlive its caller).
//
//   base::SingleFlight<std::string, ConnPtr> dials;
//   auto c = co_await dials.Do(ctx, key, [=]() -> boost::asio::awaitable<base::Result<ConnPtr>> {
//     co_return co_await Dial(dialCtx, addr);
//   });

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/async/context.h"
#include "base/async/panic.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SingleFlight {
 public:
  using Fn = std::function<boost::asio::awaitable<Result<V>>()>;

  SingleFlight() : st_(std::make_shared<Shared>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs fn, or joins the run already going for key, and gives its result; ctx's error when
  // ctx ends first. An exception escaping fn is logged (see base::Spawn) and every caller
  // gets an error.
  boost::asio::awaitable<Result<V>> Do(Context ctx, K key, Fn fn) {
    auto st = st_;
    std::shared_ptr<Call> call;
    bool start = false;
    {
      MutexLock lk(st->mu);
      auto& c = st->calls[key];
      if (!c) {
        c = std::make_shared<Call>();
        start = true;
      }
      call = c;
    }
    if (start) {
      base::Spawn(NewStrand(co_await boost::asio::this_coro::executor),
                  run(st, std::move(key), call, std::move(fn)));
    }
    if (Error e = co_await call->done.Wait(std::move(ctx))) co_return Unexpected(e);
    co_return *call->result;
  }

  // Later calls for key start a new run instead of joining the one going.
  void Forget(const K& key) {
    MutexLock lk(st_->mu);
    st_->calls.erase(key);
  }

  // Keys with a run going.
  size_t Size() const {
    MutexLock lk(st_->mu);
    return st_->calls.size();
  }

 private:
  struct Call {
    Event done;
    std::optional<Result<V>> result;  // set before done
  };
  struct Shared {
    mutable Mutex mu;
    std::unordered_map<K, std::shared_ptr<Call>, Hash, Eq> calls GUARDED_BY(mu);
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> st, K key,
                                          std::shared_ptr<Call> call, Fn fn) {
    std::exception_ptr ep;
    try {
      call->result.emplace(co_await fn());
    } catch (...) {
      ep = std::current_exception();
      call->result.emplace(Unexpected(
          Error::New("single flight: call failed with an exception: " + ExceptionText(ep))));
    }
    {
      MutexLock lk(st->mu);
      auto it = st->calls.find(key);
      if (it != st->calls.end() && it->second == call) st->calls.erase(it);
    }
    call->done.Set();
    if (ep) std::rethrow_exception(ep);  // for Spawn to log
  }

  std::shared_ptr<Shared> st_;
};

}  // namespace base

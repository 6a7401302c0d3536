#pragma once

// A store call as an awaitable: the work runs as a Job on a pool thread, and the result is
// delivered on the awaiting task's executor. The call ends early with its context's error:
// at once while the job is queued (the job is then skipped), or by interrupting the
// job's statements while it runs (the job then rolls back and reports the context's error).

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/async/context.h"
#include "base/error.h"
#include "zuv/store/sqlite/internal.h"
#include "zuv/store/sqlite/pool.h"

namespace zuv::store::sqlite::internal {

// A result on its way to its caller: post(ex) posts the caller's handler to ex.
struct Delivery {
  boost::asio::any_io_executor ex;
  std::move_only_function<void(const boost::asio::any_io_executor&)> post;
};
// Set on a pool thread while it completes a group of jobs: the results are collected here
// and then posted to each io_context at once (one wake-up for the group, not one each).
inline thread_local std::vector<Delivery>* collected = nullptr;
// The completion group hooks of the pools (db.cc).
void beginDeliveries();
void endDeliveries();

// R from an error: base::Error itself, or a base::Result holding it.
template <class R>
R resultOf(base::Error err) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return err;
  } else {
    return base::Unexpected(std::move(err));
  }
}

template <class R>
class CallJob final : public Job, public std::enable_shared_from_this<CallJob<R>> {
 public:
  using Fn = std::move_only_function<R(Conn&)>;
  // Runs on the awaiting task's executor with the result, before the task resumes: writes
  // what the call returns into the caller's records.
  using After = std::move_only_function<void(R&)>;

  CallJob(std::string op, Fn fn, After after, bool small)
      : Job(small), op_(std::move(op)), fn_(std::move(fn)), after_(std::move(after)) {}

  void Run(Conn& db) override {
    bool inBatch = db.InTransaction();
    try {
      result_.emplace(fn_(db));
    } catch (const std::exception& e) {
      result_.emplace(resultOf<R>(
          base::Error::New("sqlite: " + op_ + ": exception: " + std::string(e.what()))));
    } catch (...) {
      result_.emplace(resultOf<R>(base::Error::New("sqlite: " + op_ + ": exception")));
    }
    if (!inBatch) db.Rollback();  // a job that leaves its transaction open failed on the way
  }

  void Complete() override { deliver(std::move(*result_)); }

  void Abandon(base::Error why) override { deliver(resultOf<R>(wrap(op_, why))); }

  template <class Handler>
  void Start(Pool& pool, const base::Context& ctx, Handler&& handler) {
    auto self = this->shared_from_this();
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // The result is posted from a pool thread. The handler does not resume the task (nor let
    // the io_context run out of work) before that thread has left post and dropped its
    // copies of the executor, which may be the last ones keeping the executor's state.
    deliver_ = [self, ex = std::optional(ex), slot, work = boost::asio::make_work_guard(ex),
                h = std::forward<Handler>(handler)](R r) mutable {
      auto posted = std::make_shared<std::atomic<bool>>(collected != nullptr);
      auto resume = [self = std::move(self), slot, work = std::move(work), h = std::move(h),
                     r = std::move(r), posted]() mutable {
        while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
        if (slot.is_connected()) slot.clear();
        self->unregister();
        if (self->after_) self->after_(r);
        std::move(h)(std::move(r));
      };
      if (collected != nullptr) {
        collected->push_back(
            Delivery{boost::asio::any_io_executor(std::move(*ex)),
                     [resume = std::move(resume)](const boost::asio::any_io_executor& e) mutable {
                       boost::asio::post(e, std::move(resume));
                     }});
        ex.reset();
        return;
      }
      boost::asio::post(*ex, std::move(resume));
      ex.reset();
      posted->store(true, std::memory_order_release);
    };
    if (base::Error err = ctx.Err()) {
      Cancel(err);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<CallJob>(self)](boost::asio::cancellation_type) {
        if (auto job = weak.lock()) job->Cancel(base::ErrCanceled);
      });
    }
    base::Registration reg = ctx.Done().OnSet([weak = std::weak_ptr<CallJob>(self), ctx] {
      if (auto job = weak.lock()) job->Cancel(ctx.Err());
    });
    {
      std::lock_guard lock(regMu_);
      if (!unregistered_) reg_.emplace(std::move(reg));
    }
    pool.Submit(std::move(self));  // reg, if not kept, unregisters here
  }

 private:
  void deliver(R r) {
    auto d = std::move(deliver_);  // drops the job's reference to itself
    d(std::move(r));
  }

  // Ends the context registration, on the awaiting task's executor.
  void unregister() {
    std::optional<base::Registration> reg;
    {
      std::lock_guard lock(regMu_);
      unregistered_ = true;
      reg.swap(reg_);
    }
    if (reg) reg->Reset();
  }

  std::string op_;
  Fn fn_;
  After after_;
  std::optional<R> result_;
  std::move_only_function<void(R)> deliver_;
  std::mutex regMu_;
  bool unregistered_ = false;
  std::optional<base::Registration> reg_;
};

// Whether a write is one statement outside a transaction of its own, which the writer may
// commit together with others (see Job).
enum class Size { kLarge, kSmall };

// Runs fn(conn) on one of pool's threads under ctx; failures of the call itself (the
// context's end, a closed database) are wrapped with op. after, when given, runs on the
// awaiting task's executor with the result before the task resumes.
template <class R>
boost::asio::awaitable<R> call(Pool& pool, const base::Context& ctx, std::string op,
                               typename CallJob<R>::Fn fn,
                               typename CallJob<R>::After after = nullptr,
                               Size size = Size::kLarge) {
  auto job = std::make_shared<CallJob<R>>(std::move(op), std::move(fn), std::move(after),
                                          size == Size::kSmall);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&pool](auto handler, std::shared_ptr<CallJob<R>> job, base::Context ctx) {
        job->Start(pool, ctx, std::move(handler));
      },
      boost::asio::use_awaitable, std::move(job), ctx);
}

// An awaitable that gives value at once (on the awaiting task's executor), for answers the
// store gives without touching the database.
template <class R>
boost::asio::awaitable<R> ready(R value) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, R value) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
          std::move(h)(std::move(v));
        });
      },
      boost::asio::use_awaitable, std::move(value));
}

}  // namespace zuv::store::sqlite::internal

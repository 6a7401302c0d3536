#pragma once

// A store call as an awaitable: the work runs as a Job on a pool thread, and the caller
// resumes on its own executor. The call ends early with its context's error: at once while
// the job is queued (the job then never runs), or by interrupting the job's statements while
// it runs (the job then rolls back and reports the context's error).

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "zuv/store/sqlite/internal.h"
#include "zuv/store/sqlite/pool.h"

namespace zuv::store::sqlite::internal {

// R from an error: base::Error itself, or a base::Result holding it.
template <class R>
R resultOf(base::Error err) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return err;
  } else {
    return base::Unexpected(std::move(err));
  }
}

// "sqlite: " + op + ": exception: " + what the current exception says.
base::Error exceptionError(std::string_view op);

template <class R>
class CallJob final : public Job {
 public:
  using Fn = std::move_only_function<R(Conn&)>;

  CallJob(const char* op, Fn fn, bool small) : Job(small), op_(op), fn_(std::move(fn)) {}

  void Run(Conn& db) override {
    bool inBatch = db.InTransaction();
    try {
      result.emplace(fn_(db));
    } catch (...) {
      result.emplace(resultOf<R>(exceptionError(op_)));
    }
    if (!inBatch) db.Rollback();  // a job that leaves its transaction open failed on the way
  }

  base::Error Outcome() const override {
    if (!result) return {};
    if constexpr (std::is_same_v<R, base::Error>) {
      return *result;
    } else {
      return result->has_value() ? base::Error() : result->error();
    }
  }

  std::optional<R> result;

 private:
  const char* op_;
  Fn fn_;
};

// Whether a write is one statement outside a transaction of its own, which the writer may
// commit together with others (see Job).
enum class Size { kLarge, kSmall };

// Runs fn(conn) on one of pool's threads under ctx; failures of the call itself (the
// context's end, a closed database) are wrapped with op. after, when given, runs on the
// awaiting task's executor with the result before the task resumes.
template <class R>
boost::asio::awaitable<R> call(Pool& pool, base::Context ctx, const char* op,
                               typename CallJob<R>::Fn fn,
                               std::move_only_function<void(R&)> after = nullptr,
                               Size size = Size::kLarge) {
  CallJob<R> job(op, std::move(fn), size == Size::kSmall);
  if (base::Error err = co_await pool.Run(std::move(ctx), job)) {
    co_return resultOf<R>(wrap(op, err));
  }
  if (after) after(*job.result);
  co_return std::move(*job.result);
}

// An awaitable that gives value at once, for answers the store gives without a pool thread.
template <class R>
boost::asio::awaitable<R> ready(R value) {
  co_return value;
}

// The answer of a read served from memory (see Tables): ctx's error when it has ended, else
// a copy of rec, or ErrNotFound wrapped with op when there is none.
template <class T>
base::Result<T> answerNow(const base::Context& ctx, const char* op, const T* rec) {
  if (base::Error err = ctx.Err()) return base::Unexpected(wrap(op, err));
  if (rec == nullptr) return base::Unexpected(wrap(op, queries::ErrNoRows));
  return *rec;
}

template <class T>
boost::asio::awaitable<base::Result<T>> answer(const base::Context& ctx, const char* op,
                                               const T* rec) {
  return ready(answerNow(ctx, op, rec));
}

template <class T>
boost::asio::awaitable<base::Result<std::vector<T>>> answer(const base::Context& ctx,
                                                            const char* op, std::vector<T> list) {
  using R = base::Result<std::vector<T>>;
  if (base::Error err = ctx.Err()) return ready(R(base::Unexpected(wrap(op, err))));
  return ready(R(std::move(list)));
}

}  // namespace zuv::store::sqlite::internal

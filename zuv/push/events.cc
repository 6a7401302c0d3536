#include "zuv/push/events.h"

#include <utility>

namespace zuv::push {

namespace {

base::log::Logger orDefault(base::log::Logger l) {
  return l.handler() ? std::move(l) : base::log::Default();
}

}  // namespace

EventWriter::EventWriter(std::shared_ptr<EventStore> store, std::shared_ptr<clock::Clock> clk,
                         telemetry::Metrics metrics, base::log::Logger log)
    : store_(std::move(store)),
      clock_(std::move(clk)),
      metrics_(std::move(metrics)),
      log_(orDefault(std::move(log))) {}

void EventWriter::Enqueue(model::PushEvent e) {
  base::Error err = queue_.TrySend(std::move(e));
  if (!err) return;
  // Closed: the final drain is over, and nothing will write the event any more.
  metrics_.CountDroppedPushEvents(base::Is(err, base::ErrClosed) ? "shutdown" : "queue_full", 1);
}

boost::asio::awaitable<void> EventWriter::Record(base::Context, model::PushEvent e) {
  Enqueue(std::move(e));
  co_return;
}

boost::asio::awaitable<void> EventWriter::Run(base::Context ctx) {
  std::vector<model::PushEvent> batch;
  batch.reserve(kBatch);
  for (;;) {
    // The batch is due when this window ends, or when it is full.
    auto [window, cancel] = clock::WithTimeout(ctx, *clock_, kBatchWait);
    while (batch.size() < kBatch) {
      auto e = co_await queue_.Receive(window);
      if (e) {
        batch.push_back(std::move(*e));
        continue;
      }
      if (ctx.Err()) {
        cancel();
        co_await drain(batch);
        co_return;
      }
      break;  // the window is over
    }
    cancel();
    co_await write(base::Context(), batch);
  }
}

boost::asio::awaitable<void> EventWriter::write(const base::Context& ctx,
                                                std::vector<model::PushEvent>& batch) {
  if (batch.empty()) co_return;
  auto n = batch.size();
  if (ctx.Err()) {
    metrics_.CountDroppedPushEvents("shutdown", n);
    batch.clear();
    co_return;
  }
  base::Error err;
  {
    auto [wctx, cancel] = clock::WithTimeout(ctx, *clock_, kWriteTimeout);
    err = co_await store_->AddPushEvents(wctx, batch);
  }
  if (err) {
    const char* reason = ctx.Err() ? "shutdown" : "store_error";
    log_.Error("push events not stored",
               {base::log::Int("count", static_cast<int64_t>(n)),
                base::log::String("reason", reason), base::log::Err(err)});
    metrics_.CountDroppedPushEvents(reason, n);
  }
  batch.clear();  // never written twice, never retried
}

boost::asio::awaitable<void> EventWriter::drain(std::vector<model::PushEvent>& batch) {
  auto [dctx, cancel] = clock::WithTimeout(base::Context(), *clock_, kDrainBudget);
  // The last pushes of the shut-down may still record while a batch is written: the queue
  // stays open until it is found empty with nothing left to write. Closing it then makes
  // every later Record a counted drop, and what slipped in meanwhile is still taken. Once
  // the budget is over, writes drop at once, so the loop ends however fast events come.
  bool closed = false;
  for (;;) {
    auto e = queue_.TryReceive();
    if (e) {
      batch.push_back(std::move(*e));
      if (batch.size() == kBatch) co_await write(dctx, batch);
      continue;
    }
    if (closed) break;
    if (!batch.empty() && !dctx.Err()) {
      co_await write(dctx, batch);
      continue;
    }
    queue_.Close();
    closed = true;
  }
  co_await write(dctx, batch);
}

boost::asio::awaitable<void> StoreRecorder::Record(base::Context ctx, model::PushEvent e) {
  auto [sctx, cancel] =
      clock::WithTimeout(base::WithoutCancel(ctx), *clock_, EventWriter::kWriteTimeout);
  if (base::Error err = co_await store_->AddPushEvent(sctx, e)) {
    log_.Error("push event not stored",
               {base::log::String("binding", e.BindingKey), base::log::Err(err)});
  }
}

Trimmer NewTrimmer(std::shared_ptr<TrimStore> store, std::shared_ptr<clock::Clock> clk,
                   clock::Duration retention, base::log::Logger log) {
  return Trimmer(std::move(store), std::move(clk), retention, orDefault(std::move(log)));
}

boost::asio::awaitable<int64_t> Trimmer::TrimOnce(base::Context ctx) {
  model::Time cutoff = clock_->Now().Add(-retention_);
  int64_t total = 0;
  while (!ctx.Err()) {
    auto n = co_await store_->DeletePushEventsBefore(ctx, cutoff, kDeleteLimit);
    if (!n) {
      log_.Error("push events not trimmed", {base::log::Err(n.error())});
      break;
    }
    total += *n;
    if (*n < kDeleteLimit) break;
  }
  if (total > 0) ZUV_LOG_DEBUG(log_, "push events trimmed", base::log::Int("count", total));
  co_return total;
}

boost::asio::awaitable<void> Trimmer::Run(base::Context ctx) {
  for (;;) {
    co_await TrimOnce(ctx);
    if (co_await clock::Sleep(ctx, *clock_, kInterval)) co_return;
  }
}

}  // namespace zuv::push

#pragma once

// Push events: the recorder the dispatcher hands each push event to, the EventWriter that
// queues them without ever blocking a push and stores them in batches from one task, and
// the Trimmer that deletes the ones older than the retention.
//
//   auto writer = std::make_shared<push::EventWriter>(db, clk, metrics);
//   base::Spawn(ex, writer->Run(writerCtx));   // ends after its drain, once writerCtx ends
//   auto trimmer = push::NewTrimmer(db, clk, 30 * 24h);
//   base::Spawn(ex, trimmer.Run(ctx));

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/log/log.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/store/views.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::push {

using EventStore = store::EventStore;
using TrimStore = store::TrimStore;

// Receives the push event of every push attempt.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual boost::asio::awaitable<void> Record(base::Context ctx, model::PushEvent e) = 0;
};

class EventWriter final : public EventRecorder {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  static constexpr size_t kBatch = 256;
  static constexpr clock::Duration kBatchWait = std::chrono::seconds(1);
  static constexpr clock::Duration kWriteTimeout = std::chrono::seconds(5);
  static constexpr clock::Duration kDrainBudget = std::chrono::seconds(15);

  // An absent logger means the default one.
  EventWriter(std::shared_ptr<EventStore> store, std::shared_ptr<clock::Clock> clk,
              telemetry::Metrics metrics, base::log::Logger log = {});

  // Queues e without waiting; a full queue drops it ("queue_full"), and so does a writer
  // whose final drain is over ("shutdown"). ctx is not used.
  boost::asio::awaitable<void> Record(base::Context ctx, model::PushEvent e) override;
  // The same, as a plain call.
  void Enqueue(model::PushEvent e);
  size_t Len() const { return queue_.Len(); }

  // Writes batches of up to 256 events, or what came within 1 s, until ctx ends; then drains
  // the queue within 15 s of its own, events recorded meanwhile included, and returns. Run
  // once.
  boost::asio::awaitable<void> Run(base::Context ctx);

 private:
  boost::asio::awaitable<void> write(const base::Context& ctx,
                                     std::vector<model::PushEvent>& batch);
  boost::asio::awaitable<void> drain(std::vector<model::PushEvent>& batch);

  std::shared_ptr<EventStore> store_;
  std::shared_ptr<clock::Clock> clock_;
  telemetry::Metrics metrics_;
  base::log::Logger log_;
  base::Chan<model::PushEvent> queue_{kQueueCapacity};
};

// Stores each event at once, under the push's context without its cancellation, for 5 s.
class StoreRecorder final : public EventRecorder {
 public:
  StoreRecorder(std::shared_ptr<store::DispatchStore> store, std::shared_ptr<clock::Clock> clk,
                base::log::Logger log)
      : store_(std::move(store)), clock_(std::move(clk)), log_(std::move(log)) {}
  boost::asio::awaitable<void> Record(base::Context ctx, model::PushEvent e) override;

 private:
  std::shared_ptr<store::DispatchStore> store_;
  std::shared_ptr<clock::Clock> clock_;
  base::log::Logger log_;
};

class Trimmer {
 public:
  static constexpr clock::Duration kInterval = std::chrono::minutes(5);
  static constexpr int64_t kDeleteLimit = 1000;

  Trimmer(std::shared_ptr<TrimStore> store, std::shared_ptr<clock::Clock> clk,
          clock::Duration retention, base::log::Logger log)
      : store_(std::move(store)),
        clock_(std::move(clk)),
        retention_(retention),
        log_(std::move(log)) {}

  // Trims at once, then every 5 minutes, until ctx ends.
  boost::asio::awaitable<void> Run(base::Context ctx);
  // One trim: deletes in statements of 1000 until fewer are deleted; gives the total.
  boost::asio::awaitable<int64_t> TrimOnce(base::Context ctx);

 private:
  std::shared_ptr<TrimStore> store_;
  std::shared_ptr<clock::Clock> clock_;
  clock::Duration retention_;
  base::log::Logger log_;
};

// An absent logger means the default one.
Trimmer NewTrimmer(std::shared_ptr<TrimStore> store, std::shared_ptr<clock::Clock> clk,
                   clock::Duration retention, base::log::Logger log = {});

}  // namespace zuv::push

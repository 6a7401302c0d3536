#pragma once

// The push dispatcher as the push benchmarks set it up: a file store with one tenant and one
// app, the push events going through the event writer.

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>

#include "base/log/log.h"
#include "bench/bench_env.h"
#include "zuv/clock/clock.h"
#include "zuv/push/dispatcher.h"
#include "zuv/push/events.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/sqlite/db.h"

namespace bench {

// The push dispatcher on two io threads over a file store that holds tenant "t1" and the app
// "a1" that app() fills in (given the vault and the tenant's data key, to seal its secrets);
// its events go through the event writer.
class Dispatch {
 public:
  using AppFn = std::function<void(zuv::model::App&, const zuv::secrets::Vault&,
                                   const zuv::model::Bytes& dataKey)>;
  // Makes the dispatcher's sender, once the store and the clock are there.
  using SenderFn = std::function<std::shared_ptr<zuv::push::Sender>()>;

  Dispatch()
      : clk_(zuv::clock::NewRealClock(io_.executor())), vault_(zuv::secrets::NewVault(kMaster)) {}
  ~Dispatch() { Stop(); }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Opens the store, adds the tenant and the app, and starts the event writer and the
  // dispatcher with `workers` workers.
  void Start(int workers, const AppFn& app, const SenderFn& sender) {
    auto db = zuv::store::sqlite::DB::Open((io_.dir() / "zuv.db").string(), clk_);
    if (!db) throw std::runtime_error(db.error().Text());
    db_ = *db;
    writer_ = std::make_shared<zuv::push::EventWriter>(db_, clk_, zuv::telemetry::Metrics{},
                                                       base::log::Discard());
    run(1, [&](int) -> boost::asio::awaitable<void> {
      zuv::model::Tenant t{.ID = "t1", .Name = "bench", .DataKey = *vault_.NewDataKey("t1")};
      (void)co_await db_->CreateTenantWithAPIKey({}, t, {1, 2, 3});
      zuv::model::App a{.ID = "a1", .TenantID = "t1"};
      app(a, vault_, t.DataKey);
      (void)co_await db_->CreateApp({}, a);
    });
    base::Spawn(io_.executor(), writer_->Run(writerCtx_.ctx),
                [this](std::exception_ptr) { writerDone_.set_value(); });
    auto s = sender();
    auto d = zuv::push::NewDispatcher({.Executor = io_.executor(),
                                       .Store = db_,
                                       .Vault = vault_,
                                       .Clock = clk_,
                                       .IOS = s,
                                       .Android = s,
                                       .Events = writer_,
                                       .Logger = base::log::Discard(),
                                       .Workers = workers,
                                       .QueueSize = 4096});
    if (!d) throw std::runtime_error(d.error().Text());
    d_ = *d;
  }

  // Stops the dispatcher and the event writer, closes the store and joins the threads; a
  // second call does nothing.
  void Stop() {
    if (d_) run(1, [&](int) -> boost::asio::awaitable<void> { (void)co_await d_->Stop({}); });
    if (writer_) {
      writerCtx_.cancel();
      writerDone_.get_future().wait();
      writer_.reset();
    }
    d_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    io_.join();
  }

  template <class Body>
  void run(int tasks, Body body) {
    io_.run(tasks, std::move(body));
  }

  const std::filesystem::path& dir() const { return io_.dir(); }
  const std::shared_ptr<zuv::clock::Clock>& clock() const { return clk_; }

  std::shared_ptr<zuv::push::Dispatcher> d_;

 private:
  static constexpr std::array<uint8_t, 32> kMaster{9};

  IO io_{2};
  std::shared_ptr<zuv::clock::Clock> clk_;
  zuv::secrets::Vault vault_;
  std::shared_ptr<zuv::store::sqlite::DB> db_;
  std::shared_ptr<zuv::push::EventWriter> writer_;
  base::ContextWithCancel writerCtx_ = base::WithCancel({});
  std::promise<void> writerDone_;
};

}  // namespace bench

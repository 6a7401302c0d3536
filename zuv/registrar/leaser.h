#pragma once

// The background work of managed registration: the Leaser renews the gateway's own
// registrations at PBXs (with back-off after failures, removal after repeated refusals, and
// retirement of bindings nobody can reach); the Purger removes managed bindings whose device
// has been silent too long.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/group.h"
#include "zuv/registrar/leaser_index.h"
#include "zuv/registrar/registrar.h"

namespace zuv::registrar {

inline const base::Error errUserGone = base::Error::New("registrar: the binding's user is gone");

// d/2 plus a uniform draw from [0, d/2].
clock::Duration randomJitter(clock::Duration d);
// 30 s doubled per failure after the first, 600 s once it reached 300 s.
clock::Duration leaseBackoff(int n);

class Leaser final : public Renewer, public std::enable_shared_from_this<Leaser> {
 public:
  struct Private {};
  Leaser(Private, std::shared_ptr<Registrar> reg, std::shared_ptr<clock::Clock> clk,
         base::log::Logger log, int perScan);
  ~Leaser() override;

  // A scan at once, then one 5 s after each scan returned, until ctx ends; then waits for the
  // renewals the scans started.
  boost::asio::awaitable<void> Run(base::Context ctx);
  // One pass; returns once the renewals are started.
  boost::asio::awaitable<void> ScanOnce(base::Context ctx);
  // Renews the leases of the bindings at once, in a background task of the registrar.
  void renewNow(std::vector<model::Binding> bs) override;
  // Waits for the tasks the scans started.
  boost::asio::awaitable<void> wait();

  boost::asio::awaitable<void> renew(base::Context ctx, std::string key, model::Binding b);

  std::function<clock::Duration(clock::Duration)> jitter = randomJitter;

 private:
  using UpstreamTable = std::map<std::string, std::optional<model::Upstream>, std::less<>>;
  using CountTable = std::map<std::string, int, std::less<>>;
  // How many managed bindings a scan reads from the cache at a time; it yields between.
  static constexpr size_t kSlice = 1024;
  struct LeaseInputResult {
    upstream::LeaseInput in;
    base::Error err;
  };
  enum class Verdict { keep, remove, forget };

  boost::asio::awaitable<std::optional<std::string>> leaseKeyOf(base::Context ctx,
                                                                UpstreamTable& ups,
                                                                const model::Binding& b);
  // The upstream of the pass's table, read on first use; null when it could not be read.
  boost::asio::awaitable<const model::Upstream*> upstreamOf(base::Context ctx, UpstreamTable& ups,
                                                            std::string_view id);
  // Files r in the due index: fileNow when that needs no wait (its upstream read in this
  // pass, its key at hand), file in any case.
  bool fileNow(const UpstreamTable& ups, const Record::Ref& r, clock::Time now);
  boost::asio::awaitable<void> file(base::Context ctx, UpstreamTable& ups, const Record::Ref& r,
                                    clock::Time now);
  boost::asio::awaitable<LeaseInputResult> leaseInput(base::Context ctx, const model::Binding& b);
  boost::asio::awaitable<void> settle(base::Context ctx, const base::log::Logger& l,
                                      const std::string& key, const model::Binding& b,
                                      base::Result<int64_t> granted, upstream::LeaseInput in);
  bool retryLater(const std::string& key, bool refused);
  boost::asio::awaitable<bool> renewed(base::Context ctx, const model::Binding& b, clock::Time now,
                                       int64_t granted, const upstream::LeaseInput& in);
  boost::asio::awaitable<void> drop(base::Context ctx, const model::Binding& b, bool unlease,
                                    const upstream::LeaseInput& in);
  // Whether a managed binding now holds the lease key (at an upstream this pass read; one it
  // did not read counts as holding it).
  bool isLive(const UpstreamTable& ups, std::string_view key) const;
  boost::asio::awaitable<TextSet> sweepStale(base::Context ctx, UpstreamTable& ups,
                                             const std::function<bool(std::string_view)>& live,
                                             CountTable& counts);
  boost::asio::awaitable<void> unleaseStale(base::Context ctx, std::string key, model::Binding b);
  void start(const base::Executor& ex, boost::asio::awaitable<void> task);

  const std::shared_ptr<Registrar> reg_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const int perScan_;
  base::WaitGroup wg_;

  // What the last complete prune saw. While no managed binding has left the cache or moved,
  // no key has entered the lease book or the Forwarder's table, every upstream registers as
  // it did, and that prune left nothing for later (no rejected key in flight, no registration
  // of the other mode kept or being removed), every key it kept is still held and a prune
  // would find nothing: the scan then skips it. Only the scans (one at a time) touch it.
  struct PruneMark {
    uint64_t leaves = 0, added = 0, made = 0;
    std::map<std::string, bool, std::less<>> perUser;  // by upstream ID
    bool settled = false;
    bool operator==(const PruneMark&) const = default;
  };
  std::optional<PruneMark> pruned_;
  // The due index and what feeds it from the cache, made by the first scan.
  std::unique_ptr<LeaseIndex> index_;
  std::shared_ptr<LeaseWatcher> watcher_;
  // fileNow's last per-user key, of prevUser_'s user, and its due time.
  std::string userKey_;
  Record::Ref prevUser_;
  std::optional<clock::Time> prevNext_;
};

// The renewals per second of 0 or less fail with "registrar: the renewals per second are
// required". Publishes the Leaser in the registrar.
base::Result<std::shared_ptr<Leaser>> NewLeaser(std::shared_ptr<Registrar> reg,
                                                std::shared_ptr<clock::Clock> clk,
                                                std::optional<base::log::Logger> log,
                                                int renewalsPerSecond);

class Purger {
 public:
  Purger(std::shared_ptr<Registrar> reg, std::shared_ptr<clock::Clock> clk, base::log::Logger log,
         clock::Duration window)
      : reg_(std::move(reg)), clock_(std::move(clk)), log_(std::move(log)), window_(window) {}

  // Purges at once, then an hour after each pass, until ctx ends.
  boost::asio::awaitable<void> Run(base::Context ctx);
  boost::asio::awaitable<void> PurgeOnce(base::Context ctx);

 private:
  const std::shared_ptr<Registrar> reg_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const clock::Duration window_;
};

std::shared_ptr<Purger> NewPurger(std::shared_ptr<Registrar> reg, std::shared_ptr<clock::Clock> clk,
                                  std::optional<base::log::Logger> log, clock::Duration window);

}  // namespace zuv::registrar

#pragma once

// Which network sources belong to which upstream: the IP prefixes each upstream may send
// requests from, loaded from the store and reloaded by the checks once a minute old (at
// once after invalidate). Until the first load succeeds every check answers false.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/async/single_flight.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/store/views.h"

namespace zuv::router {

using Store = store::RouterStore;

// Parses CIDR texts into masked prefixes, skipping every entry that does not parse (a plain
// address without a length among them).
std::vector<base::netip::Prefix> parsePrefixes(const std::vector<std::string>& cidrs);

class AllowList : public std::enable_shared_from_this<AllowList> {
 public:
  using Prefixes = std::vector<base::netip::Prefix>;
  using Lists = std::unordered_map<std::string, Prefixes>;

  // base is the parent of every load's deadline.
  AllowList(std::shared_ptr<Store> store, std::shared_ptr<clock::Clock> clk, base::log::Logger log,
            base::Context base);

  // The source ("host:port", or a bare host) lies in some upstream's prefixes.
  boost::asio::awaitable<bool> fromAnyUpstream(std::string source);
  // The source lies in the prefixes of that upstream.
  boost::asio::awaitable<bool> fromUpstream(std::string upstreamID, std::string source);
  // fromAnyUpstream without a wait, for a check made before a request has a transaction: the
  // answer by the lists in force, or none when they are not loaded or due for a reload (the
  // waiting check then loads them).
  std::optional<bool> fromAnyUpstreamNow(std::string_view source) const;
  // fromUpstream without a wait, in the same way.
  std::optional<bool> fromUpstreamNow(const std::string& upstreamID, std::string_view source) const;
  // The host is the upstream's own host, or an IP literal in the upstream's prefixes that is
  // none of this machine's (loopback, unspecified, an interface's) and no link-local or
  // multicast address: however broad its prefixes, an app reaches nothing else through them.
  boost::asio::awaitable<bool> within(model::Upstream up, std::string host);

  // The next check reloads the lists (once a load has succeeded).
  void invalidate();
  // Replaces every upstream's lists by these prefixes (unparsable entries skipped), for good.
  void setOverride(const std::vector<std::string>& cidrs);

 private:
  // The lists in force: the override when set, else the map by upstream (none before the
  // first successful load).
  struct InForce {
    std::shared_ptr<const Prefixes> override;
    std::shared_ptr<const Lists> byUpstream;
  };

  boost::asio::awaitable<InForce> current();
  // The lists in force when current would not wait (loaded and not due for a reload).
  std::optional<InForce> currentNow() const;
  boost::asio::awaitable<base::Result<std::shared_ptr<const Lists>>> load();
  InForce inForceLocked() const REQUIRES(mu_) { return {override_, byUpstream_}; }

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<clock::Clock> clock_;
  const base::log::Logger log_;
  const base::Context base_;
  base::SingleFlight<std::string, std::shared_ptr<const Lists>> loads_;

  mutable base::Mutex mu_;
  std::shared_ptr<const Lists> byUpstream_ GUARDED_BY(mu_);
  // None: no attempt yet, or invalidated.
  std::optional<clock::Time> attempt_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool reloading_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const Prefixes> override_ GUARDED_BY(mu_);
};

}  // namespace zuv::router

/*
 * Decides whether a network source belongs to an upstream, and whether a host may be followed as a
 * next hop, from prefix lists held in memory. The waiting checks get their lists from current,
 * which loads them when missing or due; the Now variants use currentNow and give no answer where a
 * load would be needed. The mutex guards only the pointers and flags and is never held across a
 * load. Lists are replaced whole and not edited, so a check keeps a consistent snapshot while a
 * reload swaps them. An override goes before the loaded lists.
 */
#include "zuv/router/allow.h"

#include <algorithm>

#include "base/netip/hostport.h"
#include "zuv/router/relay.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

using namespace std::chrono_literals;
using base::netip::Addr;
using base::netip::Prefix;

constexpr auto kLoadTimeout = 5s;
// Measured from the start of the last reload, or the end of the first load, whether or not a
// reload succeeded.
constexpr auto kMaxAge = 60s;
constexpr auto kFirstRetry = 1s;

bool containsAddr(const std::vector<Prefix>& prefixes, const Addr& a) {
  return std::ranges::any_of(prefixes, [&](const Prefix& p) { return p.Contains(a); });
}

// An address no app's request is sent to, whatever prefixes its upstream lists: the machine's
// own services (loopback, the unspecified address, any address of its interfaces, which the
// gateway's listeners are on), and what is no single peer (link-local, multicast).
bool neverANextHop(const Addr& addr) {
  Addr a = addr.Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) return true;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] == 169 && b[1] == 254) return true;  // link-local
    // The top four bits cover 224 to 239: 239 & 0xf0 is 224, while 240 & 0xf0 is 240.
    if ((b[0] & 0xf0) == 224) return true;        // multicast
  } else {
    auto b = a.As16();
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local unicast
    if (b[0] == 0xff) return true;                           // multicast
  }
  return isLocalAddr(a);
}

}  // namespace

std::vector<Prefix> parsePrefixes(const std::vector<std::string>& cidrs) {
  std::vector<Prefix> out;
  out.reserve(cidrs.size());
  for (const auto& c : cidrs) {
    if (auto p = base::netip::ParsePrefix(c)) out.push_back(*p);
  }
  return out;
}

AllowList::AllowList(std::shared_ptr<Store> store, std::shared_ptr<clock::Clock> clk,
                     base::log::Logger log, base::Context base)
    : store_(std::move(store)),
      clock_(std::move(clk)),
      log_(std::move(log)),
      base_(std::move(base)) {}

boost::asio::awaitable<base::Result<std::shared_ptr<const AllowList::Lists>>> AllowList::load() {
  auto [ctx, cancel] = clock::WithTimeout(base_, *clock_, kLoadTimeout);
  auto ups = co_await store_->AllUpstreams(ctx);
  if (!ups) {
    log_.Error("load upstream allow-list", {base::log::Err(ups.error())});
    co_return base::Unexpected(ups.error());
  }
  auto lists = std::make_shared<Lists>();
  for (const auto& up : *ups) {
    // Tests the configured texts, not what parsed: an upstream listing only "junk" gets an empty
    // list and admits nothing, with no fallback to its host.
    if (!up.InviteSourceCIDRs.empty()) {
      (*lists)[up.ID] = parsePrefixes(up.InviteSourceCIDRs);
      continue;
    }
    // A host name is never resolved: such an upstream admits no source.
    auto a = base::netip::ParseAddr(up.Host);
    if (!a) continue;
    Addr host = a->Unmap().WithZone("");
    (*lists)[up.ID] = {base::netip::PrefixFrom(host, host.BitLen())};
  }
  co_return std::shared_ptr<const Lists>(std::move(lists));
}

boost::asio::awaitable<AllowList::InForce> AllowList::current() {
  clock::Time now = clock_->Now();
  bool reload = false;
  {
    base::MutexLock lk(mu_);
    if (override_) co_return inForceLocked();
    if (loaded_) {
      if (reloading_ || (attempt_ && now - *attempt_ < kMaxAge)) co_return inForceLocked();
      // Due: this caller reloads and waits; the others keep the old lists meanwhile.
      attempt_ = now;
      reloading_ = true;
      reload = true;
    } else if (attempt_ && now - *attempt_ < kFirstRetry) {
      co_return InForce{};
    }
  }

  if (reload) {
    auto lists = co_await load();
    base::MutexLock lk(mu_);
    // Cleared on failure too; otherwise no later caller would reload. The old lists then stay in
    // force.
    reloading_ = false;
    if (lists) byUpstream_ = *lists;
    co_return inForceLocked();
  }

  // No load has succeeded yet: one load, shared by every caller that arrives meanwhile.
  auto self = shared_from_this();
  // The captured self keeps the object alive while the shared load runs.
  auto lists = co_await loads_.Do(base_, "first", [self]() { return self->load(); });
  base::MutexLock lk(mu_);
  attempt_ = clock_->Now();
  // Each sharer arrives here with the same result. Only the first installs it, so a late one
  // cannot overwrite lists from a newer reload.
  if (lists && !loaded_) {
    byUpstream_ = *lists;
    loaded_ = true;
  }
  co_return inForceLocked();
}

boost::asio::awaitable<bool> AllowList::fromAnyUpstream(std::string source) {
  auto a = sipcore::SourceAddr(source);
  if (!a) co_return false;
  InForce in = co_await current();
  if (in.override) co_return containsAddr(*in.override, *a);
  if (!in.byUpstream) co_return false;
  co_return std::ranges::any_of(*in.byUpstream,
                                [&](const auto& kv) { return containsAddr(kv.second, *a); });
}

std::optional<AllowList::InForce> AllowList::currentNow() const {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  // Before the first successful load this gives none even during the retry pause, where current
  // answers at once with no lists.
  if (!override_ && !(loaded_ && (reloading_ || (attempt_ && now - *attempt_ < kMaxAge)))) {
    return std::nullopt;
  }
  return inForceLocked();
}

std::optional<bool> AllowList::fromUpstreamNow(const std::string& upstreamID,
                                               std::string_view source) const {
  auto in = currentNow();
  if (!in) return std::nullopt;
  auto a = sipcore::SourceAddr(source);
  if (!a) return false;
  if (in->override) return containsAddr(*in->override, *a);
  if (!in->byUpstream) return false;
  auto it = in->byUpstream->find(upstreamID);
  return it != in->byUpstream->end() && containsAddr(it->second, *a);
}

std::optional<bool> AllowList::fromAnyUpstreamNow(std::string_view source) const {
  auto now = currentNow();
  if (!now) return std::nullopt;
  InForce in = *now;
  auto a = sipcore::SourceAddr(source);
  if (!a) return false;
  if (in.override) return containsAddr(*in.override, *a);
  // The map is set here: without an override, currentNow answers only once loaded_ is true, and
  // that is set together with byUpstream_.
  return std::ranges::any_of(*in.byUpstream,
                             [&](const auto& kv) { return containsAddr(kv.second, *a); });
}

boost::asio::awaitable<bool> AllowList::fromUpstream(std::string upstreamID, std::string source) {
  auto a = sipcore::SourceAddr(source);
  if (!a) co_return false;
  InForce in = co_await current();
  if (in.override) co_return containsAddr(*in.override, *a);
  if (!in.byUpstream) co_return false;
  auto it = in.byUpstream->find(upstreamID);
  co_return it != in.byUpstream->end() && containsAddr(it->second, *a);
}

boost::asio::awaitable<bool> AllowList::within(model::Upstream up, std::string host) {
  std::string canon = model::CanonicalHost(host);
  if (canon == model::CanonicalHost(up.Host)) co_return true;
  auto a = base::netip::ParseAddr(canon);
  // Runs before the lists are consulted, so not even an override opens these addresses.
  if (!a || neverANextHop(*a)) co_return false;
  InForce in = co_await current();
  if (in.override) co_return containsAddr(*in.override, *a);
  if (!in.byUpstream) co_return false;
  auto it = in.byUpstream->find(up.ID);
  co_return it != in.byUpstream->end() && containsAddr(it->second, *a);
}

void AllowList::invalidate() {
  base::MutexLock lk(mu_);
  // Before the first success the attempt time is kept, so invalidations cannot cut short the
  // one-second retry pause.
  if (loaded_) attempt_.reset();
}

void AllowList::setOverride(const std::vector<std::string>& cidrs) {
  // Never null, even if nothing parsed: an empty override is still in force and admits nothing.
  auto p = std::make_shared<const Prefixes>(parsePrefixes(cidrs));
  base::MutexLock lk(mu_);
  override_ = std::move(p);
}

}  // namespace zuv::router

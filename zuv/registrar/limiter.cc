#include "zuv/registrar/limiter.h"

#include "base/netip/hostport.h"
#include "base/netip/netip.h"

namespace zuv::registrar {

namespace {

// The IP address of a source, an IPv4-mapped one as IPv4.
std::optional<base::netip::Addr> sourceAddr(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto a = base::netip::ParseAddr(host);
  if (!a) return std::nullopt;
  return a->Unmap();
}

}  // namespace

std::string limiterKey(std::string_view source) {
  // A text that splits as host:port is no bare address (a bare IPv4 address has no colon, a
  // bare IPv6 one more than one outside brackets, a bracketed one no port), so the split is
  // tried first: the usual source, an address with its port, is then parsed once, and no
  // failed parse of the whole text builds its error.
  std::string host;
  std::optional<base::netip::Addr> a;
  if (auto hp = base::SplitHostPort(source)) {
    host = hp->host;
    a = sourceAddr(host);
  } else {
    host = source;
    a = sourceAddr(source);
  }
  if (!a) return host;
  if (a->Is4()) return a->String();
  return base::netip::PrefixFrom(a->WithZone(""), 64).Masked().String();
}

SourceLimiter::SourceLimiter(std::shared_ptr<clock::Clock> clk, double rate)
    : clock_(std::move(clk)), rate_(rate), origin_(clock_->Now()), pruned_(origin_) {}

base::RateLimiter::TimePoint SourceLimiter::at(const clock::Time& t) const {
  return base::RateLimiter::TimePoint(t - origin_);
}

bool SourceLimiter::allow(const std::string& key) {
  if (rate_ <= 0) return true;
  clock::Time now = clock_->Now();
  auto tp = at(now);
  base::MutexLock lk(mu_);
  if (limiters_.size() >= kPruneAt && now - pruned_ >= std::chrono::seconds(1)) {
    pruned_ = now;
    for (auto it = limiters_.begin(); it != limiters_.end();) {
      if (it->second.lim.TokensAt(tp) >= kBurst) {
        seen_.erase(it->second.seen);
        it = limiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto it = limiters_.find(key);
  if (it == limiters_.end()) {
    const bool full = limiters_.size() >= kMaxSources;
    if (full) {
      limiters_.erase(seen_.front());
      seen_.pop_front();
    }
    it = limiters_.try_emplace(key, rate_).first;
    it->second.seen = seen_.insert(seen_.end(), key);
    // A source that displaces another starts with nothing to spend: otherwise more sources
    // than the table holds, taking turns, would each come back to a fresh burst and never be
    // limited at all.
    if (full) (void)it->second.lim.AllowN(tp, kBurst);
  } else {
    seen_.splice(seen_.end(), seen_, it->second.seen);
  }
  return it->second.lim.Allow(tp);
}

size_t SourceLimiter::size() const {
  base::MutexLock lk(mu_);
  return limiters_.size();
}

}  // namespace zuv::registrar

/*
 * Counts refused credentials per source, turns enough of them within a window into a ban, and
 * reads the authentication headers that decide what is a refusal. fail() is the one way into the
 * table and also does the pruning and eviction; banned() and active() compare the stored end with
 * the clock, so a ban ends without a timer. One mutex guards the map and the eviction list, which
 * must change together because each evictable entry holds its own place in the list. The header
 * functions keep no state and build on challengeParams(), whose views point into the caller's
 * string.
 */
#include "zuv/registrar/bans.h"

#include <algorithm>

#include "base/netip/netip.h"
#include "base/strings.h"
#include "zuv/registrar/limiter.h"

namespace zuv::registrar {

AuthBans::AuthBans(std::shared_ptr<clock::Clock> clk, int limit, clock::Duration window,
                   clock::Duration ban)
    : clock_(std::move(clk)), limit_(limit), window_(window), ban_(ban) {}

// A running ban is kept. Otherwise an entry is idle once its latest failure is a full window old,
// since no failure in it can then help to cause a ban.
bool AuthBans::idle(const AuthSource& s, const clock::Time& now) const {
  if (now < s.until) return false;
  return s.failures.empty() || now - s.failures.back() >= window_;
}

void AuthBans::dropLocked(std::unordered_map<std::string, AuthSource>::iterator it) {
  // The list node goes first, because the iterator to it is stored in the map entry erased next.
  if (it->second.evictable) lru_.erase(*it->second.evictable);
  keys_.erase(it);
}

FailOutcome AuthBans::fail(const std::string& key, std::string_view aor) {
  if (limit_ <= 0) return FailOutcome::counted;
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  // The sweep visits the whole table under the lock, so it waits for 1024 entries and runs at most
  // once a second.
  if (keys_.size() >= kPruneAt && now - pruned_ >= std::chrono::seconds(1)) {
    pruned_ = now;
    for (auto it = keys_.begin(); it != keys_.end();) {
      // Taken before the drop, which invalidates the current iterator but no other.
      auto next = std::next(it);
      if (idle(it->second, now)) dropLocked(it);
      it = next;
    }
  }
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kMaxSources) {
      if (lru_.empty()) {  // nothing but bans
        // The first refusal of a new source reports tableFull and later ones stillFull, until a
        // new source gets in and resets the flag.
        if (full_) return FailOutcome::stillFull;
        full_ = true;
        return FailOutcome::tableFull;
      }
      dropLocked(keys_.find(lru_.front()));
    }
    it = keys_.try_emplace(key).first;
    full_ = false;
  }
  AuthSource& s = it->second;
  // Failures during a ban are not recorded, so they neither extend it nor count after it.
  if (now < s.until) return FailOutcome::counted;
  while (s.failures.size() >= size_t(limit_)) s.failures.pop_front();
  s.failures.push_back(now);
  // At most limit_ times are held, so the front is the oldest that matters. With limit 3 and a 10
  // min window, failures at minutes 0, 4 and 10 do not ban, as 10 - 0 is not below 10; one more at
  // 13 pushes out 0 and bans, as 13 - 4 = 9.
  if (s.failures.size() >= size_t(limit_) && now - s.failures.front() < window_) {
    s.failures.clear();
    s.until = now + ban_;
    s.aor = aor;
    // Leaving the list is what protects a banned source from eviction.
    if (s.evictable) lru_.erase(*s.evictable);
    s.evictable.reset();
    return FailOutcome::bannedNow;
  }
  if (s.evictable) {
    // splice() moves the node without invalidating the stored iterator.
    lru_.splice(lru_.end(), lru_, *s.evictable);
  } else {
    s.evictable = lru_.insert(lru_.end(), key);
  }
  return FailOutcome::counted;
}

std::optional<clock::Duration> AuthBans::banned(const std::string& key) {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || !(now < it->second.until)) return std::nullopt;
  return it->second.until - now;
}

std::vector<Ban> AuthBans::active() {
  clock::Time now = clock_->Now();
  std::vector<Ban> out;
  {
    base::MutexLock lk(mu_);
    for (const auto& [k, s] : keys_) {
      if (now < s.until) out.push_back({k, s.until.Wall(), s.aor});
    }
  }
  // Sorted after the lock is released, as the map's order is arbitrary.
  std::sort(out.begin(), out.end(), [](const Ban& a, const Ban& b) { return a.Source < b.Source; });
  return out;
}

bool AuthBans::lift(const std::string& key) {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  bool was = now < it->second.until;
  // Recorded failures go too, so even a source that was not banned starts again from zero.
  dropLocked(it);
  return was;
}

size_t AuthBans::size() const {
  base::MutexLock lk(mu_);
  return keys_.size();
}

std::string banKey(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (s.find('/') != std::string_view::npos) {
    if (auto p = base::netip::ParsePrefix(s)) {
      base::netip::Addr a = p->Addr();
      if (a.Unmap().Is4() && p->Bits() == 32) return a.Unmap().String();
      if (a.Is6() && p->Bits() == 64) return limiterKey(a.String());
      return std::string(s);
    }
  }
  return limiterKey(s);
}

// The scheme word stays in the first part: Digest realm="a,b", nonce="n" gives two parts, the
// comma inside the quotes not splitting. The views are valid only as long as the string behind
// value.
std::optional<std::vector<std::string_view>> challengeParams(std::string_view value) {
  std::vector<std::string_view> parts;
  bool quoted = false, escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted || escaped) return std::nullopt;
  parts.push_back(value.substr(start));
  return parts;
}

namespace {

// The parameter name of a part (the last word before its first "=", lower-cased) and its
// value (trimmed, quotes kept); nullopt without "=".
std::optional<std::pair<std::string, std::string_view>> param(std::string_view part) {
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view before = base::TrimSpace(part.substr(0, eq));
  // Drops the scheme word, so that Digest realm="a" is read as "realm".
  size_t blank = before.find_last_of(" \t");
  if (blank != std::string_view::npos) before = before.substr(blank + 1);
  std::string name(before);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{std::move(name), base::TrimSpace(part.substr(eq + 1))};
}

std::vector<lumek::sip::HeaderPtr> credentialHeaders(const lumek::sip::Request& req) {
  auto hs = req.GetHeaders("Authorization");
  for (auto& h : req.GetHeaders("Proxy-Authorization")) hs.push_back(std::move(h));
  return hs;
}

// The first word of a header value, and the trimmed rest.
std::pair<std::string_view, std::string_view> scheme(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  size_t blank = v.find_first_of(" \t");
  if (blank == std::string_view::npos) return {v, {}};
  return {v.substr(0, blank), base::TrimSpace(v.substr(blank + 1))};
}

bool isStale(const lumek::sip::Response& res) {
  for (const char* name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
    for (const auto& h : res.GetHeaders(name)) {
      auto v = authParam(h->Value(), "stale");
      if (v && base::EqualFold(*v, "true")) return true;
    }
  }
  return false;
}

}  // namespace

std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::optional<std::string> authParam(std::string_view value, std::string_view name) {
  auto parts = challengeParams(value);
  if (!parts) return std::nullopt;
  for (auto part : *parts) {
    auto p = param(part);
    if (p && base::EqualFold(p->first, name)) return unquote(p->second);
  }
  return std::nullopt;
}

// The names keep their quotes, so "alice" with and without quotes are different results. A request
// without credential headers gives an empty list, not nullopt.
std::optional<std::vector<std::string>> digestUsers(const lumek::sip::Request& req) {
  std::vector<std::string> users;
  for (const auto& h : credentialHeaders(req)) {
    std::string value = h->Value();
    auto parts = challengeParams(value);
    if (!parts) return std::nullopt;
    int n = 0;
    std::string user;
    for (auto part : *parts) {
      auto p = param(part);
      if (!p) continue;
      if (p->first == "username*") return std::nullopt;
      if (p->first == "username") {
        ++n;
        user = std::string(p->second);
      }
    }
    if (n != 1) return std::nullopt;
    users.push_back(std::move(user));
  }
  return users;
}

bool isAuthFailure(const lumek::sip::Request& req, const lumek::sip::Response& res) {
  int st = res.StatusCode;
  if (st != 401 && st != 403 && st != 407) return false;
  // A 401 to a request without credentials is the ordinary first challenge, not a failure.
  if (credentialHeaders(req).empty()) return false;
  return st == 403 || !isStale(res);
}

bool onlyBearer(const lumek::sip::Request& req) {
  auto hs = credentialHeaders(req);
  if (hs.size() != 1 || !base::EqualFold(hs[0]->Name(), "Authorization")) return false;
  std::string value = hs[0]->Value();
  auto [word, token] = scheme(value);
  return base::EqualFold(word, "Bearer") && !token.empty();
}

HeldCredentials credentialsIn(const lumek::sip::Request& req) {
  HeldCredentials held;
  for (const auto& h : req.GetHeaders("Authorization")) {
    std::string value = h->Value();
    if (base::EqualFold(scheme(value).first, "Bearer")) {
      held.bearer = true;
    } else {
      // Every scheme other than Bearer lands here, Basic included.
      held.digest = true;
    }
  }
  if (!req.GetHeaders("Proxy-Authorization").empty()) held.digest = true;
  return held;
}

std::string offeredMethods(model::AppAuth a) {
  std::string out;
  if (a != model::AppAuth::kBearer) out = "digest";
  if (model::AllowsBearer(a)) out += out.empty() ? "bearer" : ",bearer";
  return out;
}

}  // namespace zuv::registrar

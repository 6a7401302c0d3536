#include "zuv/registrar/cache.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "lumek/sip/uri.h"

namespace zuv::registrar {

std::string aorKey(std::string_view tenantID, std::string_view aor) {
  std::string k;
  k.reserve(tenantID.size() + 1 + aor.size());
  k.append(tenantID).push_back('|');
  k.append(aor);
  return k;
}

std::string flowKey(std::string_view transport, std::string_view remoteAddr) {
  std::string k;
  k.reserve(transport.size() + 1 + remoteAddr.size());
  for (char c : transport) k.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  k.push_back('|');
  k.append(remoteAddr);
  return k;
}

std::string contactAddr(std::string_view contactURI) {
  lumek::sip::Uri u;
  if (lumek::sip::ParseUri(contactURI, u)) return {};
  return u.Addr();
}

void sortByKey(std::vector<model::Binding>& bs) {
  std::sort(bs.begin(), bs.end(),
            [](const model::Binding& a, const model::Binding& b) { return a.Key < b.Key; });
}

namespace {

bool sameIdentity(const model::Binding& a, const model::Binding& b) {
  return a.ContactURI == b.ContactURI && a.Instance == b.Instance && a.CallToken == b.CallToken &&
         a.RemoteToken == b.RemoteToken;
}

template <class Index>
void addToIndex(Index& idx, const std::string& k, const std::string& key) {
  idx[k].insert(key);
}

template <class Index>
void removeFromIndex(Index& idx, const std::string& k, const std::string& key) {
  auto it = idx.find(k);
  if (it == idx.end()) return;
  it->second.erase(key);
  if (it->second.empty()) idx.erase(it);
}

// a registered later than b, or at the same time with the smaller key.
bool later(const model::Binding& a, const model::Binding& b) {
  if (a.LastRegisterAt != b.LastRegisterAt) return a.LastRegisterAt > b.LastRegisterAt;
  return a.Key < b.Key;
}

}  // namespace

void cache::put(const model::Binding& b) {
  auto rec = std::make_shared<const model::Binding>(b);
  entry fresh{rec, aorKey(b.TenantID, b.AOR), contactAddr(b.ContactURI),
              flowKey(b.Transport, b.RemoteAddr)};
  std::unique_lock lk(mu_);
  auto it = byKey_.find(b.Key);
  bool bump = true;
  if (it != byKey_.end()) {
    const entry& old = it->second;
    if (old.aor != fresh.aor) {
      ++versions_[old.aor];
    } else if (sameIdentity(*old.b, b)) {
      bump = false;
    }
    removeLocked(b.Key, old);
  }
  if (bump) ++versions_[fresh.aor];
  addToIndex(byAOR_, fresh.aor, b.Key);
  if (!fresh.contact.empty()) addToIndex(byContact_, fresh.contact, b.Key);
  addToIndex(byFlow_, fresh.flow, b.Key);
  if (!b.CallToken.empty()) addToIndex(byCallToken_, b.CallToken, b.Key);
  byKey_.insert_or_assign(b.Key, std::move(fresh));
}

// Drops key from the indexes as e filed it; byKey_ and digestUsers_ are the caller's.
void cache::removeLocked(const std::string& key, const entry& e) {
  removeFromIndex(byAOR_, e.aor, key);
  if (!e.contact.empty()) removeFromIndex(byContact_, e.contact, key);
  removeFromIndex(byFlow_, e.flow, key);
  if (!e.b->CallToken.empty()) removeFromIndex(byCallToken_, e.b->CallToken, key);
}

void cache::remove(std::string_view key) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(std::string(key));
  if (it == byKey_.end()) return;
  ++versions_[it->second.aor];
  removeLocked(it->first, it->second);
  digestUsers_.erase(it->first);
  byKey_.erase(it);
}

void cache::setDigestUser(std::string_view key, std::string_view user) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(std::string(key));
  if (it == byKey_.end()) return;
  digestUsers_.insert_or_assign(it->first, flowUser{it->second.flow, std::string(user)});
}

void cache::addDigestUser(std::string_view key, std::string_view user) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(std::string(key));
  if (it == byKey_.end()) return;
  auto du = digestUsers_.find(it->first);
  if (du != digestUsers_.end() && du->second.flow == it->second.flow) return;
  digestUsers_.insert_or_assign(it->first, flowUser{it->second.flow, std::string(user)});
}

void cache::forgetDigestUser(std::string_view key) {
  std::unique_lock lk(mu_);
  digestUsers_.erase(std::string(key));
}

std::optional<model::Binding> cache::get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = byKey_.find(std::string(key));
  if (it == byKey_.end()) return std::nullopt;
  return *it->second.b;
}

std::optional<model::Binding> cache::latestLocked(const index& idx, const std::string& k) const {
  auto it = idx.find(k);
  if (it == idx.end()) return std::nullopt;
  const model::Binding* best = nullptr;
  for (const auto& key : it->second) {
    const model::Binding& b = *byKey_.at(key).b;
    if (!best || later(b, *best)) best = &b;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<model::Binding> cache::getByFlow(std::string_view transport,
                                               std::string_view remoteAddr) const {
  std::string k = flowKey(transport, remoteAddr);
  std::shared_lock lk(mu_);
  return latestLocked(byFlow_, k);
}

std::vector<cache::record> cache::sortedLocked(const keySet& keys) const {
  std::vector<record> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(byKey_.at(key).b);
  return out;
}

std::vector<model::Binding> cache::byContact(std::string_view addr) const {
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    auto it = byContact_.find(std::string(addr));
    if (it == byContact_.end()) return {};
    recs = sortedLocked(it->second);
  }
  // The records are immutable: ordering and copying them needs no lock.
  std::sort(recs.begin(), recs.end(),
            [](const record& a, const record& b) { return later(*a, *b); });
  std::vector<model::Binding> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(*r);
  return out;
}

namespace {

std::vector<model::Binding> copiesByKey(std::vector<std::shared_ptr<const model::Binding>> recs) {
  std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a->Key < b->Key; });
  std::vector<model::Binding> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(*r);
  return out;
}

}  // namespace

std::vector<model::Binding> cache::forAOR(std::string_view tenantID, std::string_view aor) const {
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    auto it = byAOR_.find(aorKey(tenantID, aor));
    if (it == byAOR_.end()) return {};
    recs = sortedLocked(it->second);
  }
  return copiesByKey(std::move(recs));
}

std::vector<model::Binding> cache::all() const {
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    recs.reserve(byKey_.size());
    for (const auto& [k, e] : byKey_) recs.push_back(e.b);
  }
  return copiesByKey(std::move(recs));
}

std::vector<model::Binding> cache::withCallToken(std::string_view token) const {
  if (token.empty()) return {};
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    auto it = byCallToken_.find(std::string(token));
    if (it == byCallToken_.end()) return {};
    recs = sortedLocked(it->second);
  }
  std::vector<model::Binding> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(*r);
  return out;
}

bindingPage cache::page(std::string_view tenantID, std::string_view cursor, size_t limit) const {
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    for (const auto& [k, e] : byKey_) {
      if (e.b->TenantID == tenantID && std::string_view(k) > cursor) recs.push_back(e.b);
    }
  }
  std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a->Key < b->Key; });
  bindingPage p;
  if (recs.size() > limit) {
    recs.resize(limit);
    p.next = recs.back()->Key;
  }
  p.bindings.reserve(recs.size());
  for (const auto& r : recs) p.bindings.push_back(*r);
  return p;
}

size_t cache::len() const {
  std::shared_lock lk(mu_);
  return byKey_.size();
}

uint64_t cache::version(std::string_view tenantID, std::string_view aor) const {
  std::string k = aorKey(tenantID, aor);
  std::shared_lock lk(mu_);
  auto it = versions_.find(k);
  return it == versions_.end() ? 0 : it->second;
}

std::optional<std::string> cache::digestUser(std::string_view key) const {
  std::shared_lock lk(mu_);
  std::string k(key);
  auto it = byKey_.find(k);
  if (it == byKey_.end()) return std::nullopt;
  auto du = digestUsers_.find(k);
  if (du == digestUsers_.end() || du->second.flow != it->second.flow) return std::nullopt;
  return du->second.user;
}

}  // namespace zuv::registrar

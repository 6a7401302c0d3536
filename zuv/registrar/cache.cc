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

namespace {

void appendFlowKey(std::string& k, std::string_view transport, std::string_view remoteAddr) {
  for (char c : transport) k.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  k.push_back('|');
  k.append(remoteAddr);
}

}  // namespace

std::string flowKey(std::string_view transport, std::string_view remoteAddr) {
  std::string k;
  k.reserve(transport.size() + 1 + remoteAddr.size());
  appendFlowKey(k, transport, remoteAddr);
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

// a registered later than b, or at the same time with the smaller key.
bool later(const model::Binding& a, const model::Binding& b) {
  if (a.LastRegisterAt != b.LastRegisterAt) return a.LastRegisterAt > b.LastRegisterAt;
  return a.Key < b.Key;
}

}  // namespace

uint32_t cache::group::add(entry* e) {
  if (!first_) {
    first_ = e;
    return 0;
  }
  rest_.push_back(e);
  return static_cast<uint32_t>(rest_.size());
}

cache::entry* cache::group::erase(uint32_t pos) {
  size_t last = size() - 1;
  entry* moved = nullptr;
  if (pos != last) {
    moved = at(last);
    (pos == 0 ? first_ : rest_[pos - 1]) = moved;
  }
  if (last == 0) {
    first_ = nullptr;
  } else {
    rest_.pop_back();
    if (rest_.empty()) std::vector<entry*>().swap(rest_);
  }
  return moved;
}

std::string_view cache::entry::key(slot s) const {
  switch (s) {
    case kContact:
      return std::string_view(keys).substr(0, contactLen);
    case kFlow:
      return std::string_view(keys).substr(contactLen);
    default:
      return b->CallToken;
  }
}

cache::index& cache::table(slot s) {
  switch (s) {
    case kContact:
      return byContact_;
    case kFlow:
      return byFlow_;
    default:
      return byCallToken_;
  }
}

// Adds e to the group of its key in idx; an empty contact address or call token is not
// indexed (every flow key has at least its "|").
void cache::fileIn(index& idx, slot s, entry& e) {
  std::string_view k = e.key(s);
  if (k.empty()) return;
  auto [it, fresh] = idx.try_emplace(k);  // a fresh key views e's own string
  e.pos[s] = it->second.add(&e);
}

void cache::unfileFrom(index& idx, slot s, entry& e) {
  std::string_view k = e.key(s);
  if (k.empty()) return;
  auto it = idx.find(k);
  if (it == idx.end()) return;
  uint32_t pos = e.pos[s];
  if (entry* moved = it->second.erase(pos)) moved->pos[s] = pos;
  if (it->second.size() == 0) {
    idx.erase(it);
  } else if (pos == 0) {
    // The key viewed e's string: view the new first member's instead.
    auto node = idx.extract(it);
    node.key() = node.mapped().at(0)->key(s);
    idx.insert(std::move(node));
  }
}

void cache::fileLocked(entry& e) {
  e.aorPos = e.aor->second.members.add(&e);
  for (auto s : {kContact, kFlow, kToken}) fileIn(table(s), s, e);
}

// Drops e from every index as it is filed now; byKey_ is the caller's.
void cache::unfileLocked(entry& e) {
  if (entry* moved = e.aor->second.members.erase(e.aorPos)) moved->aorPos = e.aorPos;
  for (auto s : {kContact, kFlow, kToken}) unfileFrom(table(s), s, e);
}

void cache::reserve(size_t n) {
  std::unique_lock lk(mu_);
  byKey_.reserve(n);
  byAOR_.reserve(n);
  byContact_.reserve(n);
  byFlow_.reserve(n);
  byCallToken_.reserve(n);
}

void cache::put(const model::Binding& b) { put(model::Binding(b)); }

void cache::put(model::Binding&& in) {
  // Everything derived from the binding is made before the lock, the Contact parsed once.
  std::string addr = contactAddr(in.ContactURI);
  std::string keys;
  keys.reserve(addr.size() + in.Transport.size() + 1 + in.RemoteAddr.size());
  keys.append(addr);
  auto contactLen = static_cast<uint32_t>(keys.size());
  appendFlowKey(keys, in.Transport, in.RemoteAddr);
  std::string aor = aorKey(in.TenantID, in.AOR);
  auto rec = std::make_shared<const model::Binding>(std::move(in));
  const model::Binding& b = *rec;

  std::unique_lock lk(mu_);
  bool bump = true;
  entry* e;
  if (auto it = byKey_.find(std::string_view(b.Key)); it != byKey_.end()) {
    e = &it->second;
    if (e->aor->first != aor) {
      ++e->aor->second.version;
    } else if (sameIdentity(*e->b, b)) {
      bump = false;
    }
    unfileLocked(*e);
    // The entry (and with it every pointer to it) stays; its key moves to the new record.
    auto node = byKey_.extract(it);
    node.key() = b.Key;
    e->b = std::move(rec);
    byKey_.insert(std::move(node));
  } else {
    e = &byKey_.try_emplace(std::string_view(b.Key)).first->second;
    e->b = std::move(rec);
  }
  e->keys = std::move(keys);
  e->contactLen = contactLen;
  e->aor = &*byAOR_.try_emplace(std::move(aor)).first;
  if (bump) ++e->aor->second.version;
  fileLocked(*e);
}

void cache::remove(std::string_view key) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  ++it->second.aor->second.version;
  unfileLocked(it->second);
  byKey_.erase(it);  // its digest user goes with it
}

void cache::setDigestUser(std::string_view key, std::string_view user) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  entry& e = it->second;
  e.digest = std::make_unique<flowUser>(std::string(e.key(kFlow)), std::string(user));
}

void cache::addDigestUser(std::string_view key, std::string_view user) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  entry& e = it->second;
  if (e.digest && e.digest->flow == e.key(kFlow)) return;
  e.digest = std::make_unique<flowUser>(std::string(e.key(kFlow)), std::string(user));
}

void cache::forgetDigestUser(std::string_view key) {
  std::unique_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) it->second.digest.reset();
}

std::optional<model::Binding> cache::get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return *it->second.b;
}

std::optional<model::Binding> cache::latestLocked(const group& g) const {
  const model::Binding* best = nullptr;
  for (size_t i = 0; i < g.size(); ++i) {
    const model::Binding& b = *g.at(i)->b;
    if (!best || later(b, *best)) best = &b;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<model::Binding> cache::getByFlow(std::string_view transport,
                                               std::string_view remoteAddr) const {
  std::string k = flowKey(transport, remoteAddr);
  std::shared_lock lk(mu_);
  auto it = byFlow_.find(k);
  if (it == byFlow_.end()) return std::nullopt;
  return latestLocked(it->second);
}

std::vector<cache::record> cache::recordsOf(const group& g) {
  std::vector<record> out;
  out.reserve(g.size());
  for (size_t i = 0; i < g.size(); ++i) out.push_back(g.at(i)->b);
  return out;
}

std::vector<model::Binding> cache::byContact(std::string_view addr) const {
  std::vector<record> recs;
  {
    std::shared_lock lk(mu_);
    auto it = byContact_.find(addr);
    if (it == byContact_.end()) return {};
    recs = recordsOf(it->second);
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
    recs = recordsOf(it->second.members);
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
    auto it = byCallToken_.find(token);
    if (it == byCallToken_.end()) return {};
    recs = recordsOf(it->second);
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
  auto it = byAOR_.find(k);
  return it == byAOR_.end() ? 0 : it->second.version;
}

std::optional<std::string> cache::digestUser(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  const entry& e = it->second;
  if (!e.digest || e.digest->flow != e.key(kFlow)) return std::nullopt;
  return e.digest->user;
}

}  // namespace zuv::registrar

#include "zuv/registrar/locks.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/encoding/base64.h"
#include "base/numcpu.h"
#include "base/sync.h"
#include "zuv/registrar/registrar.h"

namespace zuv::registrar {

using boost::asio::awaitable;

awaitable<base::Result<Unlocker>> KeyedMutex::lockCtx(base::Context ctx, std::string key) {
  auto g = co_await locks_.Lock(std::move(ctx), key);
  if (!g) co_return base::Unexpected(g.error());
  co_return Unlocker(std::move(*g));
}

awaitable<base::Result<Unlocker>> KeyedMutex::lockAllCtx(base::Context ctx,
                                                         std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<base::KeyedGuard> held;
  held.reserve(keys.size());
  for (const auto& k : keys) {
    auto g = co_await locks_.Lock(ctx, k);
    if (!g) {
      while (!held.empty()) held.pop_back();  // last taken first
      co_return base::Unexpected(g.error());
    }
    held.push_back(std::move(*g));
  }
  co_return Unlocker(std::move(held));
}

awaitable<Unlocker> KeyedMutex::lock(std::string key) {
  auto u = co_await lockCtx(base::Background(), std::move(key));
  co_return std::move(*u);  // the background context never ends
}

awaitable<Unlocker> KeyedMutex::lockAll(std::vector<std::string> keys) {
  auto u = co_await lockAllCtx(base::Background(), std::move(keys));
  co_return std::move(*u);
}

namespace {

constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 16 bytes a per-user key's text encodes; none for any other text (of another length,
// outside the alphabet, or with its unused low bits set, so that each key has one text).
std::optional<std::array<uint8_t, 16>> keyDigest(std::string_view text) {
  static constexpr auto values = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kKeyAlphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  if (text.size() != 22) return std::nullopt;
  std::array<uint8_t, 16> d{};
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    int8_t v = values[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // 22 characters carry 4 bits past the 16 bytes
  return d;
}

void keyText(const std::array<uint8_t, 16>& d, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : d) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kKeyAlphabet[(acc >> bits) & 63]);
    }
  }
  out.push_back(kKeyAlphabet[(acc << (6 - bits)) & 63]);
}

// Up to this share of a table's slots are in use (7 in 10).
bool overfull(size_t n, size_t slots) { return n * 10 >= slots * 7; }

}  // namespace

// The key is a MAC: its bytes are already uniform.
size_t AORKeys::keyHash(const Digest& d) {
  uint64_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<size_t>(h);
}

size_t AORKeys::refHash(uint32_t owner, std::string_view aor) {
  uint64_t h = std::hash<std::string_view>{}(aor) ^ (uint64_t{owner} * 0x9e3779b97f4a7c15);
  return static_cast<size_t>(h ^ (h >> 29));
}

uint32_t& AORKeys::keySlotLocked(const Digest& d) const {
  const size_t mask = byKey_.size() - 1;
  for (size_t i = keyHash(d) & mask;; i = (i + 1) & mask) {
    uint32_t& s = byKey_[i];
    if (s == 0 || at(s - 1).key == d) return s;
  }
}

uint32_t& AORKeys::refSlotLocked(uint32_t owner, std::string_view aor, size_t h) const {
  const size_t mask = byRef_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t& s = byRef_[i];
    if (s == 0) return s;
    const Issued& e = at(s - 1);
    if (e.owner == owner && std::string_view(e.aor, e.aorSize) == aor) return s;
  }
}

const AORKeys::Issued* AORKeys::findKeyLocked(std::string_view key) const {
  if (size_ == 0) return nullptr;
  auto d = keyDigest(key);
  if (!d) return nullptr;
  uint32_t s = keySlotLocked(*d);
  return s == 0 ? nullptr : &at(s - 1);
}

std::optional<uint32_t> AORKeys::ownerLocked(std::string_view tenantID,
                                             std::string_view upstreamID) const {
  // Few: one per upstream with managed bindings.
  for (size_t i = 0; i < owners_.size(); ++i) {
    if (owners_[i]->upstreamID == upstreamID && owners_[i]->tenantID == tenantID) {
      return static_cast<uint32_t>(i);
    }
  }
  return std::nullopt;
}

void AORKeys::growLocked(size_t n) {
  size_t slots = byKey_.empty() ? 16 : byKey_.size();
  while (overfull(n, slots)) slots *= 2;
  if (slots == byKey_.size()) return;
  byKey_.assign(slots, 0);
  byRef_.assign(slots, 0);
  for (uint32_t i = 0; i < size_; ++i) {
    const Issued& e = at(i);
    keySlotLocked(e.key) = i + 1;
    refSlotLocked(e.owner, {e.aor, e.aorSize}) = i + 1;
  }
}

const char* AORKeys::copyTextLocked(std::string_view t) {
  if (t.empty()) return "";
  if (t.size() > kTextChunk / 8) {
    bigTexts_.push_back(std::make_unique_for_overwrite<char[]>(t.size()));
    std::copy(t.begin(), t.end(), bigTexts_.back().get());
    return bigTexts_.back().get();
  }
  if (textLeft_ < t.size()) {
    texts_.push_back(std::make_unique_for_overwrite<char[]>(kTextChunk));
    textLeft_ = kTextChunk;
  }
  char* out = texts_.back().get() + (kTextChunk - textLeft_);
  std::copy(t.begin(), t.end(), out);
  textLeft_ -= t.size();
  return out;
}

std::optional<std::string> AORKeys::keyOf(std::string_view tenantID, std::string_view upstreamID,
                                          std::string_view aor) const {
  std::string out;
  if (!keyInto(tenantID, upstreamID, aor, out)) return std::nullopt;
  return out;
}

bool AORKeys::keyInto(std::string_view tenantID, std::string_view upstreamID, std::string_view aor,
                      std::string& out) const {
  base::ReaderLock lk(mu_);
  if (size_ == 0) return false;
  auto owner = ownerLocked(tenantID, upstreamID);
  if (!owner) return false;
  uint32_t s = refSlotLocked(*owner, aor);
  if (s == 0) return false;
  keyText(at(s - 1).key, out);
  return true;
}

void AORKeys::reserve(size_t n) {
  base::WriterLock lk(mu_);
  growLocked(n);
}

size_t AORKeys::size() const {
  base::ReaderLock lk(mu_);
  return size_;
}

void AORKeys::remember(std::string_view key, std::string_view tenantID, std::string_view upstreamID,
                       std::string_view aor) {
  base::WriterLock lk(mu_);
  rememberLocked(key, tenantID, upstreamID, aor);
}

uint32_t AORKeys::addOwnerLocked(std::string_view tenantID, std::string_view upstreamID) {
  if (auto o = ownerLocked(tenantID, upstreamID); o) return *o;
  owners_.push_back(std::make_unique<Owner>(Owner{std::string(tenantID), std::string(upstreamID)}));
  return static_cast<uint32_t>(owners_.size() - 1);
}

uint32_t AORKeys::ownerOf(std::string_view tenantID, std::string_view upstreamID) {
  base::WriterLock lk(mu_);
  return addOwnerLocked(tenantID, upstreamID);
}

void AORKeys::rememberLocked(std::string_view key, std::string_view tenantID,
                             std::string_view upstreamID, std::string_view aor) {
  auto d = keyDigest(key);
  if (!d || aor.size() > UINT32_MAX) return;
  growLocked(size_ + 1);
  uint32_t owner = addOwnerLocked(tenantID, upstreamID);
  addLocked(*d, owner, aor, nullptr, refHash(owner, aor));
}

void AORKeys::addLocked(const Digest& d, uint32_t owner, std::string_view aor, const char* text,
                        size_t h) {
  // A key is the MAC of its reference: a pair is remembered once.
  uint32_t& rs = refSlotLocked(owner, aor, h);
  if (rs != 0) return;
  uint32_t& ks = keySlotLocked(d);
  if (ks != 0) return;
  if (size_ % kEntryChunk == 0) chunks_.push_back(std::make_unique<Issued[]>(kEntryChunk));
  chunks_.back()[size_ % kEntryChunk] =
      Issued{d, text ? text : copyTextLocked(aor), static_cast<uint32_t>(aor.size()), owner};
  ++size_;
  rs = ks = size_;
}

void AORKeys::rememberKept(std::span<const Derived> keys) {
  base::WriterLock lk(mu_);
  growLocked(size_ + keys.size());
  const size_t mask = byRef_.size() - 1;
  constexpr size_t kAhead = 16;  // the slots of later keys are fetched while these are filed
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) {
      const Derived& next = keys[i + kAhead];
      __builtin_prefetch(&byRef_[next.refHash & mask], 1);
      __builtin_prefetch(&byKey_[keyHash(next.key) & mask], 1);
    }
    const Derived& k = keys[i];
    if (k.aor.size() > UINT32_MAX || k.owner >= owners_.size()) continue;
    addLocked(k.key, k.owner, k.aor, k.aor.data(), k.refHash);
  }
}

std::optional<AORRef> AORKeys::lookup(std::string_view key) const {
  base::ReaderLock lk(mu_);
  const Issued* e = findKeyLocked(key);
  if (!e) return std::nullopt;
  return refOf(*e);
}

std::optional<std::string> AORKeys::registered(std::string_view leaseKey) const {
  base::ReaderLock lk(mu_);
  auto it = tags_.find(leaseKey);
  if (it == tags_.end()) return std::nullopt;
  return it->second;
}

void AORKeys::setRegistered(std::string_view leaseKey, std::string tags) {
  base::WriterLock lk(mu_);
  base::TryEmplaceKey(tags_, leaseKey).first->second = std::move(tags);
}

void AORKeys::forgetRegistered(std::string_view leaseKey) {
  base::WriterLock lk(mu_);
  base::EraseKey(tags_, leaseKey);
}

namespace {

// The key of (up, aor) from the MAC keyed with the tenant's data key; remembered. msg is
// room reused from call to call.
base::Result<std::string> deriveKey(secrets::KeyedMAC& mac, AORKeys& keys,
                                    const model::Upstream& up, std::string_view aor,
                                    std::string& msg) {
  msg.assign(up.ID).push_back('\0');
  msg.append(aor);
  auto sum = mac.Sum(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (!sum) return base::Unexpected(sum.error());
  std::string key =
      base::base64::RawURLEncoding.EncodeToString(std::span<const uint8_t>(sum->data(), 16));
  keys.remember(key, up.TenantID, up.ID, aor);
  return key;
}

base::Result<secrets::KeyedMAC> aorKeyMAC(const secrets::Vault& vault, const model::Tenant& tenant,
                                          const model::Upstream& up) {
  return vault.KeyMAC(tenant.DataKey, up.TenantID, secrets::kPurposeAORKey);
}

}  // namespace

awaitable<base::Result<std::string>> perUserKey(base::Context ctx, Store& st,
                                                const secrets::Vault* vault, AORKeys& keys,
                                                const model::Upstream& up, std::string_view aor) {
  if (auto k = keys.keyOf(up.TenantID, up.ID, aor)) co_return *k;
  if (!vault) co_return base::Unexpected(errNoVault);
  std::string aorText(aor);  // aor may not outlive the wait
  auto tenant = co_await st.GetTenant(ctx, up.TenantID);
  if (!tenant) co_return base::Unexpected(tenant.error());
  auto mac = aorKeyMAC(*vault, *tenant, up);
  if (!mac) co_return base::Unexpected(mac.error());
  std::string msg;
  co_return deriveKey(*mac, keys, up, aorText, msg);
}

namespace {

// The derivation of a start's keys, AOR by AOR: what each upstream needs (the upstream, its
// tenant's keyed MAC, or why there is none) is read once, the first time one of its AORs comes.
class StartKeys {
 public:
  StartKeys(Store& st, const secrets::Vault* vault, AORKeys& keys, const base::log::Logger& log)
      : st_(st), vault_(vault), keys_(keys), log_(log) {}

  // Derives the key of (upstreamID, aor) unless known; false when the upstream is not read
  // yet (read it, then call again).
  bool add(std::string_view upstreamID, std::string_view aor) {
    auto it = ups_.find(upstreamID);
    if (it == ups_.end()) return false;
    UpstreamKeys& u = it->second;
    if (u.up && keys_.keyInto(u.up->TenantID, u.up->ID, aor, known_)) return true;
    if (!u.err) {
      auto k = deriveKey(*u.mac, keys_, *u.up, aor, msg_);
      if (!k) failed(u, upstreamID, aor, k.error());
      return true;
    }
    failed(u, upstreamID, aor, u.err);
    return true;
  }

  bool known(std::string_view upstreamID) const { return ups_.contains(upstreamID); }

  awaitable<void> read(base::Context ctx, std::string upstreamID) {
    UpstreamKeys u;
    auto up = co_await st_.GetUpstreamByID(ctx, upstreamID);
    if (!up) {
      u.err = up.error();
    } else if (!vault_) {
      u.err = errNoVault;
    } else if (auto t = co_await st_.GetTenant(ctx, up->TenantID); !t) {
      u.err = t.error();
    } else if (auto m = aorKeyMAC(*vault_, *t, *up); !m) {
      u.err = m.error();
    } else {
      u.mac.emplace(std::move(*m));
      u.dataKey = std::move(t->DataKey);
    }
    if (up) u.up = std::move(*up);
    ups_.emplace(std::move(upstreamID), std::move(u));
  }

  // The keys of every managed binding of c, derived on up to `threads` threads at once
  // (reading the cache's records under its read lock) and filed at once; each upstream
  // is read first.
  awaitable<void> addAll(base::Context ctx, const Cache& c, unsigned threads);

 private:
  struct UpstreamKeys {
    std::optional<model::Upstream> up;
    base::Error err;
    std::optional<secrets::KeyedMAC> mac;
    secrets::Bytes dataKey;  // sealed, for a MAC of each thread's own
    uint32_t owner = 0;
    TextSet failed;  // AORs warned about
  };

  // Warns once per AOR of the upstream.
  void failed(UpstreamKeys& u, std::string_view upstreamID, std::string_view aor,
              const base::Error& err) {
    if (!u.failed.emplace(aor).second) return;
    if (base::Is(err, errNoVault)) return;
    log_.Warn(
        "AOR key not derived; the user's per-user registration won't resolve until a device "
        "registers",
        {base::log::String("upstream", std::string(upstreamID)),
         base::log::String("aor", std::string(aor)), base::log::Err(err)});
  }

  Store& st_;
  const secrets::Vault* vault_;
  AORKeys& keys_;
  const base::log::Logger& log_;
  TextMap<UpstreamKeys> ups_;
  std::string msg_, known_;  // room reused from AOR to AOR
};

awaitable<void> StartKeys::addAll(base::Context ctx, const Cache& c, unsigned threads) {
  threads = std::max(threads, 1u);
  // The upstreams the managed bindings name; an interned ID's text is one copy, so its
  // address tells it.
  std::vector<std::vector<std::string_view>> named(threads);
  c.eachManagedKept(threads, [&](unsigned p, const Record& r, std::string_view) {
    auto up = r.text(Record::kUpstreamID);
    auto& n = named[p];
    if (!n.empty() && n.back().data() == up.data()) return;
    for (auto seen : n) {
      if (seen.data() == up.data()) return;
    }
    n.push_back(up);
  });
  std::vector<std::string> ids;  // in key order of first use, as AOR by AOR would read them
  for (const auto& n : named) {
    for (auto up : n) {
      if (std::find(ids.begin(), ids.end(), up) == ids.end()) ids.emplace_back(up);
    }
  }
  for (auto& id : ids) {
    if (!known(id)) co_await read(ctx, id);
  }
  std::vector<UpstreamKeys*> ups;  // by position in ids
  for (const auto& id : ids) {
    UpstreamKeys& u = ups_.find(id)->second;
    if (!u.err) u.owner = keys_.ownerOf(u.up->TenantID, u.up->ID);
    ups.push_back(&u);
  }

  // Each thread derives the keys of its run of bindings with MACs of its own.
  struct Failure {
    size_t up;
    std::string_view aor;
    base::Error err;
  };
  struct Part {
    std::vector<AORKeys::Derived> keys;
    std::vector<Failure> failures;
    std::vector<std::optional<base::Result<secrets::KeyedMAC>>> macs;
    std::string msg;
    const char* last = nullptr;  // the upstream of the binding before, and its position
    size_t lastUp = 0;
    const char* lastAOR = nullptr;  // the kept AOR of the binding before
  };
  std::vector<Part> parts(threads);
  for (auto& p : parts) p.macs.resize(ups.size());
  c.eachManagedKept(threads, [&](unsigned pi, const Record& r, std::string_view aor) {
    Part& p = parts[pi];
    auto upID = r.text(Record::kUpstreamID);
    // Devices of one user in a row (a kept AOR is one copy): one key.
    if (upID.data() == p.last && aor.data() == p.lastAOR) return;
    p.lastAOR = aor.data();
    if (upID.data() != p.last) {
      p.lastUp = static_cast<size_t>(std::find(ids.begin(), ids.end(), upID) - ids.begin());
      p.last = upID.data();
    }
    const size_t ui = p.lastUp;
    const UpstreamKeys& u = *ups[ui];
    if (u.err) {
      p.failures.push_back({ui, aor, {}});
      return;
    }
    auto& mac = p.macs[ui];
    if (!mac) {
      mac.emplace(vault_->KeyMAC(u.dataKey, u.up->TenantID, secrets::kPurposeAORKey));
    }
    if (!*mac) {
      p.failures.push_back({ui, aor, mac->error()});
      return;
    }
    p.msg.assign(u.up->ID).push_back('\0');
    p.msg.append(aor);
    auto sum = (*mac)->Sum(std::span(reinterpret_cast<const uint8_t*>(p.msg.data()), p.msg.size()));
    if (!sum) {
      p.failures.push_back({ui, aor, sum.error()});
      return;
    }
    AORKeys::Derived d{
        .key = {}, .refHash = AORKeys::refHash(u.owner, aor), .aor = aor, .owner = u.owner};
    std::copy_n(sum->begin(), d.key.size(), d.key.begin());
    p.keys.push_back(d);
  });
  // Filed, and warned about, in key order.
  for (auto& p : parts) {
    keys_.rememberKept(p.keys);
    std::vector<AORKeys::Derived>().swap(p.keys);
    for (const auto& f : p.failures) {
      failed(*ups[f.up], ids[f.up], f.aor, f.err ? f.err : ups[f.up]->err);
    }
  }
}

}  // namespace

awaitable<void> rememberAORKeys(base::Context ctx, Store& st, const secrets::Vault* vault,
                                AORKeys& keys, const Cache& c, const base::log::Logger& log) {
  StartKeys sk(st, vault, keys, log);
  keys.reserve(keys.size() + c.managedCount());
  co_await sk.addAll(ctx, c, std::clamp(base::NumCPU(), 1u, 16u));
}

awaitable<void> rememberAORKeys(base::Context ctx, Store& st, const secrets::Vault* vault,
                                AORKeys& keys, std::span<const model::Binding> bindings,
                                const base::log::Logger& log) {
  StartKeys sk(st, vault, keys, log);
  for (const auto& b : bindings) {
    if (!b.Managed) continue;
    if (!sk.add(b.UpstreamID, b.AOR)) {
      co_await sk.read(ctx, b.UpstreamID);
      sk.add(b.UpstreamID, b.AOR);
    }
  }
}

awaitable<base::Result<std::string>> Registrar::UserKey(base::Context ctx, std::string upstreamID,
                                                        std::string aor) {
  auto up = co_await store_->GetUpstreamByID(ctx, upstreamID);
  if (!up) co_return base::Unexpected(up.error());
  co_return co_await userKey(ctx, *up, aor);
}

std::pair<std::vector<model::Binding>, bool> byAORKey(const AORKeys& keys, const Cache& c,
                                                      std::string_view key) {
  auto ref = keys.lookup(key);
  if (!ref) return {{}, false};
  std::vector<model::Binding> out;
  for (auto& b : c.forAOR(ref->tenantID, ref->aor)) {  // the key's texts outlive the call
    if (b.Managed && b.UpstreamID == ref->upstreamID) out.push_back(std::move(b));
  }
  return {std::move(out), true};
}

}  // namespace zuv::registrar

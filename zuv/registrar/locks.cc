#include "zuv/registrar/locks.h"

#include <algorithm>
#include <set>

#include "base/encoding/base64.h"
#include "base/sync.h"
#include "zuv/registrar/registrar.h"

namespace zuv::registrar {

using boost::asio::awaitable;

awaitable<base::Result<Unlocker>> KeyedMutex::lockCtx(base::Context ctx, std::string key) {
  auto g = co_await locks_.Lock(std::move(ctx), key);
  if (!g) co_return base::Unexpected(g.error());
  std::vector<base::KeyedGuard> held;
  held.push_back(std::move(*g));
  co_return Unlocker(std::move(held));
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

AORKeys::~AORKeys() {
  for (const Issued* e : byKey_) ::operator delete(const_cast<Issued*>(e));
}

size_t AORKeys::ByKeyHash::operator()(std::string_view k) const noexcept {
  return std::hash<std::string_view>{}(k);
}

size_t AORKeys::ByRefHash::operator()(const AORRef& r) const noexcept {
  std::hash<std::string_view> h;
  size_t v = h(r.aor);
  v ^= h(r.upstreamID) + 0x9e3779b97f4a7c15 + (v << 6) + (v >> 2);
  v ^= h(r.tenantID) + 0x9e3779b97f4a7c15 + (v << 6) + (v >> 2);
  return v;
}

const std::string* AORKeys::internLocked(std::string_view id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) it = ids_.emplace(id).first;
  return &*it;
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
  auto it = byRef_.find(AORRef{tenantID, upstreamID, aor});
  if (it == byRef_.end()) return false;
  out.assign((*it)->key());
  return true;
}

void AORKeys::reserve(size_t n) {
  base::WriterLock lk(mu_);
  byKey_.reserve(n);
  byRef_.reserve(n);
}

void AORKeys::remember(std::string_view key, std::string_view tenantID, std::string_view upstreamID,
                       std::string_view aor) {
  AORRef ref{tenantID, upstreamID, aor};
  size_t keyHash = ByKeyHash{}(key), refHash = ByRefHash{}(ref);
  base::WriterLock lk(mu_);
  // A key is the MAC of its reference: a pair is remembered once.
  if (byRef_.find(ref) != byRef_.end() || byKey_.find(key) != byKey_.end()) return;
  void* p = ::operator new(sizeof(Issued) + key.size() + aor.size());
  auto* e = new (p) Issued{internLocked(tenantID),
                           internLocked(upstreamID),
                           keyHash,
                           refHash,
                           static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(aor.size())};
  char* text = reinterpret_cast<char*>(e + 1);
  std::copy(aor.begin(), aor.end(), std::copy(key.begin(), key.end(), text));
  byKey_.insert(e);
  byRef_.insert(e);
}

std::optional<AORRef> AORKeys::lookup(std::string_view key) const {
  base::ReaderLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return (*it)->ref();
}

std::optional<std::string> AORKeys::registered(std::string_view leaseKey) const {
  base::ReaderLock lk(mu_);
  auto it = tags_.find(leaseKey);
  if (it == tags_.end()) return std::nullopt;
  return it->second;
}

void AORKeys::setRegistered(std::string leaseKey, std::string tags) {
  base::WriterLock lk(mu_);
  tags_.insert_or_assign(std::move(leaseKey), std::move(tags));
}

void AORKeys::forgetRegistered(std::string_view leaseKey) {
  base::WriterLock lk(mu_);
  if (auto it = tags_.find(leaseKey); it != tags_.end()) tags_.erase(it);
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
      if (k) return true;
      if (!u.failed.contains(aor)) warn(upstreamID, aor, k.error());
      u.failed.emplace(aor);
      return true;
    }
    if (u.failed.emplace(aor).second) warn(upstreamID, aor, u.err);
    return true;
  }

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
    }
    if (up) u.up = std::move(*up);
    ups_.emplace(std::move(upstreamID), std::move(u));
  }

 private:
  struct UpstreamKeys {
    std::optional<model::Upstream> up;
    base::Error err;
    std::optional<secrets::KeyedMAC> mac;
    TextSet failed;  // AORs warned about
  };

  void warn(std::string_view upstreamID, std::string_view aor, const base::Error& err) {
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

}  // namespace

awaitable<void> rememberAORKeys(base::Context ctx, Store& st, const secrets::Vault* vault,
                                AORKeys& keys, const Cache& c, const base::log::Logger& log) {
  StartKeys sk(st, vault, keys, log);
  keys.reserve(c.managedCount());
  // The records are read a slice at a time and held only while their keys are made, so
  // nothing of the bindings is copied.
  std::string after;
  for (;;) {
    auto recs = c.managedAfter(after, 4096);
    if (recs.empty()) break;
    for (const auto& r : recs) {
      auto up = r->text(Record::kUpstreamID), aor = r->text(Record::kAOR);
      if (!sk.add(up, aor)) {
        co_await sk.read(ctx, std::string(up));
        sk.add(up, aor);
      }
    }
    after.assign(recs.back()->key());
  }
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

#include "zuv/registrar/locks.h"

#include <algorithm>
#include <set>

#include "base/encoding/base64.h"
#include "base/sync.h"
#include "zuv/registrar/registrar.h"

namespace zuv::registrar {

using boost::asio::awaitable;

awaitable<base::Result<unlocker>> keyedMutex::lockCtx(base::Context ctx, std::string key) {
  auto g = co_await locks_.Lock(std::move(ctx), key);
  if (!g) co_return base::Unexpected(g.error());
  std::vector<base::KeyedGuard> held;
  held.push_back(std::move(*g));
  co_return unlocker(std::move(held));
}

awaitable<base::Result<unlocker>> keyedMutex::lockAllCtx(base::Context ctx,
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
  co_return unlocker(std::move(held));
}

awaitable<unlocker> keyedMutex::lock(std::string key) {
  auto u = co_await lockCtx(base::Background(), std::move(key));
  co_return std::move(*u);  // the background context never ends
}

awaitable<unlocker> keyedMutex::lockAll(std::vector<std::string> keys) {
  auto u = co_await lockAllCtx(base::Background(), std::move(keys));
  co_return std::move(*u);
}

void aorKeys::refText(std::string& out, std::string_view tenantID, std::string_view upstreamID,
                      std::string_view aor) {
  out.assign(tenantID).push_back('\0');
  out.append(upstreamID).push_back('\0');
  out.append(aor);
}

std::optional<std::string> aorKeys::keyOf(std::string_view tenantID, std::string_view upstreamID,
                                          std::string_view aor) const {
  std::string out;
  if (!keyInto(tenantID, upstreamID, aor, out)) return std::nullopt;
  return out;
}

bool aorKeys::keyInto(std::string_view tenantID, std::string_view upstreamID, std::string_view aor,
                      std::string& out) const {
  thread_local std::string ref;  // reused: a lookup needs no allocation
  refText(ref, tenantID, upstreamID, aor);
  base::ReaderLock lk(mu_);
  auto it = byRef_.find(ref);
  if (it == byRef_.end()) return false;
  out.assign(it->second);
  return true;
}

void aorKeys::remember(std::string key, std::string tenantID, std::string upstreamID,
                       std::string aor) {
  std::string text;
  refText(text, tenantID, upstreamID, aor);
  aorRef ref{std::move(tenantID), std::move(upstreamID), std::move(aor)};
  base::WriterLock lk(mu_);
  byRef_.insert_or_assign(std::move(text), key);
  byKey_.insert_or_assign(std::move(key), std::move(ref));
}

std::optional<aorRef> aorKeys::lookup(std::string_view key) const {
  base::ReaderLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> aorKeys::registered(std::string_view leaseKey) const {
  base::ReaderLock lk(mu_);
  auto it = tags_.find(leaseKey);
  if (it == tags_.end()) return std::nullopt;
  return it->second;
}

void aorKeys::setRegistered(std::string leaseKey, std::string tags) {
  base::WriterLock lk(mu_);
  tags_.insert_or_assign(std::move(leaseKey), std::move(tags));
}

void aorKeys::forgetRegistered(std::string_view leaseKey) {
  base::WriterLock lk(mu_);
  if (auto it = tags_.find(leaseKey); it != tags_.end()) tags_.erase(it);
}

namespace {

// The key of (up, aor) under the tenant's data key; remembered.
base::Result<std::string> deriveKey(const secrets::Vault& vault, aorKeys& keys,
                                    const model::Tenant& tenant, const model::Upstream& up,
                                    std::string_view aor) {
  std::string msg;
  msg.reserve(up.ID.size() + 1 + aor.size());
  msg.append(up.ID).push_back('\0');
  msg.append(aor);
  auto mac = vault.MAC(tenant.DataKey, up.TenantID, secrets::kPurposeAORKey,
                       std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (!mac) return base::Unexpected(mac.error());
  std::string key =
      base::base64::RawURLEncoding.EncodeToString(std::span<const uint8_t>(mac->data(), 16));
  keys.remember(key, up.TenantID, up.ID, std::string(aor));
  return key;
}

}  // namespace

awaitable<base::Result<std::string>> perUserKey(base::Context ctx, Store& st,
                                                const secrets::Vault* vault, aorKeys& keys,
                                                const model::Upstream& up, std::string_view aor) {
  if (auto k = keys.keyOf(up.TenantID, up.ID, aor)) co_return *k;
  if (!vault) co_return base::Unexpected(errNoVault);
  std::string aorText(aor);  // aor may not outlive the wait
  auto tenant = co_await st.GetTenant(ctx, up.TenantID);
  if (!tenant) co_return base::Unexpected(tenant.error());
  co_return deriveKey(*vault, keys, *tenant, up, aorText);
}

void managedAORs::add(const model::Binding& b) {
  if (!b.Managed) return;
  auto it = byUpstream_.find(std::string_view(b.UpstreamID));
  if (it == byUpstream_.end()) it = byUpstream_.emplace(b.UpstreamID, upstreamAORs{}).first;
  it->second.aors.push_back(b.AOR);
}

awaitable<void> rememberAORKeys(base::Context ctx, Store& st, const secrets::Vault* vault,
                                aorKeys& keys, managedAORs refs, const base::log::Logger& log) {
  auto warn = [&](const std::string& upstreamID, const std::string& aor, const base::Error& err) {
    if (base::Is(err, errNoVault)) return;
    log.Warn(
        "AOR key not derived; the user's per-user registration won't resolve until a device "
        "registers",
        {base::log::String("upstream", upstreamID), base::log::String("aor", aor),
         base::log::Err(err)});
  };
  // Each upstream and its tenant are read once, whatever the number of its AORs.
  for (auto& [upstreamID, group] : refs.byUpstream_) {
    auto& aors = group.aors;
    std::ranges::sort(aors);
    aors.erase(std::unique(aors.begin(), aors.end()), aors.end());
    auto up = co_await st.GetUpstreamByID(ctx, upstreamID);
    base::Error groupErr;
    std::optional<model::Tenant> tenant;
    if (!up) {
      groupErr = up.error();
    } else if (vault) {
      auto t = co_await st.GetTenant(ctx, up->TenantID);
      if (t) {
        tenant = std::move(*t);
      } else {
        groupErr = t.error();
      }
    }
    for (const auto& aor : aors) {
      if (up && keys.keyOf(up->TenantID, up->ID, aor)) continue;
      if (groupErr) {
        warn(upstreamID, aor, groupErr);
      } else if (!vault) {
        warn(upstreamID, aor, errNoVault);
      } else if (auto k = deriveKey(*vault, keys, *tenant, *up, aor); !k) {
        warn(upstreamID, aor, k.error());
      }
    }
    std::vector<std::string>().swap(aors);
  }
}

awaitable<void> rememberAORKeys(base::Context ctx, Store& st, const secrets::Vault* vault,
                                aorKeys& keys, std::span<const model::Binding> bindings,
                                const base::log::Logger& log) {
  managedAORs refs;
  for (const auto& b : bindings) refs.add(b);
  co_await rememberAORKeys(ctx, st, vault, keys, std::move(refs), log);
}

awaitable<base::Result<std::string>> Registrar::UserKey(base::Context ctx, std::string upstreamID,
                                                        std::string aor) {
  auto up = co_await store_->GetUpstreamByID(ctx, upstreamID);
  if (!up) co_return base::Unexpected(up.error());
  co_return co_await userKey(ctx, *up, aor);
}

std::pair<std::vector<model::Binding>, bool> byAORKey(const aorKeys& keys, const cache& c,
                                                      std::string_view key) {
  auto ref = keys.lookup(key);
  if (!ref) return {{}, false};
  std::vector<model::Binding> out;
  for (auto& b : c.forAOR(ref->tenantID, ref->aor)) {
    if (b.Managed && b.UpstreamID == ref->upstreamID) out.push_back(std::move(b));
  }
  return {std::move(out), true};
}

}  // namespace zuv::registrar

/*
 * Builds an immutable in-memory copy of three tables and swaps it in as a whole when they change.
 * Load copies the rows into vectors and indexes them by position, and the lookups go through those
 * indexes. Tables publishes the copy through an atomic shared pointer: an update hook marks it
 * stale during a write, Refresh replaces it afterwards, and Drop ends it for good. A pointer that
 * a lookup returns lives only as long as the snapshot, so the caller must keep its shared pointer
 * meanwhile.
 */
#include "zuv/store/sqlite/tables.h"

#include <sqlite3.h>

#include <cstring>

namespace zuv::store::sqlite::internal {

namespace {

constexpr queries::Queries q;

// One key of tenant, platform text and bundle ID.
std::string appKey(std::string_view tenantID, std::string_view platform,
                   std::string_view bundleID) {
  std::string k;
  k.reserve(tenantID.size() + platform.size() + bundleID.size() + 2);
  // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would give the
  // same key. They are the 2 extra bytes reserved above.
  k.append(tenantID).append(1, '\0').append(platform).append(1, '\0').append(bundleID);
  return k;
}

}  // namespace

base::Result<std::shared_ptr<const Snapshot>> Snapshot::Load(Conn& db) {
  auto s = std::make_shared<Snapshot>();
  auto tenants = q.AllTenants(db);
  if (!tenants) return base::Unexpected(tenants.error());
  auto apps = q.AllApps(db);
  if (!apps) return base::Unexpected(apps.error());
  auto upstreams = q.AllUpstreams(db);
  if (!upstreams) return base::Unexpected(upstreams.error());

  for (const auto& r : *tenants) {
    // The size before push_back is the position the row is about to take, 0 for the first, so the
    // two lines must stay in this order.
    s->tenantByID_.emplace(r.ID, s->tenants_.size());
    s->tenants_.push_back(tenantFromRow(r));
  }
  for (const auto& r : *apps) {
    size_t i = s->apps_.size();
    s->appByID_.emplace(r.ID, i);
    // The keys compare the stored texts, as the queries do.
    s->appByKey_.emplace(appKey(r.TenantID, r.Platform, r.BundleID), i);
    // emplace keeps an existing entry, so a tenant with several web apps gets the first one in row
    // order.
    if (r.Platform == "web") s->webAppByTenant_.emplace(r.TenantID, i);
    s->apps_.push_back(appFromRow(r));
  }
  for (const auto& r : *upstreams) {
    size_t i = s->upstreams_.size();
    s->upstreamByID_.emplace(r.ID, i);
    s->upstreamByHost_.emplace(r.Host, i);
    s->upstreams_.push_back(upstreamFromRow(r));
  }
  return std::shared_ptr<const Snapshot>(std::move(s));
}

template <class T>
const T* Snapshot::at(const std::vector<T>& v, const Index& idx, std::string_view key) {
  auto it = idx.find(key);
  return it == idx.end() ? nullptr : &v[it->second];
}

const model::Tenant* Snapshot::Tenant(std::string_view id) const {
  return at(tenants_, tenantByID_, id);
}

const model::App* Snapshot::App(std::string_view id) const { return at(apps_, appByID_, id); }

const model::App* Snapshot::FindApp(std::string_view tenantID, std::string_view platform,
                                    std::string_view bundleID) const {
  return at(apps_, appByKey_, appKey(tenantID, platform, bundleID));
}

const model::App* Snapshot::WebApp(std::string_view tenantID) const {
  return at(apps_, webAppByTenant_, tenantID);
}

std::vector<model::App> Snapshot::Apps(std::string_view tenantID) const {
  std::vector<model::App> out;
  for (const auto& a : apps_) {
    if (a.TenantID == tenantID) out.push_back(a);
  }
  return out;
}

const model::Upstream* Snapshot::UpstreamByID(std::string_view id) const {
  return at(upstreams_, upstreamByID_, id);
}

const model::Upstream* Snapshot::UpstreamByHost(std::string_view host) const {
  return at(upstreams_, upstreamByHost_, host);
}

std::vector<model::Upstream> Snapshot::Upstreams(const std::string_view* tenantID) const {
  if (tenantID == nullptr) return upstreams_;
  std::vector<model::Upstream> out;
  for (const auto& u : upstreams_) {
    if (u.TenantID == *tenantID) out.push_back(u);
  }
  return out;
}

base::Error Tables::Attach(Conn& db) {
  // Set before the load, so a change after this point marks the copy stale. SQLite keeps the raw
  // pointer: this object must outlive the connection's writes.
  sqlite3_update_hook(db.Handle(), &Tables::changed, this);
  auto s = Snapshot::Load(db);
  if (!s) return s.error();
  snap_.store(*s, std::memory_order_release);
  return {};
}

void Tables::changed(void* self, int, const char*, const char* table, long long) {
  if (std::strcmp(table, "apps") == 0 || std::strcmp(table, "tenants") == 0 ||
      std::strcmp(table, "upstreams") == 0) {
    // Only a flag, because SQLite forbids a hook to use its connection and the write may still be
    // rolled back. A rollback then costs one needless load.
    static_cast<Tables*>(self)->dirty_.store(true, std::memory_order_relaxed);
  }
}

void Tables::Refresh(Conn& db) {
  // Cleared before the load, so the flag stands for changes that the new copy lacks.
  if (!dirty_.exchange(false, std::memory_order_relaxed)) return;
  auto s = Snapshot::Load(db);
  base::MutexLock lock(mu_);
  // Drop may have run during the load, which holds no lock; publishing now would bring a copy back
  // after closing.
  if (dropped_) return;
  if (!s) {
    dirty_.store(true, std::memory_order_relaxed);  // try again after the next write
    snap_.store(nullptr, std::memory_order_release);
    return;
  }
  snap_.store(*s, std::memory_order_release);
}

void Tables::Drop() {
  base::MutexLock lock(mu_);
  dropped_ = true;
  snap_.store(nullptr, std::memory_order_release);
}

}  // namespace zuv::store::sqlite::internal

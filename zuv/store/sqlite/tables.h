#pragma once

// The small tables that the gateway reads on every push, REGISTER and call (tenants, apps,
// upstreams), held in memory. The store is the only writer of its file, so the copy is
// exact: the writer thread loads a new one after every write that changed those tables,
// before the write's caller learns its outcome, and reads are answered on the caller's
// thread without a hand-off.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "zuv/model/model.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/internal.h"

namespace zuv::store::sqlite::internal {

class Snapshot {
 public:
  // Reads the three tables on db.
  static base::Result<std::shared_ptr<const Snapshot>> Load(Conn& db);

  // nullptr when there is none.
  const model::Tenant* Tenant(std::string_view id) const;
  const model::App* App(std::string_view id) const;
  const model::App* FindApp(std::string_view tenantID, std::string_view platform,
                            std::string_view bundleID) const;
  const model::App* WebApp(std::string_view tenantID) const;
  // A tenant's apps, oldest first.
  std::vector<model::App> Apps(std::string_view tenantID) const;
  const model::Upstream* UpstreamByID(std::string_view id) const;
  const model::Upstream* UpstreamByHost(std::string_view host) const;
  // A tenant's upstreams (all upstreams for nullptr), oldest first.
  std::vector<model::Upstream> Upstreams(const std::string_view* tenantID) const;

 private:
  using Index = std::map<std::string, size_t, std::less<>>;
  template <class T>
  static const T* at(const std::vector<T>& v, const Index& idx, std::string_view key);

  std::vector<model::Tenant> tenants_;
  Index tenantByID_;
  std::vector<model::App> apps_;  // by creation time, then insertion
  Index appByID_, appByKey_, webAppByTenant_;
  std::vector<model::Upstream> upstreams_;  // by creation time, then insertion
  Index upstreamByID_, upstreamByHost_;
};

// The copy and its upkeep, shared by the DB and its writer thread.
class Tables {
 public:
  // Loads the first copy and watches db (the writer's connection) for changes to the
  // three tables.
  base::Error Attach(Conn& db);
  // On the writer thread after its jobs ran: loads a new copy when they changed the tables.
  // When that fails, reads go to the reader connections until a later load succeeds.
  void Refresh(Conn& db);
  // The current copy; nullptr while reads must go to the database (also once closed).
  std::shared_ptr<const Snapshot> Get() const { return snap_.load(std::memory_order_acquire); }
  void Drop();

 private:
  static void changed(void* self, int, const char*, const char* table, long long);

  std::atomic<std::shared_ptr<const Snapshot>> snap_;
  std::atomic<bool> dirty_{false};
  base::Mutex mu_;  // orders a new copy against Drop
  bool dropped_ GUARDED_BY(mu_) = false;
};

}  // namespace zuv::store::sqlite::internal

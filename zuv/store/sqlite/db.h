#pragma once

// DB: the gateway's one SQLite database, and the one implementation of store::Store and of
// every narrower store view. One writer connection on a thread of its own applies every
// write and write transaction in the order the calls reach it; reader connections on
// threads of their own serve the plain reads, except those of tenants, apps and upstreams,
// which come from an in-memory copy that the writer keeps exact (tables.h). Every call is
// awaited under its context.

#include <memory>
#include <string>
#include <string_view>

#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/store/sqlite/pool.h"  // ErrClosed
#include "zuv/store/store.h"
#include "zuv/store/views.h"

namespace zuv::store::sqlite {

namespace internal {
class Tables;
}
class Checkpointer;
class WriteState;

class DB final : public Store,
                 public RegistrarStore,
                 public RouterStore,
                 public DispatchStore,
                 public EventStore,
                 public TrimStore,
                 public UpstreamLister,
                 public FederationStore {
 public:
  // Opens the database file at path (created when missing) and applies the migrations; the
  // path ":memory:" gives a private in-memory database. Blocks while it migrates. clk is the
  // store's only source of "now".
  static base::Result<std::shared_ptr<DB>> Open(std::string_view path,
                                                std::shared_ptr<clock::Clock> clk);

  ~DB() override;

  // The number of reader connections of a file database on a machine with cpus processors.
  static size_t ReaderCount(size_t cpus) { return cpus > 4 ? cpus : 4; }

  // Store
  Awaitable<base::Error> AddPushEvent(base::Context ctx, model::PushEvent& event) override;
  Awaitable<base::Error> AddPushEvents(base::Context ctx,
                                       std::vector<model::PushEvent>& events) override;
  Awaitable<base::Result<std::vector<model::Binding>>> AllBindings(base::Context ctx) override;
  // Each row decoded and handed on as it is read, on the reader's thread.
  Awaitable<base::Error> EachBinding(base::Context ctx,
                                     std::function<void(model::Binding&&)> each) override;
  Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context ctx) override;
  base::Error Close() override;
  Awaitable<base::Result<int64_t>> CountTenants(base::Context ctx) override;
  Awaitable<base::Error> CreateApp(base::Context ctx, model::App& app) override;
  Awaitable<base::Error> CreateTenantWithAPIKey(base::Context ctx, model::Tenant& tenant,
                                                model::Bytes hash) override;
  Awaitable<base::Error> CreateUpstream(base::Context ctx, model::Upstream& upstream) override;
  Awaitable<base::Error> CreateUser(base::Context ctx, model::User& user) override;
  Awaitable<base::Error> DeleteBinding(base::Context ctx, std::string_view key) override;
  Awaitable<base::Result<int64_t>> DeletePushEventsBefore(base::Context ctx, model::Time before,
                                                          int64_t limit) override;
  Awaitable<base::Error> DeleteUpstream(base::Context ctx, std::string_view tenantID,
                                        std::string_view id, bool force) override;
  Awaitable<base::Error> DeleteUser(base::Context ctx, std::string_view tenantID,
                                    std::string_view id) override;
  Awaitable<base::Result<model::App>> FindApp(base::Context ctx, std::string_view tenantID,
                                              model::Platform platform,
                                              std::string_view bundleID) override;
  Awaitable<base::Result<model::Tenant>> FindTenantByAPIKeyHash(base::Context ctx,
                                                                model::Bytes hash) override;
  Awaitable<base::Result<model::App>> FindWebApp(base::Context ctx,
                                                 std::string_view tenantID) override;
  Awaitable<base::Result<model::App>> GetApp(base::Context ctx, std::string_view id) override;
  std::optional<base::Result<model::App>> GetAppNow(const base::Context& ctx,
                                                    std::string_view id) override;
  Awaitable<base::Result<model::Tenant>> GetTenant(base::Context ctx, std::string_view id) override;
  Awaitable<base::Result<model::Upstream>> GetUpstreamByHost(base::Context ctx,
                                                             std::string_view host) override;
  Awaitable<base::Result<model::Upstream>> GetUpstreamByID(base::Context ctx,
                                                           std::string_view id) override;
  Awaitable<base::Result<model::User>> GetUser(base::Context ctx, std::string_view upstreamID,
                                               std::string_view username) override;
  Awaitable<base::Result<model::User>> GetUserByID(base::Context ctx, std::string_view tenantID,
                                                   std::string_view id) override;
  Awaitable<base::Result<std::vector<model::App>>> ListApps(base::Context ctx,
                                                            std::string_view tenantID) override;
  Awaitable<base::Result<std::vector<model::PushEvent>>> ListPushEvents(base::Context ctx,
                                                                        std::string_view tenantID,
                                                                        int64_t max) override;
  Awaitable<base::Result<std::vector<model::Upstream>>> ListUpstreams(
      base::Context ctx, std::string_view tenantID) override;
  Awaitable<base::Result<std::vector<model::User>>> ListUsers(base::Context ctx,
                                                              std::string_view tenantID,
                                                              std::string_view upstreamID) override;
  // "SELECT 1" on a reader; and, while writes fail for want of working storage, a write that
  // changes nothing, so that the failure shows until the storage takes writes again.
  Awaitable<base::Error> Ping(base::Context ctx) override;
  Awaitable<base::Error> PutBinding(base::Context ctx, const model::Binding& binding) override;
  Awaitable<base::Result<TenantConfig>> ReadTenantConfig(base::Context ctx,
                                                         std::string_view tenantID) override;
  Awaitable<base::Error> SetAppDeliveryMode(base::Context ctx, std::string_view tenantID,
                                            std::string_view appID,
                                            model::DeliveryMode mode) override;
  Awaitable<base::Error> SetAppManagedRefreshPush(base::Context ctx, std::string_view tenantID,
                                                  std::string_view appID,
                                                  std::string_view value) override;
  Awaitable<base::Error> SetAppVAPIDSubject(base::Context ctx, std::string_view tenantID,
                                            std::string_view appID,
                                            std::string_view subject) override;
  Awaitable<base::Error> SyncTenant(base::Context ctx, std::string_view tenantID,
                                    SyncPlanner plan) override;
  Awaitable<base::Error> TouchUser(base::Context ctx, std::string_view id, model::Time at) override;
  Awaitable<base::Result<model::Upstream>> UpdateUpstream(base::Context ctx,
                                                          std::string_view tenantID,
                                                          std::string_view id,
                                                          UpstreamMutator mutate) override;
  Awaitable<base::Result<model::User>> UpdateUser(base::Context ctx, std::string_view tenantID,
                                                  std::string_view id, UserMutator mutate) override;

  // Outside Store; the gateway does not call them.
  Awaitable<base::Error> CreateTenant(base::Context ctx, model::Tenant& tenant);
  Awaitable<base::Error> CreateAPIKey(base::Context ctx, std::string_view tenantID,
                                      model::Bytes hash);
  Awaitable<base::Result<model::Binding>> GetBinding(base::Context ctx, std::string_view key);

 private:
  struct Private {};

 public:
  DB(Private, std::unique_ptr<Pool> writer, std::unique_ptr<Pool> reader,
     std::unique_ptr<Checkpointer> checkpointer, std::shared_ptr<internal::Tables> tables,
     std::shared_ptr<WriteState> writes, std::shared_ptr<clock::Clock> clk, Pool::Opener open);

 private:
  // The clock's time cut to whole seconds.
  model::Time now() const;

  std::shared_ptr<internal::Tables> tables_;  // before the pools: the writer uses it
  std::shared_ptr<WriteState> writes_;        // likewise
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> reader_;
  std::unique_ptr<Checkpointer> checkpointer_;  // file databases only
  std::shared_ptr<clock::Clock> clock_;
  Pool::Opener open_;  // more connections to a file database; empty in memory
};

}  // namespace zuv::store::sqlite

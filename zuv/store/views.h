#pragma once

// The narrow store views of the upper subsystems, one per consumer. Each consumer names its
// own with an alias (namespace zuv::registrar { using Store = store::RegistrarStore; });
// sqlite::DB implements them all with the signatures of store::Store.

#include <functional>
#include <optional>

#include "zuv/store/store.h"

namespace zuv::store {

// What the registrar reads and writes: bindings, apps, tenants, upstreams and users.
class RegistrarStore {
 public:
  virtual ~RegistrarStore() = default;
  virtual Awaitable<base::Result<std::vector<model::Binding>>> AllBindings(base::Context ctx) = 0;
  // The bindings of AllBindings handed one by one to each, so that the caller need not hold
  // them all at once (the registrar's start). each may run on a thread of the store and must
  // touch only what the caller keeps for it until the call ends. This default reads the
  // whole list first.
  virtual Awaitable<base::Error> EachBinding(base::Context ctx,
                                             std::function<void(model::Binding&&)> each);
  virtual Awaitable<base::Error> DeleteBinding(base::Context ctx, std::string_view key) = 0;
  virtual Awaitable<base::Error> DeleteUser(base::Context ctx, std::string_view tenantID,
                                            std::string_view id) = 0;
  virtual Awaitable<base::Result<model::App>> FindApp(base::Context ctx, std::string_view tenantID,
                                                      model::Platform platform,
                                                      std::string_view bundleID) = 0;
  virtual Awaitable<base::Result<model::App>> FindWebApp(base::Context ctx,
                                                         std::string_view tenantID) = 0;
  virtual Awaitable<base::Result<model::App>> GetApp(base::Context ctx, std::string_view id) = 0;
  virtual Awaitable<base::Result<model::Tenant>> GetTenant(base::Context ctx,
                                                           std::string_view id) = 0;
  virtual Awaitable<base::Result<model::Upstream>> GetUpstreamByHost(base::Context ctx,
                                                                     std::string_view host) = 0;
  virtual Awaitable<base::Result<model::Upstream>> GetUpstreamByID(base::Context ctx,
                                                                   std::string_view id) = 0;
  virtual Awaitable<base::Result<model::User>> GetUser(base::Context ctx,
                                                       std::string_view upstreamID,
                                                       std::string_view username) = 0;
  virtual Awaitable<base::Result<std::vector<model::App>>> ListApps(base::Context ctx,
                                                                    std::string_view tenantID) = 0;
  virtual Awaitable<base::Error> PutBinding(base::Context ctx, const model::Binding& binding) = 0;
  virtual Awaitable<base::Error> TouchUser(base::Context ctx, std::string_view id,
                                           model::Time at) = 0;
};

// What the call router reads.
class RouterStore {
 public:
  virtual ~RouterStore() = default;
  virtual Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context ctx) = 0;
  virtual Awaitable<base::Result<model::App>> GetApp(base::Context ctx, std::string_view id) = 0;
  // GetApp's answer when the store has it without a wait (from memory), else nullopt.
  virtual std::optional<base::Result<model::App>> GetAppNow(const base::Context& ctx,
                                                            std::string_view id) {
    (void)ctx, (void)id;
    return std::nullopt;
  }
  virtual Awaitable<base::Result<model::Upstream>> GetUpstreamByID(base::Context ctx,
                                                                   std::string_view id) = 0;
};

// What the push dispatcher reads and writes.
class DispatchStore {
 public:
  virtual ~DispatchStore() = default;
  virtual Awaitable<base::Error> AddPushEvent(base::Context ctx, model::PushEvent& event) = 0;
  virtual Awaitable<base::Result<model::App>> GetApp(base::Context ctx, std::string_view id) = 0;
  virtual Awaitable<base::Result<model::Tenant>> GetTenant(base::Context ctx,
                                                           std::string_view id) = 0;
};

// What the push event writer writes.
class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual Awaitable<base::Error> AddPushEvents(base::Context ctx,
                                               std::vector<model::PushEvent>& events) = 0;
};

// What the push event retention trimmer deletes.
class TrimStore {
 public:
  virtual ~TrimStore() = default;
  virtual Awaitable<base::Result<int64_t>> DeletePushEventsBefore(base::Context ctx,
                                                                  model::Time before,
                                                                  int64_t limit) = 0;
};

// The start-up check of the stored upstreams.
class UpstreamLister {
 public:
  virtual ~UpstreamLister() = default;
  virtual Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context ctx) = 0;
};

// What the Kamailio registry reads of tenants.
class TenantReader {
 public:
  virtual ~TenantReader() = default;
  virtual Awaitable<base::Result<model::Tenant>> GetTenant(base::Context ctx,
                                                           std::string_view id) = 0;
};

// The assembly's view, handed on to the Kamailio registry as its TenantReader.
class FederationStore : public TenantReader {
 public:
  virtual Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context ctx) = 0;
};

}  // namespace zuv::store

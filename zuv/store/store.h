#pragma once

// The gateway's persistence contract: the Store interface, the records of a tenant's
// configuration sync and the store's error values. Every call is awaited under the
// caller's context; the records in results are copies the caller owns.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "zuv/model/model.h"

namespace zuv::store {

// No row matched a read, or an update or delete changed no row.
inline const base::Error ErrNotFound = base::Error::New("store: not found");
// A write hit a UNIQUE or PRIMARY KEY constraint, or an upstream is still used by bindings.
inline const base::Error ErrConflict = base::Error::New("store: conflict");
// The store refuses a field value.
inline const base::Error ErrInvalidValue = base::Error::New("store: invalid value");
// A binding or user names an upstream that does not exist.
inline const base::Error ErrUpstreamNotExist = base::Error::New("store: upstream does not exist");
// A binding names an app that does not exist.
inline const base::Error ErrAppNotExist = base::Error::New("store: app does not exist");
// A user was to be created on an upstream whose users live in a Kamailio database.
inline const base::Error ErrUsersFederated =
    base::Error::New("store: the upstream's users are federated");

// A tenant's configuration as read for a sync or an export.
struct TenantConfig {
  std::vector<model::App> Apps;            // oldest first
  std::vector<model::Upstream> Upstreams;  // oldest first
  // Users of the tenant's upstreams whose user source is not kamailio, by upstream
  // (oldest first), then username.
  std::vector<model::User> Users;
  // For each app ID and each upstream ID that bindings of the tenant use, how many do.
  std::map<std::string, int64_t> Devices;
};

// The writes of one configuration sync, applied in one transaction.
struct TenantWrites {
  std::vector<model::App> CreateApps;
  std::vector<model::App> UpdateApps;
  std::vector<std::string> DeleteApps;
  std::vector<model::Upstream> CreateUpstreams;
  std::vector<model::Upstream> UpdateUpstreams;
  std::vector<std::string> DeleteUpstreams;
  std::vector<model::User> CreateUsers;
  std::vector<model::User> UpdateUsers;
  std::vector<std::string> DeleteUsers;
};

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Functions handed to writing operations. They run on the store's writer thread inside its
// transaction: plain functions that must not await the store nor touch what belongs to the
// caller's strand. An error (or an exception) rolls the transaction back; the error comes
// back unchanged.
using UpstreamMutator = std::function<base::Error(model::Upstream&)>;
using UserMutator = std::function<base::Error(model::User&)>;
using SyncPlanner = std::function<base::Result<TenantWrites>(const TenantConfig&)>;

// The whole persistence interface.
class Store {
 public:
  virtual ~Store() = default;

  virtual Awaitable<base::Error> AddPushEvent(base::Context ctx, model::PushEvent& event) = 0;
  virtual Awaitable<base::Error> AddPushEvents(base::Context ctx,
                                               std::vector<model::PushEvent>& events) = 0;
  virtual Awaitable<base::Result<std::vector<model::Binding>>> AllBindings(base::Context ctx) = 0;
  virtual Awaitable<base::Result<std::vector<model::Upstream>>> AllUpstreams(base::Context ctx) = 0;
  virtual base::Error Close() = 0;
  virtual Awaitable<base::Result<int64_t>> CountTenants(base::Context ctx) = 0;
  virtual Awaitable<base::Error> CreateApp(base::Context ctx, model::App& app) = 0;
  virtual Awaitable<base::Error> CreateTenantWithAPIKey(base::Context ctx, model::Tenant& tenant,
                                                        model::Bytes hash) = 0;
  virtual Awaitable<base::Error> CreateUpstream(base::Context ctx, model::Upstream& upstream) = 0;
  virtual Awaitable<base::Error> CreateUser(base::Context ctx, model::User& user) = 0;
  virtual Awaitable<base::Error> DeleteBinding(base::Context ctx, std::string_view key) = 0;
  virtual Awaitable<base::Result<int64_t>> DeletePushEventsBefore(base::Context ctx,
                                                                  model::Time before,
                                                                  int64_t limit) = 0;
  virtual Awaitable<base::Error> DeleteUpstream(base::Context ctx, std::string_view tenantID,
                                                std::string_view id, bool force) = 0;
  virtual Awaitable<base::Error> DeleteUser(base::Context ctx, std::string_view tenantID,
                                            std::string_view id) = 0;
  virtual Awaitable<base::Result<model::App>> FindApp(base::Context ctx, std::string_view tenantID,
                                                      model::Platform platform,
                                                      std::string_view bundleID) = 0;
  virtual Awaitable<base::Result<model::Tenant>> FindTenantByAPIKeyHash(base::Context ctx,
                                                                        model::Bytes hash) = 0;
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
  virtual Awaitable<base::Result<model::User>> GetUserByID(base::Context ctx,
                                                           std::string_view tenantID,
                                                           std::string_view id) = 0;
  virtual Awaitable<base::Result<std::vector<model::App>>> ListApps(base::Context ctx,
                                                                    std::string_view tenantID) = 0;
  virtual Awaitable<base::Result<std::vector<model::PushEvent>>> ListPushEvents(
      base::Context ctx, std::string_view tenantID, int64_t max) = 0;
  virtual Awaitable<base::Result<std::vector<model::Upstream>>> ListUpstreams(
      base::Context ctx, std::string_view tenantID) = 0;
  virtual Awaitable<base::Result<std::vector<model::User>>> ListUsers(
      base::Context ctx, std::string_view tenantID, std::string_view upstreamID) = 0;
  virtual Awaitable<base::Error> Ping(base::Context ctx) = 0;
  virtual Awaitable<base::Error> PutBinding(base::Context ctx, const model::Binding& binding) = 0;
  virtual Awaitable<base::Result<TenantConfig>> ReadTenantConfig(base::Context ctx,
                                                                 std::string_view tenantID) = 0;
  virtual Awaitable<base::Error> SetAppDeliveryMode(base::Context ctx, std::string_view tenantID,
                                                    std::string_view appID,
                                                    model::DeliveryMode mode) = 0;
  virtual Awaitable<base::Error> SetAppManagedRefreshPush(base::Context ctx,
                                                          std::string_view tenantID,
                                                          std::string_view appID,
                                                          std::string_view value) = 0;
  virtual Awaitable<base::Error> SetAppVAPIDSubject(base::Context ctx, std::string_view tenantID,
                                                    std::string_view appID,
                                                    std::string_view subject) = 0;
  virtual Awaitable<base::Error> SyncTenant(base::Context ctx, std::string_view tenantID,
                                            SyncPlanner plan) = 0;
  virtual Awaitable<base::Error> TouchUser(base::Context ctx, std::string_view id,
                                           model::Time at) = 0;
  virtual Awaitable<base::Result<model::Upstream>> UpdateUpstream(base::Context ctx,
                                                                  std::string_view tenantID,
                                                                  std::string_view id,
                                                                  UpstreamMutator mutate) = 0;
  virtual Awaitable<base::Result<model::User>> UpdateUser(base::Context ctx,
                                                          std::string_view tenantID,
                                                          std::string_view id,
                                                          UserMutator mutate) = 0;
};

}  // namespace zuv::store

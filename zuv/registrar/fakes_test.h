#pragma once

// Test doubles of the registrar's collaborators.

#include <map>
#include <mutex>
#include <string>

#include "zuv/registrar/store.h"

namespace zuv::registrar::testing {

// An in-memory registrar store with failures that tests inject.
class FakeStore : public Store {
 public:
  template <class T>
  using Aw = boost::asio::awaitable<T>;

  std::mutex mu;
  std::map<std::string, model::Binding> bindings;
  std::map<std::string, model::App> apps;
  std::map<std::string, model::Tenant> tenants;
  std::map<std::string, model::Upstream> upstreams;
  std::map<std::string, model::User> users;  // by upstream ID + "/" + username
  base::Error putErr, deleteErr, appErr, tenantErr, upstreamErr, userErr, touchErr;
  int puts = 0, deletes = 0, appReads = 0, tenantReads = 0, touches = 0;

  Aw<base::Result<std::vector<model::Binding>>> AllBindings(base::Context) override {
    std::lock_guard lk(mu);
    std::vector<model::Binding> out;
    for (auto& [k, b] : bindings) out.push_back(b);
    co_return out;
  }
  Aw<base::Error> DeleteBinding(base::Context, std::string_view key) override {
    std::lock_guard lk(mu);
    ++deletes;
    if (deleteErr) co_return deleteErr;
    if (!bindings.erase(std::string(key))) co_return store::ErrNotFound;
    co_return base::Error();
  }
  Aw<base::Error> DeleteUser(base::Context, std::string_view, std::string_view) override {
    co_return base::Error();
  }
  Aw<base::Result<model::App>> FindApp(base::Context, std::string_view, model::Platform,
                                       std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> FindWebApp(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> GetApp(base::Context, std::string_view id) override {
    std::lock_guard lk(mu);
    ++appReads;
    if (appErr) co_return base::Unexpected(appErr);
    auto it = apps.find(std::string(id));
    if (it == apps.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::Tenant>> GetTenant(base::Context, std::string_view id) override {
    std::lock_guard lk(mu);
    ++tenantReads;
    if (tenantErr) co_return base::Unexpected(tenantErr);
    auto it = tenants.find(std::string(id));
    if (it == tenants.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByHost(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByID(base::Context, std::string_view id) override {
    std::lock_guard lk(mu);
    if (upstreamErr) co_return base::Unexpected(upstreamErr);
    auto it = upstreams.find(std::string(id));
    if (it == upstreams.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::User>> GetUser(base::Context, std::string_view upstreamID,
                                        std::string_view username) override {
    std::lock_guard lk(mu);
    if (userErr) co_return base::Unexpected(userErr);
    auto it = users.find(std::string(upstreamID) + "/" + std::string(username));
    if (it == users.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<std::vector<model::App>>> ListApps(base::Context, std::string_view) override {
    co_return std::vector<model::App>{};
  }
  Aw<base::Error> PutBinding(base::Context, const model::Binding& b) override {
    std::lock_guard lk(mu);
    ++puts;
    if (putErr) co_return putErr;
    bindings[b.Key] = b;
    co_return base::Error();
  }
  Aw<base::Error> TouchUser(base::Context, std::string_view id, model::Time t) override {
    std::lock_guard lk(mu);
    ++touches;
    if (touchErr) co_return touchErr;
    for (auto& [k, u] : users) {
      if (u.ID == id) u.LastSeenAt = t;
    }
    co_return base::Error();
  }
};

}  // namespace zuv::registrar::testing

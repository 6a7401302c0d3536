// A tenant's configuration: the consistent read and the sync in one write transaction.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::invalid;
using internal::toUnix;
using internal::wrap;

namespace {

constexpr queries::Queries q;

// Four separate reads make up one configuration, so the caller must have a transaction open on db;
// otherwise a write between two of them could, for example, yield a user whose upstream is not in
// the list. The first failure ends the read and no partial configuration gets out. Users of
// upstreams with a Kamailio user source are not included.
base::Result<TenantConfig> readTenantConfig(Conn& db, std::string_view op,
                                            const std::string& tenantID) {
  TenantConfig cfg;
  auto apps = internal::fromRows(op, q.ListApps(db, tenantID), internal::appFromRow);
  if (!apps) return base::Unexpected(apps.error());
  auto upstreams = internal::fromRows(op, q.ListUpstreams(db, tenantID), internal::upstreamFromRow);
  if (!upstreams) return base::Unexpected(upstreams.error());
  auto users = internal::fromRows(op, q.ListZuvUsers(db, tenantID), internal::userFromRow);
  if (!users) return base::Unexpected(users.error());
  auto counts = q.CountBindings(db, tenantID);
  if (!counts) return base::Unexpected(wrap(op, counts.error()));
  cfg.Apps = std::move(*apps);
  cfg.Upstreams = std::move(*upstreams);
  cfg.Users = std::move(*users);
  // App and upstream IDs share this one map, so a binding that has both an app and an upstream
  // counts under each.
  for (const auto& c : *counts) cfg.Devices[c.RecordID] = c.Bindings;
  return cfg;
}

// The app's bindings go first, and having none is fine: only a failed statement counts there. The
// app itself must exist, so its row count goes through oneRow.
base::Error deleteApp(Conn& db, std::string_view op, const std::string& tenantID,
                      const std::string& id) {
  if (base::Error err = wrap(op, q.DeleteAppBindings(db, {.AppID = id, .TenantID = tenantID}))) {
    return err;
  }
  return wrap(op, internal::oneRow(q.DeleteApp(db, {.ID = id, .TenantID = tenantID})));
}

// The update statements for upstreams never set the tenant, host, user source or creation time. A
// changed value would be dropped without a word, so it is refused here by comparison with the
// stored row. The lookup is by ID and tenant, which makes another tenant's upstream "not found"
// and not a mismatch.
base::Error updateUpstream(Conn& db, std::string_view op, const std::string& tenantID,
                           const model::Upstream& u) {
  auto row = q.GetTenantUpstream(db, {.ID = u.ID, .TenantID = tenantID});
  if (!row) return wrap(op, row.error());
  if (u.TenantID != row->TenantID) return invalid(op, "upstream tenant");
  if (u.Host != row->Host) return invalid(op, "upstream host");
  if (model::String(u.UserSource) != row->UserSource) return invalid(op, "upstream user source");
  // Compared in the stored form, as the row holds no model::Time.
  if (toUnix(u.CreatedAt) != row->CreatedAt) return invalid(op, "upstream creation time");
  return internal::writeUpstream(db, op, u);
}

// Works like updateUpstream; the fixed fields here are the tenant, platform, bundle ID and
// creation time.
base::Error updateApp(Conn& db, std::string_view op, const std::string& tenantID,
                      const model::App& a) {
  auto row = q.GetTenantApp(db, {.ID = a.ID, .TenantID = tenantID});
  if (!row) return wrap(op, row.error());
  if (a.TenantID != row->TenantID) return invalid(op, "app tenant");
  if (model::String(a.Platform) != row->Platform || a.BundleID != row->BundleID) {
    return invalid(op, "app platform or bundle ID");
  }
  if (toUnix(a.CreatedAt) != row->CreatedAt) return invalid(op, "app creation time");
  // Must come before the write: a number outside the enum can reach this point through a cast and
  // has to fail before it is turned into the stored text.
  if (base::Error err = internal::checkAppModes(op, a)) return err;
  return wrap(op, q.UpdateApp(db, {.APNsTeamID = a.APNsTeamID,
                                   .APNsKeyID = a.APNsKeyID,
                                   .APNsKeyEnc = a.APNsKeyEnc,
                                   .APNsEnvironment = a.APNsEnvironment,
                                   .FCMProjectID = a.FCMProjectID,
                                   .FCMProjectNumber = a.FCMProjectNumber,
                                   .FCMServiceAccEnc = a.FCMServiceAccEnc,
                                   .VAPIDPublicKey = a.VAPIDPublicKey,
                                   .VAPIDPrivateKeyEnc = a.VAPIDPrivateKeyEnc,
                                   .VAPIDSubject = a.VAPIDSubject,
                                   .DeliveryMode = std::string(model::String(a.DeliveryMode)),
                                   .ManagedRefreshPush = a.ManagedRefreshPush,
                                   .ID = a.ID,
                                   .TenantID = tenantID}));
}

// UpdateUser gives no error when it matches no row, so the lookup is what reports a missing user.
// LastSeenAt is not compared and not written: a planner may pass back an older value, and the
// stored one stays.
base::Error updateUser(Conn& db, std::string_view op, const std::string& tenantID,
                       const model::User& u) {
  auto row = q.GetTenantUser(db, {.ID = u.ID, .TenantID = tenantID});
  if (!row) return wrap(op, row.error());
  if (u.TenantID != row->TenantID) return invalid(op, "user tenant");
  if (u.UpstreamID != row->UpstreamID || u.Username != row->Username) {
    return invalid(op, "user upstream or username");
  }
  if (toUnix(u.CreatedAt) != row->CreatedAt) return invalid(op, "user creation time");
  return wrap(op, q.UpdateUser(db, {.PasswordEnc = u.PasswordEnc,
                                    .Enabled = u.Enabled,
                                    .AuthUsername = u.AuthUsername,
                                    .ID = u.ID,
                                    .TenantID = tenantID}));
}

// Applies the writes in their fixed order: deletes (users, apps, upstreams), then upstreams,
// apps and users, each with its creates before its updates.
base::Error applyWrites(Conn& db, std::string_view op, const std::string& tenantID, TenantWrites& w,
                        model::Time t) {
  // Users go before upstreams because deleting an upstream takes its users along. If s1 is on u2
  // and both are listed, the other order would find s1 already gone and fail the whole sync.
  for (const auto& id : w.DeleteUsers) {
    if (base::Error err =
            wrap(op, internal::oneRow(q.DeleteUser(db, {.ID = id, .TenantID = tenantID})))) {
      return err;
    }
  }
  for (const auto& id : w.DeleteApps) {
    if (base::Error err = deleteApp(db, op, tenantID, id)) return err;
  }
  // An upstream that still has bindings is deleted as well, together with them.
  for (const auto& id : w.DeleteUpstreams) {
    if (base::Error err = internal::deleteUpstream(db, op, tenantID, true, id)) return err;
  }
  // After the deletes, so a new upstream can take the host of one deleted in the same sync, and
  // before the users, which need their upstream to exist. All creates get the same time t.
  for (auto& u : w.CreateUpstreams) {
    // Updates and deletes are limited to the tenant by their queries, but a new record brings its
    // own tenant ID. Without this check a plan could add rows to another tenant; the apps and
    // users below are checked for the same reason.
    if (u.TenantID != tenantID) return invalid(op, "upstream tenant");
    if (base::Error err = internal::insertUpstream(db, op, u, t)) return err;
  }
  for (const auto& u : w.UpdateUpstreams) {
    if (base::Error err = updateUpstream(db, op, tenantID, u)) return err;
  }
  for (const auto& a : w.CreateApps) {
    if (a.TenantID != tenantID) return invalid(op, "app tenant");
    if (base::Error err = internal::insertApp(db, op, a, t)) return err;
  }
  for (const auto& a : w.UpdateApps) {
    if (base::Error err = updateApp(db, op, tenantID, a)) return err;
  }
  for (const auto& u : w.CreateUsers) {
    if (u.TenantID != tenantID) return invalid(op, "user tenant");
    if (base::Error err = internal::insertUser(db, op, u, t)) return err;
  }
  for (const auto& u : w.UpdateUsers) {
    if (base::Error err = updateUser(db, op, tenantID, u)) return err;
  }
  return {};
}

}  // namespace

Awaitable<base::Result<TenantConfig>> DB::ReadTenantConfig(base::Context ctx,
                                                           std::string_view tenantID) {
  using R = base::Result<TenantConfig>;
  constexpr const char* op = "read tenant config";
  // The ID is copied into the job, since the job runs on a reader's thread and the caller's view
  // need not last that long.
  return call<R>(*reader_, ctx, op, [id = std::string(tenantID)](Conn& db) -> R {
    // One read transaction: the four reads see one committed state.
    if (base::Error err = db.Exec("BEGIN")) return base::Unexpected(wrap(op, err));
    R cfg = readTenantConfig(db, op, id);
    // Nothing was written, so this only ends the read. It also runs after a failed read, because
    // an open transaction would make the next BEGIN on this connection fail.
    db.Rollback();
    return cfg;
  });
}

// The planner runs on the writer, inside the transaction, between the read and the writes. What it
// decides on therefore cannot change before its writes are applied, but other writes wait while it
// runs, so it should be quick and must not wait for another write to this store. Any error, from
// the planner or from a write, undoes everything.
Awaitable<base::Error> DB::SyncTenant(base::Context ctx, std::string_view tenantID,
                                      SyncPlanner plan) {
  constexpr const char* op = "sync tenant";
  // The time is taken when the sync is requested, not when the writer gets to it.
  return call<base::Error>(
      *writer_, ctx, op, [id = std::string(tenantID), plan = std::move(plan), t = now()](Conn& db) {
        return internal::inTx(db, op, [&](Conn& tx) -> base::Error {
          auto cfg = readTenantConfig(tx, op, id);
          if (!cfg) return cfg.error();
          auto writes = plan(*cfg);
          // Passed on without wrap, so the caller can compare it with the error its own planner
          // returned.
          if (!writes) return writes.error();
          return applyWrites(tx, op, id, *writes, t);
        });
      });
}

}  // namespace zuv::store::sqlite

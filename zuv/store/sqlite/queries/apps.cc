/*
 * Holds the SQL for app records and the methods that run it. A method binds its parameters in the
 * order of the statement's placeholders and hands both to a run helper; the reads turn their rows
 * into App values through one shared scan function. No transaction is opened and no error is
 * mapped here, so callers that need several statements to hold together must provide the
 * transaction.
 */
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

// The reads share this list so that one scanApp serves them. Columns are taken by position, so a
// change of order here needs the same change there.
#define APP_COLUMNS                                                                     \
  "id, tenant_id, platform, bundle_id, apns_team_id, apns_key_id, apns_key_enc, "       \
  "apns_environment, fcm_project_id, fcm_project_number, fcm_service_acc_enc, "         \
  "delivery_mode, created_at, vapid_public_key, vapid_private_key_enc, vapid_subject, " \
  "managed_refresh_push"

// InsertApp binds in the order of these numbers, which is not that of APP_COLUMNS: delivery_mode
// is ?15 here but the twelfth column there.
constexpr char kInsertApp[] = R"(-- name: InsertApp :exec
INSERT INTO apps (id, tenant_id, platform, bundle_id, apns_team_id, apns_key_id, apns_key_enc,
    apns_environment, fcm_project_id, fcm_project_number, fcm_service_acc_enc,
    vapid_public_key, vapid_private_key_enc, vapid_subject, delivery_mode,
    managed_refresh_push, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))";

// The newline ends the SQL comment; without it the SELECT would be part of the comment. This
// lookup takes no tenant, unlike GetTenantApp.
constexpr char kGetApp[] = "-- name: GetApp :one\nSELECT " APP_COLUMNS " FROM apps WHERE id = ?";

constexpr char kFindApp[] = "-- name: FindApp :one\nSELECT " APP_COLUMNS
                            " FROM apps WHERE tenant_id = ? AND platform = ? AND bundle_id = ?";

constexpr char kFindWebApp[] = "-- name: FindWebApp :one\nSELECT " APP_COLUMNS
                               " FROM apps WHERE tenant_id = ? AND platform = 'web'";

// Apps made in the same second can have equal created_at values; rowid then keeps their order
// fixed.
constexpr char kListApps[] = "-- name: ListApps :many\nSELECT " APP_COLUMNS
                             " FROM apps WHERE tenant_id = ? ORDER BY created_at, rowid";

constexpr char kAllApps[] =
    "-- name: AllApps :many\nSELECT " APP_COLUMNS " FROM apps ORDER BY created_at, rowid";

// With the tenant in the WHERE clause, the ID of another tenant's app matches no row instead of
// changing that app.
constexpr char kSetAppDeliveryMode[] = R"(-- name: SetAppDeliveryMode :execrows
UPDATE apps SET delivery_mode = ? WHERE id = ? AND tenant_id = ?)";

constexpr char kSetAppManagedRefreshPush[] = R"(-- name: SetAppManagedRefreshPush :execrows
UPDATE apps SET managed_refresh_push = ? WHERE id = ? AND tenant_id = ?)";

// The platform test leaves other apps alone: the ID of an app that is not 'web' gives a count of
// 0.
constexpr char kSetAppVAPIDSubject[] = R"(-- name: SetAppVAPIDSubject :execrows
UPDATE apps SET vapid_subject = ? WHERE id = ? AND tenant_id = ? AND platform = 'web')";

constexpr char kGetTenantApp[] =
    "-- name: GetTenantApp :one\nSELECT " APP_COLUMNS " FROM apps WHERE id = ? AND tenant_id = ?";

// Overwrites twelve columns at once, so a caller that changes one must pass the present values of
// the others. The platform, bundle ID and creation time stay as inserted.
constexpr char kUpdateApp[] = R"(-- name: UpdateApp :exec
UPDATE apps SET apns_team_id = ?, apns_key_id = ?, apns_key_enc = ?, apns_environment = ?,
    fcm_project_id = ?, fcm_project_number = ?, fcm_service_acc_enc = ?, vapid_public_key = ?,
    vapid_private_key_enc = ?, vapid_subject = ?, delivery_mode = ?, managed_refresh_push = ?
WHERE id = ? AND tenant_id = ?)";

constexpr char kDeleteAppBindings[] = R"(-- name: DeleteAppBindings :exec
DELETE FROM bindings WHERE app_id = ? AND tenant_id = ?)";

constexpr char kDeleteApp[] = R"(-- name: DeleteApp :execrows
DELETE FROM apps WHERE id = ? AND tenant_id = ?)";

#undef APP_COLUMNS

// The arguments must follow APP_COLUMNS exactly. Two neighbours of the same type, if swapped,
// would still be read without an error but land in the wrong fields.
void scanApp(const Stmt& st, App& r) {
  run::Scan(st, r.ID, r.TenantID, r.Platform, r.BundleID, r.APNsTeamID, r.APNsKeyID, r.APNsKeyEnc,
            r.APNsEnvironment, r.FCMProjectID, r.FCMProjectNumber, r.FCMServiceAccEnc,
            r.DeliveryMode, r.CreatedAt, r.VAPIDPublicKey, r.VAPIDPrivateKeyEnc, r.VAPIDSubject,
            r.ManagedRefreshPush);
}

}  // namespace

base::Error Queries::InsertApp(Conn& db, const InsertAppParams& p) const {
  return run::Exec(db, kInsertApp, p.ID, p.TenantID, p.Platform, p.BundleID, p.APNsTeamID,
                   p.APNsKeyID, p.APNsKeyEnc, p.APNsEnvironment, p.FCMProjectID, p.FCMProjectNumber,
                   p.FCMServiceAccEnc, p.VAPIDPublicKey, p.VAPIDPrivateKeyEnc, p.VAPIDSubject,
                   p.DeliveryMode, p.ManagedRefreshPush, p.CreatedAt);
}

base::Result<App> Queries::GetApp(Conn& db, const std::string& id) const {
  return run::One<App>(db, kGetApp, scanApp, id);
}

base::Result<App> Queries::FindApp(Conn& db, const FindAppParams& p) const {
  return run::One<App>(db, kFindApp, scanApp, p.TenantID, p.Platform, p.BundleID);
}

base::Result<App> Queries::FindWebApp(Conn& db, const std::string& tenantID) const {
  return run::One<App>(db, kFindWebApp, scanApp, tenantID);
}

base::Result<std::vector<App>> Queries::ListApps(Conn& db, const std::string& tenantID) const {
  return run::Many<App>(db, kListApps, scanApp, tenantID);
}

base::Result<std::vector<App>> Queries::AllApps(Conn& db) const {
  return run::Many<App>(db, kAllApps, scanApp);
}

// SQLite counts the rows an UPDATE matched, even when the value was already the same, so 0 means
// that this tenant has no such app and not that nothing was new.
base::Result<int64_t> Queries::SetAppDeliveryMode(Conn& db,
                                                  const SetAppDeliveryModeParams& p) const {
  return run::ExecRows(db, kSetAppDeliveryMode, p.DeliveryMode, p.ID, p.TenantID);
}

base::Result<int64_t> Queries::SetAppManagedRefreshPush(
    Conn& db, const SetAppManagedRefreshPushParams& p) const {
  return run::ExecRows(db, kSetAppManagedRefreshPush, p.ManagedRefreshPush, p.ID, p.TenantID);
}

base::Result<int64_t> Queries::SetAppVAPIDSubject(Conn& db,
                                                  const SetAppVAPIDSubjectParams& p) const {
  return run::ExecRows(db, kSetAppVAPIDSubject, p.VAPIDSubject, p.ID, p.TenantID);
}

base::Result<App> Queries::GetTenantApp(Conn& db, const GetTenantAppParams& p) const {
  return run::One<App>(db, kGetTenantApp, scanApp, p.ID, p.TenantID);
}

// Success does not show that a row matched, as no count comes back; a caller that needs to know
// must look the app up as well. The ID and tenant are bound last because they fill the
// placeholders of the WHERE clause, after the twelve new values.
base::Error Queries::UpdateApp(Conn& db, const UpdateAppParams& p) const {
  return run::Exec(db, kUpdateApp, p.APNsTeamID, p.APNsKeyID, p.APNsKeyEnc, p.APNsEnvironment,
                   p.FCMProjectID, p.FCMProjectNumber, p.FCMServiceAccEnc, p.VAPIDPublicKey,
                   p.VAPIDPrivateKeyEnc, p.VAPIDSubject, p.DeliveryMode, p.ManagedRefreshPush, p.ID,
                   p.TenantID);
}

// The statement of DeleteApp names only the apps table, so bindings have this one of their own;
// the two hold together only inside one transaction. An app without bindings is no error.
base::Error Queries::DeleteAppBindings(Conn& db, const DeleteAppBindingsParams& p) const {
  return run::Exec(db, kDeleteAppBindings, p.AppID, p.TenantID);
}

// The count tells a deleted app from an ID this tenant does not have, which gives 0 rather than an
// error.
base::Result<int64_t> Queries::DeleteApp(Conn& db, const DeleteAppParams& p) const {
  return run::ExecRows(db, kDeleteApp, p.ID, p.TenantID);
}

}  // namespace zuv::store::sqlite::queries

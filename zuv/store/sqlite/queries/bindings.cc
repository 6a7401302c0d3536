#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

#define BINDING_COLUMNS                                                                      \
  "\"key\", tenant_id, app_id, upstream_id, aor, contact_uri, platform, provider, sandbox, " \
  "param, call_token, remote_token, purr, transport, remote_addr, app_expires, "             \
  "upstream_expires, last_register_at, refresh_push_at, dead_reason, managed, call_str, "    \
  "feature_tags, instance"

// The row is written only when the app ID is empty or names an app of the binding's own
// tenant; the app is looked up in the same statement as the write.
constexpr char kPutBinding[] =
    "-- name: PutBinding :execrows\nINSERT INTO bindings (" BINDING_COLUMNS R"()
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
    ?20, ?21, ?22, ?23, ?24
WHERE ?3 = '' OR EXISTS (SELECT 1 FROM apps WHERE id = ?3 AND tenant_id = ?2)
ON CONFLICT ("key") DO UPDATE SET
    tenant_id = excluded.tenant_id,
    app_id = excluded.app_id,
    upstream_id = excluded.upstream_id,
    aor = excluded.aor,
    contact_uri = excluded.contact_uri,
    platform = excluded.platform,
    provider = excluded.provider,
    sandbox = excluded.sandbox,
    param = excluded.param,
    call_token = excluded.call_token,
    remote_token = excluded.remote_token,
    purr = excluded.purr,
    transport = excluded.transport,
    remote_addr = excluded.remote_addr,
    app_expires = excluded.app_expires,
    upstream_expires = excluded.upstream_expires,
    last_register_at = excluded.last_register_at,
    refresh_push_at = excluded.refresh_push_at,
    dead_reason = excluded.dead_reason,
    managed = excluded.managed,
    call_str = excluded.call_str,
    feature_tags = excluded.feature_tags,
    instance = excluded.instance)";

// The write of most REGISTERs: a new row, or the renewal of a stored row, which changes only
// columns that no index holds but upstream_expires. Naming only those in SET keeps SQLite from
// rewriting the AOR and upstream indexes (PutBinding's SET names every column, and so rewrites
// every index). A stored row that differs in another column is left alone, as is everything
// when the app guard fails: no row changes, and PutBinding follows. (An UPDATE of the stored
// row first cost a new row the UPDATE's miss, more than this costs a renewal.)
constexpr char kPutRenewal[] =
    "-- name: PutRenewal :execrows\nINSERT INTO bindings (" BINDING_COLUMNS R"()
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
    ?20, ?21, ?22, ?23, ?24
WHERE ?3 = '' OR EXISTS (SELECT 1 FROM apps WHERE id = ?3 AND tenant_id = ?2)
ON CONFLICT ("key") DO UPDATE SET
    transport = excluded.transport,
    remote_addr = excluded.remote_addr,
    app_expires = excluded.app_expires,
    upstream_expires = excluded.upstream_expires,
    last_register_at = excluded.last_register_at,
    refresh_push_at = excluded.refresh_push_at,
    dead_reason = excluded.dead_reason
WHERE tenant_id = excluded.tenant_id AND app_id = excluded.app_id
    AND upstream_id = excluded.upstream_id AND aor = excluded.aor
    AND contact_uri = excluded.contact_uri AND platform = excluded.platform
    AND provider = excluded.provider AND sandbox = excluded.sandbox AND param = excluded.param
    AND call_token = excluded.call_token AND remote_token = excluded.remote_token
    AND purr = excluded.purr AND managed = excluded.managed AND call_str = excluded.call_str
    AND feature_tags = excluded.feature_tags AND instance = excluded.instance)";

constexpr char kGetBinding[] =
    "-- name: GetBinding :one\nSELECT " BINDING_COLUMNS " FROM bindings WHERE \"key\" = ?";

constexpr char kAllBindings[] =
    "-- name: AllBindings :many\nSELECT " BINDING_COLUMNS " FROM bindings";

// AllBindings reads the table in rowid order; these read it in rowid ranges.
constexpr char kBindingsInRange[] = "-- name: BindingsInRange :many\nSELECT " BINDING_COLUMNS
                                    " FROM bindings WHERE rowid >= ?1 AND rowid < ?2";

constexpr char kBindingRowIDs[] =
    "-- name: BindingRowIDs :one\n"
    "SELECT COALESCE(MIN(rowid), 0), COALESCE(MAX(rowid), 0), COUNT(*) FROM bindings";

constexpr char kCountAllBindings[] =
    "-- name: CountAllBindings :one\nSELECT COUNT(*) FROM bindings";

constexpr char kDeleteBinding[] = R"(-- name: DeleteBinding :execrows
DELETE FROM bindings WHERE key = ?)";

constexpr char kCountBindings[] = R"(-- name: CountBindings :many
SELECT app_id AS record_id, COUNT(*) AS bindings FROM bindings
WHERE tenant_id = ?1 AND app_id != '' GROUP BY app_id
UNION ALL
SELECT upstream_id AS record_id, COUNT(*) AS bindings FROM bindings
WHERE tenant_id = ?1 GROUP BY upstream_id)";

#undef BINDING_COLUMNS

void scanBinding(const Stmt& st, Binding& r) {
  run::Scan(st, r.Key, r.TenantID, r.AppID, r.UpstreamID, r.AOR, r.ContactURI, r.Platform,
            r.Provider, r.Sandbox, r.Param, r.CallToken, r.RemoteToken, r.PURR, r.Transport,
            r.RemoteAddr, r.AppExpires, r.UpstreamExpires, r.LastRegisterAt, r.RefreshPushAt,
            r.DeadReason, r.Managed, r.CallStr, r.FeatureTags, r.Instance);
}

}  // namespace

base::Result<int64_t> Queries::PutBinding(Conn& db, const PutBindingParams& p) const {
  return run::ExecRows(db, kPutBinding, p.Key, p.TenantID, p.AppID, p.UpstreamID, p.AOR,
                       p.ContactURI, p.Platform, p.Provider, p.Sandbox, p.Param, p.CallToken,
                       p.RemoteToken, p.PURR, p.Transport, p.RemoteAddr, p.AppExpires,
                       p.UpstreamExpires, p.LastRegisterAt, p.RefreshPushAt, p.DeadReason,
                       p.Managed, p.CallStr, p.FeatureTags, p.Instance);
}

base::Result<int64_t> Queries::PutRenewal(Conn& db, const PutBindingParams& p) const {
  return run::ExecRows(db, kPutRenewal, p.Key, p.TenantID, p.AppID, p.UpstreamID, p.AOR,
                       p.ContactURI, p.Platform, p.Provider, p.Sandbox, p.Param, p.CallToken,
                       p.RemoteToken, p.PURR, p.Transport, p.RemoteAddr, p.AppExpires,
                       p.UpstreamExpires, p.LastRegisterAt, p.RefreshPushAt, p.DeadReason,
                       p.Managed, p.CallStr, p.FeatureTags, p.Instance);
}

base::Result<Binding> Queries::GetBinding(Conn& db, const std::string& key) const {
  return run::One<Binding>(db, kGetBinding, scanBinding, key);
}

base::Error Queries::AllBindings(Conn& db, const std::function<void(Binding&&)>& each) const {
  return run::Each<Binding>(db, kAllBindings, scanBinding, each);
}

base::Error Queries::BindingsInRange(Conn& db, int64_t lo, int64_t hi,
                                     const std::function<void(Binding&&)>& each) const {
  return run::Each<Binding>(db, kBindingsInRange, scanBinding, each, lo, hi);
}

base::Result<BindingRowIDsRow> Queries::BindingRowIDs(Conn& db) const {
  return run::One<BindingRowIDsRow>(db, kBindingRowIDs, [](const Stmt& st, BindingRowIDsRow& r) {
    run::Scan(st, r.Min, r.Max, r.Count);
  });
}

base::Result<int64_t> Queries::CountAllBindings(Conn& db) const {
  return run::One<int64_t>(db, kCountAllBindings,
                           [](const Stmt& st, int64_t& n) { run::Scan(st, n); });
}

base::Result<int64_t> Queries::DeleteBinding(Conn& db, const std::string& key) const {
  return run::ExecRows(db, kDeleteBinding, key);
}

base::Result<std::vector<CountBindingsRow>> Queries::CountBindings(
    Conn& db, const std::string& tenantID) const {
  return run::Many<CountBindingsRow>(
      db, kCountBindings,
      [](const Stmt& st, CountBindingsRow& r) { run::Scan(st, r.RecordID, r.Bindings); }, tenantID);
}

}  // namespace zuv::store::sqlite::queries

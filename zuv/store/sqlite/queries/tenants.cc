/*
 * Runs the SQL for the tenants and api_keys tables. A method passes its statement, the bind values
 * and, for a read, a lambda that copies one row into the result to the run helpers, and returns
 * what they return. No method keeps state, and the caller supplies the connection, so the caller
 * also decides which transaction the statement belongs to. Values and columns are matched by
 * position, so a statement and its method must change together.
 */
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

constexpr char kInsertTenant[] = R"(-- name: InsertTenant :exec
INSERT INTO tenants (id, name, data_key, created_at) VALUES (?1, ?2, ?3, ?4))";

constexpr char kInsertAPIKey[] = R"(-- name: InsertAPIKey :exec
INSERT INTO api_keys (hash, tenant_id, created_at) VALUES (?1, ?2, ?3))";

constexpr char kGetTenant[] = R"(-- name: GetTenant :one
SELECT id, name, data_key, created_at FROM tenants WHERE id = ?)";

// There is no ORDER BY, so callers must not rely on the order; Snapshot::Load reaches its tenants
// through an index by ID.
constexpr char kAllTenants[] = R"(-- name: AllTenants :many
SELECT id, name, data_key, created_at FROM tenants)";

// COUNT(*) gives one row even for an empty table, so a store without tenants reads as 0 and not as
// a missing row.
constexpr char kCountTenants[] = R"(-- name: CountTenants :one
SELECT COUNT(*) FROM tenants)";

constexpr char kGetAPIKeyTenantID[] = R"(-- name: GetAPIKeyTenantID :one
SELECT tenant_id FROM api_keys WHERE hash = ?)";

}  // namespace

base::Error Queries::InsertTenant(Conn& db, const InsertTenantParams& p) const {
  return run::Exec(db, kInsertTenant, p.ID, p.Name, p.DataKey, p.CreatedAt);
}

base::Error Queries::InsertAPIKey(Conn& db, const InsertAPIKeyParams& p) const {
  return run::Exec(db, kInsertAPIKey, p.Hash, p.TenantID, p.CreatedAt);
}

base::Result<Tenant> Queries::GetTenant(Conn& db, const std::string& id) const {
  return run::One<Tenant>(
      db, kGetTenant,
      [](const Stmt& st, Tenant& r) { run::Scan(st, r.ID, r.Name, r.DataKey, r.CreatedAt); }, id);
}

base::Result<std::vector<Tenant>> Queries::AllTenants(Conn& db) const {
  return run::Many<Tenant>(db, kAllTenants, [](const Stmt& st, Tenant& r) {
    run::Scan(st, r.ID, r.Name, r.DataKey, r.CreatedAt);
  });
}

base::Result<int64_t> Queries::CountTenants(Conn& db) const {
  return run::One<int64_t>(db, kCountTenants, [](const Stmt& st, int64_t& n) { run::Scan(st, n); });
}

base::Result<std::string> Queries::GetAPIKeyTenantID(Conn& db, const Bytes& hash) const {
  // An empty hash binds NULL, which matches no key.
  return run::One<std::string>(
      db, kGetAPIKeyTenantID, [](const Stmt& st, std::string& id) { run::Scan(st, id); }, hash);
}

}  // namespace zuv::store::sqlite::queries

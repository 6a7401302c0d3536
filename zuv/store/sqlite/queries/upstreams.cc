/*
 * Reads and writes the upstreams table. The reads of whole rows share one column list and one scan
 * function, and differ only in their WHERE and ORDER BY. A row is written in parts: the insert
 * covers the general columns, and two further updates set the app authentication and the Kamailio
 * columns, so a caller that needs all of them to change together must run them in one transaction.
 * Nothing is kept between calls.
 */
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

// A macro and not a constant, because only string literals join at compile time into the constexpr
// statements below. The order is a contract with scanUpstream, which reads the 35 columns by
// position: a new column goes at the same place in both. Two swapped columns of one type would
// still compile and land in each other's fields.
#define UPSTREAM_COLUMNS                                                                  \
  "id, tenant_id, name, host, port, transport, mode, contact_strategy, max_expires, "     \
  "invite_source_cidrs, created_at, strict_path, keepalive_seconds, realm, user_source, " \
  "kamailio_driver, kamailio_host, kamailio_port, kamailio_user, kamailio_database, "     \
  "kamailio_tls, kamailio_password_enc, kamailio_use_domain, kamailio_subscriber_table, " \
  "kamailio_username_column, kamailio_domain_column, kamailio_password_column, "          \
  "kamailio_ha1_column, kamailio_domain_table, kamailio_domain_table_column, app_auth, "  \
  "bearer_issuer, bearer_audience, bearer_jwks_url, managed_registration"

// The app_auth, bearer and kamailio columns are not listed, so a new row holds their schema
// defaults until SetUpstreamAppAuth or SetUpstreamKamailio runs. The numbers tie each value to its
// argument: created_at is ?16, the last one passed, although the SELECT list has it in eleventh
// place.
constexpr char kInsertUpstream[] = R"(-- name: InsertUpstream :exec
INSERT INTO upstreams (id, tenant_id, name, host, port, transport, mode, contact_strategy,
    max_expires, invite_source_cidrs, strict_path, keepalive_seconds, realm, user_source,
    managed_registration, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))";

// Plain ? parameters count from left to right: name is 1, managed_registration 11, id 12 and
// tenant_id 13. The order differs from the insert's (strict_path comes before mode here), so the
// argument lists cannot be copied from one to the other. Host, user_source and created_at are
// absent because an update leaves them as they were.
constexpr char kUpdateUpstream[] = R"(-- name: UpdateUpstream :exec
UPDATE upstreams SET name = ?, port = ?, transport = ?, max_expires = ?, invite_source_cidrs = ?,
    strict_path = ?, mode = ?, contact_strategy = ?, keepalive_seconds = ?, realm = ?,
    managed_registration = ?
WHERE id = ? AND tenant_id = ?)";

// Filters on the ID alone, so it is up to the caller to know that the upstream belongs to the
// tenant it acts for.
constexpr char kSetUpstreamAppAuth[] = R"(-- name: SetUpstreamAppAuth :exec
UPDATE upstreams SET app_auth = ?, bearer_issuer = ?, bearer_audience = ?, bearer_jwks_url = ?
WHERE id = ?)";

// Overwrites all 15 kamailio columns, the encrypted password included, so a caller that changes
// one of them must pass the current values of the others. The ID is the sixteenth argument.
constexpr char kSetUpstreamKamailio[] = R"(-- name: SetUpstreamKamailio :exec
UPDATE upstreams SET kamailio_driver = ?, kamailio_host = ?, kamailio_port = ?,
    kamailio_user = ?, kamailio_database = ?, kamailio_tls = ?, kamailio_password_enc = ?,
    kamailio_use_domain = ?, kamailio_subscriber_table = ?, kamailio_username_column = ?,
    kamailio_domain_column = ?, kamailio_password_column = ?, kamailio_ha1_column = ?,
    kamailio_domain_table = ?, kamailio_domain_table_column = ?
WHERE id = ?)";

// The newline after the name ends the SQL comment; without it the SELECT would be part of that
// comment and nothing would run.
constexpr char kGetUpstreamByID[] =
    "-- name: GetUpstreamByID :one\nSELECT " UPSTREAM_COLUMNS " FROM upstreams WHERE id = ?";

// Takes no tenant: a host identifies one upstream across all tenants, and a second upstream on a
// taken host is refused as a conflict.
constexpr char kGetUpstreamByHost[] =
    "-- name: GetUpstreamByHost :one\nSELECT " UPSTREAM_COLUMNS " FROM upstreams WHERE host = ?";

constexpr char kGetTenantUpstream[] = "-- name: GetTenantUpstream :one\nSELECT " UPSTREAM_COLUMNS
                                      " FROM upstreams WHERE id = ? AND tenant_id = ?";

// The rowid settles ties between upstreams created at the same time, so the order stays the same
// from read to read.
constexpr char kListUpstreams[] = "-- name: ListUpstreams :many\nSELECT " UPSTREAM_COLUMNS
                                  " FROM upstreams WHERE tenant_id = ? ORDER BY created_at, rowid";

constexpr char kAllUpstreams[] = "-- name: AllUpstreams :many\nSELECT " UPSTREAM_COLUMNS
                                 " FROM upstreams ORDER BY created_at, rowid";

// Both columns come from EXISTS, so there is one row even when the upstream is missing. Only found
// looks at the tenant; bound looks at the ID alone. If x1 belongs to t2 and has a binding, asking
// for x1 and t1 gives found 0 and bound 1, so found must be checked before bound means anything.
constexpr char kUpstreamUse[] = R"(-- name: UpstreamUse :one
SELECT EXISTS (SELECT 1 FROM upstreams WHERE id = ?1 AND tenant_id = ?2) AS found,
    EXISTS (SELECT 1 FROM bindings WHERE upstream_id = ?1) AS bound)";

constexpr char kUpstreamUserSource[] = R"(-- name: UpstreamUserSource :one
SELECT user_source FROM upstreams WHERE id = ?)";

// Runs through Exec, which reports no row count, so deleting an unknown ID looks the same as
// deleting a real one. A caller that must tell them apart asks UpstreamUse first, in the same
// transaction.
constexpr char kDeleteUpstream[] = R"(-- name: DeleteUpstream :exec
DELETE FROM upstreams WHERE id = ?)";

#undef UPSTREAM_COLUMNS

// Fills the fields in the order of UPSTREAM_COLUMNS; every SELECT that uses this function must
// list exactly those columns.
void scanUpstream(const Stmt& st, Upstream& r) {
  run::Scan(st, r.ID, r.TenantID, r.Name, r.Host, r.Port, r.Transport, r.Mode, r.ContactStrategy,
            r.MaxExpires, r.InviteSourceCIDRs, r.CreatedAt, r.StrictPath, r.KeepaliveSeconds,
            r.Realm, r.UserSource, r.KamailioDriver, r.KamailioHost, r.KamailioPort, r.KamailioUser,
            r.KamailioDatabase, r.KamailioTls, r.KamailioPasswordEnc, r.KamailioUseDomain,
            r.KamailioSubscriberTable, r.KamailioUsernameColumn, r.KamailioDomainColumn,
            r.KamailioPasswordColumn, r.KamailioHa1Column, r.KamailioDomainTable,
            r.KamailioDomainTableColumn, r.AppAuth, r.BearerIssuer, r.BearerAudience,
            r.BearerJwksUrl, r.ManagedRegistration);
}

}  // namespace

base::Error Queries::InsertUpstream(Conn& db, const InsertUpstreamParams& p) const {
  return run::Exec(db, kInsertUpstream, p.ID, p.TenantID, p.Name, p.Host, p.Port, p.Transport,
                   p.Mode, p.ContactStrategy, p.MaxExpires, p.InviteSourceCIDRs, p.StrictPath,
                   p.KeepaliveSeconds, p.Realm, p.UserSource, p.ManagedRegistration, p.CreatedAt);
}

base::Error Queries::UpdateUpstream(Conn& db, const UpdateUpstreamParams& p) const {
  return run::Exec(db, kUpdateUpstream, p.Name, p.Port, p.Transport, p.MaxExpires,
                   p.InviteSourceCIDRs, p.StrictPath, p.Mode, p.ContactStrategy, p.KeepaliveSeconds,
                   p.Realm, p.ManagedRegistration, p.ID, p.TenantID);
}

base::Error Queries::SetUpstreamAppAuth(Conn& db, const SetUpstreamAppAuthParams& p) const {
  return run::Exec(db, kSetUpstreamAppAuth, p.AppAuth, p.BearerIssuer, p.BearerAudience,
                   p.BearerJwksUrl, p.ID);
}

base::Error Queries::SetUpstreamKamailio(Conn& db, const SetUpstreamKamailioParams& p) const {
  return run::Exec(db, kSetUpstreamKamailio, p.KamailioDriver, p.KamailioHost, p.KamailioPort,
                   p.KamailioUser, p.KamailioDatabase, p.KamailioTls, p.KamailioPasswordEnc,
                   p.KamailioUseDomain, p.KamailioSubscriberTable, p.KamailioUsernameColumn,
                   p.KamailioDomainColumn, p.KamailioPasswordColumn, p.KamailioHa1Column,
                   p.KamailioDomainTable, p.KamailioDomainTableColumn, p.ID);
}

base::Result<Upstream> Queries::GetUpstreamByID(Conn& db, const std::string& id) const {
  return run::One<Upstream>(db, kGetUpstreamByID, scanUpstream, id);
}

base::Result<Upstream> Queries::GetUpstreamByHost(Conn& db, const std::string& host) const {
  return run::One<Upstream>(db, kGetUpstreamByHost, scanUpstream, host);
}

base::Result<Upstream> Queries::GetTenantUpstream(Conn& db,
                                                  const GetTenantUpstreamParams& p) const {
  return run::One<Upstream>(db, kGetTenantUpstream, scanUpstream, p.ID, p.TenantID);
}

base::Result<std::vector<Upstream>> Queries::ListUpstreams(Conn& db,
                                                           const std::string& tenantID) const {
  return run::Many<Upstream>(db, kListUpstreams, scanUpstream, tenantID);
}

base::Result<std::vector<Upstream>> Queries::AllUpstreams(Conn& db) const {
  return run::Many<Upstream>(db, kAllUpstreams, scanUpstream);
}

base::Result<UpstreamUseRow> Queries::UpstreamUse(Conn& db, const UpstreamUseParams& p) const {
  return run::One<UpstreamUseRow>(
      db, kUpstreamUse, [](const Stmt& st, UpstreamUseRow& r) { run::Scan(st, r.Found, r.Bound); },
      p.ID, p.TenantID);
}

base::Result<std::string> Queries::UpstreamUserSource(Conn& db, const std::string& id) const {
  return run::One<std::string>(
      db, kUpstreamUserSource, [](const Stmt& st, std::string& s) { run::Scan(st, s); }, id);
}

base::Error Queries::DeleteUpstream(Conn& db, const std::string& id) const {
  return run::Exec(db, kDeleteUpstream, id);
}

}  // namespace zuv::store::sqlite::queries

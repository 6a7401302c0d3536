/*
 * Reads and writes the users table. Whole rows go through one scan function, whichever statement
 * selected them. Statements that take a tenant ID treat another tenant's user as absent, while
 * GetUser finds a user by upstream and username. Deleting and touching return the number of rows
 * changed, which lets the caller notice a missing user; inserting and updating return only an
 * error.
 */
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

// This order must match scanUser. It is not the insert's order: auth_username is last here but
// fifth in InsertUser.
#define USER_COLUMNS                                                                        \
  "id, tenant_id, upstream_id, username, password_enc, enabled, last_seen_at, created_at, " \
  "auth_username"

constexpr char kInsertUser[] = R"(-- name: InsertUser :exec
INSERT INTO users (id, tenant_id, upstream_id, username, auth_username, password_enc, enabled,
    last_seen_at, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))";

constexpr char kGetUser[] = "-- name: GetUser :one\nSELECT " USER_COLUMNS
                            " FROM users WHERE upstream_id = ? AND username = ?";

constexpr char kGetTenantUser[] = "-- name: GetTenantUser :one\nSELECT " USER_COLUMNS
                                  " FROM users WHERE id = ? AND tenant_id = ?";

constexpr char kListUsers[] = "-- name: ListUsers :many\nSELECT " USER_COLUMNS
                              " FROM users WHERE tenant_id = ? AND upstream_id = ?"
                              " ORDER BY username";

// Upstream, username and creation time are not settable here. An unknown ID changes no row and
// gives no error, so updateUser in the tenant sync looks the user up first.
constexpr char kUpdateUser[] = R"(-- name: UpdateUser :exec
UPDATE users SET password_enc = ?, enabled = ?, auth_username = ? WHERE id = ? AND tenant_id = ?)";

constexpr char kDeleteUser[] = R"(-- name: DeleteUser :execrows
DELETE FROM users WHERE id = ? AND tenant_id = ?)";

// Sets last_seen_at without touching the other columns, so it cannot undo an UpdateUser. A count
// of 0 means that the user no longer exists.
constexpr char kTouchUser[] = R"(-- name: TouchUser :execrows
UPDATE users SET last_seen_at = ? WHERE id = ?)";

// The columns are spelled out with their table because id, tenant_id and created_at exist in both
// joined tables and would be ambiguous; they keep the order that scanUser reads. The join leaves
// out users whose upstream takes its users from Kamailio. Sorting is by upstream age, then name:
// alice and carol on the older upstream come before bob on the newer one.
constexpr char kListZuvUsers[] = R"(-- name: ListZuvUsers :many
SELECT u.id, u.tenant_id, u.upstream_id, u.username, u.password_enc, u.enabled,
    u.last_seen_at, u.created_at, u.auth_username
FROM users u JOIN upstreams up ON up.id = u.upstream_id
WHERE u.tenant_id = ? AND up.user_source != 'kamailio'
ORDER BY up.created_at, up.rowid, u.username)";

#undef USER_COLUMNS

void scanUser(const Stmt& st, User& r) {
  run::Scan(st, r.ID, r.TenantID, r.UpstreamID, r.Username, r.PasswordEnc, r.Enabled, r.LastSeenAt,
            r.CreatedAt, r.AuthUsername);
}

}  // namespace

base::Error Queries::InsertUser(Conn& db, const InsertUserParams& p) const {
  return run::Exec(db, kInsertUser, p.ID, p.TenantID, p.UpstreamID, p.Username, p.AuthUsername,
                   p.PasswordEnc, p.Enabled, p.LastSeenAt, p.CreatedAt);
}

base::Result<User> Queries::GetUser(Conn& db, const GetUserParams& p) const {
  return run::One<User>(db, kGetUser, scanUser, p.UpstreamID, p.Username);
}

base::Result<User> Queries::GetTenantUser(Conn& db, const GetTenantUserParams& p) const {
  return run::One<User>(db, kGetTenantUser, scanUser, p.ID, p.TenantID);
}

base::Result<std::vector<User>> Queries::ListUsers(Conn& db, const ListUsersParams& p) const {
  return run::Many<User>(db, kListUsers, scanUser, p.TenantID, p.UpstreamID);
}

base::Error Queries::UpdateUser(Conn& db, const UpdateUserParams& p) const {
  return run::Exec(db, kUpdateUser, p.PasswordEnc, p.Enabled, p.AuthUsername, p.ID, p.TenantID);
}

base::Result<int64_t> Queries::DeleteUser(Conn& db, const DeleteUserParams& p) const {
  return run::ExecRows(db, kDeleteUser, p.ID, p.TenantID);
}

base::Result<int64_t> Queries::TouchUser(Conn& db, const TouchUserParams& p) const {
  return run::ExecRows(db, kTouchUser, p.LastSeenAt, p.ID);
}

base::Result<std::vector<User>> Queries::ListZuvUsers(Conn& db, const std::string& tenantID) const {
  return run::Many<User>(db, kListZuvUsers, scanUser, tenantID);
}

}  // namespace zuv::store::sqlite::queries

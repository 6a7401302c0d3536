/*
 * Stores push events, reads a tenant's newest ones and trims old ones in batches. Each method
 * hands its SQL and its argument fields to a runner in run.h, which binds them by position. The
 * field order in each call must therefore follow the placeholders, and the scan must follow the
 * SELECT list.
 */
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/sqlite/queries/run.h"

namespace zuv::store::sqlite::queries {
namespace {

constexpr char kInsertPushEvent[] = R"(-- name: InsertPushEvent :execlastid
INSERT INTO push_events (tenant_id, binding_key, type, provider, push_type, status_code,
    latency_ms, error, call_id, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))";

// The id breaks ties between events of equal created_at, so the order stays the same from call to
// call.
constexpr char kListPushEvents[] = R"(-- name: ListPushEvents :many
SELECT id, tenant_id, binding_key, type, provider, push_type, status_code, latency_ms, error,
    call_id, created_at
FROM push_events WHERE tenant_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2)";

// The subquery carries the LIMIT because a default SQLite build does not accept one on DELETE.
// With no ORDER BY, which old rows go first is unspecified.
constexpr char kDeletePushEventsBefore[] = R"(-- name: DeletePushEventsBefore :execrows
DELETE FROM push_events
WHERE id IN (SELECT id FROM push_events WHERE created_at < ?1 LIMIT ?2))";

}  // namespace

base::Result<int64_t> Queries::InsertPushEvent(Conn& db, const InsertPushEventParams& p) const {
  return run::ExecLastID(db, kInsertPushEvent, p.TenantID, p.BindingKey, p.Type, p.Provider,
                         p.PushType, p.StatusCode, p.LatencyMS, p.Error, p.CallID, p.CreatedAt);
}

base::Result<std::vector<PushEvent>> Queries::ListPushEvents(Conn& db,
                                                             const ListPushEventsParams& p) const {
  return run::Many<PushEvent>(
      db, kListPushEvents,
      [](const Stmt& st, PushEvent& r) {
        run::Scan(st, r.ID, r.TenantID, r.BindingKey, r.Type, r.Provider, r.PushType, r.StatusCode,
                  r.LatencyMS, r.Error, r.CallID, r.CreatedAt);
      },
      p.TenantID, p.MaxEvents);
}

base::Result<int64_t> Queries::DeletePushEventsBefore(Conn& db,
                                                      const DeletePushEventsBeforeParams& p) const {
  return run::ExecRows(db, kDeletePushEventsBefore, p.Before, p.MaxEvents);
}

}  // namespace zuv::store::sqlite::queries

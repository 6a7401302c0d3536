// The push event log.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

constexpr queries::Queries q;

// Stores e, stamped with now when it has no time; gives the new ID.
base::Result<int64_t> insertPushEvent(Conn& db, model::PushEvent& e, model::Time now) {
  // toUnix stores the zero time as 0 and fromUnix turns 0 back into the zero time, so an unstamped
  // event would read back as having no time.
  if (e.CreatedAt == model::Time{}) e.CreatedAt = now;
  auto id = q.InsertPushEvent(db, {.TenantID = e.TenantID,
                                   .BindingKey = e.BindingKey,
                                   .Type = std::string(model::String(e.Type)),
                                   .Provider = std::string(model::String(e.Provider)),
                                   .PushType = e.PushType,
                                   .StatusCode = e.StatusCode,
                                   .LatencyMS = e.LatencyMS,
                                   .Error = e.Error,
                                   .CallID = e.CallID,
                                   .CreatedAt = toUnix(e.CreatedAt)});
  if (!id) return base::Unexpected(wrap("add push event", id.error()));
  // Set only once the insert has succeeded; if the job is run again, the ID of the later row
  // replaces this one.
  e.ID = *id;
  return *id;
}

}  // namespace

// Type and provider are stored as text. An unknown text becomes kNone, so one odd row does not
// fail a whole list.
model::PushEvent internal::pushEventFromRow(const queries::PushEvent& r) {
  return model::PushEvent{
      .ID = r.ID,
      .TenantID = r.TenantID,
      .BindingKey = r.BindingKey,
      .Type = parse(model::ParseEventType, r.Type),
      .Provider = parse(model::ParseProvider, r.Provider),
      .PushType = r.PushType,
      .StatusCode = r.StatusCode,
      .LatencyMS = r.LatencyMS,
      .Error = r.Error,
      .CallID = r.CallID,
      .CreatedAt = fromUnix(r.CreatedAt),
  };
}

Awaitable<base::Error> DB::AddPushEvent(base::Context ctx, model::PushEvent& event) {
  // Both callbacks share this copy, and the caller's event changes only in the second. When the
  // writer loses a shared transaction and runs the job again, the ID is replaced but the time
  // stays the same, because t is fixed when the call is made, not when the job runs.
  auto stored = std::make_shared<model::PushEvent>(event);
  return call<base::Error>(
      *writer_, ctx, "add push event",
      [stored, t = now()](Conn& db) -> base::Error {
        auto id = insertPushEvent(db, *stored, t);
        return id ? base::Error() : id.error();
      },
      [stored, &event](base::Error& err) {
        // After a failure the caller's event keeps its old ID and time, unlike the events of a
        // batch.
        if (!err) event = std::move(*stored);
      },
      internal::Size::kSmall);
}

Awaitable<base::Error> DB::AddPushEvents(base::Context ctx, std::vector<model::PushEvent>& events) {
  if (events.empty()) return internal::ready(base::Error());
  // The caller's records get the IDs and times of the batch, also of a failed one (the IDs
  // of a rolled-back batch may be given again).
  auto stored = std::make_shared<std::vector<model::PushEvent>>(events);
  // inTx issues its own BEGIN, which SQLite rejects inside an open transaction, so this job must
  // not be marked small.
  return call<base::Error>(
      *writer_, ctx, "add push events",
      [stored, t = now()](Conn& db) {
        return internal::inTx(db, "add push events", [&](Conn& tx) -> base::Error {
          for (auto& e : *stored) {
            // The first failure stops the loop and inTx rolls back. If the third of five events
            // fails, no row stays: the first two carry new IDs, the third at most a time, and the
            // last two are untouched.
            if (auto id = insertPushEvent(tx, e, t); !id) return id.error();
          }
          return {};
        });
      },
      [stored, &events](base::Error&) { events = std::move(*stored); });
}

Awaitable<base::Result<std::vector<model::PushEvent>>> DB::ListPushEvents(base::Context ctx,
                                                                          std::string_view tenantID,
                                                                          int64_t max) {
  using R = base::Result<std::vector<model::PushEvent>>;
  // SQLite takes a negative LIMIT as no limit, so without this check a max of -1 would list the
  // tenant's whole log.
  if (max <= 0) return internal::ready(R(std::vector<model::PushEvent>{}));
  // The job runs later on a reader thread, so it holds its own copy of tenantID rather than the
  // caller's view.
  return call<R>(*reader_, ctx, "list push events",
                 [p = queries::ListPushEventsParams{.TenantID = std::string(tenantID),
                                                    .MaxEvents = max}](Conn& db) {
                   return internal::fromRows("list push events", q.ListPushEvents(db, p),
                                             internal::pushEventFromRow);
                 });
}

Awaitable<base::Result<int64_t>> DB::DeletePushEventsBefore(base::Context ctx, model::Time before,
                                                            int64_t limit) {
  using R = base::Result<int64_t>;
  // SQLite's LIMIT rule: 0 deletes nothing, a negative limit lifts the bound.
  return call<R>(*writer_, ctx, "delete push events",
                 [p = queries::DeletePushEventsBeforeParams{.Before = toUnix(before),
                                                            .MaxEvents = limit}](Conn& db) -> R {
                   auto n = q.DeletePushEventsBefore(db, p);
                   if (!n) return base::Unexpected(wrap("delete push events", n.error()));
                   return *n;
                 });
}

}  // namespace zuv::store::sqlite

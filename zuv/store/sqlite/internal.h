#pragma once

// What the record operations of DB share: the error mapping, the time conversion, and the
// conversion of rows to records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zuv/model/model.h"
#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/queries/queries.h"
#include "zuv/store/store.h"

namespace zuv::store::sqlite::internal {

// The one mapping of database failures: "sqlite: " + op + ": " + the cause, where a missing
// row becomes ErrNotFound, a UNIQUE or PRIMARY KEY failure ErrConflict and a FOREIGN KEY
// failure foreignKey (ErrUpstreamNotExist by default; an empty foreignKey keeps the database's
// own error, for writes where only a tenant reference can fail).
base::Error wrap(std::string_view op, const base::Error& err,
                 const base::Error& foreignKey = ErrUpstreamNotExist);
// "sqlite: " + op + ": " + what + ": " + ErrInvalidValue.
base::Error invalid(std::string_view op, std::string_view what);
// The check after an :execrows update or delete: err, or ErrNoRows when no row changed.
base::Error oneRow(const base::Result<int64_t>& n);

// Runs fn(db) in a write transaction: fn's error rolls it back and comes back unchanged;
// otherwise the transaction commits, and a failure to begin or commit is wrapped with name.
template <class Fn>
base::Error inTx(Conn& db, std::string_view name, Fn&& fn) {
  if (base::Error err = db.Exec("BEGIN")) return wrap(name, err);
  base::Error err = fn(db);
  if (err) {
    db.Rollback();
    return err;
  }
  if (base::Error cerr = db.Exec("COMMIT")) {
    db.Rollback();
    return wrap(name, cerr);
  }
  return {};
}

// Whole seconds since the Unix epoch; 0 for the zero time.
int64_t toUnix(model::Time t);
// The zero time for 0, else s seconds after the epoch.
model::Time fromUnix(int64_t s);

// Enumerations from their stored texts; a text the enumeration does not know reads as its
// empty value.
template <class E>
E parse(std::optional<E> (*parser)(std::string_view), std::string_view s) {
  return parser(s).value_or(E::kNone);
}

// Operations shared by the single writes and the tenant sync; each wraps its failures with op.
// The app's delivery mode and managed refresh push are values the gateway knows.
base::Error checkAppModes(std::string_view op, const model::App& a);
base::Error insertApp(Conn& db, std::string_view op, const model::App& a, model::Time createdAt);
// Writes the defaults of the user source and the app auth into u.
base::Error insertUpstream(Conn& db, std::string_view op, model::Upstream& u,
                           model::Time createdAt);
base::Error writeUpstream(Conn& db, std::string_view op, const model::Upstream& u);
base::Error deleteUpstream(Conn& db, std::string_view op, const std::string& tenantID, bool force,
                           const std::string& id);
base::Error insertUser(Conn& db, std::string_view op, const model::User& u, model::Time createdAt);

model::Tenant tenantFromRow(const queries::Tenant& r);
model::App appFromRow(const queries::App& r);
model::Binding bindingFromRow(queries::Binding r);

// The rows of AllBindings handed to each in the same order, on the calling thread, read in
// rowid ranges of span rowids by threads workers, each on a connection of its own from open,
// where the rows are also decoded; at most two ranges per worker wait to be handed on. The
// workers read one snapshot: db holds the write lock until each has begun its read
// transaction, so no write commits between their starts (the plain read sees one snapshot
// too). An interruption of db ends the read with its error. A table of fewer than minRows
// rows (by the count the ranges are planned from) is read in one plain pass on db.
base::Error eachBindingRanged(Conn& db,
                              const std::function<base::Result<std::unique_ptr<Conn>>()>& open,
                              unsigned threads, int64_t span,
                              const std::function<void(model::Binding&&)>& each,
                              int64_t minRows = 0);
model::PushEvent pushEventFromRow(const queries::PushEvent& r);
model::Upstream upstreamFromRow(const queries::Upstream& r);
model::User userFromRow(const queries::User& r);

// A record made by conv from a :one result, or wrap(op, its error).
template <class Row, class Conv>
auto fromRow(std::string_view op, const base::Result<Row>& row, Conv conv)
    -> base::Result<decltype(conv(*row))> {
  if (!row) return base::Unexpected(wrap(op, row.error()));
  return conv(*row);
}

// The records made by conv from a :many result (empty when no row), or wrap(op, its error).
template <class Row, class Conv>
auto fromRows(std::string_view op, const base::Result<std::vector<Row>>& rows, Conv conv)
    -> base::Result<std::vector<decltype(conv(rows->front()))>> {
  if (!rows) return base::Unexpected(wrap(op, rows.error()));
  std::vector<decltype(conv(rows->front()))> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(conv(r));
  return out;
}

}  // namespace zuv::store::sqlite::internal

// Tenants and API keys.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/store/sqlite/internal.h"
#include "zuv/store/sqlite/tables.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

// The object holds no connection: each query takes the Conn as an argument, so one constant serves
// the writer, the reader and open transactions alike.
constexpr queries::Queries q;

// The stamp comes in beside the tenant because t.CreatedAt is not read here; the caller's struct
// gets its time only once the write has succeeded.
base::Error insertTenant(Conn& db, const model::Tenant& t, model::Time createdAt) {
  // Nothing but the tenant itself can break a key here.
  return wrap(
      "create tenant",
      q.InsertTenant(
          db, {.ID = t.ID, .Name = t.Name, .DataKey = t.DataKey, .CreatedAt = toUnix(createdAt)}),
      base::Error());
}

base::Error insertAPIKey(Conn& db, const std::string& tenantID, const model::Bytes& hash,
                         model::Time createdAt) {
  return wrap(
      "create api key",
      q.InsertAPIKey(db, {.Hash = hash, .TenantID = tenantID, .CreatedAt = toUnix(createdAt)}),
      base::Error());
}

base::Result<model::Tenant> getTenant(Conn& db, const std::string& id) {
  return internal::fromRow("get tenant", q.GetTenant(db, id), internal::tenantFromRow);
}

}  // namespace

model::Tenant internal::tenantFromRow(const queries::Tenant& r) {
  return model::Tenant{
      .ID = r.ID, .Name = r.Name, .DataKey = r.DataKey, .CreatedAt = fromUnix(r.CreatedAt)};
}

// One stamp t serves both rows and, on success, the caller's struct. The work runs on copies of
// the tenant and hash, but the completion step writes through a reference, so the tenant must
// outlive the await.
Awaitable<base::Error> DB::CreateTenantWithAPIKey(base::Context ctx, model::Tenant& tenant,
                                                  model::Bytes hash) {
  model::Time t = now();
  return call<base::Error>(
      *writer_, ctx, "create tenant with api key",
      [tenant, hash = std::move(hash), t](Conn& db) {
        // The transaction ties the two inserts together: if the hash is already taken, the tenant
        // inserted just before it is undone too. The tenant goes first because the key row names
        // it.
        return internal::inTx(db, "create tenant with api key", [&](Conn& tx) -> base::Error {
          if (base::Error err = insertTenant(tx, tenant, t)) return err;
          return insertAPIKey(tx, tenant.ID, hash, t);
        });
      },
      [&tenant, t](base::Error& err) {
        if (!err) tenant.CreatedAt = t;
      });
}

Awaitable<base::Error> DB::CreateTenant(base::Context ctx, model::Tenant& tenant) {
  model::Time t = now();
  return call<base::Error>(
      *writer_, ctx, "create tenant", [tenant, t](Conn& db) { return insertTenant(db, tenant, t); },
      [&tenant, t](base::Error& err) {
        if (!err) tenant.CreatedAt = t;
      });
}

// This is a plain function returning an awaitable, so the time is read and the view copied when it
// is called, not when the result is awaited. The closure then no longer depends on the caller's
// buffer.
Awaitable<base::Error> DB::CreateAPIKey(base::Context ctx, std::string_view tenantID,
                                        model::Bytes hash) {
  model::Time t = now();
  return call<base::Error>(*writer_, ctx, "create api key",
                           [id = std::string(tenantID), hash = std::move(hash), t](Conn& db) {
                             return insertAPIKey(db, id, hash, t);
                           });
}

// Answers from the in-memory tables when Get() yields them, and only otherwise queries through
// reader_. Both ways use the same operation name.
Awaitable<base::Result<model::Tenant>> DB::GetTenant(base::Context ctx, std::string_view id) {
  if (auto s = tables_->Get()) return internal::answer(ctx, "get tenant", s->Tenant(id));
  return call<base::Result<model::Tenant>>(
      *reader_, ctx, "get tenant", [id = std::string(id)](Conn& db) { return getTenant(db, id); });
}

Awaitable<base::Result<int64_t>> DB::CountTenants(base::Context ctx) {
  return call<base::Result<int64_t>>(*reader_, ctx, "count tenants",
                                     [](Conn& db) -> base::Result<int64_t> {
                                       auto n = q.CountTenants(db);
                                       if (!n)
                                         return base::Unexpected(wrap("count tenants", n.error()));
                                       return *n;
                                     });
}

// Two look-ups in one closure: hash to tenant ID, then ID to tenant. An unknown hash fails as
// "find api key", while a failure in the second step is reported as "get tenant".
Awaitable<base::Result<model::Tenant>> DB::FindTenantByAPIKeyHash(base::Context ctx,
                                                                  model::Bytes hash) {
  return call<base::Result<model::Tenant>>(
      *reader_, ctx, "find api key",
      [hash = std::move(hash)](Conn& db) -> base::Result<model::Tenant> {
        auto id = q.GetAPIKeyTenantID(db, hash);
        if (!id) return base::Unexpected(wrap("find api key", id.error()));
        return getTenant(db, *id);
      });
}

}  // namespace zuv::store::sqlite

// Users of the gateway's own user source.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

// Creates, reads, changes and deletes the users that the gateway stores itself. Each DB method
// packs its arguments into a closure and hands it to call with the writer or the reader
// connection; the closure runs a query through q, turns rows into model users and puts the
// operation's name in front of errors. Creating and updating take more than one statement, so each
// runs in a transaction. Methods that take a tenant use it in the query itself, so another
// tenant's user looks the same as one that does not exist.
constexpr queries::Queries q;

}  // namespace

// The one mapping from row to model, shared by the reads here and the update. The password is
// passed on as stored, still sealed; the times are turned back from Unix seconds.
model::User internal::userFromRow(const queries::User& r) {
  return model::User{
      .ID = r.ID,
      .TenantID = r.TenantID,
      .UpstreamID = r.UpstreamID,
      .Username = r.Username,
      .AuthUsername = r.AuthUsername,
      .PasswordEnc = r.PasswordEnc,
      .Enabled = r.Enabled,
      .LastSeenAt = fromUnix(r.LastSeenAt),
      .CreatedAt = fromUnix(r.CreatedAt),
  };
}

// Expects to run inside the caller's transaction, so that the user source it checks still holds
// when the row goes in. Both times are taken from t, whatever u carries.
base::Error internal::insertUser(Conn& db, std::string_view op, const model::User& u,
                                 model::Time t) {
  auto source = q.UpstreamUserSource(db, u.UpstreamID);
  if (source && *source == "kamailio") {
    // The sentinel is passed along with the text, so callers can test for it with base::Is and
    // need not compare strings.
    return base::Error::Wrap("sqlite: " + std::string(op) + ": " + ErrUsersFederated.Text(),
                             {ErrUsersFederated});
  }
  // A foreign key names the upstream or the tenant: the upstream when it was not found above.
  bool upstreamMissing = !source && base::Is(source.error(), queries::ErrNoRows);
  // Runs even when the upstream was not found, leaving the refusal to the foreign key. The last
  // argument replaces that failure's text: upstream "nope" gives "upstream does not exist", while
  // tenant "nobody" on an existing upstream gives "FOREIGN KEY constraint failed".
  return wrap(op,
              q.InsertUser(db, {.ID = u.ID,
                                .TenantID = u.TenantID,
                                .UpstreamID = u.UpstreamID,
                                .Username = u.Username,
                                .AuthUsername = u.AuthUsername,
                                .PasswordEnc = u.PasswordEnc,
                                .Enabled = u.Enabled,
                                .LastSeenAt = toUnix(t),
                                .CreatedAt = toUnix(t)}),
              upstreamMissing ? ErrUpstreamNotExist : base::Error());
}

// The insert works on a copy of user, but the follow-up writes to the caller's object by
// reference, so that object must live until the call has finished. t is read once, so the row and
// the record get the same time.
Awaitable<base::Error> DB::CreateUser(base::Context ctx, model::User& user) {
  model::Time t = now();
  return call<base::Error>(
      *writer_, ctx, "create user",
      [user, t](Conn& db) {
        return internal::inTx(db, "create user", [&](Conn& tx) {
          return internal::insertUser(tx, "create user", user, t);
        });
      },
      [&user, t](base::Error& err) {
        // After a failure the caller's record keeps the times it came with.
        if (err) return;
        user.LastSeenAt = t;
        user.CreatedAt = t;
      });
}

// Needs no tenant, since a name is unique within its upstream. The views are copied into strings
// because the closure may run after the caller's buffers are gone.
Awaitable<base::Result<model::User>> DB::GetUser(base::Context ctx, std::string_view upstreamID,
                                                 std::string_view username) {
  return call<base::Result<model::User>>(
      *reader_, ctx, "get user",
      [p = queries::GetUserParams{.UpstreamID = std::string(upstreamID),
                                  .Username = std::string(username)}](Conn& db) {
        return internal::fromRow("get user", q.GetUser(db, p), internal::userFromRow);
      });
}

Awaitable<base::Result<model::User>> DB::GetUserByID(base::Context ctx, std::string_view tenantID,
                                                     std::string_view id) {
  return call<base::Result<model::User>>(
      *reader_, ctx, "get user",
      [p = queries::GetTenantUserParams{.ID = std::string(id), .TenantID = std::string(tenantID)}](
          Conn& db) {
        return internal::fromRow("get user", q.GetTenantUser(db, p), internal::userFromRow);
      });
}

// An upstream without users, or one of another tenant, gives an empty list and no error.
Awaitable<base::Result<std::vector<model::User>>> DB::ListUsers(base::Context ctx,
                                                                std::string_view tenantID,
                                                                std::string_view upstreamID) {
  return call<base::Result<std::vector<model::User>>>(
      *reader_, ctx, "list users",
      [p = queries::ListUsersParams{.TenantID = std::string(tenantID),
                                    .UpstreamID = std::string(upstreamID)}](Conn& db) {
        return internal::fromRows("list users", q.ListUsers(db, p), internal::userFromRow);
      });
}

// Reads, mutates and writes in one transaction on the writer, so no other write falls between the
// read and the write. mutate runs inside that transaction and should be quick.
Awaitable<base::Result<model::User>> DB::UpdateUser(base::Context ctx, std::string_view tenantID,
                                                    std::string_view id, UserMutator mutate) {
  using R = base::Result<model::User>;
  // Being constexpr, it can be used in the closure below without a capture.
  constexpr const char* op = "update user";
  return call<R>(
      *writer_, ctx, op,
      [tenant = std::string(tenantID), id = std::string(id),
       mutate = std::move(mutate)](Conn& db) -> R {
        model::User out;
        base::Error err = internal::inTx(db, op, [&](Conn& tx) -> base::Error {
          auto stored = internal::fromRow(op, q.GetTenantUser(tx, {.ID = id, .TenantID = tenant}),
                                          internal::userFromRow);
          if (!stored) return stored.error();
          // A copy for mutate to change; stored stays intact for building the result. The write
          // below selects its row by the id and tenant arguments, so a changed u.ID cannot
          // redirect it.
          model::User u = *stored;
          // Returned without the operation prefix, so the caller gets its own error back, and
          // before anything is written.
          if (base::Error merr = mutate(u)) return merr;
          // Only the sealed password, the enabled flag and the digest name are written and
          // returned; whatever else mutate changed is dropped.
          if (base::Error uerr = wrap(op, q.UpdateUser(tx, {.PasswordEnc = u.PasswordEnc,
                                                            .Enabled = u.Enabled,
                                                            .AuthUsername = u.AuthUsername,
                                                            .ID = id,
                                                            .TenantID = tenant}))) {
            return uerr;
          }
          out = std::move(*stored);
          out.PasswordEnc = std::move(u.PasswordEnc);
          out.Enabled = u.Enabled;
          out.AuthUsername = std::move(u.AuthUsername);
          return {};
        });
        // The transaction reports only an error, so the user travels through out, which is dropped
        // if the transaction fails after filling it.
        if (err) return base::Unexpected(err);
        return out;
      });
}

// oneRow turns a delete that matched no row into not found, so deleting twice fails the second
// time.
Awaitable<base::Error> DB::DeleteUser(base::Context ctx, std::string_view tenantID,
                                      std::string_view id) {
  return call<base::Error>(
      *writer_, ctx, "delete user",
      [p = queries::DeleteUserParams{.ID = std::string(id), .TenantID = std::string(tenantID)}](
          Conn& db) { return wrap("delete user", internal::oneRow(q.DeleteUser(db, p))); });
}

// Looks the user up by ID alone, without a tenant. The nullptr stands where CreateUser passes its
// follow-up: nothing is written back to the caller.
Awaitable<base::Error> DB::TouchUser(base::Context ctx, std::string_view id, model::Time at) {
  return call<base::Error>(
      *writer_, ctx, "touch user",
      [p = queries::TouchUserParams{.LastSeenAt = toUnix(at), .ID = std::string(id)}](Conn& db) {
        return wrap("touch user", internal::oneRow(q.TouchUser(db, p)));
      },
      nullptr, internal::Size::kSmall);
}

}  // namespace zuv::store::sqlite

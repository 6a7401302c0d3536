// Apps.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/store/sqlite/tables.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

// Holds no connection: each query is given the one it runs on, so this object serves the reader
// and the writer alike.
constexpr queries::Queries q;

// Enums are stored as their text. These two make it for the statements and the lookups, and
// appFromRow parses it back.
std::string text(model::Platform p) { return std::string(model::String(p)); }
std::string text(model::DeliveryMode m) { return std::string(model::String(m)); }

}  // namespace

// The reverse of the parameter list in insertApp: a new column has to be added to both, or it is
// lost on one of the two ways. Platform and delivery mode are parsed from text and the time
// converted; the other fields, the Enc ones included, are copied as stored.
model::App internal::appFromRow(const queries::App& r) {
  return model::App{
      .ID = r.ID,
      .TenantID = r.TenantID,
      .Platform = parse(model::ParsePlatform, r.Platform),
      .BundleID = r.BundleID,
      .APNsTeamID = r.APNsTeamID,
      .APNsKeyID = r.APNsKeyID,
      .APNsKeyEnc = r.APNsKeyEnc,
      .APNsEnvironment = r.APNsEnvironment,
      .FCMProjectID = r.FCMProjectID,
      .FCMProjectNumber = r.FCMProjectNumber,
      .FCMServiceAccEnc = r.FCMServiceAccEnc,
      .VAPIDPublicKey = r.VAPIDPublicKey,
      .VAPIDPrivateKeyEnc = r.VAPIDPrivateKeyEnc,
      .VAPIDSubject = r.VAPIDSubject,
      .DeliveryMode = parse(model::ParseDeliveryMode, r.DeliveryMode),
      .ManagedRefreshPush = r.ManagedRefreshPush,
      .CreatedAt = fromUnix(r.CreatedAt),
  };
}

// Returns the first failure, delivery mode before managed refresh push, and an empty error when
// both are valid. The two setters below apply the same tests to their single value.
base::Error internal::checkAppModes(std::string_view op, const model::App& a) {
  if (!model::Valid(a.DeliveryMode)) return invalid(op, "delivery mode");
  if (!model::ValidManagedRefreshPush(a.ManagedRefreshPush)) {
    return invalid(op, "managed refresh push");
  }
  return {};
}

// Works on the connection it is given, so the caller decides what else happens around the insert.
// The creation time is the argument; a.CreatedAt is not read.
base::Error internal::insertApp(Conn& db, std::string_view op, const model::App& a,
                                model::Time createdAt) {
  // The check comes first, so an app with an invalid mode never reaches the statement.
  if (base::Error err = checkAppModes(op, a)) return err;
  // Only the tenant reference can break a foreign key of apps.
  return wrap(op,
              q.InsertApp(db, {.ID = a.ID,
                               .TenantID = a.TenantID,
                               .Platform = text(a.Platform),
                               .BundleID = a.BundleID,
                               .APNsTeamID = a.APNsTeamID,
                               .APNsKeyID = a.APNsKeyID,
                               .APNsKeyEnc = a.APNsKeyEnc,
                               .APNsEnvironment = a.APNsEnvironment,
                               .FCMProjectID = a.FCMProjectID,
                               .FCMProjectNumber = a.FCMProjectNumber,
                               .FCMServiceAccEnc = a.FCMServiceAccEnc,
                               .VAPIDPublicKey = a.VAPIDPublicKey,
                               .VAPIDPrivateKeyEnc = a.VAPIDPrivateKeyEnc,
                               .VAPIDSubject = a.VAPIDSubject,
                               .DeliveryMode = text(a.DeliveryMode),
                               .ManagedRefreshPush = a.ManagedRefreshPush,
                               .CreatedAt = toUnix(createdAt)}),
              base::Error());
}

// The work on the writer uses its own copy of the app, but the callback that follows writes to the
// caller's object, so app has to live until the awaited call is done.
Awaitable<base::Error> DB::CreateApp(base::Context ctx, model::App& app) {
  // Taken once, so that the stored row and the caller's object get the same time.
  model::Time t = now();
  return call<base::Error>(
      *writer_, ctx, "create app",
      [app, t](Conn& db) { return internal::insertApp(db, "create app", app, t); },
      [&app, t](base::Error& err) {
        // After a failure CreatedAt keeps the value it had.
        if (!err) app.CreatedAt = t;
      });
}

// Answers from the tables when Get returns them, without touching the reader; otherwise it runs
// the query. Both ways use the same operation name, so errors read alike.
Awaitable<base::Result<model::App>> DB::GetApp(base::Context ctx, std::string_view id) {
  if (auto s = tables_->Get()) return internal::answer(ctx, "get app", s->App(id));
  // The ID is copied because the view may no longer be valid when the lambda runs.
  return call<base::Result<model::App>>(*reader_, ctx, "get app", [id = std::string(id)](Conn& db) {
    return internal::fromRow("get app", q.GetApp(db, id), internal::appFromRow);
  });
}

// The variant for callers that can't wait. An empty optional says only that the tables aren't at
// hand, and the caller then has to use GetApp; whatever the tables answer for the ID is in the
// inner Result.
std::optional<base::Result<model::App>> DB::GetAppNow(const base::Context& ctx,
                                                      std::string_view id) {
  auto s = tables_->Get();
  if (!s) return std::nullopt;
  return internal::answerNow(ctx, "get app", s->App(id));
}

Awaitable<base::Result<model::App>> DB::FindApp(base::Context ctx, std::string_view tenantID,
                                                model::Platform platform,
                                                std::string_view bundleID) {
  // The platform goes in as text here as well, the same form that the query below compares.
  if (auto s = tables_->Get()) {
    return internal::answer(ctx, "find app", s->FindApp(tenantID, text(platform), bundleID));
  }
  // The parameters own their strings, since the lambda may run after the caller's views are gone.
  return call<base::Result<model::App>>(
      *reader_, ctx, "find app",
      [p = queries::FindAppParams{.TenantID = std::string(tenantID),
                                  .Platform = text(platform),
                                  .BundleID = std::string(bundleID)}](Conn& db) {
        return internal::fromRow("find app", q.FindApp(db, p), internal::appFromRow);
      });
}

// Takes no bundle ID: the tenant alone is the key, in the tables and in the query.
Awaitable<base::Result<model::App>> DB::FindWebApp(base::Context ctx, std::string_view tenantID) {
  if (auto s = tables_->Get()) return internal::answer(ctx, "find web app", s->WebApp(tenantID));
  return call<base::Result<model::App>>(
      *reader_, ctx, "find web app", [id = std::string(tenantID)](Conn& db) {
        return internal::fromRow("find web app", q.FindWebApp(db, id), internal::appFromRow);
      });
}

// Like the single lookups, but fromRows converts the whole result, each row through appFromRow.
Awaitable<base::Result<std::vector<model::App>>> DB::ListApps(base::Context ctx,
                                                              std::string_view tenantID) {
  if (auto s = tables_->Get()) return internal::answer(ctx, "list apps", s->Apps(tenantID));
  return call<base::Result<std::vector<model::App>>>(
      *reader_, ctx, "list apps", [id = std::string(tenantID)](Conn& db) {
        return internal::fromRows("list apps", q.ListApps(db, id), internal::appFromRow);
      });
}

// The app is addressed by its ID together with the tenant's, and both are copied before the call,
// because the views may not outlive it.
Awaitable<base::Error> DB::SetAppDeliveryMode(base::Context ctx, std::string_view tenantID,
                                              std::string_view appID, model::DeliveryMode mode) {
  // Being constexpr, op can be used inside the lambda without a capture.
  constexpr const char* op = "set delivery mode";
  queries::SetAppDeliveryModeParams p{
      .DeliveryMode = text(mode), .ID = std::string(appID), .TenantID = std::string(tenantID)};
  // A bad value is answered at once, without a call on the writer. The error wraps
  // ErrInvalidValue, so callers can test for it instead of comparing text.
  if (!model::Valid(mode)) {
    return internal::ready(base::Error::Wrap("sqlite: set delivery mode: " + ErrInvalidValue.Text(),
                                             {ErrInvalidValue}));
  }
  return call<base::Error>(*writer_, ctx, op, [p = std::move(p)](Conn& db) {
    return wrap(op, internal::oneRow(q.SetAppDeliveryMode(db, p)));
  });
}

// The value arrives as text, not as an enum, so ValidManagedRefreshPush is what limits it to the
// known words.
Awaitable<base::Error> DB::SetAppManagedRefreshPush(base::Context ctx, std::string_view tenantID,
                                                    std::string_view appID,
                                                    std::string_view value) {
  constexpr const char* op = "set managed refresh push";
  queries::SetAppManagedRefreshPushParams p{.ManagedRefreshPush = std::string(value),
                                            .ID = std::string(appID),
                                            .TenantID = std::string(tenantID)};
  if (!model::ValidManagedRefreshPush(value)) {
    return internal::ready(base::Error::Wrap(
        "sqlite: set managed refresh push: " + ErrInvalidValue.Text(), {ErrInvalidValue}));
  }
  return call<base::Error>(*writer_, ctx, op, [p = std::move(p)](Conn& db) {
    return wrap(op, internal::oneRow(q.SetAppManagedRefreshPush(db, p)));
  });
}

// The subject is passed to the statement as given; a caller that wants a rule for it has to apply
// it first.
Awaitable<base::Error> DB::SetAppVAPIDSubject(base::Context ctx, std::string_view tenantID,
                                              std::string_view appID, std::string_view subject) {
  constexpr const char* op = "set vapid subject";
  queries::SetAppVAPIDSubjectParams p{.VAPIDSubject = std::string(subject),
                                      .ID = std::string(appID),
                                      .TenantID = std::string(tenantID)};
  return call<base::Error>(*writer_, ctx, op, [p = std::move(p)](Conn& db) {
    return wrap(op, internal::oneRow(q.SetAppVAPIDSubject(db, p)));
  });
}

}  // namespace zuv::store::sqlite

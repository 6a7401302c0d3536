// Upstreams.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/store/sqlite/tables.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::invalid;
using internal::toUnix;
using internal::wrap;

namespace {

constexpr queries::Queries q;

// Gives an enum's name as an owned string, the form in which the queries below store enums.
template <class E>
std::string text(E v) {
  return std::string(model::String(v));
}

// The allow-list as stored: the entries joined with ",". An entry holding "," would read
// back as several entries, so it is refused.
base::Result<std::string> joinSources(std::string_view op, const std::vector<std::string>& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].find(',') != std::string::npos) {
      return base::Unexpected(invalid(op, "invite source cidrs"));
    }
    // The comma goes before every entry but the first, so {"a", "b"} becomes "a,b" and an empty
    // list becomes an empty string.
    if (i > 0) out += ',';
    out += l[i];
  }
  return out;
}

// Reverses joinSources. Empty pieces are dropped, so an empty string gives an empty list and
// "a,,b" gives "a" and "b".
std::vector<std::string> splitSources(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    // Without this stop the last piece would loop forever: npos + 1 wraps round to 0, and removing
    // a prefix of 0 leaves s as it was.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Writes all the bearer columns each time. An upstream without a Bearer gets the values of a
// default one, so settings from an earlier mode do not linger in the row.
base::Error setAppAuth(Conn& db, std::string_view op, const model::Upstream& u) {
  model::Bearer b = u.Bearer.value_or(model::Bearer{});
  return wrap(op, q.SetUpstreamAppAuth(db, {.AppAuth = text(u.AppAuth),
                                            .BearerIssuer = b.Issuer,
                                            .BearerAudience = b.Audience,
                                            .BearerJwksUrl = b.JWKSURL,
                                            .ID = u.ID}));
}

// Without Kamailio settings nothing is written and the call succeeds, leaving the columns as they
// are. Leftover values do not show, since upstreamFromRow reads them only when the user source is
// "kamailio".
base::Error setKamailio(Conn& db, std::string_view op, const std::string& id,
                        const std::optional<model::Kamailio>& k) {
  if (!k) return {};
  return wrap(op, q.SetUpstreamKamailio(db, {.KamailioDriver = text(k->Driver),
                                             .KamailioHost = k->Host,
                                             .KamailioPort = k->Port,
                                             .KamailioUser = k->User,
                                             .KamailioDatabase = k->Database,
                                             .KamailioTls = text(k->TLS),
                                             .KamailioPasswordEnc = k->PasswordEnc,
                                             .KamailioUseDomain = k->UseDomain ? 1 : 0,
                                             .KamailioSubscriberTable = k->SubscriberTable,
                                             .KamailioUsernameColumn = k->UsernameColumn,
                                             .KamailioDomainColumn = k->DomainColumn,
                                             .KamailioPasswordColumn = k->PasswordColumn,
                                             .KamailioHa1Column = k->HA1Column,
                                             .KamailioDomainTable = k->DomainTable,
                                             .KamailioDomainTableColumn = k->DomainTableColumn,
                                             .ID = id}));
}

// Takes the tenant along with the ID, and the operation name from the caller so that a failed read
// is reported under the call it belongs to.
base::Result<model::Upstream> getTenantUpstream(Conn& db, std::string_view op,
                                                const std::string& tenantID,
                                                const std::string& id) {
  return internal::fromRow(op, q.GetTenantUpstream(db, {.ID = id, .TenantID = tenantID}),
                           internal::upstreamFromRow);
}

}  // namespace

// Rebuilds the model from one flat row: enum names are parsed back and the source list is split.
// The two optional groups start empty and are filled below only when the row's mode calls for
// them.
model::Upstream internal::upstreamFromRow(const queries::Upstream& r) {
  model::Upstream u{
      .ID = r.ID,
      .TenantID = r.TenantID,
      .Name = r.Name,
      .Host = r.Host,
      .Port = r.Port,
      .Transport = parse(model::ParseTransport, r.Transport),
      .Mode = parse(model::ParseMode, r.Mode),
      .ContactStrategy = parse(model::ParseContactStrategy, r.ContactStrategy),
      .MaxExpires = r.MaxExpires,
      .InviteSourceCIDRs = splitSources(r.InviteSourceCIDRs),
      .StrictPath = r.StrictPath,
      .KeepaliveSeconds = r.KeepaliveSeconds,
      .Realm = r.Realm,
      .ManagedRegistration = parse(model::ParseManagedRegistration, r.ManagedRegistration),
      .UserSource = parse(model::ParseUserSource, r.UserSource),
      .Kamailio = std::nullopt,
      .AppAuth = parse(model::ParseAppAuth, r.AppAuth),
      .Bearer = std::nullopt,
      .CreatedAt = fromUnix(r.CreatedAt),
  };
  // The choice is made on the stored text. A Bearer saved on a "digest" upstream is written by
  // setAppAuth but does not come back from here.
  if (r.AppAuth != "digest") {
    u.Bearer = model::Bearer{
        .Issuer = r.BearerIssuer, .Audience = r.BearerAudience, .JWKSURL = r.BearerJwksUrl};
  }
  // The Kamailio group follows the user source in the same way, so its presence in the model does
  // not depend on whether the columns hold anything.
  if (r.UserSource == "kamailio") {
    u.Kamailio = model::Kamailio{
        .Driver = parse(model::ParseKamailioDriver, r.KamailioDriver),
        .Host = r.KamailioHost,
        .Port = r.KamailioPort,
        .User = r.KamailioUser,
        .Database = r.KamailioDatabase,
        .TLS = parse(model::ParseKamailioTLS, r.KamailioTls),
        .PasswordEnc = r.KamailioPasswordEnc,
        .UseDomain = r.KamailioUseDomain != 0,
        .SubscriberTable = r.KamailioSubscriberTable,
        .UsernameColumn = r.KamailioUsernameColumn,
        .DomainColumn = r.KamailioDomainColumn,
        .PasswordColumn = r.KamailioPasswordColumn,
        .HA1Column = r.KamailioHa1Column,
        .DomainTable = r.KamailioDomainTable,
        .DomainTableColumn = r.KamailioDomainTableColumn,
    };
  }
  return u;
}

// Spreads one upstream over as many as three statements: the insert, the app authentication and
// the Kamailio settings. Run it inside a transaction, as CreateUpstream does, or a late failure
// leaves a half-written row. It takes u by mutable reference because it fills in defaults.
base::Error internal::insertUpstream(Conn& db, std::string_view op, model::Upstream& u,
                                     model::Time createdAt) {
  // Unset choices are settled before anything is written, so the row and the caller's u agree:
  // kNone becomes kZuv for the user source and kDigest for app authentication.
  if (u.UserSource == model::UserSource::kNone) u.UserSource = model::UserSource::kZuv;
  if (u.AppAuth == model::AppAuth::kNone) u.AppAuth = model::AppAuth::kDigest;
  // Both this check and the joining of the sources come before the first statement, so a bad value
  // is refused without touching the database.
  if (!model::Valid(u.ManagedRegistration)) return invalid(op, "managed registration");
  auto sources = joinSources(op, u.InviteSourceCIDRs);
  if (!sources) return sources.error();
  // Only the tenant reference can break a foreign key of upstreams.
  if (base::Error err =
          wrap(op,
               q.InsertUpstream(db, {.ID = u.ID,
                                     .TenantID = u.TenantID,
                                     .Name = u.Name,
                                     .Host = u.Host,
                                     .Port = u.Port,
                                     .Transport = text(u.Transport),
                                     .Mode = text(u.Mode),
                                     .ContactStrategy = text(u.ContactStrategy),
                                     .MaxExpires = u.MaxExpires,
                                     .InviteSourceCIDRs = *sources,
                                     .StrictPath = u.StrictPath,
                                     .KeepaliveSeconds = u.KeepaliveSeconds,
                                     .Realm = u.Realm,
                                     .UserSource = text(u.UserSource),
                                     .ManagedRegistration = text(u.ManagedRegistration),
                                     .CreatedAt = toUnix(createdAt)}),
               base::Error())) {
    return err;
  }
  // The insert carries neither of these groups. They are added by updates that find the row by ID,
  // so they can only follow it.
  if (base::Error err = setAppAuth(db, op, u)) return err;
  return setKamailio(db, op, u.ID, u.Kamailio);
}

// Only the first statement takes the tenant; setAppAuth and setKamailio go by ID alone. Callers
// therefore have to establish that the upstream belongs to the tenant, as UpdateUpstream does by
// reading it first. Unlike insertUpstream, this fills in no defaults, and like it, it needs a
// transaction around it.
base::Error internal::writeUpstream(Conn& db, std::string_view op, const model::Upstream& u) {
  if (!model::Valid(u.ManagedRegistration)) return invalid(op, "managed registration");
  auto sources = joinSources(op, u.InviteSourceCIDRs);
  if (!sources) return sources.error();
  if (base::Error err =
          wrap(op, q.UpdateUpstream(db, {.Name = u.Name,
                                         .Port = u.Port,
                                         .Transport = text(u.Transport),
                                         .MaxExpires = u.MaxExpires,
                                         .InviteSourceCIDRs = *sources,
                                         .StrictPath = u.StrictPath,
                                         .Mode = text(u.Mode),
                                         .ContactStrategy = text(u.ContactStrategy),
                                         .KeepaliveSeconds = u.KeepaliveSeconds,
                                         .Realm = u.Realm,
                                         .ManagedRegistration = text(u.ManagedRegistration),
                                         .ID = u.ID,
                                         .TenantID = u.TenantID}))) {
    return err;
  }
  if (base::Error err = setAppAuth(db, op, u)) return err;
  return setKamailio(db, op, u.ID, u.Kamailio);
}

// One query tells whether the tenant has this upstream and whether bindings use it. Check and
// delete belong in one transaction, so that the answer still holds when the row goes.
base::Error internal::deleteUpstream(Conn& db, std::string_view op, const std::string& tenantID,
                                     bool force, const std::string& id) {
  auto use = q.UpstreamUse(db, {.ID = id, .TenantID = tenantID});
  if (!use) return wrap(op, use.error());
  // This comes before the test for bindings and ignores force: the delete below goes by ID alone,
  // so this is where the tenant is enforced. ErrNoRows makes the failure read like that of a
  // look-up that found nothing.
  if (use->Found == 0) return wrap(op, queries::ErrNoRows);
  // Force lifts only this refusal. With Bound at 1 and force false the call ends in a conflict;
  // with force true it goes on to the delete.
  if (use->Bound != 0 && !force) {
    // Built by hand to add the reason to the text, giving "sqlite: delete upstream: bindings use
    // it: store: conflict". Passing ErrConflict as the cause keeps base::Is working for callers.
    return base::Error::Wrap(
        "sqlite: " + std::string(op) + ": bindings use it: " + ErrConflict.Text(), {ErrConflict});
  }
  return wrap(op, q.DeleteUpstream(db, id));
}

Awaitable<base::Error> DB::CreateUpstream(base::Context ctx, model::Upstream& upstream) {
  model::Time t = now();
  // A copy shared by both closures: the work fills defaults into it, and the completion step reads
  // them from it. The caller's upstream is not touched while the work runs.
  auto stored = std::make_shared<model::Upstream>(upstream);
  return call<base::Error>(
      *writer_, ctx, "create upstream",
      [stored, t](Conn& db) {
        return internal::inTx(db, "create upstream", [&](Conn& tx) {
          return internal::insertUpstream(tx, "create upstream", *stored, t);
        });
      },
      [stored, &upstream, t](base::Error& err) {
        // On failure the caller's upstream stays as passed in. On success only the fields the
        // store decided are copied back: the two defaults and the creation time.
        if (err) return;
        upstream.UserSource = stored->UserSource;
        upstream.AppAuth = stored->AppAuth;
        upstream.CreatedAt = t;
      });
}

// Reads, changes and writes the row in one transaction on writer_, so mutate works on the values
// that are being replaced. It is moved into the closure and runs while the transaction is open, so
// it should be quick. It is not called when the upstream is not found.
Awaitable<base::Result<model::Upstream>> DB::UpdateUpstream(base::Context ctx,
                                                            std::string_view tenantID,
                                                            std::string_view id,
                                                            UpstreamMutator mutate) {
  using R = base::Result<model::Upstream>;
  // Being constexpr, op can be used inside the closures without a capture.
  constexpr const char* op = "update upstream";
  return call<R>(*writer_, ctx, op,
                 [tenant = std::string(tenantID), id = std::string(id),
                  mutate = std::move(mutate)](Conn& db) -> R {
                   // Declared outside the transaction because inTx hands back only an Error; the
                   // result has to leave the inner closure by reference.
                   model::Upstream out;
                   base::Error err = internal::inTx(db, op, [&](Conn& tx) -> base::Error {
                     auto stored = getTenantUpstream(tx, op, tenant, id);
                     if (!stored) return stored.error();
                     model::Upstream u = *stored;
                     // An error from mutate ends the transaction before any write and reaches the
                     // caller as it is, without the operation name in front.
                     if (base::Error merr = mutate(u)) return merr;
                     // The row stays the call's; writeUpstream leaves the host, the user
                     // source and the creation time as stored, so changes to them are dropped.
                     u.ID = id;
                     u.TenantID = tenant;
                     if (base::Error werr = internal::writeUpstream(tx, op, u)) return werr;
                     // The row is read again so that the caller gets what is stored, not what
                     // mutate asked for. If mutate changes Host from "a" to "b", the result still
                     // says "a".
                     auto again = getTenantUpstream(tx, op, tenant, id);
                     if (!again) return again.error();
                     out = std::move(*again);
                     return {};
                   });
                   if (err) return base::Unexpected(err);
                   return out;
                 });
}

// The look-up of uses and the delete share one transaction on writer_. The views are copied into
// strings because the closure may run after the caller's buffers are gone.
Awaitable<base::Error> DB::DeleteUpstream(base::Context ctx, std::string_view tenantID,
                                          std::string_view id, bool force) {
  constexpr const char* op = "delete upstream";
  return call<base::Error>(
      *writer_, ctx, op, [tenant = std::string(tenantID), id = std::string(id), force](Conn& db) {
        return internal::inTx(
            db, op, [&](Conn& tx) { return internal::deleteUpstream(tx, op, tenant, force, id); });
      });
}

// Takes no tenant: the host alone picks the upstream. The in-memory tables answer when they are
// available, and the database otherwise, under the same operation name.
Awaitable<base::Result<model::Upstream>> DB::GetUpstreamByHost(base::Context ctx,
                                                               std::string_view host) {
  if (auto s = tables_->Get())
    return internal::answer(ctx, "get upstream", s->UpstreamByHost(host));
  return call<base::Result<model::Upstream>>(
      *reader_, ctx, "get upstream", [host = std::string(host)](Conn& db) {
        return internal::fromRow("get upstream", q.GetUpstreamByHost(db, host),
                                 internal::upstreamFromRow);
      });
}

// Also reads across tenants, unlike getTenantUpstream, so a caller acting for one tenant has to
// compare TenantID itself.
Awaitable<base::Result<model::Upstream>> DB::GetUpstreamByID(base::Context ctx,
                                                             std::string_view id) {
  if (auto s = tables_->Get()) return internal::answer(ctx, "get upstream", s->UpstreamByID(id));
  return call<base::Result<model::Upstream>>(
      *reader_, ctx, "get upstream", [id = std::string(id)](Conn& db) {
        return internal::fromRow("get upstream", q.GetUpstreamByID(db, id),
                                 internal::upstreamFromRow);
      });
}

Awaitable<base::Result<std::vector<model::Upstream>>> DB::ListUpstreams(base::Context ctx,
                                                                        std::string_view tenantID) {
  if (auto s = tables_->Get()) {
    // The tenant is passed by pointer because null means no filter, which is how AllUpstreams uses
    // the same method. It points at this function's own parameter, so it is good only during the
    // call.
    return internal::answer(ctx, "list upstreams", s->Upstreams(&tenantID));
  }
  return call<base::Result<std::vector<model::Upstream>>>(
      *reader_, ctx, "list upstreams", [id = std::string(tenantID)](Conn& db) {
        return internal::fromRows("list upstreams", q.ListUpstreams(db, id),
                                  internal::upstreamFromRow);
      });
}

// Reports failures as "list upstreams" too, so the error text does not tell this call from
// ListUpstreams.
Awaitable<base::Result<std::vector<model::Upstream>>> DB::AllUpstreams(base::Context ctx) {
  if (auto s = tables_->Get())
    return internal::answer(ctx, "list upstreams", s->Upstreams(nullptr));
  return call<base::Result<std::vector<model::Upstream>>>(
      *reader_, ctx, "list upstreams", [](Conn& db) {
        return internal::fromRows("list upstreams", q.AllUpstreams(db), internal::upstreamFromRow);
      });
}

}  // namespace zuv::store::sqlite

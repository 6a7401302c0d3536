// Bindings.

#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

constexpr queries::Queries q;

queries::PutBindingParams bindingParams(const model::Binding& b) {
  return queries::PutBindingParams{
      .Key = b.Key,
      .TenantID = b.TenantID,
      .AppID = b.AppID,
      .UpstreamID = b.UpstreamID,
      .AOR = b.AOR,
      .ContactURI = b.ContactURI,
      .Platform = std::string(model::String(b.Platform)),
      .Provider = std::string(model::String(b.Provider)),
      .Sandbox = b.Sandbox,
      .Param = b.Param,
      .CallToken = b.CallToken,
      .RemoteToken = b.RemoteToken,
      .PURR = b.PURR,
      .Transport = b.Transport,
      .RemoteAddr = b.RemoteAddr,
      .AppExpires = toUnix(b.AppExpires),
      .UpstreamExpires = toUnix(b.UpstreamExpires),
      .LastRegisterAt = toUnix(b.LastRegisterAt),
      .RefreshPushAt = toUnix(b.RefreshPushAt),
      .DeadReason = b.DeadReason,
      .Managed = b.Managed,
      .CallStr = b.CallStr,
      .FeatureTags = b.FeatureTags,
      .Instance = b.Instance,
  };
}

}  // namespace

model::Binding internal::bindingFromRow(queries::Binding r) {
  return model::Binding{
      .Key = std::move(r.Key),
      .TenantID = std::move(r.TenantID),
      .AppID = std::move(r.AppID),
      .UpstreamID = std::move(r.UpstreamID),
      .AOR = std::move(r.AOR),
      .ContactURI = std::move(r.ContactURI),
      .Platform = parse(model::ParsePlatform, r.Platform),
      .Provider = parse(model::ParseProvider, r.Provider),
      .Sandbox = r.Sandbox,
      .Managed = r.Managed,
      .Param = std::move(r.Param),
      .CallToken = std::move(r.CallToken),
      .RemoteToken = std::move(r.RemoteToken),
      .PURR = std::move(r.PURR),
      .CallStr = std::move(r.CallStr),
      .FeatureTags = std::move(r.FeatureTags),
      .Instance = std::move(r.Instance),
      .Transport = std::move(r.Transport),
      .RemoteAddr = std::move(r.RemoteAddr),
      .AppExpires = fromUnix(r.AppExpires),
      .UpstreamExpires = fromUnix(r.UpstreamExpires),
      .LastRegisterAt = fromUnix(r.LastRegisterAt),
      .RefreshPushAt = fromUnix(r.RefreshPushAt),
      .DeadReason = std::move(r.DeadReason),
  };
}

Awaitable<base::Error> DB::PutBinding(base::Context ctx, const model::Binding& binding) {
  return call<base::Error>(
      *writer_, ctx, "put binding",
      [p = bindingParams(binding)](Conn& db) -> base::Error {
        auto n = q.PutBinding(db, p);
        if (!n) return wrap("put binding", n.error());
        if (*n == 0) {
          return base::Error::Wrap("sqlite: put binding: " + ErrAppNotExist.Text(),
                                   {ErrAppNotExist});
        }
        return {};
      },
      nullptr, internal::Size::kSmall);
}

Awaitable<base::Error> DB::DeleteBinding(base::Context ctx, std::string_view key) {
  return call<base::Error>(
      *writer_, ctx, "delete binding",
      [key = std::string(key)](Conn& db) {
        return wrap("delete binding", internal::oneRow(q.DeleteBinding(db, key)));
      },
      nullptr, internal::Size::kSmall);
}

Awaitable<base::Result<std::vector<model::Binding>>> DB::AllBindings(base::Context ctx) {
  return call<base::Result<std::vector<model::Binding>>>(
      *reader_, ctx, "list bindings", [](Conn& db) -> base::Result<std::vector<model::Binding>> {
        // Row by row into bindings that take the rows' texts, room made for them all at once
        // (the count is only a hint): the list is the one copy, made in place.
        std::vector<model::Binding> out;
        if (auto n = q.CountAllBindings(db); n && *n > 0) out.reserve(static_cast<size_t>(*n));
        base::Error err = q.AllBindings(db, [&out](queries::Binding&& r) {
          out.push_back(internal::bindingFromRow(std::move(r)));
        });
        if (err) return base::Unexpected(wrap("list bindings", err));
        return out;
      });
}

Awaitable<base::Error> DB::EachBinding(base::Context ctx,
                                       std::function<void(model::Binding&&)> each) {
  return call<base::Error>(
      *reader_, ctx, "list bindings", [each = std::move(each)](Conn& db) -> base::Error {
        base::Error err = q.AllBindings(
            db, [&each](queries::Binding&& r) { each(internal::bindingFromRow(std::move(r))); });
        if (err) return wrap("list bindings", err);
        return {};
      });
}

Awaitable<base::Result<model::Binding>> DB::GetBinding(base::Context ctx, std::string_view key) {
  return call<base::Result<model::Binding>>(
      *reader_, ctx, "get binding", [key = std::string(key)](Conn& db) {
        return internal::fromRow("get binding", q.GetBinding(db, key), internal::bindingFromRow);
      });
}

}  // namespace zuv::store::sqlite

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

model::Binding internal::bindingFromRow(const queries::Binding& r) {
  return model::Binding{
      .Key = r.Key,
      .TenantID = r.TenantID,
      .AppID = r.AppID,
      .UpstreamID = r.UpstreamID,
      .AOR = r.AOR,
      .ContactURI = r.ContactURI,
      .Platform = parse(model::ParsePlatform, r.Platform),
      .Provider = parse(model::ParseProvider, r.Provider),
      .Sandbox = r.Sandbox,
      .Managed = r.Managed,
      .Param = r.Param,
      .CallToken = r.CallToken,
      .RemoteToken = r.RemoteToken,
      .PURR = r.PURR,
      .CallStr = r.CallStr,
      .FeatureTags = r.FeatureTags,
      .Instance = r.Instance,
      .Transport = r.Transport,
      .RemoteAddr = r.RemoteAddr,
      .AppExpires = fromUnix(r.AppExpires),
      .UpstreamExpires = fromUnix(r.UpstreamExpires),
      .LastRegisterAt = fromUnix(r.LastRegisterAt),
      .RefreshPushAt = fromUnix(r.RefreshPushAt),
      .DeadReason = r.DeadReason,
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
      *reader_, ctx, "list bindings", [](Conn& db) {
        return internal::fromRows("list bindings", q.AllBindings(db), internal::bindingFromRow);
      });
}

Awaitable<base::Result<model::Binding>> DB::GetBinding(base::Context ctx, std::string_view key) {
  return call<base::Result<model::Binding>>(
      *reader_, ctx, "get binding", [key = std::string(key)](Conn& db) {
        return internal::fromRow("get binding", q.GetBinding(db, key), internal::bindingFromRow);
      });
}

}  // namespace zuv::store::sqlite

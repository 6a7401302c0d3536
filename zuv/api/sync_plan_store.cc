/*
 * Looks up the host of each upstream that a plan creates and stops at the first one that another
 * tenant holds or whose lookup fails.
 */
#include "zuv/api/sync_plan.h"

namespace zuv::api {

store::Awaitable<base::Error> checkForeignHosts(store::Store& st, base::Context ctx,
                                                const model::Tenant& tenant,
                                                const store::TenantWrites& writes) {
  for (const auto& up : writes.CreateUpstreams) {
    auto found = co_await st.GetUpstreamByHost(ctx, up.Host);
    if (!found) {
      // Not found means the host is free.
      if (base::Is(found.error(), store::ErrNotFound)) continue;
      co_return found.error();
    }
    if (found->TenantID != tenant.ID) co_return inRecord("upstream", up.Host, errForeignHost);
  }
  co_return base::Error();
}

}  // namespace zuv::api

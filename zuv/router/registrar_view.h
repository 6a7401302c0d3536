#pragma once

// The router's view of the gateway's registrar, and the registrar's hooks served by the
// router. The registrar is made first (its hooks are options), the router after it (the view
// is one of its options), so the hooks reach the router through a binding set once it exists:
//
//   auto hooks = std::make_shared<router::RouterHooks>();
//   auto reg = co_await registrar::New({..., .Hooks = hooks->Hooks()});
//   auto r = router::New({..., .Registrar = router::NewRegistrarView(*reg)});
//   hooks->Bind(*r);
//
// Until Bind, and after the router is gone, the hooks report no ended calls and drop the
// registration.

#include <memory>

#include "base/sync.h"
#include "zuv/registrar/registrar.h"
#include "zuv/router/router.h"

namespace zuv::router {

std::shared_ptr<router::Registrar> NewRegistrarView(std::shared_ptr<registrar::Registrar> reg);

class RouterHooks : public std::enable_shared_from_this<RouterHooks> {
 public:
  // The registrar's hooks; they hold this object weakly.
  registrar::Hooks Hooks();
  void Bind(const std::shared_ptr<Router>& r);

 private:
  std::shared_ptr<Router> router() const;

  mutable base::Mutex mu_;
  std::weak_ptr<Router> router_ GUARDED_BY(mu_);
};

}  // namespace zuv::router

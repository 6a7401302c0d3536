/*
 * Builds the one-by-one walk over bindings on the read of the full list.
 */
#include "zuv/store/store.h"

#include "zuv/store/views.h"

namespace zuv::store {

Awaitable<base::Error> RegistrarStore::EachBinding(base::Context ctx,
                                                   std::function<void(model::Binding&&)> each) {
  auto all = co_await AllBindings(std::move(ctx));
  // A failed read returns before each is called even once.
  if (!all) co_return all.error();
  for (auto& b : *all) each(std::move(b));
  co_return base::Error();
}

}  // namespace zuv::store

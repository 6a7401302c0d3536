/*
 * Keeps the cached bindings and their stored rows in step, one binding key at a time, and decides
 * what a failed store write leaves in the cache. The methods that act on a binding read earlier
 * (removeIfExpired, MarkDead, recordRefresh) first take its AOR lock and read the cached binding
 * again, since a REGISTER may have replaced it meanwhile. They then go through updateOrCache or
 * removeLocked, which take the key's write lock themselves, so it must not be held at that call.
 */
#include "zuv/registrar/bindings.h"

#include "base/fmt.h"
#include "zuv/store/store.h"

namespace zuv::registrar {

namespace log = base::log;
using boost::asio::awaitable;

BindingStore::BindingStore(Store& st, base::log::Logger log, bool refreshPushDefault,
                           RemovalHooks hooks)
    : store_(st),
      log_(std::move(log)),
      refreshPushDefault_(refreshPushDefault),
      hooks_(std::move(hooks)) {}

awaitable<base::Error> BindingStore::updateOrCache(base::Context ctx, model::Binding b) {
  auto g = co_await writeLocks_.lock(b.Key);
  cache_.put(b);
  base::Error err = co_await store_.PutBinding(ctx, b);
  if (!err) co_return base::Error();
  if (base::Is(err, store::ErrUpstreamNotExist) || base::Is(err, store::ErrAppNotExist)) {
    cache_.remove(b.Key);
  }
  co_return base::Errorf("registrar: store binding: %w", err);
}

awaitable<base::Error> BindingStore::Update(base::Context ctx, model::Binding b) {
  auto g = co_await writeLocks_.lock(b.Key);
  if (base::Error err = co_await store_.PutBinding(ctx, b)) {
    co_return base::Errorf("registrar: store binding: %w", err);
  }
  cache_.put(b);
  co_return base::Error();
}

awaitable<base::Error> BindingStore::putRegistered(base::Context ctx, model::Binding b,
                                                   Cache::DigestChange d) {
  auto g = co_await writeLocks_.lock(b.Key);
  base::Error err = co_await store_.PutBinding(ctx, b);
  if (!err) {
    cache_.put(b, d);
    co_return base::Error();
  }
  if (base::Is(err, store::ErrUpstreamNotExist) || base::Is(err, store::ErrAppNotExist)) {
    cache_.remove(b.Key);
  }
  co_return base::Errorf("registrar: store binding: %w", err);
}

awaitable<base::Error> BindingStore::removeLocked(base::Context ctx, std::string key) {
  auto g = co_await writeLocks_.lock(key);
  base::Error err = co_await store_.DeleteBinding(ctx, key);
  // A row already missing is what the caller wanted, so the key leaves the cache too. Any other
  // error returns before that, and the binding stays cached.
  if (err && !base::Is(err, store::ErrNotFound)) {
    co_return base::Errorf("registrar: delete binding: %w", err);
  }
  cache_.remove(key);
  co_return base::Error();
}

awaitable<base::Error> BindingStore::Remove(base::Context ctx, std::string key) {
  // The cached binding is read to learn which AOR lock to take. A key that is not cached names no
  // AOR, so its row is deleted under the write lock alone.
  auto b = cache_.get(key);
  if (!b) co_return co_await removeLocked(ctx, std::move(key));
  auto u = co_await aorLocks_.lock(aorKey(b->TenantID, b->AOR));
  co_return co_await removeLocked(ctx, std::move(key));
}

awaitable<void> BindingStore::evictCached(std::string key) {
  auto g = co_await writeLocks_.lock(key);
  cache_.remove(key);
}

awaitable<base::Result<model::App>> BindingStore::app(base::Context ctx, std::string id) {
  co_return co_await store_.GetApp(ctx, id);
}

awaitable<RefreshTarget::Removal> BindingStore::removeIfExpired(base::Context ctx, model::Binding b,
                                                                model::Time now) {
  auto u = co_await aorLocks_.lock(aorKey(b.TenantID, b.AOR));
  auto cur = cache_.get(b.Key);
  // An UpstreamExpires equal to now counts as expired. If a REGISTER moved it past now while this
  // waited for the lock, the result is nothing removed and no error.
  if (!cur || now < cur->UpstreamExpires) co_return Removal{};
  base::Error err = co_await removeLocked(ctx, b.Key);
  co_return Removal{!err, err};
}

awaitable<void> BindingStore::MarkDead(base::Context ctx, model::Binding b, push::Result r) {
  auto u = co_await aorLocks_.lock(aorKey(b.TenantID, b.AOR));
  auto cur = cache_.get(b.Key);
  // The push result speaks of the tokens in b. If either has changed since, it says nothing about
  // the current ones, and the binding is left alone.
  if (!cur || cur->CallToken != b.CallToken || cur->RemoteToken != b.RemoteToken) co_return;
  if (r.DeadToken == push::TokenKind::TokenRemote && !cur->CallToken.empty()) {
    cur->RemoteToken.clear();
    if (base::Error err = co_await updateOrCache(ctx, *cur)) {
      log_.Error("dead remote token not stored", {log::String("binding", cur->Key), log::Err(err)});
    }
    co_return;
  }
  if (base::Error err = co_await removeLocked(ctx, cur->Key)) {
    log_.Error("dead binding not removed", {log::String("binding", cur->Key), log::Err(err)});
    // The router and the refresher treat it as dead from now on; the row stays as it is.
    cur->DeadReason = r.DeadReason();
    // removeLocked has released the write lock on return, so it is taken again for this cache
    // change. With a DeadReason set, the put files the binding without a refresh push time (see
    // Cache::dueTimes).
    auto g = co_await writeLocks_.lock(cur->Key);
    cache_.put(*cur);
    co_return;
  }
  if (hooks_.forgetLease) hooks_.forgetLease(cur->Key);
  log_.Info("binding removed: the push service reported its token gone",
            {log::String("binding", cur->Key), log::String("aor", cur->AOR),
             log::Int("status", r.StatusCode)});
  // cur is the copy read before the removal, so the hook gets the whole binding although the cache
  // no longer has it.
  if (cur->Managed && hooks_.unlease) hooks_.unlease(*cur);
}

awaitable<base::Error> BindingStore::recordRefresh(base::Context ctx, model::Binding b,
                                                   model::Time at) {
  auto u = co_await aorLocks_.lock(aorKey(b.TenantID, b.AOR));
  auto cur = cache_.get(b.Key);
  // Another LastRegisterAt means that a newer REGISTER came in. Marking that one as pushed could
  // keep its own refresh push from coming due.
  if (!cur || cur->LastRegisterAt != b.LastRegisterAt) co_return base::Error();
  cur->RefreshPushAt = at;
  co_return co_await updateOrCache(ctx, *cur);
}

}  // namespace zuv::registrar

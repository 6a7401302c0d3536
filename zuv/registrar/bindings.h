#pragma once

// The registrar's bindings: the cache paired with the store under per-binding write locks,
// the AOR locks, and the store-and-cache operations every path uses (a registration's
// write, a removal, the refresh bookkeeping, a dead push token).
//
// Lock order: an AOR lock, then the binding's write lock (writeLocks_, held across the
// awaited store call and the cache change that pairs with it), then the cache's own lock.
//
// The write lock is one per binding key, not one for all: it makes each store write and its
// cache change one step for that key, so that the cache and the store never disagree about
// a key's last write; writes of one AOR keep their order because a writer awaits each
// write before its next and writers of one AOR hold its lock across theirs. Writes of
// different keys no longer wait for each other, so the store's writer gathers them into
// shared transactions (its group commit) instead of committing them one at a time.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "base/log/log.h"
#include "zuv/push/push.h"
#include "zuv/registrar/cache.h"
#include "zuv/registrar/locks.h"
#include "zuv/registrar/store.h"

namespace zuv::registrar {

// What a scan of due refresh pushes needs of the registrar.
class RefreshTarget {
 public:
  virtual ~RefreshTarget() = default;
  // Every cached binding, in key order.
  virtual std::vector<model::Binding> all() const = 0;
  // The bindings that may get a refresh push whose push time lies in [from, before), and
  // the passthrough bindings whose UpstreamExpires lies before `before`; each in key order.
  virtual std::vector<model::Binding> refreshDue(model::Time from, model::Time before) const = 0;
  virtual std::vector<model::Binding> expiring(model::Time before) const = 0;
  virtual std::optional<model::Binding> get(std::string_view key) const = 0;
  virtual boost::asio::awaitable<base::Result<model::App>> app(base::Context ctx,
                                                               std::string id) = 0;
  // Whether managed bindings of apps without a setting of their own get refresh pushes.
  virtual bool refreshPushDefault() const = 0;
  struct Removal {
    bool removed = false;
    base::Error err;
  };
  virtual boost::asio::awaitable<Removal> removeIfExpired(base::Context ctx, model::Binding b,
                                                          model::Time now) = 0;
  virtual boost::asio::awaitable<void> MarkDead(base::Context ctx, model::Binding b,
                                                push::Result r) = 0;
  virtual boost::asio::awaitable<base::Error> recordRefresh(base::Context ctx, model::Binding b,
                                                            model::Time at) = 0;
};

// What a removal leaves to the managed-registration bookkeeping.
struct RemovalHooks {
  // Forgets the binding's lease (the lease book).
  std::function<void(const std::string& key)> forgetLease;
  // Ends a managed binding's registration at its PBX in the background.
  std::function<void(const model::Binding&)> unlease;
};

class BindingStore final : public RefreshTarget {
 public:
  BindingStore(Store& st, base::log::Logger log, bool refreshPushDefault = true,
               RemovalHooks hooks = {});

  Cache& bindings() { return cache_; }
  const Cache& bindings() const { return cache_; }
  KeyedMutex& aorLocks() { return aorLocks_; }

  // Cache first, then store; a store failure keeps the binding cached unless the store
  // reports its app or upstream gone.
  boost::asio::awaitable<base::Error> updateOrCache(base::Context ctx, model::Binding b);
  // Store first, then cache.
  boost::asio::awaitable<base::Error> Update(base::Context ctx, model::Binding b);
  // A registration's binding: store first, then cache, so that no REGISTER is acknowledged
  // with a binding that the next start would not know. A store failure leaves the cache as
  // it was (the store keeps its earlier row), except that a binding whose app or upstream
  // the store reports gone leaves the cache.
  // The digest change is made to the cached binding in the same write (see Cache::put).
  boost::asio::awaitable<base::Error> putRegistered(base::Context ctx, model::Binding b,
                                                    Cache::DigestChange d = {});
  // The caller holds the binding's AOR lock.
  boost::asio::awaitable<base::Error> removeLocked(base::Context ctx, std::string key);
  boost::asio::awaitable<base::Error> Remove(base::Context ctx, std::string key);
  // Drops the key from the cache only (the store has been changed already); the caller holds
  // the binding's AOR lock.
  boost::asio::awaitable<void> evictCached(std::string key);

  std::vector<model::Binding> all() const override { return cache_.all(); }
  std::vector<model::Binding> refreshDue(model::Time from, model::Time before) const override {
    return cache_.due(Cache::kRefreshDue, from, before);
  }
  std::vector<model::Binding> expiring(model::Time before) const override {
    return cache_.due(Cache::kExpiryDue, model::Time::min(), before);
  }
  std::optional<model::Binding> get(std::string_view key) const override { return cache_.get(key); }
  boost::asio::awaitable<base::Result<model::App>> app(base::Context ctx, std::string id) override;
  bool refreshPushDefault() const override { return refreshPushDefault_; }
  boost::asio::awaitable<Removal> removeIfExpired(base::Context ctx, model::Binding b,
                                                  model::Time now) override;
  boost::asio::awaitable<void> MarkDead(base::Context ctx, model::Binding b,
                                        push::Result r) override;
  boost::asio::awaitable<base::Error> recordRefresh(base::Context ctx, model::Binding b,
                                                    model::Time at) override;

 private:
  Store& store_;
  const base::log::Logger log_;
  const bool refreshPushDefault_;
  const RemovalHooks hooks_;
  Cache cache_;
  KeyedMutex aorLocks_;
  KeyedMutex writeLocks_;  // by binding key
};

}  // namespace zuv::registrar

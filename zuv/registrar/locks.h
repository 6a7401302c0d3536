#pragma once

// Naming and guarding an AOR: the keyed locks (aorLocks, pbxLocks), and the per-user AOR
// keys, the stable, unguessable tokens that stand for (tenant, upstream, AOR) in the flow
// tokens of per-user registrations at a PBX.
//
// Lock order, outermost first: pbxLocks, the revocation lock, aorLocks, a binding's write
// mutex, the cache's own lock. No aorLocks entry is held while a PBX is asked.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async/context.h"
#include "base/async/mutex.h"
#include "base/async/rwmutex.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/model/model.h"
#include "zuv/registrar/cache.h"
#include "zuv/registrar/leases.h"
#include "zuv/registrar/store.h"
#include "zuv/secrets/vault.h"

namespace zuv::registrar {

// The lock of one or more keys; released (last taken first) when destroyed or by unlock.
class Unlocker {
 public:
  Unlocker() = default;
  explicit Unlocker(std::vector<base::KeyedGuard> held) : held_(std::move(held)) {}
  Unlocker(Unlocker&&) noexcept = default;
  Unlocker& operator=(Unlocker&& o) noexcept {
    if (this != &o) {
      unlock();
      held_ = std::move(o.held_);
    }
    return *this;
  }
  ~Unlocker() { unlock(); }
  void unlock() {
    while (!held_.empty()) held_.pop_back();
  }

 private:
  std::vector<base::KeyedGuard> held_;
};

// A table of per-key locks; a key's entry lives while someone holds or awaits it.
class KeyedMutex {
 public:
  // The lock of key, or ctx's error when ctx ends first (nothing stays locked or counted).
  boost::asio::awaitable<base::Result<Unlocker>> lockCtx(base::Context ctx, std::string key);
  // The locks of keys, taken in byte order once each; on a failure those taken are released.
  boost::asio::awaitable<base::Result<Unlocker>> lockAllCtx(base::Context ctx,
                                                            std::vector<std::string> keys);
  // The same without an end; they cannot fail.
  boost::asio::awaitable<Unlocker> lock(std::string key);
  boost::asio::awaitable<Unlocker> lockAll(std::vector<std::string> keys);

  // Keys held or awaited.
  size_t size() const { return locks_.Size(); }

 private:
  base::KeyedMutex<std::string> locks_;
};

// A tenant, an upstream and an AOR, as views of the texts the AORKeys that gave it keeps for
// as long as it lives.
struct AORRef {
  std::string_view tenantID, upstreamID, aor;
  friend auto operator<=>(const AORRef&, const AORRef&) = default;
};

// The per-user AOR keys issued, and the feature tags registered at the PBX per lease key.
// Both directions are hash tables searched by views, so a lookup copies no text: the
// Leaser looks a key up for every managed binding of a per-user upstream in every pass.
// A start remembers a key for every managed AOR, so an issued key is one block (its text
// and its AOR's, the tenant and upstream IDs shared by all keys of that upstream), filed
// in two hash sets of pointers; a key is never forgotten, so its texts stay where they are.
class AORKeys {
 public:
  AORKeys() = default;
  ~AORKeys();
  AORKeys(const AORKeys&) = delete;
  AORKeys& operator=(const AORKeys&) = delete;

  std::optional<std::string> keyOf(std::string_view tenantID, std::string_view upstreamID,
                                   std::string_view aor) const;
  // keyOf into out (whose room is reused); false when there is none.
  bool keyInto(std::string_view tenantID, std::string_view upstreamID, std::string_view aor,
               std::string& out) const;
  // fn(ref) for the key's reference under the read lock (fn must not write the keys), or
  // false when the key is unknown.
  template <class Fn>
  bool withRef(std::string_view key, Fn&& fn) const {
    base::ReaderLock lk(mu_);
    auto it = byKey_.find(key);
    return it != byKey_.end() && fn((*it)->ref());
  }
  // Room for n keys in all, so that a start's many keys cause no rehash.
  void reserve(size_t n);
  // Records key for (tenant, upstream, aor) both ways; a pair already known is kept.
  void remember(std::string_view key, std::string_view tenantID, std::string_view upstreamID,
                std::string_view aor);
  std::optional<AORRef> lookup(std::string_view key) const;
  std::optional<std::string> registered(std::string_view leaseKey) const;
  void setRegistered(std::string leaseKey, std::string tags);
  void forgetRegistered(std::string_view leaseKey);

 private:
  // One issued key: the key's text, then the AOR's, after this header.
  struct Issued {
    const std::string* tenantID;
    const std::string* upstreamID;
    size_t keyHash, refHash;  // made once: a rehash reads them instead of the texts
    uint32_t keySize, aorSize;
    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keySize}; }
    std::string_view aor() const {
      return {reinterpret_cast<const char*>(this + 1) + keySize, aorSize};
    }
    AORRef ref() const { return {*tenantID, *upstreamID, aor()}; }
  };
  struct ByKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept;
    size_t operator()(const Issued* e) const noexcept { return e->keyHash; }
  };
  struct ByKeyEq {
    using is_transparent = void;
    bool operator()(const Issued* a, const Issued* b) const noexcept { return a == b; }
    bool operator()(std::string_view k, const Issued* e) const noexcept { return k == e->key(); }
    bool operator()(const Issued* e, std::string_view k) const noexcept { return k == e->key(); }
  };
  struct ByRefHash {
    using is_transparent = void;
    size_t operator()(const AORRef& r) const noexcept;
    size_t operator()(const Issued* e) const noexcept { return e->refHash; }
  };
  struct ByRefEq {
    using is_transparent = void;
    bool operator()(const Issued* a, const Issued* b) const noexcept { return a == b; }
    bool operator()(const AORRef& r, const Issued* e) const noexcept { return r == e->ref(); }
    bool operator()(const Issued* e, const AORRef& r) const noexcept { return r == e->ref(); }
  };
  // The one copy of a tenant or upstream ID that the keys point at.
  const std::string* internLocked(std::string_view id) REQUIRES(mu_);

  mutable base::RWMutex mu_;
  TextSet ids_ GUARDED_BY(mu_);
  std::unordered_set<const Issued*, ByKeyHash, ByKeyEq> byKey_ GUARDED_BY(mu_);
  std::unordered_set<const Issued*, ByRefHash, ByRefEq> byRef_ GUARDED_BY(mu_);
  TextMap<std::string> tags_ GUARDED_BY(mu_);
};

inline const base::Error errNoVault =
    base::Error::New("registrar: a per-user registration needs a vault");

// The per-user AOR key of (the upstream's tenant, the upstream, aor): 22 characters of
// unpadded URL-safe base64 of the first 16 bytes of the vault's MAC under the tenant's data
// key. Remembered in keys once made.
boost::asio::awaitable<base::Result<std::string>> perUserKey(base::Context ctx, Store& st,
                                                             const secrets::Vault* vault,
                                                             AORKeys& keys,
                                                             const model::Upstream& up,
                                                             std::string_view aor);

// Derives again the keys of the managed bindings loaded at start (the cache's managed ones,
// read from it a slice at a time), reading each upstream and its tenant once and opening each
// tenant's data key once per upstream; failures are only logged, once per AOR.
boost::asio::awaitable<void> rememberAORKeys(base::Context ctx, Store& st,
                                             const secrets::Vault* vault, AORKeys& keys,
                                             const Cache& c, const base::log::Logger& log);
// The same for the managed ones of a list of bindings.
boost::asio::awaitable<void> rememberAORKeys(base::Context ctx, Store& st,
                                             const secrets::Vault* vault, AORKeys& keys,
                                             std::span<const model::Binding> bindings,
                                             const base::log::Logger& log);

// The managed bindings of the key's upstream and AOR (sorted by key; possibly none) and
// whether the key is known.
std::pair<std::vector<model::Binding>, bool> byAORKey(const AORKeys& keys, const Cache& c,
                                                      std::string_view key);

}  // namespace zuv::registrar

#pragma once

// Naming and guarding an AOR: the keyed locks (aorLocks, pbxLocks), and the per-user AOR
// keys, the stable, unguessable tokens that stand for (tenant, upstream, AOR) in the flow
// tokens of per-user registrations at a PBX.
//
// Lock order, outermost first: pbxLocks, the revocation lock, aorLocks, a binding's write
// mutex, the cache's own lock. No aorLocks entry is held while a PBX is asked.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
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
  // One key's lock, kept without a list of its own.
  explicit Unlocker(base::KeyedGuard one) : one_(std::move(one)) {}
  Unlocker(Unlocker&&) noexcept = default;
  Unlocker& operator=(Unlocker&& o) noexcept {
    if (this != &o) {
      unlock();
      one_ = std::move(o.one_);
      o.one_.reset();
      held_ = std::move(o.held_);
    }
    return *this;
  }
  ~Unlocker() { unlock(); }
  void unlock() {
    while (!held_.empty()) held_.pop_back();
    one_.reset();
  }

 private:
  std::optional<base::KeyedGuard> one_;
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
// A start remembers a key for every managed AOR, so an issued key is small: the key as the 16
// bytes its text encodes, a view of its AOR's text, and the number of its (tenant, upstream)
// pair, kept once for all keys of that upstream. The keys are filed in two open-addressing
// tables of entry numbers, one by key and one by (tenant, upstream, AOR); a lookup copies no
// text. The AOR texts are copied into chunks of their own, or, for the keys a start derives
// from the binding cache, viewed in the cache's own kept copy of each AOR's lock key (kept
// for as long as the cache lives, which outlives these keys). A key is never forgotten, so
// its texts stay where they are.
class AORKeys {
 public:
  AORKeys() = default;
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
    const Issued* e = findKeyLocked(key);
    return e && fn(refOf(*e));
  }
  // Room for n keys in all, so that a start's many keys cause no rehash.
  void reserve(size_t n);
  // Records key for (tenant, upstream, aor) both ways; a pair already known is kept. key is
  // a per-user key as perUserKey makes it (22 characters of unpadded URL-safe base64 of 16
  // bytes); another text is refused.
  void remember(std::string_view key, std::string_view tenantID, std::string_view upstreamID,
                std::string_view aor);
  // A start's many keys at once. Each is derived for the (tenant, upstream) of its owner
  // (from ownerOf), and its AOR's text outlives the keys (viewed, not copied); refHash is
  // refHash(owner, aor), made where the keys were derived. A pair already known is kept.
  using Digest = std::array<uint8_t, 16>;
  struct Derived {
    Digest key;
    size_t refHash;
    std::string_view aor;
    uint32_t owner;
  };
  uint32_t ownerOf(std::string_view tenantID, std::string_view upstreamID);
  static size_t refHash(uint32_t owner, std::string_view aor);
  void rememberKept(std::span<const Derived> keys);
  std::optional<AORRef> lookup(std::string_view key) const;
  std::optional<std::string> registered(std::string_view leaseKey) const;
  void setRegistered(std::string_view leaseKey, std::string tags);
  void forgetRegistered(std::string_view leaseKey);
  size_t size() const;

 private:
  // One issued key.
  struct Issued {
    Digest key;
    const char* aor;
    uint32_t aorSize;
    uint32_t owner;  // in owners_
  };
  struct Owner {
    std::string tenantID, upstreamID;
  };
  // Entry numbers + 1 (0: empty), in a power-of-two array searched by linear probing.
  using Slots = std::vector<uint32_t>;
  static constexpr size_t kEntryChunk = 4096;
  static constexpr size_t kTextChunk = 64 * 1024;

  AORRef refOf(const Issued& e) const REQUIRES_SHARED(mu_) {
    const Owner& o = *owners_[e.owner];
    return {o.tenantID, o.upstreamID, {e.aor, e.aorSize}};
  }
  const Issued& at(uint32_t i) const REQUIRES_SHARED(mu_) {
    return chunks_[i / kEntryChunk][i % kEntryChunk];
  }
  static size_t keyHash(const Digest& d);
  const Issued* findKeyLocked(std::string_view key) const REQUIRES_SHARED(mu_);
  // The slot of the key's entry, or the empty one where it would go.
  uint32_t& keySlotLocked(const Digest& d) const REQUIRES_SHARED(mu_);
  uint32_t& refSlotLocked(uint32_t owner, std::string_view aor) const REQUIRES_SHARED(mu_) {
    return refSlotLocked(owner, aor, refHash(owner, aor));
  }
  uint32_t& refSlotLocked(uint32_t owner, std::string_view aor, size_t h) const
      REQUIRES_SHARED(mu_);
  // The number of (tenant, upstream) in owners_, none when unknown.
  std::optional<uint32_t> ownerLocked(std::string_view tenantID, std::string_view upstreamID) const
      REQUIRES_SHARED(mu_);
  void growLocked(size_t n) REQUIRES(mu_);
  void rememberLocked(std::string_view key, std::string_view tenantID, std::string_view upstreamID,
                      std::string_view aor) REQUIRES(mu_);
  // Files a new entry unless its key or reference is known; text: the AOR's kept text, or
  // null to copy it.
  void addLocked(const Digest& d, uint32_t owner, std::string_view aor, const char* text,
                 size_t refHash) REQUIRES(mu_);
  // The number of (tenant, upstream), made when new.
  uint32_t addOwnerLocked(std::string_view tenantID, std::string_view upstreamID) REQUIRES(mu_);
  const char* copyTextLocked(std::string_view t) REQUIRES(mu_);

  mutable base::RWMutex mu_;
  std::vector<std::unique_ptr<Owner>> owners_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Issued[]>> chunks_ GUARDED_BY(mu_);
  uint32_t size_ GUARDED_BY(mu_) = 0;
  // The slots are searched under the read lock; only writers change them.
  mutable Slots byKey_ GUARDED_BY(mu_), byRef_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<char[]>> texts_ GUARDED_BY(mu_);     // chunks, the last one open
  std::vector<std::unique_ptr<char[]>> bigTexts_ GUARDED_BY(mu_);  // one text each
  size_t textLeft_ GUARDED_BY(mu_) = 0;
  KeyMap<std::string> tags_ GUARDED_BY(mu_);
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
// on several threads at once, before anyone else can reach the cache), reading each upstream
// and its tenant once and opening each tenant's data key once per upstream and thread;
// failures are only logged, once per AOR.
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

#pragma once

// A cached binding as one immutable block of a BlockPool: its times and flags, then every
// text of the binding back to back, followed by the two keys the cache derives from it (the
// Contact's address form and the flow key). A derived key that its sources already spell is
// not kept twice, and the IDs of tenant, app and upstream, which many bindings share, are
// kept once in the cache's IDTable and pointed at: the address form is most often the start of the
// Contact URI, and the flow key spells the transport and the remote address whenever the transport
// is upper case, so those texts are views of the other. One block in place of a record and a dozen
// strings keeps a million bindings in about a third of the memory, and readers copy a
// binding out of it as cheaply as out of a model::Binding.
//
// Blocks are shared by reference count (readers take a reference under the cache's lock and
// copy outside it); the last reference gives the block back to its pool, on whatever thread
// drops it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/sync.h"
#include "zuv/model/model.h"
#include "zuv/registrar/cache_pool.h"

namespace zuv::registrar {

// One copy of each tenant, app and upstream ID that a cached record names; copies are never
// dropped (there are few, and records point at them for as long as the cache lives).
class IDTable {
 public:
  // The tenant, app and upstream IDs of a record, kept once for every record that names the
  // same three.
  struct IDs {
    const std::string* tenantID;
    const std::string* appID;
    const std::string* upstreamID;
    bool operator==(const IDs&) const = default;
  };
  // The kept copy of id.
  const std::string* intern(std::string_view id);

  // The IDs one thread interned last, so that records naming the same few take no lock: the
  // bindings of a few tenants come interleaved, and a lookup in the shared table costs a hash
  // and the table's lock for each ID of each record.
  struct Memo {
    static constexpr size_t kSize = 16;
    const std::string* seen[kSize] = {};
    size_t n = 0;  // entries filled; past kSize the oldest is replaced
    const IDs* triples[kSize] = {};
    size_t triplesN = 0;
  };
  // The kept IDs of the three.
  const IDs* intern(std::string_view tenantID, std::string_view appID, std::string_view upstreamID,
                    Memo& m);
  const std::string* intern(std::string_view id, Memo& m) {
    const size_t filled = std::min(m.n, Memo::kSize);
    for (size_t i = 0; i < filled; ++i) {
      if (*m.seen[i] == id) return m.seen[i];
    }
    const std::string* p = intern(id);
    m.seen[m.n++ % Memo::kSize] = p;
    return p;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct IDsHash {
    size_t operator()(const IDs& t) const noexcept {
      std::hash<const void*> h;
      return h(t.tenantID) ^ (h(t.appID) * 31) ^ (h(t.upstreamID) * 961);
    }
  };
  base::Mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> ids_ GUARDED_BY(mu_);
  std::unordered_set<IDs, IDsHash> triples_ GUARDED_BY(mu_);
};

class Record {
 public:
  enum Field : uint8_t {
    kKey,
    kTenantID,
    kAppID,
    kUpstreamID,
    kAOR,
    kContactURI,
    kParam,
    kCallToken,
    kRemoteToken,
    kPURR,
    kCallStr,
    kFeatureTags,
    kInstance,
    kTransport,
    kRemoteAddr,
    kDeadReason,
    kContactAddr,  // derived: the address form of ContactURI, empty when it does not parse
    kFlowKey,      // derived: flowKey(Transport, RemoteAddr)
    kFields,
  };

  class Ref;

  // A block holding b, from alloc (a BlockPool or one of its carvers); pool takes it back.
  template <class Alloc>
  static Ref make(BlockPool& pool, IDTable& ids, IDTable::Memo& memo, Alloc& alloc,
                  const model::Binding& b);

  std::string_view text(Field f) const {
    switch (f) {
      case kTenantID:
        return *ids_->tenantID;
      case kAppID:
        return *ids_->appID;
      case kUpstreamID:
        return *ids_->upstreamID;
      case kTransport:
        if (flowShared_) return stored(kFlowKey).substr(0, transportSize_);
        break;
      case kRemoteAddr:
        if (flowShared_) return stored(kFlowKey).substr(transportSize_ + 1);
        break;
      case kContactAddr:
        if (addrShared_) return stored(kContactURI).substr(0, addrSize_);
        break;
      default:
        break;
    }
    return stored(f);
  }
  std::string_view key() const { return text(kKey); }
  model::Time appExpires() const { return at(0); }
  model::Time upstreamExpires() const { return at(1); }
  model::Time lastRegisterAt() const { return at(2); }
  model::Time refreshPushAt() const { return at(3); }
  bool managed() const { return managed_; }
  model::Provider provider() const { return static_cast<model::Provider>(provider_); }
  model::Platform platform() const { return static_cast<model::Platform>(platform_); }
  // A copy of the binding.
  model::Binding binding() const;
  // ContactURI, Instance, CallToken and RemoteToken all equal.
  bool sameIdentity(const Record& o) const;

 private:
  Record() = default;
  model::Time at(int i) const { return model::Time(model::Time::duration(times_[i])); }
  // Which texts a record of b views in others (addr: b's Contact address form).
  struct Layout {
    bool addrShared = false, flowShared = false, wide = false;
  };
  static Layout layoutOf(const model::Binding& b, std::string_view addr);
  static size_t sizeFor(const model::Binding& b, std::string_view addr, Layout l);
  // Fills a block of sizeFor bytes at p; gives the record made there.
  static Record* fill(void* p, BlockPool& pool, IDTable& ids, IDTable::Memo& memo,
                      const model::Binding& b, std::string_view addr, Layout l);
  std::string_view stored(Field f) const {
    uint32_t begin = f == 0 ? 0 : end(f - 1);
    return {chars() + begin, end(f) - begin};
  }
  // The end of each text, from the first text's start, follows the header: 16 bits each
  // when the texts fit in 64 KiB (as good as all do), else 32.
  static size_t endsBytes(bool wide) { return kFields * (wide ? 4 : 2); }
  uint32_t end(size_t f) const {
    if (wide_) return reinterpret_cast<const uint32_t*>(this + 1)[f];
    return reinterpret_cast<const uint16_t*>(this + 1)[f];
  }
  void setEnd(size_t f, size_t v) {
    if (wide_) {
      reinterpret_cast<uint32_t*>(this + 1)[f] = static_cast<uint32_t>(v);
    } else {
      reinterpret_cast<uint16_t*>(this + 1)[f] = static_cast<uint16_t>(v);
    }
  }
  const char* chars() const { return reinterpret_cast<const char*>(this + 1) + endsBytes(wide_); }
  char* chars() { return reinterpret_cast<char*>(this + 1) + endsBytes(wide_); }
  void release() const;

  BlockPool* pool_ = nullptr;
  const IDTable::IDs* ids_ = nullptr;
  mutable std::atomic<uint32_t> refs_{1};
  uint32_t bytes_ = 0;
  model::Time::rep times_[4] = {};  // AppExpires, UpstreamExpires, LastRegisterAt, RefreshPushAt
  uint16_t transportSize_ = 0;
  uint8_t platform_ = 0;  // a model::Platform
  uint8_t provider_ = 0;  // a model::Provider
  bool sandbox_ = false;
  bool managed_ = false;
  bool addrShared_ = false;  // the Contact address is the first addrSize_ bytes of the Contact
  bool flowShared_ = false;  // transport and remote address are read from the flow key
  bool wide_ = false;        // the texts' ends take 32 bits each
  uint32_t addrSize_ = 0;
};

// A counted reference to a record.
class Record::Ref {
 public:
  Ref() = default;
  Ref(const Ref& o) noexcept : r_(o.r_) {
    if (r_) r_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  Ref(Ref&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~Ref() {
    if (r_) r_->release();
  }
  const Record* operator->() const { return r_; }
  const Record& operator*() const { return *r_; }
  explicit operator bool() const { return r_ != nullptr; }

 private:
  friend class Record;
  explicit Ref(Record* r) : r_(r) {}
  Record* r_ = nullptr;
};

// The address form of a Contact URI; empty when it does not parse.
std::string contactAddr(std::string_view contactURI);

static_assert(alignof(Record) <= BlockPool::kAlign);

template <class Alloc>
Record::Ref Record::make(BlockPool& pool, IDTable& ids, IDTable::Memo& memo, Alloc& alloc,
                         const model::Binding& b) {
  std::string addr = contactAddr(b.ContactURI);
  Layout l = layoutOf(b, addr);
  size_t n = sizeFor(b, addr, l);
  return Ref(fill(alloc.allocate(n), pool, ids, memo, b, addr, l));
}

}  // namespace zuv::registrar

#pragma once

// The binding cache: every live binding in memory, indexed by key, by AOR, by Contact
// address, by flow and by call token, with a change counter per AOR and the user name that
// authenticated each binding's flow. Only the registrar writes it (under the binding's write lock
// and the binding's AOR lock); anyone may read it, and every read gives copies.
//
// The tables hold counted references to immutable records (cache_record.h): a writer replaces
// a record, never changes one in place, and no reader keeps a reference into a table. The
// indexes point at the entries of byKey_ (whose addresses a rehash keeps) and key themselves
// by views of the records' texts, so a binding's index keys cost no copies. Records and
// table nodes live in the cache's own BlockPool.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async/rwmutex.h"
#include "base/sync.h"
#include "zuv/model/model.h"
#include "zuv/registrar/cache_lock.h"
#include "zuv/registrar/cache_pool.h"
#include "zuv/registrar/cache_record.h"

namespace zuv::registrar {

// The AOR lock key: the tenant ID, "|", the AOR.
std::string aorKey(std::string_view tenantID, std::string_view aor);
// The flow key: the transport upper-cased, "|", the remote address.
std::string flowKey(std::string_view transport, std::string_view remoteAddr);

// The user name recorded for a binding's flow.
struct FlowUser {
  std::string flow;
  std::string user;
};

// A page of a tenant's bindings and the cursor of the next one (empty: no more).
struct BindingPage {
  std::vector<model::Binding> bindings;
  std::string next;
};

class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // What a put does to the user name recorded for the binding's flow (as setDigestUser,
  // addDigestUser and forgetDigestUser would right after it, in the same write).
  struct DigestChange {
    enum Kind : uint8_t { kKeep, kSet, kAdd, kForget };
    Kind kind = kKeep;
    std::string user;
  };

  // Writers.
  void put(const model::Binding& b);
  void put(model::Binding&& b);
  void put(const model::Binding& b, const DigestChange& d);
  // The load at start: puts every binding of the list in its order, as put would, building
  // the records on up to `threads` threads (the caller's among them) and, into an empty
  // cache, filing each index on a thread of its own.
  void load(std::vector<model::Binding> bs, unsigned threads);
  class Loader;
  void remove(std::string_view key);
  void setDigestUser(std::string_view key, std::string_view user);
  void addDigestUser(std::string_view key, std::string_view user);
  void forgetDigestUser(std::string_view key);

  // Readers; each gives copies.
  std::optional<model::Binding> get(std::string_view key) const;
  std::optional<model::Binding> getByFlow(std::string_view transport,
                                          std::string_view remoteAddr) const;
  // The bindings under a Contact address, latest-registered first (equal times: smaller key
  // first). The caller picks among them outside the cache's lock: a chooser that waits (the
  // router's may reload its allow-lists from the store) never stalls the cache's writers.
  std::vector<model::Binding> byContact(std::string_view addr) const;
  // The first of byContact that pred accepts: the latest-registered such binding.
  template <class Pred>
  std::optional<model::Binding> getByContactFor(std::string_view addr, Pred&& pred) const {
    for (auto& b : byContact(addr)) {
      if (pred(b)) return std::move(b);
    }
    return std::nullopt;
  }
  std::vector<model::Binding> forAOR(std::string_view tenantID, std::string_view aor) const;
  // An AOR's change counter as forAOR read it: its value then and where it lives (an AOR's
  // counter stays where it is for as long as the cache lives), so that a task holding the
  // AOR's lock reads it again later without the cache's lock. No place: the AOR had no
  // entry then.
  struct AORVersion {
    uint64_t value = 0;
    const std::atomic<uint64_t>* at = nullptr;
  };
  // forAOR and the AOR's counter, read at one moment.
  std::vector<model::Binding> forAOR(std::string_view tenantID, std::string_view aor,
                                     AORVersion& version) const;
  // The AOR's counter now: read through v's place without the lock (the AOR lock that the
  // caller holds orders it after every change, each made under that lock), else version().
  uint64_t versionNow(std::string_view tenantID, std::string_view aor, const AORVersion& v) const {
    return v.at ? v.at->load(std::memory_order_acquire) : version(tenantID, aor);
  }
  // The non-empty FeatureTags of the tenant's AOR's managed bindings at the upstream, in key
  // order: a user's tags without a copy of each of the user's bindings.
  std::vector<std::string> managedTags(std::string_view tenantID, std::string_view aor,
                                       std::string_view upstreamID) const;
  std::vector<model::Binding> all() const;
  std::vector<model::Binding> withCallToken(std::string_view token) const;
  // limit must be at least 1.
  BindingPage page(std::string_view tenantID, std::string_view cursor, size_t limit) const;
  size_t len() const;
  uint64_t version(std::string_view tenantID, std::string_view aor) const;
  std::optional<std::string> digestUser(std::string_view key) const;
  // The user name recorded for the latest binding on the flow (digestUser of getByFlow's
  // binding), when that binding is the AOR's at the upstream; no binding is copied.
  std::optional<std::string> flowUser(std::string_view transport, std::string_view remoteAddr,
                                      std::string_view upstreamID, std::string_view aor) const;
  // What the cache's pool holds (the bench's and the tests' view of its memory).
  BlockPool::Usage memory() const;

  // The due-time indexes, so that a background pass reads only the bindings it may have to
  // act on now instead of copying them all. Each orders some of the bindings by the time
  // from which one pass may have to act on them, set when the binding is put:
  //   kRefreshDue: bindings that can get a refresh push (a provider, no dead reason, not web,
  //     no refresh push recorded for their current registration), at their registration end
  //     minus their refresh lead;
  //   kExpiryDue: passthrough bindings, at UpstreamExpires;
  //   kSilenceDue: managed bindings, at LastRegisterAt.
  enum DueIndex : uint8_t { kRefreshDue, kExpiryDue, kSilenceDue, kDueIndexes };
  // Copies of the bindings of the index whose time lies in [from, before), sorted by key.
  std::vector<model::Binding> due(DueIndex i, model::Time from, model::Time before) const;
  // Up to limit managed bindings whose keys sort after `after` (from the first when empty),
  // in key order, as records: a pass over every managed binding reads them a slice at a time
  // without holding the lock across the walk and without copying them.
  std::vector<Record::Ref> managedAfter(std::string_view after, size_t limit) const;
  // managedAfter with each record's AOR as the cache's kept copy of the AOR's lock key has
  // it: that text stays where it is for as long as the cache lives, whatever becomes of the
  // binding (an AOR's entry is never dropped).
  struct KeptAOR {
    Record::Ref r;
    std::string_view aor;
  };
  std::vector<KeptAOR> managedKeptAfter(std::string_view after, size_t limit) const;
  // fn(part, record, aor) for every managed binding and its AOR as managedKeptAfter gives it,
  // on `threads` threads at once (the caller's among them): part p of 0 to threads - 1 sees
  // the p-th of as many runs of them in key order, in that order. Under the read lock, held
  // until every part is done: fn must not call the cache.
  void eachManagedKept(
      unsigned threads,
      const std::function<void(unsigned, const Record&, std::string_view)>& fn) const;
  // The number of managed bindings.
  size_t managedCount() const {
    CacheReaderLock lk(mu_);
    return managed_.size();
  }
  // How many times a managed binding left the cache or changed its tenant, upstream or AOR:
  // a prune of lease keys learns whether a key it kept may have lost its holder since.
  uint64_t managedLeaves() const { return managedLeaves_.load(std::memory_order_acquire); }
  // Told of every put or removal that adds, changes or removes a managed binding, in the
  // cache's order (under its write lock): the record now held, or (gone) the one that left or
  // stopped being managed. A watcher must not call the cache. The load at start tells none:
  // a watcher reads what was there when it came with managedAfter.
  class ManagedWatcher {
   public:
    virtual ~ManagedWatcher() = default;
    virtual void changed(const Record::Ref& r, bool gone) = 0;
  };
  // Until w is destroyed.
  void watchManaged(std::weak_ptr<ManagedWatcher> w);
  // fn(record) for the managed binding of key under the read lock (fn must not call the
  // cache), or false when there is none.
  template <class Fn>
  bool withManaged(std::string_view key, Fn&& fn) const {
    CacheReaderLock lk(mu_);
    auto it = byKey_.find(key);
    return it != byKey_.end() && it->b->managed() && fn(*it->b);
  }
  // Whether fn(record) holds for a binding of the tenant's AOR, under the read lock.
  template <class Fn>
  bool anyInAOR(std::string_view tenantID, std::string_view aor, Fn&& fn) const {
    thread_local std::string k;  // reused: a lookup needs no allocation
    k.assign(tenantID).push_back('|');
    k.append(aor);
    CacheReaderLock lk(mu_);
    auto it = byAOR_.find(k);
    if (it == byAOR_.end()) return false;
    const Group& g = it->second.members;
    for (size_t i = 0; i < g.size(); ++i) {
      if (fn(*g.at(i)->b)) return true;
    }
    return false;
  }

 private:
  using RecordRef = Record::Ref;
  struct Entry;

  // The members of one index entry, in no order; removal is by the position each member
  // keeps in its entry, so it costs the same however large the group. The first member needs
  // no allocation, and most groups have only one: the others live in a list of their own,
  // so that a group of one costs two words in its table's node.
  class Group {
   public:
    Group() = default;
    explicit Group(Entry* first) : first_(first) {}
    size_t size() const { return first_ ? 1 + (rest_ ? rest_->size() : 0) : 0; }
    Entry* at(size_t i) const { return i == 0 ? first_ : (*rest_)[i - 1]; }
    uint32_t add(Entry* e);
    // Removes the member at pos; gives the member moved into pos, or null.
    Entry* erase(uint32_t pos);

   private:
    Entry* first_ = nullptr;
    std::unique_ptr<std::vector<Entry*>> rest_;  // null while empty
  };

  // An AOR's bindings and its change counter. Never deleted: the counter outlives the AOR's
  // last binding.
  struct AORState {
    // Changed under the write lock; atomic for versionNow's reads without it.
    std::atomic<uint64_t> version = 0;
    Group members;
  };
  template <class K, class V>
  using Table = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>,
                                   PoolAllocator<std::pair<const K, V>>>;
  // Keyed by views of copies in the AORs' pool (an AOR's entry is never dropped, so neither
  // is its key's copy until the cache goes).
  using AORTable = Table<std::string_view, AORState>;

  // The contact, flow and call-token indexes: sets of groups, each keyed by the text its
  // members share (their contact address, flow key or call token), read from its first
  // member's record, so that a node holds no key of its own. A group is never empty while
  // filed (its last member's leaving drops it), and whichever member is first, the key reads
  // the same: members are added and dropped in place.
  enum Slot : uint8_t { kContact, kFlow, kToken, kSlots };
  struct GroupHash {
    using is_transparent = void;
    Slot s;
    // Not noexcept, so that the table keeps each node's hash and reads a record only to
    // compare keys of equal hash.
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    size_t operator()(const Group& g) const;
  };
  struct GroupEq {
    using is_transparent = void;
    Slot s;
    bool operator()(const Group& a, const Group& b) const;
    bool operator()(std::string_view k, const Group& g) const;
    bool operator()(const Group& g, std::string_view k) const { return (*this)(k, g); }
  };
  using Index = std::unordered_set<Group, GroupHash, GroupEq, PoolAllocator<Group>>;

  struct Entry {
    explicit Entry(RecordRef r) : b(std::move(r)) {}
    RecordRef b;
    AORTable::value_type* aor = nullptr;  // the AOR it is filed under
    uint32_t aorPos = 0;
    uint32_t pos[kSlots] = {};
    std::string_view key(Slot s) const;
  };
  // The entries, found by their record's Key. An entry stays where it is for as long as its
  // key is cached (a record that replaces one of its key takes its place in the entry), and
  // its fields other than b's Key are not the table's: mut gives them to the cache.
  struct KeyHash {
    using is_transparent = void;
    // Not noexcept, so that the table keeps each node's hash.
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    size_t operator()(const Entry& e) const { return (*this)(e.b->key()); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const {
      return &a == &b || a.b->key() == b.b->key();
    }
    bool operator()(std::string_view k, const Entry& e) const { return k == e.b->key(); }
    bool operator()(const Entry& e, std::string_view k) const { return k == e.b->key(); }
  };
  using KeyTable = std::unordered_set<Entry, KeyHash, KeyEq, PoolAllocator<Entry>>;
  static Entry& mut(const Entry& e) { return const_cast<Entry&>(e); }

  // Files e under its AOR and in the contact, flow and call-token indexes.
  void fileLocked(Entry& e) REQUIRES(mu_);
  void unfileLocked(Entry& e) REQUIRES(mu_);
  void fileIn(Index& idx, Slot s, Entry& e);
  void unfileFrom(Index& idx, Slot s, Entry& e);
  Index& indexOf(Slot s) REQUIRES(mu_);
  // The entry of a new key, or the replaced record's entry, with r in it; the AOR's counter
  // bumped as put says.
  Entry& replaceLocked(RecordRef r) REQUIRES(mu_);
  void putLocked(RecordRef r) REQUIRES(mu_);
  void changeDigestLocked(const Entry& e, const DigestChange& d) REQUIRES(mu_);
  // The entry of the AOR lock key k, made when missing.
  AORTable::value_type* aorOf(std::string_view k) REQUIRES(mu_);
  // A due index's member: its time, then its key.
  struct DueItem {
    model::Time::rep at;
    const Entry* e;  // null: before every key of that time (a bound for a search)
  };
  // The load files an ordered index from its members sorted beforehand, each placed at the
  // end: the only comparisons the tree then makes are between the member being placed and
  // the one placed before it, whose order is known. While a load fills an index, its
  // BulkPair names those two, so that these comparisons read no record (a miss or three each).
  // Each has a cache line of its own: several threads fill indexes at once.
  struct alignas(64) BulkPair {
    const Entry* prev = nullptr;
    const Entry* cur = nullptr;  // null: no load is filling the index
    // The order of a and b when they are the pair; otherwise nothing.
    std::optional<bool> less(const Entry* a, const Entry* b) const {
      if (!cur) return std::nullopt;
      if (a == prev && b == cur) return true;
      if (a == cur && b == prev) return false;
      return std::nullopt;
    }
    void place(const Entry* e) {
      prev = cur;
      cur = e;
    }
  };
  struct DueLess {
    const BulkPair* bulk = nullptr;
    bool operator()(const DueItem& a, const DueItem& b) const;
  };
  struct KeyLess {
    using is_transparent = void;
    const BulkPair* bulk = nullptr;
    bool operator()(const Entry* a, const Entry* b) const;
    bool operator()(const Entry* a, std::string_view b) const;
    bool operator()(std::string_view a, const Entry* b) const;
  };
  template <class T, class Less>
  using OrderedSet = std::set<T, Less, PoolAllocator<T>>;
  // The times of e's record in each due index (none: not in that index).
  static std::array<std::optional<model::Time::rep>, kDueIndexes> dueTimes(const Record& r);
  void fileDue(Entry& e) REQUIRES(mu_);
  void unfileDue(Entry& e) REQUIRES(mu_);

  // Files the records as puts in their order would, on up to `threads` threads.
  void fileAll(std::vector<RecordRef> recs, unsigned threads);
  // The latest of the group's records (null when empty).
  static const Record* latestLocked(const Group& g);
  static std::vector<RecordRef> recordsOf(const Group& g);

  // First: the memory of every record and node below. Each table has a pool of its own, so
  // the load fills the indexes on several threads without sharing one.
  static constexpr size_t kRecords = 0, kKeys = 1, kAORs = 2, kIndexes = 3,
                          kDue = kIndexes + kSlots, kManaged = kDue + kDueIndexes,
                          kPools = kManaged + 1;
  std::array<BlockPool, kPools> pools_;
  IDTable ids_;  // before the tables: their records point into it
  void setHuge(bool on);
  mutable CacheMutex mu_;
  KeyTable byKey_ GUARDED_BY(mu_);
  // The user names recorded, by the entry of their binding (few bindings have one).
  std::unordered_map<const Entry*, FlowUser> digests_ GUARDED_BY(mu_);
  AORTable byAOR_ GUARDED_BY(mu_);
  Index byContact_ GUARDED_BY(mu_);
  Index byFlow_ GUARDED_BY(mu_);
  Index byCallToken_ GUARDED_BY(mu_);
  // Written only by the thread that fills its index at the load, under the write lock.
  std::array<BulkPair, kDueIndexes + 1> bulk_;  // the due indexes, then managed_
  std::array<OrderedSet<DueItem, DueLess>, kDueIndexes> due_ GUARDED_BY(mu_);
  // The managed bindings in key order.
  OrderedSet<const Entry*, KeyLess> managed_ GUARDED_BY(mu_);
  std::atomic<uint64_t> managedLeaves_{0};  // written under mu_
  std::vector<std::weak_ptr<ManagedWatcher>> watchers_ GUARDED_BY(mu_);
  void tellLocked(const Record::Ref& r, bool gone) REQUIRES(mu_);
};

// The load at start row by row, as a store reads them: the rows are gathered in batches
// that worker threads turn into records while more rows arrive (so the rows are never held
// all at once, and the store's reading and the records' making overlap); finish files them
// all as puts in the same order would. Nothing reaches the cache before finish; a loader
// dropped unfinished leaves it as it was. add and finish are called from one thread at a
// time.
class Cache::Loader {
 public:
  // threads: how many may make records, the caller's among them.
  Loader(Cache& c, unsigned threads);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  void add(model::Binding&& b);
  void finish();

 private:
  struct Batch {
    std::vector<model::Binding> rows;
    std::vector<RecordRef> recs;
  };
  static constexpr size_t kBatch = 512;

  // Hands the current batch to a worker, or makes its records here when there is none or
  // the workers are behind.
  void submit();
  void work();
  // Lets the workers finish what is queued and joins them.
  void stop();
  void build(BlockPool::Carver& carve, Batch& b);

  Cache* c_;
  unsigned threads_;
  BlockPool::Carver carve_;                      // the caller's
  std::vector<std::unique_ptr<Batch>> batches_;  // in the rows' order
  std::unique_ptr<Batch> cur_;
  size_t rows_ = 0;
  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<Batch*> todo_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

// Orders bindings by Key in byte order.
void sortByKey(std::vector<model::Binding>& bs);

}  // namespace zuv::registrar

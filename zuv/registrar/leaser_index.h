#pragma once

// The Leaser's due index: the lease key of every managed binding with the bindings that hold
// it, the keys that are not due yet ordered by when the lease book has them due, and the due
// keys of each upstream ordered by the UpstreamExpires of the binding that represents them
// (the first in key order). A scan then reads what is due and the bindings that could be
// retired, never every managed binding.
//
// The index follows the cache through a watcher that notes each change of a managed binding
// (LeaseWatcher) and the book through its noted keys (leaseBook::touched); a scan applies both
// before it reads the index. Only the scans (one at a time) touch the index.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/cache.h"
#include "zuv/registrar/leases.h"

namespace zuv::registrar {

// The changes of managed bindings since the last take, in the cache's order.
class LeaseWatcher final : public Cache::ManagedWatcher {
 public:
  struct Change {
    Record::Ref r;  // the record now held, or the one that left
    bool gone;
  };
  void changed(const Record::Ref& r, bool gone) override;
  std::vector<Change> take();

 private:
  base::Mutex mu_;
  std::vector<Change> changes_ GUARDED_BY(mu_);
};

class LeaseIndex {
 public:
  struct Lease;
  struct Target {
    std::string key;
    Record::Ref rec;  // the binding the renewal works from
  };

  LeaseIndex();
  ~LeaseIndex();
  LeaseIndex(const LeaseIndex&) = delete;
  LeaseIndex& operator=(const LeaseIndex&) = delete;

  // Files the managed binding r (not in the index) under its lease key; next: the book's due
  // time of the key (none: due now).
  void add(const Record::Ref& r, std::string_view key, bool perUser,
           std::optional<clock::Time> next, clock::Time now);
  // Keeps r, whose lease key could not be derived, for the next scan to try again.
  void addUnderived(const Record::Ref& r);
  std::vector<Record::Ref> takeUnderived();
  bool anyUnderived() const { return !underived_.empty(); }
  // Takes the binding of the key out of the index (its lease too when it was the last).
  void remove(std::string_view bindingKey);
  // The book's due time of the lease key changed (none: due now).
  void reposition(std::string_view leaseKey, std::optional<clock::Time> next, clock::Time now);
  // The leases whose due time has come join the due ones of their upstream.
  void wake(clock::Time now);

  // The upstreams of the filed bindings, and whether each was filed per user.
  std::vector<std::pair<std::string, bool>> upstreams() const;
  // Takes every binding of the upstream out of the index, for filing again.
  std::vector<Record::Ref> takeUpstream(std::string_view id);
  // The bindings that could be retired (a dead push token or no push), in key order.
  std::vector<Record::Ref> retireCandidates() const;
  // The lease key the binding is filed under (empty: none).
  std::string_view leaseKeyOf(std::string_view bindingKey) const;

  // The due leases of the upstream, earliest UpstreamExpires of their representative first
  // (the first of the lease's bindings that skip does not reject), until claim has accepted
  // budget of them; the accepted ones are appended to out.
  template <class Skip, class Claim>
  void choose(std::string_view upstreamID, int budget, const Skip& skip, const Claim& claim,
              std::vector<Target>& out);

  size_t leases() const { return leases_.size(); }

 private:
  struct Slot;
  // Leases in the order of a time kept in each item (so that the order is found without
  // reading the leases), earliest first: a binary heap whose leases know their place in it
  // (Lease::pos), so that a lease leaves it in place. An item is two words; a tree's node
  // would be six. Equal times are in no defined order.
  template <class T>
  class Heap {
   public:
    struct Item {
      T at;
      Lease* l;
    };
    bool empty() const { return items_.empty(); }
    const Item& top() const { return items_.front(); }
    void push(Lease& l, T at);
    void erase(const Lease& l);

   private:
    void put(size_t i, Item it);
    void up(size_t i, Item it);
    void down(size_t i, Item it);
    std::vector<Item> items_;
  };
  // A due lease by the UpstreamExpires of its representative; a waiting one by its due time
  // in ns (monotonic when the due time has a monotonic reading, else wall).
  using DueHeap = Heap<model::Time>;
  using WaitHeap = Heap<int64_t>;
  Slot& slotOf(std::string_view upstreamID);
  // Files l as due or waiting by its state, or takes it out.
  void fileLease(Lease& l);
  void unfileLease(Lease& l);
  void place(Lease& l, std::optional<clock::Time> next, clock::Time now);
  int64_t monoOf(clock::Time t, clock::Time now);
  void removeFrom(Lease& l, std::string_view bindingKey);

  std::vector<std::unique_ptr<Slot>> slots_;
  uint32_t last_ = 0;  // the slot slotOf gave last
  TextMap<uint32_t> slotIDs_;
  KeyMap<Lease> leases_;  // by lease key
  // By binding key (a view of the record's). Its nodes keep no hash (TextHash is noexcept):
  // 32 bytes each, not 48, and only the scans look a binding up.
  std::unordered_map<std::string_view, Lease*, TextHash> ofBinding_;
  std::unordered_map<std::string_view, Record::Ref> underived_;
  std::map<std::string_view, Record::Ref> retire_;  // by binding key
  WaitHeap waitMono_, waitWall_;
  std::optional<clock::Time> origin_;  // has a monotonic reading
};

// Orders records by Key; finds one by its Key.
struct MemberLess {
  using is_transparent = void;
  bool operator()(const Record::Ref& a, const Record::Ref& b) const { return a->key() < b->key(); }
  bool operator()(const Record::Ref& a, std::string_view b) const { return a->key() < b; }
  bool operator()(std::string_view a, const Record::Ref& b) const { return a < b->key(); }
};

struct LeaseIndex::Lease {
  std::string_view key;  // the leases_ entry's
  uint32_t up = 0;
  uint32_t irregular = 0;  // members that could be retired
  uint32_t pos = 0;        // its place in its heap (its upstream's due one, or a waiting one)
  bool due = false;
  bool mono = false;  // waiting: at is monotonic
  int64_t at = 0;
  // The members in key order: the first, then the others. Most leases have one member (a
  // device, or a user with one device), which then costs one word; a user's lease may have
  // very many devices, which come and go one by one.
  Record::Ref first;
  std::unique_ptr<std::set<Record::Ref, MemberLess>> rest;

  bool empty() const { return !first; }
  // fn(member) in key order, until fn gives true; gives that member, or null.
  template <class Fn>
  const Record::Ref* findIf(const Fn& fn) const {
    if (!first) return nullptr;
    if (fn(first)) return &first;
    if (rest) {
      for (const auto& m : *rest) {
        if (fn(m)) return &m;
      }
    }
    return nullptr;
  }
  void insert(const Record::Ref& r);
  // Takes the member of the key out and gives it (null when none is).
  Record::Ref erase(std::string_view bindingKey);
};

struct LeaseIndex::Slot {
  std::string id;
  bool perUser = false;
  size_t members = 0;
  DueHeap due;
  std::set<const Lease*> irregular;  // leases with a member that could be retired
};

template <class Skip, class Claim>
void LeaseIndex::choose(std::string_view upstreamID, int budget, const Skip& skip,
                        const Claim& claim, std::vector<Target>& out) {
  auto id = slotIDs_.find(upstreamID);
  if (id == slotIDs_.end() || budget <= 0) return;
  Slot& s = *slots_[id->second];
  // Leases with a member that could be retired: their representative is the first member
  // not retired in this pass, so their place in the order is found now.
  struct Odd {
    model::Time at;
    const Lease* l;
    const Record::Ref* rep;
  };
  std::vector<Odd> odds;
  for (const Lease* l : s.irregular) {
    if (!l->due) continue;
    if (const Record::Ref* m = l->findIf([&](const Record::Ref& m) { return !skip(*m); })) {
      odds.push_back({(*m)->upstreamExpires(), l, m});
    }
  }
  auto before = [](model::Time a, std::string_view ka, model::Time b, std::string_view kb) {
    return a != b ? a < b : ka < kb;
  };
  std::ranges::sort(
      odds, [&](const Odd& a, const Odd& b) { return before(a.at, a.l->key, b.at, b.l->key); });
  // The due leases are taken from the heap in order and put back at the end, whatever
  // happens: a lease left out of its heap would be taken out of it again by its place.
  std::vector<DueHeap::Item> taken;
  struct PutBack {
    DueHeap& heap;
    std::vector<DueHeap::Item>& taken;
    ~PutBack() {
      for (const auto& t : taken) heap.push(*t.l, t.at);
    }
  } putBack{s.due, taken};
  std::optional<DueHeap::Item> next;
  auto advance = [&] {
    next.reset();
    while (!s.due.empty()) {
      DueHeap::Item t = s.due.top();
      s.due.erase(*t.l);
      taken.push_back(t);
      if (t.l->irregular == 0) {
        next = t;
        return;
      }
    }
  };
  advance();
  size_t j = 0;
  while (budget > 0) {
    const Lease* l = nullptr;
    const Record::Ref* rep = nullptr;
    if (next && (j == odds.size() || !(odds[j].at < next->at))) {
      l = next->l;
      rep = &l->first;
      advance();
    } else if (j < odds.size()) {
      l = odds[j].l;
      rep = odds[j].rep;
      ++j;
    } else {
      break;
    }
    if (!claim(l->key)) continue;
    out.push_back({std::string(l->key), *rep});
    --budget;
  }
}

}  // namespace zuv::registrar

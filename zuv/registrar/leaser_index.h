#pragma once

// The Leaser's due index: the lease key of every managed binding with the bindings that hold
// it, the keys that are not due yet ordered by when the lease book has them due, and the due
// keys of each upstream ordered by the UpstreamExpires of the binding that represents them
// (the first in key order). A scan then reads what is due and the bindings that could be
// retired, never every managed binding.
//
// The index follows the cache through a watcher that notes each change of a managed binding
// (leaseWatcher) and the book through its noted keys (leaseBook::touched); a scan applies both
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
class leaseWatcher final : public cache::managedWatcher {
 public:
  struct change {
    record::ref r;  // the record now held, or the one that left
    bool gone;
  };
  void changed(const record::ref& r, bool gone) override;
  std::vector<change> take();

 private:
  base::Mutex mu_;
  std::vector<change> changes_ GUARDED_BY(mu_);
};

class leaseIndex {
 public:
  struct lease;
  struct target {
    std::string key;
    record::ref rec;  // the binding the renewal works from
  };

  leaseIndex();
  ~leaseIndex();
  leaseIndex(const leaseIndex&) = delete;
  leaseIndex& operator=(const leaseIndex&) = delete;

  // Files the managed binding r (not in the index) under its lease key; next: the book's due
  // time of the key (none: due now).
  void add(const record::ref& r, std::string_view key, bool perUser,
           std::optional<clock::Time> next, clock::Time now);
  // Keeps r, whose lease key could not be derived, for the next scan to try again.
  void addUnderived(const record::ref& r);
  std::vector<record::ref> takeUnderived();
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
  std::vector<record::ref> takeUpstream(std::string_view id);
  // The bindings that could be retired (a dead push token or no push), in key order.
  std::vector<record::ref> retireCandidates() const;
  // The lease key the binding is filed under (empty: none).
  std::string_view leaseKeyOf(std::string_view bindingKey) const;

  // The due leases of the upstream, earliest UpstreamExpires of their representative first
  // (the first of the lease's bindings that skip does not reject), until claim has accepted
  // budget of them; the accepted ones are appended to out.
  template <class Skip, class Claim>
  void choose(std::string_view upstreamID, int budget, const Skip& skip, const Claim& claim,
              std::vector<target>& out);

  size_t leases() const { return leases_.size(); }

 private:
  struct slot;
  // A due lease: the UpstreamExpires of its representative, kept in the item, so that the
  // order is found without reading the lease.
  struct dueItem {
    model::Time at;
    const lease* l;
  };
  struct dueLess {
    bool operator()(const dueItem& a, const dueItem& b) const;
  };
  struct waitItem {
    int64_t at;  // ns: monotonic when the due time has a monotonic reading, else wall
    const lease* l;
    auto operator<=>(const waitItem&) const = default;
  };
  slot& slotOf(std::string_view upstreamID);
  // Files l as due or waiting by its state, or takes it out.
  void fileLease(lease& l);
  void unfileLease(lease& l);
  void place(lease& l, std::optional<clock::Time> next, clock::Time now);
  int64_t monoOf(clock::Time t, clock::Time now);
  void removeFrom(lease& l, std::string_view bindingKey);

  std::vector<std::unique_ptr<slot>> slots_;
  uint32_t last_ = 0;  // the slot slotOf gave last
  textMap<uint32_t> slotIDs_;
  textMap<lease> leases_;                                   // by lease key
  std::unordered_map<std::string_view, lease*> ofBinding_;  // by binding key
  std::unordered_map<std::string_view, record::ref> underived_;
  std::map<std::string_view, record::ref> retire_;  // by binding key
  std::set<waitItem> waitMono_, waitWall_;
  std::optional<clock::Time> origin_;  // has a monotonic reading
};

// Orders records by Key; finds one by its Key.
struct memberLess {
  using is_transparent = void;
  bool operator()(const record::ref& a, const record::ref& b) const { return a->key() < b->key(); }
  bool operator()(const record::ref& a, std::string_view b) const { return a->key() < b; }
  bool operator()(std::string_view a, const record::ref& b) const { return a < b->key(); }
};

struct leaseIndex::lease {
  std::string_view key;  // the leases_ entry's
  uint32_t up = 0;
  // In key order: a user's lease may have very many devices, which come and go one by one.
  std::set<record::ref, memberLess> members;
  uint32_t irregular = 0;  // members that could be retired
  bool due = false;
  bool mono = false;  // waiting: at is monotonic
  int64_t at = 0;
  model::Time repAt;  // due: the time it is filed at
};

struct leaseIndex::slot {
  std::string id;
  bool perUser = false;
  size_t members = 0;
  std::set<dueItem, dueLess> due;
  std::set<const lease*> irregular;  // leases with a member that could be retired
};

template <class Skip, class Claim>
void leaseIndex::choose(std::string_view upstreamID, int budget, const Skip& skip,
                        const Claim& claim, std::vector<target>& out) {
  auto id = slotIDs_.find(upstreamID);
  if (id == slotIDs_.end() || budget <= 0) return;
  slot& s = *slots_[id->second];
  // Leases with a member that could be retired: their representative is the first member
  // not retired in this pass, so their place in the order is found now.
  struct odd {
    model::Time at;
    const lease* l;
    const record::ref* rep;
  };
  std::vector<odd> odds;
  for (const lease* l : s.irregular) {
    if (!l->due) continue;
    for (const auto& m : l->members) {
      if (skip(*m)) continue;
      odds.push_back({m->upstreamExpires(), l, &m});
      break;
    }
  }
  auto before = [](model::Time a, std::string_view ka, model::Time b, std::string_view kb) {
    return a != b ? a < b : ka < kb;
  };
  std::ranges::sort(
      odds, [&](const odd& a, const odd& b) { return before(a.at, a.l->key, b.at, b.l->key); });
  auto it = s.due.begin();
  size_t j = 0;
  while (budget > 0) {
    while (it != s.due.end() && it->l->irregular > 0) ++it;
    const lease* l = nullptr;
    const record::ref* rep = nullptr;
    if (it != s.due.end() && (j == odds.size() || !(odds[j].at < it->at))) {
      l = it->l;
      rep = &*l->members.begin();
      ++it;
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

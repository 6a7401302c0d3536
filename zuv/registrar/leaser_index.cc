/*
 * Files each binding under its lease and keeps each lease, between calls, in exactly one heap: its
 * upstream's due heap, or one of two waiting heaps, monotonic or wall. A heap item carries its own
 * copy of the time that orders it, so when a lease's first member or due state changes, the lease
 * leaves its heap and is filed again. ofBinding_ leads from a binding key back to its lease for
 * removal. LeaseWatcher guards its list with a mutex; the index itself takes no lock.
 */
#include "zuv/registrar/leaser_index.h"

namespace zuv::registrar {

void LeaseWatcher::changed(const Record::Ref& r, bool gone) {
  base::MutexLock lk(mu_);
  changes_.push_back({r, gone});
}

std::vector<LeaseWatcher::Change> LeaseWatcher::take() {
  base::MutexLock lk(mu_);
  // The list is read and emptied under one lock, so each change is handed out by one take and none
  // is lost between.
  return std::exchange(changes_, {});
}

namespace {

// Whether a binding may be retired at some time: the others never are.
bool mayRetire(const Record& r) {
  // add and removeFrom must get the same answer for a record, or the lease's irregular count
  // drifts.
  return !r.text(Record::kDeadReason).empty() || r.provider() == model::Provider::kNone;
}

}  // namespace

LeaseIndex::LeaseIndex() = default;
LeaseIndex::~LeaseIndex() = default;

// Slots are never erased, so the indices in slotIDs_ and Lease::up stay valid. A call also leaves
// the slot's index in last_, which add reads.
LeaseIndex::Slot& LeaseIndex::slotOf(std::string_view upstreamID) {
  // Bindings come mostly in runs of one upstream.
  if (!slots_.empty() && slots_[last_]->id == upstreamID) return *slots_[last_];
  auto it = slotIDs_.find(upstreamID);
  if (it == slotIDs_.end()) {
    it = slotIDs_.emplace(std::string(upstreamID), static_cast<uint32_t>(slots_.size())).first;
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->id = std::string(upstreamID);
  }
  last_ = it->second;
  return *slots_[it->second];
}

// A time with a monotonic reading as ns from the first such time the index met: the order of
// these numbers is the order of the readings.
int64_t LeaseIndex::monoOf(clock::Time t, clock::Time now) {
  // The origin stays fixed once set, since stored times count from it; a time before it gives a
  // negative number.
  if (!origin_) origin_ = now;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - *origin_).count();
}

template <class T>
void LeaseIndex::Heap<T>::put(size_t i, Item it) {
  items_[i] = it;
  it.l->pos = static_cast<uint32_t>(i);
}

template <class T>
void LeaseIndex::Heap<T>::up(size_t i, Item it) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!(it.at < items_[p].at)) break;
    put(i, items_[p]);
    i = p;
  }
  put(i, it);
}

template <class T>
void LeaseIndex::Heap<T>::down(size_t i, Item it) {
  const size_t n = items_.size();
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && items_[c + 1].at < items_[c].at) ++c;
    if (!(items_[c].at < it.at)) break;
    put(i, items_[c]);
    i = c;
  }
  put(i, it);
}

template <class T>
void LeaseIndex::Heap<T>::push(Lease& l, T at) {
  // The lease's pos is set by up, whose last step is a put even when nothing moves.
  items_.push_back({at, &l});
  up(items_.size() - 1, items_.back());
}

template <class T>
void LeaseIndex::Heap<T>::erase(const Lease& l) {
  const size_t i = l.pos;
  const Item last = items_.back();
  items_.pop_back();
  if (i < items_.size()) {
    // The last item fills the hole and may belong higher, as it can come from another branch. In
    // [1,10,2,11,12,3,4], erasing 11 at place 3 brings in 4, which is below its parent 10 and
    // rises: [1,4,2,10,12,3].
    if (i > 0 && last.at < items_[(i - 1) / 2].at) {
      up(i, last);
    } else {
      down(i, last);
    }
  }
  // A restart's leases all come due, and then all wait: the room they took goes back.
  if (items_.capacity() > 4096 && items_.size() < items_.capacity() / 4) items_.shrink_to_fit();
}

// The header's choose uses push and erase, whose bodies are here, so both heap types are
// instantiated for other translation units.
template class LeaseIndex::Heap<model::Time>;
template class LeaseIndex::Heap<int64_t>;

void LeaseIndex::Lease::insert(const Record::Ref& r) {
  if (!first) {
    first = r;
    return;
  }
  if (!rest) rest = std::make_unique<std::set<Record::Ref, MemberLess>>();
  // Inserting b, c, a gives first b, then rest {c}, then first a with rest {b,c}. The end hint
  // affects speed alone; the set still finds the right place.
  if (r->key() < first->key()) {
    rest->insert(rest->begin(), std::exchange(first, r));
  } else {
    rest->emplace_hint(rest->end(), r);  // the first scan files in key order
  }
}

Record::Ref LeaseIndex::Lease::erase(std::string_view bindingKey) {
  Record::Ref out;
  if (first && first->key() == bindingKey) {
    out = std::exchange(first, {});
    // rest is never left empty, so begin() is a real member here, and the smallest one left.
    if (rest) first = std::move(rest->extract(rest->begin()).value());
  } else if (rest) {
    auto it = rest->find(bindingKey);
    if (it == rest->end()) return out;
    out = *it;
    rest->erase(it);
  }
  if (rest && rest->empty()) rest.reset();
  return out;
}

void LeaseIndex::fileLease(Lease& l) {
  if (l.due) {
    // Needs a member in the lease: the order comes from first, so a new first means filing again.
    slots_[l.up]->due.push(l, l.first->upstreamExpires());
  } else {
    (l.mono ? waitMono_ : waitWall_).push(l, l.at);
  }
}

void LeaseIndex::unfileLease(Lease& l) {
  if (l.due) {
    slots_[l.up]->due.erase(l);
  } else {
    (l.mono ? waitMono_ : waitWall_).erase(l);
  }
}

// Due as the book judges it: now is not before the due time (monotonic readings compared
// when both have one, as clock::Time compares).
void LeaseIndex::place(Lease& l, std::optional<clock::Time> next, clock::Time now) {
  // The lease must be in no heap here. A next equal to now is due; one nanosecond later waits.
  l.due = !next || !(now < *next);
  if (!l.due) {
    l.mono = next->HasMono() && now.HasMono();
    l.at = l.mono ? monoOf(*next, now) : nanosOf(next->Wall());
  }
  fileLease(l);
}

void LeaseIndex::add(const Record::Ref& r, std::string_view key, bool perUser,
                     std::optional<clock::Time> next, clock::Time now) {
  remove(r->key());  // the tables keep views of the record they hold
  Slot& s = slotOf(r->text(Record::kUpstreamID));
  s.perUser = perUser;
  ++s.members;
  const bool odd = mayRetire(*r);
  // The heaps, ofBinding_ and the irregular sets point at entries of leases_, so the map must not
  // move them.
  auto [it, made] = base::TryEmplaceKey(leases_, key);
  Lease* l = &it->second;
  if (made) {
    l->key = it->first;
    // No slotOf call may come between the one above and this line. Bindings sharing a lease key
    // must share an upstream, as removal counts them in this slot.
    l->up = last_;
    l->insert(r);
    l->irregular = odd;
    place(*l, next, now);
  } else {
    // A lease already filed keeps its due state and next is ignored, but r may become first and
    // change its place among the due.
    unfileLease(*l);
    l->insert(r);
    l->irregular += odd;
    fileLease(*l);
  }
  if (l->irregular > 0) s.irregular.insert(l);
  ofBinding_.emplace(r->key(), l);
  if (odd) retire_.emplace(r->key(), r);
}

void LeaseIndex::addUnderived(const Record::Ref& r) {
  remove(r->key());
  underived_.emplace(r->key(), r);
}

std::vector<Record::Ref> LeaseIndex::takeUnderived() {
  std::vector<Record::Ref> out;
  out.reserve(underived_.size());
  for (auto& [k, r] : underived_) out.push_back(r);
  underived_.clear();
  return out;
}

void LeaseIndex::removeFrom(Lease& l, std::string_view bindingKey) {
  Slot& s = *slots_[l.up];
  // Held until the end: the tables are keyed by views of the record's Key.
  const Record::Ref m = l.erase(bindingKey);
  if (!m) return;
  --s.members;
  ofBinding_.erase(bindingKey);
  if (mayRetire(*m)) {
    retire_.erase(bindingKey);
    --l.irregular;
  }
  unfileLease(l);  // by the time and place it was filed at, not by its members
  // An empty lease has no irregular members, so its pointer leaves the set before the entry is
  // destroyed below.
  if (l.irregular == 0) s.irregular.erase(&l);
  if (l.empty()) {
    leases_.erase(leases_.find(l.key));
    return;
  }
  fileLease(l);
}

void LeaseIndex::remove(std::string_view bindingKey) {
  if (!underived_.empty()) {
    if (auto it = underived_.find(bindingKey); it != underived_.end()) {
      underived_.erase(it);
      // add and addUnderived both remove the key first, so a binding is never both underived and
      // filed.
      return;
    }
  }
  auto it = ofBinding_.find(bindingKey);
  if (it != ofBinding_.end()) removeFrom(*it->second, bindingKey);
}

void LeaseIndex::reposition(std::string_view leaseKey, std::optional<clock::Time> next,
                            clock::Time now) {
  auto it = leases_.find(leaseKey);
  if (it == leases_.end()) return;
  // Must come before place, which overwrites the due and mono flags that tell which heap holds the
  // lease.
  unfileLease(it->second);
  place(it->second, next, now);
}

void LeaseIndex::wake(clock::Time now) {
  auto wakeUntil = [&](WaitHeap& w, int64_t until) {
    while (!w.empty() && w.top().at <= until) {
      Lease* l = w.top().l;
      w.erase(*l);
      l->due = true;
      fileLease(*l);
    }
  };
  wakeUntil(waitWall_, nanosOf(now.Wall()));
  // Without a monotonic reading in now, the bound INT64_MAX makes every lease in waitMono_ due.
  wakeUntil(waitMono_, now.HasMono() ? monoOf(now, now) : INT64_MAX);
}

std::vector<std::pair<std::string, bool>> LeaseIndex::upstreams() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& s : slots_) {
    // A slot outlives its last binding, so emptied upstreams are skipped.
    if (s->members > 0) out.emplace_back(s->id, s->perUser);
  }
  return out;
}

std::vector<Record::Ref> LeaseIndex::takeUpstream(std::string_view id) {
  std::vector<Record::Ref> out;
  auto sid = slotIDs_.find(id);
  if (sid == slotIDs_.end()) return out;
  for (auto& [k, l] : leases_) {
    if (l.up != sid->second) continue;
    out.push_back(l.first);
    if (l.rest) out.insert(out.end(), l.rest->begin(), l.rest->end());
  }
  // A separate pass, because remove can erase the leases_ entry being visited. Underived bindings
  // are in no lease and stay behind.
  for (const auto& r : out) remove(r->key());
  return out;
}

std::vector<Record::Ref> LeaseIndex::retireCandidates() const {
  std::vector<Record::Ref> out;
  out.reserve(retire_.size());
  for (const auto& [k, r] : retire_) out.push_back(r);
  return out;
}

std::string_view LeaseIndex::leaseKeyOf(std::string_view bindingKey) const {
  auto it = ofBinding_.find(bindingKey);
  // The view points into the lease's entry and ends with it.
  return it == ofBinding_.end() ? std::string_view() : it->second->key;
}

}  // namespace zuv::registrar

/*
 * Holds the bindings in memory and finds them by key, AOR, contact address, flow, call token or
 * due time. A binding is kept as an immutable, counted Record; one Entry per key points at the
 * current Record and stays in place when a put replaces it, so the indexes refer to entries. A
 * writer makes the Record first, then under the write lock takes the entry out of its indexes,
 * swaps the Record and files the entry again. Most list readers gather Record references under the
 * read lock and copy the texts after it. A start goes through Loader, which builds Records in
 * batches, and fileAll, which fills an empty cache on several threads.
 */
#include "zuv/registrar/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <thread>

#include "base/sync.h"
#include "lumek/sip/uri.h"

namespace zuv::registrar {

// Tenant "t" and AOR "sip:a@h" give "t|sip:a@h". Readers cut the AOR out again by skipping the
// tenant's length plus one, so the separator has to stay a single character.
std::string aorKey(std::string_view tenantID, std::string_view aor) {
  std::string k;
  k.reserve(tenantID.size() + 1 + aor.size());
  k.append(tenantID).push_back('|');
  k.append(aor);
  return k;
}

namespace {

// Has to agree with writeFlowKey, which writes without checking for room: "TLS" and "h:1" take 3 +
// 1 + 3 = 7 bytes.
size_t flowKeySize(std::string_view transport, std::string_view remoteAddr) {
  return transport.size() + 1 + remoteAddr.size();
}

// Writes the flow key at out; gives its end.
char* writeFlowKey(char* out, std::string_view transport, std::string_view remoteAddr) {
  // ASCII letters alone are changed, and in the transport alone, so "tls" and "TLS" name the same
  // flow while the address has to match exactly.
  for (char c : transport) *out++ = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  *out++ = '|';
  return std::copy(remoteAddr.begin(), remoteAddr.end(), out);
}

}  // namespace

std::string flowKey(std::string_view transport, std::string_view remoteAddr) {
  std::string k(flowKeySize(transport, remoteAddr), '\0');
  writeFlowKey(k.data(), transport, remoteAddr);
  return k;
}

// A Contact that does not parse gives an empty address instead of an error.
std::string contactAddr(std::string_view contactURI) {
  lumek::sip::Uri u;
  if (lumek::sip::ParseUri(contactURI, u)) return {};
  return u.Addr();
}

void sortByKey(std::vector<model::Binding>& bs) {
  std::sort(bs.begin(), bs.end(),
            [](const model::Binding& a, const model::Binding& b) { return a.Key < b.Key; });
}

// ---- records ----

namespace {

// The binding's texts in the order of record::field.
std::array<std::string_view, Record::kContactAddr> textsOf(const model::Binding& b) {
  // The views point into b and are good only as long as it is. The contact address and the flow
  // key are not among them: they are derived, and fill writes them after these texts.
  return {b.Key,      b.TenantID,  b.AppID,       b.UpstreamID, b.AOR,     b.ContactURI,
          b.Param,    b.CallToken, b.RemoteToken, b.PURR,       b.CallStr, b.FeatureTags,
          b.Instance, b.Transport, b.RemoteAddr,  b.DeadReason};
}

}  // namespace

// Equal ids give the same pointer. Records keep it, so the set has to leave its elements where
// they are.
const std::string* IDTable::intern(std::string_view id) {
  base::MutexLock lk(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) it = ids_.emplace(id).first;
  return &*it;
}

// Looks in the caller's memo first, which needs no lock, and goes to the shared tables on a miss.
// Rows that follow each other with the same three ids thus cost string comparisons only.
const IDTable::IDs* IDTable::intern(std::string_view tenantID, std::string_view appID,
                                    std::string_view upstreamID, Memo& m) {
  // Until the memo has wrapped round, just its first triplesN slots are set; the others must not
  // be read.
  const size_t filled = std::min(m.triplesN, Memo::kSize);
  for (size_t i = 0; i < filled; ++i) {
    const IDs& t = *m.triples[i];
    if (*t.tenantID == tenantID && *t.appID == appID && *t.upstreamID == upstreamID) {
      return m.triples[i];
    }
  }
  IDs want{intern(tenantID, m), intern(appID, m), intern(upstreamID, m)};
  const IDs* p;
  {
    base::MutexLock lk(mu_);
    p = &*triples_.insert(want).first;
  }
  // The memo is a ring: once it is full, the next triple overwrites the oldest slot, starting
  // again at slot 0.
  m.triples[m.triplesN++ % Memo::kSize] = p;
  return p;
}

Record::Layout Record::layoutOf(const model::Binding& b, std::string_view addr) {
  Layout l;
  l.addrShared = !addr.empty() && std::string_view(b.ContactURI).starts_with(addr);
  // A transport without lower-case letters stands unchanged in the flow key, so both it and the
  // remote address can be read from there. Its length is kept in 16 bits, hence the limit.
  l.flowShared = b.Transport.size() <= UINT16_MAX &&
                 std::ranges::none_of(b.Transport, [](char c) { return c >= 'a' && c <= 'z'; });
  l.wide = sizeFor(b, addr, l) > UINT16_MAX;  // the whole block, so the texts fit when not
  return l;
}

// Has to count exactly the bytes that fill writes, because the block is used to this size and
// given back by it. With a shared flow, "TLS" and "h:1" add 7 bytes for the flow key and 6 as
// texts, and the 6 are taken off again.
size_t Record::sizeFor(const model::Binding& b, std::string_view addr, Layout l) {
  size_t n = sizeof(Record) + endsBytes(l.wide) + flowKeySize(b.Transport, b.RemoteAddr);
  if (!l.addrShared) n += addr.size();
  for (auto t : textsOf(b)) n += t.size();
  n -= b.TenantID.size() + b.AppID.size() + b.UpstreamID.size();  // interned
  if (l.flowShared) n -= b.Transport.size() + b.RemoteAddr.size();
  return n;
}

// p is a block of at least sizeFor(b, addr, l) bytes, and l has to come from layoutOf for the same
// b and addr. The pool is remembered so that the last release can return the block.
Record* Record::fill(void* p, BlockPool& pool, IDTable& ids, IDTable::Memo& memo,
                     const model::Binding& b, std::string_view addr, Layout l) {
  auto* r = new (p) Record();
  r->pool_ = &pool;
  r->ids_ = ids.intern(b.TenantID, b.AppID, b.UpstreamID, memo);
  r->wide_ = l.wide;
  r->bytes_ = static_cast<uint32_t>(sizeFor(b, addr, l));
  // The times are kept as plain tick counts, and binding() reads them back by the same four
  // positions.
  r->times_[0] = b.AppExpires.time_since_epoch().count();
  r->times_[1] = b.UpstreamExpires.time_since_epoch().count();
  r->times_[2] = b.LastRegisterAt.time_since_epoch().count();
  r->times_[3] = b.RefreshPushAt.time_since_epoch().count();
  r->platform_ = static_cast<uint8_t>(b.Platform);
  r->provider_ = static_cast<uint8_t>(b.Provider);
  r->sandbox_ = b.Sandbox;
  r->managed_ = b.Managed;
  r->addrShared_ = l.addrShared;
  r->flowShared_ = l.flowShared;
  r->transportSize_ = static_cast<uint16_t>(l.flowShared ? b.Transport.size() : 0);
  r->addrSize_ = static_cast<uint32_t>(l.addrShared ? addr.size() : 0);
  char* base = r->chars();
  char* out = base;
  size_t f = 0;
  for (auto t : textsOf(b)) {
    bool viewed = f == kTenantID || f == kAppID || f == kUpstreamID ||
                  (l.flowShared && (f == kTransport || f == kRemoteAddr));
    // A text read from elsewhere adds no bytes but still gets an end, equal to the one before it.
    // That keeps the ends in step with the field numbers.
    if (!viewed) out = std::copy(t.begin(), t.end(), out);
    r->setEnd(f++, static_cast<size_t>(out - base));
  }
  if (!l.addrShared) out = std::copy(addr.begin(), addr.end(), out);
  r->setEnd(kContactAddr, static_cast<size_t>(out - base));
  out = writeFlowKey(out, b.Transport, b.RemoteAddr);
  r->setEnd(kFlowKey, static_cast<size_t>(out - base));
  return r;
}

void Record::release() const {
  // The last holder frees the record. Acquire and release order make the other holders' use of it
  // finish before the destructor runs.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The pool and the size are fields of the record itself, so they are read before it is
  // destroyed.
  BlockPool* pool = pool_;
  size_t n = bytes_;
  auto* self = const_cast<Record*>(this);
  self->~Record();
  pool->deallocate(self, n);
}

model::Binding Record::binding() const {
  auto at = [&](int i) { return model::Time(model::Time::duration(times_[i])); };
  auto s = [&](Field f) { return std::string(text(f)); };
  return model::Binding{
      .Key = s(kKey),
      .TenantID = s(kTenantID),
      .AppID = s(kAppID),
      .UpstreamID = s(kUpstreamID),
      .AOR = s(kAOR),
      .ContactURI = s(kContactURI),
      .Platform = platform(),
      .Provider = provider(),
      .Sandbox = sandbox_,
      .Managed = managed_,
      .Param = s(kParam),
      .CallToken = s(kCallToken),
      .RemoteToken = s(kRemoteToken),
      .PURR = s(kPURR),
      .CallStr = s(kCallStr),
      .FeatureTags = s(kFeatureTags),
      .Instance = s(kInstance),
      .Transport = s(kTransport),
      .RemoteAddr = s(kRemoteAddr),
      .AppExpires = at(0),
      .UpstreamExpires = at(1),
      .LastRegisterAt = at(2),
      .RefreshPushAt = at(3),
      .DeadReason = s(kDeadReason),
  };
}

// Decides whether a put under the same AOR raises the AOR's version. A REGISTER that changes just
// times or the flow counts as the same binding; a new Contact, instance or token does not.
bool Record::sameIdentity(const Record& o) const {
  for (auto f : {kContactURI, kInstance, kCallToken, kRemoteToken}) {
    if (text(f) != o.text(f)) return false;
  }
  return true;
}

// ---- the cache ----

namespace {

// a registered later than b, or at the same time with the smaller key.
bool later(const Record& a, const Record& b) {
  // Keys are unique in the cache, so the key settles equal times and the choice never depends on
  // the order within a group.
  if (a.lastRegisterAt() != b.lastRegisterAt()) return a.lastRegisterAt() > b.lastRegisterAt();
  return a.key() < b.key();
}

}  // namespace

// The three group indexes share one Group type, and the Slot given to their hash and equality says
// which of an entry's keys they go by. The ordered sets' comparisons hold pointers to bulk_
// elements, through which fileAll lends them a ready order during a load.
Cache::Cache()
    : byKey_(0, KeyHash{}, KeyEq{}, PoolAllocator<Entry>(pools_[kKeys])),
      byAOR_(0, PoolAllocator<char>(pools_[kAORs])),
      byContact_(0, GroupHash{kContact}, GroupEq{kContact},
                 PoolAllocator<Group>(pools_[kIndexes + kContact])),
      byFlow_(0, GroupHash{kFlow}, GroupEq{kFlow}, PoolAllocator<Group>(pools_[kIndexes + kFlow])),
      byCallToken_(0, GroupHash{kToken}, GroupEq{kToken},
                   PoolAllocator<Group>(pools_[kIndexes + kToken])),
      due_{OrderedSet<DueItem, DueLess>(DueLess{&bulk_[0]}, PoolAllocator<DueItem>(pools_[kDue])),
           OrderedSet<DueItem, DueLess>(DueLess{&bulk_[1]},
                                        PoolAllocator<DueItem>(pools_[kDue + 1])),
           OrderedSet<DueItem, DueLess>(DueLess{&bulk_[2]},
                                        PoolAllocator<DueItem>(pools_[kDue + 2]))},
      managed_(KeyLess{&bulk_[kDueIndexes]}, PoolAllocator<const Entry*>(pools_[kManaged])) {}

Cache::~Cache() {
  // The AOR keys' copies (a long one may come from the general allocator).
  for (const auto& [k, state] : byAOR_) {
    // The table's keys are views of copies that aorOf allocated, so nothing else gives them back.
    // An empty key has no copy.
    if (!k.empty()) pools_[kAORs].deallocate(const_cast<char*>(k.data()), k.size());
  }
}

void Cache::setHuge(bool on) {
  for (auto& p : pools_) p.setHuge(on);
}

BlockPool::Usage Cache::memory() const {
  BlockPool::Usage all;
  for (const auto& p : pools_) {
    auto u = p.stats();
    all.chunkBytes += u.chunkBytes;
    all.mappedBytes += u.mappedBytes;
    all.freeBlocks += u.freeBlocks;
  }
  return all;
}

// Returns e's position, which the entry must remember for erase. Position 0 is first_ and position
// n is (*rest_)[n - 1], so a group of one needs no vector; a third member gets position 2.
uint32_t Cache::Group::add(Entry* e) {
  if (!first_) {
    first_ = e;
    return 0;
  }
  if (!rest_) rest_ = std::make_unique<std::vector<Entry*>>();
  rest_->push_back(e);
  return static_cast<uint32_t>(rest_->size());
}

// Fills the gap with the last member, so erasing takes constant time but changes the order.
// Erasing position 0 of A, B, C puts C first, leaves B in rest_ and returns C, whose stored
// position the caller must set to 0. Null means that no member moved. The group must not be empty.
Cache::Entry* Cache::Group::erase(uint32_t pos) {
  size_t last = size() - 1;
  Entry* moved = nullptr;
  if (pos != last) {
    moved = at(last);
    (pos == 0 ? first_ : (*rest_)[pos - 1]) = moved;
  }
  if (last == 0) {
    first_ = nullptr;
  } else {
    rest_->pop_back();
    if (rest_->empty()) rest_.reset();
  }
  return moved;
}

// The view points into the current record, so it changes when the entry's record is replaced.
std::string_view Cache::Entry::key(Slot s) const {
  switch (s) {
    case kContact:
      return b->text(Record::kContactAddr);
    case kFlow:
      return b->text(Record::kFlowKey);
    default:
      return b->text(Record::kCallToken);
  }
}

Cache::Index& Cache::indexOf(Slot s) {
  switch (s) {
    case kContact:
      return byContact_;
    case kFlow:
      return byFlow_;
    default:
      return byCallToken_;
  }
}

// Adds e to the group of its key in idx; an empty contact address or call token is not
// indexed (every flow key has at least its "|").
void Cache::fileIn(Index& idx, Slot s, Entry& e) {
  std::string_view k = e.key(s);
  if (k.empty()) return;
  // One search: a group of e alone, or the group e's key already has (most keys have none).
  auto [it, fresh] = idx.emplace(&e);
  e.pos[s] = fresh ? 0 : const_cast<Group&>(*it).add(&e);  // the key is not changed
}

void Cache::unfileFrom(Index& idx, Slot s, Entry& e) {
  // The key is read from e.b, so this must run while e.b is still the record e was filed with.
  // Otherwise another group would be searched and e would stay in the old one.
  std::string_view k = e.key(s);
  if (k.empty()) return;
  auto it = idx.find(k);
  if (it == idx.end()) return;
  auto& g = const_cast<Group&>(*it);
  // The last member takes its group with it: hash and equality read the key from member 0, so an
  // empty group could not stay in the table.
  if (g.size() == 1) {
    idx.erase(it);
    return;
  }
  uint32_t pos = e.pos[s];
  // Member 0 may be another entry now. The members share one key, so the group's hash is the same
  // and it stays where it is in the table.
  if (Entry* moved = g.erase(pos)) moved->pos[s] = pos;
}

// A group stores no key of its own but borrows member 0's, so hashing one reads that entry's
// record.
size_t Cache::GroupHash::operator()(const Group& g) const { return (*this)(g.at(0)->key(s)); }

bool Cache::GroupEq::operator()(const Group& a, const Group& b) const {
  return &a == &b || a.at(0)->key(s) == b.at(0)->key(s);
}

bool Cache::GroupEq::operator()(std::string_view k, const Group& g) const {
  return k == g.at(0)->key(s);
}

bool Cache::DueLess::operator()(const DueItem& a, const DueItem& b) const {
  if (a.at != b.at) return a.at < b.at;
  // An item without an entry sorts before the entries of the same time. It serves as a search
  // bound: lower_bound of {20, null} stops at the first binding due at 20.
  if (!b.e) return false;
  if (!a.e) return true;
  // While a load fills the set, bulk may know the order already, which saves reading both records.
  // Otherwise the keys decide.
  if (auto known = bulk->less(a.e, b.e)) return *known;
  return a.e->b->key() < b.e->b->key();
}

bool Cache::KeyLess::operator()(const Entry* a, const Entry* b) const {
  if (auto known = bulk->less(a, b)) return *known;
  return a->b->key() < b->b->key();
}
bool Cache::KeyLess::operator()(const Entry* a, std::string_view b) const {
  return a->b->key() < b;
}
bool Cache::KeyLess::operator()(std::string_view a, const Entry* b) const {
  return a < b->b->key();
}

// The refresh push's time is the Refresher's own rule (registration end minus the smaller of
// half the registered lifetime and the platform's lead); the Refresher still applies all of
// its rules to what it reads, so this index only has to hold every binding it could claim.
std::array<std::optional<model::Time::rep>, Cache::kDueIndexes> Cache::dueTimes(const Record& r) {
  std::array<std::optional<model::Time::rep>, kDueIndexes> t;
  // A managed binding's lifetime is counted to AppExpires, any other's to UpstreamExpires.
  model::Time end = r.managed() ? r.appExpires() : r.upstreamExpires();
  // A push noted at or after the last REGISTER has served this registration. The next REGISTER
  // moves lastRegisterAt past it, and the binding comes due again.
  bool refreshed = r.refreshPushAt() != model::Time{} && r.refreshPushAt() >= r.lastRegisterAt();
  if (r.provider() != model::Provider::kNone && r.text(Record::kDeadReason).empty() &&
      r.platform() != model::Platform::kWeb && !refreshed) {
    model::Time::duration platform = r.platform() == model::Platform::kAndroid
                                         ? std::chrono::seconds(600)
                                         : std::chrono::seconds(120);
    model::Time::duration half = (end - r.lastRegisterAt()) / 2;
    // An Android registration of 3600 s has a half of 1800 s, so the lead is 600 s and the push is
    // due 3000 s after the REGISTER. With the 120 s lead it would be due at 3480 s. A registration
    // of 200 s is due at 100 s on either.
    t[kRefreshDue] = (end - std::min(half, platform)).time_since_epoch().count();
  }
  // A binding is in just one of these two: managed ones by their last REGISTER, the others by the
  // end of their upstream registration.
  if (r.managed()) {
    t[kSilenceDue] = r.lastRegisterAt().time_since_epoch().count();
  } else {
    t[kExpiryDue] = r.upstreamExpires().time_since_epoch().count();
  }
  return t;
}

void Cache::fileDue(Entry& e) {
  auto t = dueTimes(*e.b);
  for (size_t i = 0; i < kDueIndexes; ++i) {
    if (t[i]) due_[i].insert(DueItem{*t[i], &e});
  }
  if (e.b->managed()) managed_.insert(&e);
}

// Works the times out again instead of storing them, which gives the same items because dueTimes
// depends on the record alone. It has to run before e.b is replaced, or the erase would look for
// the new times and leave the old items behind.
void Cache::unfileDue(Entry& e) {
  auto t = dueTimes(*e.b);
  for (size_t i = 0; i < kDueIndexes; ++i) {
    if (t[i]) due_[i].erase(DueItem{*t[i], &e});
  }
  if (e.b->managed()) managed_.erase(&e);
}

// Needs e.b and e.aor to be the new ones already, and e to be in none of these indexes.
void Cache::fileLocked(Entry& e) {
  e.aorPos = e.aor->second.members.add(&e);
  for (auto s : {kContact, kFlow, kToken}) fileIn(indexOf(s), s, e);
  fileDue(e);
}

// Drops e from every index as it is filed now; byKey_ is the caller's.
void Cache::unfileLocked(Entry& e) {
  // The member moved into the gap learns its new position. The AOR's row stays in byAOR_ even when
  // its group is now empty, so its version goes on counting.
  if (Entry* moved = e.aor->second.members.erase(e.aorPos)) moved->aorPos = e.aorPos;
  for (auto s : {kContact, kFlow, kToken}) unfileFrom(indexOf(s), s, e);
  unfileDue(e);
}

void Cache::put(const model::Binding& b) {
  // The record (with the Contact parsed) is made before the lock.
  auto& p = pools_[kRecords];
  IDTable::Memo memo;
  // The pool is passed twice: as the one the record belongs to and as the source of its block. The
  // Loader passes a Carver as the source.
  auto r = Record::make(p, ids_, memo, p, b);
  CacheWriterLock lk(mu_);
  putLocked(std::move(r));
}

// A record holds its own copy of the texts, so there is nothing to gain from moving the strings.
void Cache::put(model::Binding&& b) { put(static_cast<const model::Binding&>(b)); }

// Gives the entry its new record and AOR but leaves it out of the indexes: the caller must call
// fileLocked next, under the same lock.
Cache::Entry& Cache::replaceLocked(RecordRef r) {
  // The AOR's lock key is spelled in a buffer of the thread's: no allocation while the write
  // lock is held.
  thread_local std::string aor;
  aor.assign(r->text(Record::kTenantID)).push_back('|');
  aor.append(r->text(Record::kAOR));
  bool bump = true;
  Entry* e;
  if (auto it = byKey_.find(r->key()); it != byKey_.end()) {
    e = &mut(*it);
    const Record& old = *e->b;
    // Counts a managed binding that leaves its AOR and upstream: it is no longer managed, or it
    // now has another AOR or upstream.
    if (old.managed() && (!r->managed() || e->aor->first != aor ||
                          old.text(Record::kUpstreamID) != r->text(Record::kUpstreamID))) {
      managedLeaves_.fetch_add(1, std::memory_order_release);
    }
    if (e->aor->first != aor) {
      // A move changes both AORs' lists, so the old version is raised here and the new one below.
      ++e->aor->second.version;
    } else if (e->b->sameIdentity(*r)) {
      // Same AOR and same identity: a plain refresh leaves the version as it is.
      bump = false;
    }
    // Must come before both assignments below, since unfiling reads the old record's keys and
    // times and the old AOR's group. The reference old is not used past the swap.
    unfileLocked(*e);
    // The entry (and with it every pointer to it) stays; the new record spells its key
    // alike.
    e->b = std::move(r);
  } else {
    e = &mut(*byKey_.emplace(std::move(r)).first);
  }
  e->aor = aorOf(aor);
  if (bump) ++e->aor->second.version;
  return *e;
}

void Cache::putLocked(RecordRef r) {
  // Without watchers nobody needs the replaced record, so the extra search and reference are
  // skipped.
  if (watchers_.empty()) {
    fileLocked(replaceLocked(std::move(r)));
    return;
  }
  RecordRef old;
  if (auto it = byKey_.find(r->key()); it != byKey_.end() && it->b->managed()) {
    // This reference keeps the old record alive after replaceLocked drops the entry's own.
    old = it->b;
  }
  Entry& e = replaceLocked(std::move(r));
  fileLocked(e);
  // A managed binding is told as changed, with its new record. One that was managed and no longer
  // is gets told as gone, with its last managed record. Both happen after filing, with the write
  // lock still held.
  if (e.b->managed()) {
    tellLocked(e.b, false);
  } else if (old) {
    tellLocked(old, true);
  }
}

// The watcher hears of later changes and is not told here of the bindings already cached. It is
// held weakly, so registering does not keep it alive.
void Cache::watchManaged(std::weak_ptr<ManagedWatcher> w) {
  CacheWriterLock lk(mu_);
  watchers_.push_back(std::move(w));
}

void Cache::tellLocked(const RecordRef& r, bool gone) {
  for (size_t i = 0; i < watchers_.size();) {
    if (auto w = watchers_[i].lock()) {
      w->changed(r, gone);
      ++i;
    } else {
      // A watcher that no longer exists is dropped here. The index stays, as the next one has
      // moved into its place.
      watchers_.erase(watchers_.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

// Entries keep the returned pointer, so the table has to leave its rows where they are. The search
// comes first so that the key's text is copied only for a new AOR.
Cache::AORTable::value_type* Cache::aorOf(std::string_view k) {
  auto it = byAOR_.find(k);
  if (it != byAOR_.end()) return &*it;
  char* copy = k.empty() ? nullptr : static_cast<char*>(pools_[kAORs].allocate(k.size()));
  std::copy(k.begin(), k.end(), copy);
  return &*byAOR_.try_emplace(std::string_view(copy, k.size())).first;
}

namespace {

// Below this a load is a few chunks: huge pages and threads would not pay.
constexpr size_t kBulk = 4096;

// Runs fn(i) for i in [0, parts) on the caller's thread and parts - 1 others.
template <class Fn>
void parallel(unsigned parts, const Fn& fn) {
  // A jthread joins when destroyed, so this returns after every part has ended. That is what lets
  // the parts use fn and the caller's locals by reference.
  std::vector<std::jthread> others;
  for (unsigned i = 1; i < parts; ++i) others.emplace_back([&fn, i] { fn(i); });
  fn(0);
}

}  // namespace

void Cache::load(std::vector<model::Binding> bs, unsigned threads) {
  Loader l(*this, threads);
  for (auto& b : bs) l.add(std::move(b));
  l.finish();
}

// A thread count of 0 works as 1, and 40 as 16. carve_ supplies the blocks of batches built on the
// adding thread.
Cache::Loader::Loader(Cache& c, unsigned threads)
    : c_(&c), threads_(std::clamp(threads, 1u, 16u)), carve_(c.pools_[kRecords]) {}

// Joins the workers also when finish was never called, in which case nothing has been filed. After
// finish, stop has no threads left to join.
Cache::Loader::~Loader() {
  stop();
  c_->setHuge(false);
}

void Cache::Loader::add(model::Binding&& b) {
  if (!cur_) {
    cur_ = std::make_unique<Batch>();
    cur_->rows.reserve(kBatch);
  }
  cur_->rows.push_back(std::move(b));
  // Equality makes this happen once, at row 4096; a smaller load stays on the calling thread. One
  // worker fewer than threads_ is started because the adding thread builds batches too.
  if (++rows_ == kBulk) {
    c_->setHuge(true);
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }
  if (cur_->rows.size() == kBatch) submit();
}

void Cache::Loader::build(BlockPool::Carver& carve, Batch& b) {
  b.recs.reserve(b.rows.size());
  // One memo serves the whole batch, so rows with the same tenant, app and upstream seldom need
  // the id table's lock.
  IDTable::Memo memo;
  for (const auto& row : b.rows) {
    b.recs.push_back(Record::make(c_->pools_[kRecords], c_->ids_, memo, carve, row));
  }
  // The swap frees the rows' memory at once; clear() would keep the capacity until the batch goes.
  std::vector<model::Binding>().swap(b.rows);
}

void Cache::Loader::submit() {
  // batches_ owns the batch and keeps the order of adding, while the queue gets a plain pointer.
  // That pointer stays good when batches_ grows, as the batch itself does not move.
  Batch* b = cur_.get();
  batches_.push_back(std::move(cur_));
  if (!workers_.empty()) {
    base::MutexLock lk(mu_);
    // Limits the rows waiting in memory: with 3 workers at most 6 batches queue, and the adding
    // thread then builds the next one itself, which also slows the adding.
    if (todo_.size() < 2 * workers_.size()) {
      todo_.push_back(b);
      ready_.NotifyOne();
      return;
    }
  }
  build(carve_, *b);
}

void Cache::Loader::work() {
  BlockPool::Carver carve(c_->pools_[kRecords]);
  for (;;) {
    Batch* b;
    {
      base::MutexLock lk(mu_);
      ready_.Wait(lk, [&]() REQUIRES(mu_) { return closed_ || !todo_.empty(); });
      // Woken with nothing to do means closed. Workers leave only once the queue is empty, so
      // stop() loses no batch.
      if (todo_.empty()) return;
      b = todo_.front();
      todo_.pop_front();
    }
    build(carve, *b);
  }
}

void Cache::Loader::stop() {
  {
    base::MutexLock lk(mu_);
    // Set under the lock so that a worker between checking the condition and going to sleep cannot
    // miss it.
    closed_ = true;
  }
  ready_.NotifyAll();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void Cache::Loader::finish() {
  if (cur_ && !cur_->rows.empty()) submit();
  // Once the workers are joined, every batch is built, and the records can be read without the
  // lock.
  stop();
  std::vector<RecordRef> recs;
  recs.reserve(rows_);
  // Batches are taken in the order of adding, whichever thread built them. Of two rows with one
  // key the later therefore still wins in fileAll.
  for (auto& b : batches_) {
    for (auto& r : b->recs) recs.push_back(std::move(r));
  }
  batches_.clear();
  c_->fileAll(std::move(recs), rows_ < kBulk ? 1 : threads_);
}

namespace {

// A member of an ordered index as the load sorts it: its time, then its key, with the key's
// first eight bytes kept beside it, so that most comparisons read no record.
struct SortItem {
  model::Time::rep at;
  uint64_t prefix;
  const void* e;
  std::string_view key;

  template <class E>
  static SortItem of(model::Time::rep at, const E* e) {
    std::string_view k = e->b->key();
    uint64_t p = 0;
    // The first byte ends up highest, so comparing the numbers orders them like the texts. "k1"
    // gives 0x6b31 followed by zeros and "k10" gives 0x6b3130 followed by zeros, which is larger.
    // The cast keeps bytes above 127 from becoming negative.
    for (size_t i = 0; i < 8; ++i) p = p << 8 | (i < k.size() ? uint8_t(k[i]) : 0);
    return {at, p, e, k};
  }
  // Has to give the same order as DueLess and KeyLess, because the sorted members are placed at
  // the end of those sets.
  bool operator<(const SortItem& o) const {
    if (at != o.at) return at < o.at;
    if (prefix != o.prefix) return prefix < o.prefix;
    return key < o.key;
  }
};

}  // namespace

void Cache::fileAll(std::vector<RecordRef> recs, unsigned threads) {
  const size_t n = recs.size();
  CacheWriterLock lk(mu_);
  if (!byKey_.empty()) {
    // Not a start: plain puts.
    for (auto& r : recs) putLocked(std::move(r));
    setHuge(false);
    return;
  }
  // The tables get their room before the threads start, for as many groups as there could be if no
  // two bindings shared one.
  byKey_.reserve(n);
  byAOR_.reserve(n);
  byContact_.reserve(n);
  byFlow_.reserve(n);
  byCallToken_.reserve(n);
  // The entries in order, made on this thread while the other threads file them as they
  // come (published a run at a time: `made` holds their count, and kMadeAll once the last
  // is made); a key met again is put after the others, as a put replacing it. The filing
  // threads write only their own index's fields of an entry, never its record, which is
  // all that making the entries reads of those already made.
  std::vector<Entry*> entries(n);
  std::vector<RecordRef> again;
  constexpr uint64_t kMadeAll = uint64_t{1} << 63;
  constexpr size_t kRun = 4096;
  std::atomic<uint64_t> made{0};
  auto make = [&]() NO_THREAD_SAFETY_ANALYSIS {
    size_t count = 0;
    for (auto& r : recs) {
      // The reference is copied, not moved, because a key met again still needs r for the second
      // pass. For a new key the extra reference is dropped below.
      auto [it, fresh] = byKey_.emplace(r);
      if (!fresh) {
        again.push_back(std::move(r));
        continue;
      }
      r = {};
      entries[count++] = &mut(*it);
      if (count % kRun == 0) {
        made.store(count, std::memory_order_release);
        made.notify_all();
      }
    }
    // The top bit marks the end in the same word as the count, so a reader sees both at once.
    // 10000 distinct keys are published as 4096, 8192 and then 10000 with the mark.
    made.store(count | kMadeAll, std::memory_order_release);
    made.notify_all();
  };
  // fn(e) for every entry in order, as they are made.
  auto each = [&](auto&& fn) {
    size_t i = 0;
    for (;;) {
      // Pairs with the release stores in make: the entries below the count read here are fully
      // written.
      uint64_t m = made.load(std::memory_order_acquire);
      for (const size_t to = m & ~kMadeAll; i < to; ++i) fn(entries[i]);
      if (m & kMadeAll) return;
      // Sleeps only while the value is still m, so a store made since the load above is not
      // missed.
      made.wait(m, std::memory_order_acquire);
    }
  };
  // Each index on a thread of its own (parts 0 to 2 the slots, 3 the AORs, 4 to 6 the due
  // indexes, 7 the managed bindings): an entry's fields of one index are that thread's. An
  // ordered index is filled from its members sorted first, each placed at its end, so that
  // a million of them cost a sort instead of a million searches of a growing tree.
  constexpr unsigned kAORPart = kSlots, kDueParts = kDueIndexes;
  constexpr unsigned kParts = kAORPart + 1 + kDueParts + 1;
  // With 4 threads, four filing parts run beside the maker, and part 0 takes index 0 and then
  // index 4. Even with 1 there is one filing thread next to the maker.
  unsigned parts = std::min(threads, kParts);
  // The parts run on other threads while this one holds the write lock for them (and makes
  // the entries, as part 0 of parallel's).
  parallel(parts + 1, [&](unsigned p) NO_THREAD_SAFETY_ANALYSIS {
    if (p == 0) return make();
    const unsigned part = p - 1;
    for (unsigned s = part; s < kParts; s += parts) {
      if (s > kAORPart && s <= kAORPart + kDueParts) {
        const size_t i = s - kAORPart - 1;
        std::vector<SortItem> items;
        each([&](Entry* e) NO_THREAD_SAFETY_ANALYSIS {
          if (auto t = dueTimes(*e->b)[i]) items.push_back(SortItem::of(*t, e));
        });
        std::sort(items.begin(), items.end());
        for (const auto& it : items) {
          auto* e = static_cast<const Entry*>(it.e);
          // Placed before the insert, so that the set's comparison finds e's order here instead of
          // reading keys.
          bulk_[i].place(e);
          due_[i].insert(due_[i].end(), DueItem{it.at, e});
        }
        // The lent order covers this sorted run alone; once it is cleared, later puts compare by
        // key again.
        bulk_[i] = {};
      } else if (s == kParts - 1) {
        std::vector<SortItem> ms;
        each([&](Entry* e) NO_THREAD_SAFETY_ANALYSIS {
          // The time is 0 for all of them, so the sort goes by key alone.
          if (e->b->managed()) ms.push_back(SortItem::of(0, e));
        });
        std::sort(ms.begin(), ms.end());
        for (const auto& it : ms) {
          auto* e = static_cast<const Entry*>(it.e);
          bulk_[kDueIndexes].place(e);
          managed_.insert(managed_.end(), e);
        }
        bulk_[kDueIndexes] = {};
      } else if (s == kAORPart) {
        each([&](Entry* e) NO_THREAD_SAFETY_ANALYSIS {
          const Record& r = *e->b;
          // Only this part touches byAOR_ and its pool, and no other part reads e->aor, so the AOR
          // rows need no further locking.
          e->aor = aorOf(aorKey(r.text(Record::kTenantID), r.text(Record::kAOR)));
          ++e->aor->second.version;
          e->aorPos = e->aor->second.members.add(e);
        });
      } else {
        auto sl = static_cast<Slot>(s);
        each([&](Entry* e) NO_THREAD_SAFETY_ANALYSIS { fileIn(indexOf(sl), sl, *e); });
      }
    }
  });
  // By now the parts have ended and each entry is in all its indexes, which replaceLocked needs in
  // order to unfile it. A key given three times ends with its last record.
  for (auto& r : again) putLocked(std::move(r));
  setHuge(false);
}

void Cache::remove(std::string_view key) {
  CacheWriterLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  Entry& e = mut(*it);
  ++e.aor->second.version;
  if (e.b->managed()) {
    // Every managed binding removed counts as a leave, and the watchers are told while its entry
    // is still filed.
    managedLeaves_.fetch_add(1, std::memory_order_release);
    if (!watchers_.empty()) tellLocked(e.b, true);
  }
  unfileLocked(e);
  // Erased before the entry because digests_ goes by the entry's address, which a later entry
  // could be given.
  if (!digests_.empty()) digests_.erase(&e);  // its digest user goes with it
  byKey_.erase(it);
}

void Cache::put(const model::Binding& b, const DigestChange& d) {
  auto& p = pools_[kRecords];
  IDTable::Memo memo;
  auto r = Record::make(p, ids_, memo, p, b);
  CacheWriterLock lk(mu_);
  // The put and the digest change share one lock, so no reader sees the new binding with the
  // earlier user.
  putLocked(std::move(r));
  if (d.kind == DigestChange::kKeep) return;
  if (auto it = byKey_.find(b.Key); it != byKey_.end()) changeDigestLocked(*it, d);
}

void Cache::changeDigestLocked(const Entry& e, const DigestChange& d) {
  switch (d.kind) {
    case DigestChange::kKeep:
      return;
    case DigestChange::kForget:
      digests_.erase(&e);
      return;
    case DigestChange::kAdd:
      // On another flow the recorded user is out of date, so kAdd then replaces it just as kSet
      // does.
      if (auto it = digests_.find(&e); it != digests_.end() && it->second.flow == e.key(kFlow)) {
        return;  // the first user name recorded on a flow stays
      }
      break;
    case DigestChange::kSet:
      break;
  }
  // The flow key is kept beside the user. A binding that moves to another connection thereby loses
  // its user for the readers, without this entry being touched.
  digests_.insert_or_assign(&e, FlowUser{std::string(e.key(kFlow)), d.user});
}

void Cache::setDigestUser(std::string_view key, std::string_view user) {
  CacheWriterLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  changeDigestLocked(*it, DigestChange{DigestChange::kSet, std::string(user)});
}

void Cache::addDigestUser(std::string_view key, std::string_view user) {
  CacheWriterLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  changeDigestLocked(*it, DigestChange{DigestChange::kAdd, std::string(user)});
}

void Cache::forgetDigestUser(std::string_view key) {
  CacheWriterLock lk(mu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) digests_.erase(&*it);
}

namespace {

// A record's binding made in place in an optional (through emplace): the copy that binding()
// returns would be moved into the optional once more, 18 strings at a time.
struct BindingOf {
  const Record& r;
  operator model::Binding() const { return r.binding(); }
};

}  // namespace

// A single binding is copied under the lock: cheaper than counting a reference to it.
std::optional<model::Binding> Cache::get(std::string_view key) const {
  std::optional<model::Binding> out;
  CacheReaderLock lk(mu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) out.emplace(BindingOf{*it->b});
  return out;
}

// The result is a bare pointer with no reference counted, so it may be used only while the lock is
// held.
const Record* Cache::latestLocked(const Group& g) {
  const Record* best = nullptr;
  for (size_t i = 0; i < g.size(); ++i) {
    const Record& r = *g.at(i)->b;
    if (!best || later(r, *best)) best = &r;
  }
  return best;
}

std::optional<model::Binding> Cache::getByFlow(std::string_view transport,
                                               std::string_view remoteAddr) const {
  std::string k = flowKey(transport, remoteAddr);
  CacheReaderLock lk(mu_);
  auto it = byFlow_.find(k);
  if (it == byFlow_.end()) return std::nullopt;
  // Several bindings can share a connection; the one registered last stands for it.
  const Record* r = latestLocked(*it);
  if (!r) return std::nullopt;
  std::optional<model::Binding> out;
  out.emplace(BindingOf{*r});
  return out;
}

std::vector<Cache::RecordRef> Cache::recordsOf(const Group& g) {
  std::vector<RecordRef> out;
  out.reserve(g.size());
  for (size_t i = 0; i < g.size(); ++i) out.push_back(g.at(i)->b);
  return out;
}

namespace {

std::vector<model::Binding> copies(const std::vector<Record::Ref>& recs) {
  std::vector<model::Binding> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(r->binding());
  return out;
}

std::vector<model::Binding> copiesByKey(std::vector<Record::Ref> recs) {
  // The references are sorted, not the bindings, so sorting moves pointers instead of sets of
  // strings.
  std::sort(recs.begin(), recs.end(),
            [](const auto& a, const auto& b) { return a->key() < b->key(); });
  return copies(recs);
}

}  // namespace

std::vector<model::Binding> Cache::byContact(std::string_view addr) const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    auto it = byContact_.find(addr);
    if (it == byContact_.end()) return {};
    recs = recordsOf(*it);
  }
  // The records are immutable: ordering and copying them needs no lock.
  std::sort(recs.begin(), recs.end(),
            [](const RecordRef& a, const RecordRef& b) { return later(*a, *b); });
  return copies(recs);
}

std::vector<model::Binding> Cache::forAOR(std::string_view tenantID, std::string_view aor) const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    auto it = byAOR_.find(aorKey(tenantID, aor));
    if (it == byAOR_.end()) return {};
    recs = recordsOf(it->second.members);
  }
  return copiesByKey(std::move(recs));
}

std::vector<model::Binding> Cache::forAOR(std::string_view tenantID, std::string_view aor,
                                          AORVersion& version) const {
  std::string k = aorKey(tenantID, aor);
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    auto it = byAOR_.find(k);
    if (it == byAOR_.end()) {
      version = AORVersion{};
      return {};
    }
    // The version and the members are read under one lock and belong together. The version's
    // address goes along so that the caller can look at it again later without a search.
    version = AORVersion{it->second.version.load(std::memory_order_relaxed), &it->second.version};
    recs = recordsOf(it->second.members);
  }
  return copiesByKey(std::move(recs));
}

std::vector<std::string> Cache::managedTags(std::string_view tenantID, std::string_view aor,
                                            std::string_view upstreamID) const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    auto it = byAOR_.find(aorKey(tenantID, aor));
    if (it == byAOR_.end()) return {};
    const Group& g = it->second.members;
    for (size_t i = 0; i < g.size(); ++i) {
      const Record& r = *g.at(i)->b;
      // Tags count only from managed bindings of the same upstream that have some. Equal tags of
      // two bindings are both listed, in key order.
      if (r.managed() && !r.text(Record::kFeatureTags).empty() &&
          r.text(Record::kUpstreamID) == upstreamID) {
        recs.push_back(g.at(i)->b);
      }
    }
  }
  std::sort(recs.begin(), recs.end(),
            [](const auto& a, const auto& b) { return a->key() < b->key(); });
  std::vector<std::string> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.emplace_back(r->text(Record::kFeatureTags));
  return out;
}

std::vector<model::Binding> Cache::all() const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    recs.reserve(byKey_.size());
    for (const auto& e : byKey_) recs.push_back(e.b);
  }
  return copiesByKey(std::move(recs));
}

std::vector<model::Binding> Cache::due(DueIndex i, model::Time from, model::Time before) const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    const auto& idx = due_[i];
    // Both bounds carry no entry and so sort before the bindings of their time, which makes the
    // range half-open: of times 10, 20 and 30, from 10 before 30 gives 10 and 20. from must not be
    // later than before, since the loop ends only on reaching end.
    auto end = idx.lower_bound(DueItem{before.time_since_epoch().count(), nullptr});
    for (auto it = idx.lower_bound(DueItem{from.time_since_epoch().count(), nullptr}); it != end;
         ++it) {
      recs.push_back(it->e->b);
    }
  }
  return copiesByKey(std::move(recs));
}

std::vector<Record::Ref> Cache::managedAfter(std::string_view after, size_t limit) const {
  std::vector<RecordRef> recs;
  // The limit may be far larger than the cache, so it is not trusted for the reservation; the
  // vector still grows past 4096 when needed.
  recs.reserve(std::min(limit, size_t(4096)));
  CacheReaderLock lk(mu_);
  // Starts strictly after the given key, so passing the last key received continues the walk, even
  // if that binding has been removed since.
  auto it = after.empty() ? managed_.begin() : managed_.upper_bound(after);
  for (; it != managed_.end() && recs.size() < limit; ++it) recs.push_back((*it)->b);
  return recs;
}

std::vector<Cache::KeptAOR> Cache::managedKeptAfter(std::string_view after, size_t limit) const {
  std::vector<KeptAOR> out;
  out.reserve(std::min(limit, size_t(4096)));
  CacheReaderLock lk(mu_);
  auto it = after.empty() ? managed_.begin() : managed_.upper_bound(after);
  for (; it != managed_.end() && out.size() < limit; ++it) {
    const Entry& e = **it;
    // Cuts the AOR out of its row's key: with tenant "t", "t|sip:a@h" from position 2 on is
    // "sip:a@h". The text belongs to the AOR table and not to the record.
    out.push_back({e.b, e.aor->first.substr(e.b->text(Record::kTenantID).size() + 1)});
  }
  return out;
}

void Cache::eachManagedKept(
    unsigned threads,
    const std::function<void(unsigned, const Record&, std::string_view)>& fn) const {
  CacheReaderLock lk(mu_);
  // The set can only be walked step by step; a vector of its entries can be split by position.
  std::vector<const Entry*> es(managed_.begin(), managed_.end());
  const unsigned parts = std::max(threads, 1u);
  // The parts run on other threads while this one holds the read lock for them.
  parallel(parts, [&](unsigned p) NO_THREAD_SAFETY_ANALYSIS {
    // The parts meet without gap or overlap: 10 entries in 3 parts are 0 to 3, 3 to 6 and 6 to 10.
    // fn is called from several threads at once, but for one p from a single thread.
    const size_t from = es.size() * p / parts, to = es.size() * (p + 1) / parts;
    for (size_t i = from; i < to; ++i) {
      const Entry& e = *es[i];
      fn(p, *e.b, e.aor->first.substr(e.b->text(Record::kTenantID).size() + 1));
    }
  });
}

std::vector<model::Binding> Cache::withCallToken(std::string_view token) const {
  // Bindings without a call token are not indexed, so an empty token could match nothing.
  if (token.empty()) return {};
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    auto it = byCallToken_.find(token);
    if (it == byCallToken_.end()) return {};
    recs = recordsOf(*it);
  }
  // The bindings come in the order of their group, which removals change, and not by key.
  return copies(recs);
}

BindingPage Cache::page(std::string_view tenantID, std::string_view cursor, size_t limit) const {
  std::vector<RecordRef> recs;
  {
    CacheReaderLock lk(mu_);
    // Reads every binding of the cache, as there is no index by tenant; the sorting and cutting
    // are done without the lock.
    for (const auto& e : byKey_) {
      if (e.b->text(Record::kTenantID) == tenantID && e.b->key() > cursor) recs.push_back(e.b);
    }
  }
  std::sort(recs.begin(), recs.end(),
            [](const auto& a, const auto& b) { return a->key() < b->key(); });
  BindingPage p;
  if (recs.size() > limit) {
    recs.resize(limit);
    // Set only when more is left. Keys a, b, c with limit 2 give a and b with next "b"; cursor "b"
    // then gives c and an empty next. The limit has to be at least 1 for there to be a last key.
    p.next = recs.back()->key();
  }
  p.bindings = copies(recs);
  return p;
}

size_t Cache::len() const {
  CacheReaderLock lk(mu_);
  return byKey_.size();
}

uint64_t Cache::version(std::string_view tenantID, std::string_view aor) const {
  std::string k = aorKey(tenantID, aor);
  CacheReaderLock lk(mu_);
  auto it = byAOR_.find(k);
  // 0 stands for an AOR without a row. Removing an AOR's last binding keeps the row, so its
  // version does not start again.
  return it == byAOR_.end() ? 0 : it->second.version.load(std::memory_order_relaxed);
}

std::optional<std::string> Cache::digestUser(std::string_view key) const {
  CacheReaderLock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  const Entry& e = *it;
  auto d = digests_.find(&e);
  // A user counts only on the flow it was recorded on. After the binding moved to another
  // connection it is treated as unknown, though it is still stored.
  if (d == digests_.end() || d->second.flow != e.key(kFlow)) return std::nullopt;
  return d->second.user;
}

std::optional<std::string> Cache::flowUser(std::string_view transport, std::string_view remoteAddr,
                                           std::string_view upstreamID,
                                           std::string_view aor) const {
  std::string k = flowKey(transport, remoteAddr);
  CacheReaderLock lk(mu_);
  auto it = byFlow_.find(k);
  if (it == byFlow_.end() || digests_.empty()) return std::nullopt;
  // The same choice as latestLocked makes, but it keeps the entry, because digests_ is searched by
  // entry.
  const Entry* latest = nullptr;
  for (size_t i = 0; i < it->size(); ++i) {
    const Entry* e = it->at(i);
    if (!latest || later(*e->b, *latest->b)) latest = e;
  }
  // Only the latest binding of the flow is considered. If it has another upstream or AOR there is
  // no answer, even if an older one on the flow would match.
  if (!latest || latest->b->text(Record::kUpstreamID) != upstreamID ||
      latest->b->text(Record::kAOR) != aor) {
    return std::nullopt;
  }
  auto d = digests_.find(latest);
  if (d == digests_.end() || d->second.flow != latest->key(kFlow)) return std::nullopt;
  return d->second.user;
}

}  // namespace zuv::registrar

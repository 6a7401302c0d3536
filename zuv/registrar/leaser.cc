/*
 * Renews the gateway's registrations at upstreams and removes managed bindings that can no longer
 * be kept. Run repeats ScanOnce, which brings the due index up to date, retires bindings, claims
 * due leases and starts a renewal for each claimed one. A renewal gathers its input with
 * leaseInput, asks the registrar for the lease, and settle then records the grant, plans a retry
 * or drops the binding. The scans share the index, its watcher and the mark of the last prune
 * without a lock, so they must run one at a time. The Purger is a loop of its own that removes
 * bindings silent for longer than its window.
 */
#include "zuv/registrar/leaser.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/async/panic.h"
#include "base/fmt.h"
#include "zuv/registrar/register.h"

namespace zuv::registrar {

namespace log = base::log;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// Both ends of the draw are included, so 30 s gives anything from 15 s to 30 s. A negative half is
// raised to 0 for the upper bound, because the distribution requires its bounds in order. The
// generator is per thread and needs no lock.
clock::Duration randomJitter(clock::Duration d) {
  auto half = d / 2;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(0, std::max<int64_t>(half.count(), 0));
  return half + clock::Duration(draw(rng));
}

// For n = 1 to 5 this gives 30, 60, 120, 240 and 480 s, and from n = 6 on 600 s: the limit is
// tested before doubling, so 480 s is still handed out once. The early return also keeps a large n
// from overflowing the duration. An n of 0 or less gives 30 s.
clock::Duration leaseBackoff(int n) {
  clock::Duration d = 30s;
  for (int i = 1; i < n; ++i) {
    if (d >= 300s) return 600s;
    d *= 2;
  }
  return d;
}

// ---- the Registrar's side: retirement and guarded removal ----

bool Registrar::retirable(const model::Binding& b, clock::Time now) const {
  // The order of the tests matters. A dead reason retires a binding even if it names a push
  // provider; without one, a provider keeps it. What is left is judged by its expiry and then by
  // its connection.
  if (!b.Managed) return false;
  if (!b.DeadReason.empty()) return true;
  if (b.Provider != model::Provider::kNone) return false;
  if (!(now < clock::Time::FromWall(b.AppExpires))) return true;
  // A binding last registered before started_ is not judged by its flow: it stays until AppExpires
  // has passed. Both times go through FromWall, so that they are compared on the same footing.
  if (clock::Time::FromWall(b.LastRegisterAt) < clock::Time::FromWall(started_.Wall())) {
    return false;
  }
  return !flowAlive_(b.Transport, b.RemoteAddr);
}

awaitable<bool> Registrar::retire(base::Context ctx, const model::Binding& b, clock::Time now) {
  // The test runs again on the binding as it is under the lock, so a device that registered after
  // b was read keeps its binding.
  bool removed = co_await removeManagedIf(
      ctx, b.Key, [this, now](const model::Binding& cur) { return retirable(cur, now); });
  if (!removed) co_return false;
  log_.Info("managed binding retired: zuv can't reach it",
            {log::String("binding", b.Key), log::String("aor", b.AOR),
             log::String("reason", b.DeadReason.empty() ? "no push" : "dead push token")});
  co_return true;
}

awaitable<bool> Registrar::removeManagedIf(base::Context ctx, std::string key,
                                           std::function<bool(const model::Binding&)> pred) {
  // This first read serves to learn which AOR to lock. The decision is made on the second read,
  // under the lock, since the binding may have changed or gone while the lock was awaited.
  auto b = ByKey(key);
  if (!b) co_return false;
  base::Error err;
  {
    auto u = co_await aorLocks().lock(aorKey(b->TenantID, b->AOR));
    auto cur = ByKey(key);
    if (!cur || !cur->Managed || !pred(*cur)) co_return false;
    err = co_await removeLocked(ctx, key);
  }
  if (err) {
    log_.Warn("managed binding not removed", {log::String("binding", key), log::Err(err)});
    co_return false;
  }
  // Reached only after a successful removal, so a binding that could not be removed keeps its
  // lease entry. The key is the binding's own, which is the lease key at an upstream registering
  // per device; a lease shared by a user's devices is filed under another key and stays.
  leases_.forget(key);
  co_return true;
}

// ---- Leaser ----

Leaser::Leaser(Private, std::shared_ptr<Registrar> reg, std::shared_ptr<clock::Clock> clk,
               base::log::Logger log, int perScan)
    : reg_(std::move(reg)), clock_(std::move(clk)), log_(std::move(log)), perScan_(perScan) {}

// The book starts noting its changes in the first scan, which also makes the index. Without an
// index there is nothing to stop.
Leaser::~Leaser() {
  if (index_) reg_->leases().stopNoting();
}

base::Result<std::shared_ptr<Leaser>> NewLeaser(std::shared_ptr<Registrar> reg,
                                                std::shared_ptr<clock::Clock> clk,
                                                std::optional<base::log::Logger> log,
                                                int renewalsPerSecond) {
  if (renewalsPerSecond <= 0) {
    return base::Unexpected(base::Error::New("registrar: the renewals per second are required"));
  }
  // The budget of a scan covers the 5 s that Run sleeps between scans: 10 renewals per second
  // allow 50 per scan. ScanOnce applies it to each upstream separately and counts retirements
  // against it too.
  auto l = std::make_shared<Leaser>(Leaser::Private{}, reg, std::move(clk),
                                    log ? *log : log::Default(), 5 * renewalsPerSecond);
  reg->publishRenewer(l);
  return l;
}

// Add comes before the spawn, so that wait cannot see a count of zero while a task is about to
// run. The completion handler holds the Leaser alive until the task ends, and calls Done even when
// the task ended with an exception.
void Leaser::start(const base::Executor& ex, awaitable<void> task) {
  wg_.Add(1);
  base::Spawn(ex, std::move(task),
              [self = shared_from_this()](std::exception_ptr) { self->wg_.Done(); });
}

awaitable<void> Leaser::Run(base::Context ctx) {
  for (;;) {
    co_await ScanOnce(ctx);
    if (co_await clock::Sleep(ctx, *clock_, 5s)) break;
  }
  co_await wait();
}

// Waits on a background context: Run calls this once its own context has ended, and that one would
// not let it wait for the renewals.
awaitable<void> Leaser::wait() { (void)co_await wg_.Wait(base::Background()); }

awaitable<std::optional<std::string>> Leaser::leaseKeyOf(base::Context ctx, UpstreamTable& ups,
                                                         const model::Binding& b) {
  auto it = ups.find(b.UpstreamID);
  if (it == ups.end()) {
    auto up = co_await reg_->store().GetUpstreamByID(ctx, b.UpstreamID);
    // A failed read is kept as an empty entry, so that many bindings of one unreadable upstream
    // cost one store read per pass.
    it = ups.emplace(b.UpstreamID, up ? std::optional(std::move(*up)) : std::nullopt).first;
  }
  if (!it->second) {
    // Both warnings below share one limiter key per upstream, so a failed read and a failed
    // derivation count as the same trouble.
    if (reg_->allowWarning("lease-key|" + b.UpstreamID)) {
      log_.Warn("lease key not derived: upstream not read",
                {log::String("upstream", b.UpstreamID)});
    }
    co_return std::nullopt;
  }
  auto key = co_await reg_->leaseKey(ctx, *it->second, b);
  if (!key) {
    if (reg_->allowWarning("lease-key|" + b.UpstreamID)) {
      log_.Warn("lease key not derived", {log::String("upstream", b.UpstreamID),
                                          log::String("aor", b.AOR), log::Err(key.error())});
    }
    co_return std::nullopt;
  }
  co_return std::move(*key);
}

namespace {

// The reference stays valid while other upstreams are added, as a std::map does not move its
// nodes; ScanOnce relies on this when it keeps the count across a co_await. A string is built only
// for an upstream not counted yet.
int& countOf(std::map<std::string, int, std::less<>>& counts, std::string_view id) {
  auto it = counts.find(id);
  if (it == counts.end()) it = counts.emplace(std::string(id), 0).first;
  return it->second;
}

}  // namespace

// The key is tried as a binding's own key first and as a user's key second, and the upstream's
// mode must fit. After a switch from per device to per user, a device's old key fails the first
// test although its binding is still there, and so becomes stale.
bool Leaser::isLive(const UpstreamTable& ups, std::string_view key) const {
  // Whether the binding's upstream registers per user; none when this pass did not read it.
  auto perUser = [&](std::string_view id) -> std::optional<bool> {
    auto it = ups.find(id);
    if (it == ups.end() || !it->second) return std::nullopt;
    return reg_->perUser(*it->second);
  };
  // A device's lease: its own managed binding, at an upstream that registers per device.
  if (reg_->bindingCache().withManaged(key, [&](const Record& r) {
        auto pu = perUser(r.text(Record::kUpstreamID));
        return !pu || !*pu;
      })) {
    return true;
  }
  // A user's lease: a managed binding of the key's AOR at its upstream, registered per user.
  return reg_->keys().withRef(key, [&](const AORRef& ref) {
    if (auto pu = perUser(ref.upstreamID); pu && !*pu) return false;
    return reg_->bindingCache().anyInAOR(ref.tenantID, ref.aor, [&](const Record& r) {
      return r.managed() && r.text(Record::kUpstreamID) == ref.upstreamID;
    });
  });
}

awaitable<const model::Upstream*> Leaser::upstreamOf(base::Context ctx, UpstreamTable& ups,
                                                     std::string_view id) {
  auto up = ups.find(id);
  if (up == ups.end()) {
    auto got = co_await reg_->store().GetUpstreamByID(ctx, id);
    up = ups.emplace(std::string(id), got ? std::optional(std::move(*got)) : std::nullopt).first;
  }
  // The pointer leads into the pass's table and stays good as entries are added, for as long as
  // the table lives.
  co_return up->second ? &*up->second : nullptr;
}

// Files a managed binding in the due index under its lease key, or among those to derive
// again in the next pass (the way that derives a key slowly warns, as a scan over every
// binding would).
bool Leaser::fileNow(const UpstreamTable& ups, const Record::Ref& r, clock::Time now) {
  auto up = ups.find(r->text(Record::kUpstreamID));
  // False here, or below when the key is not at hand, means nothing was filed: the caller must go
  // on to file, which may wait.
  if (up == ups.end() || !up->second) return false;
  const bool perUser = reg_->perUser(*up->second);
  if (!perUser) {
    index_->add(r, r->key(), perUser, reg_->leases().dueAt(r->key()), now);
    return true;
  }
  // The devices of one user follow each other in key order as often as not: the key and its
  // due time looked up for the previous one serve them (within one pass).
  auto sameUser = [](const Record& a, const Record& b) {
    return a.text(Record::kAOR) == b.text(Record::kAOR) &&
           a.text(Record::kUpstreamID) == b.text(Record::kUpstreamID) &&
           a.text(Record::kTenantID) == b.text(Record::kTenantID);
  };
  // For three devices of one user in a row, the key and due time are looked up once and used three
  // times. The due time goes stale when the book changes, which is why ScanOnce clears prevUser_
  // at the start of a pass.
  if (!prevUser_ || !sameUser(*prevUser_, *r)) {
    if (!reg_->keys().keyInto(r->text(Record::kTenantID), up->first, r->text(Record::kAOR),
                              userKey_)) {
      return false;
    }
    prevUser_ = r;
    prevNext_ = reg_->leases().dueAt(userKey_);
  }
  index_->add(r, userKey_, perUser, prevNext_, now);
  return true;
}

awaitable<void> Leaser::file(base::Context ctx, UpstreamTable& ups, const Record::Ref& r,
                             clock::Time now) {
  // Three attempts, from cheap to slow: with what the pass already read, after reading the
  // upstream, and by deriving the key. If the last fails too, the binding is set aside as
  // underived and the next pass tries it again.
  if (fileNow(ups, r, now)) co_return;
  const model::Upstream* up = co_await upstreamOf(ctx, ups, r->text(Record::kUpstreamID));
  if (up && fileNow(ups, r, now)) co_return;
  auto key = co_await leaseKeyOf(ctx, ups, r->binding());
  if (!key) {
    index_->addUnderived(r);
    co_return;
  }
  index_->add(r, *key, up && reg_->perUser(*up), reg_->leases().dueAt(*key), now);
}

// The pass works from the due index (leaser_index.h): it first applies what changed since
// the last pass (managed bindings put or removed, due times the book set, upstreams that
// switched registration mode, keys not derived before), then reads only the bindings that
// could be retired and the leases that are due. The first pass files every managed binding,
// a slice at a time, yielding between slices. What it chooses is what a pass over every
// managed binding in key order would: retirements in key order within the budget; then, of
// the due leases (a lease is represented by its first binding in key order that is not
// retirable), the earliest UpstreamExpires first within what the retirements left of the
// budget. The set of live lease keys is not built: the prune asks, for each key it meets,
// whether a managed binding holds it now (isLive), which a per-key lookup answers.
awaitable<void> Leaser::ScanOnce(base::Context ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One instant serves the whole pass, so that filing, retiring and claiming agree on what is due.
  clock::Time now = clock_->Now();
  UpstreamTable ups;
  CountTable counts;
  std::vector<model::Binding> retired;
  TextSet retiredKeys;  // the lease keys of this pass's retired bindings stay live in it

  const bool first = !index_;
  prevUser_ = {};
  // The watcher is attached before the cache is read below. A binding that changes between two
  // slices is then reported as well and filed anew further down; attached later, such a change
  // would be lost.
  if (first) {
    index_ = std::make_unique<LeaseIndex>();
    watcher_ = std::make_shared<LeaseWatcher>();
    reg_->bindingCache().watchManaged(watcher_);
    (void)reg_->leases().touched();  // from now on the book notes what it changes
  }
  // An upstream that now registers in the other mode: its bindings get their new keys.
  std::vector<Record::Ref> again;
  // This loop also fills the upstream table, which lets most filing below go without a wait. An
  // upstream that cannot be read keeps its bindings filed as they were.
  for (const auto& [id, perUser] : index_->upstreams()) {
    const model::Upstream* up = co_await upstreamOf(ctx, ups, id);
    if (!up) {
      if (reg_->allowWarning("lease-key|" + id)) {
        log_.Warn("lease key not derived: upstream not read", {log::String("upstream", id)});
      }
      continue;
    }
    // The bindings are taken out under their old mode and filed again below, where fileNow picks
    // the key of the new one.
    if (reg_->perUser(*up) != perUser) {
      auto rs = index_->takeUpstream(id);
      again.insert(again.end(), std::make_move_iterator(rs.begin()),
                   std::make_move_iterator(rs.end()));
    }
  }
  if (first) {
    std::string after;
    for (;;) {
      // Pages by key: each slice starts after the last key of the one before. With 2500 bindings
      // the slices hold 1024, 1024 and 452, and the short one ends the loop without another read.
      auto recs = reg_->bindingCache().managedAfter(after, kSlice);
      if (recs.empty()) break;
      after.assign(recs.back()->key());
      for (const auto& r : recs) {
        if (!fileNow(ups, r, now)) co_await file(ctx, ups, r, now);
      }
      if (recs.size() < kSlice) break;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  }
  for (const auto& r : again) {
    if (!fileNow(ups, r, now)) co_await file(ctx, ups, r, now);
  }
  for (const auto& r : index_->takeUnderived()) co_await file(ctx, ups, r, now);
  // The cache's changes in its order; a key changed several times is filed as it is last.
  auto changes = watcher_->take();
  // The views point into the records held by changes, which must outlive this map. For put A, put
  // B, remove A it holds A at 2 and B at 1: the first entry is skipped, B is filed and A ends up
  // removed.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < changes.size(); ++i) last[changes[i].r->key()] = i;
  for (size_t i = 0; i < changes.size(); ++i) {
    std::string_view k = changes[i].r->key();
    if (last[k] != i) continue;
    // The old entry goes first even for a put, since the binding may have been filed under another
    // lease key.
    index_->remove(k);
    if (!changes[i].gone && !fileNow(ups, changes[i].r, now)) {
      co_await file(ctx, ups, changes[i].r, now);
    }
  }
  prevUser_ = {};
  // Done after all filing, so that due times the book changed while a filing waited are applied
  // last.
  for (const auto& k : reg_->leases().touched()) {
    index_->reposition(k, reg_->leases().dueAt(k), now);
  }
  index_->wake(now);
  // Set when the pass does not know every binding's lease or upstream. The prune is then left out,
  // as it could take a lease that is still held for an abandoned one.
  bool missing = index_->anyUnderived();
  auto readable = [&](std::string_view id) {
    auto it = ups.find(id);
    return it != ups.end() && it->second;
  };

  // Retirements, in key order; a binding retirable now never represents its lease.
  std::unordered_set<const Record*> retirable;
  for (const auto& r : index_->retireCandidates()) {
    if (!readable(r->text(Record::kUpstreamID))) {
      missing = true;
      continue;
    }
    model::Binding b = r->binding();
    if (!reg_->retirable(b, now)) continue;
    // Marked before the budget is looked at: a binding that must wait for a later pass to be
    // retired does not represent its lease in this one either.
    retirable.insert(&*r);
    int& n = countOf(counts, b.UpstreamID);
    if (n < perScan_ && co_await reg_->retire(ctx, b, now)) {
      ++n;
      // The index still knows the binding here, because its removal reaches the index through the
      // watcher in the next pass.
      retiredKeys.emplace(index_->leaseKeyOf(b.Key));
      retired.push_back(std::move(b));
    }
  }
  reg_->unleaseInBackground(std::move(retired));
  using Target = LeaseIndex::Target;
  std::vector<Target> kept;
  for (const auto& [id, perUser] : index_->upstreams()) {
    if (!readable(id)) {
      missing = true;
      continue;
    }
    // Retirements already used part of the budget: with 50 per scan and 8 retired, 42 renewals are
    // left for this upstream.
    int& n = countOf(counts, id);
    size_t from = kept.size();
    // A lease is claimed while it is chosen, which keeps it from being renewed twice at once. The
    // claim passes to the renewal started at the end of the scan, which must release it.
    index_->choose(
        id, perScan_ - n, [&](const Record& r) { return retirable.contains(&r); },
        [&](std::string_view key) { return reg_->leases().claim(std::string(key), now); }, kept);
    n += static_cast<int>(kept.size() - from);
  }
  std::ranges::sort(kept, {}, [](const Target& t) { return t.rec->upstreamExpires(); });
  auto* fwd = reg_->forwarder();
  // Read before the prune: what changes while it runs makes the next scan prune again.
  PruneMark mark;
  mark.leaves = reg_->bindingCache().managedLeaves();
  mark.added = reg_->leases().additions();
  mark.made = fwd ? fwd->LeasesMade() : 0;
  mark.settled = true;
  for (const auto& [id, up] : ups) {
    if (up) mark.perUser.emplace(id, reg_->perUser(*up));
  }
  // mark.settled is true at this point, so a saved mark whose prune left work behind never equals
  // it and the prune runs again.
  if (!missing && !(pruned_ && *pruned_ == mark)) {
    auto live = [&](std::string_view k) { return retiredKeys.contains(k) || isLive(ups, k); };
    // The sum grows by one for each removal sweepStale starts. A difference afterwards means
    // registrations are still being taken off, so this prune does not count as settled.
    int before = 0;
    for (const auto& [id, n] : counts) before += n;
    auto stale = co_await sweepStale(ctx, ups, live, counts);
    int after = 0;
    for (const auto& [id, n] : counts) after += n;
    // retain stands first in the chain below, so it runs whatever the other conditions are. The
    // Forwarder's table is pruned by the same test.
    auto keep = [&](std::string_view k) { return stale.contains(k) || live(k); };
    // The keys of this scan's retired bindings were kept for it: the next scan prunes them.
    mark.settled =
        reg_->leases().retain(keep) && stale.empty() && after == before && retiredKeys.empty();
    if (fwd) fwd->RetainLeases(keep);
    pruned_ = std::move(mark);
  }
  // Each renewal on a strand of its own: a PBX's answer resumes it while the next pass runs.
  for (auto& t : kept) start(base::NewStrand(ex), renew(ctx, std::move(t.key), t.rec->binding()));
}

// Returns the stale keys that the prune must leave for a later scan. A key not returned is
// forgotten, either because no managed binding belongs to it any more or because its removal at
// the upstream was started here.
awaitable<TextSet> Leaser::sweepStale(base::Context ctx, UpstreamTable& ups,
                                      const std::function<bool(std::string_view)>& live,
                                      CountTable& counts) {
  TextSet kept;
  auto* fwd = reg_->forwarder();
  if (!fwd) co_return kept;
  auto ex = co_await boost::asio::this_coro::executor;
  auto stale = fwd->StaleLeases(live);
  for (const auto& key : stale) {
    // A stale key may stem from either mode, so it is looked up as a binding key and then as a
    // user's key. Any binding of that user will do, since they share the AOR and upstream.
    std::optional<model::Binding> b = reg_->ByKey(key);
    if (!b) {
      auto [bs, known] = reg_->ByAORKey(key);
      if (!bs.empty()) b = bs.front();
    }
    if (!b || !b->Managed) continue;  // forget
    auto cur = co_await leaseKeyOf(ctx, ups, *b);
    if (!cur || *cur == key) continue;  // forget
    // The registration of the present mode is not in place yet. The old one is kept until it is,
    // so that switching modes does not leave the user without a registration.
    if (!fwd->Leased(*cur)) {
      kept.insert(key);
      continue;
    }
    int& n = countOf(counts, b->UpstreamID);
    if (n < perScan_) {
      ++n;
      // The prune drops this key from the Forwarder's table right after, so the task carries its
      // own copies of the key and binding.
      start(ex, unleaseStale(ctx, key, *b));
    } else {
      kept.insert(key);
    }
  }
  co_return kept;
}

awaitable<void> Leaser::unleaseStale(base::Context parent, std::string key, model::Binding b) {
  auto [ctx, cancel] = clock::WithTimeout(parent, *clock_, 20s);
  auto got = co_await leaseInput(ctx, b);
  // A user that is gone does not stop the removal: taking the registration off is still wanted.
  if (got.err && !base::Is(got.err, errUserGone)) {
    log_.Warn("stale registration left at the upstream",
              {log::String("key", key), log::Err(got.err)});
    co_return;
  }
  // leaseInput filled in the key and tags of the present mode. The registration to remove was made
  // under the old key, so both are replaced.
  got.in.Key = key;
  got.in.FeatureTags = b.FeatureTags;
  if (base::Error err = co_await reg_->forwarder()->Unlease(ctx, got.in)) {
    log_.Warn("stale registration left at the upstream", {log::String("key", key), log::Err(err)});
    co_return;
  }
  log_.Info("registration of the previous mode removed at the upstream",
            {log::String("upstream", b.UpstreamID), log::String("aor", b.AOR)});
}

void Leaser::renewNow(std::vector<model::Binding> bs) {
  std::ranges::sort(bs, {}, &model::Binding::LastRegisterAt);
  auto self = shared_from_this();
  reg_->background([self, bs = std::move(bs)](base::Context base) -> awaitable<void> {
    clock::Time now = self->clock_->Now();
    std::vector<std::pair<std::string, model::Binding>> targets;
    {
      // This time limit covers deriving the keys. The renewals get the longer-lived base context
      // and set 20 s each, or a long list would use up one shared limit.
      auto [ctx, cancel] = clock::WithTimeout(base, *self->clock_, 20s);
      UpstreamTable ups;
      for (const auto& b : bs) {
        auto key = co_await self->leaseKeyOf(ctx, ups, b);
        if (!key) continue;
        self->reg_->leases().hurry(*key, now);
        if (self->reg_->leases().claim(*key, now)) targets.emplace_back(*key, b);
      }
    }
    // The renewals run one after another, in order of LastRegisterAt, with all claims already
    // taken.
    for (auto& [key, b] : targets) co_await self->renew(base, key, b);
  });
}

// The caller must have claimed the key, and every way out of here releases it, including a failed
// lock and an exception. The PBX lock is held throughout, and the AOR lock is taken inside it by
// renewed and drop; taking them in the opposite order elsewhere could deadlock.
awaitable<void> Leaser::renew(base::Context parent, std::string key, model::Binding b) {
  auto [ctx, cancel] = clock::WithTimeout(parent, *clock_, 20s);
  auto l = log_.With({log::String("binding", b.Key), log::String("upstream", b.UpstreamID)});
  auto pbx = co_await reg_->pbxLocks().lockCtx(ctx, aorKey(b.TenantID, b.AOR));
  if (!pbx) {
    l.Warn("lease not renewed", {log::Err(pbx.error())});
    retryLater(key, false);
    reg_->leases().release(key);
    co_return;
  }
  std::exception_ptr panic;
  try {
    auto got = co_await leaseInput(ctx, b);
    if (base::Is(got.err, errUserGone)) {
      l.Warn("managed binding removed: its user is deleted or disabled");
      // The registration is taken off the upstream only if a credential came with the result,
      // since the request needs one.
      co_await drop(ctx, b, got.in.Credential.Set(), got.in);
    } else if (got.err) {
      l.Warn("lease not renewed", {log::Err(got.err)});
      retryLater(key, false);
    } else {
      auto granted = co_await reg_->lease(ctx, l, got.in);
      co_await settle(ctx, l, key, b, std::move(granted), std::move(got.in));
    }
  } catch (...) {
    panic = std::current_exception();
  }
  if (panic) {
    // Nothing on this path puts a credential into an exception's text.
    l.Error("lease panic",
            {log::String("binding", b.Key), log::String("panic", base::ExceptionText(panic)),
             log::String("stack", base::ExceptionStack(panic))});
    reg_->metrics().CountPanic();
    retryLater(key, false);
  }
  // By now the next due time is set or the lease is forgotten. Releasing earlier would let a scan
  // claim the key again on its old due time.
  reg_->leases().release(key);
}

awaitable<Leaser::LeaseInputResult> Leaser::leaseInput(base::Context ctx, const model::Binding& b) {
  LeaseInputResult out;
  auto up = co_await reg_->store().GetUpstreamByID(ctx, b.UpstreamID);
  if (!up) {
    out.err = base::Errorf("upstream: %w", up.error());
    co_return out;
  }
  auto parts = aorUser(b.AOR);
  if (!parts) {
    out.err = base::Errorf("aor user: %q", b.AOR);
    co_return out;
  }
  auto target = co_await reg_->leaseFor(ctx, *up, b);
  if (!target) {
    out.err = base::Errorf("lease key: %w", target.error());
    co_return out;
  }
  // These fields are set before the user is looked up, because drop needs the upstream and the key
  // when the user turns out to be gone.
  out.in.Upstream = *up;
  out.in.Key = target->key;
  out.in.AOR = b.AOR;
  out.in.FeatureTags = target->tags;
  // The upstream's minimum wins over a smaller maximum: with 300 and a minimum of 600, 600 is
  // asked for.
  out.in.Expires = std::max(up->MaxExpires, reg_->minExpires(up->ID));
  auto stored = storedDomain(reg_->parts(), *up, parts->host);
  if (!stored) {
    out.err = base::Is(stored.error(), usersource::ErrUserMissing)
                  ? errUserGone
                  : base::Errorf("domain: %w", stored.error());
    co_return out;
  }
  if (up->UserSource == model::UserSource::kKamailio && up->Kamailio && up->Kamailio->UseDomain) {
    out.in.Domain = *stored;
  }
  auto got =
      co_await sourceOf(reg_->parts(), *up)
          ->Lookup(ctx, {.UpstreamID = up->ID, .Username = parts->user, .Domain = out.in.Domain});
  if (base::Is(got.Err, usersource::ErrUserMissing)) {
    // A disabled own user comes with its credential: keep it, so that the registration can
    // be taken off the PBX.
    out.in.Credential = std::move(got.Cred);
    out.err = errUserGone;
    co_return out;
  }
  if (got.Err) {
    out.err = base::Errorf("user: %w", got.Err);
    co_return out;
  }
  out.in.Credential = std::move(got.Cred);
  co_return out;
}

// Returns false at the fifth refusal, with no retry planned: the caller must then drop the
// binding. Otherwise the delay follows the count of failures; at three, leaseBackoff gives 120 s
// and the default jitter makes it 60 to 120 s.
bool Leaser::retryLater(const std::string& key, bool refused) {
  LeaseFailures f = reg_->leases().fail(key, refused);
  if (f.refused >= 5) return false;
  reg_->leases().retry(key, clock_->Now() + jitter(leaseBackoff(f.failed)));
  return true;
}

awaitable<void> Leaser::settle(base::Context ctx, const base::log::Logger& l,
                               const std::string& key, const model::Binding& b,
                               base::Result<int64_t> granted, upstream::LeaseInput in) {
  // Taken after the upstream answered, so the granted time is counted from the answer and not from
  // the request.
  clock::Time now = clock_->Now();
  if (!granted && base::Is(granted.error(), upstream::ErrCredentialsRefused)) {
    reg_->metrics().CountUpstreamAuthFailure(b.UpstreamID);
    if (reg_->allowWarning("auth|" + b.UpstreamID + "|" + b.AOR)) {
      l.Warn("upstream refused the stored credentials", {log::String("aor", b.AOR)});
    }
    if (retryLater(key, true)) co_return;
    l.Warn("managed binding removed: the upstream refused the stored credentials",
           {log::String("aor", b.AOR), log::Int("refusals", 5)});
    // No removal is attempted at the upstream, as it would be made with the credentials just
    // refused.
    co_await drop(ctx, b, false, in);
    co_return;
  }
  if (!granted) {
    l.Warn("lease not renewed", {log::Err(granted.error())});
    retryLater(key, false);
    co_return;
  }
  if (*granted == 0) {
    l.Warn("upstream granted no registration");
    retryLater(key, false);
    co_return;
  }
  // False means that no managed binding holds the lease any more, for instance because it was
  // removed during the exchange. The registration just obtained would then have no owner, so it is
  // taken off again.
  if (!co_await renewed(ctx, b, now, *granted, in)) {
    if (base::Error err = co_await reg_->forwarder()->Unlease(ctx, in)) {
      l.Warn("managed registration not removed at the upstream", {log::Err(err)});
    }
  }
}

awaitable<bool> Leaser::renewed(base::Context ctx, const model::Binding& b, clock::Time now,
                                int64_t granted, const upstream::LeaseInput& in) {
  // The holders are read under the AOR lock and not taken from b, which was copied before the
  // exchange and may be out of date.
  auto u = co_await reg_->aorLocks().lock(aorKey(b.TenantID, b.AOR));
  std::vector<model::Binding> holders;
  const bool perUser = reg_->perUser(in.Upstream);
  if (perUser) {
    holders = reg_->userBindings(in.Upstream, b.AOR);
  } else if (auto cur = reg_->ByKey(b.Key); cur && cur->Managed) {
    holders.push_back(*cur);
  }
  if (holders.empty()) {
    reg_->leases().forget(in.Key);
    co_return false;
  }
  // Scheduled before the bindings are stored, so a failed write does not hold up the next renewal.
  // With 300 s granted, each holder's UpstreamExpires becomes now plus 300 s.
  reg_->leases().schedule(in.Key, reg_->renewAfter(now, granted));
  if (perUser) reg_->keys().setRegistered(in.Key, in.FeatureTags);
  for (auto& h : holders) {
    h.UpstreamExpires = now.Wall() + std::chrono::seconds(granted);
    if (base::Error err = co_await reg_->updateOrCache(ctx, h)) {
      log_.Warn("lease not stored", {log::String("binding", h.Key), log::Err(err)});
    }
  }
  co_return true;
}

awaitable<void> Leaser::drop(base::Context ctx, const model::Binding& b, bool unlease,
                             const upstream::LeaseInput& in) {
  // The upstream's ID is empty if leaseInput failed before filling it in; then the one binding is
  // dropped.
  const bool perUser = !in.Upstream.ID.empty() && reg_->perUser(in.Upstream);
  std::vector<model::Binding> bs =
      perUser ? reg_->userBindings(in.Upstream, b.AOR) : std::vector<model::Binding>{b};
  base::Error err;
  std::string failed;
  {
    auto u = co_await reg_->aorLocks().lock(aorKey(b.TenantID, b.AOR));
    for (const auto& x : bs) {
      if ((err = co_await reg_->removeLocked(ctx, x.Key))) {
        failed = x.Key;
        break;
      }
    }
  }
  // The loop stopped at the first failure, and bindings removed before it stay removed. The lease
  // is kept and retried with back-off, so a later renewal can come back to the rest.
  if (err) {
    log_.Warn("managed binding not removed", {log::String("binding", failed), log::Err(err)});
    LeaseFailures f = reg_->leases().failDrop(in.Key);
    reg_->leases().retry(in.Key, clock_->Now() + jitter(leaseBackoff(f.failed)));
    co_return;
  }
  reg_->leases().forget(in.Key);
  if (perUser) reg_->keys().forgetRegistered(in.Key);
  if (unlease && reg_->forwarder()) {
    if (base::Error e = co_await reg_->forwarder()->Unlease(ctx, in)) {
      log_.Warn("managed registration not removed at the upstream",
                {log::String("binding", b.Key), log::Err(e)});
    }
  }
}

// ---- Purger ----

std::shared_ptr<Purger> NewPurger(std::shared_ptr<Registrar> reg, std::shared_ptr<clock::Clock> clk,
                                  std::optional<base::log::Logger> log, clock::Duration window) {
  return std::make_shared<Purger>(std::move(reg), std::move(clk), log ? *log : log::Default(),
                                  window);
}

awaitable<void> Purger::Run(base::Context ctx) {
  for (;;) {
    co_await PurgeOnce(ctx);
    if (co_await clock::Sleep(ctx, *clock_, 1h)) co_return;
  }
}

awaitable<void> Purger::PurgeOnce(base::Context ctx) {
  // Fixed once for the pass. A binding last registered exactly at the cut-off stays, as the test
  // below is a strict less-than.
  const model::Time cutoff = (clock_->Now() + -window_).Wall();
  std::vector<model::Binding> removed;
  std::map<std::string, int64_t> counts;
  // The managed bindings last registered before the cut-off, in key order, from the cache's
  // index by LastRegisterAt: a pass reads only the silent ones.
  for (const auto& b : reg_->bindingCache().due(Cache::kSilenceDue, model::Time::min(), cutoff)) {
    // The list is a snapshot, so the test is repeated under the lock: a device that registered in
    // the meantime is kept and not counted.
    if (co_await reg_->removeManagedIf(ctx, b.Key, [cutoff](const model::Binding& cur) {
          return cur.LastRegisterAt < cutoff;
        })) {
      ++counts[b.UpstreamID];
      removed.push_back(b);
    }
  }
  for (const auto& [up, n] : counts) {
    log_.Info("silent devices dropped", {log::String("upstream", up), log::Int("bindings", n)});
  }
  reg_->unleaseInBackground(std::move(removed));
}

}  // namespace zuv::registrar

// The REGISTER of an app at a managed upstream: authenticated by the gateway, answered by the
// gateway, and backed by the gateway's own registration at the PBX.

#include <algorithm>

#include "base/fmt.h"
#include "zuv/registrar/refresh.h"
#include "zuv/registrar/register.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::registrar {

namespace log = base::log;
namespace sip = lumek::sip;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

// Rounds down and stops at zero: 59.9 s left gives 59, a time already past gives 0.
int64_t wholeSecondsUntil(model::Time until, model::Time now) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  return std::max<int64_t>(d, 0);
}

}  // namespace

awaitable<void> RegisterHandling::managed(base::Context ctx, const model::Upstream& up,
                                          const UpstreamAOR& a,
                                          std::vector<std::shared_ptr<sip::ContactHeader>> cs) {
  // Taken before authentication, so that a revocation during it, or during the PBX exchange, shows
  // up as a difference in finishManaged. Taken later, an app that had authenticated just before
  // being revoked could still be bound.
  RevocationSnapshot snap;
  {
    auto g = co_await r.revokeMu_.LockShared(base::Background());
    snap = r.revocationsOf(a.upstreamID, a.uri);
  }
  AuthCheck check(*this);
  auto domain = check.federatedDomain(up);
  if (!domain) co_return;
  auto who = co_await check.authenticate(ctx, up, *domain);
  if (!who) co_return;
  upstream::LeaseInput in;
  in.Upstream = up;
  in.AOR = a.uri;
  in.Domain = *domain;
  in.Credential = who->cred;
  bool wildcard = std::ranges::any_of(cs, [](const auto& c) { return c->Address.Wildcard; });
  if (cs.empty()) {
    managedQuery(up, a);
  } else if (wildcard) {
    // Checked before the count, so "*" next to another contact is refused as an invalid wildcard
    // and not as too many contacts.
    co_await managedUnregisterAll(ctx, up, a, cs.size(), in);
  } else if (cs.size() == 1) {
    co_await managedRegister(ctx, up, a, cs.front(), snap, std::move(in));
  } else {
    reply(400, "Too Many Contacts");
  }
}

void RegisterHandling::managedQuery(const model::Upstream& up, const UpstreamAOR& a) {
  auto res = own(200, "OK");
  model::Time now = r.clock_->Now();
  // Lists what the gateway holds, without asking the PBX. The expiry is the one promised to the
  // app, not that of the lease; a stored contact that doesn't parse is left out.
  for (const auto& b : r.byUpstreamAOR(up.TenantID, a.upstreamID, a.uri)) {
    auto c = std::make_shared<sip::ContactHeader>();
    if (sip::ParseUri(b.ContactURI, c->Address)) continue;
    c->Params.Add("expires", std::to_string(wholeSecondsUntil(b.AppExpires, now)));
    res->AppendHeader(c);
  }
  accept(std::move(res));
}

awaitable<void> RegisterHandling::managedUnregisterAll(base::Context ctx, const model::Upstream& up,
                                                       const UpstreamAOR& a, size_t n,
                                                       const upstream::LeaseInput& in) {
  auto expires = headerInt(*req, "Expires");
  // A wildcard is valid only alone and with an Expires header of 0; a missing header is refused
  // like any other value.
  if (n > 1 || !expires || *expires != 0) {
    reply(400, "Invalid Wildcard");
    co_return;
  }
  std::vector<model::Binding> removed;
  {
    auto u = co_await r.aorLocks().lockCtx(ctx, aorKey(up.TenantID, a.uri));
    if (!u) {
      retryLater(u.error());
      co_return;
    }
    for (const auto& b : r.byUpstreamAOR(up.TenantID, a.upstreamID, a.uri)) {
      if (base::Error err = co_await r.removeLocked(ctx, b.Key)) {
        // Released by hand because release takes the PBX lock. A registration takes the PBX lock
        // first and this one second, so the opposite order could deadlock.
        u->unlock();
        removeFailed(b.Key, err);
        // Those removed before the failure are gone from the gateway: release them too.
        co_await release(ctx, std::move(removed), in);
        co_return;
      }
      r.leases_.forget(b.Key);
      removed.push_back(b);
    }
  }
  // Answered once the gateway has dropped the bindings: the app doesn't wait for the PBX, which
  // may take up to 20 s.
  accept(own(200, "OK"));
  co_await release(ctx, std::move(removed), in);
}

// Reads the state under the AOR lock, leases at the PBX without it, then lets finishManaged take
// it again and check that nothing moved. The AOR thus stays usable while the PBX is slow.
awaitable<void> RegisterHandling::managedRegister(base::Context ctx, const model::Upstream& up,
                                                  const UpstreamAOR& a,
                                                  std::shared_ptr<sip::ContactHeader> c,
                                                  RevocationSnapshot snap,
                                                  upstream::LeaseInput in) {
  Registration p;
  uint64_t version = 0;
  std::optional<model::Binding> existing;
  {
    auto u = co_await r.aorLocks().lock(aorKey(up.TenantID, a.uri));
    if (!co_await newRegistration(ctx, p, up, a, c)) co_return;
    // Kept to be compared after the PBX answered; a difference means the decisions in p are out of
    // date.
    version = p.version.value;
    existing = r.ByKey(p.key);
  }
  // A push query is answered without a lease or a binding. With an expiry of 0 it is still an
  // unregister and goes on below.
  if (p.params.Query && p.hasPush && p.requested != 0) {
    answerKeyRequest(p);
    co_return;
  }
  // The per-device key and tags; in per-user mode userLease replaces both with the user's.
  in.Key = p.key;
  in.FeatureTags = featureTags(c->Params);
  if (p.requested == 0) {
    co_await managedUnregister(ctx, p, in);
    co_return;
  }
  bool orphan = false;
  {
    auto pbx = co_await r.pbxLocks().lockCtx(ctx, aorKey(up.TenantID, a.uri));
    if (!pbx) {
      retryLater(pbx.error());
      co_return;
    }
    orphan = co_await leaseAndKeep(ctx, up, p, existing, version, in, snap);
  }
  // The PBX holds a registration that no binding stands for. It can be released only here, after
  // the block above let go of the PBX lock, because releaseUser takes that lock itself. The
  // placeholder carries just the fields the release reads.
  if (orphan) {
    model::Binding placeholder;
    placeholder.Key = p.key;
    placeholder.AOR = a.uri;
    placeholder.FeatureTags = in.FeatureTags;
    co_await release(ctx, {placeholder}, in);
  }
  if (p.evicted) co_await release(ctx, {*p.evicts}, in);
}

// Called with the PBX lock held. Returns true if the caller must release what the PBX now holds.
// in is changed in place, so that key and tags match the lease actually made.
awaitable<bool> RegisterHandling::leaseAndKeep(base::Context ctx, const model::Upstream& up,
                                               Registration& p,
                                               const std::optional<model::Binding>& existing,
                                               uint64_t version, upstream::LeaseInput& in,
                                               RevocationSnapshot snap) {
  CurrentLease cur;
  if (r.perUser(up)) {
    auto got = co_await userLease(ctx, up, p, in);
    if (!got) {
      retryLater(got.error());
      co_return false;
    }
    cur = std::move(*got);
  } else if (existing && existing->Managed) {
    // Without an earlier managed binding cur stays empty, which forces a lease.
    cur = CurrentLease{existing->UpstreamExpires, existing->FeatureTags};
  }
  p.leaseKey = in.Key;
  auto leased = co_await leaseUnlessCurrent(ctx, p, in, cur);
  if (!leased) co_return false;
  // Taken after the PBX answered, so a slow PBX doesn't hold up a revocation, and kept until the
  // binding is stored, so no revocation slips in between the comparison and the store.
  auto g = co_await r.revokeMu_.LockShared(base::Background());
  co_return co_await finishManaged(ctx, p, version, leased->granted, leased->leased, snap);
}

// Works out the shared key, the tags the user should have with this device, and what the PBX has
// now. The tags go to in, the present state is returned.
awaitable<base::Result<CurrentLease>> RegisterHandling::userLease(base::Context ctx,
                                                                  const model::Upstream& up,
                                                                  const Registration& p,
                                                                  upstream::LeaseInput& in) {
  auto key = co_await r.userKey(ctx, up, p.aor.uri);
  if (!key) co_return base::Unexpected(key.error());
  in.Key = *key;
  auto others = r.userBindings(up, p.aor.uri);
  // This device's stored binding is left out because the request replaces its tags. If it is the
  // only one, latest keeps its default value and the lease is made anew.
  std::erase_if(others, [&](const model::Binding& b) { return b.Key == p.key; });
  model::Time latest{};
  std::vector<std::string> texts{in.FeatureTags};
  for (const auto& b : others) {
    latest = std::max(latest, b.UpstreamExpires);
    texts.push_back(b.FeatureTags);
  }
  in.FeatureTags = unionTags(texts);
  CurrentLease cur;
  // Without recorded tags nothing is known to be registered, so the state stays empty and a lease
  // follows, even if other bindings have time left.
  if (auto tags = r.aorKeys_.registered(*key)) cur = CurrentLease{latest, *tags};
  co_return cur;
}

awaitable<std::optional<LeaseOutcome>> RegisterHandling::leaseUnlessCurrent(
    base::Context ctx, Registration& p, upstream::LeaseInput& in, const CurrentLease& cur) {
  model::Time now = r.clock_->Now();
  // A registration with at least a second left counts as current.
  if (cur.expires && now + 1s <= *cur.expires && cur.tags == in.FeatureTags) {
    // The PBX isn't contacted: with 120.5 s left and equal tags, 120 s count as granted. The false
    // tells the later steps that no new registration was made, so a failure must not release this
    // one by itself.
    co_return LeaseOutcome{wholeSecondsUntil(*cur.expires, now), false};
  }
  in.Expires = p.forwarded;
  auto granted = co_await r.lease(ctx, log, in);
  if (!granted) {
    leaseFailed(p, granted.error());
    co_return std::nullopt;
  }
  // Recorded only after the grant, so the next comparison is with tags the PBX accepted.
  if (r.perUser(p.up)) r.aorKeys_.setRegistered(in.Key, in.FeatureTags);
  co_return LeaseOutcome{*granted, true};
}

// Answers the app in each case, so the caller just stops. The app gets 502 and not the PBX's own
// status, which would read as a verdict on the app's login: a 403 there becomes the warning
// "upstream answered 403".
void RegisterHandling::leaseFailed(const Registration& p, const base::Error& err) {
  auto badGateway = [&](std::string warning) {
    r.metrics_.CountRegistration("upstream_error");
    auto res = own(502, "Bad Gateway");
    res->AppendHeader(sip::NewHeader("Warning", "399 zuv \"" + warning + "\""));
    respond(std::move(res));
  };
  if (const auto* rej = base::As<upstream::RejectedError>(err)) {
    log.Warn("upstream rejected the registration",
             {log::String("upstream", p.up.ID), log::Int("status", rej->Status)});
    badGateway(base::Sprintf("upstream answered %d", rej->Status));
    return;
  }
  if (base::Is(err, upstream::ErrCredentialsRefused)) {
    r.metrics_.CountUpstreamAuthFailure(p.up.ID);
    // The metric counts each refusal, while the log is limited per upstream and AOR, as an app may
    // retry often.
    if (r.warns_.allow("auth|" + p.up.ID + "|" + p.aor.uri)) {
      log.Warn("upstream refused the stored credentials",
               {log::String("upstream", p.up.ID), log::String("aor", p.aor.uri)});
    }
    badGateway("upstream refused the stored credentials");
    return;
  }
  upstreamFailed(err);
}

// Decides under the AOR lock whether the binding is kept. The early exits return leased: a
// registration just made must be released, one that was reused is left alone.
awaitable<bool> RegisterHandling::finishManaged(base::Context ctx, Registration& p,
                                                uint64_t version, int64_t granted, bool leased,
                                                RevocationSnapshot snap) {
  auto u = co_await r.aorLocks().lockCtx(ctx, aorKey(p.up.TenantID, p.aor.uri));
  if (!u) {
    retryLater(u.error());
    co_return leased;
  }
  if (r.bindingCache().versionNow(p.up.TenantID, p.aor.uri, p.version) != version) {
    retryLater(base::Error::New("the AOR changed while the PBX answered"));
    co_return leased;
  }
  if (r.revocationsOf(p.aor.upstreamID, p.aor.uri) == snap) {
    // A grant of 0 leaves no registration at the PBX, so nothing is bound and nothing has to be
    // released.
    if (granted > 0) co_return co_await keepManaged(ctx, p, granted, leased);
    co_await notKept(ctx, p, own(200, "OK"));
    co_return false;
  }
  log.Info("user revoked during the registration",
           {log::String("upstream", p.up.ID), log::String("binding", p.key)});
  r.metrics_.CountRegistration("rejected");
  respond(own(403, "Forbidden"));
  co_return leased;
}

awaitable<bool> RegisterHandling::keepManaged(base::Context ctx, Registration& p, int64_t granted,
                                              bool leased) {
  // The app's expiry is separate from the PBX's, since the gateway renews the lease itself.
  // Requested 600 and forwarded 3600 give the app 600, whatever was granted.
  const int64_t appExpiry = std::min(p.forwarded, p.requested);
  model::Binding b = newBinding(p, granted, appExpiry);
  b.Managed = true;
  b.FeatureTags = featureTags(p.contactParams);
  {
    // The write goes on even if the request is cancelled, for at most 5 s; stopping midway would
    // leave it unclear whether the binding was stored.
    auto [wctx, cancel] = clock::WithTimeout(base::WithoutCancel(ctx), *r.clock_, 5s);
    // The flow's user name (or the bearer marker) is recorded with the binding.
    Cache::DigestChange d =
        bearer ? Cache::DigestChange{Cache::DigestChange::kSet, std::string(kBearerMarker)}
               : digestChange();
    if (base::Error err = co_await r.putRegistered(wctx, b, std::move(d))) {
      // Nothing is scheduled. The caller releases what the PBX may hold under the lease key
      // for no binding: the registration just made, or the earlier one whose binding left
      // the cache with its app or upstream.
      notStored(p, err);
      co_return leased || !r.ByKey(b.Key);
    }
  }
  // A reused lease keeps the schedule it already has.
  if (leased) {
    r.leases_.schedule(p.leaseKey, r.renewAfter(clock::Time::FromWall(b.LastRegisterAt), granted));
  }
  auto res = own(200, "OK");
  bool refreshOn =
      p.app ? p.app->ManagedRefreshPushOr(r.refreshPushDefault_) : r.refreshPushDefault_;
  // A lead of -1 stands for refresh off. Otherwise it is at most half the app's expiry: 600 s with
  // a refresh lead of 120 s gives 120, but 100 s gives 50.
  int64_t lead = -1;
  if (refreshOn) {
    lead = std::min<int64_t>(
        appExpiry / 2, std::chrono::duration_cast<std::chrono::seconds>(refreshLead(b)).count());
  }
  if (std::string fc = featureCaps(p, lead); !fc.empty()) {
    res->AppendHeader(sip::NewHeader("Feature-Caps", fc));
  }
  // Reports the app's expiry, not the granted one, which the app has no use for.
  setExpires(*res, *p.sent, appExpiry, p.sent->Address);
  for (const auto& id : r.hooks_.CallStatus(b)) {
    res->AppendHeader(sip::NewHeader("X-Zuv-Call-Status", id + ";ended"));
  }
  log.Info("registered", {log::String("binding", b.Key), log::String("aor", b.AOR),
                          log::String("platform", model::String(b.Platform)),
                          log::Int("granted", granted), log::String("mode", "managed")});
  // Comes only after the new binding is stored, so a failed store doesn't cost the older device
  // its place.
  co_await dropEvicted(ctx, p);
  accept(std::move(res));
  r.hooks_.Registered(b);
  dropReinstalled(b);
  co_return false;
}

// Promises the expiry a registration would get but stores nothing, hence the lead of 0.
void RegisterHandling::answerKeyRequest(const Registration& p) {
  auto res = own(200, "OK");
  if (std::string fc = featureCaps(p, 0); !fc.empty()) {
    res->AppendHeader(sip::NewHeader("Feature-Caps", fc));
  }
  setExpires(*res, *p.sent, std::min(p.forwarded, p.requested), p.sent->Address);
  log.Info(
      "push capability query answered",
      {log::String("aor", p.aor.uri), log::String("provider", model::String(p.params.Provider))});
  accept(std::move(res));
}

awaitable<void> RegisterHandling::managedUnregister(base::Context ctx, Registration& p,
                                                    const upstream::LeaseInput& in) {
  std::optional<model::Binding> cur;
  {
    auto u = co_await r.aorLocks().lockCtx(ctx, aorKey(p.up.TenantID, p.aor.uri));
    if (!u) {
      retryLater(u.error());
      co_return;
    }
    // Read before the removal, because the release needs the binding's tags and it can't be looked
    // up afterwards.
    cur = r.ByKey(p.key);
    if (base::Error err = co_await r.removeLocked(ctx, p.key)) {
      u->unlock();
      removeFailed(p.key, err);
      co_return;
    }
  }
  model::Binding b;
  if (cur) {
    b = *cur;
  } else {
    b.Key = p.key;
    b.AOR = p.aor.uri;
    b.FeatureTags = in.FeatureTags;
  }
  r.leases_.forget(p.key);
  auto res = own(200, "OK");
  setExpires(*res, *p.sent, 0, p.sent->Address);
  accept(std::move(res));
  // Runs after the answer and outside the AOR lock, as release waits for the PBX lock.
  co_await release(ctx, {b}, in);
}

awaitable<void> RegisterHandling::release(base::Context, std::vector<model::Binding> bs,
                                          const upstream::LeaseInput& in) {
  // Needed in per-user mode, where releaseUser doesn't look at the list: with an empty one it
  // could still unregister the user.
  if (bs.empty()) co_return;
  // Detached from the request; ended by the registrar's stop.
  auto [ctx, cancel] = clock::WithTimeout(r.life_.ctx(), *r.clock_, 20s);
  co_await r.releaseUser(ctx, in.Upstream, in.AOR, std::move(bs), in.Credential);
}

}  // namespace zuv::registrar

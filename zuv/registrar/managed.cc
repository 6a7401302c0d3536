// Managed upstreams: the app's REGISTER is answered by the gateway, which authenticates the
// app and holds registrations of its own at the PBX (leases), per user or per device; the
// release of those registrations after bindings left; and user revocation.

#include <algorithm>
#include <set>

#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "zuv/registrar/refresh.h"
#include "zuv/registrar/register.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/store/store.h"

namespace zuv::registrar {

namespace log = base::log;
namespace sip = lumek::sip;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// ---- per-user registrations ----

std::optional<AORParts> aorUser(std::string_view aor) {
  sip::Uri u;
  // A URI that doesn't parse and a user part with a broken escape both give nullopt. The callers
  // then go on without a user: no lease domain, revocation counts of zero, no release.
  if (sip::ParseUri(aor, u)) return std::nullopt;
  auto user = base::PathUnescape(u.User);
  if (!user) return std::nullopt;
  // The host takes the canonical form that revocationKey gives its domain, and the user is
  // unescaped, so one user written in two ways still yields the same key.
  return AORParts{std::move(*user), model::CanonicalHost(u.Host)};
}

// Merges tag lists split at ';', keeping the first spelling of a name and comparing names without
// case: "+a=1;video" and "+A=2;audio" give "+a=1;video;audio". The value of a repeated name is
// dropped, so the order of the texts matters.
std::string unionTags(const std::vector<std::string>& texts) {
  std::set<std::string> seen;
  std::string out;
  for (const auto& t : texts) {
    // With "a;b", pos runs 0, 2, 4 and the loop ends. The step past the end is what stops it; an
    // empty text gives one empty piece, which is skipped.
    for (size_t pos = 0; pos <= t.size();) {
      size_t end = t.find(';', pos);
      if (end == std::string::npos) end = t.size();
      std::string_view piece(t.data() + pos, end - pos);
      pos = end + 1;
      if (piece.empty()) continue;
      std::string name(piece.substr(0, piece.find('=')));
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!seen.insert(name).second) continue;
      if (!out.empty()) out += ';';
      out += piece;
    }
  }
  return out;
}

std::string userTags(const std::vector<model::Binding>& bs) {
  std::vector<std::string> texts;
  for (const auto& b : bs) texts.push_back(b.FeatureTags);
  return unionTags(texts);
}

// Decides what a lease stands for: true means one PBX registration shared by the user's devices,
// false one for each binding. Key, tags and release all follow from it.
bool Registrar::perUser(const model::Upstream& up) const {
  return up.RegistrationOr(registrationDefault_) == model::ManagedRegistration::kPerUser;
}

// An AOR may also hold unmanaged bindings or those of another upstream. They have no part in this
// upstream's shared registration, so counting them would keep it alive after its last device left.
std::vector<model::Binding> Registrar::userBindings(const model::Upstream& up,
                                                    std::string_view aor) const {
  auto bs = ByAOR(up.TenantID, aor);
  std::erase_if(bs, [&](const model::Binding& b) { return !b.Managed || b.UpstreamID != up.ID; });
  return bs;
}

awaitable<base::Result<std::string>> Registrar::userKey(base::Context ctx,
                                                        const model::Upstream& up,
                                                        std::string_view aor) {
  co_return co_await perUserKey(ctx, *store_, vault_, aorKeys_, up, aor);
}

awaitable<base::Result<std::string>> Registrar::leaseKey(base::Context ctx,
                                                         const model::Upstream& up,
                                                         const model::Binding& b) {
  // A per-device lease goes by the binding's own key, which needs no lookup and can't fail; the
  // shared key can, and its error reaches the caller.
  if (!perUser(up)) co_return b.Key;
  co_return co_await userKey(ctx, up, b.AOR);
}

// Key and tags must describe the same thing: the whole user in per-user mode, otherwise this one
// binding.
awaitable<base::Result<Registrar::LeaseTarget>> Registrar::leaseFor(base::Context ctx,
                                                                    const model::Upstream& up,
                                                                    const model::Binding& b) {
  auto key = co_await leaseKey(ctx, up, b);
  if (!key) co_return base::Unexpected(key.error());
  // A user may have very many devices: their tags are read without copying their bindings.
  std::string tags = b.FeatureTags;
  if (perUser(up)) tags = unionTags(bs_->bindings().managedTags(up.TenantID, b.AOR, up.ID));
  co_return LeaseTarget{std::move(*key), std::move(tags)};
}

// Empty unless the upstream is a Kamailio one that uses domains. A host that storedDomain refuses
// also gives the empty string, so the caller can't tell the two apart.
std::string Registrar::leaseDomain(const model::Upstream& up, std::string_view aor) const {
  auto parts = aorUser(aor);
  if (!parts || up.UserSource != model::UserSource::kKamailio || !up.Kamailio ||
      !up.Kamailio->UseDomain) {
    return "";
  }
  auto d = storedDomain(parts_, up, parts->host);
  return d ? *d : "";
}

// Gives up at the PBX what the removed bindings held. Per user, the shared registration goes only
// with the last device, and is renewed if the tags changed; per device, each key is released and
// the other contacts are renewed. Failures are logged and not returned, as the bindings are
// already gone here.
awaitable<void> Registrar::releaseUser(base::Context ctx, const model::Upstream& up,
                                       std::string aor, std::vector<model::Binding> bs,
                                       usersource::Credential cred) {
  // Held to the end, PBX exchange included. managedRegister leases under the same lock, so an
  // unregister can't overtake a new registration of the same user and take it away.
  auto pbx = co_await pbxLocks_.lockCtx(ctx, aorKey(up.TenantID, aor));
  if (!pbx) {
    log_.Warn("removed registration left at the upstream",
              {log::String("aor", aor), log::Err(pbx.error())});
    co_return;
  }
  std::string domain = leaseDomain(up, aor);
  if (perUser(up)) {
    auto key = co_await userKey(ctx, up, aor);
    if (!key) {
      log_.Warn("removed registration left at the upstream",
                {log::String("aor", aor), log::Err(key.error())});
      co_return;
    }
    // Read under the lock and not taken from bs, so a device that registered in the meantime keeps
    // the shared registration.
    auto remaining = userBindings(up, aor);
    std::string registered = aorKeys_.registered(*key).value_or("");
    if (!remaining.empty()) {
      // If "audio;video" is registered and the video device left, the rest give "audio" and the
      // PBX must be told. One binding is enough, since the user's bindings share one lease key.
      if (userTags(remaining) != registered) renewNow({remaining.front()});
      co_return;
    }
    // Schedule and recorded tags go before the PBX is asked, so no renewal stays planned even if
    // Unlease fails. The tags were copied above because the unregister still needs them.
    leases_.forget(*key);
    aorKeys_.forgetRegistered(*key);
    if (!fwd_) co_return;
    upstream::LeaseInput in{.Upstream = up,
                            .Key = *key,
                            .AOR = aor,
                            .Domain = domain,
                            .FeatureTags = registered,
                            .Credential = cred};
    if (base::Error err = co_await fwd_->Unlease(ctx, std::move(in))) {
      log_.Warn("removed registration left at the upstream",
                {log::String("aor", aor), log::Err(err)});
    }
    co_return;
  }
  std::vector<std::string> gone;
  for (const auto& b : bs) {
    auto cur = ByKey(b.Key);
    // The device has registered again under the same key: its lease is live and must be neither
    // released nor listed as gone.
    if (cur && cur->Managed) continue;
    if (fwd_) {
      upstream::LeaseInput in{.Upstream = up,
                              .Key = b.Key,
                              .AOR = aor,
                              .Domain = domain,
                              .FeatureTags = b.FeatureTags,
                              .Credential = cred};
      if (base::Error err = co_await fwd_->Unlease(ctx, std::move(in))) {
        log_.Warn("removed registration left at the upstream",
                  {log::String("binding", b.Key), log::Err(err)});
      }
    }
    // Listed even if Unlease failed, so the released keys stay out of the renewal that follows.
    gone.push_back(b.Key);
  }
  restoreContacts(up.TenantID, aor, gone);
}

void Registrar::restoreContacts(std::string_view tenantID, std::string_view aor,
                                const std::vector<std::string>& keys) {
  auto bs = ByAOR(tenantID, aor);
  std::erase_if(bs, [&](const model::Binding& b) {
    return !b.Managed || std::ranges::find(keys, b.Key) != keys.end();
  });
  if (!bs.empty()) renewNow(std::move(bs));
}

void Registrar::renewNow(std::vector<model::Binding> bs) {
  // Only a weak reference is kept: without a published renewer, or once it is gone, the request is
  // dropped and the registrar doesn't keep it alive.
  if (auto l = leaser_.load().lock()) l->renewNow(std::move(bs));
}

void Registrar::publishRenewer(std::shared_ptr<Renewer> r) { leaser_.store(std::move(r)); }

// ---- one lease at the PBX ----

awaitable<base::Result<int64_t>> Registrar::lease(base::Context ctx, const base::log::Logger& l,
                                                  upstream::LeaseInput in) {
  // Not moved, because a second attempt may need the input again.
  auto granted = co_await fwd_->Lease(ctx, in);
  if (granted) co_return granted;
  const base::Error& err = granted.error();
  const std::string upID = in.Upstream.ID;
  // Asking again with the same credential would end the same way, so the error is returned. The
  // warning is limited per upstream, not per user.
  if (base::Is(err, upstream::ErrNoRealmChallenge)) {
    if (warns_.allow("realm|" + upID)) {
      l.Warn("upstream challenge doesn't match the ha1 realm", {log::String("upstream", upID)});
    }
    co_return granted;
  }
  const auto* brief = base::As<upstream::IntervalTooBriefError>(err);
  // A retry helps only if the PBX wants more than was asked: with 300 sent and a minimum of 300 it
  // would repeat the same request.
  if (!brief || brief->MinExpires <= in.Expires) co_return granted;
  learnMinExpires(upID, brief->MinExpires);
  if (warns_.allow("423|" + upID)) {
    l.Warn("upstream minimum expiry is above max_expires",
           {log::String("upstream", upID), log::Int("max_expires", in.Upstream.MaxExpires),
            log::Int("min_expires", brief->MinExpires)});
  }
  // The retry asks for no less than the first attempt. There is just one; a second refusal goes to
  // the caller, and the learnt minimum stays for later use.
  in.Expires = std::max(in.Expires, minExpires(upID));
  co_return co_await fwd_->Lease(ctx, std::move(in));
}

// Renews from two fifths of the grant on, plus up to a tenth scaled by the jitter, which spreads
// leases granted together. For 300 s and a jitter of 0.5: 120 s + 15 s, so t + 135 s.
clock::Time Registrar::renewAfter(clock::Time t, int64_t g) const {
  auto first = std::chrono::nanoseconds(std::chrono::seconds(g)) * 2 / 5;
  double tenth =
      static_cast<double>(std::chrono::nanoseconds(std::chrono::seconds(g)).count()) / 10;
  auto second = std::chrono::nanoseconds(static_cast<int64_t>(tenth * renewJitter_()));
  return t + first + second;
}

// ---- revocation ----

std::string revocationKey(std::string_view upstreamID, std::string_view username,
                          std::string_view domain) {
  // The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise give the
  // same key. An empty domain makes the key that stands for the user in every domain.
  std::string k(upstreamID);
  k += '\0';
  k += username;
  k += '\0';
  k += model::CanonicalHost(domain);
  return k;
}

// Returns the counters for the user in this domain and in every domain. Two snapshots that differ
// mean a revocation came between them: one without a domain turns {0, 0} into {0, 1}. Callers hold
// revokeMu_, at least shared.
std::pair<uint64_t, uint64_t> Registrar::revocationsOf(std::string_view upstreamID,
                                                       std::string_view aor) const {
  auto parts = aorUser(aor);
  if (!parts) return {0, 0};
  auto gen = [&](const std::string& k) {
    // Looked up with find, as operator[] would insert and change the map under a shared lock.
    auto it = revoked_.find(k);
    return it == revoked_.end() ? uint64_t{0} : it->second;
  };
  return {gen(revocationKey(upstreamID, parts->user, parts->host)),
          gen(revocationKey(upstreamID, parts->user, ""))};
}

// Finds the upstream and the credential needed to unregister a user at the PBX. On nullopt the
// registration there is left to run out, and the reason is logged.
awaitable<std::optional<Registrar::CredentialOf>> Registrar::unleaseCredential(
    base::Context ctx, std::string upstreamID, std::string username, std::string domain) {
  auto up = co_await store_->GetUpstreamByID(ctx, upstreamID);
  if (!up) {
    log_.Warn("removed registrations left at the upstream",
              {log::String("upstream", upstreamID), log::Err(up.error())});
    co_return std::nullopt;
  }
  usersource::LookupResult got;
  if (!domain.empty()) {
    auto d = storedDomain(parts_, *up, model::CanonicalHost(domain));
    if (!d) {
      // A domain that can't be mapped skips the lookup and ends in the warning below, like a
      // failed lookup.
      got.Err = d.error();
    } else {
      domain = *d;
    }
  }
  if (!got.Err) {
    got =
        co_await sourceOf(parts_, *up)
            ->Lookup(
                ctx,
                {.UpstreamID = upstreamID, .Username = username, .Domain = domain, .Fresh = true});
  }
  // A user missing from the source is accepted if a credential still came with the answer: a
  // deleted user's registration can then be released too.
  if ((!got.Err || base::Is(got.Err, usersource::ErrUserMissing)) && got.Cred.Set()) {
    co_return CredentialOf{std::move(*up), std::move(got.Cred)};
  }
  if (warns_.allow("unlease|" + upstreamID)) {
    log_.Warn("removed registrations left at the upstream",
              {log::String("upstream", upstreamID), log::Err(got.Err)});
  }
  co_return std::nullopt;
}

// Groups by AOR because releaseUser locks and renews one AOR at a time. The separate list keeps
// the order of first appearance, which the map would replace by sorting.
awaitable<void> Registrar::unlease(base::Context ctx, const model::Upstream& up,
                                   std::vector<model::Binding> bs, usersource::Credential cred) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<model::Binding>> byAOR;
  for (auto& b : bs) {
    // Must come before the next line, which moves b away.
    if (!byAOR.contains(b.AOR)) order.push_back(b.AOR);
    byAOR[b.AOR].push_back(std::move(b));
  }
  for (const auto& aor : order) co_await releaseUser(ctx, up, aor, std::move(byAOR[aor]), cred);
}

awaitable<void> Registrar::unleaseAll(std::string upstreamID, std::string username,
                                      std::string domain, std::vector<model::Binding> bs) {
  // One limit of 20 s covers the credential lookup and the releases of all the given bindings
  // together.
  auto [ctx, cancel] = clock::WithTimeout(life_.ctx(), *clock_, 20s);
  auto found = co_await unleaseCredential(ctx, upstreamID, username, domain);
  if (found) co_await unlease(ctx, found->up, std::move(bs), std::move(found->cred));
}

void Registrar::unleaseInBackground(std::vector<model::Binding> bs) {
  if (bs.empty() || !fwd_) return;
  Registrar* self = this;
  // The task's own context is unused: unleaseAll takes its limit from life_.
  background([self, bs = std::move(bs)](base::Context) -> awaitable<void> {
    co_await self->unleasePurged(bs);
  });
}

// Groups by upstream, user and host so that each user's credential is looked up once, however many
// devices were purged. An AOR without a readable user is skipped, as no credential could be found
// for it.
awaitable<void> Registrar::unleasePurged(std::vector<model::Binding> bs) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<model::Binding>> groups;
  for (auto& b : bs) {
    auto parts = aorUser(b.AOR);
    if (!parts) continue;
    groups[{b.UpstreamID, parts->user, parts->host}].push_back(std::move(b));
  }
  // One user after the other, each with its own 20 s: three users at a silent PBX can take about a
  // minute.
  for (auto& [k, group] : groups) {
    co_await unleaseAll(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::move(group));
  }
}

// Fills in upstream and credential where they are found. A revocation without them still removes
// bindings from the gateway; just the release at the PBX is left out.
awaitable<void> Registrar::lookUp(base::Context ctx, std::vector<UserRevocation>& revs) {
  if (!fwd_) co_return;
  for (auto& r : revs) {
    auto [c, cancel] = clock::WithTimeout(ctx, *clock_, 20s);
    if (auto found = co_await unleaseCredential(c, r.upstreamID, r.username, r.domain)) {
      r.up = std::move(found->up);
      r.cred = std::move(found->cred);
      r.credFound = true;
    }
  }
}

// Works in three steps: raise the counters, remove the covered bindings one AOR lock at a time,
// then release them at the PBX in the background. The result counts bindings removed here, not
// releases that succeeded.
awaitable<size_t> Registrar::removeRevoked(base::Context ctx, std::vector<UserRevocation> revs) {
  std::map<std::string, size_t> index;
  {
    // Only the counters change under the write lock: a managed REGISTER that compared its
    // snapshot before has stored its binding (it holds the read lock until then), and one
    // that compares later answers 403. The removals below then need no gateway-wide lock; a
    // binding registered just after the revocation, judged by authentication alone, may go
    // too.
    auto g = co_await revokeMu_.Lock(base::Background());
    for (size_t i = 0; i < revs.size(); ++i) {
      std::string k = revocationKey(revs[i].upstreamID, revs[i].username, revs[i].domain);
      ++revoked_[k];
      index[k] = i;
    }
  }
  // The key with the domain is tried first, then the one for every domain: revoking alice without
  // a domain covers her at host a and at host b. The pointer leads into revs, which must not grow
  // while it is used.
  auto covering = [&](const model::Binding& b) -> UserRevocation* {
    if (!b.Managed) return nullptr;
    auto parts = aorUser(b.AOR);
    if (!parts) return nullptr;
    auto it = index.find(revocationKey(b.UpstreamID, parts->user, parts->host));
    if (it == index.end()) it = index.find(revocationKey(b.UpstreamID, parts->user, ""));
    return it == index.end() ? nullptr : &revs[it->second];
  };
  size_t n = 0;
  for (const auto& b : Bindings()) {
    UserRevocation* r = covering(b);
    if (!r) continue;
    base::Error err;
    {
      auto u = co_await aorLocks().lock(aorKey(b.TenantID, b.AOR));
      // Bindings() was read without this lock, so the binding may have gone or changed since. It
      // is removed only if the same revocation still covers it.
      auto cur = ByKey(b.Key);
      if (!cur || covering(*cur) != r) continue;
      err = co_await removeLocked(ctx, b.Key);
    }
    if (err) {
      log_.Warn("managed binding not revoked; the lease drops it",
                {log::String("binding", b.Key), log::Err(err)});
      continue;
    }
    // Ends the per-device schedule. A shared per-user lease has another key and is forgotten in
    // releaseUser, once no device is left.
    leases_.forget(b.Key);
    r->removed.push_back(b);
    ++n;
  }
  Registrar* self = this;
  for (auto& r : revs) {
    if (r.removed.empty() || !r.credFound) continue;
    // r is copied into the task, since revs ends with this coroutine while the release may still
    // be running.
    background([self, r](base::Context base) -> awaitable<void> {
      auto [c, cancel] = clock::WithTimeout(base, *self->clock_, 20s);
      co_await self->unlease(c, r.up, r.removed, r.cred);
    });
  }
  co_return n;
}

awaitable<size_t> Registrar::RevokeUser(base::Context ctx, std::string upstreamID,
                                        std::string username, std::string domain) {
  std::vector<UserRevocation> revs(1);
  revs[0].upstreamID = std::move(upstreamID);
  revs[0].username = std::move(username);
  revs[0].domain = std::move(domain);
  // The counters rise only after this lookup. A device that registers while it runs is bound first
  // and then found by the removal.
  co_await lookUp(ctx, revs);
  co_return co_await removeRevoked(ctx, std::move(revs));
}

// Looks the credentials up ahead, so that Revoke later needs no further lookup. The domain stays
// empty, which makes each entry cover the user in every domain.
awaitable<Revocation> Registrar::PrepareRevocation(base::Context ctx,
                                                   std::vector<model::User> users) {
  Revocation out;
  for (auto& u : users) {
    UserRevocation r;
    r.upstreamID = u.UpstreamID;
    r.username = u.Username;
    out.revs.push_back(std::move(r));
  }
  co_await lookUp(ctx, out.revs);
  co_return out;
}

awaitable<size_t> Registrar::Revoke(base::Context ctx, Revocation r) {
  // Nothing to revoke, so the write lock isn't taken and managed REGISTERs aren't held up.
  if (r.revs.empty()) co_return 0;
  co_return co_await removeRevoked(ctx, std::move(r.revs));
}

awaitable<size_t> Registrar::RevokeUsers(base::Context ctx, std::vector<model::User> users) {
  if (users.empty()) co_return 0;
  auto r = co_await PrepareRevocation(ctx, std::move(users));
  co_return co_await removeRevoked(ctx, std::move(r.revs));
}

}  // namespace zuv::registrar

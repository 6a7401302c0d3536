// One Contact of an app's REGISTER to a passthrough upstream: the plan (push parameters,
// expiry, app, binding identity, the Contact it replaces, the binding it evicts), the relay to
// the PBX, and on the PBX's 2xx the binding and the answer to the app.

#include <algorithm>
#include <array>
#include <charconv>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/random.h"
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

namespace {

// Accepts white space around the number and one leading plus sign, but the rest must be digits to
// the very end. " +60 " gives 60, while "60s", "-1", "+" and a value too large for int64 give
// nullopt, so callers treat a malformed number like a missing one.
std::optional<int64_t> nonNegative(std::string_view v) {
  v = base::TrimSpace(v);
  // from_chars takes no plus sign, so it is cut off first; "+-5" still fails, on the n < 0 test.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The first match wins. A parameter present without a value gives an empty text, not nullopt. The
// result is a view into ps, which has to outlive it.
std::optional<std::string_view> paramFold(const sip::HeaderParams& ps, std::string_view name) {
  for (const auto& kv : ps) {
    if (base::EqualFold(kv.K, name)) return kv.V;
  }
  return std::nullopt;
}

// An unknown instance conflicts with nothing: "a" against "b" is a conflict, "a" against "" is
// not. Clients that send no instance can so still be matched by their Contact.
bool instancesConflict(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && a != b;
}

const std::string& contactText(const Registration& p) { return p.contactURI; }

// A new binding key and PURR, each 16 bytes of the secure random source in unpadded URL-safe
// base64 (the form of NewID and NewPURR), from one read of the source: a read costs as much
// as the rest of a new device's plan.
Identified freshIdentity() {
  std::array<uint8_t, 32> b;
  base::RandomBytes(b);
  const auto& enc = base::base64::RawURLEncoding;
  // The two halves of the 32 bytes don't overlap, so the PURR reveals nothing of the key. The
  // empty third field tells newRegistration that no earlier Contact is stored and there is nothing
  // to replace.
  return Identified{enc.EncodeToString(std::span(b).first(16)),
                    enc.EncodeToString(std::span(b).last(16)), ""};
}

}  // namespace

// ---- binding identity, eviction and Contact expiry ----

Identified identity(const Registrar& r, std::string_view tenantID, std::string_view upstreamID,
                    std::string_view aor, std::string_view instance, const pn::Params& params,
                    std::string_view contact) {
  return identity(r.byUpstreamAOR(tenantID, upstreamID, aor), instance, params, contact);
}

// Finds the binding that this REGISTER renews, trying the strongest evidence first: call token,
// remote token, instance, then the exact Contact text. A hit keeps the binding's key and PURR and
// returns its stored Contact, so a device whose network address changed but whose token did not is
// renewed rather than added. Without a hit the device counts as new.
Identified identity(std::span<const model::Binding> bs, std::string_view instance,
                    const pn::Params& params, std::string_view contact) {
  auto pick = [&](auto&& match) -> std::optional<Identified> {
    for (const auto& b : bs) {
      if (match(b)) return Identified{b.Key, b.PURR, b.ContactURI};
    }
    return std::nullopt;
  };
  // Either token is compared with both token fields of a binding, so a match doesn't depend on the
  // field it was stored in.
  auto token = [&](std::string_view t) {
    return [t](const model::Binding& b) { return b.CallToken == t || b.RemoteToken == t; };
  };
  std::optional<Identified> found;
  if (!params.CallToken.empty()) found = pick(token(params.CallToken));
  if (!found && !params.RemoteToken.empty()) found = pick(token(params.RemoteToken));
  if (!found && !instance.empty()) {
    found = pick([&](const model::Binding& b) { return b.Instance == instance; });
  }
  // Equal Contact text is the weakest sign, as another device may come to use the same one. Two
  // different known instances therefore rule the match out, and the newcomer gets an identity of
  // its own.
  if (!found) {
    found = pick([&](const model::Binding& b) {
      return b.ContactURI == contact && !instancesConflict(b.Instance, instance);
    });
  }
  if (found) return *found;
  return freshIdentity();
}

bool contactInUse(const Registrar& r, std::string_view tenantID, std::string_view upstreamID,
                  std::string_view aor, std::string_view skip, std::string_view contact) {
  return contactInUse(r.byUpstreamAOR(tenantID, upstreamID, aor), skip, contact);
}

// Asks whether a binding other than skip has the same contactAddr result, where sameContact
// compares the whole text. Callers use it before a Contact is taken off the PBX, since that would
// also cut off another device registered there.
bool contactInUse(std::span<const model::Binding> bs, std::string_view skip,
                  std::string_view contact) {
  std::string addr = contactAddr(contact);
  for (const auto& b : bs) {
    if (b.Key != skip && contactAddr(b.ContactURI) == addr) return true;
  }
  return false;
}

std::optional<model::Binding> sameContact(const Registrar& r, std::string_view tenantID,
                                          std::string_view upstreamID, std::string_view aor,
                                          std::string_view skip, std::string_view contact,
                                          std::string_view instance) {
  return sameContact(r.byUpstreamAOR(tenantID, upstreamID, aor), skip, contact, instance);
}

// Finds a second binding of what looks like the same device: equal Contact text under another key,
// with no conflict of instances. newRegistration drops it as a duplicate.
std::optional<model::Binding> sameContact(std::span<const model::Binding> bs, std::string_view skip,
                                          std::string_view contact, std::string_view instance) {
  for (const auto& b : bs) {
    if (b.Key != skip && b.ContactURI == contact && !instancesConflict(b.Instance, instance)) {
      return b;
    }
  }
  return std::nullopt;
}

// Picks the binding that makes room for one more. With a limit of 3, two bindings give nullopt and
// three give the one that registered longest ago. One is picked even if the list is further over
// the limit.
std::optional<model::Binding> evictee(const std::vector<model::Binding>& bs, int limit) {
  // The test for an empty list protects front() below when the limit is zero or negative.
  if (static_cast<int64_t>(bs.size()) < limit || bs.empty()) return std::nullopt;
  const model::Binding* oldest = &bs.front();
  for (const auto& b : bs) {
    // Equal times are decided by the smaller key, so the choice doesn't depend on the order of the
    // list.
    if (b.LastRegisterAt < oldest->LastRegisterAt ||
        (b.LastRegisterAt == oldest->LastRegisterAt && b.Key < oldest->Key)) {
      oldest = &b;
    }
  }
  return *oldest;
}

// Decides whether the PBX is also told to drop the evicted Contact. A nullopt affects the PBX side
// alone: dropEvicted still removes the binding here, since it goes by p.evicts.
std::optional<upstream::Evicted> evicted(const Registrar& r, const Registration& p) {
  if (!p.evicts) return std::nullopt;
  const model::Binding& e = *p.evicts;
  bool inUse = e.ContactURI == contactText(p) ||
               contactInUse(r, e.TenantID, e.UpstreamID, e.AOR, e.Key, e.ContactURI);
  // If the new registration or another binding uses the same Contact, removing it at the PBX would
  // unregister that device too. Upstreams with the kMasquerade strategy are exempt from this
  // check.
  if (inUse && p.up.ContactStrategy != model::ContactStrategy::kMasquerade) return std::nullopt;
  sip::Uri u;
  if (sip::ParseUri(e.ContactURI, u)) return std::nullopt;
  return upstream::Evicted{e.Key, std::move(u)};
}

std::optional<int64_t> headerInt(const sip::MessageData& m, std::string_view name) {
  auto h = m.GetHeader(name);
  if (!h) return std::nullopt;
  return nonNegative(h->Value());
}

// The Contact's own expires parameter comes before the Expires header, and 3600 is the fallback. A
// malformed value falls through to the next source: expires=abc with "Expires: 600" gives 600.
// Zero is a valid result and means un-REGISTER.
int64_t requestedExpires(const sip::Request& req, const sip::ContactHeader& c) {
  if (auto v = paramFold(c.Params, "expires")) {
    if (auto n = nonNegative(*v)) return *n;
  }
  if (auto n = headerInt(req, "Expires")) return *n;
  return 3600;
}

// Drops every expires parameter in any letter case before one is added at the end, so that
// "Expires=60;q=0.5" with the value 300 becomes "q=0.5;expires=300".
sip::HeaderParams withExpires(const sip::HeaderParams& params, std::string_view value) {
  sip::HeaderParams out;
  for (const auto& kv : params) {
    if (!base::EqualFold(kv.K, "expires")) out.Add(kv.K, kv.V);
  }
  out.Add("expires", value);
  return out;
}

// Puts the expiry meant for the app into the PBX's answer, in the Expires header and in the
// Contact whose address equals that of contact. Other Contacts listed by the PBX keep their own
// expiry.
void setExpires(sip::Response& res, const sip::ContactHeader& sent, int64_t seconds,
                const sip::Uri& contact) {
  sipcore::RemoveHeaders(res, {"Expires"});
  res.AppendHeader(sip::NewHeader("Expires", std::to_string(seconds)));
  std::string secs = std::to_string(seconds);
  std::string addr = contact.Addr();
  // The Contacts are rebuilt rather than changed in place: header values may be shared with
  // copies of the message.
  std::vector<std::shared_ptr<sip::ContactHeader>> cs;
  for (const auto& h : res.GetHeaders("Contact")) {
    if (auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h)) cs.push_back(c->Clone());
  }
  bool matched = false;
  for (auto& c : cs) {
    if (c->Address.Addr() != addr) continue;
    c->Params = withExpires(c->Params, secs);
    matched = true;
  }
  // The old headers go once their clones are complete; the clones are then appended in the same
  // order.
  sipcore::RemoveHeaders(res, {"Contact"});
  for (auto& c : cs) res.AppendHeader(c);
  // If the PBX's answer doesn't list this Contact, the one the app sent is added with the expiry,
  // so the app finds its own Contact in the answer.
  if (!matched) {
    auto c = sent.Clone();
    c->Params = withExpires(sent.Params, secs);
    res.AppendHeader(c);
  }
}

// Joins the parameters whose name starts with a plus sign, in their order and without the two
// excluded names: "+a=1;q=0.5;+b" gives "+a=1;+b". A tag without a value is written without the
// equals sign.
std::string featureTags(const sip::HeaderParams& params) {
  std::string out;
  for (const auto& kv : params) {
    if (kv.K.empty() || kv.K.front() != '+') continue;
    if (base::EqualFold(kv.K, "+sip.instance") || base::EqualFold(kv.K, "+sip.pnsreg")) continue;
    if (!out.empty()) out += ';';
    out += kv.K;
    if (!kv.V.empty()) {
      out += '=';
      out += kv.V;
    }
  }
  return out;
}

// True if o looks like the same app on the same device before a reinstall: the call token is
// equal, but the remote token is another one. It doesn't check that b's own tokens are set;
// dropReinstalled does that first.
bool reinstalledBefore(const model::Binding& b, const model::Binding& o) {
  return o.Key != b.Key && o.TenantID == b.TenantID && o.AppID == b.AppID &&
         o.CallToken == b.CallToken && !o.RemoteToken.empty() && o.RemoteToken != b.RemoteToken;
}

namespace {

awaitable<base::Result<model::App>> findAndroidApp(base::Context ctx, Store& st,
                                                   std::string_view tenantID,
                                                   std::string_view param) {
  auto apps = co_await st.ListApps(ctx, tenantID);
  // The store's error is passed on as it is, so that lookupApp can tell a failed read (500) from
  // an app that doesn't exist.
  if (!apps) co_return base::Unexpected(apps.error());
  for (auto& a : *apps) {
    if (a.Platform == model::Platform::kAndroid && a.MatchesFCMParam(param)) co_return std::move(a);
  }
  co_return base::Unexpected(store::ErrNotFound);
}

// findApp is not a coroutine and has to return an awaitable in every case; this one supplies "not
// found" for providers without a lookup.
awaitable<base::Result<model::App>> noApp() { co_return base::Unexpected(store::ErrNotFound); }

}  // namespace

// Not a coroutine itself: the store's answer is awaited directly by the caller, whose frame
// holds the texts viewed here until then.
awaitable<base::Result<model::App>> findApp(base::Context ctx, Store& st, std::string_view tenantID,
                                            const pn::Params& params) {
  switch (params.Provider) {
    case model::Provider::kAPNs:
      return st.FindApp(std::move(ctx), tenantID, model::Platform::kIOS, params.BundleID);
    case model::Provider::kWebPush:
      return st.FindWebApp(std::move(ctx), tenantID);
    case model::Provider::kFCM:
      return findAndroidApp(std::move(ctx), st, tenantID, params.Param);
    default:
      return noApp();
  }
}

// Both errors count as the same event, so keep and notStored judge a deletion alike whether the
// read or the write reported it.
bool upstreamDeleted(const base::Error& err) {
  return base::Is(err, store::ErrNotFound) || base::Is(err, store::ErrUpstreamNotExist);
}

// ---- the plan ----

awaitable<bool> RegisterHandling::newRegistration(base::Context ctx, Registration& p,
                                                  model::Upstream up, const UpstreamAOR& a,
                                                  std::shared_ptr<sip::ContactHeader> c) {
  // From here on the plan is filled in without anything being sent to the PBX. Where false is
  // returned, the app has already had its answer and the caller must not send another.
  auto parsed = pn::Parse(c->Address.UriParams);
  if (parsed.Err) {
    if (base::Is(parsed.Err, pn::ErrUnknownProvider)) {
      replyPushNotSupported();
    } else {
      reply(400, "Bad Push Parameters");
    }
    co_return false;
  }
  p.up = std::move(up);
  p.aor = a;
  p.params = std::move(parsed.Params);
  p.hasPush = parsed.Found;
  p.requested = requestedExpires(*req, *c);
  // pushAllowed reads the upstream, parameters, hasPush and requested expiry from p, so these must
  // be set before it. A refused app costs no look at the bindings.
  if (!co_await pushAllowed(ctx, p)) co_return false;
  p.contact = c->Address;
  // The push parameters are cut from the Contact before its text is taken. The PBX and the stored
  // binding get this form, and a changed token alone doesn't make the Contact look like a new one.
  p.contact.UriParams = pn::Strip(c->Address.UriParams);
  p.contactURI = p.contact.String();
  p.contactParams = c->Params;
  p.sent = c;
  const std::string& text = p.contactURI;
  if (auto inst = paramFold(c->Params, "+sip.instance")) p.instance = *inst;
  // The AOR's bindings at this upstream, read once: the AOR lock that the caller holds keeps
  // them as they are while the plan is made.
  // The version is read with them, for the check after the PBX's answer.
  auto bs = r.bindingCache().forAOR(p.up.TenantID, a.uri, p.version);
  // Identity, duplicates and the limit are judged per AOR and upstream, so bindings of the same
  // AOR at another upstream neither match nor count.
  std::erase_if(bs, [&](const model::Binding& b) { return b.UpstreamID != a.upstreamID; });
  auto id = identity(bs, p.instance, p.params, text);
  p.key = std::move(id.key);
  p.purr = std::move(id.purr);
  // The stored Contact is replaced at the PBX if the device now has a different one. If another
  // binding still uses the old address, it is left alone, because removing it would unregister
  // that device.
  if (!id.stored.empty() && id.stored != text && !contactInUse(bs, p.key, id.stored)) {
    sip::Uri u;
    // ParseUri returns an error that tests true on failure; the registration then goes on without
    // a Contact to replace.
    if (sip::ParseUri(id.stored, u)) {
      log.Warn("stored contact not parsed; the PBX keeps it", {log::String("binding", p.key)});
    } else {
      p.replaces = std::move(u);
    }
  }
  // Only a registration that adds a binding can exceed the limit. An un-REGISTER and a renewal
  // evict nothing, and a limit of zero or less switches the check off.
  if (p.requested != 0 && r.maxPerAOR_ > 0) {
    bool renews = std::ranges::any_of(bs, [&](const model::Binding& b) { return b.Key == p.key; });
    if (!renews) p.evicts = evictee(bs, r.maxPerAOR_);
  }
  // p.evicts has room for one binding, so a duplicate is looked for only when the limit has
  // claimed none. The duplicate flag later selects the log line in dropEvicted.
  if (p.requested != 0 && !p.evicts) {
    if (auto same = sameContact(bs, p.key, text, p.instance)) {
      p.evicts = std::move(same);
      p.duplicate = true;
    }
  }
  // The PBX is asked for the upstream's own lifetime, not the app's. With MaxExpires 3600, a known
  // minimum of 7200 and a request for 600, 7200 is forwarded, and keep later tells the app at most
  // 600. An un-REGISTER stays 0.
  p.forwarded = p.requested == 0 ? 0 : std::max(p.up.MaxExpires, r.minExpires(p.up.ID));
  co_return true;
}

awaitable<bool> RegisterHandling::pushAllowed(base::Context ctx, Registration& p) {
  if (!p.hasPush) co_return true;
  const model::Provider prov = p.params.Provider;
  // A capability query for these two providers is answered without looking up an app, so an
  // unknown app isn't refused at this point.
  if (p.params.Query && (prov == model::Provider::kAPNs || prov == model::Provider::kFCM)) {
    co_return true;
  }
  // The host check applies to registrations that would store a subscription. An un-REGISTER skips
  // it, so a device can still be removed if its host is no longer allowed.
  if (prov == model::Provider::kWebPush && !p.params.Query && p.requested != 0) {
    if (base::Error err = r.webPushHosts_.Check(p.params.CallToken)) {
      // The limiter gates the log line, per tenant; the refusal below is sent in either case.
      if (r.warns_.allow("webpush host|" + p.up.TenantID)) {
        log.Warn("push subscription host not allowed", {log::String("tenant", p.up.TenantID)});
      }
      replySubscriptionRefused();
      co_return false;
    }
  }
  auto app = co_await lookupApp(ctx, p.up.TenantID, p.params);
  if (!app) co_return false;
  // The key must be copied before the app is moved away below. It is also needed for a query,
  // whose answer carries it, whereas p.app stays unset there because nothing gets stored.
  if (prov == model::Provider::kWebPush) p.vapid = app->VAPIDPublicKey;
  if (!p.params.Query) p.app = std::move(*app);
  co_return true;
}

// On failure the app is answered here: an unknown app as push not supported, any other store error
// as 500. A nullopt therefore means there is nothing left to reply.
awaitable<std::optional<model::App>> RegisterHandling::lookupApp(base::Context ctx,
                                                                 std::string_view tenantID,
                                                                 const pn::Params& params) {
  auto app = co_await findApp(ctx, *r.store_, tenantID, params);
  if (app) co_return std::move(*app);
  if (base::Is(app.error(), store::ErrNotFound)) {
    log.Warn("unknown app",
             {log::String("tenant", tenantID),
              log::String("platform", model::String(model::PlatformOf(params.Provider)))});
    replyPushNotSupported();
  } else {
    log.Error("app lookup failed", {log::Err(app.error())});
    reply(500, "Server Internal Error");
  }
  co_return std::nullopt;
}

// Chooses the header's form: a query gets the provider's capabilities without a PURR, a Contact
// without push gets an empty text that keep leaves out, web push or a negative lead gets the
// managed form, and the rest get the form that names the lead.
std::string RegisterHandling::featureCaps(const Registration& p, int64_t lead) const {
  std::string v;
  if (p.params.Query && p.hasPush) {
    v = pn::QueryFeatureCaps(p.params.Provider);
  } else if (!p.hasPush) {
    return "";
  } else if (p.params.Provider == model::Provider::kWebPush || lead < 0) {
    v = pn::ManagedFeatureCaps(p.params.Provider, p.purr);
  } else {
    v = pn::FeatureCaps(p.params.Provider, lead, p.purr);
  }
  if (!p.vapid.empty()) v = pn::WithVAPID(v, p.vapid);
  return v;
}

// ---- the relay and its outcome ----

awaitable<void> RegisterHandling::answerQuery(base::Context ctx, Registration& p) {
  upstream::RegisterInput in;
  in.Request = req;
  in.Upstream = p.up;
  // Marks the REGISTER as a query. It carries no binding key, and nothing is stored for it here.
  in.Query = true;
  auto res = co_await relayed(ctx, std::move(in));
  if (!res) co_return;
  auto& out = *res->Response;
  out.AppendHeader(sip::NewHeader("Feature-Caps", featureCaps(p, 0)));
  // setExpires finds the Contact by its address, so the push parameters are stripped here just as
  // newRegistration does for the relayed one.
  sip::Uri contact = p.sent->Address;
  contact.UriParams = pn::Strip(p.sent->Address.UriParams);
  setExpires(out, *p.sent, std::min(p.forwarded, p.requested), contact);
  log.Info(
      "push capability query answered",
      {log::String("aor", p.aor.uri), log::String("provider", model::String(p.params.Provider))});
  accept(res->Response);
}

// Relays the planned REGISTER and settles the outcome. The AOR lock is taken after the PBX has
// answered, which is why version, the AOR's state at planning time, is compared again. True is
// returned where the PBX accepted a Contact that was not kept here, the state undoAtPBX reverses.
awaitable<bool> RegisterHandling::registerAt(base::Context ctx, Registration& p, uint64_t version) {
  clock::Time t0 = r.clock_->Now();
  upstream::RegisterInput in;
  in.Request = req;
  in.Upstream = p.up;
  in.BindingKey = p.key;
  in.Contact = p.contact;
  in.ContactParams = p.contactParams;
  in.Expires = p.forwarded;
  in.Replaces = p.replaces;
  in.Evicts = evicted(r, p);
  auto res = co_await r.fwd_->Register(ctx, std::move(in));
  r.metrics_.ObserveUpstreamRegister(clock::Since(*r.clock_, t0));
  if (!res) {
    log = log.With({log::String("binding", p.key)});
    upstreamFailed(res.error());
    co_return false;
  }
  auto& pbx = res->Response;
  r.metrics_.CountUpstreamResponse("REGISTER", pbx->StatusCode);
  if (!pbx->IsSuccess()) {
    // A 423 to a non-zero expiry may teach a higher minimum for later registrations. This one
    // isn't repeated: the refusal goes to the app like any other.
    if (pbx->StatusCode == 423 && p.forwarded > 0) onIntervalTooBrief(p, *pbx);
    relayRefusal(pbx);
    co_return false;
  }
  auto u = co_await r.aorLocks().lockCtx(ctx, aorKey(p.up.TenantID, p.aor.uri));
  if (!u) {
    retryLater(u.error());
    co_return false;
  }
  // Another REGISTER may have changed the AOR during the wait. The key, the evictee and the
  // replaced Contact were chosen from the old state, so the plan is dropped and the app asked to
  // try again.
  if (r.bindingCache().versionNow(p.up.TenantID, p.aor.uri, p.version) != version) {
    retryLater(base::Error::New("the AOR changed while the PBX answered"));
    // An un-REGISTER leaves nothing to undo, and a Contact that another binding uses must stay at
    // the PBX.
    co_return p.requested > 0 &&
        !contactInUse(r, p.up.TenantID, p.aor.upstreamID, p.aor.uri, p.key, contactText(p));
  }
  if (p.requested == 0) {
    // The binding goes first and the PBX's 2xx is passed on after that, so the app isn't told of a
    // removal that failed in the store.
    if (base::Error err = co_await r.removeLocked(ctx, p.key)) {
      removeFailed(p.key, err);
    } else {
      r.leases_.forget(p.key);
      accept(pbx);
    }
    co_return false;
  }
  // An expiry of 0 named by the PBX means it kept nothing. If it named none, Granted is false and
  // keep assumes the forwarded expiry.
  if (res->Granted && res->GrantedExpires == 0) {
    co_await notKept(ctx, p, pbx);
    co_return false;
  }
  // A lost Path is counted and logged for every upstream, but it fails the registration only where
  // StrictPath is set.
  if (!res->PathKept) {
    pathMissing(p);
    if (p.up.StrictPath) co_return co_await refusePath(ctx, p);
  }
  co_return co_await keep(ctx, p, pbx, res->GrantedExpires, res->Granted);
}

awaitable<bool> RegisterHandling::keep(base::Context ctx, Registration& p,
                                       std::shared_ptr<sip::Response> res, int64_t granted,
                                       bool grantedFlag) {
  // Two lifetimes result. If 3600 was forwarded and the app asked for 600, a PBX that names no
  // expiry gives 3600 and 600, and one that grants 300 gives 300 for both.
  const int64_t pbxExpiry = grantedFlag ? granted : p.forwarded;
  const int64_t appExpiry = std::min(pbxExpiry, p.requested);
  model::Binding b = newBinding(p, pbxExpiry, appExpiry);

  // The PBX has already accepted, so the write must not stop because the app's request is
  // cancelled. It is detached from that and bounded by five seconds instead.
  auto [wctx, cancel] = clock::WithTimeout(base::WithoutCancel(ctx), *r.clock_, 5s);
  base::Error err;
  // The upstream may have been deleted while the PBX answered. Only a definite deletion stops the
  // write; a failed read is logged and the registration goes on.
  auto up = co_await r.store_->GetUpstreamByID(wctx, p.up.ID);
  if (!up && upstreamDeleted(up.error())) {
    err = up.error();
  } else {
    if (!up) {
      log.Warn("upstream not read; binding kept",
               {log::String("binding", b.Key), log::Err(up.error())});
    }
    // The flow's user name is recorded with the binding, in the same write.
    err = co_await r.putRegistered(wctx, b, digestChange());
  }
  if (err) {
    notStored(p, err);
    // Nothing is stored, but the PBX holds the Contact, hence true.
    co_return true;
  }

  // The announced lead is at most half the app's lifetime, so a short registration isn't due for
  // refresh at once: 100 seconds with a refresh lead of 120 gives 50, while 3600 gives 120. A
  // negative lead passes through and selects the managed form in featureCaps.
  int64_t lead = std::min<int64_t>(
      appExpiry / 2, std::chrono::duration_cast<std::chrono::seconds>(refreshLead(b)).count());
  if (std::string fc = featureCaps(p, lead); !fc.empty()) {
    res->AppendHeader(sip::NewHeader("Feature-Caps", fc));
  }
  setExpires(*res, *p.sent, appExpiry, p.contact);
  for (const auto& id : r.hooks_.CallStatus(b)) {
    res->AppendHeader(sip::NewHeader("X-Zuv-Call-Status", id + ";ended"));
  }
  if (log.Enabled(log::Level::Info)) {
    log.Info("registered",
             {log::String("binding", b.Key), log::String("aor", b.AOR),
              log::String("platform", model::String(b.Platform)), log::Int("granted", pbxExpiry)});
  }
  // The old binding goes only after the new one is stored, so a failed write costs no other device
  // its registration. It belongs to the same AOR, whose lock registerAt still holds.
  if (p.evicts) co_await dropEvicted(ctx, p);
  accept(res);
  r.hooks_.Registered(b);
  dropReinstalled(b);
  co_return false;
}

void RegisterHandling::notStored(const Registration& p, const base::Error& err) {
  if (upstreamDeleted(err)) {
    log.Warn("upstream deleted during the registration",
             {log::String("binding", p.key), log::String("upstream", p.up.ID)});
    reply(404, "Not Found");
    return;
  }
  if (base::Is(err, store::ErrAppNotExist)) {
    log.Warn("app deleted during the registration", {log::String("binding", p.key)});
    replyPushNotSupported();
    return;
  }
  // Acknowledged, the device would be unknown after the next start (a full disk, a file
  // system turned read-only): the app is asked to try again instead.
  log.Error("binding not stored", {log::String("binding", p.key), log::Err(err)});
  unavailable();
}

// Builds the record from the plan and one reading of the clock, so both expiries count from
// LastRegisterAt. It stores nothing itself.
model::Binding RegisterHandling::newBinding(const Registration& p, int64_t pbxExpiry,
                                            int64_t appExpiry) {
  clock::Time now = r.clock_->Now();
  model::Binding b;
  b.Key = p.key;
  b.PURR = p.purr;
  b.Instance = p.instance;
  b.TenantID = p.up.TenantID;
  b.UpstreamID = p.up.ID;
  b.AOR = p.aor.uri;
  b.ContactURI = contactText(p);
  b.Transport = req->Transport();
  b.RemoteAddr = req->Source();
  b.AppExpires = now + std::chrono::seconds(appExpiry);
  b.UpstreamExpires = now + std::chrono::seconds(pbxExpiry);
  b.LastRegisterAt = now;
  // Without push, or with a query, p.app is unset and the push fields keep their defaults.
  if (p.app) {
    b.AppID = p.app->ID;
    b.Platform = model::PlatformOf(p.params.Provider);
    b.Provider = p.params.Provider;
    b.Sandbox = p.params.Sandbox;
    b.Param = p.params.Param;
    b.CallToken = p.params.CallToken;
    b.RemoteToken = p.params.RemoteToken;
    b.CallStr = p.params.CallStr;
    if (b.Platform != model::Platform::kWeb) {
      const int64_t lead = b.Platform == model::Platform::kAndroid ? 600 : 120;
      const int64_t base = p.up.Mode == model::Mode::kManaged ? appExpiry : pbxExpiry;
      // This changes nothing in the binding, it just warns. Half the lifetime is less than the
      // platform's lead when the base is under twice that lead: on Android 1000 seconds warns,
      // being below 1200, and 1200 doesn't.
      if (base < 2 * lead) {
        log.Warn("refresh lead cut to half the granted lifetime",
                 {log::String("binding", b.Key), log::String("upstream", b.UpstreamID),
                  log::Int("granted", pbxExpiry), log::Int("platform_lead", lead)});
      }
    }
  }
  return b;
}

void RegisterHandling::onIntervalTooBrief(const Registration& p, const sip::Response& res) {
  auto min = headerInt(res, "Min-Expires");
  // A missing or malformed Min-Expires, or one no higher than what was sent, teaches nothing.
  // After forwarding 3600, a value of 7200 is learned for the upstream.
  if (!min || *min <= p.forwarded) return;
  r.learnMinExpires(p.up.ID, *min);
  if (r.warns_.allow("423|" + p.up.ID)) {
    log.Warn("upstream minimum expiry is above max_expires",
             {log::String("upstream", p.up.ID), log::Int("max_expires", p.up.MaxExpires),
              log::Int("min_expires", *min)});
  }
}

void RegisterHandling::pathMissing(const Registration& p) {
  r.metrics_.CountPathMissing(p.up.ID);
  if (r.warns_.allow(p.up.ID)) {
    log.Warn("upstream did not keep zuv's Path",
             {log::String("upstream", p.up.ID), log::String("binding", p.key)});
  }
}

awaitable<bool> RegisterHandling::refusePath(base::Context ctx, Registration& p) {
  // Decides the result below: the Contact is to be undone at the PBX only if no other binding uses
  // it.
  bool inUse = contactInUse(r, p.up.TenantID, p.aor.upstreamID, p.aor.uri, p.key, contactText(p));
  if (base::Error err = co_await r.removeLocked(ctx, p.key)) {
    removeFailed(p.key, err);
    // The binding stays, and so does its registration at the PBX.
    co_return false;
  }
  r.leases_.forget(p.key);
  r.metrics_.CountRegistration("upstream_error");
  auto res = sip::NewResponseFromRequest(*req, 502, "Bad Gateway", std::nullopt);
  res->AppendHeader(sip::NewHeader("Warning", "399 zuv \"upstream did not keep the Path\""));
  respond(std::move(res));
  co_return !inUse;
}

awaitable<void> RegisterHandling::notKept(base::Context ctx, Registration& p,
                                          std::shared_ptr<sip::Response> res) {
  log.Warn("upstream granted no registration",
           {log::String("binding", p.key), log::String("upstream", p.up.ID)});
  if (base::Error err = co_await r.removeLocked(ctx, p.key)) {
    removeFailed(p.key, err);
    co_return;
  }
  r.leases_.forget(p.key);
  // The app gets the PBX's 2xx with an expiry of 0, which tells it that it isn't registered.
  setExpires(*res, *p.sent, 0, p.contact);
  accept(std::move(res));
}

awaitable<void> RegisterHandling::undoAtPBX(const Registration& p) {
  // A REGISTER of the same device that completed meanwhile holds this Contact again; undoing
  // would take it away from the PBX.
  if (auto cur = r.ByKey(p.key); cur && cur->ContactURI == contactText(p)) co_return;
  // The undo reuses the app's request, so it needs a CSeq after that one to count as newer. If
  // none can be made, nothing is sent.
  auto cseq = upstream::NextCSeq(*req);
  if (!cseq) {
    log.Warn("registration not undone at the upstream",
             {log::String("binding", p.key), log::String("reason", "cseq")});
    co_return;
  }
  // The undo hangs on the registrar's own lifetime, not on the app's request, which has been
  // answered by then, and gives up after 20 seconds.
  auto [ctx, cancel] = clock::WithTimeout(r.life_.ctx(), *r.clock_, 20s);
  upstream::RegisterInput in;
  in.Request = req;
  in.Upstream = p.up;
  in.BindingKey = p.key;
  in.Contact = p.contact;
  in.ContactParams = p.contactParams;
  in.Expires = 0;
  in.CSeq = *cseq;
  auto res = co_await r.fwd_->Register(ctx, std::move(in));
  if (!res) {
    log.Warn("registration not undone at the upstream",
             {log::String("binding", p.key), log::Err(res.error())});
    co_return;
  }
  int status = res->Response->StatusCode;
  if (res->Response->IsSuccess()) co_return;
  // A challenge ends the attempt: there is no retry with credentials, and the Contact is left to
  // run out at the PBX.
  if (status == 401 || status == 407) {
    log.Warn("registration not undone at the upstream; the PBX keeps the Contact until it expires",
             {log::String("binding", p.key), log::Int("status", status)});
    co_return;
  }
  log.Warn("registration not undone at the upstream",
           {log::String("binding", p.key), log::Int("status", status)});
}

awaitable<void> RegisterHandling::dropEvicted(base::Context ctx, Registration& p) {
  if (!p.evicts) co_return;
  const model::Binding& e = *p.evicts;
  // If the removal fails, p.evicted stays unset and the old binding stays, but the new
  // registration still stands and is answered normally.
  if (base::Error err = co_await r.removeLocked(ctx, e.Key)) {
    log.Warn("evicted binding not removed", {log::String("binding", e.Key), log::Err(err)});
    co_return;
  }
  r.leases_.forget(e.Key);
  p.evicted = true;
  if (p.duplicate) {
    log.Info(
        "binding removed: the device registered its Contact again under another binding",
        {log::String("binding", e.Key), log::String("aor", e.AOR), log::String("kept", p.key)});
  } else {
    log.Info("binding removed: its AOR reached max_bindings_per_aor",
             {log::String("binding", e.Key), log::String("aor", e.AOR),
              log::Int("limit", r.maxPerAOR_)});
  }
}

void RegisterHandling::dropReinstalled(const model::Binding& b) {
  // Both tokens are needed: with an empty remote token, every other binding with this call token
  // would pass as an earlier install.
  if (b.CallToken.empty() || b.RemoteToken.empty()) return;
  auto earlier = r.bindingCache().withCallToken(b.CallToken);
  std::erase_if(earlier, [&](const model::Binding& o) { return !reinstalledBefore(b, o); });
  if (earlier.empty()) return;
  Registrar* reg = &r;
  // keep runs under the lock of its own AOR, and the work below takes locks of other AORs. Done
  // here, two REGISTERs could wait for each other, so it runs in the background, on copies that
  // don't depend on this handler.
  r.background([reg, b, earlier = std::move(earlier)](base::Context base) -> awaitable<void> {
    auto [ctx, cancel] = clock::WithTimeout(base, reg->clk(), 5s);
    std::vector<model::Binding> managed;
    for (const auto& o : earlier) {
      auto u = co_await reg->aorLocks().lock(aorKey(o.TenantID, o.AOR));
      // The list was made without these locks, so each binding is read again under its own. One
      // that is gone, or has since registered with the new remote token, is left alone.
      auto cur = reg->ByKey(o.Key);
      if (!cur || !reinstalledBefore(b, *cur)) continue;
      if (base::Error err = co_await reg->removeLocked(ctx, o.Key)) {
        reg->log().Warn("binding of an earlier install not removed",
                        {log::String("binding", o.Key), log::Err(err)});
        continue;
      }
      reg->leases().forget(o.Key);
      reg->log().Warn("binding removed: its device registered another account after a reinstall",
                      {log::String("binding", o.Key), log::String("aor", o.AOR),
                       log::String("new_binding", b.Key), log::String("new_aor", b.AOR)});
      // Moved last, as cur isn't used after this. The managed ones are collected and handed over
      // together once the loop has released its locks.
      if (cur->Managed) managed.push_back(std::move(*cur));
    }
    // The gateway's own registrations of the earlier install would route calls of the old
    // account to nobody.
    reg->unleaseInBackground(std::move(managed));
  });
}

}  // namespace zuv::registrar

/*
 * Relays an app's REGISTER to an upstream PBX and turns the final answer into a RegisterResult.
 * Register sends what rewrite built from a clone of the app's request, waits in exchange, then
 * hands the response to clean, or maps the failure to an error or a 513. The contact strategy
 * decides how the PBX reaches the app: either the app's own Contact plus a Path through the
 * gateway, or a gateway Contact without a Path. rewrite and clean both take the address from
 * contactURI, so the Contact looked up in the answer is the one that was sent.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "base/fmt.h"
#include "base/strings.h"
#include "lumek/sip/address.h"
#include "zuv/pn/pn.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/upstream/internal.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {

namespace sip = lumek::sip;

namespace {

bool masquerade(const model::Upstream& up) {
  return up.ContactStrategy == model::ContactStrategy::kMasquerade;
}

std::string transportOf(const model::Upstream& up) {
  return std::string(model::String(up.Transport));
}

// uri for a PBX: no push parameters, no URI headers.
sip::Uri forPBX(sip::Uri uri) {
  // The registrar's Contact has none left: the list is copied only when it has some.
  if (std::ranges::any_of(uri.UriParams, [](const auto& kv) { return pn::IsParam(kv.K); })) {
    uri.UriParams = pn::Strip(uri.UriParams);
  }
  if (!uri.Headers.empty()) uri.Headers = sip::NewParams();
  return uri;
}

std::shared_ptr<sip::ContactHeader> contactOf(sip::Uri uri, sip::HeaderParams params) {
  auto c = std::make_shared<sip::ContactHeader>();
  c->Address = std::move(uri);
  c->Params = std::move(params);
  return c;
}

// An expires of 0 asks the registrar to drop this one address and leaves the user's other bindings
// alone.
std::shared_ptr<sip::ContactHeader> removal(sip::Uri uri) {
  auto params = sip::NewParams();
  params.Add("expires", "0");
  return contactOf(std::move(uri), std::move(params));
}

std::string toUser(const sip::Request& req) {
  const auto* to = req.To();
  return to ? to->Address.User : std::string();
}

// Makes sure the PBX sees path support in the copy's option tags.
void addPathSupport(sip::Request& req) {
  auto opts = supportedOptions(req);
  if (opts.path) return;
  // Both spellings of the header are merged into one line, long form first: "k: gruu" with
  // "Supported: PATH2" becomes "Supported: PATH2, gruu, path".
  sipcore::RemoveHeaders(req, {"Supported", "k"});
  std::string v;
  for (const auto& t : opts.tags) {
    v += t;
    v += ", ";
  }
  v += "path";
  req.AppendHeader(sip::NewHeader("Supported", v));
}

}  // namespace

Hop Addr(const model::Upstream& up) {
  std::string tp(model::String(up.Transport));
  std::transform(tp.begin(), tp.end(), tp.begin(), [](unsigned char c) { return std::toupper(c); });
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart:
  // 2001:db8::1 gives [2001:db8::1]:5060.
  std::string dest = up.Host.find(':') != std::string::npos ? "[" + up.Host + "]" : up.Host;
  return {dest + ":" + std::to_string(up.Port), tp};
}

std::optional<uint32_t> NextCSeq(const sip::Request& req) {
  const auto* cseq = req.CSeq();
  // A CSeq number must stay below 2^31, so 2147483646 still has a successor and 2147483647 has
  // none. A request without a CSeq yields nothing either.
  if (cseq == nullptr || cseq->SeqNo >= 2147483647u) return std::nullopt;
  return cseq->SeqNo + 1;
}

std::shared_ptr<Forwarder> New(std::shared_ptr<Core> core) {
  return std::make_shared<Forwarder>(std::move(core));
}

sip::Uri Forwarder::contactURI(const RegisterInput& in) const {
  // The masquerade URI depends on the To user, the binding key and the transport, so it stays the
  // same when the app's address changes.
  if (masquerade(in.Upstream)) {
    return core_->MasqueradeURI(toUser(*in.Request), in.BindingKey, transportOf(in.Upstream));
  }
  return in.Contact;
}

std::shared_ptr<sip::Request> Forwarder::rewrite(const RegisterInput& in) const {
  const bool masq = masquerade(in.Upstream);
  const std::string tp = transportOf(in.Upstream);
  // Work on a clone: clean and the 513 answer still read the app's request after this one has been
  // sent.
  auto req = sipcore::CloneForRelay(*in.Request);
  sipcore::RemoveHeaders(*req, {"Contact", "Expires", "Path"});
  // Zero means the app's own CSeq is kept.
  if (in.CSeq != 0) req->ReplaceHeader(std::make_shared<sip::CSeqHeader>(in.CSeq, sip::REGISTER));
  // Just the topmost Route is tested and dropped; later ones stay for the PBX side.
  if (const auto* route = req->Route(); route != nullptr && core_->IsOwnURI(route->Address)) {
    req->RemoveHeader("Route");
  }
  // Contact and Expires are already gone, and a REGISTER without a Contact asks for the current
  // bindings and changes none.
  if (in.Query) return req;

  if (in.Wildcard) {
    auto star = std::make_shared<sip::ContactHeader>();
    star->Address.Wildcard = true;
    req->AppendHeader(star);
    // SIP accepts "Contact: *" only together with an expiry of zero.
    req->AppendHeader(sip::NewHeader("Expires", "0"));
  } else {
    const std::string expires = std::to_string(in.Expires);
    const sip::Uri contact = forPBX(contactURI(in));
    const std::string addr = contact.Addr();
    // Removing the address that is registered further down would contradict the new Contact, so
    // equal addresses add no removal.
    if (!masq && in.Replaces && in.Replaces->Addr() != addr) {
      req->AppendHeader(removal(forPBX(*in.Replaces)));
    }
    if (in.Evicts) {
      // Under masquerade the PBX knows the evicted binding by its gateway URI, so the removal is
      // built from that binding's key and not from its contact.
      if (masq) {
        req->AppendHeader(
            removal(core_->MasqueradeURI(toUser(*in.Request), in.Evicts->BindingKey, tp)));
      } else if (sip::Uri old = forPBX(in.Evicts->Contact); old.Addr() != addr) {
        req->AppendHeader(removal(std::move(old)));
      }
    }
    req->AppendHeader(contactOf(contact, contactParams(in.ContactParams, expires)));
    req->AppendHeader(sip::NewHeader("Expires", expires));
  }
  // With masquerade the Contact itself leads back to the gateway, so neither Path nor path support
  // is needed.
  if (masq) return req;

  // A reg-id parameter, in any letter case, marks an outbound registration and is passed on to
  // PathURI. A wildcard request is not counted as one, even if its parameters hold a reg-id.
  bool outbound = false;
  if (!in.Wildcard) {
    for (const auto& kv : in.ContactParams) outbound = outbound || base::EqualFold(kv.K, "reg-id");
  }
  req->PrependHeader(
      sip::NewHeader("Path", "<" + core_->PathURI(in.BindingKey, tp, outbound).String() + ">"));
  addPathSupport(*req);
  return req;
}

RegisterResult Forwarder::clean(const RegisterInput& in, std::shared_ptr<sip::Response> res) const {
  RegisterResult out;
  // Takes off the gateway's own Via, which leaves the app's on top.
  res->RemoveHeader("Via");
  // Keeps the built URI alive for the reference below; without masquerade the reference binds to
  // in.Contact.
  std::optional<sip::Uri> masq;
  const sip::Uri& sent = masquerade(in.Upstream) ? masq.emplace(contactURI(in)) : in.Contact;
  // Must run before removeOwnContacts, which deletes the very Contact that is looked up here.
  // Asked 600 and granted 4294967295 gives 600, while a query reports the PBX's value uncut.
  if (auto g = grantedExpires(*res, sent)) {
    out.Granted = true;
    // A registrar may shorten an expiry, never lengthen it (RFC 3261 10.3).
    out.GrantedExpires = in.Query ? *g : std::min(*g, std::max<int64_t>(in.Expires, 0));
  }
  // Read before the Path headers may be stripped below for an app that did not announce path.
  out.PathKept = pathKept(*res, *core_);
  if (masquerade(in.Upstream)) {
    removeOwnContacts(*res, *core_);
    out.PathKept = true;
  }
  if (!supportedOptions(*in.Request).path) sipcore::RemoveHeaders(*res, {"Path"});
  out.Response = std::move(res);
  return out;
}

boost::asio::awaitable<base::Result<RegisterResult>> Forwarder::Register(base::Context ctx,
                                                                         RegisterInput in) {
  FinalAnswer got = co_await exchange(ctx, *core_, rewrite(in), in.Upstream);
  // Tested before the general failures, which would otherwise claim these cases. The 513 is
  // returned as a normal result with nothing granted.
  if (got.overTCP &&
      (got.relayErr || (got.ended && base::Is(got.txErr, sip::ErrTransactionTransportError)))) {
    // Too large for the upstream's UDP, and TCP could not carry it either: the app learns
    // that its request is too large (RFC 3261 21.5.14) rather than of a server failure.
    RegisterResult out;
    out.Response = sip::NewResponseFromRequest(*in.Request, 513, "Message Too Large", std::nullopt);
    co_return out;
  }
  if (got.relayErr) {
    co_return base::Unexpected(
        base::Errorf("upstream: relay register: %w: %w", ErrTransport, got.relayErr));
  }
  if (got.ctxErr) co_return base::Unexpected(got.ctxErr);
  if (got.ended) {
    base::Error err = endedErr(got.txErr);
    // The wrap lets callers match ErrTransport; a time-out passes through without it.
    if (base::Is(err, lumek::sip::ErrTransactionTransportError)) {
      err = base::Errorf("%w: %w", ErrTransport, err);
    }
    co_return base::Unexpected(base::Errorf("upstream: register transaction: %w", err));
  }
  co_return clean(in, std::move(got.res));
}

// ---- pure functions ----

std::optional<int64_t> parseExpiry(std::string_view s) {
  // Ten digits hold the largest allowed value, 4294967295, and cannot overflow the sum.
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 4294967295) return std::nullopt;
  return v;
}

std::optional<int64_t> grantedExpires(const sip::Response& res, const sip::Uri& contact) {
  if (!res.IsSuccess()) return std::nullopt;
  const std::string addr = contact.Addr();
  for (const auto& h : res.GetHeaders("Contact")) {
    // The kind check guards the cast: a Contact header of another kind is passed over.
    if (h->kind() != sip::HeaderKind::Contact) continue;
    const auto& c = static_cast<const sip::ContactHeader&>(*h);
    if (c.Address.Wildcard || c.Address.Addr() != addr) continue;
    for (const auto& kv : c.Params) {
      if (!base::EqualFold(kv.K, "expires")) continue;
      // An unreadable expires ends the search in this Contact, and the Expires header can still
      // supply the value.
      if (auto v = parseExpiry(kv.V)) return v;
      break;
    }
  }
  if (auto h = res.GetHeader("Expires")) return parseExpiry(base::TrimSpace(h->Value()));
  return std::nullopt;
}

namespace {

// Hands each entry of the comma-separated list s to f (as splitList cuts and trims them),
// until f returns true; whether it did.
template <class F>
bool eachListEntry(std::string_view s, F&& f) {
  // A comma splits only outside quotes and angle brackets, so <sip:a;x="1,2"> stays whole. The
  // backslash state keeps an escaped quote from ending the string.
  bool quoted = false, escaped = false;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && angle == 0) {
      if (f(base::TrimSpace(s.substr(start, i - start)))) return true;
      start = i + 1;
    }
  }
  // The last piece is handed over even when empty, so "a," gives "a" and "".
  return f(base::TrimSpace(s.substr(start)));
}

// Hands the URI of each parseable Path entry of m, in order, to f until f returns true.
template <class F>
bool eachPathEntry(const sip::MessageData& m, F&& f) {
  for (const auto& h : m.GetHeaders("Path")) {
    std::string value = h->Value();
    bool done = eachListEntry(value, [&](std::string_view entry) {
      sip::Uri uri;
      // An entry that does not parse is skipped and the scan goes on.
      return sip::ParseAddressValue(entry, uri, nullptr) && f(std::move(uri));
    });
    if (done) return true;
  }
  return false;
}

}  // namespace

std::vector<sip::Uri> pathEntries(const sip::MessageData& m) {
  std::vector<sip::Uri> out;
  eachPathEntry(m, [&](sip::Uri&& uri) {
    out.push_back(std::move(uri));
    return false;
  });
  return out;
}

bool pathKept(const sip::Response& res, const Core& core) {
  if (!res.IsSuccess()) return false;
  // Any binding's key counts, not just the one being registered.
  return eachPathEntry(res, [&](sip::Uri&& uri) { return core.BindingKey(uri).has_value(); });
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  eachListEntry(s, [&](std::string_view entry) {
    out.emplace_back(entry);
    return false;
  });
  return out;
}

OptionTags supportedOptions(const sip::MessageData& m) {
  OptionTags out;
  for (const char* name : {"Supported", "k"}) {
    for (const auto& h : m.GetHeaders(name)) {
      std::string v = h->Value();
      std::string_view rest = v;
      for (;;) {
        // A plain comma split is enough here, as option tags are tokens and cannot be quoted.
        size_t comma = rest.find(',');
        std::string_view piece = base::TrimSpace(rest.substr(0, comma));
        out.path = out.path || base::EqualFold(piece, "path");
        out.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return out;
}

sip::HeaderParams contactParams(const sip::HeaderParams& params, std::string_view expires) {
  auto out = sip::NewParams();
  for (const auto& kv : params) {
    // The app's expires goes in any letter case, so EXPIRES=50 cannot stand beside the value added
    // last.
    if (pn::IsParam(kv.K) || base::EqualFold(kv.K, "expires")) continue;
    out.Add(kv.K, kv.V);
  }
  out.Add("expires", expires);
  return out;
}

void removeOwnContacts(sip::Response& res, const Core& core) {
  // Collected before the removal, then put back in order without the gateway's own.
  auto contacts = res.GetHeaders("Contact");
  sipcore::RemoveHeaders(res, {"Contact"});
  for (const auto& h : contacts) {
    if (h->kind() == sip::HeaderKind::Contact &&
        core.IsOwnURI(static_cast<const sip::ContactHeader&>(*h).Address)) {
      continue;
    }
    res.AppendHeader(h);
  }
}

}  // namespace zuv::upstream

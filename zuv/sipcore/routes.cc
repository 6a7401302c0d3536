// Flow tokens: the gateway's own URIs that carry them, and reading them back.

#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "lumek/sip/text.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {

namespace {

// Brackets are removed only as a pair, and the length test keeps a lone bracket from matching as
// both ends. The result is a view into the argument and lives no longer than it.
std::string_view unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Scheme is not set here; RecordRouteAppFor chooses its own, the PBX-side URIs keep the default.
sip::Uri ownURI(std::string_view host, int port) {
  sip::Uri u;
  u.Host = std::string(host);
  u.Port = port;
  u.UriParams = sip::NewParams();
  return u;
}

// The parameters of the PBX-side routes.
sip::HeaderParams pbxRouteParams(std::string_view token, std::string_view transport) {
  sip::HeaderParams p = sip::NewParams();
  // Only TCP is named. A sip URI without a transport parameter means UDP by default, so other
  // transports add nothing.
  if (base::EqualFold(transport, "tcp")) p.Add("transport", "tcp");
  p.Add("lr", "");
  p.Add("ft", token);
  return p;
}

// Like pbxRouteParams but without lr, which marks a route and has no place in a Contact.
sip::HeaderParams contactParams(std::string_view token, std::string_view transport) {
  sip::HeaderParams p = sip::NewParams();
  if (base::EqualFold(transport, "tcp")) p.Add("transport", "tcp");
  p.Add("ft", token);
  return p;
}

}  // namespace

namespace internal {

// Two addresses are compared as addresses, with IPv4-mapped IPv6 unmapped, so different spellings
// of one address are equal. Otherwise the text decides, ignoring case and one trailing dot. Names
// are not resolved, so a name never equals the address behind it.
bool sameHost(std::string_view a, std::string_view b) {
  a = unbracket(a);
  b = unbracket(b);
  auto ia = base::netip::ParseAddr(a), ib = base::netip::ParseAddr(b);
  if (ia && ib) return ia->Unmap() == ib->Unmap();
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return base::EqualFold(a, b);
}

// Prepares one side of the sameHost comparison in advance, so that matches() need not parse the
// gateway's own host again for each URI.
OwnHost::OwnHost(std::string_view host) {
  host = unbracket(host);
  if (auto ip = base::netip::ParseAddr(host)) addr = ip->Unmap();
  if (host.ends_with('.')) host.remove_suffix(1);
  name = std::string(host);
}

// Expects host without brackets and hostAddr already unmapped, as IsOwnURI passes them; a
// bracketed host would fail the text comparison.
bool OwnHost::matches(std::string_view host,
                      const std::optional<base::netip::Addr>& hostAddr) const {
  if (addr && hostAddr) return *addr == *hostAddr;
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::EqualFold(host, name);
}

bool isUnspecified(std::string_view host) {
  host = unbracket(host);
  if (host.empty()) return true;
  auto ip = base::netip::ParseAddr(host);
  return ip && ip->IsUnspecified();
}

}  // namespace internal

// Three forms result. Over wss: sip, the WebSocket port and transport=ws. Over TLS for a plain
// request: sip, the app port and transport=tls. Over TLS for a secure request: sips and the app
// port without a transport parameter, since the scheme already demands TLS. Each carries lr and
// the token in ft.
std::shared_ptr<sip::RecordRouteHeader> Core::RecordRouteAppFor(std::string_view token,
                                                                std::string_view transport,
                                                                bool sips) const {
  const auto& st = *st_;
  sip::Uri u = ownURI(st.cfg.Hostname, st.appPort);
  u.Scheme = "sip";
  // A WebSocket route is written as RFC 7118 writes them, a sip URI with transport=ws, whatever
  // the request's scheme; only a TLS route turns sips for a secure request.
  const bool wss = base::EqualFold(transport, "wss");
  if (wss) {
    u.Port = st.wssPort;
    u.UriParams.Add("transport", "ws");
  } else if (!sips) {
    u.UriParams.Add("transport", "tls");
  }
  u.UriParams.Add("lr", "");
  u.UriParams.Add("ft", token);
  if (sips && !wss) u.Scheme = "sips";
  auto h = std::make_shared<sip::RecordRouteHeader>();
  h->Address = std::move(u);
  return h;
}

std::shared_ptr<sip::RecordRouteHeader> Core::RecordRoutePBX(std::string_view token,
                                                             std::string_view transport) const {
  auto h = std::make_shared<sip::RecordRouteHeader>();
  h->Address = PathURI(token, transport, false);
  return h;
}

// The parameter list from ownURI is replaced as a whole. The ob flag is the outbound mark of RFC
// 5626; RecordRoutePBX uses the same URI without it.
sip::Uri Core::PathURI(std::string_view token, std::string_view transport, bool outbound) const {
  sip::Uri u = ownURI(st_->pbxHost, st_->cfg.UpstreamPort);
  u.UriParams = pbxRouteParams(token, transport);
  if (outbound) u.UriParams.Add("ob", "");
  return u;
}

std::shared_ptr<sip::ContactHeader> Core::ContactPBX(std::string_view token,
                                                     std::string_view transport) const {
  auto h = std::make_shared<sip::ContactHeader>();
  h->Address = ownURI(st_->pbxHost, st_->cfg.UpstreamPort);
  h->Address.UriParams = contactParams(token, transport);
  return h;
}

// The same URI as in ContactPBX with a user part added, so BindingKey can read the token back from
// it.
sip::Uri Core::MasqueradeURI(std::string_view user, std::string_view token,
                             std::string_view transport) const {
  sip::Uri u = ownURI(st_->pbxHost, st_->cfg.UpstreamPort);
  u.User = std::string(user);
  u.UriParams = contactParams(token, transport);
  return u;
}

bool Core::OnOwnPort(const sip::Uri& uri) const {
  const auto& st = *st_;
  int p = uri.Port;
  // Port 0 stands for a URI that names no port, and counts as the gateway's own whatever its
  // transport.
  if (p == 0 || p == st.appPort || p == st.wssPort || p == st.cfg.UpstreamPort) return true;
  return st.upstreamListenPort != 0 && st.upstreamListenPort == p;
}

bool Core::IsOwnURI(const sip::Uri& uri) const {
  const auto& st = *st_;
  std::string_view host = unbracket(uri.Host);
  // The port test needs no address parsing, so it goes before the host comparison. A URI without a
  // host is not the gateway's.
  if (host.empty() || !OnOwnPort(uri)) return false;
  std::optional<base::netip::Addr> addr;
  if (auto ip = base::netip::ParseAddr(host)) addr = ip->Unmap();
  for (const internal::OwnHost& h : st.ownHosts) {
    if (h.matches(host, addr)) return true;
  }
  return false;
}

namespace {

// The flow token of a URI already known to be the gateway's own.
std::optional<std::string> tokenOf(const sip::Uri& uri) {
  // An ft without a value is treated like a missing one, so callers do not get an empty token.
  auto [v, ok] = uri.UriParams.Get("ft");
  if (!ok || v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

// No value can mean two things: the URI belongs to someone else, or it is the gateway's but
// carries no token.
std::optional<std::string> Core::BindingKey(const sip::Uri& uri) const {
  if (!IsOwnURI(uri)) return std::nullopt;
  return tokenOf(uri);
}

namespace {

std::vector<sip::HeaderPtr> routesOf(const sip::Request& req) { return req.GetHeaders("Route"); }

const sip::RouteHeader* asRoute(const sip::HeaderPtr& h) {
  return h->kind() == sip::HeaderKind::Route ? static_cast<const sip::RouteHeader*>(h.get())
                                             : nullptr;
}

// Removing and appending moves the Route headers to the end of the message; their order among
// themselves, the only one routing depends on, is that of keep.
void replaceRoutes(sip::Request& req, const std::vector<sip::HeaderPtr>& keep) {
  RemoveHeaders(req, {"Route"});
  for (const auto& h : keep) req.AppendHeader(h);
}

}  // namespace

// Removes the gateway's own hops from the request and returns the flow token they carried. Example
// of strict routing: the Request-URI is own with token A, the Routes are own with token B, then a
// peer. The peer becomes the Request-URI, the own Route is dropped, no Route is left, and A is
// returned.
std::optional<std::string> Core::ProcessRoutes(sip::Request& req) const {
  auto routes = routesOf(req);
  if (routes.empty()) return BindingKey(req.Recipient);
  std::optional<std::string> token;
  // Strict routing: the previous hop put the gateway's URI into the Request-URI and the next
  // hop into the last Route.
  if (IsOwnURI(req.Recipient)) {
    if (const sip::RouteHeader* last = asRoute(routes.back())) {
      // The token has to be read before the next line overwrites the Request-URI that holds it.
      token = tokenOf(req.Recipient);
      // Cloned because the Route header may still be shared with the message this request was
      // copied from.
      req.Recipient = last->Address.Clone();
      routes.pop_back();
      replaceRoutes(req, routes);
    }
  }
  // Loose routing: the gateway's own entries on top.
  // The own entries' values stay alive in `routes` after the headers leave the request.
  size_t i = 0;
  for (; i < routes.size(); ++i) {
    const sip::RouteHeader* r = asRoute(routes[i]);
    if (!r || !IsOwnURI(r->Address)) break;
    // The first token found wins: the one from the strict-routing step, else that of the topmost
    // own entry that has one. Entries below are still removed.
    if (!token) token = tokenOf(r->Address);
  }
  // Without own entries on top the headers are left untouched, which also keeps their place in the
  // message.
  if (i > 0) {
    replaceRoutes(req, std::vector<sip::HeaderPtr>(routes.begin() + long(i), routes.end()));
  }
  return token;
}

bool IsSIPS(const sip::Uri& uri) { return base::EqualFold(uri.Scheme, "sips"); }

// Only the Request-URI and the topmost Route count. ProcessRoutes can change both, so the answer
// may differ before and after it.
bool SecureRequest(const sip::Request& req) {
  if (IsSIPS(req.Recipient)) return true;
  auto routes = routesOf(req);
  if (routes.empty()) return false;
  const sip::RouteHeader* r = asRoute(routes.front());
  return r && IsSIPS(r->Address);
}

}  // namespace zuv::sipcore

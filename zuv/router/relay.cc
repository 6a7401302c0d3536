/*
 * Builds and addresses the requests that a relayed call needs, and picks the answer to give when
 * it fails. DialogSeed keeps the few INVITE values from which requestInDialog can later build a
 * request. nextHop filters routes and chooses a destination with tests supplied by its caller;
 * namesZuv and isLocalAddr supply the logic for telling the gateway's own addresses from others.
 */
#include "zuv/router/relay.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "base/sync.h"
#include "lumek/sip/header.h"
#include "lumek/sip/transaction.h"
#include "zuv/upstream/upstream.h"

namespace zuv::router {

namespace {

void copyAll(sip::Request& to, const sip::Request& from, std::string_view name) {
  for (const auto& h : from.GetHeaders(name)) to.AppendHeader(sip::HeaderClone(h));
}

// Lower is better: 404 stays 404, 503 becomes 1503 and 603 becomes 2603, so any 4xx beats any 5xx,
// and both beat the rest.
int rank(const sip::Response& r) {
  int c = r.StatusCode;
  if (c >= 400 && c < 500) return c;
  if (c >= 500 && c < 600) return c + 1000;
  return c + 2000;
}

}  // namespace

// A CANCEL finds its INVITE by the Via branch and the CSeq number, so both are copied: CSeq 7
// INVITE gives 7 CANCEL. It also goes to the same destination, where that transaction lives.
std::shared_ptr<sip::Request> newCancel(const sip::Request& invite) {
  auto c = sip::NewRequest(sip::CANCEL, invite.Recipient);
  if (const sip::ViaHeader* v = invite.Via()) c->AppendHeader(v->Clone());
  copyAll(*c, invite, "Route");
  copyAll(*c, invite, "From");
  copyAll(*c, invite, "To");
  copyAll(*c, invite, "Call-ID");
  uint32_t seq = invite.CSeq() ? invite.CSeq()->SeqNo : 0;
  c->AppendHeader(std::make_shared<sip::CSeqHeader>(seq, sip::CANCEL));
  c->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  c->AppendHeader(std::make_shared<sip::ContentLengthHeader>(0));
  c->SetDestination(invite.Destination());
  c->SetTransport(invite.Transport());
  return c;
}

// Builds a request towards the answering side, with the remote tag taken from the To of ok. The
// caller supplies cseq and must keep it rising within the dialog.
std::shared_ptr<sip::Request> requestInDialog(
    const sip::RequestMethod& method, const sip::Request& invite, const sip::Response& ok,
    uint32_t cseq, const std::string& dest, const std::string& transport,
    const std::function<bool(const sip::Uri&)>& isOwnRoute) {
  sip::Uri target = invite.Recipient;
  if (const sip::ContactHeader* c = ok.Contact()) target = c->Address;
  auto req = sip::NewRequest(method, target);
  std::vector<sip::HeaderPtr> routes;
  for (const auto& h : ok.GetHeaders("Record-Route")) {
    auto rr = std::dynamic_pointer_cast<sip::RecordRouteHeader>(h);
    if (!rr) continue;
    // Entries from the gateway's own onwards lie on the caller's side. With Record-Route P2, P1,
    // own, P0 only P2 and P1 are taken, and the reversal below sends the request through P1 first.
    if (isOwnRoute(rr->Address)) break;
    auto r = std::make_shared<sip::RouteHeader>();
    r->Address = rr->Address;
    routes.push_back(std::move(r));
  }
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) req->AppendHeader(*it);
  if (const sip::FromHeader* f = invite.From()) req->AppendHeader(f->Clone());
  if (const sip::ToHeader* t = ok.To()) req->AppendHeader(t->Clone());
  if (auto id = invite.GetHeader("Call-ID")) req->AppendHeader(sip::HeaderClone(id));
  req->AppendHeader(std::make_shared<sip::CSeqHeader>(cseq, method));
  req->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  req->AppendHeader(std::make_shared<sip::ContentLengthHeader>(0));
  req->SetDestination(dest);
  req->SetTransport(transport);
  return req;
}

DialogSeed DialogSeed::of(const sip::Request& invite) {
  DialogSeed s;
  s.uri = invite.Recipient.String();
  if (const sip::FromHeader* f = invite.From()) s.from = f->Value();
  if (const sip::CallIDHeader* id = invite.CallID()) s.callID = id->Text();
  if (const sip::CSeqHeader* cs = invite.CSeq()) s.cseq = cs->SeqNo;
  return s;
}

// Restores just enough for requestInDialog, with no Via or To, so it is not an INVITE to send.
// Null when the stored URI does not parse.
std::shared_ptr<sip::Request> DialogSeed::invite() const {
  sip::Uri u;
  if (sip::ParseUri(uri, u)) return nullptr;
  auto req = sip::NewRequest(sip::INVITE, u);
  // Parsed when requestInDialog reads it.
  if (!from.empty()) req->AppendHeader(sip::NewHeader("From", from));
  req->AppendHeader(std::make_shared<sip::CallIDHeader>(callID));
  req->AppendHeader(std::make_shared<sip::CSeqHeader>(cseq, sip::INVITE));
  return req;
}

// The source must match exactly, while the transport is compared without regard to case, so "udp"
// equals "UDP".
bool onFlow(const sip::Request& req, const model::Binding& b) {
  if (req.Source() != b.RemoteAddr) return false;
  std::string t = req.Transport();
  if (t.size() != b.Transport.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(t[i])) !=
        std::toupper(static_cast<unsigned char>(b.Transport[i]))) {
      return false;
    }
  }
  return true;
}

// On equal rank the earlier response stays. The result is null only when both are.
std::shared_ptr<sip::Response> betterFinal(std::shared_ptr<sip::Response> best,
                                           std::shared_ptr<sip::Response> cand) {
  if (!best) return cand;
  if (cand && rank(*cand) < rank(*best)) return cand;
  return best;
}

Status failedRelayResponse(const base::Error& err) {
  if (base::Is(err, sip::ErrTransactionTransportError)) return {500, "Server Internal Error"};
  return {408, "Request Timeout"};
}

// Strips from copy the Route entries that are neither within the upstream nor the gateway's own,
// and reports them in dropped. The destination starts as the upstream's configured address and is
// replaced only by a host that passes the same test; the transport is always the configured one.
NextHopResult nextHop(sip::Request& copy, const model::Upstream& up,
                      const std::function<bool(std::string_view host)>& within,
                      const std::function<bool(const sip::Uri&)>& isZuv) {
  NextHopResult out;
  std::vector<std::shared_ptr<sip::RouteHeader>> kept;
  for (const auto& h : copy.GetHeaders("Route")) {
    auto r = std::dynamic_pointer_cast<sip::RouteHeader>(h);
    if (!r) continue;
    if (within(r->Address.Host) || isZuv(r->Address)) {
      kept.push_back(r);
    } else {
      out.dropped.push_back(r->Address);
    }
  }
  // Removes every Route header, including ones that did not parse as routes; kept holds its own
  // references, so they can be appended again in order.
  while (copy.RemoveHeader("Route")) {
  }
  for (auto& r : kept) copy.AppendHeader(r);
  upstream::Hop own = upstream::Addr(up);
  out.to = {own.Dest, own.Transport};
  const sip::Uri* cand = &copy.Recipient;
  if (!kept.empty()) {
    // A first route without lr is a strict router, so the configured address is used.
    if (!kept.front()->Address.UriParams.Has("lr")) return out;
    cand = &kept.front()->Address;
  }
  if (cand->Scheme != "sip" || !within(cand->Host) || isZuv(*cand)) return out;
  std::string host = model::CanonicalHost(cand->Host);
  int64_t port = cand->Port;
  // A URI without a port gets the configured one only on the upstream's own host: with up.Port
  // 5080 that host gets 5080, another host within gets 5060.
  if (port <= 0) port = host == model::CanonicalHost(up.Host) ? up.Port : 5060;
  out.to.dest = model::URIHost(host) + ":" + std::to_string(port);
  return out;
}

// Beyond the known own URIs, only a literal IP address on an own port can match; a host name is
// not looked up.
bool namesZuv(const sip::Uri& uri, const std::function<bool(const sip::Uri&)>& isOwnURI,
              const std::function<bool(const sip::Uri&)>& onOwnPort,
              const std::function<bool(const base::netip::Addr&)>& isLocal) {
  if (isOwnURI(uri)) return true;
  auto a = base::netip::ParseAddr(model::CanonicalHost(uri.Host));
  if (!a || !onOwnPort(uri)) return false;
  base::netip::Addr addr = a->Unmap();
  return addr.IsLoopback() || addr.IsUnspecified() || isLocal(addr);
}

namespace {

struct IfaceCache {
  base::Mutex mu;
  std::chrono::steady_clock::time_point read GUARDED_BY(mu){};
  bool listed GUARDED_BY(mu) = false;
  std::vector<base::netip::Addr> addrs GUARDED_BY(mu);
};

// Listing the interfaces costs a netlink round trip: once a minute at most.
constexpr auto kInterfacesFresh = std::chrono::minutes(1);

bool listInterfaces(std::vector<base::netip::Addr>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(base::netip::AddrFrom4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(base::netip::AddrFrom16(b).Unmap());
    }
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

// The cache is shared by the whole process, and its lock is held while listing, so concurrent
// callers wait for one refresh.
bool isLocalAddr(const base::netip::Addr& a) {
  static IfaceCache cache;
  base::MutexLock lk(cache.mu);
  auto now = std::chrono::steady_clock::now();
  // The zero time means never read. It is tested separately because a steady clock may itself show
  // less than a minute soon after boot.
  if (cache.read == std::chrono::steady_clock::time_point{} ||
      now - cache.read >= kInterfacesFresh) {
    std::vector<base::netip::Addr> addrs;
    cache.listed = listInterfaces(addrs);
    cache.addrs = std::move(addrs);
    cache.read = now;
  }
  // When the listing failed, every address counts as local until the next attempt, a minute later
  // at the earliest.
  if (!cache.listed) return true;
  // Zones are dropped on both sides, so fe80::1%eth0 matches fe80::1.
  base::netip::Addr u = a.Unmap().WithZone("");
  for (const auto& x : cache.addrs) {
    if (x.WithZone("") == u) return true;
  }
  return false;
}

}  // namespace zuv::router

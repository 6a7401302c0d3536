/*
 * Joins the five SIP transports into one layer: incoming messages from each of them go to one list
 * of handlers, and outgoing messages are matched to a connection. A send first looks in the
 * transport's pool without waiting; only when that finds nothing does a request go on to name
 * resolution and, for networks that may be dialed, to a new connection. Responses written through
 * WriteMsgTo use pooled connections only. NewTransportLayer has to build the layer, since it
 * passes the settings to the transports, and handlers have to be registered before serving starts.
 * At the end Close refuses new connection tasks and closes the transports, and Wait then waits for
 * the tasks that are left.
 */
#include "lumek/sip/transport_layer.h"

#include <boost/asio/co_spawn.hpp>
#include <chrono>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"
#include "lumek/sip/tracer.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

// Lower case is the form in which networks are compared and stored here: transportOf, the listen
// ports and dialNetworks all expect it. The usual upper-case names are matched first; other
// spellings, such as "Tls", go through the general conversion.
std::string NetworkToLower(std::string_view network) {
  if (network == "WS") return "ws";
  if (network == "UDP") return "udp";
  if (network == "WSS") return "wss";
  if (network == "TCP") return "tcp";
  if (network == "TLS") return "tls";
  return ASCIIToLower(network);
}

TransportLayerOption WithTransportLayerLogger(log::Logger l) {
  return [l = std::move(l)](TransportLayer& tl) -> base::Error {
    // A logger without a handler leaves the default in place. parentLog keeps the logger without a
    // caller field, so that each transport can add its own.
    if (l.handler()) {
      tl.parentLog = l;
      tl.log = l.With({log::String("caller", "TransportLayer")});
    }
    return {};
  };
}

TransportLayerOption WithTransportLayerDialNetworks(std::vector<std::string> networks) {
  return [networks = std::move(networks)](TransportLayer& tl) -> base::Error {
    // The list replaces the networks set before instead of adding to them. An empty list leaves
    // none that may be dialed, and requests are then served from the pools alone.
    tl.dialNetworks.clear();
    for (const auto& n : networks) tl.dialNetworks.insert(NetworkToLower(n));
    return {};
  };
}

// Sets up the layer's own part only. The parser and the TLS settings reach the transports in
// NewTransportLayer, and until then those have neither a parser nor a task scope.
TransportLayer::TransportLayer(std::shared_ptr<Resolver> resolver,
                               std::shared_ptr<const Parser> parser,
                               base::tls::ClientContext tlsClient)
    : dnsResolver_(resolver ? std::move(resolver) : DefaultResolver()) {
  parentLog = log::Default();
  log = parentLog.With({log::String("caller", "TransportLayer")});
  (void)parser;
  (void)tlsClient;
}

TransportLayer::~TransportLayer() = default;

base::Result<std::shared_ptr<TransportLayer>> NewTransportLayer(
    std::shared_ptr<Resolver> resolver, std::shared_ptr<const Parser> parser,
    base::tls::ClientContext tlsClient, std::vector<TransportLayerOption> options) {
  auto tl = std::make_shared<TransportLayer>(std::move(resolver), parser, tlsClient);
  // The options run before setup, which copies the logger, connectionReuse and the read filter
  // into each transport. A later change of these on the layer does not reach the transports. The
  // first option that fails ends the construction.
  for (auto& o : options) {
    if (base::Error e = o(*tl)) return base::Unexpected(e);
  }
  // One parser is shared by all five transports.
  if (!parser) parser = NewParser();
  auto setup = [&](TransportBase& t, const char* caller) {
    t.log = tl->parentLog.With({log::String("caller", caller)});
    t.connectionReuse = tl->connectionReuse;
    t.readFilter = tl->readFilter;
    // The transports count their tasks in the layer's own scope, which is how Close and Wait reach
    // the tasks of all of them. It is set before the init calls below.
    t.scope = &tl->scope_;
  };
  setup(tl->udp_, "Transport<UDP>");
  setup(tl->tcp_, "Transport<TCP>");
  setup(tl->tls_, "Transport<TLS>");
  setup(tl->ws_, "Transport<WS>");
  setup(tl->wss_, "Transport<WSS>");
  tl->udp_.init(parser);
  tl->tcp_.init(parser);
  tl->tls_.init(parser, tlsClient);
  tl->ws_.init(parser);
  tl->wss_.init(parser, tlsClient);
  return tl;
}

// Takes no lock, while handleMessage walks the same list in the connections' read tasks: register
// every handler before the first Serve or dial.
void TransportLayer::OnMessage(MessageHandler h) { handlers_.push_back(std::move(h)); }

void TransportLayer::handleMessage(std::shared_ptr<Message> msg) {
  traceMessage(false, msg->Transport(), msg->Source(), *msg);
  // The handlers run one after another in the order of registration and share one message object,
  // so a change made by one is seen by the next. A slow handler holds up further reads of that
  // connection.
  for (auto& h : handlers_) h(msg);
}

MessageHandler TransportLayer::handler() {
  // Holds the layer by plain pointer and does not keep it alive. The layer must therefore outlive
  // the connection tasks that call this: Close, then Wait, before letting go of it.
  return [this](std::shared_ptr<Message> m) { handleMessage(std::move(m)); };
}

// Expects a name already in lower case; null means the network is not supported, and callers turn
// that into an error or an empty handle.
TransportView* TransportLayer::transportOf(const std::string& n) {
  if (n == "udp") return &udp_;
  if (n == "tcp") return &tcp_;
  if (n == "tls") return &tls_;
  if (n == "ws") return &ws_;
  if (n == "wss") return &wss_;
  return nullptr;
}

base::Error TransportLayer::recordPort(std::string_view network, const Addr& laddr) {
  // The port is taken from the address text, so an address whose text does not parse is an error
  // here, and the Serve methods then return it without starting to serve.
  auto hp = ParseAddr(laddr.String());
  if (!hp) return hp.error();
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(network);
  if (it == listenPorts_.end())
    listenPorts_.emplace(std::string(network), std::vector<int>{hp->Port});
  return {};
}

// Like the other Serve methods, this does nothing until it is awaited or spawned: the port is
// recorded at that moment, before the first read or accept, and the call then lasts as long as the
// transport serves.
asio::awaitable<base::Error> TransportLayer::ServeUDP(PacketConnPtr c) {
  if (base::Error e = recordPort("udp", c->LocalAddr())) co_return e;
  co_return co_await udp_.Serve(std::move(c), handler());
}

asio::awaitable<base::Error> TransportLayer::ServeTCP(StreamListenerPtr l) {
  if (base::Error e = recordPort("tcp", l->LocalAddr())) co_return e;
  co_return co_await tcp_.Serve(std::move(l), handler());
}

asio::awaitable<base::Error> TransportLayer::ServeTLS(StreamListenerPtr l) {
  if (base::Error e = recordPort("tls", l->LocalAddr())) co_return e;
  co_return co_await tls_.Serve(std::move(l), handler());
}

asio::awaitable<base::Error> TransportLayer::ServeWS(StreamListenerPtr l) {
  if (base::Error e = recordPort("ws", l->LocalAddr())) co_return e;
  co_return co_await ws_.Serve(std::move(l), handler());
}

asio::awaitable<base::Error> TransportLayer::ServeWSS(StreamListenerPtr l) {
  if (base::Error e = recordPort("wss", l->LocalAddr())) co_return e;
  co_return co_await wss_.Serve(std::move(l), handler());
}

int TransportLayer::GetListenPort(std::string_view network) {
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(NetworkToLower(network));
  // 0 stands for "nothing recorded", which is also what an unknown network gives.
  if (it == listenPorts_.end() || it->second.empty()) return 0;
  return it->second.front();
}

std::vector<int> TransportLayer::ListenPorts(std::string_view network) {
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(NetworkToLower(network));
  if (it == listenPorts_.end()) return {};
  // Returns a copy, made while the lock is held, so the caller may use it freely.
  return it->second;
}

base::Result<ConnRef> TransportLayer::GetConnection(std::string_view network,
                                                    std::string_view addr) {
  std::string n = NetworkToLower(network);
  TransportView* t = transportOf(n);
  if (!t) return base::Unexpected(base::Errorf("transport %s is not supported", n));
  ZUV_LOG_DEBUG(log, "getting connection", log::String("network", n), log::String("addr", addr));
  // Looks in the pool only and never dials. The address must be spelled like the pool's key for
  // the connection, for instance the source text of a received message.
  ConnRef c = t->GetConnection(addr);
  if (!c) return base::Unexpected(ErrConnectionDoesNotExist);
  return c;
}

// ---- name resolution ----

asio::awaitable<base::Error> TransportLayer::resolveRemoteAddr(base::Context ctx,
                                                               const std::string& network,
                                                               const std::string& host, int port,
                                                               const std::string& scheme,
                                                               Addr& out) {
  // The host name and port are filled in before the lookup, so out is partly set even when an
  // error is returned. Port 0 becomes the network's default, and an SRV answer later replaces the
  // port, even one that was given.
  out.Hostname = host;
  out.Port = port != 0 ? port : DefaultPort(network);
  if (auto ip = base::netip::ParseAddr(host)) {
    // A literal address needs no lookup. It is widened to the 16-byte form, which carries no zone,
    // so the zone is taken from the parsed address separately.
    out.IP = base::netip::AddrFrom16(ip->As16());
    out.Zone = ip->Zone();
    co_return base::Error();
  }
  auto start = std::chrono::steady_clock::now();
  base::Error err;
  // The two kinds of lookup back each other up, and dnsPreferSRV picks which goes first. When both
  // fail, the caller gets the second error and the first is only logged.
  if (!dnsPreferSRV) {
    err = co_await resolveAddrIP(ctx, host, out);
    if (err) {
      log.Info("IP addr resolving failed, doing via dns SRV resolver...", {log::Err("error", err)});
      err = co_await resolveAddrSRV(ctx, network, host, scheme, out);
    }
  } else {
    err = co_await resolveAddrSRV(ctx, network, host, scheme, out);
    if (err) {
      log.Warn("Doing SRV lookup failed.", {log::String("host", host), log::Err("error", err)});
      err = co_await resolveAddrIP(ctx, host, out);
    }
  }
  auto dur = std::chrono::steady_clock::now() - start;
  // The time covers both lookups when the first one failed, so two of 30 ms each are enough for
  // the warning.
  if (dur > std::chrono::milliseconds(50)) {
    log.Warn("DNS resolution is slow",
             {log::Duration("dur", std::chrono::duration_cast<std::chrono::nanoseconds>(dur))});
  }
  co_return err;
}

asio::awaitable<base::Error> TransportLayer::resolveAddrIP(base::Context ctx,
                                                           const std::string& host, Addr& out) {
  ZUV_LOG_DEBUG(log, "DNS Resolving", log::String("host", host));
  auto ips = co_await dnsResolver_->LookupIPAddr(ctx, host);
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return base::Error::New("lookup ip addr did not return any ip addr");
  // The first address is the fallback: it stays when there is no preference or when no address of
  // the preferred family came back.
  const base::netip::Addr* pick = &ips->front();
  if (dnsPreferIP > 0) {
    for (const auto& a : *ips) {
      // Unmapping lets an IPv4 address in IPv6 form count as IPv4. With dnsPreferIP 1 the first
      // IPv4 address wins, with a higher value the first that is not IPv4: for the answer (v6,
      // v4), 1 picks the second and 2 the first.
      bool v4 = a.Unmap().Is4();
      if ((dnsPreferIP == 1) == v4) {
        pick = &a;
        break;
      }
    }
  }
  out.IP = *pick;
  out.Zone = pick->Zone();
  co_return base::Error();
}

asio::awaitable<base::Error> TransportLayer::resolveAddrSRV(base::Context ctx,
                                                            const std::string& network,
                                                            const std::string& host,
                                                            const std::string& scheme, Addr& out) {
  // WebSocket and secure WebSocket are looked up under "tcp" as well, since only TLS and the UDP
  // names get a value of their own.
  std::string proto = "tcp";
  if (network == "tls") {
    proto = "tls";
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    proto = "udp";
  }
  ZUV_LOG_DEBUG(log, "Doing SRV lookup", log::String("scheme", scheme), log::String("proto", proto),
                log::String("host", host));
  auto recs = co_await dnsResolver_->LookupSRV(ctx, scheme, proto, host);
  if (!recs) co_return base::Errorf("fail to lookup SRV for %q: %w", host, recs.error());
  std::string addrs;
  for (const auto& r : *recs) addrs += (addrs.empty() ? "" : " ") + r.Target;
  ZUV_LOG_DEBUG(log, "SRV resolved", log::String("addrs", addrs));
  if (recs->empty()) co_return base::Errorf("SRV resolving failed for %q", host);
  // Only the first record in the resolver's order is used. The others appear in the debug line but
  // are not tried when this target fails.
  const SRV& first = recs->front();
  auto ips = co_await dnsResolver_->LookupIPAddr(ctx, first.Target);
  if (!ips) co_return ips.error();
  std::string ipText;
  for (const auto& a : *ips) ipText += (ipText.empty() ? "" : " ") + a.String();
  ZUV_LOG_DEBUG(log, "SRV resolved IPS", log::String("ips", ipText),
                log::String("target", first.Target));
  if (ips->empty() || !ips->front().IsValid()) {
    co_return base::Errorf("SRV resolving failed for %q", first.Target);
  }
  // Takes the first address of the target; dnsPreferIP is not consulted on this path.
  out.IP = ips->front();
  out.Zone = ips->front().Zone();
  out.Port = first.Port;
  co_return base::Error();
}

// ---- connections for requests and responses ----

base::Error TransportLayer::overrideSentBy(Connection& c, Request& req) {
  ViaHeader* via = req.Via();
  // A Via with both a host and a port is left alone, and a request without a Via counts as
  // success. Otherwise only the gaps are filled: a Via with a host but port 0 on a connection
  // bound to port 5060 keeps its host and gets 5060.
  if (!via || (!via->Host.empty() && via->Port > 0)) return {};
  std::string laddr = c.LocalAddr().String();
  auto hp = ParseAddr(laddr);
  if (!hp) {
    return base::Errorf("fail to parse local connection address network=%s addr=%s: %w",
                        std::string(c.Network()), laddr, hp.error());
  }
  if (via->Host.empty()) via->Host = hp->Host;
  if (via->Port <= 0) via->Port = hp->Port;
  return {};
}

// The connection req's destination names when the pool has it: found without a wait. Sets
// req's remote address when the destination is an address (no name to resolve).
ConnRef TransportLayer::clientRequestConnectionPooled(Request& req, TransportView& t,
                                                      const HostAndPort& hp) {
  auto ip = base::netip::ParseAddr(hp.Host);
  // An empty handle is no error here: it sends the caller to ClientRequestConnection, which
  // resolves names and reports a missing Via.
  if (!ip || !req.Via()) return {};
  Addr raddr;
  raddr.Hostname = hp.Host;
  raddr.Port = hp.Port != 0 ? hp.Port : DefaultPort(NetworkToLower(req.Transport()));
  raddr.IP = base::netip::AddrFrom16(ip->As16());
  raddr.Zone = ip->Zone();
  req.setRemoteAddress(raddr);
  ConnRef c;
  const Addr& laddr = req.Laddr;
  // A request with a fixed local address and port is looked up under that local address, even when
  // connectionReuse is off. Without one, the remote address is the key, and only if reuse is
  // allowed.
  if (laddr.IP && laddr.IP->IsValid() && laddr.Port > 0) {
    c = t.GetConnection(laddr.String());
  } else if (connectionReuse) {
    c = t.GetConnection(raddr.String());
  }
  // A failed sent-by override is dropped here; the caller's slower path does the same step again
  // and returns the error.
  if (c && overrideSentBy(*c, req)) return {};
  return c;
}

ConnRef TransportLayer::clientRequestConnectionPooled(Request& req) {
  TransportView* t = transportOf(NetworkToLower(req.Transport()));
  if (!t) return {};
  auto hp = ParseAddr(req.Destination());
  if (!hp) return {};
  return clientRequestConnectionPooled(req, *t, *hp);
}

asio::awaitable<base::Result<ConnRef>> TransportLayer::ClientRequestConnection(base::Context ctx,
                                                                               Request& req) {
  std::string network = NetworkToLower(req.Transport());
  TransportView* t = transportOf(network);
  if (!t) co_return base::Unexpected(base::Errorf("transport %s is not supported", network));
  std::string dest = req.Destination();
  auto hp = ParseAddr(dest);
  if (!hp)
    co_return base::Unexpected(base::Errorf("parse address failed for %s: %w", dest, hp.error()));
  // The shortcut covers a literal address whose connection is already pooled, so the common case
  // passes without a lookup.
  if (ConnRef c = clientRequestConnectionPooled(req, *t, *hp)) co_return c;
  const bool mayDial = dialNetworks.contains(network);
  Addr raddr;
  if (!mayDial && !base::netip::ParseAddr(hp->Host)) {
    // Only a pooled connection can serve it, and pools are keyed by IP: no name lookup.
    co_return base::Unexpected(ErrConnectionDoesNotExist);
  }
  if (base::Error e = co_await resolveRemoteAddr(ctx, network, hp->Host, hp->Port,
                                                 req.Recipient.Scheme, raddr)) {
    co_return base::Unexpected(e);
  }
  if (!req.Via()) co_return base::Unexpected(base::Error::New("missing Via Header"));
  req.setRemoteAddress(raddr);
  ConnRef c;
  const Addr& laddr = req.Laddr;
  // Looked up again because a name has only now become an address, and because another task may
  // have added a connection during the wait.
  if (laddr.IP && laddr.IP->IsValid() && laddr.Port > 0) {
    c = t->GetConnection(laddr.String());
  } else if (connectionReuse) {
    c = t->GetConnection(raddr.String());
  }
  if (!c) {
    if (!mayDial) co_return base::Unexpected(ErrConnectionDoesNotExist);
    ZUV_LOG_DEBUG(log, "Creating connection", log::String("laddr", laddr.String()),
                  log::String("raddr", raddr.String()), log::String("network", network));
    // The new connection gets the layer's handler, so what the peer sends on it reaches the same
    // handlers as messages on served connections.
    auto made = co_await t->CreateConnection(ctx, laddr, raddr, handler());
    if (!made) co_return base::Unexpected(made.error());
    c = std::move(*made);
  }
  // Done last because the local address of a dialed connection is known only once it exists, and
  // before the caller sends, since it changes the Via.
  if (base::Error e = overrideSentBy(*c, req)) co_return base::Unexpected(e);
  co_return c;
}

ConnRef TransportLayer::serverRequestConnectionPooled(Request& req) {
  std::string network = NetworkToLower(req.Transport());
  TransportView* t = transportOf(network);
  if (!t) return {};
  const std::string& src = req.Source();
  // On a stream the answer goes back over the connection that the request came in on, pooled under
  // its source. UDP skips this shortcut because the reply address has to be worked out and stored
  // in the request first.
  if (network != "udp" && !src.empty()) {
    if (ConnRef c = t->GetConnection(src)) return c;
  }
  if (!req.Via() || src.empty()) return {};
  HostAndPort via = req.sourceViaHostPort();
  auto hp = ParseAddr(src);
  if (!hp) return {};
  Addr a;
  if (auto ip = base::netip::ParseAddr(hp->Host)) {
    a.IP = *ip;
    a.Zone = ip->Zone();
  }
  a.Hostname = hp->Host;
  a.Port = via.Port;
  // An empty rport asks for the answer at the port the request really came from (RFC 3581). With
  // source port 40000 and Via port 5060 the answer goes to 40000 when rport is there and to 5060
  // when it is not; a Via without a port falls back to the network's default.
  if (auto [rport, ok] = req.Via()->Params.Get("rport"); ok && rport.empty()) a.Port = hp->Port;
  if (a.Port == 0) a.Port = DefaultPort(network);
  req.setRemoteAddress(a);
  // The source comes first; the address built from the Via is the second choice.
  if (ConnRef c = t->GetConnection(src)) return c;
  if (ConnRef c = t->GetConnection(a.String())) return c;
  return {};
}

asio::awaitable<base::Result<ConnRef>> TransportLayer::serverRequestConnection(base::Context ctx,
                                                                               Request& req) {
  // The rest runs only when no pooled connection was found, and it aims at the host named in the
  // Via.
  if (ConnRef c = serverRequestConnectionPooled(req)) co_return c;
  std::string network = NetworkToLower(req.Transport());
  TransportView* t = transportOf(network);
  if (!t) co_return base::Unexpected(base::Errorf("transport %s is not supported", network));
  if (!req.Via()) co_return base::Unexpected(base::Error::New("no Via Header present"));
  const std::string src = req.Source();
  HostAndPort via = req.sourceViaHostPort();
  if (!src.empty()) {
    auto hp = ParseAddr(src);
    if (!hp) co_return base::Unexpected(hp.error());
  }
  const bool mayDial = dialNetworks.contains(network);
  std::string host = via.Host;
  // An IPv6 host in a Via stands in brackets, which the address parser does not take, so they are
  // removed before the check and the lookup.
  if (!host.empty() && host.front() == '[') host = host.substr(1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (!mayDial && !base::netip::ParseAddr(host))
    co_return base::Unexpected(ErrConnectionDoesNotExist);
  Addr a;
  if (base::Error e =
          co_await resolveRemoteAddr(ctx, network, host, via.Port, req.Recipient.Scheme, a)) {
    co_return base::Unexpected(e);
  }
  req.setRemoteAddress(a);
  // Both keys are tried once more, since a connection may have joined the pool while the name was
  // being resolved.
  if (!src.empty()) {
    if (ConnRef c = t->GetConnection(src)) co_return c;
  }
  if (ConnRef c = t->GetConnection(a.String())) co_return c;
  if (!mayDial) co_return base::Unexpected(ErrConnectionDoesNotExist);
  ZUV_LOG_DEBUG(log, "Creating server connection", log::String("laddr", ""),
                log::String("raddr", a.String()), log::String("network", network));
  // The empty local address leaves the choice of address and port to the system.
  co_return co_await t->CreateConnection(ctx, Addr{}, a, handler());
}

asio::awaitable<base::Error> TransportLayer::WriteMsg(std::shared_ptr<Message> msg) {
  // Both texts are read before msg is moved: the order in which arguments are evaluated is not
  // fixed, so reading them inside the call could use an emptied pointer.
  std::string dest = msg->Destination();
  std::string tp = msg->Transport();
  co_return co_await WriteMsgTo(std::move(msg), std::move(dest), std::move(tp));
}

asio::awaitable<base::Error> TransportLayer::WriteMsgTo(std::shared_ptr<Message> msg,
                                                        std::string addr, std::string network) {
  base::Result<ConnRef> c;
  // A request finds its way by its own destination and transport, and addr and network are not
  // used for it. Anything else is sent only over a connection already pooled under addr.
  if (auto req = AsRequest(msg)) {
    if (ConnRef p = clientRequestConnectionPooled(*req)) co_return p->Send(*msg);
    // This method takes no context, so the lookup and the dial run under a fresh one that the
    // caller cannot cancel.
    c = co_await ClientRequestConnection(base::Context(), *req);
  } else {
    c = GetConnection(network, addr);
  }
  if (!c) co_return c.error();
  co_return (*c)->Send(*msg);
}

base::Error TransportLayer::Close() {
  ZUV_LOG_DEBUG(log, "Layer is closing");
  // New connections are refused from now on; those under way see it.
  scope_.Close();
  std::vector<base::Error> errs;
  for (TransportView* t : std::initializer_list<TransportView*>{&udp_, &tcp_, &tls_, &ws_, &wss_}) {
    // A transport that fails to close does not stop the others from being closed; the errors are
    // collected and returned as one.
    if (base::Error e = t->Close()) errs.push_back(std::move(e));
  }
  base::Error err = base::Join(std::move(errs));
  if (err) ZUV_LOG_DEBUG(log, "Layer closed with error", log::Err("error", err));
  return err;
}

asio::awaitable<base::Error> TransportLayer::Wait(base::Context ctx) {
  // Meant to follow Close, which ends the reads; without it, connections still being served keep
  // their tasks, and so this wait, going.
  co_return co_await scope_.Wait(std::move(ctx));
}

}  // namespace lumek::sip

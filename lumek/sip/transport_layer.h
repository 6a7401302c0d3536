#pragma once

// TransportLayer: the one place where the SIP stack meets the network. It owns the five
// transports, serves the listeners handed to it, passes every received message through the
// message tracer to its handlers, and chooses the connection of every outgoing message.
//
// Connections toward a peer are created only over the networks allowed to dial (UDP and TCP
// unless an option says otherwise): nothing dials an app, whose TLS or WebSocket flow exists
// only while the app keeps it open, so a request or response toward a flow that is gone fails
// at once with ErrConnectionDoesNotExist, without resolving a name or dialing.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/tls/config.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/resolver.h"
#include "lumek/sip/transport.h"

namespace lumek::sip {

class Parser;
class Request;

class TransportLayer;
using TransportLayerOption = std::function<base::Error(TransportLayer&)>;

// The layer's logger with "caller" = "TransportLayer"; nothing when the logger discards all.
TransportLayerOption WithTransportLayerLogger(base::log::Logger l);
// The lower-case networks over which new connections may be dialed ("udp", "tcp", "tls",
// "ws", "wss"); the default is udp and tcp.
TransportLayerOption WithTransportLayerDialNetworks(std::vector<std::string> networks);

// "WS", "UDP", "WSS", "TCP", "TLS" to lower case; any other text lower-cased.
std::string NetworkToLower(std::string_view network);

class TransportLayer {
 public:
  // Use NewTransportLayer.
  TransportLayer(std::shared_ptr<Resolver> resolver, std::shared_ptr<const Parser> parser,
                 base::tls::ClientContext tlsClient);
  ~TransportLayer();
  TransportLayer(const TransportLayer&) = delete;
  TransportLayer& operator=(const TransportLayer&) = delete;

  // Appends a handler of received messages (before serving starts).
  void OnMessage(MessageHandler h);

  boost::asio::awaitable<base::Error> ServeUDP(PacketConnPtr c);
  boost::asio::awaitable<base::Error> ServeTCP(StreamListenerPtr l);
  // l yields TLS streams (NewTLSListener, or a caller's wrapper of one).
  boost::asio::awaitable<base::Error> ServeTLS(StreamListenerPtr l);
  boost::asio::awaitable<base::Error> ServeWS(StreamListenerPtr l);
  boost::asio::awaitable<base::Error> ServeWSS(StreamListenerPtr l);

  int GetListenPort(std::string_view network);
  std::vector<int> ListenPorts(std::string_view network);

  // WriteMsgTo with the message's Destination and Transport.
  boost::asio::awaitable<base::Error> WriteMsg(std::shared_ptr<Message> msg);
  // Sends one message outside any transaction: a request over its request connection, a
  // response only over the pooled connection to addr.
  boost::asio::awaitable<base::Error> WriteMsgTo(std::shared_ptr<Message> msg, std::string addr,
                                                 std::string network);

  // The connection for a client request (one reference for the caller).
  boost::asio::awaitable<base::Result<ConnRef>> ClientRequestConnection(base::Context ctx,
                                                                        Request& req);
  // The same when the destination is an address and the pool has its connection (the usual
  // case), found without waiting; an empty handle when a name must be resolved or a
  // connection dialed (ClientRequestConnection does that).
  ConnRef clientRequestConnectionPooled(Request& req);
  // The connection for the responses of a server transaction (one reference for the caller).
  boost::asio::awaitable<base::Result<ConnRef>> serverRequestConnection(base::Context ctx,
                                                                        Request& req);
  // The same when a pooled connection serves it (the usual case: the connection or the socket
  // the request came on), found without waiting; an empty handle when the answer needs a
  // name resolved or a connection dialed (serverRequestConnection does that).
  ConnRef serverRequestConnectionPooled(Request& req);

  // The pooled connection of that network to addr with one reference for the caller;
  // ErrConnectionDoesNotExist when there is none. Never creates one.
  base::Result<ConnRef> GetConnection(std::string_view network, std::string_view addr);

  // Closes every transport's connections (listeners stay with their owners).
  base::Error Close();
  // Waits until every connection task has ended (after Close and the listeners' end).
  boost::asio::awaitable<base::Error> Wait(base::Context ctx = base::Context());

  TransportUDP& udp() { return udp_; }
  TransportTCP& tcp() { return tcp_; }
  TransportTLS& tls() { return tls_; }
  TransportWS& ws() { return ws_; }
  TransportWSS& wss() { return wss_; }

  bool connectionReuse = true;
  TransportReadFilter readFilter;
  bool dnsPreferSRV = false;
  int dnsPreferIP = 1;
  base::log::Logger log;
  // The logger given (or the default), without the layer's "caller": the transports add theirs.
  base::log::Logger parentLog;
  std::set<std::string> dialNetworks{"udp", "tcp"};

 private:
  friend base::Result<std::shared_ptr<TransportLayer>> NewTransportLayer(
      std::shared_ptr<Resolver>, std::shared_ptr<const Parser>, base::tls::ClientContext,
      std::vector<TransportLayerOption>);

  TransportView* transportOf(const std::string& lowerNetwork);
  void handleMessage(std::shared_ptr<Message> msg);
  MessageHandler handler();
  base::Error recordPort(std::string_view network, const Addr& laddr);
  boost::asio::awaitable<base::Error> resolveRemoteAddr(base::Context ctx,
                                                        const std::string& network,
                                                        const std::string& host, int port,
                                                        const std::string& scheme, Addr& out);
  boost::asio::awaitable<base::Error> resolveAddrIP(base::Context ctx, const std::string& host,
                                                    Addr& out);
  boost::asio::awaitable<base::Error> resolveAddrSRV(base::Context ctx, const std::string& network,
                                                     const std::string& host,
                                                     const std::string& scheme, Addr& out);
  base::Error overrideSentBy(Connection& c, Request& req);
  ConnRef clientRequestConnectionPooled(Request& req, TransportView& t, const HostAndPort& hp);

  // The connection tasks of every transport (declared first: it outlives the transports).
  base::TaskScope scope_;
  TransportUDP udp_;
  TransportTCP tcp_;
  TransportTLS tls_;
  TransportWS ws_;
  TransportWSS wss_;
  base::Mutex listenPortsMu_;
  std::map<std::string, std::vector<int>, std::less<>> listenPorts_ GUARDED_BY(listenPortsMu_);
  std::shared_ptr<Resolver> dnsResolver_;
  std::vector<MessageHandler> handlers_;
};

// Builds the layer; the options are applied in order, the first failing one ending it.
base::Result<std::shared_ptr<TransportLayer>> NewTransportLayer(
    std::shared_ptr<Resolver> resolver, std::shared_ptr<const Parser> parser,
    base::tls::ClientContext tlsClient, std::vector<TransportLayerOption> options = {});

}  // namespace lumek::sip

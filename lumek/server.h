#pragma once

// Server: one request handler per SIP method on a UserAgent, 405 "Method Not Allowed" for the
// others, and the listeners. A handler runs in the task of its request (a handler given with
// OnRequestNow starts on the thread that read the request and becomes a task only when it
// must wait); when it returns, the server transaction is ended gracefully (over UDP a
// transaction holding a final response is left to its timers; every other one is terminated),
// so a handler sends its final response before it returns.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/tls/config.h"
#include "lumek/sip/server_transaction.h"
#include "lumek/user_agent.h"

namespace lumek {

using RequestHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<sip::Request> req, std::shared_ptr<sip::ServerTransaction> tx)>;
// A handler that may finish without a task: it runs on the thread that read the request, must
// not block, and either finishes there (nullopt) or gives the rest of its work as an awaitable.
using RequestHandlerNow = std::function<std::optional<boost::asio::awaitable<void>>(
    std::shared_ptr<sip::Request> req, std::shared_ptr<sip::ServerTransaction> tx)>;

class Server;
using ServerOption = std::function<base::Error(Server&)>;
ServerOption WithServerLogger(base::log::Logger l);

// Called once a listener is bound, with its network and bound address ("host:port").
// Contexts carry no values here, so ListenAndServe takes it as a parameter.
using ListenReadyFuncCtxValue = std::function<void(std::string network, std::string addr)>;

inline const base::Error ErrProtocolNotSupported = base::Error::New("protocol not supported");

class Server {
 public:
  explicit Server(std::shared_ptr<UserAgent> ua) : ua_(std::move(ua)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stores h under method (exact text), replacing an earlier one. Set up before serving.
  void OnRequest(const sip::RequestMethod& method, RequestHandler h);
  void OnRequestNow(const sip::RequestMethod& method, RequestHandlerNow h);
  void OnInvite(RequestHandler h) { OnRequest(sip::INVITE, std::move(h)); }
  void OnAck(RequestHandler h) { OnRequest(sip::ACK, std::move(h)); }
  void OnCancel(RequestHandler h) { OnRequest(sip::CANCEL, std::move(h)); }
  void OnBye(RequestHandler h) { OnRequest(sip::BYE, std::move(h)); }
  void OnRegister(RequestHandler h) { OnRequest(sip::REGISTER, std::move(h)); }
  void OnOptions(RequestHandler h) { OnRequest(sip::OPTIONS, std::move(h)); }
  void OnSubscribe(RequestHandler h) { OnRequest(sip::SUBSCRIBE, std::move(h)); }
  void OnNotify(RequestHandler h) { OnRequest(sip::NOTIFY, std::move(h)); }
  void OnRefer(RequestHandler h) { OnRequest(sip::REFER, std::move(h)); }
  void OnInfo(RequestHandler h) { OnRequest(sip::INFO, std::move(h)); }
  void OnMessage(RequestHandler h) { OnRequest(sip::MESSAGE, std::move(h)); }
  void OnPrack(RequestHandler h) { OnRequest(sip::PRACK, std::move(h)); }
  void OnUpdate(RequestHandler h) { OnRequest(sip::UPDATE, std::move(h)); }
  void OnPublish(RequestHandler h) { OnRequest(sip::PUBLISH, std::move(h)); }
  void OnNoRoute(RequestHandler h) { noRouteHandler_ = std::move(h); }
  std::vector<sip::RequestMethod> RegisteredMethods() const;

  // Listens on network ("udp", "tcp", "ws", with 4 or 6; any case), calls ready with the
  // bound address, and serves until the listener fails; the end of ctx closes it.
  boost::asio::awaitable<base::Error> ListenAndServe(base::Context ctx, std::string network,
                                                     std::string addr,
                                                     ListenReadyFuncCtxValue ready = nullptr);

  // The same with TLS: "tls" and "tcp" (with 4 or 6) listen for SIP over TLS, "wss" and "ws"
  // (with 4 or 6) for secure WebSocket; the certificate is picked by tls in each handshake (no
  // tls: the user agent's server settings).
  boost::asio::awaitable<base::Error> ListenAndServeTLS(base::Context ctx, std::string network,
                                                        std::string addr,
                                                        base::tls::ServerContext tls,
                                                        ListenReadyFuncCtxValue ready = nullptr);

  boost::asio::awaitable<base::Error> ServeUDP(sip::PacketConnPtr c);
  boost::asio::awaitable<base::Error> ServeTCP(sip::StreamListenerPtr l);
  boost::asio::awaitable<base::Error> ServeTLS(sip::StreamListenerPtr l);
  boost::asio::awaitable<base::Error> ServeWS(sip::StreamListenerPtr l);
  boost::asio::awaitable<base::Error> ServeWSS(sip::StreamListenerPtr l);

  // Writes a response outside any transaction.
  boost::asio::awaitable<base::Error> WriteResponse(std::shared_ptr<sip::Response> res);

  sip::TransportLayer& TransportLayer() { return ua_->TransportLayer(); }
  UserAgent& UA() { return *ua_; }
  base::Error Close() { return {}; }

  std::vector<std::function<void(sip::Request&)>> requestMiddlewares;

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<UserAgent> ua,
                                                         std::vector<ServerOption> options);
  friend ServerOption WithServerLogger(base::log::Logger l);

  boost::asio::awaitable<base::Error> serveStream(base::Context ctx, std::string lnet,
                                                  sip::Addr laddr, std::string kind,
                                                  base::tls::ServerContext tls,
                                                  ListenReadyFuncCtxValue ready);
  static std::optional<boost::asio::awaitable<void>> dispatch(std::weak_ptr<Server> w,
                                                              std::shared_ptr<sip::Request> req,
                                                              std::shared_ptr<sip::ServerTx> tx);
  // The rest of a handler that had to wait, then the end of its transaction.
  static boost::asio::awaitable<void> finish(std::shared_ptr<Server> srv,
                                             boost::asio::awaitable<void> rest,
                                             std::shared_ptr<sip::Request> req,
                                             std::shared_ptr<sip::ServerTx> tx);
  // After the handler (escaped: what escaped it): the 500 of a failed handler and the
  // transaction's graceful end.
  void ended(const std::exception_ptr& escaped, const sip::Request& req, sip::ServerTx& tx);
  static boost::asio::awaitable<void> noRoute(std::weak_ptr<Server> w,
                                              std::shared_ptr<sip::Request> req,
                                              std::shared_ptr<sip::ServerTransaction> tx);
  boost::asio::awaitable<void> defaultUnhandledHandler(std::shared_ptr<sip::Request> req,
                                                       std::shared_ptr<sip::ServerTransaction> tx);

  std::shared_ptr<UserAgent> ua_;
  std::unordered_map<std::string, RequestHandlerNow> requestHandlers_;
  RequestHandler noRouteHandler_;
  base::log::Logger log_;
};

// The server on ua: it becomes the transaction layer's request handler.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<UserAgent> ua,
                                                std::vector<ServerOption> options = {});

}  // namespace lumek

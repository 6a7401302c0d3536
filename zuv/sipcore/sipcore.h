#pragma once

// The gateway's SIP core: one user agent of the SIP stack with its server (per-method handlers,
// each wrapped) and two clients (toward apps over TLS and WSS, toward PBXs over UDP and TCP);
// the listeners (app TLS, optional app WSS, UDP and TCP toward PBXs on one address); the
// flow-token routes and the test for the gateway's own URIs; relaying in both directions with
// the push parameters stripped from everything that goes to a PBX; and the SIP message log.
//
//   auto core = sipcore::New(ex, logger, cfg);          // nothing listens yet
//   (*core)->Handle(sip::REGISTER, registerHandler);     // before Start
//   co_await (*core)->Start(ctx);                         // until ctx ends or a listener fails
//   co_await (*core)->Close();                            // after Start has returned

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/locked_writer.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/tls/config.h"
#include "lumek/client.h"
#include "lumek/server.h"
#include "lumek/sip/message.h"
#include "lumek/sip/server_transaction.h"
#include "lumek/sip/transaction_layer.h"
#include "zuv/clock/clock.h"

namespace zuv::sipcore {

namespace sip = lumek::sip;

// ---- status values ----

// A status code with its reason phrase.
struct Response {
  int Status = 0;
  std::string Reason;

  // The response to req with this status and reason and no body (the stack's construction:
  // Record-Route, Via, From, To, Call-ID and CSeq copied; a random To tag for all but 100).
  std::shared_ptr<sip::Response> To(const sip::Request& req) const;
  // As To; then the To header loses every tag parameter and, unless the status is 100, gets
  // tag = tag.
  std::shared_ptr<sip::Response> ToTagged(const sip::Request& req, std::string_view tag) const;
};

inline const Response Trying{100, "Trying"};
inline const Response Ringing{180, "Ringing"};
inline const Response OK{200, "OK"};
inline const Response BadRequest{400, "Bad Request"};
inline const Response Forbidden{403, "Forbidden"};
inline const Response NotFound{404, "Not Found"};
inline const Response RequestTimeout{408, "Request Timeout"};
inline const Response TemporarilyUnavailable{480, "Temporarily Unavailable"};
inline const Response LoopDetected{482, "Loop Detected"};
inline const Response TooManyHops{483, "Too Many Hops"};
inline const Response BadExtension{420, "Bad Extension"};
inline const Response BusyHere{486, "Busy Here"};
inline const Response CallDoesNotExist{481, "Call/Transaction Does Not Exist"};
inline const Response ServerInternalError{500, "Server Internal Error"};
inline const Response ServiceUnavailable{503, "Service Unavailable"};
inline const Response ServerTimeout{504, "Server Time-out"};
inline const Response PushParamsInRequestURI{400, "Push Parameters In Request-URI"};

// ---- configuration ----

struct ListenerLimits {
  // App connections open at most, TLS and WSS together; above 0.
  int MaxConns = 0;
  // Time for a new app connection's first received bytes, and for a WSS connection's whole
  // upgrade request; above 0.
  clock::Duration Handshake{};
  // Time without received bytes after which an app connection is closed; 0 or less: never.
  clock::Duration Idle{};
};

struct Config {
  std::string Hostname;      // the gateway's host name
  std::string AppListen;     // host:port of the app TLS listener
  std::string AppWSSListen;  // host:port of the app WSS listener; empty: none
  base::tls::ServerContext AppTLS;
  std::string UpstreamListen;       // host:port of UDP and TCP toward PBXs
  int UpstreamPort = 0;             // the port PBX-side URIs carry; 0: the port of UpstreamListen
  std::string UpstreamHostname;     // the host PBX-side URIs carry; empty: Hostname
  std::function<void()> Listening;  // called once, when every listener is bound
  ListenerLimits AppLimits;
  std::shared_ptr<clock::Clock> Clock;  // null: the real clock
  bool SIPLog = false;
  // The text form of the SIP message log goes here; null: one log record per message.
  std::shared_ptr<base::log::LockedWriter> SIPLogWriter;
};

// The side of a request.
inline constexpr int SidePBX = 0;
inline constexpr int SideApp = 1;

using RequestHandler = lumek::RequestHandler;
using RequestHandlerNow = lumek::RequestHandlerNow;

class Core;

// Builds the core on the io executor ex (nothing listens yet). Errors: "sipcore: the app
// connection cap and handshake time are required", "sipcore: upstream listen: %w", "sipcore:
// app listen: %w", "sipcore: app WSS listen: %w", "sipcore: user agent: %w", "sipcore: server:
// %w", "sipcore: client: %w", "sipcore: PBX client: %w".
base::Result<std::shared_ptr<Core>> New(base::Executor ex, base::log::Logger log, Config cfg);

class Core : public std::enable_shared_from_this<Core> {
 public:
  struct Private;
  Core(Private, base::Executor ex, base::log::Logger log, Config cfg);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs every listener until ctx ends (then no error) or one of them fails (its error).
  boost::asio::awaitable<base::Error> Start(base::Context ctx);
  // Stops the SIP message log, then closes the user agent; its result. After Start returned.
  boost::asio::awaitable<base::Error> Close();

  const std::string& Hostname() const;

  // Open connections of the WSS listener for "wss" (any case), else of the TLS listener; 0
  // while that listener does not exist.
  int64_t AppConnections(std::string_view transport) const;
  // App connections refused by the cap since start.
  int64_t RefusedAppConnections() const;
  // SIP messages the message log dropped (0 while it is off).
  uint64_t SIPLogDropped() const;
  // The entries of the core's tables by name (ended INVITEs, the stack's transactions), for a
  // debug line that shows they stay bounded.
  std::vector<std::pair<std::string, size_t>> TableSizes() const;

  // Receives every response that matches no client transaction, replacing an earlier hook.
  // The responses come from any address: the hook checks that a response belongs to a call it
  // relays (its Call-ID and Via branch) before forwarding anything.
  void OnStrayResponse(std::function<void(std::shared_ptr<sip::Response>)> hook);
  // Runs after every caught exception of a handler or of the stray-response hook.
  void OnPanic(std::function<void()> hook);
  // Registers h for method, wrapped: exceptions caught (500), Vias checked (400), ACKs of
  // ended INVITE transactions absorbed. Before Start.
  void Handle(const sip::RequestMethod& method, RequestHandler h);
  // The same for a handler that may finish on the thread that read the request (see
  // lumek::RequestHandlerNow); the checks run there too.
  void HandleNow(const sip::RequestMethod& method, RequestHandlerNow h);
  // Looks at every request that matches no transaction before one is made for it, on the
  // thread that read it (it must not wait), replacing an earlier screen: what it stops is
  // answered once statelessly, or dropped, and costs no transaction. Before Start.
  void Screen(std::function<sip::ScreenVerdict(const sip::Request&)> screen);

  // ---- flow tokens, routes and own URIs ----
  //
  // A token read back (BindingKey, ProcessRoutes) comes from a Request-URI or Route that the
  // peer wrote: it is only a lookup key. The caller finds the flow by it and checks that the
  // request's source may use that flow (for a PBX-side request: a source of the upstream that
  // owns the binding) before relaying anything over it.

  std::shared_ptr<sip::RecordRouteHeader> RecordRouteAppFor(std::string_view token,
                                                            std::string_view transport,
                                                            bool sips) const;
  std::shared_ptr<sip::RecordRouteHeader> RecordRoutePBX(std::string_view token,
                                                         std::string_view transport) const;
  sip::Uri PathURI(std::string_view token, std::string_view transport, bool outbound) const;
  std::shared_ptr<sip::ContactHeader> ContactPBX(std::string_view token,
                                                 std::string_view transport) const;
  sip::Uri MasqueradeURI(std::string_view user, std::string_view token,
                         std::string_view transport) const;
  // The first ft parameter's value of an own URI, when not empty.
  std::optional<std::string> BindingKey(const sip::Uri& uri) const;
  // Takes the gateway's own leading Route entries off req (strict routing too) and gives the
  // first token found.
  std::optional<std::string> ProcessRoutes(sip::Request& req) const;
  bool IsOwnURI(const sip::Uri& uri) const;
  bool OnOwnPort(const sip::Uri& uri) const;

  // ---- relaying ----

  // The app client for "TLS" and "WSS" (any case), else the PBX client.
  lumek::Client& ClientFor(std::string_view transport) const;
  // Sends req to dest in a new client transaction: push parameters stripped toward a PBX, the
  // client's Via added, Max-Forwards lowered ("max-forwards is 0" when it is 0), then opts.
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Relay(
      base::Context ctx, std::shared_ptr<sip::Request> req, std::string dest, std::string transport,
      std::vector<lumek::ClientRequestOption> opts = {});
  // Relay without a wait when the connection toward dest is pooled, each response handed to
  // onResponse on the thread that has it (sip::ClientTx::OnResponse); nullopt when it would
  // have to wait (nothing sent, req spent).
  std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> RelayNow(
      const std::shared_ptr<sip::Request>& req, const std::string& dest,
      const std::string& transport, sip::FnTxResponse onResponse);
  // The same preparation, written without a transaction.
  boost::asio::awaitable<base::Error> ForwardStateless(std::shared_ptr<sip::Request> req,
                                                       std::string dest, std::string transport);
  // ForwardStateless without a wait when the connection toward dest is pooled; nullopt when
  // it would have to wait (nothing sent, req spent).
  std::optional<base::Error> ForwardStatelessNow(std::shared_ptr<sip::Request> req,
                                                 const std::string& dest,
                                                 const std::string& transport);
  // Writes res on the existing connection to dest ("sipcore: connection to %s: %w" when none).
  base::Error SendStateless(std::shared_ptr<sip::Response> res, const std::string& dest,
                            std::string_view transport);
  // Whether the transport layer holds a connection of that transport to addr.
  bool FlowAlive(std::string_view transport, std::string_view addr) const;
  // 480 with a Warning that a sips request needs a TLS upstream.
  std::shared_ptr<sip::Response> SIPSNeedsTLS(const sip::Request& req) const;

  // The stack's user agent (its transport layer for the tests and the upstream client).
  lumek::UserAgent& UA() const;

  struct State;

 private:
  friend base::Result<std::shared_ptr<Core>> New(base::Executor, base::log::Logger, Config);
  std::shared_ptr<State> st_;
};

// ---- relaying, free functions ----

// Relays res (the answer of the gateway's client transaction) to where req came from: 100
// dropped, 503 turned into 500, the top Via removed, push parameters stripped when req came
// from the PBX side; the server transaction's result.
boost::asio::awaitable<base::Error> RelayResponse(std::shared_ptr<sip::Response> res,
                                                  const sip::Request& req,
                                                  sip::ServerTransaction& tx);
// The same over the stack's own server transaction, without a wait.
base::Error RelayResponseNow(std::shared_ptr<sip::Response> res, const sip::Request& req,
                             sip::ServerTx& tx);
// A copy of req for relaying: its top Via marked with where req came from, Max-Forwards copied
// or 71. Its other header values are shared with req (Request::CloneShared): edit a header of
// the copy by putting an edited copy in its place, never in place.
std::shared_ptr<sip::Request> CloneForRelay(const sip::Request& req);
// 16 lower-case hexadecimal digits from 8 random bytes.
std::string NewTag();
// v as NewTag writes its random number: 16 lower-case hexadecimal digits.
std::string TagText(uint64_t v);
// A request of the gateway's own: From (with a tag), To, Call-ID, CSeq 1, Max-Forwards 70,
// Content-Length 0; no Via, no Contact.
std::shared_ptr<sip::Request> NewOwnRequest(const sip::RequestMethod& method,
                                            const sip::Uri& requestURI, const sip::Uri& from,
                                            const sip::Uri& to);
// Removes every RFC 8599 push parameter (pn-*) from the Request-URI and the headers of m
// (Authorization and Proxy-Authorization are never changed).
void StripPushParams(sip::Message& m);

// ---- request checks and tools ----

// 483 when Max-Forwards is 0; else null.
std::shared_ptr<sip::Response> CheckMaxForwards(const sip::Request& req);
// 400 "Push Parameters In Request-URI" when a Request-URI parameter is a pn- one; else null.
std::shared_ptr<sip::Response> CheckPushParamsInRequestURI(const sip::Request& req);
// 420 with Unsupported listing the Proxy-Require option tags; null when there are none.
std::shared_ptr<sip::Response> CheckProxyRequire(const sip::Request& req);
// Removes every header of each name (any case).
void RemoveHeaders(sip::HeaderList& m, std::initializer_list<std::string_view> names);
// Whether a header of that name lists tag (comma list, trimmed, any case).
bool HasOptionTag(const sip::HeaderList& m, std::string_view name, std::string_view tag);
// The host of "host:port", or the whole text.
std::string SourceHost(std::string_view addr);
// The IP address of a source text (IPv4-mapped addresses unmapped), when it holds one.
std::optional<base::netip::Addr> SourceAddr(std::string_view addr);
// The Call-ID value, empty when there is none.
std::string CallID(const sip::Message& m);
// l with call_id and source of req.
base::log::Logger RequestLogger(const base::log::Logger& l, const sip::Request& req);
// SideApp for a request that came over TLS or WSS, else SidePBX.
int SideOf(const sip::Request& req);
// Whether a next hop over transport is a PBX (neither TLS nor WSS).
bool TowardPBX(std::string_view transport);
// Whether every Via of req is a parsed Via with a host.
bool ViaWritable(const sip::Request& req);
// The Request-URI or the first Route is sips.
bool SecureRequest(const sip::Request& req);
bool IsSIPS(const sip::Uri& uri);

struct CertPEM {
  std::string Cert;  // one "CERTIFICATE" block
  std::string Key;   // one "PRIVATE KEY" block (PKCS #8)
};
// A self-signed ECDSA P-256 certificate for hosts (IP literals as IP entries, the rest as DNS
// names), valid from an hour before now for lifetime.
base::Result<CertPEM> SelfSignedCert(std::chrono::system_clock::time_point now,
                                     std::chrono::system_clock::duration lifetime,
                                     const std::vector<std::string>& hosts);

}  // namespace zuv::sipcore

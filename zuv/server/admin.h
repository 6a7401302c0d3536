#pragma once

// The admin HTTP server: the admin API under /api/, the metrics, the liveness and readiness
// answers, served over plain HTTP/1.1 on the listener the assembly opened. Beast stays in
// admin.cc.
//
//   auto l = ListenAdmin(ex, "127.0.0.1:8080");           // "listen tcp ...: bind: ..."
//   auto srv = NewAdminServer(ex, newAdminHandler(api, metrics, health));
//   co_await srv->Serve(*l);        // until Shutdown (no error) or a listener failure
//   co_await srv->Shutdown(ctx);    // stops accepting, waits for running requests

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "zuv/api/http.h"
#include "zuv/telemetry/health.h"
#include "zuv/telemetry/metrics.h"

namespace zuv::server {

// The routes: "/api/" and below to the API (404 without one), GET (and HEAD) of /metrics,
// /healthz and /readyz; the stock 404 and 405 answers elsewhere.
api::Handler newAdminHandler(api::Handler apiHandler,
                             std::function<telemetry::HTTPResponse()> metrics,
                             std::shared_ptr<telemetry::Health> health);

// Connections open at once, at most: operators' commands and scrapes need a few, and a peer
// that opens more cannot take the process's descriptors and memory with them. The descriptors
// they take are within the reserve kept beside the app connections.
inline constexpr int kMaxAdminConns = 64;

// The time limits of a connection, and the cap on open connections.
struct AdminTimeouts {
  std::chrono::nanoseconds ReadHeader = std::chrono::seconds(5);
  std::chrono::nanoseconds Read = std::chrono::seconds(30);
  // From the end of the request header; a handler may move it (Response::SetWriteDeadline).
  std::chrono::nanoseconds Write = std::chrono::seconds(30);
  std::chrono::nanoseconds Idle = std::chrono::seconds(120);
  // At the cap, a new connection waits unserved until one ends (later ones wait in the listen
  // queue); the connection kept alive the longest without a request gives its place up first.
  int MaxConns = kMaxAdminConns;
};

// A bound, listening TCP socket.
class AdminListener {
 public:
  virtual ~AdminListener() = default;
  // The bound address, "host:port".
  virtual std::string Addr() const = 0;
};

// Listens on addr ("host:port"; an empty host: every address). Errors read like
// "listen tcp 127.0.0.1:8080: bind: address already in use".
[[nodiscard]] base::Result<std::shared_ptr<AdminListener>> ListenAdmin(const base::Executor& ex,
                                                                       std::string_view addr);

class AdminServer {
 public:
  virtual ~AdminServer() = default;
  // Serves the listener until Shutdown (then no error) or an accept failure (its error).
  virtual boost::asio::awaitable<base::Error> Serve(std::shared_ptr<AdminListener> l) = 0;
  // Stops accepting, closes idle connections and waits for the running requests until ctx
  // ends; then closes what is left, waits for its handlers to return and gives ctx's error.
  virtual boost::asio::awaitable<base::Error> Shutdown(base::Context ctx) = 0;
};

std::shared_ptr<AdminServer> NewAdminServer(const base::Executor& ex, api::Handler h,
                                            AdminTimeouts t = {});

}  // namespace zuv::server

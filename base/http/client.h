#pragma once

// The HTTP client of the gateway: libcurl's multi interface on one thread per client, with
// HTTP/2 multiplexing, so that many concurrent requests to one host share one or two
// connections. Each request is awaited under the caller's context; the answer is delivered
// back on the caller's executor.
//
//   auto client = base::http::NewClient({.Protocols = "https", .Timeout = 10s});
//   if (!client) return client.error();
//   auto resp = co_await client->Do(ctx, {.Method = "POST", .URL = url, .Body = payload});
//   if (!resp) ...;                  // no answer: the exchange failed, timed out or ctx ended
//   if (resp->Truncated) ...;        // the body was longer than the cap and was cut
//
// What the client never does: follow a redirect (a 3xx is the answer; a caller that follows
// one does so by hand, with its own policy), send loopback traffic through a proxy, or put
// the URL, its path or its query in an error text (push tokens travel in paths).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"

namespace base::http {

// What a call gets once its client is closed.
inline const Error ErrClientClosed = Error::New("http: client closed");
// What a call of an HTTP/2-only client gets from a server that offers no HTTP/2.
inline const Error ErrNotHTTP2 = Error::New("http: the server does not speak HTTP/2");

struct Header {
  std::string Name{};
  std::string Value{};
};

struct Options {
  // The URL schemes the client may use, as libcurl's protocol list ("https", "http,https").
  std::string Protocols = "https";
  // Certificates trusted beside the system roots (PEM file); empty: the system roots only.
  // The system roots honour SSL_CERT_FILE and SSL_CERT_DIR.
  std::string CAFile{};
  // Trust the system roots (false: only CAFile).
  bool SystemRoots = true;
  // Bounds the whole exchange: connection, request, answer headers and body. Zero: none.
  std::chrono::milliseconds Timeout{30000};
  // Answer bodies are read up to this many bytes (a request may ask for fewer); the rest is
  // not read and the answer is marked Truncated.
  size_t MaxBodyBytes = 16 << 20;
  // Requests in flight at once; later ones wait their turn (their context still ends them).
  size_t MaxInFlight = 64;
  // Only HTTP/2 over TLS: a server that does not select HTTP/2 in the TLS handshake gets no
  // request (ErrNotHTTP2). Otherwise HTTP/2 where the server offers it, else HTTP/1.1.
  bool HTTP2Only = false;
  // TCP keep-alive: after this long without traffic the peer is probed; zero: no probes.
  std::chrono::milliseconds PingInterval{30000};
  // A peer that answers no probe, or leaves sent data unacknowledged, this long is dropped
  // (three probes across it, and the TCP user time-out). Zero: the system's default.
  std::chrono::milliseconds DeadPeerTimeout{15000};
  // Health checks of the connections: one from which nothing has arrived for PingInterval,
  // and then DeadPeerTimeout more, is closed. A peer that still acknowledges TCP but has
  // stopped answering (an HTTP/2 server that serves no frame any more) then holds no request
  // beyond that, and the next request goes out on a new connection. An idle connection is
  // replaced as well: with nothing that asks the peer for an answer (libcurl 7.88 sends no
  // HTTP/2 PING on a multi's connections), its silence cannot be told from a dead peer's.
  // Meant for clients whose exchanges are short (the push providers'), never for one that
  // waits longer than that for a slow answer.
  bool HealthChecks = false;
};

struct Request {
  std::string Method = "GET";
  std::string URL{};
  std::vector<Header> Headers{};
  // Sent as the request's content when not empty, and for POST, PUT and PATCH even when
  // empty.
  std::string Body{};
  // Cap on the answer body for this request; zero: the client's.
  size_t MaxBodyBytes = 0;
};

struct Response {
  int StatusCode = 0;
  // 2 for HTTP/2, 1 for HTTP/1.x.
  int HTTPVersion = 0;
  // In the order received; names as the server wrote them.
  std::vector<Header> Headers{};
  std::string Body{};
  // The body was longer than the cap: Body holds its first cap bytes.
  bool Truncated = false;
  // For a 3xx with a Location: the absolute URL it points to; else empty.
  std::string RedirectURL{};

  // The first header of that name (ignoring case); empty when none.
  std::string_view Header(std::string_view name) const;
};

// The parts of an absolute URL as libcurl reads it (the reader that sends it): the path as
// written, dot segments included, since that is what the client sends.
struct URL {
  std::string Scheme{};  // lower case
  std::string Host{};    // the host as written, with ":port" when the URL names a port
  std::string Path{};
  std::string Query{};       // without "?"
  bool HasUserInfo = false;  // a user name or password before the host
};
// Reads an absolute URL; the error never quotes it. Stricter than libcurl alone, which takes
// "http:///api" as the host "api" and sends a malformed percent escape as it stands: a URL
// needs a host after "//", and every "%" must begin an escape of two hex digits.
[[nodiscard]] Result<URL> ParseURL(const std::string& url);

// The status text of a code as HTTP/1.1 writes it: "404 Not Found" (the code alone for an
// unknown one).
std::string StatusText(int code);

class Client {
 public:
  // Waits for the answer to req. Errors: ctx's error when ctx ends first (the transfer is
  // abandoned at once: its HTTP/2 stream is reset and the connection kept; libcurl sends the
  // reset with the connection's next frames), a time-out that wraps
  // ErrDeadlineExceeded, ErrClientClosed, ErrNotHTTP2, or the failed exchange (no answer)
  // described without the URL.
  boost::asio::awaitable<Result<Response>> Do(Context ctx, Request req) const;

  // A client that shares this one's connections and thread but bounds each exchange by d.
  Client WithTimeout(std::chrono::milliseconds d) const;
  const Options& options() const;

  // Ends the client's thread: queued and running requests end with ErrClientClosed. Every
  // copy of the client is closed. Also done when the last copy goes away.
  void Close() const;

  // The number of connections the client has opened so far.
  long ConnectionsOpened() const;

  struct Engine;

 private:
  friend Result<Client> NewClient(Options opts);
  Client(std::shared_ptr<Engine> e, std::chrono::milliseconds timeout)
      : engine_(std::move(e)), timeout_(timeout) {}
  std::shared_ptr<Engine> engine_;
  std::chrono::milliseconds timeout_;
};

// Starts a client (its thread). Fails when the CA file cannot be read.
[[nodiscard]] Result<Client> NewClient(Options opts);

}  // namespace base::http

/*
 * Probes three parts of the running server and reports each outcome as an error value that is
 * empty on success. addChecks works out the address to dial once, then registers one closure per
 * check; each run of a closure goes to dialCheck, the store's ping or certExpired and keeps
 * nothing for the next run.
 */
#include "zuv/server/checks.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/await.h"
#include "base/encoding/rfc3339.h"
#include "base/fmt.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "zuv/server/internal.h"

namespace zuv::server {

namespace asio = boost::asio;
using TCP = asio::ip::tcp;

std::string dialAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return std::string(addr);
  if (hp->host.empty()) return base::JoinHostPort("127.0.0.1", hp->port);
  auto ip = base::netip::ParseAddr(hp->host);
  if (!ip) return std::string(addr);
  if (ip->IsUnspecified()) {
    return base::JoinHostPort(ip->Is4() ? "127.0.0.1" : "::1", hp->port);
  }
  return std::string(addr);
}

base::Error certExpired(clock::Time now, std::chrono::system_clock::time_point notAfter) {
  if (now.Wall() < notAfter) return {};
  return base::Error::New(
      base::Sprintf("certificate expired at %s", base::FormatRFC3339(notAfter)));
}

// addr is taken by value so that it lives in the coroutine frame across the suspensions, where
// fail refers to it.
asio::awaitable<base::Error> dialCheck(base::Context ctx, std::string addr) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    // The context's own error goes first: once ctx has ended, ec would at best tell of an aborted
    // operation and hide the reason.
    base::Error cause =
        ctx.Err() ? ctx.Err()
                  : base::Error::New(base::Sprintf("dial tcp %s: %s%s", addr, op, ec.message()));
    return base::Errorf("app listener: %w", cause);
  };
  auto hp = base::SplitHostPort(addr);
  if (!hp)
    co_return base::Errorf("app listener: %w", base::Errorf("dial tcp %s: %w", addr, hp.error()));
  auto ex = co_await asio::this_coro::executor;
  TCP::resolver resolver(ex);
  auto [rec, eps] =
      co_await base::Await(ctx, resolver.async_resolve(hp->host, hp->port, asio::deferred));
  if (rec) co_return fail("lookup: ", rec);
  TCP::socket sock(ex);
  auto [cec, ep] = co_await base::Await(ctx, asio::async_connect(sock, eps, asio::deferred));
  if (cec) co_return fail("connect: ", cec);
  boost::system::error_code ec;
  sock.close(ec);
  if (ec) co_return base::Error::New(ec.message());
  co_return base::Error();
}

void addChecks(telemetry::Health& h, PingFunc ping, std::shared_ptr<clock::Clock> clk,
               std::shared_ptr<CertStore> certs, std::string appListen) {
  std::string target = dialAddr(appListen);
  h.AddCheck("sip", [target](base::Context ctx) { return dialCheck(ctx, target); });
  h.AddCheck("store", [ping = std::move(ping)](base::Context ctx) { return ping(ctx); });
  // This lambda is itself a coroutine, and its captures live in the closure, not in the frame, so
  // the registered function must outlive each run.
  h.AddCheck("cert", [clk, certs](base::Context) -> asio::awaitable<base::Error> {
    co_return certExpired(clk->Now(), certs->NotAfter());
  });
}

}  // namespace zuv::server

#pragma once

// The readiness checks of the admin server: "sip" (the app listener accepts connections),
// "store" (the store answers) and "cert" (the app certificate has not expired).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/error.h"
#include "zuv/clock/clock.h"
#include "zuv/telemetry/health.h"

namespace zuv::server {

class CertStore;

// The store's Ping.
using PingFunc = std::function<boost::asio::awaitable<base::Error>(base::Context)>;

// The address to dial for a listen address: an empty or unspecified host becomes the
// loopback address of its family; anything else, or a text without a port, is unchanged.
std::string dialAddr(std::string_view addr);

// "certificate expired at <NotAfter in RFC 3339, UTC>" unless now is before notAfter.
base::Error certExpired(clock::Time now, std::chrono::system_clock::time_point notAfter);

void addChecks(telemetry::Health& h, PingFunc ping, std::shared_ptr<clock::Clock> clk,
               std::shared_ptr<CertStore> certs, std::string appListen);

// A TCP connection to addr ("host:port") opened and closed under ctx; "app listener: %w".
boost::asio::awaitable<base::Error> dialCheck(base::Context ctx, std::string addr);

}  // namespace zuv::server

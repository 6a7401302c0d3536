#pragma once

// TLS streams for the transports (used inside the SIP stack's transport files only).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/async/context.h"
#include "base/tls/config.h"
#include "lumek/sip/netconn.h"

namespace lumek::sip {

class TCPListener;

// The TCP listener of a listener made by ListenTCP, or under a TLS listener made by
// NewTLSListener; null for any other listener.
std::shared_ptr<TCPListener> tcpListenerOf(const StreamListenerPtr& l);

// Wraps a dialed socket in a client TLS stream for host (the server name; an IP literal is
// checked against the certificate and sent as no name) and completes the handshake under ctx.
// An empty context means the system's trusted roots.
boost::asio::awaitable<base::Result<StreamPtr>> tlsClientHandshake(
    base::Context ctx, boost::asio::ip::tcp::socket sock, base::tls::ClientContext client,
    std::string host);

}  // namespace lumek::sip

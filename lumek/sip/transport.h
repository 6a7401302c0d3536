#pragma once

// The SIP transports: UDP, TCP, TLS, WebSocket and secure WebSocket. Each accepts (or reads)
// on what it serves, hands every parsed message to the transport layer's handler in the read
// task of its connection, keeps its connections in a pool of its own and dials new ones for
// the transport layer. One task per connection (on the connection's strand) reads, parses
// and calls the handler; every connection task is counted in the transport's TaskScope.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
#include "lumek/sip/addr.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/netconn.h"

namespace lumek::sip {

class Parser;
class UDPConnection;

// The settings of one stream dial.
struct DialerSettings {
  // The connect time-out.
  std::chrono::steady_clock::duration Timeout = std::chrono::seconds(60);
  // The local address to bind to; none: any address and a free port.
  std::optional<Addr> LocalAddr;
};
// Makes the settings of a dial from the local address to bind to, if any.
using DialerCreateFunc = std::function<DialerSettings(const std::optional<Addr>& local)>;
// The default: a connect time-out of 60 s, bound to the local address when one is given.
DialerSettings dialerCreate(const std::optional<Addr>& local);

// Resolves "host:port" through the platform's resolver (a name takes its first address). It
// blocks: call it off the io threads.
[[nodiscard]] base::Result<Addr> resolveHostPort(std::string_view hostport, bool datagram);

// The transport layer's view of each transport.
class TransportView {
 public:
  virtual ~TransportView() = default;
  // Closes every connection of the transport.
  virtual base::Error Close() = 0;
  // A pooled or new connection toward raddr (one reference for the caller).
  virtual boost::asio::awaitable<base::Result<ConnRef>> CreateConnection(
      base::Context ctx, Addr laddr, Addr raddr, MessageHandler handler) = 0;
  // The pooled connection under addr with one reference for the caller, or an empty handle.
  virtual ConnRef GetConnection(std::string_view addr) = 0;
  virtual std::string String() const = 0;
  virtual std::string Network() const = 0;
};

// What every transport has.
struct TransportBase {
  std::shared_ptr<const Parser> parser;
  base::log::Logger log;
  bool connectionReuse = true;
  TransportReadFilter readFilter;
  ConnectionPool pool;
  // Counts the connection tasks: the transport layer's, set before init.
  base::TaskScope* scope = nullptr;
  // Called with a connection when its read loop ends, before it leaves the pool (a
  // listener of it keeps no reference: it may compare the connection's address).
  std::function<void(const Connection&)> onConnClose;

  void initBase(std::shared_ptr<const Parser> p, std::string_view caller);
};

class TransportUDP final : public TransportView, public TransportBase {
 public:
  void init(std::shared_ptr<const Parser> p);

  // Serves the socket: its read loop runs until the socket is closed (no error) or a read
  // fails (that error).
  boost::asio::awaitable<base::Error> Serve(PacketConnPtr conn, MessageHandler handler);

  base::Error Close() override;
  boost::asio::awaitable<base::Result<ConnRef>> CreateConnection(base::Context ctx, Addr laddr,
                                                                 Addr raddr,
                                                                 MessageHandler handler) override;
  ConnRef GetConnection(std::string_view addr) override { return pool.Get(addr); }
  std::string String() const override { return "transport<UDP>"; }
  std::string Network() const override { return "UDP"; }

  // "host:port" as a UDP address, through the platform's resolver (blocking).
  [[nodiscard]] base::Result<Addr> ResolveAddr(std::string_view hostport) const {
    return resolveHostPort(hostport, true);
  }

  // A source not heard from for this long leaves the pool (the socket goes on serving it
  // when it is heard again); the sources are swept on a schedule of their own.
  std::chrono::steady_clock::duration sourceIdle = std::chrono::minutes(10);
  // The sources one socket records at most (each costs a table entry and a pool key, about
  // 250 bytes); a source heard while the table is full is served without being recorded.
  size_t MaxSources = 100000;
  // The threads that may read a socket at once, served or dialed (0: the CPU count, at most
  // 8). One reader waits for the socket at a time and hands it on when a batch comes full.
  int Readers = 0;

 private:
  // A served listener that can send toward raddr, with one reference; empty when none.
  ConnRef listenerFor(const Addr& raddr);

  base::Mutex listenersMu_;
  std::vector<std::shared_ptr<UDPConnection>> listeners_ GUARDED_BY(listenersMu_);
};

class TransportTCP : public TransportView, public TransportBase {
 public:
  void init(std::shared_ptr<const Parser> p);

  // The accept loop: each accepted stream becomes a connection with its own read task. The
  // first accept error ends it and is returned.
  boost::asio::awaitable<base::Error> Serve(StreamListenerPtr l, MessageHandler handler);

  base::Error Close() override;
  boost::asio::awaitable<base::Result<ConnRef>> CreateConnection(base::Context ctx, Addr laddr,
                                                                 Addr raddr,
                                                                 MessageHandler handler) override;
  ConnRef GetConnection(std::string_view addr) override { return pool.Get(addr); }
  std::string String() const override { return "Transport<" + network_ + ">"; }
  std::string Network() const override { return network_; }

  // The settings of each dial.
  DialerCreateFunc DialerCreate = &dialerCreate;
  // Above 0, a connection whose read has waited this long is closed; 0: no deadline.
  std::chrono::steady_clock::duration ReadTimeout{};
  // The deadline of each queued write of a connection (one that could not be written at
  // once); a connection whose write misses it is closed.
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(10);

 protected:
  // The dial of TCP and TLS (tls: the handshake after the connect).
  boost::asio::awaitable<base::Result<ConnRef>> dial(base::Context ctx, Addr laddr, Addr raddr,
                                                     MessageHandler handler, bool tls);

  std::string network_ = "TCP";
  base::tls::ClientContext tlsClient_;
};

class TransportTLS final : public TransportTCP {
 public:
  // client: the client settings of dials; empty: the system's roots.
  void init(std::shared_ptr<const Parser> p, base::tls::ClientContext client);

  boost::asio::awaitable<base::Result<ConnRef>> CreateConnection(base::Context ctx, Addr laddr,
                                                                 Addr raddr,
                                                                 MessageHandler handler) override;
};

class TransportWS : public TransportView, public TransportBase {
 public:
  void init(std::shared_ptr<const Parser> p);

  // The accept loop: each accepted stream is upgraded in its own connection task (a failed
  // upgrade logs "Fail to upgrade" and closes it), then read there. The first accept error
  // ends the loop and is returned.
  boost::asio::awaitable<base::Error> Serve(StreamListenerPtr l, MessageHandler handler);

  base::Error Close() override;
  boost::asio::awaitable<base::Result<ConnRef>> CreateConnection(base::Context ctx, Addr laddr,
                                                                 Addr raddr,
                                                                 MessageHandler handler) override;
  ConnRef GetConnection(std::string_view addr) override { return pool.Get(addr); }
  std::string String() const override { return "transport<" + network_ + ">"; }
  std::string Network() const override { return network_; }

  // "host:port" as a TCP address, through the platform's resolver (blocking).
  [[nodiscard]] base::Result<Addr> ResolveAddr(std::string_view hostport) const {
    return resolveHostPort(hostport, false);
  }

  // The settings of each dial.
  DialerCreateFunc DialerCreate = &dialerCreate;
  // The URI a dial toward an address text ("host:port") opens; the default is "ws://" (or
  // "wss://") followed by the address.
  std::function<std::string(std::string_view addr)> DialURI;
  // Above 0, a connection whose read has waited this long is closed; 0: no deadline.
  std::chrono::steady_clock::duration ReadTimeout{};
  // The deadline of each write of a connection; a connection whose write misses it is closed.
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(10);

 protected:
  std::string network_ = "WS";
  bool secure_ = false;
  base::tls::ClientContext client_;
};

class TransportWSS final : public TransportWS {
 public:
  void init(std::shared_ptr<const Parser> p, base::tls::ClientContext client);
};

}  // namespace lumek::sip

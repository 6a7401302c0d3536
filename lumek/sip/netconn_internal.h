#pragma once

// The socket side of the transports (used inside the SIP stack's transport files only): TCP
// streams and listeners, UDP sockets, dialing, endpoint conversions and the per-thread read
// buffers.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/async/context.h"
#include "base/netip/netip.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/netconn.h"

namespace lumek::sip {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// The Addr of an endpoint (IP and port; an IPv4-mapped address prints as IPv4).
Addr addrOfEndpoint(const boost::asio::ip::address& a, unsigned short port);
template <class Ep>
Addr addrOf(const Ep& ep) {
  return addrOfEndpoint(ep.address(), ep.port());
}
// The Asio address of ip for a socket of the given family (an IPv4 address mapped into IPv6
// for an IPv6 socket, an IPv4-mapped one unmapped for an IPv4 socket).
boost::asio::ip::address asioAddrFor(const base::netip::Addr& ip, bool v6Socket);

// A read buffer borrowed from the calling thread's pool while a read is under way, so that
// idle connections hold none. It may be returned on another thread.
class BorrowedBuffer {
 public:
  explicit BorrowedBuffer(size_t size);
  ~BorrowedBuffer();
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;
  std::span<char> span() { return {p_.get(), size_}; }

 private:
  std::unique_ptr<char[]> p_;
  size_t size_;
};

class TCPStream final : public Stream, public std::enable_shared_from_this<TCPStream> {
 public:
  // sock's executor is the stream's strand.
  explicit TCPStream(tcp::socket sock);

  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  boost::asio::awaitable<ErrorCode> WaitRead() override;
  boost::asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override;
  boost::asio::awaitable<ReadResult> Write(
      std::span<const boost::asio::const_buffer> bufs) override;
  void Close() override;

  // The socket, for a TLS stream that takes it over (before any other use).
  tcp::socket release() { return std::move(sock_); }

 private:
  tcp::socket sock_;
  boost::asio::any_io_executor ex_;
  Addr local_, remote_;
};

// Accept errors that concern the process's resources (descriptors, memory) or one pending
// connection are retried: the former after a back-off that doubles from 5 ms to 1 s and
// starts over after an accept succeeds, the latter at once (a peer that resets its
// connections before they are accepted must not slow the listener down). They are logged at
// most once a second. Other errors end Accept.
class TCPListener final : public StreamListener, public std::enable_shared_from_this<TCPListener> {
 public:
  TCPListener(tcp::acceptor acc, Addr local);
  // A stream with the listener's limits (listener_limits.h).
  boost::asio::awaitable<base::Result<StreamPtr>> Accept() override;
  Addr LocalAddr() const override { return local_; }
  base::Error Close() override;

  // The next accepted socket, on a fresh strand, with the stream socket options set.
  boost::asio::awaitable<base::Result<tcp::socket>> acceptSocket();

  // s wrapped with the current limits (s itself when they are off).
  StreamPtr limit(StreamPtr s) const;
  void setLimits(const StreamLimits& l);

  // Tests only, set before the first Accept: an error returned here is taken as the result of
  // the next accept (the pending connection stays queued).
  std::function<ErrorCode()> acceptFault;

 private:
  boost::asio::awaitable<void> backOff(std::chrono::milliseconds d);
  void logAcceptError(const ErrorCode& ec, std::chrono::milliseconds retryIn);

  tcp::acceptor acc_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer backoffTimer_;  // on ex_
  Addr local_;
  std::atomic<bool> closed_{false};
  mutable std::mutex limitsMu_;
  StreamLimits limits_;  // guarded by limitsMu_
  // Touched by the one Accept in progress:
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point lastLog_{};
  int64_t suppressed_ = 0;
};

class UDPSocket final : public PacketConn, public std::enable_shared_from_this<UDPSocket> {
 public:
  explicit UDPSocket(udp::socket sock);
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  Addr LocalAddr() const override { return local_; }
  base::Error Close() override;

  // On the socket's strand only.
  boost::asio::awaitable<ErrorCode> waitRead();
  // Without waiting: one datagram, or would_block.
  size_t receiveFrom(std::span<char> buf, udp::endpoint& from, ErrorCode& ec);
  // From any task: one datagram, sent on the socket's strand.
  boost::asio::awaitable<ReadResult> sendTo(std::string_view bytes, udp::endpoint to);
  bool v6() const { return v6_; }
  bool closed() const { return closed_.load(); }

 private:
  udp::socket sock_;
  boost::asio::any_io_executor ex_;
  Addr local_;
  bool v6_;
  std::atomic<bool> closed_{false};
};

// Dials a TCP connection to remote (binding local when given) on strand, under ctx and a
// connect time-out; the stream socket options set.
boost::asio::awaitable<base::Result<tcp::socket>> dialTCP(
    base::Context ctx, boost::asio::any_io_executor strand, std::optional<tcp::endpoint> local,
    tcp::endpoint remote, std::chrono::steady_clock::duration timeout);

// Opens a UDP socket bound to local (any address and a free port when absent) on strand.
base::Result<std::shared_ptr<UDPSocket>> openUDP(boost::asio::any_io_executor strand,
                                                 std::string_view network,
                                                 std::optional<udp::endpoint> local);

}  // namespace lumek::sip

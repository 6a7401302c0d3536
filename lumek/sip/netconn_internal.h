#pragma once

// The socket side of the transports (used inside the SIP stack's transport files only): TCP
// streams and listeners, UDP sockets, dialing, endpoint conversions and the per-thread read
// buffers.

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

using TCP = boost::asio::ip::tcp;
using UDP = boost::asio::ip::udp;

// The Addr of an endpoint (IP and port; an IPv4-mapped address prints as IPv4).
Addr addrOfEndpoint(const boost::asio::ip::address& a, unsigned short port);
template <class Ep>
Addr addrOf(const Ep& ep) {
  return addrOfEndpoint(ep.address(), ep.port());
}
// addrOf(ep).String() without building the Addr: an IPv4 endpoint (the source of nearly every
// datagram) goes straight to the address formatter.
template <class Ep>
std::string addrTextOf(const Ep& ep) {
  const auto a = ep.address();
  if (!a.is_v4()) return addrOf(ep).String();
  std::string out;
  base::netip::AddrFrom4(a.to_v4().to_bytes()).AppendTo(out);
  out.push_back(':');
  appendUint(out, ep.port());
  return out;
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
  explicit TCPStream(TCP::socket sock);

  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  boost::asio::awaitable<ErrorCode> WaitRead() override;
  void AsyncWaitRead(WaitHandler h) override;
  boost::asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override;
  boost::asio::awaitable<ReadResult> Write(
      std::span<const boost::asio::const_buffer> bufs) override;
  void Close() override;
  ReadResult TryWrite(std::string_view bytes) override;

  // The socket, for a TLS stream that takes it over (before any other use).
  TCP::socket release() {
    base::WriterLock fl(fdMu_);
    fd_ = -1;
    return std::move(sock_);
  }

 private:
  TCP::socket sock_;
  boost::asio::any_io_executor ex_;
  Addr local_, remote_;
  base::RWMutex fdMu_;  // shared by direct writes; the close takes it whole
  int fd_ GUARDED_BY(fdMu_) = -1;
};

// Accept errors that concern the process's resources (descriptors, memory) or one pending
// connection are retried: the former after a back-off that doubles from 5 ms to 1 s and
// starts over after an accept succeeds, the latter at once (a peer that resets its
// connections before they are accepted must not slow the listener down). They are logged at
// most once a second. Other errors end Accept.
class TCPListener final : public StreamListener, public std::enable_shared_from_this<TCPListener> {
 public:
  TCPListener(TCP::acceptor acc, Addr local);
  // A stream with the listener's limits (listener_limits.h).
  boost::asio::awaitable<base::Result<StreamPtr>> Accept() override;
  Addr LocalAddr() const override { return local_; }
  base::Error Close() override;

  // The next accepted socket, on a fresh strand, with the stream socket options set.
  boost::asio::awaitable<base::Result<TCP::socket>> acceptSocket();

  // s wrapped with the current limits (s itself when they are off).
  StreamPtr limit(StreamPtr s) const;
  void setLimits(const StreamLimits& l);

  // Tests only, set before the first Accept: an error returned here is taken as the result of
  // the next accept (the pending connection stays queued).
  std::function<ErrorCode()> acceptFault;

 private:
  boost::asio::awaitable<void> backOff(std::chrono::milliseconds d);
  void logAcceptError(const ErrorCode& ec, std::chrono::milliseconds retryIn);

  TCP::acceptor acc_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer backoffTimer_;  // on ex_
  Addr local_;
  std::atomic<bool> closed_{false};
  mutable base::Mutex limitsMu_;
  StreamLimits limits_ GUARDED_BY(limitsMu_);
  // Touched by the one Accept in progress:
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point lastLog_{};
  int64_t suppressed_ = 0;
};

// A bound UDP socket. Sends and reads may run on any thread at once: a send is a sendto, a
// read a recvmmsg that never waits; one reader at a time waits for the socket to be readable.
// Close (from any thread) ends the wait in progress and every later send and read.
//
// A reader holds a SendBatch open while it handles a batch of datagrams: the sends that the
// handling makes on that thread and socket (the answers and the forwarded requests) toward a
// destination that an earlier send of a batch on the socket reached leave together at its
// end, in one sendmmsg, instead of one sendto each. Measured with the relay over UDP at 2,000
// calls/s (six datagrams sent per call), this cut the sends' system calls from 12,000 to
// about 2,000 a second, and most of the wake-ups of the receiving processes that each send
// caused. A send toward a destination not yet reached goes at once, so that a destination
// without a route fails the send as before; a held datagram that fails later (a route lost,
// the send buffer full: rare, and over UDP no different from a datagram lost on the way) is
// reported by Flush, and the retransmissions of the transaction that sent it go at once.
//
// The held datagrams are the socket's, under one lock, and a send from any thread toward a
// destination with datagrams held goes behind them: sends toward one destination leave in the
// order they were made. (Held per thread, a 180 held by one reader was overtaken by the 200
// that another thread sent at once: at 8,000 relayed calls/s SIPp failed 11-70 calls of
// 48,000 on a 180 after the 200.) Outside a batch, with nothing held, a send takes no lock.
class UDPSocket final : public PacketConn, public std::enable_shared_from_this<UDPSocket> {
 public:
  explicit UDPSocket(UDP::socket sock);
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  Addr LocalAddr() const override { return local_; }
  base::Error Close() override;

  // Calls h (on the io_context beneath the socket's executor, not on its strand) once the
  // socket is readable or closed. One wait at a time.
  void asyncWaitRead(std::function<void(ErrorCode)> h);
  // Without waiting: up to msgs.size() datagrams into the buffers of msgs (their sizes set to
  // what arrived), or would_block / the socket's error.
  struct Datagram {
    std::span<char> buf;
    size_t size = 0;
    UDP::endpoint from;
  };
  size_t receiveBatch(std::span<Datagram> msgs, ErrorCode& ec);
  // From any thread, without waiting: one datagram (would_block when the send buffer is
  // full).
  ReadResult sendTo(std::string_view bytes, const UDP::endpoint& to);
  // While it lives (and no other is open on the thread), this thread's sends on the socket
  // toward destinations that earlier batches' sends reached are held, and so is every send
  // toward a destination with datagrams held; Flush or the batch's end sends what the socket
  // holds, in order.
  class SendBatch {
   public:
    explicit SendBatch(UDPSocket& s);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
    // The held datagrams that failed since the batch opened: how many, the first one's error
    // and destination.
    struct Failed {
      size_t count = 0;
      ErrorCode first;
      UDP::endpoint to;
    };
    // Sends what is held; what failed.
    Failed Flush();

   private:
    UDPSocket& s_;
    bool open_ = false;  // false when another batch was open on this thread
  };
  bool v6() const { return v6_; }
  bool closed() const { return closed_.load(); }
  // The sends that a batch holds back, at most.
  static constexpr size_t kHeldMax = 32;
  // The io_context's executor beneath the socket's strand: where readers run.
  const boost::asio::any_io_executor& pool() const { return pool_; }

 private:
  UDP::socket sock_;
  boost::asio::any_io_executor ex_, pool_;
  Addr local_;
  bool v6_;
  int fd_ GUARDED_BY(fdMu_) = -1;
  ReadResult sendNow(std::string_view bytes, const UDP::endpoint& to);
  bool heldTowardLocked(const UDP::endpoint& to) const REQUIRES(heldMu_);
  struct HeldItem {
    size_t off, len;
    UDP::endpoint to;
  };
  struct HeldQueue {
    std::string bytes;  // the datagrams back to back
    std::vector<HeldItem> items;
  };
  // Sends what is held until nothing is (heldMu_ released while sending, and held again on
  // return), unless another thread is doing so.
  void flushHeld() REQUIRES(heldMu_);
  void sendAll(const HeldQueue& q, std::vector<std::pair<size_t, ErrorCode>>& failed);

  // The held sends (SendBatch), guarded by heldMu_: those held, and those one thread is
  // sending (flushing_); heldCount_, read without the lock, counts both.
  struct Reach {
    bool set = false;
    UDP::endpoint to;
  };
  // The entry of reached_ for to, if any (a destination is there at most once).
  Reach* reachedLocked(const UDP::endpoint& to) REQUIRES(heldMu_);
  base::Mutex heldMu_;
  HeldQueue held_ GUARDED_BY(heldMu_);
  // Changed under heldMu_, but read without it by the thread that sends it (flushing_): the
  // analysis cannot express that ownership.
  HeldQueue sending_;
  bool flushing_ GUARDED_BY(heldMu_) = false;
  std::atomic<size_t> heldCount_{0};
  SendBatch::Failed heldFailed_ GUARDED_BY(heldMu_);  // since a batch's Flush last reported them
  // Destinations that a batch's send reached, replaced in turn.
  std::array<Reach, 16> reached_ GUARDED_BY(heldMu_){};
  unsigned reachedNext_ GUARDED_BY(heldMu_) = 0;

  std::atomic<bool> closed_{false};
  base::Mutex waitMu_;          // the socket object's wait and close
  mutable base::RWMutex fdMu_;  // shared by sends and reads; the close takes it whole
};

// Dials a TCP connection to remote (binding local when given) on strand, under ctx and a
// connect time-out; the stream socket options set.
boost::asio::awaitable<base::Result<TCP::socket>> dialTCP(
    base::Context ctx, boost::asio::any_io_executor strand, std::optional<TCP::endpoint> local,
    TCP::endpoint remote, std::chrono::steady_clock::duration timeout);

// Opens a UDP socket bound to local (any address and a free port when absent) on strand.
base::Result<std::shared_ptr<UDPSocket>> openUDP(boost::asio::any_io_executor strand,
                                                 std::string_view network,
                                                 std::optional<UDP::endpoint> local);

}  // namespace lumek::sip

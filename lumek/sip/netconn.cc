/*
 * Carries SIP bytes and datagrams over Boost.Asio sockets, with direct system calls on the same
 * descriptor where a send or receive can finish without waiting. TCP listeners and UDP sockets
 * share one way of turning a network name and address into a bind, and accepted connections come
 * back as limited streams. Direct calls hold fdMu_ shared and Close holds it exclusively, so a
 * descriptor number cannot be closed and reused under a call. Within a UDP batch, repeat sends
 * toward a destination are queued and leave together, with the order toward that destination kept
 * even when several threads send.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/log/log.h"
#include "base/netip/asio.h"
#include "base/netip/hostport.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/text.h"
#include "lumek/sip/transport.h"

namespace lumek::sip {

namespace asio = boost::asio;

// Aborted and bad-descriptor both become ErrNetClosed, because closing a socket gives one or the
// other depending on whether the operation was already pending. Other codes survive as message
// text alone, so code that must branch on the number has to do so before this conversion.
base::Error errorFromCode(const ErrorCode& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ErrNetClosed;
  }
  return base::Error::New(ec.message());
}

// These are the codes errorFromCode turns into ErrEOF or ErrNetClosed; the two lists have to
// change together, or a wait and a read would disagree on what counts as closed.
bool isClosedCode(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

void setTCPKeepAlive(int fd) {
  // A silent peer is given up after about 150 seconds: 15 idle, then 9 unanswered probes 15
  // seconds apart.
  int on = 1, idle = 15, intvl = 15, cnt = 9;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

void setStreamSocketOptions(int fd) {
  setTCPKeepAlive(fd);
  int on = 1;
  // Turns off Nagle's algorithm, so a small message does not wait for the acknowledgement of the
  // one before it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Addr addrOfEndpoint(const asio::ip::address& a, unsigned short port) {
  Addr out;
  base::netip::Addr ip = base::netip::FromAsio(a);
  // The zone gets its own field as well, which lets bindPlan put it back after it unmaps the
  // address.
  out.Zone = ip.Zone();
  out.IP = ip;
  out.Port = port;
  return out;
}

DialerSettings dialerCreate(const std::optional<Addr>& local) {
  DialerSettings d;
  // Without a valid IP the settings stay at their defaults, so a port given alone is not carried
  // over.
  if (local && local->IP && local->IP->IsValid()) d.LocalAddr = local;
  return d;
}

// Blocks the calling thread while getaddrinfo runs, and uses the first address of the result list.
// The port may be a service name, since getaddrinfo parses it.
base::Result<Addr> resolveHostPort(std::string_view hostport, bool datagram) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
  // An empty host goes in as a null node, which with AI_PASSIVE yields the wildcard address; the
  // lookup then serves just to parse the port.
  if (hp->host.empty()) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Unexpected(base::Errorf("lookup %s: %s", hp->host, gai_strerror(rc)));
  }
  // A TCP endpoint serves as storage for datagram lookups too, since the socket address layout is
  // the same for both.
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), res->ai_addr, std::min<size_t>(res->ai_addrlen, ep.capacity()));
  ep.resize(res->ai_addrlen);
  freeaddrinfo(res);
  // ":5060" returns port 5060 with no IP, which bindPlan reads as any address; returning the
  // wildcard itself would tie the result to the family getaddrinfo listed first.
  if (hp->host.empty()) {
    Addr out;
    out.Port = ep.port();
    return out;
  }
  return addrOf(ep);
}

asio::ip::address asioAddrFor(const base::netip::Addr& ip, bool v6Socket) {
  if (v6Socket && ip.Is4()) return asio::ip::address_v6(ip.As16());
  if (!v6Socket && ip.Is4In6()) return asio::ip::address_v4(ip.As4());
  return base::netip::ToAsio(ip);
}

// ---- per-thread read buffers ----

namespace {
// Being thread-local, the lists need no lock. A buffer joins the list of the thread that destroys
// its owner, which may differ from the thread that took it.
struct FreeBuffers {
  std::vector<std::unique_ptr<char[]>> small, large;  // 32 KiB, 64 KiB
};
thread_local FreeBuffers tlsFree;
// Applies to each list separately, so a thread keeps at most 8 small and 8 large buffers, 768 KiB
// in all.
constexpr size_t kMaxFreePerThread = 8;
}  // namespace

// A reused buffer still holds its former bytes and a new one is uninitialised, so read no further
// than what was written.
BorrowedBuffer::BorrowedBuffer(size_t size) : size_(size) {
  auto& list = size <= TransportBufferSize ? tlsFree.small : tlsFree.large;
  // Records the class's capacity in place of the requested size, so the destructor picks the same
  // list: a request for 40000 bytes becomes 65536 and goes back to the large list.
  size_ = size <= TransportBufferSize ? TransportBufferSize : 65536;
  if (!list.empty()) {
    p_ = std::move(list.back());
    list.pop_back();
  } else {
    p_ = std::make_unique_for_overwrite<char[]>(size_);
  }
}

BorrowedBuffer::~BorrowedBuffer() {
  auto& list = size_ <= TransportBufferSize ? tlsFree.small : tlsFree.large;
  // When the list is full, p_ keeps the buffer and frees it as the member is destroyed.
  if (list.size() < kMaxFreePerThread) list.push_back(std::move(p_));
}

// ---- TCP streams ----

namespace {
Addr endpointAddr(const TCP::socket& s, bool local) {
  ErrorCode ec;
  TCP::endpoint ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  // The lookup can fail on a connection whose peer has already gone; the result is then an empty
  // address, not an exception.
  if (ec) return Addr{};
  return addrOf(ep);
}
}  // namespace

// Both addresses are read once here, so they remain available after the socket closes. Members
// initialise in declaration order, so sock_ has to be declared before those computed from it.
TCPStream::TCPStream(TCP::socket sock)
    : sock_(std::move(sock)),
      ex_(sock_.get_executor()),
      local_(endpointAddr(sock_, true)),
      remote_(endpointAddr(sock_, false)),
      fd_(sock_.is_open() ? sock_.native_handle() : -1) {}

// Sends what the kernel takes at once and returns that count, which can be less than bytes.size();
// the caller keeps the rest. The shared lock may be taken on any thread, without going through
// ex_.
ReadResult TCPStream::TryWrite(std::string_view bytes) {
  base::ReaderLock fl(fdMu_);
  if (fd_ < 0) return ReadResult{asio::error::bad_descriptor, 0};
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a reset connection into an EPIPE error instead of a
    // process-ending SIGPIPE.
    n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ErrorCode ec(errno, asio::error::get_system_category());
    // Folds the two names for "not now" into one, so callers need to test for would_block alone.
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return ReadResult{ec, 0};
  }
  return ReadResult{ErrorCode{}, size_t(n)};
}

// ---- waits without a task ----

namespace {
// Holds a plain pointer, so whoever starts the wait must keep the stream alive until the handler
// has run.
asio::awaitable<void> waitThen(Stream* s, Stream::WaitHandler h) {
  ErrorCode ec = co_await s->WaitRead();
  h(ec);
}
}  // namespace

// Works for any stream by running its WaitRead in a spawned coroutine; TCPStream replaces it with
// a direct socket wait that needs none.
void Stream::AsyncWaitRead(WaitHandler h) { base::Spawn(Executor(), waitThen(this, std::move(h))); }

asio::awaitable<ErrorCode> TCPStream::WaitRead() {
  auto [ec] = co_await sock_.async_wait(TCP::socket::wait_read, base::use_nothrow);
  if (ec && !isClosedCode(ec)) ec = {};  // the read reports it
  co_return ec;
}

// Reports the same codes as WaitRead. Binding to ex_ makes the handler run on the stream's
// executor, serialised with its other work there.
void TCPStream::AsyncWaitRead(WaitHandler h) {
  sock_.async_wait(TCP::socket::wait_read,
                   asio::bind_executor(ex_, [h = std::move(h)](ErrorCode ec) {
                     if (ec && !isClosedCode(ec)) ec = {};  // the read reports it
                     h(ec);
                   }));
}

asio::awaitable<ReadResult> TCPStream::ReadSome(std::span<char> buf) {
  auto [ec, n] =
      co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), base::use_nothrow);
  co_return ReadResult{ec, n};
}

// Completes once all buffers are written or an error occurs, in which case n tells how much went
// out. It may take several socket writes, so a second Write must not start before the first ends,
// and the buffers must stay valid until then.
asio::awaitable<ReadResult> TCPStream::Write(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(sock_, bufs, base::use_nothrow);
  co_return ReadResult{ec, n};
}

// Runs on ex_ because the Asio socket may not be closed while another thread starts an operation
// on it. The captured pointer keeps the stream alive until then, and a repeated Close finds a
// closed socket and does no harm.
void TCPStream::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    // Waits for a TryWrite in progress; later ones see -1 and return bad_descriptor.
    base::WriterLock fl(self->fdMu_);
    self->fd_ = -1;
    ErrorCode ec;
    self->sock_.close(ec);
  });
}

// ---- TCP listeners ----

TCPListener::TCPListener(TCP::acceptor acc, Addr local)
    : acc_(std::move(acc)),
      ex_(acc_.get_executor()),
      backoffTimer_(ex_),
      local_(std::move(local)),
      limits_(DefaultStreamLimits()) {}

namespace {

// Decides what acceptSocket does next: kFatal ends the call with an error, kResources retries
// after a growing delay, kConnection retries at once.
enum class AcceptFailure { kFatal, kResources, kConnection };

AcceptFailure classifyAcceptError(const ErrorCode& ec) {
  // Other categories number their errors on their own, so their values could collide with the
  // errno constants below.
  if (ec.category() != boost::system::system_category()) return AcceptFailure::kFatal;
  switch (ec.value()) {
    // Descriptors or memory have run out, and the pending connection stays queued; retrying
    // without a delay would spin until something is released.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kResources;
    // The connection was reset before it was accepted, or accept passed on a network error
    // pending on it (accept(2) asks to retry these as EAGAIN).
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
      return AcceptFailure::kConnection;
    default:
      return AcceptFailure::kFatal;
  }
}

// Delays run 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, since 1280 is cut to the maximum.
constexpr std::chrono::milliseconds kFirstBackoff{5}, kMaxBackoff{1000};

}  // namespace

// Writes at most one warning per second and counts the rest for the next one. If each retry during
// a shortage fails at once, failures at 0 and about 1275 ms are logged, and the second reports the
// 7 between them as suppressed.
void TCPListener::logAcceptError(const ErrorCode& ec, std::chrono::milliseconds retryIn) {
  auto now = std::chrono::steady_clock::now();
  // A zero time means nothing has been logged yet, so the first failure is not held back.
  if (lastLog_ != std::chrono::steady_clock::time_point{} &&
      now - lastLog_ < std::chrono::seconds(1)) {
    suppressed_++;
    return;
  }
  lastLog_ = now;
  base::log::Default().Warn(
      "Accept failed, retrying",
      {base::log::String("caller", "TCPListener"), base::log::String("laddr", local_.String()),
       base::log::Err("error", errorFromCode(ec)), base::log::Duration("retry_in", retryIn),
       base::log::Int("suppressed", suppressed_)});
  suppressed_ = 0;
}

// Starts the timer on ex_, where Close cancels it, so the two cannot race. The result is dropped
// because expiry and cancellation both lead back to acceptSocket, which checks closed_ itself.
asio::awaitable<void> TCPListener::backOff(std::chrono::milliseconds d) {
  auto self = shared_from_this();
  (void)co_await asio::async_initiate<decltype(base::use_nothrow), void(ErrorCode)>(
      [self, d](auto handler) {
        asio::dispatch(self->ex_, [self, d, h = std::move(handler)]() mutable {
          if (self->closed_) {
            // Close has run on ex_ already, or runs after this and finds no wait.
            asio::dispatch(asio::append(std::move(h), ErrorCode(asio::error::operation_aborted)));
            return;
          }
          self->backoffTimer_.expires_after(d);
          self->backoffTimer_.async_wait(std::move(h));
        });
      },
      base::use_nothrow);
}

// Loops until it has a connection, the listener closes or a fatal error occurs; transient failures
// show up in the log and not in the result.
asio::awaitable<base::Result<TCP::socket>> TCPListener::acceptSocket() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return base::Unexpected(ErrNetClosed);
    ErrorCode ec;
    TCP::socket sock(ex_);
    // When set, acceptFault can supply an error in place of a real accept; an empty code lets the
    // accept go ahead.
    if (acceptFault) ec = acceptFault();
    if (!ec) {
      // Each connection gets its own strand, so its handlers are serialised among themselves
      // without holding up the listener or other connections.
      asio::any_io_executor connEx = base::NewStrand(ex_);
      std::tie(ec, sock) =
          co_await asio::async_initiate<decltype(base::use_nothrow), void(ErrorCode, TCP::socket)>(
              [self, connEx](auto handler) {
                // Accept may be called from another executor, but acc_ is closed on ex_, so the
                // accept has to start there too.
                asio::dispatch(self->ex_, [self, connEx, h = std::move(handler)]() mutable {
                  self->acc_.async_accept(connEx, std::move(h));
                });
              },
              base::use_nothrow);
    }
    if (!ec) {
      // The shortage is over, so the next one starts again from 5 ms.
      backoff_ = std::chrono::milliseconds(0);
      setStreamSocketOptions(sock.native_handle());
      co_return std::move(sock);
    }
    // Checking closed_ first makes a failure during shutdown come back as ErrNetClosed, whatever
    // code the accept gave.
    if (closed_ || isClosedCode(ec)) co_return base::Unexpected(ErrNetClosed);
    AcceptFailure kind = classifyAcceptError(ec);
    if (kind == AcceptFailure::kFatal) {
      co_return base::Unexpected(base::Error::New("accept: " + ec.message()));
    }
    if (kind == AcceptFailure::kResources) {
      // Grows on resource failures alone; a connection failure in between neither raises nor
      // resets the delay.
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    }
    const bool wait = kind == AcceptFailure::kResources;
    logAcceptError(ec, wait ? backoff_ : std::chrono::milliseconds(0));
    if (wait) co_await backOff(backoff_);
  }
}

// Holds limitsMu_ across the wrapping, so setLimits on another thread cannot change the values
// halfway through the call.
StreamPtr TCPListener::limit(StreamPtr s) const {
  base::MutexLock lk(limitsMu_);
  return NewLimitedStream(std::move(s), limits_);
}

void TCPListener::setLimits(const StreamLimits& l) {
  base::MutexLock lk(limitsMu_);
  limits_ = l;
}

asio::awaitable<base::Result<StreamPtr>> TCPListener::Accept() {
  auto s = co_await acceptSocket();
  if (!s) co_return base::Unexpected(s.error());
  co_return limit(std::make_shared<TCPStream>(std::move(*s)));
}

base::Error TCPListener::Close() {
  // The flag is set before the close is dispatched, so an Accept loop on another thread can stop
  // as soon as it looks; a second Close returns at once.
  if (closed_.exchange(true)) return {};
  asio::dispatch(ex_, [self = shared_from_this()] {
    ErrorCode ec;
    self->acc_.close(ec);
    // Wakes an Accept that is sleeping after a failure, which could otherwise take up to a second
    // to notice the close.
    self->backoffTimer_.cancel();
  });
  return {};
}

namespace {

// v6 without v6only means a dual-stack wildcard, and that is the one combination ListenTCP and
// bindUDP may replace with plain IPv4.
struct BindPlan {
  bool v6 = false;
  bool v6only = false;
  asio::ip::address addr;
};

base::Result<BindPlan> bindPlan(std::string_view network, const Addr& local) {
  std::string net = ASCIIToLower(network);
  // Three letters such as "tcp" leave fam at 0, meaning either family; "udp6" gives '6'. The
  // socket type comes from the calling function, not from this name.
  char fam = net.size() == 4 ? net[3] : 0;
  if (net.size() != 3 && !(net.size() == 4 && (fam == '4' || fam == '6'))) {
    return base::Unexpected(base::Error::New("listen: unknown network " + net));
  }
  BindPlan p;
  bool any = !local.IP || !local.IP->IsValid() || local.IP->IsUnspecified();
  if (any) {
    if (fam == '4') {
      p.addr = asio::ip::address_v4::any();
    } else {
      p.v6 = true;
      // Without a family digit the wildcard socket also takes IPv4 peers, which appear as mapped
      // addresses.
      p.v6only = fam == '6';
      p.addr = asio::ip::address_v6::any();
    }
    return p;
  }
  base::netip::Addr ip = local.IP->Unmap();
  if (!local.Zone.empty()) ip = ip.WithZone(local.Zone);
  if (ip.Is4()) {
    if (fam == '6') return base::Unexpected(base::Error::New("listen: address family mismatch"));
    p.addr = asio::ip::address_v4(ip.As4());
  } else {
    if (fam == '4') return base::Unexpected(base::Error::New("listen: address family mismatch"));
    p.v6 = true;
    p.v6only = true;
    p.addr = base::netip::ToAsio(ip);
  }
  return p;
}

template <class Sock, class Ep>
ErrorCode openBind(Sock& s, const BindPlan& p, unsigned short port, bool reuse) {
  ErrorCode ec;
  Ep ep(p.addr, port);
  s.open(ep.protocol(), ec);
  if (ec) return ec;
  // Must come before bind, which fixes whether the port is claimed for IPv4 as well. The code is
  // cleared after each option, so a refused option does not fail the bind.
  if (p.v6) s.set_option(asio::ip::v6_only(p.v6only), ec);
  ec = {};
  // TCP listeners ask for this so that a restart can bind while old connections sit in TIME_WAIT.
  // UDP does not, since on Linux it would let two sockets share one port.
  if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  ec = {};
  s.bind(ep, ec);
  return ec;
}

}  // namespace

base::Result<StreamListenerPtr> ListenTCP(const asio::any_io_executor& ex, std::string_view network,
                                          const Addr& local) {
  auto plan = bindPlan(network, local);
  if (!plan) return base::Unexpected(plan.error());
  asio::any_io_executor strand = base::StrandOf(ex);
  TCP::acceptor acc(strand);
  ErrorCode ec = openBind<TCP::acceptor, TCP::endpoint>(acc, *plan, uint16_t(local.Port), true);
  // Covers hosts without IPv6: the dual-stack wildcard is retried as 0.0.0.0. An explicit "tcp6"
  // or a specific IPv6 address still fails, because IPv4 could not stand in for it.
  if (ec && plan->v6 && !plan->v6only && (ec == asio::error::address_family_not_supported)) {
    acc = TCP::acceptor(strand);
    plan->v6 = false;
    plan->addr = asio::ip::address_v4::any();
    ec = openBind<TCP::acceptor, TCP::endpoint>(acc, *plan, uint16_t(local.Port), true);
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Unexpected(base::Error::New("listen tcp " + local.String() + ": " + ec.message()));
  }
  // Read back from the socket because port 0 lets the kernel choose, and the caller needs the real
  // port.
  Addr bound = addrOf(acc.local_endpoint(ec));
  return std::make_shared<TCPListener>(std::move(acc), bound);
}

// ---- UDP sockets ----

namespace {

// The executor beneath a strand (ex itself when it is none).
asio::any_io_executor innerExecutor(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  // target matches the stored type exactly, so each kind of strand has to be tried in turn.
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  if (const auto* s = ex.target<AnyStrand>()) return s->get_inner_executor();
  return ex;
}

void setBufferSize(int fd, int opt, int forceOpt, int size) {
  // Zero or less keeps the system's default size.
  if (size <= 0) return;
  // The forced option passes the system's cap when the process may; the plain one is capped.
  if (setsockopt(fd, SOL_SOCKET, forceOpt, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

}  // namespace

// Read waits complete on pool_, the executor beneath the strand, so their handlers may run on
// different threads and are not serialised with work on ex_.
UDPSocket::UDPSocket(UDP::socket sock)
    : sock_(std::move(sock)), ex_(sock_.get_executor()), pool_(innerExecutor(ex_)) {
  ErrorCode ec;
  UDP::endpoint ep = sock_.local_endpoint(ec);
  if (!ec) local_ = addrOf(ep);
  // Comes from the bound endpoint, not the request, so it is false after bindUDP falls back to
  // IPv4.
  v6_ = !ec && ep.address().is_v6();
  sock_.non_blocking(true, ec);
  fd_ = sock_.native_handle();
  setBufferSize(fd_, SO_RCVBUF, SO_RCVBUFFORCE, UDPReceiveBufferSize.load());
  setBufferSize(fd_, SO_SNDBUF, SO_SNDBUFFORCE, UDPSendBufferSize.load());
}

// Closes on the calling thread, unlike the TCP types, so locks replace the executor here: waitMu_
// keeps a new wait from starting on sock_, and fdMu_ waits for sends and receives in progress.
// Take them in this order.
base::Error UDPSocket::Close() {
  if (closed_.exchange(true)) return {};
  base::MutexLock wl(waitMu_);
  base::WriterLock fl(fdMu_);
  ErrorCode ec;
  sock_.close(ec);  // a wait in progress completes with operation_aborted
  fd_ = -1;
  return {};
}

void UDPSocket::asyncWaitRead(std::function<void(ErrorCode)> h) {
  base::MutexLock wl(waitMu_);
  if (closed_) {
    // Posted rather than called, so the handler does not run under waitMu_; one that asks for
    // another wait would deadlock.
    asio::post(pool_, [h = std::move(h)] { h(asio::error::operation_aborted); });
    return;
  }
  sock_.async_wait(UDP::socket::wait_read,
                   asio::bind_executor(pool_, [h = std::move(h)](ErrorCode ec) { h(ec); }));
}

// Reads up to 16 waiting datagrams in one system call, into buffers the caller has sized
// beforehand. With nothing waiting it returns 0 and would_block, and the caller goes back to
// asyncWaitRead.
size_t UDPSocket::receiveBatch(std::span<Datagram> msgs, ErrorCode& ec) {
  constexpr size_t kMax = 16;
  mmsghdr hdrs[kMax];
  iovec iovs[kMax];
  size_t want = std::min(msgs.size(), kMax);
  for (size_t i = 0; i < want; ++i) {
    iovs[i] = iovec{msgs[i].buf.data(), msgs[i].buf.size()};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = msgs[i].from.data();
    // Goes in as the space available and comes back as the length of the sender's address, which
    // the resize below applies to the endpoint.
    hdrs[i].msg_hdr.msg_namelen = socklen_t(msgs[i].from.capacity());
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  {
    base::ReaderLock fl(fdMu_);
    if (fd_ < 0) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    do {
      n = recvmmsg(fd_, hdrs, unsigned(want), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    ec = ErrorCode(errno, asio::error::get_system_category());
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return 0;
  }
  ec = {};
  for (int i = 0; i < n; ++i) {
    msgs[i].size = hdrs[i].msg_len;
    msgs[i].from.resize(hdrs[i].msg_hdr.msg_namelen);
  }
  return size_t(n);
}

namespace {
// The socket whose batch is open on this thread, if any.
thread_local const UDPSocket* tlBatch = nullptr;
constexpr size_t kHeldBytes = 128 * 1024;
}  // namespace

// A batch opened inside another on the same thread stays inert and leaves the flush to the outer
// one. If it names a different socket, sends on that socket behave as if outside a batch.
UDPSocket::SendBatch::SendBatch(UDPSocket& s) : s_(s) {
  if (tlBatch != nullptr) return;
  tlBatch = &s;
  open_ = true;
}

// Failures seen by this last flush are not returned here; a caller that wants them calls Flush
// first.
UDPSocket::SendBatch::~SendBatch() {
  if (!open_) return;
  (void)Flush();
  tlBatch = nullptr;
}

// Returns the failures gathered since the last call and resets them. They belong to the socket, so
// they can include datagrams other threads held. If another thread is already flushing, this
// returns without waiting, and that thread's failures may show up in a later call.
UDPSocket::SendBatch::Failed UDPSocket::SendBatch::Flush() {
  if (!open_) return {};
  base::MutexLock lk(s_.heldMu_);
  s_.flushHeld();
  return std::exchange(s_.heldFailed_, Failed{});
}

// The pointer leads into reached_, so use it only while heldMu_ is held.
UDPSocket::Reach* UDPSocket::reachedLocked(const UDP::endpoint& to) {
  for (auto& r : reached_) {
    if (r.set && r.to == to) return &r;
  }
  return nullptr;
}

bool UDPSocket::heldTowardLocked(const UDP::endpoint& to) const {
  // Datagrams in sending_ may not have left yet, so a new send must stay behind them as well.
  for (const auto* q : {&held_, &sending_}) {
    for (const auto& it : q->items) {
      if (it.to == to) return true;
    }
  }
  return false;
}

// In a batch the first datagram toward a destination goes directly, so its error reaches the
// caller; once it succeeds, later ones are held. Of three sent to a new destination, the first
// leaves now and the other two at the flush. For a held datagram success means queued, and a
// failure surfaces through Flush.
ReadResult UDPSocket::sendTo(std::string_view bytes, const UDP::endpoint& to) {
  const bool inBatch = tlBatch == this;
  // Outside a batch, with nothing held, a send goes at once without the lock. A datagram held
  // before this send was made is seen here: whatever ordered the two sends (a transaction's
  // lock, a strand) ordered the count's store before this load.
  if (!inBatch && heldCount_.load(std::memory_order_acquire) == 0) return sendNow(bytes, to);
  {
    base::MutexLock lk(heldMu_);
    // Behind what is held toward the destination, whichever thread holds it, so that the
    // sends toward one destination leave in the order they were made.
    if ((inBatch && reachedLocked(to)) || heldTowardLocked(to)) {
      // Makes room before adding: with 131000 bytes held, another 100 would pass 131072, so the
      // held ones go first and this datagram starts a new hold.
      if (!flushing_ &&
          (held_.items.size() >= kHeldMax || held_.bytes.size() + bytes.size() > kHeldBytes)) {
        flushHeld();
        // Only a batch's own end sends what it holds: outside one, with nothing held any more,
        // this goes now (under the lock, so that no later send overtakes it).
        if (!inBatch && !heldTowardLocked(to)) return sendNow(bytes, to);
      }
      // While another thread sends what was held, the hold grows past its bounds: that
      // thread sends this too before it stops.
      held_.items.push_back(HeldItem{held_.bytes.size(), bytes.size(), to});
      // The item above stored the length before this append as its offset, which stays valid when
      // the string reallocates; a pointer would not.
      held_.bytes.append(bytes);
      // Counts both queues, so a send outside a batch does not take the lock-free path while
      // datagrams are still on their way out.
      heldCount_.store(held_.items.size() + sending_.items.size(), std::memory_order_release);
      return ReadResult{ErrorCode{}, bytes.size()};
    }
  }
  ReadResult r = sendNow(bytes, to);
  if (inBatch && !std::get<0>(r)) {
    base::MutexLock lk(heldMu_);
    // Checked again because the lock was free during the send and another thread may have added
    // the destination, which would then take two slots.
    if (reachedLocked(to) == nullptr) {
      reached_[reachedNext_] = Reach{true, to};
      // Wraps around, so a new destination replaces the one in the oldest slot, whose next send
      // then goes directly.
      reachedNext_ = (reachedNext_ + 1) % reached_.size();
    }
  }
  return r;
}

// Call with heldMu_ held; it is held again on return but released during the sends, so anything
// read earlier must be checked anew. flushing_ keeps sending_ to one thread meanwhile.
void UDPSocket::flushHeld() {
  if (flushing_) return;  // the thread sending now sends what was added before it stops
  flushing_ = true;
  while (!held_.items.empty()) {
    // sending_ is empty here, so the swap empties held_ and lets both queues reuse their storage.
    std::swap(held_, sending_);
    heldCount_.store(sending_.items.size(), std::memory_order_release);
    // Sent without the lock: sends toward these destinations meanwhile are held behind them.
    heldMu_.unlock();
    std::vector<std::pair<size_t, ErrorCode>> failed;
    sendAll(sending_, failed);
    heldMu_.lock();
    // A failed datagram is counted and its destination forgotten: its next send goes at once.
    for (auto& [i, ec] : failed) {
      const UDP::endpoint& to = sending_.items[i].to;
      // Every failure is counted, but just the first keeps its code and destination.
      if (heldFailed_.count++ == 0) {
        heldFailed_.first = ec;
        heldFailed_.to = to;
      }
      if (Reach* r = reachedLocked(to)) r->set = false;
    }
    // Cleared after the failures are handled, because their indexes and the reference above point
    // into these items.
    sending_.items.clear();
    sending_.bytes.clear();
    heldCount_.store(held_.items.size(), std::memory_order_release);
  }
  flushing_ = false;
}

// Runs without heldMu_; flushing_ guarantees that nobody changes the queue meanwhile. Failures are
// recorded as indexes into q, not into the current group.
void UDPSocket::sendAll(const HeldQueue& q, std::vector<std::pair<size_t, ErrorCode>>& failed) {
  mmsghdr hdrs[kHeldMax];
  iovec iovs[kHeldMax];
  base::ReaderLock fl(fdMu_);
  for (size_t from = 0; from < q.items.size();) {
    const size_t n = std::min(kHeldMax, q.items.size() - from);
    for (size_t i = 0; i < n; ++i) {
      const auto& it = q.items[from + i];
      // iovec has no const form; sending does not write through the pointer.
      iovs[i] = iovec{const_cast<char*>(q.bytes.data()) + it.off, it.len};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(it.to.data()));
      hdrs[i].msg_hdr.msg_namelen = socklen_t(it.to.size());
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first datagram that fails (reporting those before it as sent):
    // that one is counted and the rest go on.
    for (size_t i = 0; i < n;) {
      if (fd_ < 0) {
        // After a close each remaining datagram is recorded as failed, so the count still covers
        // the whole queue.
        failed.emplace_back(from + i++, asio::error::bad_descriptor);
        continue;
      }
      // With five datagrams and the third failing, the calls return 2, then an error that records
      // index 2, then 2 for the rest. A full socket buffer is recorded the same way, without
      // another attempt.
      int r = sendmmsg(fd_, hdrs + i, unsigned(n - i), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed.emplace_back(from + i++, ErrorCode(errno, asio::error::get_system_category()));
        continue;
      }
      i += size_t(r);
    }
    from += n;
  }
}

// Takes fdMu_ itself and may be called under heldMu_, as sendTo does, so heldMu_ must not be
// acquired while fdMu_ is held.
ReadResult UDPSocket::sendNow(std::string_view bytes, const UDP::endpoint& to) {
  base::ReaderLock fl(fdMu_);
  if (fd_ < 0) return ReadResult{asio::error::bad_descriptor, 0};
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                 socklen_t(to.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadResult{ErrorCode(errno, asio::error::get_system_category()), 0};
  return ReadResult{ErrorCode{}, size_t(n)};
}

namespace {
base::Result<std::shared_ptr<UDPSocket>> bindUDP(const asio::any_io_executor& strand,
                                                 std::string_view network, const Addr& local) {
  auto plan = bindPlan(network, local);
  if (!plan) return base::Unexpected(plan.error());
  UDP::socket s(strand);
  ErrorCode ec = openBind<UDP::socket, UDP::endpoint>(s, *plan, uint16_t(local.Port), false);
  // Same fallback as in ListenTCP: a new socket is needed because its family is fixed when it
  // opens.
  if (ec && plan->v6 && !plan->v6only && ec == asio::error::address_family_not_supported) {
    s = UDP::socket(strand);
    plan->v6 = false;
    plan->addr = asio::ip::address_v4::any();
    ec = openBind<UDP::socket, UDP::endpoint>(s, *plan, uint16_t(local.Port), false);
  }
  if (ec) {
    return base::Unexpected(base::Error::New("listen udp " + local.String() + ": " + ec.message()));
  }
  return std::make_shared<UDPSocket>(std::move(s));
}
}  // namespace

// Uses the executor as given, where ListenUDP derives a strand first. With no local endpoint the
// empty address binds the wildcard on a port the kernel picks.
base::Result<std::shared_ptr<UDPSocket>> openUDP(asio::any_io_executor strand,
                                                 std::string_view network,
                                                 std::optional<UDP::endpoint> local) {
  Addr la;
  if (local) la = addrOf(*local);
  return bindUDP(strand, network, la);
}

base::Result<PacketConnPtr> ListenUDP(const asio::any_io_executor& ex, std::string_view network,
                                      const Addr& local) {
  auto s = bindUDP(base::StrandOf(ex), network, local);
  if (!s) return base::Unexpected(s.error());
  return PacketConnPtr(*s);
}

// ---- dialing ----

asio::awaitable<base::Result<TCP::socket>> dialTCP(base::Context ctx, asio::any_io_executor strand,
                                                   std::optional<TCP::endpoint> local,
                                                   TCP::endpoint remote,
                                                   std::chrono::steady_clock::duration timeout) {
  TCP::socket s(strand);
  ErrorCode ec;
  s.open(remote.protocol(), ec);
  if (!ec && local) {
    TCP::endpoint l = *local;
    if (remote.address().is_v6() && l.address().is_v4()) {
      l = TCP::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, l.address().to_v4()),
                        l.port());
    }
    s.bind(l, ec);
  }
  if (ec) co_return base::Unexpected(base::Error::New(ec.message()));
  // Derived from ctx, so the dial ends at the caller's cancellation or at the timeout, whichever
  // comes first.
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  auto [cec] = co_await base::Await(dctx, s.async_connect(remote, asio::deferred));
  if (cec) {
    // An aborted connect is reported through the context's error, wrapped with %w so that callers
    // can still match on it.
    if (cec == asio::error::operation_aborted && dctx.Err()) {
      co_return base::Unexpected(
          base::Errorf("dial tcp %s: %w", addrOf(remote).String(), dctx.Err()));
    }
    co_return base::Unexpected(
        base::Error::New("dial tcp " + addrOf(remote).String() + ": " + cec.message()));
  }
  setStreamSocketOptions(s.native_handle());
  co_return std::move(s);
}

// ---- replayed bytes ----

namespace {

// Puts bytes already taken from a stream back in front of it, so the next reader sees them first.
// pos_ and prefix_ have no lock, so reads must not overlap. AsyncWaitRead is inherited and goes
// through WaitRead, so it sees the prefix too.
class ReplayStream final : public Stream {
 public:
  ReplayStream(StreamPtr inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  const asio::any_io_executor& Executor() const override { return inner_->Executor(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::awaitable<ErrorCode> WaitRead() override {
    // Ready at once: the peer may send nothing more until these bytes are answered, so waiting on
    // the inner stream could hang.
    if (pos_ < prefix_.size()) co_return ErrorCode{};
    co_return co_await inner_->WaitRead();
  }
  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    if (pos_ < prefix_.size()) {
      // One read does not mix prefix and fresh bytes: a 10-byte prefix read through a 4-byte
      // buffer gives 4, 4 and 2, and the next read goes to the inner stream.
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Swapping with an empty string releases the memory, which clear() would keep for the life
      // of the connection.
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      co_return ReadResult{ErrorCode{}, n};
    }
    co_return co_await inner_->ReadSome(buf);
  }
  std::optional<ReadResult> TryRead(std::span<char> buf) override {
    if (pos_ < prefix_.size()) return std::nullopt;  // ReadSome replays them
    return inner_->TryRead(buf);
  }
  asio::awaitable<ReadResult> Write(std::span<const asio::const_buffer> bufs) override {
    return inner_->Write(bufs);
  }
  void Close() override { inner_->Close(); }
  ReadResult TryWrite(std::string_view bytes) override {
    return inner_->TryWrite(bytes);  // the replayed bytes concern reads only
  }
  bool IsTLS() const override { return inner_->IsTLS(); }
  bool HandshakeComplete() const override { return inner_->HandshakeComplete(); }
  StreamTimers* Timers() override { return inner_->Timers(); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

}  // namespace

StreamPtr NewReplayStream(StreamPtr inner, std::string prefix) {
  return std::make_shared<ReplayStream>(std::move(inner), std::move(prefix));
}

}  // namespace lumek::sip

#include "base/tls/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <new>
#include <span>
#include <type_traits>

#include "base/async/await.h"
#include "base/tls/internal.h"

namespace base::tls {

using boost::system::error_code;

namespace {

// Values of ErrorCategory() that are not OpenSSL's (OpenSSL's codes carry a library number
// in their upper bits, so they never collide with these).
constexpr int kErrUnknown = 2;

class TLSCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    if (v == kErrWriteAfterFailure) {
      return "tls: a write was cut short earlier; the stream cannot be written";
    }
    if (v == kErrUnknown) return "tls: unknown error";
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(v));
    if (reason != nullptr) return std::string("tls: ") + reason;
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(v), buf, sizeof buf);
    return std::string("tls: ") + buf;
  }
};

// Empties this thread's OpenSSL error queue before a call whose failure SSL_get_error reads.
// The queue is nearly always empty by then, and looking costs little, where a clear resets
// every slot of the queue each time (about 1,700 instructions, once per read and per write).
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

class VerifyCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls.verify"; }
  std::string message(int v) const override {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
  }
};

}  // namespace

const boost::system::error_category& ErrorCategory() {
  static const TLSCategory c;
  return c;
}

const boost::system::error_category& VerifyErrorCategory() {
  static const VerifyCategory c;
  return c;
}

Stream::Stream(boost::asio::ip::tcp::socket sock, std::shared_ptr<const internal::ContextRep> ctx,
               bool server)
    : sock_(std::move(sock)), ctx_(std::move(ctx)), server_(server) {
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.native_non_blocking(true, ec);
  // A server's TLS state waits for the client's ClientHello (StreamOps::HelloStep).
  if (!server) makeSSL();
}

void Stream::makeSSL() {
  if (ssl_ != nullptr) return;
  ssl_ = SSL_new(ctx_->ctx);
  if (ssl_ == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  if (sock_.is_open()) SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle()));
  // One recv takes in what the socket holds (up to a record buffer's worth), not a record
  // header and then its body: a busy connection's records cost a system call per batch. The
  // buffer is still released once it is empty, so an idle stream holds none.
  SSL_set_read_ahead(ssl_, 1);
  if (server_) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

Stream::Stream(Stream&& o) noexcept
    : sock_(std::move(o.sock_)),
      ctx_(std::move(o.ctx_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      server_(o.server_),
      mu_(std::move(o.mu_)),
      writePending_(o.writePending_),
      writeBroken_(o.writeBroken_),
      readShort_(o.readShort_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    SSL_free(ssl_);
    sock_ = std::move(o.sock_);
    ctx_ = std::move(o.ctx_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    server_ = o.server_;
    mu_ = std::move(o.mu_);
    writePending_ = o.writePending_;
    writeBroken_ = o.writeBroken_;
    readShort_ = o.readShort_;
  }
  return *this;
}

Stream::~Stream() { SSL_free(ssl_); }

Stream Server(boost::asio::ip::tcp::socket sock, const ServerContext& ctx) {
  return Stream(std::move(sock), ctx.rep(), true);
}

Result<Stream> Client(boost::asio::ip::tcp::socket sock, const ClientContext& ctx,
                      std::string_view host) {
  const internal::ContextRep& rep = *ctx.rep();
  std::string name = rep.serverName.empty() ? std::string(host) : rep.serverName;
  if (name.empty() && rep.verify) {
    return Unexpected(Error::New("tls: a server name or InsecureSkipVerify is required"));
  }
  Stream s(std::move(sock), ctx.rep(), false);
  std::optional<netip::Addr> ip = internal::HostIP(name);
  std::string dns = name;
  if (!dns.empty() && dns.back() == '.') dns.pop_back();
  // An IP literal is sent as no server name (RFC 6066 allows only host names there).
  if (!ip && !dns.empty() && SSL_set_tlsext_host_name(s.ssl_, dns.c_str()) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: invalid server name " + name));
  }
  if (rep.verify) {
    int ok;
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl_), ip->String().c_str());
    } else {
      SSL_set_hostflags(s.ssl_,
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(s.ssl_, dns.c_str());
    }
    if (ok != 1) {
      ERR_clear_error();
      return Unexpected(Error::New("tls: invalid server name " + name));
    }
  }
  return s;
}

bool Stream::bufferedLocked() const {
  return SSL_pending(ssl_) > 0 || (!readShort_ && SSL_has_pending(ssl_) == 1);
}

bool Stream::HandshakeComplete() const {
  auto lk = lock();
  return ssl_ != nullptr && SSL_is_init_finished(ssl_);
}

ConnectionState Stream::State() const {
  auto lk = lock();
  ConnectionState st;
  if (ssl_ == nullptr) return st;
  st.HandshakeComplete = SSL_is_init_finished(ssl_);
  if (!st.HandshakeComplete) return st;
  st.Version = SSL_get_version(ssl_);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.CipherSuite = SSL_CIPHER_get_name(c);
  if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.ServerName = sn;
  if (X509* peer = SSL_get0_peer_certificate(ssl_)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(peer, &der);
    if (n > 0) st.PeerCertificateDER.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  st.Resumed = SSL_session_reused(ssl_) == 1;
  return st;
}

void Stream::Close() {
  auto lk = lock();
  if (ssl_ != nullptr && sock_.is_open() && SSL_is_init_finished(ssl_) && !writePending_ &&
      (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    clearErrors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  boost::system::error_code ec;
  sock_.close(ec);
}

// The operations' state machines: one non-blocking OpenSSL call per step, and a readiness
// wait on the socket whenever OpenSSL has to wait.
struct StreamOps {
  // kReadMore: a wait for bytes beyond the n already queued in the socket (a read wait would
  // end at once on those).
  enum class Want : uint8_t { kNothing, kRead, kReadMore, kWrite };
  // The outcome of one call: done (with ec and a count), or a wait.
  struct Step {
    Want want = Want::kNothing;
    error_code ec{};
    size_t n = 0;
  };

  static Step Done(error_code ec = {}, size_t n = 0) { return {Want::kNothing, ec, n}; }

  // A TLS record header and a handshake message header.
  static constexpr size_t kRecordHeader = 5, kHandshakeHeader = 4;
  // The most of a ClientHello waited for in the socket; a longer one (never seen in practice)
  // is handed to OpenSSL as soon as this much has arrived.
  static constexpr size_t kMaxHelloWait = 16 << 10;

  // Whether the bytes at the start of the socket hold a whole ClientHello (each record
  // header, then the handshake message's own length), or cannot be one: either way OpenSSL
  // takes over. False while more bytes of a plausible ClientHello are to come.
  static bool HelloReady(std::span<const uint8_t> b) {
    uint8_t hdr[kHandshakeHeader];
    size_t have = 0;  // handshake bytes seen so far
    size_t want = 0;  // the whole ClientHello, once its header is seen
    for (size_t at = 0;;) {
      if (b.size() - at < kRecordHeader) return false;
      // A handshake record of a TLS version (3.x) with a plausible length; anything else is
      // for OpenSSL to refuse.
      if (b[at] != 22 || b[at + 1] != 3) return true;
      size_t len = (size_t(b[at + 3]) << 8) | b[at + 4];
      if (len == 0 || len > (16 << 10)) return true;
      at += kRecordHeader;
      size_t inRecord = std::min(len, b.size() - at);
      for (size_t k = 0; k < inRecord && have + k < kHandshakeHeader; ++k) {
        hdr[have + k] = b[at + k];
      }
      if (have == 0 && inRecord > 0 && hdr[0] != 1) return true;  // not a ClientHello
      have += inRecord;
      if (want == 0 && have >= kHandshakeHeader) {
        want = kHandshakeHeader + ((size_t(hdr[1]) << 16) | (size_t(hdr[2]) << 8) | hdr[3]);
      }
      if (want != 0 && have >= want) return true;
      if (inRecord < len) return false;  // the record is still arriving
      at += len;
    }
  }

  // A server stream without TLS state yet: waits until the ClientHello is whole in the
  // socket (or the peer ended, failed or sent something else), then makes the state.
  static Step HelloStep(Stream& s) {
    if (!s.sock_.is_open()) return Done(boost::asio::error::bad_descriptor);
    const int fd = static_cast<int>(s.sock_.native_handle());
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
    if (queued > 0) {
      thread_local std::array<uint8_t, kMaxHelloWait> peek;
      ssize_t n =
          ::recv(fd, peek.data(), std::min(peek.size(), size_t(queued)), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        auto got = std::span<const uint8_t>(peek.data(), size_t(n));
        if (got.size() < peek.size() && !HelloReady(got)) {
          // More is to come, unless the peer has ended its side or the socket failed.
          pollfd p{fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) == 0) {
            return {Want::kReadMore, {}, got.size()};
          }
        }
      }
    } else {
      unsigned char b;
      ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return {Want::kRead, {}, 0};
      }
    }
    s.makeSSL();
    return Done();
  }

  // For the steps that need the TLS state: HelloStep's wait while there is none.
  static bool NeedsHello(Stream& s, Step& r) {
    if (s.ssl_ != nullptr || !s.server_ || !s.ctx_) return false;
    r = HelloStep(s);
    return r.want != Want::kNothing || r.ec;
  }

  static Step Classify(Stream& s, int ret, int sysErr) {
    Step r;
    switch (SSL_get_error(s.ssl_, ret)) {
      case SSL_ERROR_WANT_READ:
        r.want = Want::kRead;
        return r;
      case SSL_ERROR_WANT_WRITE:
        r.want = Want::kWrite;
        return r;
      case SSL_ERROR_ZERO_RETURN:
        r.ec = boost::asio::error::eof;
        return r;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          r.ec = sysErr == 0 ? error_code(boost::asio::error::eof)
                             : error_code(sysErr, boost::system::system_category());
          return r;
        }
        break;
      default:
        break;
    }
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
      r.ec = error_code(kErrUnknown, ErrorCategory());
    } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
               ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      // The peer ended the TCP connection without a close_notify: an end of stream as well
      // (the messages carried over TLS here have their own framing).
      r.ec = boost::asio::error::eof;
    } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
               ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
               SSL_get_verify_result(s.ssl_) != X509_V_OK) {
      r.ec = error_code(static_cast<int>(SSL_get_verify_result(s.ssl_)), VerifyErrorCategory());
    } else {
      r.ec = error_code(static_cast<int>(code), ErrorCategory());
    }
    return r;
  }

  struct ReadStep {
    boost::asio::mutable_buffer buf;
    Step operator()(Stream& s) const {
      if (buf.size() == 0) return Done();
      if (Step h; NeedsHello(s, h)) return h;
      if (s.ssl_ == nullptr) return Done(boost::asio::error::bad_descriptor);
      clearErrors();
      errno = 0;
      size_t got = 0;
      int ret = SSL_read_ex(s.ssl_, buf.data(), buf.size(), &got);
      if (ret == 1) {
        s.readShort_ = false;
        return Done({}, got);
      }
      Step r = Classify(s, ret, errno);
      s.readShort_ = r.want == Want::kRead;
      return r;
    }
    void abandoned(Stream&) const {}
  };

  struct WriteStep {
    Stream::WriteBuffers bufs;
    Step operator()(Stream& s) const {
      if (bufs.count == 0) return Done();
      if (Step h; NeedsHello(s, h)) return h;
      if (s.ssl_ == nullptr) return Done(boost::asio::error::bad_descriptor);
      if (s.writeBroken_) return Done(error_code(kErrWriteAfterFailure, ErrorCategory()));
      // One record at most: the first buffer alone when it fills one, else the first
      // buffers gathered (again on every try, so that nothing is kept while waiting).
      thread_local std::array<char, 16384> scratch;
      const void* p = bufs.bufs[0].data();
      size_t len = bufs.bufs[0].size();
      if (bufs.count > 1 && len < scratch.size()) {
        len = boost::asio::buffer_copy(boost::asio::buffer(scratch),
                                       std::span(bufs.bufs, bufs.count));
        p = scratch.data();
      }
      clearErrors();
      errno = 0;
      size_t put = 0;
      int ret = SSL_write_ex(s.ssl_, p, len, &put);
      if (ret == 1) {
        s.writePending_ = false;
        return Done({}, put);
      }
      Step r = Classify(s, ret, errno);
      // Waiting to write means OpenSSL holds a record (or part of one) that this write has
      // to finish; waiting to read (a handshake under way) does not.
      if (r.want == Want::kWrite) s.writePending_ = true;
      return r;
    }
    // A write that ends without completing loses the part of a record that OpenSSL holds.
    void abandoned(Stream& s) const {
      if (s.writePending_) s.writeBroken_ = true;
    }
  };

  struct HandshakeStep {
    Step operator()(Stream& s) const {
      if (Step h; NeedsHello(s, h)) return h;
      if (s.ssl_ == nullptr) return Done(boost::asio::error::bad_descriptor);
      if (SSL_is_init_finished(s.ssl_)) return Done();
      clearErrors();
      errno = 0;
      int ret = SSL_do_handshake(s.ssl_);
      if (ret == 1) {
        s.readShort_ = false;  // what came behind the handshake is unread
        return Done();
      }
      return Classify(s, ret, errno);
    }
    void abandoned(Stream&) const {}
  };

  // Application data is there when a one-byte peek succeeds; the peek runs the handshake
  // and takes in records that carry no data.
  struct PeekStep {
    Step operator()(Stream& s) const {
      if (Step h; NeedsHello(s, h)) return h;
      if (s.ssl_ == nullptr) return Done(boost::asio::error::bad_descriptor);
      clearErrors();
      errno = 0;
      unsigned char b;
      size_t got = 0;
      int ret = SSL_peek_ex(s.ssl_, &b, 1, &got);
      if (ret == 1) {
        s.readShort_ = false;
        return Done();
      }
      Step r = Classify(s, ret, errno);
      s.readShort_ = r.want == Want::kRead;
      return r;
    }
    void abandoned(Stream&) const {}
  };

  // After the handshake: bytes are there when OpenSSL holds bytes that a read has not found
  // short, or the socket is readable (after the wait); nothing is decrypted here.
  struct BytesStep {
    bool waited = false;
    Step operator()(Stream& s) {
      if (s.ssl_ == nullptr || !SSL_is_init_finished(s.ssl_)) return PeekStep{}(s);
      if (waited || s.bufferedLocked()) return Done();
      waited = true;
      return {Want::kRead, {}, 0};
    }
    void abandoned(Stream&) const {}
  };

  struct ShutdownStep {
    Step operator()(Stream& s) const {
      if (s.ssl_ == nullptr) {
        // A server that never saw a ClientHello has nothing to end.
        return s.server_ ? Done() : Done(boost::asio::error::bad_descriptor);
      }
      if (!SSL_is_init_finished(s.ssl_)) return Done();
      clearErrors();
      errno = 0;
      int ret = SSL_shutdown(s.ssl_);
      if (ret >= 0) return Done();  // the close_notify is out
      Step r = Classify(s, ret, errno);
      if (r.want == Want::kRead) return Done();  // only the peer's close_notify is missing
      return r;
    }
    void abandoned(Stream&) const {}
  };

  // One operation: try the call; when it has to wait, wait for the socket's readiness and
  // try again. A completion at the first try is posted, never run inside the initiating
  // function. An operation_aborted from a wait ends the operation only when the operation
  // was cancelled or the socket closed; otherwise it is a nudge (NudgeIfWritable) and the
  // call is tried again.
  template <class StepFn, bool kWithCount>
  struct Op {
    Op(Stream* st, StepFn fn) : s(st), step(std::move(fn)) {}
    Stream* s;
    StepFn step;
    enum : uint8_t { kStart, kWaiting, kPosted } state = kStart;
    error_code ec;  // the posted result, or the last wait's error
    size_t n = 0;

    template <class Self>
    void operator()(Self& self, error_code wec = {}, size_t = 0) {
      if (state == kPosted) return finish(self, ec, n);
      if (state == kWaiting) {
        if (wec == boost::asio::error::operation_aborted) {
          if (self.cancelled() != boost::asio::cancellation_type::none || !s->sock_.is_open()) {
            return finish(self, wec, 0);
          }
          wec = {};
        }
        ec = wec == boost::asio::error::eof ? error_code() : wec;
      }
      Step r;
      {
        auto lk = s->lock();
        r = step(*s);
      }
      if (r.want == Want::kNothing) {
        if (state == kStart) {
          state = kPosted;
          ec = r.ec;
          n = r.n;
          // Through the socket's executor, which hands it on to the handler's own.
          boost::asio::post(s->sock_.get_executor(), std::move(self));
          return;
        }
        return finish(self, r.ec, r.n);
      }
      if (ec) return finish(self, ec, 0);  // the wait failed and the call has to wait again
      state = kWaiting;
      Stream* st = s;
      if (r.want == Want::kRead) {
        st->sock_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
      } else if (r.want == Want::kReadMore) {
        st->sock_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        NudgeIfMore(*st, r.n);
      } else {
        st->sock_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        NudgeIfWritable(*st);
      }
    }

    template <class Self>
    void finish(Self& self, error_code e, size_t count) {
      if (e) {
        auto lk = s->lock();
        step.abandoned(*s);
      }
      if constexpr (kWithCount) {
        self.complete(e, count);
      } else {
        self.complete(e);
      }
    }
  };

  // Asio's readiness waits are not speculative. Queuing one re-arms the descriptor in epoll
  // (EPOLL_CTL_MOD), which reports a descriptor that is ready already at once: that is all a
  // read wait relies on (a one-byte peek would do as well, at one more system call each time
  // the socket gets bytes). A write wait also polls the socket once as it is queued: when
  // the socket is writable already, the socket's waits are woken to try again.
  static void NudgeIfWritable(Stream& s) {
    pollfd p{static_cast<int>(s.sock_.native_handle()), POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      error_code ec;
      s.sock_.cancel(ec);
    }
  }

  // The same gap for a wait for more bytes than the queued ones: when more have come
  // already, the waits are woken to look again.
  static void NudgeIfMore(Stream& s, size_t seen) {
    int queued = 0;
    if (::ioctl(static_cast<int>(s.sock_.native_handle()), FIONREAD, &queued) == 0 &&
        size_t(queued) > seen) {
      error_code ec;
      s.sock_.cancel(ec);
    }
  }

  // WebSocket's teardown: the close_notify; then, as for TCP, the server shuts down its
  // sending side, both read (and drop) until the peer's end, the client shuts down its
  // sending side, and the socket is closed.
  struct TeardownOp {
    TeardownOp(Stream* st, boost::beast::role_type r) : s(st), role(r) {}
    Stream* s;
    boost::beast::role_type role;
    enum : uint8_t { kShutdown, kDrain, kWaiting } phase = kShutdown;
    error_code first;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t = 0) {
      switch (phase) {
        case kShutdown:
          phase = kDrain;
          s->async_shutdown(std::move(self));
          return;
        case kDrain:
          first = ec;
          if (role == boost::beast::role_type::server) {
            s->sock_.shutdown(boost::asio::socket_base::shutdown_send, ec);
            if (ec) return finish(self, ec);
          }
          break;
        case kWaiting:
          if (ec == boost::asio::error::operation_aborted &&
              (self.cancelled() != boost::asio::cancellation_type::none || !s->sock_.is_open())) {
            return finish(self, ec);
          }
          break;
      }
      for (;;) {
        char buf[2048];
        ssize_t n =
            ::recv(static_cast<int>(s->sock_.native_handle()), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return finish(self, {});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return finish(self, error_code(errno, boost::system::system_category()));
        }
        phase = kWaiting;
        Stream* st = s;
        st->sock_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        return;
      }
    }

    template <class Self>
    void finish(Self& self, error_code ec) {
      error_code ignored;
      if (!ec && role == boost::beast::role_type::client) {
        s->sock_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      }
      s->sock_.close(ignored);
      self.complete(first ? first : ec);
    }
  };

  template <class StepFn, bool kWithCount, class Handler>
  static void Start(Stream* s, StepFn step, Handler h) {
    using Sig = std::conditional_t<kWithCount, void(error_code, size_t), void(error_code)>;
    boost::asio::async_compose<Handler, Sig>(Op<StepFn, kWithCount>(s, std::move(step)), h,
                                             s->sock_);
  }
};

void Stream::startRead(boost::asio::mutable_buffer b, IoHandler h) {
  StreamOps::Start<StreamOps::ReadStep, true>(this, {b}, std::move(h));
}

void Stream::startWrite(const WriteBuffers& b, IoHandler h) {
  StreamOps::Start<StreamOps::WriteStep, true>(this, {b}, std::move(h));
}

void Stream::startHandshake(WaitHandler h) {
  StreamOps::Start<StreamOps::HandshakeStep, false>(this, {}, std::move(h));
}

void Stream::startWaitReadable(WaitHandler h) {
  StreamOps::Start<StreamOps::PeekStep, false>(this, {}, std::move(h));
}

void Stream::startWaitBytes(WaitHandler h) {
  StreamOps::Start<StreamOps::BytesStep, false>(this, {}, std::move(h));
}

namespace {

// An allocator of exactly what is asked. A handler without an allocator of its own gets its
// operation from the thread's recycled blocks, which are as large as the largest operation
// that the thread freed last (a composed one's: 600-700 bytes): a parked wait lives as long as
// its connection is idle, so it takes a block of its own size instead (about 250 bytes).
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

void Stream::WaitBytes(WaitFn h) {
  {
    auto lk = lock();
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) {
      lk.unlock();
      async_wait_bytes(std::move(h));
      return;
    }
    if (bufferedLocked()) {
      boost::asio::post(sock_.get_executor(), [h = std::move(h)] { h(error_code()); });
      return;
    }
  }
  // As BytesStep waits: for the socket's readiness.
  sock_.async_wait(boost::asio::socket_base::wait_read,
                   boost::asio::bind_allocator(
                       ExactAllocator<void>(), [this, h = std::move(h)](error_code ec) mutable {
                         // A nudge of another operation's wait (NudgeIfWritable) cancels
                         // this one too: only a closed socket ends it.
                         if (ec == boost::asio::error::operation_aborted && sock_.is_open()) {
                           return WaitBytes(std::move(h));
                         }
                         h(ec == boost::asio::error::eof ? error_code() : ec);
                       }));
}

std::tuple<error_code, size_t> Stream::TryRead(std::span<uint8_t> buf) {
  auto lk = lock();
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return {boost::asio::error::would_block, 0};
  if (buf.empty()) return {error_code(), 0};
  // A read returns one record's data: take record after record while OpenSSL holds more
  // (read ahead, a batch of them came in one recv), so that one wait and one call serve
  // them all. It stops before OpenSSL would have to ask the socket again for nothing.
  size_t total = 0;
  for (;;) {
    clearErrors();
    errno = 0;
    size_t got = 0;
    int ret = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &got);
    if (ret == 1) {
      readShort_ = false;
      total += got;
      if (total == buf.size() || !SSL_has_pending(ssl_)) return {error_code(), total};
      continue;
    }
    StreamOps::Step r = StreamOps::Classify(*this, ret, errno);
    if (r.want != StreamOps::Want::kNothing) {
      readShort_ = r.want == StreamOps::Want::kRead;
      if (total > 0) return {error_code(), total};
      return {boost::asio::error::would_block, 0};
    }
    // The data first; the failure or the end again on the next read.
    if (total > 0) return {error_code(), total};
    return {r.ec, 0};
  }
}

std::tuple<error_code, size_t> Stream::TryWrite(std::span<const uint8_t> data) {
  auto lk = lock();
  if (!sock_.is_open()) return {boost::asio::error::bad_descriptor, 0};
  if (writeBroken_) return {error_code(kErrWriteAfterFailure, ErrorCategory()), 0};
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return {boost::asio::error::would_block, 0};
  size_t done = 0;
  while (done < data.size()) {
    clearErrors();
    errno = 0;
    size_t put = 0;
    int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &put);
    if (ret == 1) {
      writePending_ = false;
      done += put;
      continue;
    }
    StreamOps::Step r = StreamOps::Classify(*this, ret, errno);
    if (r.want == StreamOps::Want::kNothing) return {r.ec, done};
    // The socket is full: OpenSSL keeps what it has of the record, for the next write to
    // finish (waiting to read, a handshake message is due first and nothing is kept).
    if (r.want == StreamOps::Want::kWrite) writePending_ = true;
    return {boost::asio::error::would_block, done};
  }
  return {error_code(), done};
}

void Stream::startShutdown(WaitHandler h) {
  StreamOps::Start<StreamOps::ShutdownStep, false>(this, {}, std::move(h));
}

void Stream::startTeardown(boost::beast::role_type role, WaitHandler h) {
  boost::asio::async_compose<WaitHandler, void(error_code)>(StreamOps::TeardownOp(this, role), h,
                                                            sock_);
}

void teardown(boost::beast::role_type, Stream& s, error_code& ec) {
  s.Close();
  ec = {};
}

boost::asio::awaitable<Error> Stream::Handshake(Context ctx) {
  auto [ec] = co_await Await(ctx, async_handshake(boost::asio::deferred));
  if (!ec) co_return Error();
  if (ctx.Err()) co_return ctx.Err();
  co_return Error::WithDetail(ec == boost::asio::error::eof ? std::string("EOF") : ec.message(),
                              ec);
}

boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> Stream::Read(
    Context ctx, std::span<uint8_t> buf) {
  co_return co_await Await(
      ctx, async_read_some(boost::asio::buffer(buf.data(), buf.size()), boost::asio::deferred));
}

boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> Stream::Write(
    Context ctx, std::span<const uint8_t> data) {
  co_return co_await Await(
      ctx, boost::asio::async_write(*this, boost::asio::buffer(data.data(), data.size()),
                                    boost::asio::deferred));
}

boost::asio::awaitable<boost::system::error_code> Stream::WaitReadable(Context ctx) {
  auto [ec] = co_await Await(ctx, async_wait_readable(boost::asio::deferred));
  co_return ec;
}

}  // namespace base::tls

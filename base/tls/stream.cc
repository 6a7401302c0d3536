#include "base/tls/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <new>

#include "base/async/await.h"
#include "base/tls/internal.h"

namespace base::tls {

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
  ssl_ = SSL_new(ctx_->ctx);
  if (ssl_ == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  boost::system::error_code ec;
  if (sock_.is_open()) {
    sock_.native_non_blocking(true, ec);
    SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle()));
  }
  if (server) {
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
      writePending_(o.writePending_),
      writeBroken_(o.writeBroken_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    SSL_free(ssl_);
    sock_ = std::move(o.sock_);
    ctx_ = std::move(o.ctx_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    server_ = o.server_;
    writePending_ = o.writePending_;
    writeBroken_ = o.writeBroken_;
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

bool Stream::HandshakeComplete() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }

ConnectionState Stream::State() const {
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
  if (ssl_ != nullptr && sock_.is_open() && SSL_is_init_finished(ssl_) && !writePending_ &&
      (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  boost::system::error_code ec;
  sock_.close(ec);
}

Stream::Step Stream::classify(int ret, int sysErr) {
  Step s;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      s.want = Want::kRead;
      return s;
    case SSL_ERROR_WANT_WRITE:
      s.want = Want::kWrite;
      return s;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = boost::asio::error::eof;
      return s;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        s.ec = sysErr == 0 ? boost::system::error_code(boost::asio::error::eof)
                           : boost::system::error_code(sysErr, boost::system::system_category());
        return s;
      }
      break;
    default:
      break;
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    s.ec = boost::system::error_code(kErrUnknown, ErrorCategory());
  } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
             ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The peer ended the TCP connection without a close_notify: an end of stream as well
    // (the messages carried over TLS here have their own framing).
    s.ec = boost::asio::error::eof;
  } else if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
             ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
             SSL_get_verify_result(ssl_) != X509_V_OK) {
    s.ec = boost::system::error_code(static_cast<int>(SSL_get_verify_result(ssl_)),
                                     VerifyErrorCategory());
  } else {
    s.ec = boost::system::error_code(static_cast<int>(code), ErrorCategory());
  }
  return s;
}

Stream::Step Stream::stepRead(void* p, size_t len) {
  if (ssl_ == nullptr) return {Want::kNothing, boost::asio::error::bad_descriptor, 0};
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int ret = SSL_read_ex(ssl_, p, len, &got);
  if (ret == 1) return {Want::kNothing, {}, got};
  return classify(ret, errno);
}

Stream::Step Stream::stepPeek() {
  if (ssl_ == nullptr) return {Want::kNothing, boost::asio::error::bad_descriptor, 0};
  ERR_clear_error();
  errno = 0;
  unsigned char b;
  size_t got = 0;
  int ret = SSL_peek_ex(ssl_, &b, 1, &got);
  if (ret == 1) return {};
  return classify(ret, errno);
}

Stream::Step Stream::stepWrite(const void* p, size_t len) {
  if (ssl_ == nullptr) return {Want::kNothing, boost::asio::error::bad_descriptor, 0};
  if (writeBroken_) {
    return {Want::kNothing, boost::system::error_code(kErrWriteAfterFailure, ErrorCategory()), 0};
  }
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  int ret = SSL_write_ex(ssl_, p, len, &put);
  if (ret == 1) {
    writePending_ = false;
    return {Want::kNothing, {}, put};
  }
  Step s = classify(ret, errno);
  // Waiting to write means OpenSSL holds a record (or part of one) that this write has to
  // finish; waiting to read (a handshake under way) does not.
  if (s.want == Want::kWrite) writePending_ = true;
  return s;
}

void Stream::writeAbandoned() {
  if (writePending_) writeBroken_ = true;
}

Stream::Step Stream::stepHandshake() {
  if (ssl_ == nullptr) return {Want::kNothing, boost::asio::error::bad_descriptor, 0};
  if (SSL_is_init_finished(ssl_)) return {};
  ERR_clear_error();
  errno = 0;
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return {};
  return classify(ret, errno);
}

Stream::Step Stream::stepShutdown() {
  if (ssl_ == nullptr) return {Want::kNothing, boost::asio::error::bad_descriptor, 0};
  if (!SSL_is_init_finished(ssl_)) return {};
  ERR_clear_error();
  errno = 0;
  int ret = SSL_shutdown(ssl_);
  if (ret >= 0) return {};  // the close_notify is out
  Step s = classify(ret, errno);
  if (s.want == Want::kRead) return {};  // only the peer's close_notify is missing
  return s;
}

std::span<char> Stream::gatherBuffer() {
  thread_local std::array<char, 16384> buf;
  return buf;
}

void Stream::nudgeIfWritable() {
  // Readiness waits are not speculative in Asio: an edge that the reactor took before the
  // wait was queued is lost. The wait is queued now, so one poll closes the gap.
  pollfd p{static_cast<int>(sock_.native_handle()), POLLOUT, 0};
  if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
    boost::system::error_code ec;
    sock_.cancel(ec);
  }
}

void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec) {
  if (s.ssl_ != nullptr && SSL_is_init_finished(s.ssl_) && !s.writePending_) {
    ERR_clear_error();
    SSL_shutdown(s.ssl_);
    ERR_clear_error();
  }
  boost::beast::websocket::teardown(role, s.sock_, ec);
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

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/async/await.h"
#include "base/tls/stream.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/tls_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;

namespace {

// A Stream over a TLS stream. The handshake of a server stream runs in the first WaitRead,
// in the connection's own task; its failure is reported by the ReadSome that follows.
class TLSStream final : public Stream, public std::enable_shared_from_this<TLSStream> {
 public:
  explicit TLSStream(base::tls::Stream s) : s_(std::move(s)), ex_(s_.get_executor()) {
    ErrorCode ec;
    auto l = s_.next_layer().local_endpoint(ec);
    if (!ec) local_ = l;
    auto r = s_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = r;
  }

  const asio::any_io_executor& Executor() const override { return ex_; }
  Addr LocalAddr() const override { return local_ ? addrOf(*local_) : Addr{}; }
  Addr RemoteAddr() const override { return remote_ ? addrOf(*remote_) : Addr{}; }

  // Once the handshake has completed, the wait only looks for bytes (OpenSSL's or the
  // socket's) and the read takes what OpenSSL makes of them without waiting: each record is
  // taken in once, by the read, with no completion to post (a peek for application data
  // before each read took in and decrypted the record first, and the read that followed was
  // an operation of its own). Bytes that carry no data yet (a part of a record) make the read
  // return none, and the reader waits again, holding no buffer.
  asio::awaitable<ErrorCode> WaitRead() override {
    if (pending_) co_return ErrorCode{};
    auto [ec] = s_.HandshakeComplete() ? co_await s_.async_wait_bytes(base::use_nothrow)
                                       : co_await s_.async_wait_readable(base::use_nothrow);
    if (ec && ec != asio::error::operation_aborted) {
      pending_ = ec;
      ec = {};
    }
    co_return ec;
  }

  void AsyncWaitRead(WaitHandler h) override {
    if (pending_) {
      asio::post(ex_, [h = std::move(h)] { h(ErrorCode{}); });
      return;
    }
    // The caller keeps the stream until h has run. The completion runs on the socket's
    // executor, which is the stream's strand.
    auto done = [this, h = std::move(h)](ErrorCode ec) {
      if (ec && ec != asio::error::operation_aborted) {
        pending_ = ec;
        ec = {};
      }
      h(ec);
    };
    if (s_.HandshakeComplete()) {
      s_.WaitBytes(std::move(done));
    } else {
      s_.async_wait_readable(asio::bind_executor(ex_, std::move(done)));
    }
  }

  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    if (pending_) co_return ReadResult{pending_, 0};
    auto [ec, n] = s_.TryRead(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (ec == asio::error::would_block) {
      if (s_.HandshakeComplete()) co_return ReadResult{ErrorCode{}, 0};
      std::tie(ec, n) =
          co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), base::use_nothrow);
    }
    co_return ReadResult{ec, n};
  }

  std::optional<ReadResult> TryRead(std::span<char> buf) override {
    if (pending_) return ReadResult{pending_, 0};
    if (!s_.HandshakeComplete()) return std::nullopt;
    auto [ec, n] = s_.TryRead(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (ec == asio::error::would_block) return ReadResult{ErrorCode{}, 0};
    return ReadResult{ec, n};
  }

  asio::awaitable<ReadResult> Write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, base::use_nothrow);
    co_return ReadResult{ec, n};
  }

  // From the sender's thread, under the stream's own lock: a message leaves as one record in
  // one system call without a task of its own (before the handshake, and behind a record cut
  // short, the connection's writer task does it).
  ReadResult TryWrite(std::string_view bytes) override {
    auto [ec, n] =
        s_.TryWrite(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return ReadResult{ec, n};
  }

  void Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] { self->s_.Close(); });
  }

  bool IsTLS() const override { return true; }
  bool HandshakeComplete() const override { return s_.HandshakeComplete(); }

 private:
  base::tls::Stream s_;
  asio::any_io_executor ex_;
  // The endpoints, made into addresses when asked (an Addr is 136 bytes, an endpoint 28).
  std::optional<TCP::endpoint> local_, remote_;
  ErrorCode pending_;
};

class TLSListener final : public StreamListener {
 public:
  TLSListener(std::shared_ptr<TCPListener> tcp, base::tls::ServerContext ctx)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)) {}

  asio::awaitable<base::Result<StreamPtr>> Accept() override {
    auto s = co_await tcp_->acceptSocket();
    if (!s) co_return base::Unexpected(s.error());
    co_return tcp_->limit(std::make_shared<TLSStream>(base::tls::Server(std::move(*s), ctx_)));
  }
  Addr LocalAddr() const override { return tcp_->LocalAddr(); }
  base::Error Close() override { return tcp_->Close(); }
  const std::shared_ptr<TCPListener>& tcp() const { return tcp_; }

 private:
  std::shared_ptr<TCPListener> tcp_;
  base::tls::ServerContext ctx_;
};

}  // namespace

base::Result<StreamListenerPtr> NewTLSListener(StreamListenerPtr tcp,
                                               base::tls::ServerContext ctx) {
  auto l = std::dynamic_pointer_cast<TCPListener>(tcp);
  if (!l) return base::Unexpected(base::Error::New("tls: listener is not a TCP listener"));
  if (!ctx) return base::Unexpected(base::Error::New("tls: no server context"));
  return std::make_shared<TLSListener>(std::move(l), std::move(ctx));
}

std::shared_ptr<TCPListener> tcpListenerOf(const StreamListenerPtr& l) {
  if (auto t = std::dynamic_pointer_cast<TLSListener>(l)) return t->tcp();
  return std::dynamic_pointer_cast<TCPListener>(l);
}

asio::awaitable<base::Result<StreamPtr>> tlsClientHandshake(base::Context ctx, TCP::socket sock,
                                                            base::tls::ClientContext client,
                                                            std::string host) {
  if (!client) {
    auto c = base::tls::NewClientContext({});
    if (!c) co_return base::Unexpected(c.error());
    client = std::move(*c);
  }
  auto s = base::tls::Client(std::move(sock), client, host);
  if (!s) co_return base::Unexpected(s.error());
  if (base::Error err = co_await s->Handshake(ctx)) co_return base::Unexpected(err);
  co_return std::make_shared<TLSStream>(std::move(*s));
}

}  // namespace lumek::sip

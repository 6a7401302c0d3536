#pragma once

// A TLS stream over a connected TCP socket: OpenSSL reads and writes the socket itself
// (non-blocking), driven by readiness waits on the socket, so an idle stream holds no
// buffer (OpenSSL frees its record buffers as soon as they are empty).
//
//   // Server: wrap an accepted socket; the handshake runs within the first read (or call
//   // Handshake to run it under a deadline). The certificate is picked in each handshake.
//   // Until the client's whole ClientHello has arrived (the kernel holds it meanwhile) the
//   // stream has no TLS state at all, so a peer that connects and stalls costs a socket.
//   base::tls::Stream s = base::tls::Server(std::move(sock), serverCtx);
//   auto [ec, n] = co_await s.Read(ctx, buf);
//
//   // Client: the server name is sent and verified (an IP literal is checked against the
//   // certificate's IP entries and sent as no name).
//   auto c = base::tls::Client(std::move(sock), clientCtx, "pbx.example.com");
//   if (!c) co_return c.error();
//   if (base::Error err = co_await c->Handshake(ctx)) co_return err;
//
//   // Secure WebSocket: Beast runs over the stream (teardown below).
//   boost::beast::websocket::stream<base::tls::Stream> ws(std::move(*c));
//
//   // A reader that holds no buffer while the peer is quiet: wait, then borrow one.
//   if (auto ec = co_await s.WaitReadable(ctx)) ...;
//   auto [ec, n] = co_await s.Read(ctx, borrowed);  // completes at once
//
// It meets Beast's AsyncStream: async_read_some, async_write_some (any completion token,
// per-operation cancellation) and get_executor; async_teardown sends the close_notify and
// then closes the TCP connection as Beast does for TCP.
//
// Threading: each stream is used from one strand (its operations, their completions and
// Close all run there; a completion runs on the awaiting task's strand), except TryRead and
// TryWrite, which any thread may call. At most one
// read-side operation (read, WaitReadable, handshake) and one write-side operation (write,
// shutdown) are in progress at a time. The stream must outlive its operations. Close the
// stream (on its strand) or cancel an operation through its cancellation slot (or the
// context of the coroutine helpers) to end a wait; cancel() of the socket does not.
//
// A write that was cancelled or failed while OpenSSL held part of a record leaves the
// stream unusable for writing: later writes fail with kErrWriteAfterFailure (the bytes of a
// later write must never take the place of the cut record).
//
// Errors: end of stream (a close_notify, or a TCP end without one) is
// boost::asio::error::eof; a stream closed or an operation cancelled is
// boost::asio::error::operation_aborted; TLS failures are codes of ErrorCategory() (an
// OpenSSL reason) or VerifyErrorCategory() (why the peer's certificate was refused); socket
// failures are system codes.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/async/context.h"
#include "base/error.h"
#include "base/tls/config.h"

struct ssl_st;

namespace base::tls {

// TLS failures: the value is OpenSSL's error code, the message its reason ("tls: wrong
// version number"), or one of the codes below.
const boost::system::error_category& ErrorCategory();
// Refused peer certificates: the value is OpenSSL's verification result, the message reads
// "tls: failed to verify certificate: Hostname mismatch".
const boost::system::error_category& VerifyErrorCategory();

// A write after a write that was cancelled or failed half-way.
inline constexpr int kErrWriteAfterFailure = 1;

// What a handshake settled.
struct ConnectionState {
  bool HandshakeComplete = false;
  std::string Version;             // "TLSv1.3", "TLSv1.2"
  std::string CipherSuite;         // OpenSSL's name: "ECDHE-ECDSA-AES128-GCM-SHA256"
  std::string ServerName;          // the name a client sent (server side) or sends (client side)
  std::string PeerCertificateDER;  // the peer's leaf, when it sent one
  bool Resumed = false;
};

class Stream;
Stream Server(boost::asio::ip::tcp::socket sock, const ServerContext& ctx);
Result<Stream> Client(boost::asio::ip::tcp::socket sock, const ClientContext& ctx,
                      std::string_view host);

class Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  ~Stream();

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  next_layer_type& next_layer() noexcept { return sock_; }
  const next_layer_type& next_layer() const noexcept { return sock_; }
  lowest_layer_type& lowest_layer() noexcept { return sock_.lowest_layer(); }

  bool IsServer() const { return server_; }
  bool HandshakeComplete() const;
  ConnectionState State() const;

  // Sends a close_notify when the handshake has completed (without waiting; nothing when
  // the socket cannot take it now), then closes the socket: operations in progress end
  // with operation_aborted. Call it on the stream's strand; more than once is harmless.
  void Close();

  // The handlers of the operations, type-erased, so that the state machines are compiled
  // once (in stream.cc) whatever the completion token; they keep the handler's executor,
  // cancellation slot and allocator.
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Reads at least one byte into the first non-empty buffer (at most one TLS record's
  // worth). Signature void(error_code, size_t).
  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [](auto handler, Stream* s, boost::asio::mutable_buffer b) {
          s->startRead(b, IoHandler(std::move(handler)));
        },
        token, this, firstBuffer(buffers));
  }

  // Writes at least one byte (at most one TLS record: up to 16 KiB, gathered from the first
  // buffers). Signature void(error_code, size_t).
  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [](auto handler, Stream* s, const WriteBuffers& b) {
          s->startWrite(b, IoHandler(std::move(handler)));
        },
        token, this, WriteBuffers(buffers));
  }

  // Completes the handshake (at once when it has completed). Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_handshake(Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Stream* s) { s->startHandshake(WaitHandler(std::move(handler))); }, token,
        this);
  }

  // Waits until application data can be read without waiting (running the handshake and
  // taking in records that carry none, such as session tickets, on the way), without
  // reading any: a reader may borrow its buffer only then. Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_readable(Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Stream* s) { s->startWaitReadable(WaitHandler(std::move(handler))); },
        token, this);
  }

  // Once the handshake has completed: waits until the socket or OpenSSL holds bytes not yet
  // read, without asking OpenSSL to take them in (no record is decrypted here, so a reader
  // pays for each record once, in TryRead). The bytes may turn out to carry no application
  // data (a part of a record, a session ticket): TryRead then answers would_block and the
  // reader waits again. Before the handshake has completed it is async_wait_readable.
  // Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_bytes(Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Stream* s) { s->startWaitBytes(WaitHandler(std::move(handler))); }, token,
        this);
  }

  // async_wait_bytes for a plain callback (the completion runs on the socket's executor): once
  // the handshake has completed, the wait is the socket's own, with no composed operation and
  // no type-erased handler around it, so a reader that parks its idle connection on it holds
  // about 200 bytes instead of 700. Before the handshake has completed it is
  // async_wait_bytes.
  using WaitFn = std::function<void(boost::system::error_code)>;
  void WaitBytes(WaitFn h);

  // Non-waiting forms, callable from any thread (OpenSSL's state is under the stream's own
  // lock): they do what can be done now and answer would_block for the rest. Before the
  // handshake has completed both answer would_block (the operations above run it).
  //
  // TryRead reads at most buf.size() bytes of application data that OpenSSL has or the
  // socket holds, the data of as many records as are there whole.
  std::tuple<boost::system::error_code, size_t> TryRead(std::span<uint8_t> buf);
  // TryWrite writes data as records while the socket takes them: the count of bytes whose
  // records are out, and would_block when the socket took less than all. When OpenSSL then
  // holds a part of the next record, the next write (TryWrite or async_write_some) must
  // start with the bytes that follow the count. Never beside a write operation.
  std::tuple<boost::system::error_code, size_t> TryWrite(std::span<const uint8_t> data);

  // Sends the close_notify (without waiting for the peer's); nothing before the handshake
  // has completed. Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Stream* s) { s->startShutdown(WaitHandler(std::move(handler))); }, token,
        this);
  }

  // Coroutine helpers. ctx's end cancels the operation (operation_aborted; ctx.Err() tells
  // why).
  //
  // The handshake: ctx's error when ctx ended it; else an error whose text is the reason
  // ("EOF", "tls: wrong version number", "tls: failed to verify certificate: ...") and
  // whose detail (base::As<boost::system::error_code>) is the code.
  boost::asio::awaitable<Error> Handshake(Context ctx);
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> Read(
      Context ctx, std::span<uint8_t> buf);
  // Writes all of data, or fails.
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> Write(
      Context ctx, std::span<const uint8_t> data);
  boost::asio::awaitable<boost::system::error_code> WaitReadable(Context ctx);

 private:
  friend Stream Server(boost::asio::ip::tcp::socket sock, const ServerContext& ctx);
  friend Result<Stream> Client(boost::asio::ip::tcp::socket sock, const ClientContext& ctx,
                               std::string_view host);
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler);
  friend void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);

  friend struct StreamOps;

  Stream(boost::asio::ip::tcp::socket sock, std::shared_ptr<const internal::ContextRep> ctx,
         bool server);
  // Makes the TLS state (SSL_new), once.
  void makeSSL();
  // The lock of OpenSSL's state (none for a moved-from stream).
  std::unique_lock<std::mutex> lock() const {
    return mu_ ? std::unique_lock<std::mutex>(*mu_) : std::unique_lock<std::mutex>();
  }

  // The first buffers of a write (a write writes at most one record).
  struct WriteBuffers {
    static constexpr size_t kMax = 8;
    template <class Seq>
    explicit WriteBuffers(const Seq& seq) {
      for (auto it = boost::asio::buffer_sequence_begin(seq);
           it != boost::asio::buffer_sequence_end(seq) && count < kMax; ++it) {
        boost::asio::const_buffer b(*it);
        if (b.size() > 0) bufs[count++] = b;
      }
    }
    boost::asio::const_buffer bufs[kMax];
    size_t count = 0;
  };

  template <class Seq>
  static boost::asio::mutable_buffer firstBuffer(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  void startRead(boost::asio::mutable_buffer b, IoHandler h);
  void startWrite(const WriteBuffers& b, IoHandler h);
  void startHandshake(WaitHandler h);
  void startWaitReadable(WaitHandler h);
  void startWaitBytes(WaitHandler h);
  void startShutdown(WaitHandler h);
  void startTeardown(boost::beast::role_type role, WaitHandler h);

  boost::asio::ip::tcp::socket sock_;
  std::shared_ptr<const internal::ContextRep> ctx_;
  ssl_st* ssl_ = nullptr;
  bool server_ = false;
  // Guards OpenSSL's state (ssl_, and the flags below) against a TryRead or TryWrite of
  // another thread; each holder makes one non-blocking call. A pointer, so the stream moves.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool writePending_ = false;  // OpenSSL holds part of a record that a write has to finish
  bool writeBroken_ = false;
  // The last read found what OpenSSL holds short of a record: only the socket's next bytes
  // can make it readable (OpenSSL reads ahead, so what it holds may be whole records, or
  // the start of one).
  bool readShort_ = false;
  // Whether OpenSSL holds bytes that a read may make data of without the socket. Under the
  // lock, after the handshake.
  bool bufferedLocked() const;
};

// Beast's teardown for WebSocket over TLS: the close_notify, then the TCP teardown as Beast
// does it for TCP (the server shuts down its sending side first, both read until the peer's
// end, then the socket is closed). The synchronous form only sends the close_notify when it
// can and closes (Close).
template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
  s.startTeardown(role, Stream::WaitHandler(std::forward<Handler>(handler)));
}
void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);

}  // namespace base::tls

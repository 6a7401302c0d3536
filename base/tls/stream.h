#pragma once

// A TLS stream over a connected TCP socket: OpenSSL reads and writes the socket itself
// (non-blocking), driven by readiness waits on the socket, so an idle stream holds no
// buffer (OpenSSL frees its record buffers as soon as they are empty).
//
//   // Server: wrap an accepted socket; the handshake runs within the first read (or call
//   // Handshake to run it under a deadline). The certificate is picked in each handshake.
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
// It meets Beast's AsyncStream: async_read_some, async_write_some (any completion token,
// per-operation cancellation) and get_executor; async_teardown and teardown send the
// close_notify and then close the TCP connection as Beast does for TCP.
//
// Threading: each stream is used from one strand (its operations, their completions and
// Close all run there; a completion runs on the awaiting task's strand). At most one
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

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
  std::string Version;  // "TLSv1.3", "TLSv1.2"
  std::string
      CipherSuite;  // OpenSSL's name: "TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"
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

  // Reads at least one byte into the first non-empty buffer (at most one TLS record's
  // worth). Signature void(error_code, size_t).
  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<ReadStep, true>{this, ReadStep{firstBuffer(buffers)}}, token, sock_);
  }

  // Writes at least one byte (at most one TLS record: up to 16 KiB, gathered from the
  // buffers). Signature void(error_code, size_t).
  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<WriteStep<ConstBufferSequence>, true>{this, WriteStep<ConstBufferSequence>{buffers}},
        token, sock_);
  }

  // Completes the handshake (at once when it has completed). Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_handshake(Token&& token = Token()) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<HandshakeStep, false>{this, {}}, token, sock_);
  }

  // Waits until application data can be read without waiting (running the handshake and
  // taking in records that carry none, such as session tickets, on the way), without
  // reading any: a reader may borrow its buffer only then. Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_readable(Token&& token = Token()) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<PeekStep, false>{this, {}}, token, sock_);
  }

  // Sends the close_notify (without waiting for the peer's); nothing before the handshake
  // has completed. Signature void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = Token()) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<ShutdownStep, false>{this, {}}, token, sock_);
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

  Stream(boost::asio::ip::tcp::socket sock, std::shared_ptr<const internal::ContextRep> ctx,
         bool server);

  enum class Want : uint8_t { kNothing, kRead, kWrite };
  // The outcome of one non-blocking OpenSSL call: done (with ec and a count), or a wait.
  struct Step {
    Want want = Want::kNothing;
    boost::system::error_code ec;
    size_t n = 0;
  };

  Step stepRead(void* p, size_t len);
  Step stepWrite(const void* p, size_t len);
  Step stepHandshake();
  Step stepPeek();
  Step stepShutdown();
  Step classify(int ret, int sysErr);
  // A write operation ended without completing: a record OpenSSL holds in part is lost.
  void writeAbandoned();
  // A thread-local scratch buffer of one record, for gathering a write.
  static std::span<char> gatherBuffer();
  // After arming a write wait: when the socket is writable already (the readiness edge came
  // before the wait was armed), wakes the waits so that they try again.
  void nudgeIfWritable();

  template <class Seq>
  static boost::asio::mutable_buffer firstBuffer(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  struct ReadStep {
    boost::asio::mutable_buffer buf;
    Step operator()(Stream& s) const {
      if (buf.size() == 0) return {};
      return s.stepRead(buf.data(), buf.size());
    }
    void abandoned(Stream&) const {}
  };

  template <class Seq>
  struct WriteStep {
    Seq bufs;
    Step operator()(Stream& s) const {
      auto it = boost::asio::buffer_sequence_begin(bufs);
      auto end = boost::asio::buffer_sequence_end(bufs);
      while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
      if (it == end) return {};
      boost::asio::const_buffer first(*it);
      std::span<char> scratch = gatherBuffer();
      if (first.size() >= scratch.size() || std::next(it) == end) {
        return s.stepWrite(first.data(), first.size());
      }
      size_t n =
          boost::asio::buffer_copy(boost::asio::buffer(scratch.data(), scratch.size()), bufs);
      return s.stepWrite(scratch.data(), n);
    }
    void abandoned(Stream& s) const { s.writeAbandoned(); }
  };

  struct HandshakeStep {
    Step operator()(Stream& s) const { return s.stepHandshake(); }
    void abandoned(Stream&) const {}
  };
  struct PeekStep {
    Step operator()(Stream& s) const { return s.stepPeek(); }
    void abandoned(Stream&) const {}
  };
  struct ShutdownStep {
    Step operator()(Stream& s) const { return s.stepShutdown(); }
    void abandoned(Stream&) const {}
  };

  // One operation: try the OpenSSL call; when it has to wait, wait for the socket's
  // readiness and try again. A completion at the first try is posted, never run inside the
  // initiating function.
  template <class StepFn, bool kWithCount>
  struct Op {
    Op(Stream* st, StepFn fn) : s(st), step(std::move(fn)) {}
    Stream* s;
    StepFn step;
    enum : uint8_t { kStart, kWaiting, kPosted } state = kStart;
    boost::system::error_code ec;  // the posted result, or the last wait's error
    size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wec = {}, size_t = 0) {
      if (state == kPosted) return finish(self, ec, n);
      if (state == kWaiting) {
        if (wec == boost::asio::error::operation_aborted) {
          if (self.cancelled() != boost::asio::cancellation_type::none || !s->sock_.is_open()) {
            return finish(self, wec, 0);
          }
          wec = {};  // woken to try again
        }
        ec = wec == boost::asio::error::eof ? boost::system::error_code() : wec;
      }
      Step r = step(*s);
      if (r.want == Want::kNothing) {
        if (state == kStart) {
          state = kPosted;
          ec = r.ec;
          n = r.n;
          boost::asio::post(std::move(self));
          return;
        }
        return finish(self, r.ec, r.n);
      }
      if (ec) {  // the wait failed and the call still has to wait: give the wait's error
        return finish(self, ec, 0);
      }
      state = kWaiting;
      Stream* st = s;
      if (r.want == Want::kRead) {
        st->sock_.async_receive(boost::asio::buffer(&st->peek_, 1),
                                boost::asio::socket_base::message_peek, std::move(self));
      } else {
        st->sock_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        st->nudgeIfWritable();
      }
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code e, size_t count) {
      if (e) step.abandoned(*s);
      if constexpr (kWithCount) {
        self.complete(e, count);
      } else {
        self.complete(e);
      }
    }
  };

  struct TeardownOp {
    TeardownOp(Stream* st, boost::beast::role_type r) : s(st), role(r) {}
    Stream* s;
    boost::beast::role_type role;
    uint8_t phase = 0;
    boost::system::error_code first;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (phase) {
        case 0:
          phase = 1;
          s->async_shutdown(std::move(self));
          return;
        case 1:
          first = ec;
          phase = 2;
          boost::beast::websocket::async_teardown(role, s->sock_, std::move(self));
          return;
        default:
          self.complete(first ? first : ec);
      }
    }
  };

  boost::asio::ip::tcp::socket sock_;
  std::shared_ptr<const internal::ContextRep> ctx_;
  ssl_st* ssl_ = nullptr;
  bool server_ = false;
  bool writePending_ = false;  // OpenSSL holds part of a record that a write has to finish
  bool writeBroken_ = false;
  unsigned char peek_ = 0;  // the target of readiness peeks (never read)
};

// Beast's teardown for WebSocket over TLS: the close_notify, then the TCP teardown (the
// server shuts down its sending side first, and both read until the peer's end).
template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(Stream::TeardownOp{&s, role},
                                                                       handler, s.sock_);
}
void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);

}  // namespace base::tls

#pragma once

// The network streams, stream listeners and datagram sockets that the SIP transports serve.
//
// The stream transports read and write a Stream and accept from a StreamListener, so a caller
// can hand them wrapped streams (a cap on open connections, handshake and idle timers, bytes
// read ahead and replayed) without touching the transports: wrap the listener, wrap each
// stream it yields, and forward what the wrapper does not change.
//
// Threading: a stream belongs to one strand, Executor(). Its read and write operations are
// awaited only by tasks running on that strand (the transports run each connection's task
// there); at most one read-side operation (WaitRead, ReadSome) and one Write are in progress
// at a time. Close may be called from any thread: it takes effect on the stream's strand and
// ends the operations in progress (with operation_aborted). A listener's Accept is awaited by
// one task at a time, from any strand; its Close may be called from any thread.
//
// Errors are error codes: the end of the stream is boost::asio::error::eof, a closed stream
// operation_aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/async/context.h"
#include "base/error.h"
#include "base/tls/config.h"
#include "lumek/sip/addr.h"

namespace lumek::sip {

class StreamTimers;

using ErrorCode = boost::system::error_code;
using ReadResult = std::tuple<ErrorCode, std::size_t>;

class Stream {
 public:
  virtual ~Stream() = default;

  virtual const boost::asio::any_io_executor& Executor() const = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Waits until ReadSome can make progress without waiting (bytes arrived, the peer ended
  // the stream, the connection failed; a TLS stream runs its handshake here), holding no
  // buffer while it waits. It fails only when the wait itself ends (the stream was closed);
  // every failure of the stream itself is reported by the next ReadSome.
  virtual boost::asio::awaitable<ErrorCode> WaitRead() = 0;
  // WaitRead for a reader that keeps no task while it waits (an idle connection then holds no
  // coroutine frame, only the wait itself): calls h on the stream's strand, once, with what
  // WaitRead would give. The default runs WaitRead in a task of its own. A wrapper forwards it
  // only when its WaitRead is its inner stream's.
  using WaitHandler = std::function<void(ErrorCode)>;
  virtual void AsyncWaitRead(WaitHandler h);
  // Reads at least one byte into buf, or fails (eof at the end of the stream).
  virtual boost::asio::awaitable<ReadResult> ReadSome(std::span<char> buf) = 0;
  // ReadSome without waiting, on the stream's strand, for a reader that WaitRead woke: what
  // ReadSome would give, except that a count of 0 with no error means nothing to read yet
  // (wait again); nullopt when only ReadSome can read the stream now (the default; a TLS
  // stream before its handshake has completed). A wrapper whose ReadSome differs from its
  // inner stream's forwards it only with the same difference.
  virtual std::optional<ReadResult> TryRead(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }
  // Writes all of the buffers, or fails; the count is what was written.
  virtual boost::asio::awaitable<ReadResult> Write(
      std::span<const boost::asio::const_buffer> bufs) = 0;
  // Closes the stream (from any thread). More than once is harmless.
  virtual void Close() = 0;
  // Writes what the socket takes now, without waiting, from any thread (never beside another
  // write): the count written, or would_block for a stream that cannot be written this way
  // (the default: TLS, or a wrapper that does not forward it).
  virtual ReadResult TryWrite(std::string_view bytes) {
    (void)bytes;
    return ReadResult{boost::asio::error::would_block, 0};
  }

  // A TLS stream and whether its handshake has completed (read on the stream's strand).
  virtual bool IsTLS() const { return false; }
  virtual bool HandshakeComplete() const { return false; }
  // The time limits of an accepted stream, which its owner drives (listener_limits.h); null
  // when it has none. A wrapper forwards it.
  virtual StreamTimers* Timers() { return nullptr; }
  // For a stream whose owner reads the WebSocket upgrade request itself (with limits of its
  // own): waits for that request's head and gives its bytes, the empty line included; the
  // server upgrade then answers it instead of reading one, and later reads yield only what
  // followed it. An empty text: the head could not be read (the stream is closed). nullopt (the
  // default): the upgrade reads the request as usual. On the stream's strand, once.
  virtual boost::asio::awaitable<std::optional<std::string>> ReadUpgradeHead();
};

using StreamPtr = std::shared_ptr<Stream>;

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next accepted stream, on a fresh strand of its own. A closed listener fails with
  // ErrNetClosed ("use of closed network connection"); other failures carry the platform's
  // text.
  virtual boost::asio::awaitable<base::Result<StreamPtr>> Accept() = 0;
  virtual Addr LocalAddr() const = 0;
  // Closes the listener; a pending Accept fails with ErrNetClosed.
  virtual base::Error Close() = 0;
};

using StreamListenerPtr = std::shared_ptr<StreamListener>;

// A bound datagram socket, for ServeUDP. Made by ListenUDP.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual const boost::asio::any_io_executor& Executor() const = 0;
  virtual Addr LocalAddr() const = 0;
  // Closes the socket (from any thread); a Serve over it ends.
  virtual base::Error Close() = 0;
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// Binds a TCP listener or a UDP socket on ex's io_context. network is "tcp", "tcp4", "tcp6"
// (or the udp ones); local's IP must be set or absent (any address). An absent or
// unspecified IP with "tcp"/"udp" binds a dual-stack IPv6 socket, so IPv4 peers show as plain
// IPv4. Port 0 picks a free port. Errors carry the platform's text. The streams that a TCP
// listener, or a TLS listener over one, accepts carry the stack's time limits
// (listener_limits.h).
[[nodiscard]] base::Result<StreamListenerPtr> ListenTCP(const boost::asio::any_io_executor& ex,
                                                        std::string_view network,
                                                        const Addr& local);
[[nodiscard]] base::Result<PacketConnPtr> ListenUDP(const boost::asio::any_io_executor& ex,
                                                    std::string_view network, const Addr& local);

// A TLS listener over a listener made by ListenTCP: each accepted stream is a server-side
// TLS stream whose handshake runs within its first WaitRead, in the connection's own task
// (so closing an accepted stream at once costs no TLS work). The certificate is picked in
// each handshake by ctx.
[[nodiscard]] base::Result<StreamListenerPtr> NewTLSListener(StreamListenerPtr tcp,
                                                             base::tls::ServerContext ctx);

// A stream that yields prefix first, then what inner yields; everything else goes to inner.
StreamPtr NewReplayStream(StreamPtr inner, std::string prefix);

// Sets TCP keep-alive on a socket descriptor: 15 s idle, 15 s between probes, 9 probes.
void setTCPKeepAlive(int fd);
// The options of every accepted and dialled stream socket: keep-alive as above, and
// TCP_NODELAY, so that a small message written after a handshake or right after another is
// sent at once instead of waiting about 40 ms for the peer's delayed ACK (Nagle).
void setStreamSocketOptions(int fd);

// An error value for an error code: ErrEOF for the end of a stream, ErrNetClosed for a
// closed socket, else the code's message.
base::Error errorFromCode(const ErrorCode& ec);
// The end of the stream or a local close.
bool isClosedCode(const ErrorCode& ec);

}  // namespace lumek::sip

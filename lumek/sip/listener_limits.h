#pragma once

// Time limits of accepted streams: a connection that never finishes its set-up, never sends a
// byte, or starts a message and never finishes it is closed, so a peer cannot hold a descriptor
// and tens of kilobytes of handshake or parser state for ever.
//
// Every listener made by ListenTCP, and every TLS listener over one, yields streams that carry
// the limits below (DefaultStreamLimits unless SetStreamLimits changed them). A caller that
// wraps the listener with limits of its own turns the stack's off with
// SetStreamLimits(l, StreamLimits{}) before serving it.
//
// The three limits, each counted on the steady clock and off when 0:
//
//   Handshake  from accept until the stream's set-up has completed: the TLS handshake of a TLS
//              stream, and an application-level handshake that its owner announced with
//              UpgradeStarted (the WebSocket upgrade) until UpgradeDone. A WSS stream must
//              finish both within this one limit. Default 10 s: a TLS handshake takes two
//              round trips and a WebSocket upgrade one more; 10 s leaves room for a lossy
//              mobile link with retransmissions, while an incomplete handshake holds 31-46 KB
//              of TLS state.
//   Silent     from accept until the first byte the stream's reader receives (application
//              bytes: for TLS, after the handshake; for WebSocket, the upgrade request counts).
//              Default 30 s: a SIP peer connects in order to send, and does so at once; a
//              connection opened ahead of use keeps its slot for half a minute.
//   Message    from MessageStarted until MessageDone: the time a message whose first bytes
//              have arrived has to complete. Default 30 s: a whole message is at most 64 KiB,
//              which a 64 kbit/s link carries in 8 s, and a request that takes longer than
//              Timer B or F (32 s) to arrive finds its sender's transaction over.
//
// Limits never close a connection that is merely quiet between messages: an established SIP
// connection may stay idle as long as its peer likes (keep-alive pings are the peer's choice).
//
// What a stream's owner calls (on the stream's strand, in the connection's own task), through
// Stream::Timers(), which is null for a stream without limits:
//
//   Stream read loops (TCP, TLS): after every read that went to the stream parser,
//     if (StreamTimers* t = s->Timers()) {
//       if (parser->Buffer().empty()) t->MessageDone(); else t->MessageStarted();
//     }
//   so that a message whose bytes the parser holds must complete within Message. Both calls
//   are cheap and idempotent: MessageStarted keeps the start of a message already under way.
//
//   WebSocket upgrade (server side): UpgradeStarted() before the upgrade request is read,
//   UpgradeDone() once the 101 answer has been written. A stream whose owner never calls
//   UpgradeStarted is set up once its TLS handshake (if any) is done.
//
//   WebSocket read loops: MessageStarted() when a read of the stream returned bytes while no
//   message was under way, MessageDone() after each whole WebSocket message was read and
//   nothing of the next one is buffered yet.
//
// Expiry closes the stream (Close): the reader's pending WaitRead or ReadSome ends with
// operation_aborted, so its loop ends as for a local close, and the peer sees the connection
// end.

#include <chrono>

#include "base/error.h"
#include "lumek/sip/netconn.h"

namespace lumek::sip {

struct StreamLimits {
  std::chrono::steady_clock::duration Handshake{};
  std::chrono::steady_clock::duration Silent{};
  std::chrono::steady_clock::duration Message{};

  // All limits off.
  bool Off() const {
    return Handshake <= Handshake.zero() && Silent <= Silent.zero() && Message <= Message.zero();
  }
};

// 10 s, 30 s, 30 s (the reasons above).
inline constexpr StreamLimits kDefaultStreamLimits{
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(30)};

// The limits that new listeners start with: kDefaultStreamLimits until changed. Thread-safe.
StreamLimits DefaultStreamLimits();
void SetDefaultStreamLimits(const StreamLimits& l);

// Sets the limits of the streams that l accepts from now on; l is a listener made by ListenTCP
// or a TLS listener over one. StreamLimits{} turns them off. Thread-safe.
[[nodiscard]] base::Error SetStreamLimits(const StreamListenerPtr& l, const StreamLimits& lim);

// Calls of a stream's owner that drive its limits (above). On the stream's strand only.
class StreamTimers {
 public:
  virtual ~StreamTimers() = default;
  virtual void UpgradeStarted() = 0;
  virtual void UpgradeDone() = 0;
  virtual void MessageStarted() = 0;
  virtual void MessageDone() = 0;
};

// inner with the limits (inner itself when they are all off). For listeners of a caller's own;
// the clock starts now. Close, addresses and I/O go to inner.
StreamPtr NewLimitedStream(StreamPtr inner, const StreamLimits& lim);

}  // namespace lumek::sip

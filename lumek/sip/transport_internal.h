#pragma once

// Shared by the transport files only: the writer of stream connections, and the UDP
// connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/transport.h"

namespace lumek::sip {

// A TCP, TLS or WebSocket connection: its addresses, its writes and the log lines of its
// reference count (TCP and TLS log as "TCP", WS and WSS as "WS").
// Send writes at once from the calling thread when the stream allows it (tryWrite) and
// nothing is queued; otherwise, and for the rest of a partial write, the bytes join a queue
// that a writer task drains on the strand, each write within writeTimeout. A queue above
// maxPendingWriteBytes, a failed or timed-out queued write close the connection.
class StreamConnection : public Connection, public std::enable_shared_from_this<StreamConnection> {
 public:
  enum class Kind { kTCP, kWS };
  StreamConnection(Kind kind, std::string network, base::log::Logger log,
                   boost::asio::any_io_executor strand, const Addr& laddr, const Addr& raddr,
                   int refs);

  // The stream's own (an Addr is 136 bytes: an idle connection keeps only its text).
  Addr LocalAddr() const override = 0;
  base::Error Send(const Message& msg) override;
  base::Error SendWire(const WireMessage& w, const Message* traced = nullptr) override;
  std::string_view Network() const override { return network_; }
  std::string RemoteAddrText() const override { return rtext_; }

  const std::string& localText() const { return ltext_; }
  const std::string& remoteText() const { return rtext_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  const base::log::Logger& log() const { return log_; }

  // Sends bytes as Send does (from any thread).
  base::Error sendBytes(std::string bytes);
  // When the read loop has ended: later sends fail, the queue is dropped.
  void endWriter();

  // Set by the transport before the connection is used.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
  size_t maxPendingWriteBytes = 4 << 20;

 protected:
  // Writes what it can of bytes now without waiting (from any thread, never beside another
  // write): the count written, or would_block when the stream cannot be written directly.
  virtual ReadResult tryWrite(std::string_view bytes) {
    (void)bytes;
    return ReadResult{boost::asio::error::would_block, 0};
  }
  // Writes one message's bytes on the strand (one write call).
  virtual boost::asio::awaitable<ReadResult> writeBytes(const std::string& bytes) = 0;
  // Whether queued messages may go out together in one write (a byte stream: TCP, TLS).
  // A WebSocket message is a frame of its own.
  virtual bool coalesceWrites() const { return false; }
  // Whether a send is held until the work running on the strand and the sends made
  // meanwhile are done, all of them then written at once (TLS: one record and one system
  // call for what is held, where each message cost its own).
  virtual bool deferWrites() const { return false; }
  // Closes the socket (from any thread).
  virtual void closeStream() = 0;

  void logRef(RefEvent e, int n) const override;
  base::Error closeSocket() override {
    closeStream();
    return {};
  }

 private:
  // Drains the queue on the strand. It owns the connection from the moment it is made: its
  // start may wait behind the strand's other work, and by then the last holder (the read
  // loop, the transaction the answer was for) may have let go.
  boost::asio::awaitable<void> writer(std::shared_ptr<StreamConnection> self);
  // Writes what sends held (deferWrites), on the strand.
  void flushHeld();
  // Puts bytes behind the queue and starts the writer unless it runs. Under writeMu_.
  void queueLocked(std::string bytes, bool& spawn) REQUIRES(writeMu_);

  Kind kind_;
  std::string network_;
  base::log::Logger log_;
  boost::asio::any_io_executor strand_;
  std::string ltext_, rtext_;
  base::Mutex writeMu_;  // the write lock
  // Made when the first bytes are queued and dropped once drained: an empty std::deque holds
  // about 600 bytes, which every idle connection paid for.
  std::unique_ptr<std::deque<std::string>> queue_ GUARDED_BY(writeMu_);
  size_t queued_ GUARDED_BY(writeMu_) = 0;     // bytes in queue_
  bool writing_ GUARDED_BY(writeMu_) = false;  // a writer task drains the queue
  bool ended_ GUARDED_BY(writeMu_) = false;
  // The bytes of held sends (deferWrites), before the queue's.
  std::string held_ GUARDED_BY(writeMu_);
  bool flushPosted_ GUARDED_BY(writeMu_) = false;  // flushHeld is on its way to the strand
};

class UDPConnection final : public Connection {
 public:
  UDPConnection(std::shared_ptr<UDPSocket> sock, bool listener, int refs, base::log::Logger log)
      : Connection(refs),
        sock_(std::move(sock)),
        PacketAddr(sock_->LocalAddr().String()),
        Listener(listener),
        log_(std::move(log)) {}

  Addr LocalAddr() const override { return sock_->LocalAddr(); }
  base::Error Send(const Message& msg) override;
  base::Result<WireMessage> Wire(const Message& msg) const override;
  base::Error SendWire(const WireMessage& w, const Message* traced = nullptr) override;
  std::string_view Network() const override { return "UDP"; }
  std::string RemoteAddrText() const override { return {}; }

  const std::shared_ptr<UDPSocket>& socket() const { return sock_; }

 protected:
  void logRef(RefEvent e, int n) const override;
  base::Error closeSocket() override { return sock_->Close(); }
  bool ownerCloses() const override { return Listener; }

 private:
  base::Error sendDatagram(std::string_view buf, const Addr& dst);

  std::shared_ptr<UDPSocket> sock_;

 public:
  const std::string PacketAddr;
  const bool Listener;

 private:
  base::log::Logger log_;
};

// A stream read that waited longer than the transport's ReadTimeout.
inline const base::Error ErrReadTimeout = base::Error::New("i/o timeout");

// The settings of a dial from laddr (bound when it has an IP), as create makes them.
inline DialerSettings dialSettings(const DialerCreateFunc& create, const Addr& laddr) {
  std::optional<Addr> local;
  if (laddr.IP && laddr.IP->IsValid()) local = laddr;
  return create ? create(local) : dialerCreate(local);
}
inline std::optional<TCP::endpoint> localEndpoint(const DialerSettings& d) {
  if (!d.LocalAddr || !d.LocalAddr->IP || !d.LocalAddr->IP->IsValid()) return std::nullopt;
  return TCP::endpoint(asioAddrFor(*d.LocalAddr->IP, false), uint16_t(d.LocalAddr->Port));
}

// The read deadline of a stream connection, driven on the connection's strand: above 0, a
// read that has waited that long closes the stream (the read then fails, and expired() tells
// why); 0 sets none.
class ReadDeadline {
 public:
  ReadDeadline(const boost::asio::any_io_executor& strand, std::chrono::steady_clock::duration d)
      : d_(d), timer_(strand) {}
  void arm(const StreamPtr& s) {
    if (d_ <= d_.zero()) return;
    timer_.expires_after(d_);
    timer_.async_wait(
        [s = std::weak_ptr<Stream>(s), st = state_, gen = ++state_->gen](const ErrorCode& ec) {
          if (ec || gen != st->gen) return;  // disarmed meanwhile
          st->expired = true;
          if (auto p = s.lock()) p->Close();
        });
  }
  void disarm() {
    if (d_ <= d_.zero()) return;
    ++state_->gen;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    uint64_t gen = 0;  // both used on the strand only
    bool expired = false;
  };
  std::chrono::steady_clock::duration d_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "failed to parse"-style helpers.
bool allNul(std::string_view b);
bool onlyCRLF(std::string_view b);

struct TransportBase;
class ParserStream;

// The inbound path that every transport shares: the read filter, the CR LF keep-alive,
// parsing, stamping the transport and the source, and the hand-off to the handler (on the
// reading thread).
class InboundPath {
 public:
  InboundPath(TransportBase* t, std::string network, MessageHandler handler)
      : t_(t), network_(std::move(network)), handler_(std::move(handler)) {}

  // The read filter over data: false when it failed (logged, the reading ends); otherwise
  // data is what to use (empty: nothing), kept in keep when the filter made new bytes.
  bool filter(const Addr& laddr, const Addr& raddr, const std::string& ltext,
              const std::string& rtext, std::string_view& data, std::string& keep) const;
  // One datagram or WebSocket message from src. pong, when given, tells whether it was the
  // double CR LF that asks for a pong.
  void receive(std::string_view data, const std::string& src, bool* pong) const;
  // The parse step of receive: the message, or null for a keep-alive or what failed to parse
  // (logged).
  std::shared_ptr<Message> parse(std::string_view data, bool* pong) const;
  // Stream bytes from src through parser: every message they complete is delivered, also
  // those after a bad one; a lost framing (RFC 3261 18.3) or a message over the size limit
  // asks for the connection to be closed. CR LF alone is a keep-alive only between messages.
  struct StreamReceiveResult {
    bool pong = false;   // a double CR LF between messages: answer CR LF
    bool fatal = false;  // the connection is to be closed
    bool idle = false;   // nothing of a message is buffered
  };
  StreamReceiveResult receiveStream(ParserStream& parser, std::string_view data,
                                    const std::string& src) const;
  void deliver(std::shared_ptr<Message> m, const std::string& src) const;

 private:
  TransportBase* t_;
  std::string network_;
  MessageHandler handler_;
};

}  // namespace lumek::sip

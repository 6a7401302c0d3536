#pragma once

// Connections of the SIP transports and the pool that keeps them by address text.
//
// Every message the stack sends or receives travels over a Connection: a UDP socket, a TCP or
// TLS stream, or a WebSocket stream. A connection carries a reference count that decides when
// it may be closed; each transport keeps its connections in a connectionPool keyed by the
// text form of addresses (Addr::String), so that requests and responses toward a peer reuse
// the connection the peer opened.
//
// Threading: Send may be called from any thread and never waits: it builds and traces the
// wire text in the caller and writes it at once (a UDP sendto; a TCP write under the
// connection's write lock). When a stream socket would block, the rest of the message is
// queued behind the connection's writer, which drains the queue on the connection's strand
// within WriteTimeout per write; the queue is bounded (maxPendingWriteBytes), and a
// connection whose queue overflows or whose write times out is closed. TLS and WebSocket
// connections queue every message to that writer, since their protocol objects (OpenSSL's
// SSL, Beast's stream) are not safe beside the read in progress on the strand. Writes on one
// connection never interleave, and each message is one write.
//
// A reference taken from a pool is held by a ConnRef, which gives it back when it goes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/async/rwmutex.h"
#include "base/async/single_flight.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/addr.h"

namespace lumek::sip {

class Message;

// The baseline of references that keeps a connection open while nobody uses it.
inline constexpr int BaseConnectionRefs = 1;

// The size of a stream connection's read buffer. Datagrams and WebSocket messages are read
// whole, up to the message limit (ParseMaxMessageLength).
inline constexpr uint16_t TransportBufferSize = 32768;

// UDP messages longer than UDPMTUSize - 200 bytes are refused by WriteMsg. The gateway raises
// it to TransportBufferSize + 200 at start-up.
inline std::atomic<int> UDPMTUSize{1500};

// The kernel buffers of each UDP socket the stack opens (SO_RCVBUF, SO_SNDBUF; forced past
// the system's cap when the process may). The defaults hold about a second of datagrams at the
// rates the stack serves; the kernel's 208 KiB overflowed under load. 0 keeps the system's.
inline std::atomic<int> UDPReceiveBufferSize{4 << 20};
inline std::atomic<int> UDPSendBufferSize{4 << 20};

inline const base::Error ErrConnectionDoesNotExist = base::Error::New("connection does not exists");
inline const base::Error ErrPacketTooLarge = base::Error::New("size of packet larger than MTU");
// The socket was closed (locally): the platform's closed-connection error.
inline const base::Error ErrNetClosed = base::Error::New("use of closed network connection");
// A stream connection's queue of pending writes overflowed (the connection is closed).
inline const base::Error ErrWriteQueueFull = base::Error::New("write queue full");
// The peer ended the stream.
inline const base::Error ErrEOF = base::Error::New("EOF");

// A message in wire form, kept to be sent again in place of the parsed message (the last
// response of a completed non-INVITE server transaction, kept for Timer J): its bytes and,
// over UDP, the resolved address it goes to. A few hundred bytes instead of the message's
// arena of a few KB, for 32 s per transaction.
struct WireMessage {
  std::string bytes;
  Addr to;  // UDP only
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Hard close: the count becomes 0 and the socket is closed on the connection's strand (from
  // any task). The close itself runs later on that strand, so its result cannot reach the
  // caller: Close returns no error (closing an open socket there does not fail; a second close
  // is a no-op). A UDP listener's socket stays open (its owner closes it).
  virtual base::Error Close() = 0;
  // The local address; its text is one of the connection's pool keys.
  virtual Addr LocalAddr() const = 0;
  // Adds delta to the count (0 only reads it) and returns the new count.
  virtual int Ref(int delta) = 0;
  // Gives back one reference; closes the connection when the count reaches 0.
  struct TryCloseResult {
    int refs = 0;
    base::Error err;
  };
  virtual TryCloseResult TryClose() = 0;
  // Sends one message in wire form without waiting (see above): the error of the write
  // tried now, or of a queue that is full or has ended; a message queued is reported sent.
  virtual base::Error Send(const Message& msg) = 0;
  // Send, for callers that are tasks.
  boost::asio::awaitable<base::Error> WriteMsg(const Message& msg);
  // The wire form of msg for SendWire: its bytes, and over UDP its destination resolved as
  // Send resolves it (an error where Send would fail before writing).
  virtual base::Result<WireMessage> Wire(const Message& msg) const;
  // Sends w as Send sends a message. The tracer sees traced when given (the message w was
  // made from), else w parsed again (only when a tracer is installed).
  virtual base::Error SendWire(const WireMessage& w, const Message* traced = nullptr) = 0;

  // The transport's network name ("UDP", "TCP", "TLS", "WS", "WSS") and the remote address
  // text (empty for a UDP socket).
  virtual std::string_view Network() const = 0;
  virtual std::string RemoteAddrText() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// One reference to a connection, given back (TryClose) when the handle is dropped or
// destroyed. Moving hands the reference over; the pointer stays readable after Drop.
class ConnRef {
 public:
  ConnRef() = default;
  // Adopts a reference that the caller already holds on c.
  static ConnRef Adopt(ConnectionPtr c) { return ConnRef(std::move(c)); }
  // Takes a new reference on c.
  static ConnRef Take(ConnectionPtr c) {
    if (c) c->Ref(1);
    return ConnRef(std::move(c));
  }
  ConnRef(ConnRef&& o) noexcept : c_(std::move(o.c_)), held_(o.held_.exchange(false)) {}
  ConnRef& operator=(ConnRef&& o) noexcept {
    if (this != &o) {
      Drop();
      c_ = std::move(o.c_);
      held_.store(o.held_.exchange(false));
    }
    return *this;
  }
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  ~ConnRef() { Drop(); }

  // Gives the reference back, once (from any thread); later calls do nothing.
  Connection::TryCloseResult Drop() {
    if (c_ && held_.exchange(false)) return c_->TryClose();
    return {};
  }
  Connection* operator->() const { return c_.get(); }
  Connection& operator*() const { return *c_; }
  explicit operator bool() const { return c_ != nullptr; }
  const ConnectionPtr& ptr() const { return c_; }

 private:
  explicit ConnRef(ConnectionPtr c) : c_(std::move(c)), held_(c_ != nullptr) {}
  ConnectionPtr c_;
  std::atomic<bool> held_{false};
};

// Receives one parsed message, in the read task of its connection.
using MessageHandler = std::function<void(std::shared_ptr<Message>)>;

struct TransportReadProps {
  std::string Transport;  // the network name in upper case
  Addr LocalAddr;
  Addr RemoteAddr;
};

// Given the bytes just read: the bytes to use (empty: skip this read) or an error (the read
// loop logs "Read filter error" and ends).
using TransportReadFilter =
    std::function<base::Result<std::string>(const TransportReadProps&, std::string_view)>;

// A transport's connections by address text. One connection usually stands under several
// keys (its remote and its local address texts).
class connectionPool {
 public:
  connectionPool() = default;
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  // Raises a count of 0 or less to 1, then stores c under key (replacing an earlier entry).
  void Add(const std::string& key, const ConnectionPtr& c);
  // The connection under key with one reference taken for the caller, or an empty handle.
  ConnRef Get(std::string_view key);
  ConnectionPtr getUnref(std::string_view key);
  // Removes key, gives back one reference; when references remain, closes hard and returns
  // the close error.
  base::Error CloseAndDelete(const ConnectionPtr& c, std::string_view key);
  void Delete(std::string_view key);
  void DeleteMultiple(const std::vector<std::string>& keys);
  // Removes key only while it names c (a later Add under the key is left alone).
  void deleteIf(std::string_view key, const Connection* c);
  // Closes every connection whose count is above 0, empties the table; the close errors
  // joined.
  base::Error Clear();
  size_t Size();

  using CreateFn = std::function<boost::asio::awaitable<base::Result<ConnectionPtr>>()>;
  // Finds or creates the connection for the pair (raddr, laddr); the result carries one
  // reference for the caller. The creation runs on a fresh strand, which the created
  // connection may adopt as its own.
  boost::asio::awaitable<base::Result<ConnRef>> addSingleflight(const Addr& raddr,
                                                                const Addr& laddr, bool reuse,
                                                                CreateFn create);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  base::RWMutex mu_;
  std::unordered_map<std::string, ConnectionPtr, Hash, std::equal_to<>> m_ GUARDED_BY(mu_);
  base::SingleFlight<std::string, ConnectionPtr> sf_;
};

// The process-wide pool of reusable write buffers.
namespace messageBufferPool {
std::string Get();
void Put(std::string b);
}  // namespace messageBufferPool

// The text of an address as the pools key it.
inline std::string addrKey(const Addr& a) { return a.String(); }

}  // namespace lumek::sip

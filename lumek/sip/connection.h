#pragma once

// Connections of the SIP transports and the pool that keeps them by address text.
//
// Every message the stack sends or receives travels over a Connection: a UDP socket, a TCP or
// TLS stream, or a WebSocket stream. Each transport keeps its connections in a ConnectionPool
// keyed by the text form of addresses (Addr::String), so that requests and responses toward a
// peer reuse the connection the peer opened.
//
// Ownership. A connection belongs to its transport: the connection's reader task (the read
// loop of a stream or a dialed UDP socket, the serving task of a UDP listener) holds it for as
// long as the socket is read, and the pool holds it under each of its keys. Everybody else (a
// transaction, the transport layer's one-off write, a relay) holds it through a ConnRef, which
// is the only handle the transports give out: it is move-only, carries one counted reference
// and keeps the object alive while it exists. Nobody outside the transports keeps a
// ConnectionPtr, and nobody takes or gives back counted references by hand: ConnRef gives its
// reference back once, when it is dropped or destroyed. The transports' tasks hold the object
// itself with a ConnectionPtr: the reader task, and the writer task of a stream connection for
// as long as bytes are queued (a queued write finishes, or fails, whoever let go meanwhile).
//
// The counted references decide when the socket closes, never when the memory goes:
//   - the baseline (BaseConnectionRefs) is the pool's, taken when the connection enters it;
//   - the reader task holds one, given back (with a hard close) when its loop ends;
//   - each ConnRef holds one; a dialed connection starts with the one of its first caller.
// An accepted stream starts at BaseConnectionRefs + 1, a dialed one at BaseConnectionRefs + 2,
// a UDP listener at 0 (raised to the baseline when first pooled). Because the baseline stays,
// holders alone never take the count to 0: a connection stays open between transactions,
// however long it is idle, until its reader ends (the peer closed it, a read failed, a read or
// write time-out or a stream limit of listener_limits.h fired) or the transport closes.
// Reaching 0 through the last give-back closes the socket. A hard close (Close) sets the count
// to 0; references given back after it only count down, without a warning. A UDP listener's
// socket is never closed by its count nor by Close: its owner closes it.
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

class ConnectionPool;

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Hard close: the count becomes 0 and the socket is closed (from any task; a stream's close
  // runs on its strand, so its result cannot reach the caller and is not reported). A UDP
  // listener's socket stays open (its owner closes it).
  base::Error Close();
  // The count of references, as a holder sees it now.
  int Refs() const;
  // The local address; its text is one of the connection's pool keys.
  virtual Addr LocalAddr() const = 0;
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

  // What giving back one reference did: the count left (0 when it went below) and the error
  // of the close it caused.
  struct TryCloseResult {
    int refs = 0;
    base::Error err;
  };

 protected:
  explicit Connection(int refs = 0) : refs_(refs) {}

  // What happened to the count, for each kind's log lines: taken or read (n is the new
  // count), given back, given back below 0 by a holder of no reference, given back to 0 (the
  // socket closes), closed hard.
  enum class RefEvent { kIncrement, kDecrement, kNegative, kClosing, kHardClose };
  virtual void logRef(RefEvent e, int n) const {
    (void)e;
    (void)n;
  }
  // Closes the socket, once the count says so (from any thread; a second close is a no-op).
  virtual base::Error closeSocket() = 0;
  // A socket that its owner closes (a UDP listener): its count only counts, with no log line
  // and no close, and a give-back returns the count as it is, also below 0.
  virtual bool ownerCloses() const { return false; }

 private:
  // Only handles and the pool change the count: a reference is taken for a ConnRef or a
  // pool entry and given back by the same.
  friend class ConnRef;
  friend class ConnectionPool;

  // Adds delta to the count (0 only reads it) and returns the new count.
  int Ref(int delta);
  // Gives back one reference; closes the socket when the count reaches 0.
  TryCloseResult TryClose();

  mutable base::Mutex refMu_;
  int refs_ GUARDED_BY(refMu_);
  // Closed (hard, or by its count): references given back afterwards only count down.
  bool closed_ GUARDED_BY(refMu_) = false;
};

// The transports' own handle on a connection's memory (the pool's entries, the reader and
// writer tasks); everybody else holds a ConnRef.
using ConnectionPtr = std::shared_ptr<Connection>;

// One counted reference to a connection, and the connection's memory with it; the reference
// is given back when the handle is dropped or destroyed. Moving hands both over; the
// connection stays readable after Drop, until the handle goes.
class ConnRef {
 public:
  ConnRef() = default;
  // Adopts a reference already counted for the caller (a new connection's starting count
  // includes its first caller's).
  static ConnRef Adopt(ConnectionPtr c) { return ConnRef(std::move(c)); }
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
  Connection* get() const { return c_.get(); }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  friend class ConnectionPool;
  friend class TransportUDP;
  explicit ConnRef(ConnectionPtr c) : c_(std::move(c)), held_(c_ != nullptr) {}
  // Takes a new reference on c.
  static ConnRef Take(ConnectionPtr c) {
    if (c) c->Ref(1);
    return ConnRef(std::move(c));
  }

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
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Raises a count of 0 or less to 1, then stores c under key (replacing an earlier entry).
  void Add(const std::string& key, const ConnectionPtr& c);
  // The connection under key with one reference taken for the caller, or an empty handle.
  ConnRef Get(std::string_view key);
  ConnectionPtr getUnref(std::string_view key);
  // The end of a reader task: removes key and gives back the reader's reference (own); when
  // references remain, closes hard and returns the close error.
  base::Error CloseAndDelete(ConnRef own, std::string_view key);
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

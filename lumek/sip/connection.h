#pragma once

// Connections of the SIP transports and the pool that keeps them by address text.
//
// Every message the stack sends or receives travels over a Connection: a UDP socket, a TCP or
// TLS stream, or a WebSocket stream. A connection carries a reference count that decides when
// it may be closed; each transport keeps its connections in a connectionPool keyed by the
// text form of addresses (Addr::String), so that requests and responses toward a peer reuse
// the connection the peer opened.
//
// Threading: a connection's socket is touched only on the connection's strand. WriteMsg may
// be called from any task: it builds and traces the wire text in the caller, hands the bytes
// to the connection's writer and awaits that message's own result. Writes on one connection
// never interleave, and each message is one write call.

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

inline const base::Error ErrConnectionDoesNotExist = base::Error::New("connection does not exists");
inline const base::Error ErrPacketTooLarge = base::Error::New("size of packet larger than MTU");
// The socket was closed (locally): the platform's closed-connection error.
inline const base::Error ErrNetClosed = base::Error::New("use of closed network connection");
// The peer ended the stream.
inline const base::Error ErrEOF = base::Error::New("EOF");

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
  // Writes one message in wire form.
  virtual boost::asio::awaitable<base::Error> WriteMsg(const Message& msg) = 0;

  // The transport's network name ("UDP", "TCP", "TLS", "WS", "WSS") and the remote address
  // text (empty for a UDP socket).
  virtual std::string_view Network() const = 0;
  virtual std::string RemoteAddrText() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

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
  // The connection under key with one reference taken for the caller, or null.
  ConnectionPtr Get(std::string_view key);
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
  boost::asio::awaitable<base::Result<ConnectionPtr>> addSingleflight(const Addr& raddr,
                                                                      const Addr& laddr, bool reuse,
                                                                      CreateFn create);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  base::RWMutex mu_;
  std::unordered_map<std::string, ConnectionPtr, Hash, std::equal_to<>> m_;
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

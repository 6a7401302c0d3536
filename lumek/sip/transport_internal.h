#pragma once

// Shared by the transport files only: the reference counting and the writer of stream
// connections, and the UDP connection.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/netconn_internal.h"

namespace lumek::sip {

// Reference counting with the log lines of one connection kind.
class refCount {
 public:
  enum class Kind { kTCP, kWS };
  refCount(Kind k, int initial) : kind_(k), refs_(initial) {}

  int ref(const base::log::Logger& log, const std::string& laddr, const std::string& raddr,
          int delta);
  // The count after the decrement, and whether the connection is to be closed now.
  struct Down {
    int refs = 0;
    bool close = false;
  };
  Down tryClose(const base::log::Logger& log, const std::string& laddr, const std::string& raddr);
  void hardClose(const base::log::Logger& log, const std::string& laddr, const std::string& raddr);

 private:
  Kind kind_;
  std::mutex mu_;
  int refs_;
};

// A TCP, TLS or WebSocket connection: its reference count, its addresses and the writer that
// serialises its writes on its strand.
class streamConnection : public Connection, public std::enable_shared_from_this<streamConnection> {
 public:
  using WriteHandler = boost::asio::any_completion_handler<void(ErrorCode, size_t)>;

  streamConnection(refCount::Kind kind, std::string network, base::log::Logger log,
                   boost::asio::any_io_executor strand, Addr laddr, Addr raddr, int refs);

  base::Error Close() override;
  Addr LocalAddr() const override { return laddr_; }
  int Ref(int delta) override { return refs_.ref(log_, ltext_, rtext_, delta); }
  TryCloseResult TryClose() override;
  boost::asio::awaitable<base::Error> WriteMsg(const Message& msg) override;
  std::string_view Network() const override { return network_; }
  std::string RemoteAddrText() const override { return rtext_; }

  const std::string& localText() const { return ltext_; }
  const std::string& remoteText() const { return rtext_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  const base::log::Logger& log() const { return log_; }

  // Writes bytes through the writer (from any task): the result of that write.
  boost::asio::awaitable<ReadResult> submit(std::string bytes);
  // On the strand, when the read loop has ended: fails the writes still queued.
  void endWriter();

 protected:
  // Writes one message's bytes on the strand (one write call).
  virtual boost::asio::awaitable<ReadResult> writeBytes(const std::string& bytes) = 0;
  // Closes the socket (from any thread).
  virtual void closeStream() = 0;

 private:
  struct Item {
    std::string bytes;
    WriteHandler h;
  };
  void enqueue(Item it);  // on the strand
  boost::asio::awaitable<void> writer();

  refCount refs_;
  std::string network_;
  base::log::Logger log_;
  boost::asio::any_io_executor strand_;
  Addr laddr_, raddr_;
  std::string ltext_, rtext_;
  // On the strand.
  std::deque<Item> queue_;
  bool writing_ = false;
  bool ended_ = false;
};

// Completes a stored handler on its own executor.
void completeWrite(const boost::asio::any_io_executor& strand, streamConnection::WriteHandler h,
                   ErrorCode ec, size_t n);

class UDPConnection final : public Connection {
 public:
  UDPConnection(std::shared_ptr<UDPSocket> sock, bool listener, int refs, base::log::Logger log)
      : sock_(std::move(sock)),
        PacketAddr(sock_->LocalAddr().String()),
        Listener(listener),
        refcount_(refs),
        log_(std::move(log)) {}

  base::Error Close() override;
  Addr LocalAddr() const override { return sock_->LocalAddr(); }
  int Ref(int delta) override;
  TryCloseResult TryClose() override;
  boost::asio::awaitable<base::Error> WriteMsg(const Message& msg) override;
  std::string_view Network() const override { return "UDP"; }
  std::string RemoteAddrText() const override { return {}; }

  const std::shared_ptr<UDPSocket>& socket() const { return sock_; }

 private:
  std::shared_ptr<UDPSocket> sock_;

 public:
  const std::string PacketAddr;
  const bool Listener;

 private:
  std::mutex mu_;
  int refcount_;
  base::log::Logger log_;
};

// "failed to parse"-style helpers.
bool allNul(std::string_view b);
bool onlyCRLF(std::string_view b);

}  // namespace lumek::sip

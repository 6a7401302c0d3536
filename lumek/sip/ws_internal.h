#pragma once

// The WebSocket connection over Beast (used inside the WebSocket transport files only). The
// Beast stream runs over BeastStream, an AsyncStream over a Stream whose operations are
// type-erased, so that each Beast operation instantiates only a thin forwarding layer.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lumek/sip/transport.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace wsinternal {

using IOHandler = boost::asio::any_completion_handler<void(ErrorCode, size_t)>;
using WaitHandler = boost::asio::any_completion_handler<void(ErrorCode)>;

// The operations behind BeastStream, on the stream's strand.
// After the upgrade, a read that returns bytes while no message is under way starts the
// stream's message limit (the read loop ends it after each message).
class BeastStream;
void startRead(BeastStream* bs, boost::asio::mutable_buffer b, IOHandler h);
// Writes all of v, which may point into keep (kept until the write ends); reports `report`
// bytes (when not -1) on success.
void startWrite(const StreamPtr& s, std::vector<boost::asio::const_buffer> v,
                std::unique_ptr<std::string> keep, size_t report, IOHandler h);
void completeLater(const StreamPtr& s, IOHandler h, size_t n);
void completeLater(const StreamPtr& s, WaitHandler h);

// Beast's AsyncStream over a Stream. While the server's upgrade answer is written, its head
// is gathered and written once whole, without the Server line that Beast always adds.
class BeastStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit BeastStream(StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() const { return s_->Executor(); }
  const StreamPtr& stream() const { return s_; }

  bool gatherHead = false;
  // Set once the upgrade is done: reads drive the stream's message limit.
  bool timeMessages = false;
  // Bytes of a message (or control frame) have arrived since the last one ended.
  bool inMessage = false;
  // The last message has been read whole: the message limit stops until the next bytes.
  void messageDone();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer x(*it);
      if (x.size() > 0) {
        b = x;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, BeastStream* bs, boost::asio::mutable_buffer b) {
          startRead(bs, b, IOHandler(std::move(handler)));
        },
        token, this, b);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    std::vector<boost::asio::const_buffer> v;
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer x(*it);
      total += x.size();
      if (x.size() > 0) v.push_back(x);
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> v, size_t total) {
          write(std::move(v), total, IOHandler(std::move(handler)));
        },
        token, std::move(v), total);
  }

 private:
  void write(std::vector<boost::asio::const_buffer> v, size_t total, IOHandler h);

  StreamPtr s_;
  std::string head_;
};

void beast_close_socket(BeastStream& s);
void teardown(boost::beast::role_type, BeastStream& s, ErrorCode& ec);
void asyncTeardown(BeastStream& s, WaitHandler h);
template <class Handler>
void async_teardown(boost::beast::role_type, BeastStream& s, Handler&& handler) {
  asyncTeardown(s, WaitHandler(std::forward<Handler>(handler)));
}

}  // namespace wsinternal

using WSStream = boost::beast::websocket::stream<wsinternal::BeastStream, false>;

class WSConnection final : public StreamConnection {
 public:
  WSConnection(StreamPtr s, std::string network, base::log::Logger l, int refs);

  WSStream& ws() { return ws_; }
  const StreamPtr& stream() const { return stream_; }
  Addr LocalAddr() const override { return stream_->LocalAddr(); }

 protected:
  boost::asio::awaitable<ReadResult> writeBytes(const std::string& bytes) override;
  void closeStream() override { stream_->Close(); }

 private:
  StreamPtr stream_;
  WSStream ws_;
};

// Starts the reader of a WebSocket connection (after its upgrade), which keeps no task between
// messages; false, and nothing started, when the transport's scope refuses it.
bool startWSReader(TransportWS* t, std::shared_ptr<WSConnection> c, MessageHandler handler);

}  // namespace lumek::sip

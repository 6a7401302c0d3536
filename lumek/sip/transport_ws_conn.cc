#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/log/limit.h"
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"
#include "lumek/sip/tls_internal.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/ws_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace log = base::log;

namespace wsinternal {

namespace {

asio::awaitable<ReadResult> readSome(BeastStream* bs, StreamPtr s, asio::mutable_buffer b) {
  ReadResult r;
  do {  // a TLS stream reads nothing from a part of a record: Beast wants bytes
    ErrorCode ec = co_await s->WaitRead();
    if (ec || b.size() == 0) co_return ReadResult{ec, 0};
    r = co_await s->ReadSome(std::span<char>(static_cast<char*>(b.data()), b.size()));
  } while (!std::get<0>(r) && std::get<1>(r) == 0);
  if (!std::get<0>(r) && std::get<1>(r) > 0 && bs->timeMessages && !bs->inMessage) {
    bs->inMessage = true;
    if (StreamTimers* t = s->Timers()) t->MessageStarted();
  }
  co_return r;
}

asio::awaitable<ReadResult> writeAll(StreamPtr s, std::vector<asio::const_buffer> bufs,
                                     std::unique_ptr<std::string> keep, size_t report) {
  auto [ec, n] = co_await s->Write(bufs);
  if (!ec && report != size_t(-1)) n = report;
  co_return ReadResult{ec, n};
}

// Removes the Server line of an HTTP response head.
void stripServerHeader(std::string& head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    size_t line = pos + 2;
    size_t end = head.find("\r\n", line);
    if (end == std::string::npos || end == line) return;
    std::string_view name(head.data() + line, std::min<size_t>(7, end - line));
    if (name.size() == 7 && (name[0] == 'S' || name[0] == 's') && asciiEqualFold(name, "server:")) {
      head.erase(line, end + 2 - line);
      return;
    }
    pos = end;
  }
}

}  // namespace

void BeastStream::messageDone() {
  inMessage = false;
  if (StreamTimers* t = s_->Timers()) t->MessageDone();
}

void startRead(BeastStream* bs, asio::mutable_buffer b, IOHandler h) {
  const StreamPtr& s = bs->stream();
  asio::co_spawn(s->Executor(), readSome(bs, s, b),
                 [h = std::move(h)](std::exception_ptr e, ReadResult r) mutable {
                   auto [ec, n] = r;
                   if (e) ec = asio::error::fault;
                   asio::dispatch(asio::append(std::move(h), ec, n));
                 });
}

void startWrite(const StreamPtr& s, std::vector<asio::const_buffer> v,
                std::unique_ptr<std::string> keep, size_t report, IOHandler h) {
  asio::co_spawn(s->Executor(), writeAll(s, std::move(v), std::move(keep), report),
                 [h = std::move(h)](std::exception_ptr e, ReadResult r) mutable {
                   auto [ec, n] = r;
                   if (e) ec = asio::error::fault;
                   asio::dispatch(asio::append(std::move(h), ec, n));
                 });
}

void completeLater(const StreamPtr& s, IOHandler h, size_t n) {
  asio::post(s->Executor(), [h = std::move(h), n]() mutable {
    asio::dispatch(asio::append(std::move(h), ErrorCode{}, n));
  });
}

void completeLater(const StreamPtr& s, WaitHandler h) {
  asio::post(s->Executor(), [h = std::move(h)]() mutable {
    asio::dispatch(asio::append(std::move(h), ErrorCode{}));
  });
}

void BeastStream::write(std::vector<asio::const_buffer> v, size_t total, IOHandler h) {
  if (!gatherHead) return startWrite(s_, std::move(v), nullptr, size_t(-1), std::move(h));
  for (auto& x : v) head_.append(static_cast<const char*>(x.data()), x.size());
  if (head_.find("\r\n\r\n") == std::string::npos) return completeLater(s_, std::move(h), total);
  gatherHead = false;
  stripServerHeader(head_);
  auto keep = std::make_unique<std::string>(std::move(head_));
  head_.clear();
  std::vector<asio::const_buffer> one{asio::const_buffer(keep->data(), keep->size())};
  startWrite(s_, std::move(one), std::move(keep), total, std::move(h));
}

void beast_close_socket(BeastStream& s) { s.stream()->Close(); }

void teardown(beast::role_type, BeastStream& s, ErrorCode& ec) {
  s.stream()->Close();
  ec = {};
}

void asyncTeardown(BeastStream& s, WaitHandler h) {
  s.stream()->Close();
  completeLater(s.stream(), std::move(h));
}

}  // namespace wsinternal

WSConnection::WSConnection(StreamPtr s, std::string network, base::log::Logger l, int refs)
    : StreamConnection(StreamConnection::Kind::kWS, std::move(network), std::move(l), s->Executor(),
                       s->LocalAddr(), s->RemoteAddr(), refs),
      stream_(s),
      ws_(wsinternal::BeastStream(std::move(s))) {
  ws_.read_message_max(ParseMaxMessageLength);
  ws_.auto_fragment(false);
  ws_.text(true);
}

asio::awaitable<ReadResult> WSConnection::writeBytes(const std::string& bytes) {
  auto [ec, n] =
      co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), base::use_nothrow);
  if (!ec && debugEnabled()) logSIPWrite("WS", localText(), remoteText(), bytes);
  co_return ReadResult{ec, n};
}

asio::awaitable<void> wsReadLoop(TransportWS* t, std::shared_ptr<WSConnection> c,
                                 MessageHandler handler) {
  ConnRef own = ConnRef::Adopt(c);  // the reader's reference, counted in the starting count
  const std::string& raddr = c->remoteText();
  const std::string& laddr = c->localText();
  const InboundPath in(t, std::string(c->Network()), std::move(handler));
  ErrorCode ec;
  bool failed = false;
  ReadDeadline deadline(c->strand(), t->ReadTimeout);
  for (;;) {
    beast::flat_buffer buf;
    deadline.arm(c->stream());
    auto [rec, n] = co_await c->ws().async_read(buf, base::use_nothrow);
    deadline.disarm();
    if (rec) {
      ec = rec;
      break;
    }
    c->ws().next_layer().messageDone();
    if (!c->ws().got_text()) continue;  // binary messages are discarded
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    if (!data.empty() && debugEnabled()) logSIPRead("WS", laddr, raddr, data);
    if (data.empty()) {
      ZUV_LOG_DEBUG(t->log, "Got no bytes, sleeping");
      continue;
    }
    if (allNul(data)) continue;
    std::string filtered;
    if (!in.filter(c->LocalAddr(), c->stream()->RemoteAddr(), laddr, raddr, data, filtered)) {
      failed = true;
      break;
    }
    if (data.empty()) continue;
    in.receive(data, raddr, nullptr);
  }
  if (!failed) {
    // A peer decides how its connection ends (silence, a reset): one line per connection is a
    // peer's to multiply, so the lines are bounded.
    static log::LineLimit readErrors(5, std::chrono::seconds(1));
    if (!deadline.expired() && (isClosedCode(ec) || ec == websocket::error::closed)) {
      ZUV_LOG_DEBUG(t->log, "Read connection closed", log::Err("error", errorFromCode(ec)));
    } else if (auto n = readErrors.Take(); n >= 0) {
      t->log.Error("Got TCP error",
                   {log::Err("error", deadline.expired() ? ErrReadTimeout : errorFromCode(ec)),
                    log::Suppressed(n)});
    }
  }
  ZUV_LOG_DEBUG(t->log, "Websocket read connection stopped", log::String("raddr", raddr));
  c->endWriter();
  if (t->onConnClose) t->onConnClose(*c);
  if (base::Error e = t->pool.CloseAndDelete(std::move(own), raddr)) {
    t->log.Warn("connection pool not clean cleanup", {log::Err("error", e)});
  }
  t->pool.Delete(laddr);
  c->stream()->Close();
}

}  // namespace lumek::sip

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

// waited: the stream's wait has ended already (the first read needs none).
asio::awaitable<ReadResult> readSome(BeastStream* bs, StreamPtr s, asio::mutable_buffer b,
                                     bool wait) {
  ReadResult r;
  do {  // a TLS stream reads nothing from a part of a record: Beast wants bytes
    if (wait) {
      ErrorCode ec = co_await s->WaitRead();
      if (ec || b.size() == 0) co_return ReadResult{ec, 0};
    }
    wait = true;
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

namespace {

// A read of Beast's from a stream that can be read without a wait (TLS once its handshake is
// done): the stream's wait (AsyncWaitRead), then the read, with no task; should the stream
// stop allowing it, the read runs as a task (readSome).
struct ReadOp {
  BeastStream* bs;
  StreamPtr s;
  asio::mutable_buffer b;
  IOHandler h;
};

void completeRead(std::shared_ptr<ReadOp> op, ErrorCode ec, size_t n) {
  BeastStream* bs = op->bs;
  if (!ec && n > 0 && bs->timeMessages && !bs->inMessage) {
    bs->inMessage = true;
    if (StreamTimers* t = op->s->Timers()) t->MessageStarted();
  }
  asio::dispatch(asio::append(std::move(op->h), ec, n));
}

void readStep(std::shared_ptr<ReadOp> op) {
  StreamPtr s = op->s;
  s->AsyncWaitRead([op = std::move(op)](ErrorCode ec) mutable {
    if (ec || op->b.size() == 0) return completeRead(std::move(op), ec, 0);
    std::optional<ReadResult> r =
        op->s->TryRead(std::span<char>(static_cast<char*>(op->b.data()), op->b.size()));
    if (!r) {
      const StreamPtr& s = op->s;
      asio::co_spawn(s->Executor(), readSome(op->bs, s, op->b, false),
                     [op = std::move(op)](std::exception_ptr e, ReadResult r) mutable {
                       auto [ec, n] = r;
                       if (e) ec = asio::error::fault;
                       asio::dispatch(asio::append(std::move(op->h), ec, n));
                     });
      return;
    }
    auto [rec, n] = *r;
    if (!rec && n == 0) return readStep(std::move(op));  // a part of a record: wait again
    completeRead(std::move(op), rec, n);
  });
}

}  // namespace

void startRead(BeastStream* bs, asio::mutable_buffer b, IOHandler h) {
  const StreamPtr& s = bs->stream();
  if (s->TryRead({})) {
    readStep(std::make_shared<ReadOp>(ReadOp{bs, s, b, std::move(h)}));
    return;
  }
  // A stream that only ReadSome reads (yet): its wait and its read in one task.
  asio::co_spawn(s->Executor(), readSome(bs, s, b, true),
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

namespace {

// What the reader of a WebSocket connection keeps. It is no task: between messages the
// connection holds Beast's read in progress (its state, and the stream's wait under it) and
// this record; each message's completion handles it and starts the next read.
struct WSReader {
  WSReader(TransportWS* tr, std::shared_ptr<WSConnection> conn, MessageHandler handler,
           base::TaskScope::Entry e)
      : t(tr),
        c(std::move(conn)),
        own(ConnRef::Adopt(c)),  // the reader's reference, counted in the starting count
        in(tr, std::string(c->Network()), std::move(handler)),
        deadline(c->strand(), tr->ReadTimeout),
        entry(std::move(e)) {}

  TransportWS* t;
  std::shared_ptr<WSConnection> c;
  ConnRef own;
  const InboundPath in;
  ReadDeadline deadline;
  beast::flat_buffer buf;        // the message being read; emptied and freed after each
  base::TaskScope::Entry entry;  // the transport's scope counts the reader
};

void wsEnd(std::shared_ptr<WSReader> r, ErrorCode ec, bool failed) {
  TransportWS* t = r->t;
  WSConnection* c = r->c.get();
  const std::string& raddr = c->remoteText();
  if (!failed) {
    // A peer decides how its connection ends (silence, a reset): one line per connection is a
    // peer's to multiply, so the lines are bounded.
    static log::LineLimit readErrors(5, std::chrono::seconds(1));
    if (!r->deadline.expired() && (isClosedCode(ec) || ec == websocket::error::closed)) {
      ZUV_LOG_DEBUG(t->log, "Read connection closed", log::Err("error", errorFromCode(ec)));
    } else if (auto n = readErrors.Take(); n >= 0) {
      t->log.Error("Got TCP error",
                   {log::Err("error", r->deadline.expired() ? ErrReadTimeout : errorFromCode(ec)),
                    log::Suppressed(n)});
    }
  }
  ZUV_LOG_DEBUG(t->log, "Websocket read connection stopped", log::String("raddr", raddr));
  c->endWriter();
  if (t->onConnClose) t->onConnClose(*c);
  if (base::Error e = t->pool.CloseAndDelete(std::move(r->own), raddr)) {
    t->log.Warn("connection pool not clean cleanup", {log::Err("error", e)});
  }
  t->pool.Delete(c->localText());
  c->stream()->Close();
}

void wsReadNext(std::shared_ptr<WSReader> r);

// One message read (or the read's failure), on the strand.
void wsOnMessage(std::shared_ptr<WSReader> r, ErrorCode ec) {
  r->deadline.disarm();
  if (ec) return wsEnd(std::move(r), ec, false);
  TransportWS* t = r->t;
  WSConnection* c = r->c.get();
  c->ws().next_layer().messageDone();
  if (c->ws().got_text()) {  // binary messages are discarded
    const std::string& raddr = c->remoteText();
    std::string_view data(static_cast<const char*>(r->buf.data().data()), r->buf.size());
    if (!data.empty() && debugEnabled()) logSIPRead("WS", c->localText(), raddr, data);
    if (data.empty()) {
      ZUV_LOG_DEBUG(t->log, "Got no bytes, sleeping");
    } else if (!allNul(data)) {
      std::string filtered;
      if (!r->in.filter(c->LocalAddr(), c->stream()->RemoteAddr(), c->localText(), raddr, data,
                        filtered)) {
        return wsEnd(std::move(r), ec, true);
      }
      if (!data.empty()) r->in.receive(data, raddr, nullptr);
    }
  }
  r->buf = beast::flat_buffer();
  wsReadNext(std::move(r));
}

void wsReadNext(std::shared_ptr<WSReader> r) {
  r->deadline.arm(r->c->stream());
  WSStream& ws = r->c->ws();
  beast::flat_buffer& buf = r->buf;
  ws.async_read(
      buf, [r = std::move(r)](ErrorCode ec, size_t) mutable { wsOnMessage(std::move(r), ec); });
}

}  // namespace

bool startWSReader(TransportWS* t, std::shared_ptr<WSConnection> c, MessageHandler handler) {
  base::TaskScope::Entry e = t->scope->Enter();
  if (!e) return false;
  auto r = std::make_shared<WSReader>(t, std::move(c), std::move(handler), std::move(e));
  asio::dispatch(r->c->strand(), [r = std::move(r)]() mutable { wsReadNext(std::move(r)); });
  return true;
}

}  // namespace lumek::sip

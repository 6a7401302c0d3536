#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/log/limit.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// What a peer's bytes or its way of leaving cause, one line per message or connection: bounded
// per kind, so that a flood of garbage writes a few lines a second (with the count left out).
log::LineLimit parseFailures(5, std::chrono::seconds(1));
log::LineLimit writeFailures(5, std::chrono::seconds(1));
log::LineLimit filterFailures(5, std::chrono::seconds(1));

}  // namespace

// ---- stream connections ----

StreamConnection::StreamConnection(Kind kind, std::string network, log::Logger l,
                                   asio::any_io_executor strand, const Addr& laddr,
                                   const Addr& raddr, int refs)
    : Connection(refs),
      kind_(kind),
      network_(std::move(network)),
      log_(std::move(l)),
      strand_(std::move(strand)),
      ltext_(laddr.String()),
      rtext_(raddr.String()) {}

void StreamConnection::logRef(RefEvent e, int n) const {
  const log::Logger& l = log_;
  if (kind_ == Kind::kTCP) {
    switch (e) {
      case RefEvent::kIncrement:
        ZUV_LOG_DEBUG(l, "TCP reference increment", log::String("ip", ltext_),
                      log::String("dst", rtext_), log::Int("ref", n));
        return;
      case RefEvent::kDecrement:
        ZUV_LOG_DEBUG(l, "TCP reference decrement", log::String("ip", ltext_),
                      log::String("dst", rtext_), log::Int("ref", n));
        return;
      case RefEvent::kNegative:
        l.Warn("TCP ref went negative",
               {log::String("ip", ltext_), log::String("dst", rtext_), log::Int("ref", n)});
        return;
      case RefEvent::kClosing:
        ZUV_LOG_DEBUG(l, "TCP closing", log::String("ip", ltext_), log::String("dst", rtext_),
                      log::Int("ref", 0));
        return;
      case RefEvent::kHardClose:
        ZUV_LOG_DEBUG(l, "TCP doing hard close", log::String("ip", ltext_),
                      log::String("dst", rtext_), log::Int("ref", 0));
        return;
    }
    return;
  }
  switch (e) {
    case RefEvent::kIncrement:
      ZUV_LOG_DEBUG(l, "WS reference increment", log::String("ip", rtext_), log::Int("ref", n));
      return;
    case RefEvent::kDecrement:
      ZUV_LOG_DEBUG(l, "WS reference decrement", log::String("ip", rtext_), log::Int("ref", n));
      return;
    case RefEvent::kNegative:
      l.Warn("WS ref went negative", {log::String("ip", rtext_), log::Int("ref", n)});
      return;
    case RefEvent::kClosing:
      ZUV_LOG_DEBUG(l, "WS closing", log::String("ip", rtext_), log::Int("ref", 0));
      return;
    case RefEvent::kHardClose:
      ZUV_LOG_DEBUG(l, "WS doing hard close", log::String("ip", rtext_));
      return;
  }
}

base::Error StreamConnection::Send(const Message& msg) {
  std::string buf = messageBufferPool::Get();
  msg.StringWrite(buf);
  traceMessage(true, network_, rtext_, msg);
  return sendBytes(std::move(buf));
}

base::Error StreamConnection::SendWire(const WireMessage& w, const Message* traced) {
  traceWire(network_, rtext_, w.bytes, traced);
  std::string buf = messageBufferPool::Get();
  buf.assign(w.bytes);
  return sendBytes(std::move(buf));
}

// What sends to a TLS connection may hold before they are written at once anyway.
constexpr size_t kHeldBytes = 64 << 10;

base::Error StreamConnection::sendBytes(std::string bytes) {
  bool spawn = false, overflow = false, post = false;
  {
    base::MutexLock lk(writeMu_);
    if (ended_) {
      messageBufferPool::Put(std::move(bytes));
      return base::Errorf("conn %s write err=%w", rtext_, ErrNetClosed);
    }
    if (!writing_ && deferWrites() && held_.size() + bytes.size() <= kHeldBytes) {
      // Held until the strand is free: what the work in progress sends (the answers to a
      // batch of datagrams, the messages a read carried) leaves in one write. Another
      // thread's sends go behind the held ones as well.
      if (held_.empty()) {
        held_ = std::move(bytes);
      } else {
        held_ += bytes;
        messageBufferPool::Put(std::move(bytes));
      }
      if (!flushPosted_) flushPosted_ = post = true;
    } else if (!writing_) {
      if (!held_.empty()) {
        held_ += bytes;  // over the bound: what is held goes first, with these bytes
        messageBufferPool::Put(std::move(bytes));
        bytes = std::move(held_);
        held_.clear();
      }
      auto [ec, n] = tryWrite(bytes);
      if (!ec && n == bytes.size()) {
        messageBufferPool::Put(std::move(bytes));
        return {};
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        messageBufferPool::Put(std::move(bytes));
        return base::Errorf("conn %s write err=%w", rtext_, errorFromCode(ec));
      }
      if (n > 0) bytes.erase(0, n);
    }
    if (post || !held_.empty()) {
      // held above (and written by the flush already on its way)
    } else if (queued_ + bytes.size() > maxPendingWriteBytes) {
      overflow = ended_ = true;
      messageBufferPool::Put(std::move(bytes));
      queue_.reset();
      queued_ = 0;
    } else {
      queueLocked(std::move(bytes), spawn);
    }
  }
  if (post) {
    asio::post(strand_, [self = shared_from_this()] { self->flushHeld(); });
    return {};
  }
  if (overflow) {
    if (auto n = writeFailures.Take(); n >= 0) {
      log_.Warn("write queue full, closing connection",
                {log::String("raddr", rtext_), log::Int("limit", int64_t(maxPendingWriteBytes)),
                 log::Suppressed(n)});
    }
    (void)Close();
    return base::Errorf("conn %s write err=%w", rtext_, ErrWriteQueueFull);
  }
  if (spawn) base::Spawn(strand_, writer(shared_from_this()));
  return {};
}

void StreamConnection::queueLocked(std::string bytes, bool& spawn) {
  queued_ += bytes.size();
  if (!queue_) queue_ = std::make_unique<std::deque<std::string>>();
  queue_->push_back(std::move(bytes));
  if (!writing_) writing_ = spawn = true;
}

void StreamConnection::flushHeld() {
  bool spawn = false;
  ErrorCode failed;
  {
    base::MutexLock lk(writeMu_);
    flushPosted_ = false;
    if (held_.empty()) return;
    std::string bytes = std::move(held_);
    held_.clear();
    if (ended_) {
      messageBufferPool::Put(std::move(bytes));
      return;
    }
    if (!writing_) {
      auto [ec, n] = tryWrite(bytes);
      if (!ec && n == bytes.size()) {
        messageBufferPool::Put(std::move(bytes));
        return;
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        failed = ec;
        ended_ = true;
        queue_.reset();
        queued_ = 0;
        messageBufferPool::Put(std::move(bytes));
      } else if (n > 0) {
        bytes.erase(0, n);
      }
    }
    if (!failed) queueLocked(std::move(bytes), spawn);
  }
  if (failed) {
    // As the writer does when a write fails (the sends have returned already).
    if (auto n = writeFailures.Take(); n >= 0) {
      log_.Warn("write failed, closing connection",
                {log::String("raddr", rtext_), log::Err("error", errorFromCode(failed)),
                 log::Suppressed(n)});
    }
    (void)Close();
    return;
  }
  if (spawn) base::Spawn(strand_, writer(shared_from_this()));
}

// The most bytes of queued messages that one write of a byte stream takes together.
constexpr size_t kCoalesceBytes = 256 << 10;

asio::awaitable<void> StreamConnection::writer(std::shared_ptr<StreamConnection> self) {
  const bool coalesce = coalesceWrites();
  for (;;) {
    std::string bytes;
    {
      base::MutexLock lk(writeMu_);
      if (!queue_ || queue_->empty() || ended_) {
        writing_ = false;
        queue_.reset();
        queued_ = 0;
        break;
      }
      bytes = std::move(queue_->front());
      queue_->pop_front();
      // Behind a slow reader the queue holds many messages: one write takes them all, so
      // that draining keeps up with the senders (one write per message fell behind a busy
      // connection, whose queue then overflowed).
      while (coalesce && !queue_->empty() &&
             bytes.size() + queue_->front().size() <= kCoalesceBytes) {
        bytes += queue_->front();
        messageBufferPool::Put(std::move(queue_->front()));
        queue_->pop_front();
      }
      queued_ -= bytes.size();
    }
    // The write's deadline: a peer that takes nothing (a full window) loses the connection.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), writeTimeout);
    std::weak_ptr<StreamConnection> w = self;
    auto stop = base::AfterFunc(ctx, [w] {
      if (auto c = w.lock()) c->closeStream();
    });
    auto [ec, n] = co_await writeBytes(bytes);
    const bool timedOut = !stop();  // the function ran: only the deadline ends ctx here
    messageBufferPool::Put(std::move(bytes));
    if (ec || timedOut) {
      if (auto n = writeFailures.Take(); n >= 0) {
        log_.Warn("write failed, closing connection",
                  {log::String("raddr", rtext_),
                   log::Err("error", timedOut ? base::ErrDeadlineExceeded : errorFromCode(ec)),
                   log::Suppressed(n)});
      }
      {
        base::MutexLock lk(writeMu_);
        ended_ = true;
        writing_ = false;
        queue_.reset();
        queued_ = 0;
      }
      (void)Close();
      break;
    }
  }
}

void StreamConnection::endWriter() {
  base::MutexLock lk(writeMu_);
  ended_ = true;
  // A write in progress completes by itself once the socket is closed.
}

// ---- the inbound path ----

bool InboundPath::filter(const Addr& laddr, const Addr& raddr, const std::string& ltext,
                         const std::string& rtext, std::string_view& data,
                         std::string& keep) const {
  if (!t_->readFilter) return true;
  auto r = t_->readFilter(TransportReadProps{network_, laddr, raddr}, data);
  if (!r) {
    if (auto n = filterFailures.Take(); n >= 0) {
      t_->log.Error("Read filter error", {log::String("laddr", ltext), log::String("raddr", rtext),
                                          log::Err("error", r.error()), log::Suppressed(n)});
    }
    return false;
  }
  keep = std::move(*r);
  data = keep;
  return true;
}

void InboundPath::deliver(std::shared_ptr<Message> m, const std::string& src) const {
  m->SetTransport(network_);
  m->SetSource(src);
  if (handler_) handler_(std::move(m));
}

std::shared_ptr<Message> InboundPath::parse(std::string_view data, bool* pong) const {
  if (data.size() <= 4 && onlyCRLF(data)) {
    ZUV_LOG_DEBUG(t_->log, "Keep alive CRLF received");
    if (pong) *pong = data.size() == 4;
    return nullptr;
  }
  auto m = t_->parser->ParseSIP(data);
  if (!m) {
    if (auto n = parseFailures.Take(); n >= 0) {
      t_->log.Error("failed to parse",
                    {log::String("data", data), log::Err("error", m.error()), log::Suppressed(n)});
    }
    return nullptr;
  }
  return std::move(*m);
}

void InboundPath::receive(std::string_view data, const std::string& src, bool* pong) const {
  if (auto m = parse(data, pong)) deliver(std::move(m), src);
}

InboundPath::StreamReceiveResult InboundPath::receiveStream(ParserStream& parser,
                                                            std::string_view data,
                                                            const std::string& src) const {
  StreamReceiveResult out;
  if (data.size() <= 4 && onlyCRLF(data) && parser.Buffer().empty()) {
    ZUV_LOG_DEBUG(t_->log, "Keep alive CRLF received");
    out.pong = data.size() == 4;
    out.idle = true;
    return out;
  }
  StreamResult r = parser.Feed(
      data, [&](std::shared_ptr<Message> m) { deliver(std::move(m), src); },
      [&](const base::Error& err) {
        if (auto n = parseFailures.Take(); n >= 0) {
          t_->log.Error("failed to parse",
                        {log::Err("error", err), log::String("data", data), log::Suppressed(n)});
        }
        if (base::Is(err, ErrMessageTooLarge)) out.fatal = true;
      });
  if (r.Status == StreamStatus::FramingLost) {
    // Where the next message starts is unknown: the connection cannot be read on.
    if (auto n = parseFailures.Take(); n >= 0) {
      t_->log.Error("failed to parse",
                    {log::Err("error", r.Err), log::String("data", data), log::Suppressed(n)});
    }
    out.fatal = true;
  } else if (r.Status == StreamStatus::Idle) {
    out.idle = true;
    parser.Close();  // an idle connection keeps no buffer
  }
  return out;
}

bool allNul(std::string_view b) {
  for (char c : b) {
    if (c != '\0') return false;
  }
  return true;
}

bool onlyCRLF(std::string_view b) {
  for (char c : b) {
    if (c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace lumek::sip

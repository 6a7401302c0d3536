#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "lumek/sip/message.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

// ---- reference counts ----

int refCount::ref(const log::Logger& l, const std::string& laddr, const std::string& raddr,
                  int delta) {
  int n;
  {
    std::lock_guard lk(mu_);
    refs_ += delta;
    n = refs_;
  }
  if (kind_ == Kind::kTCP) {
    l.Debug("TCP reference increment",
            {log::String("ip", laddr), log::String("dst", raddr), log::Int("ref", n)});
  } else {
    l.Debug("WS reference increment", {log::String("ip", raddr), log::Int("ref", n)});
  }
  return n;
}

refCount::Down refCount::tryClose(const log::Logger& l, const std::string& laddr,
                                  const std::string& raddr) {
  int n;
  {
    std::lock_guard lk(mu_);
    refs_--;
    n = refs_;
  }
  const bool tcp = kind_ == Kind::kTCP;
  if (tcp) {
    l.Debug("TCP reference decrement",
            {log::String("ip", laddr), log::String("dst", raddr), log::Int("ref", n)});
  } else {
    l.Debug("WS reference decrement", {log::String("ip", raddr), log::Int("ref", n)});
  }
  if (n < 0) {
    if (tcp) {
      l.Warn("TCP ref went negative",
             {log::String("ip", laddr), log::String("dst", raddr), log::Int("ref", n)});
    } else {
      l.Warn("WS ref went negative", {log::String("ip", raddr), log::Int("ref", n)});
    }
    return {0, false};
  }
  if (n == 0) {
    if (tcp) {
      l.Debug("TCP closing",
              {log::String("ip", laddr), log::String("dst", raddr), log::Int("ref", 0)});
    } else {
      l.Debug("WS closing", {log::String("ip", raddr), log::Int("ref", 0)});
    }
    return {0, true};
  }
  return {n, false};
}

void refCount::hardClose(const log::Logger& l, const std::string& laddr, const std::string& raddr) {
  {
    std::lock_guard lk(mu_);
    refs_ = 0;
  }
  if (kind_ == Kind::kTCP) {
    l.Debug("TCP doing hard close",
            {log::String("ip", laddr), log::String("dst", raddr), log::Int("ref", 0)});
  } else {
    l.Debug("WS doing hard close", {log::String("ip", raddr)});
  }
}

// ---- stream connections ----

streamConnection::streamConnection(refCount::Kind kind, std::string network, log::Logger l,
                                   asio::any_io_executor strand, Addr laddr, Addr raddr, int refs)
    : refs_(kind, refs),
      network_(std::move(network)),
      log_(std::move(l)),
      strand_(std::move(strand)),
      laddr_(std::move(laddr)),
      raddr_(std::move(raddr)),
      ltext_(laddr_.String()),
      rtext_(raddr_.String()) {}

base::Error streamConnection::Close() {
  refs_.hardClose(log_, ltext_, rtext_);
  closeStream();
  return {};
}

Connection::TryCloseResult streamConnection::TryClose() {
  auto d = refs_.tryClose(log_, ltext_, rtext_);
  if (d.close) closeStream();
  return {d.refs, {}};
}

void completeWrite(const asio::any_io_executor& strand, streamConnection::WriteHandler h,
                   ErrorCode ec, size_t n) {
  // Deferred on the connection's strand first, so a waiter on that strand is never resumed
  // inside the writer; then on the waiter's own executor.
  asio::post(strand, [h = std::move(h), ec, n]() mutable {
    asio::dispatch(asio::append(std::move(h), ec, n));
  });
}

asio::awaitable<ReadResult> streamConnection::submit(std::string bytes) {
  auto self = shared_from_this();
  auto [ec, n] =
      co_await asio::async_initiate<decltype(base::use_nothrow), void(ErrorCode, size_t)>(
          [self](auto handler, std::string b) {
            asio::dispatch(self->strand_, [self, b = std::move(b),
                                           h = WriteHandler(std::move(handler))]() mutable {
              self->enqueue(Item{std::move(b), std::move(h)});
            });
          },
          base::use_nothrow, std::move(bytes));
  co_return ReadResult{ec, n};
}

void streamConnection::enqueue(Item it) {
  if (ended_) {
    messageBufferPool::Put(std::move(it.bytes));
    completeWrite(strand_, std::move(it.h), asio::error::operation_aborted, 0);
    return;
  }
  queue_.push_back(std::move(it));
  if (!writing_) {
    writing_ = true;
    base::Spawn(strand_, writer());
  }
}

asio::awaitable<void> streamConnection::writer() {
  auto self = shared_from_this();
  while (!queue_.empty()) {
    auto [ec, n] = co_await writeBytes(queue_.front().bytes);
    Item it = std::move(queue_.front());
    queue_.pop_front();
    messageBufferPool::Put(std::move(it.bytes));
    completeWrite(strand_, std::move(it.h), ec, n);
  }
  writing_ = false;
}

void streamConnection::endWriter() {
  ended_ = true;
  // The write in progress completes by itself once the socket is closed; the queued ones
  // behind it fail there too.
}

asio::awaitable<base::Error> streamConnection::WriteMsg(const Message& msg) {
  std::string buf = messageBufferPool::Get();
  msg.StringWrite(buf);
  const size_t size = buf.size();
  traceMessage(true, network_, rtext_, msg);
  auto [ec, n] = co_await submit(std::move(buf));
  if (ec) co_return base::Errorf("conn %s write err=%w", rtext_, errorFromCode(ec));
  if (n == 0) co_return base::Error::New("wrote 0 bytes");
  if (n < size) co_return base::Error::New("fail to write full message");
  co_return base::Error();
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

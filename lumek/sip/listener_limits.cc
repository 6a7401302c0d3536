/*
 * Closes accepted streams that stall in their set-up, stay silent from the start or leave a
 * message half sent. NewLimitedStream wraps a stream in a decorator that forwards the I/O and
 * watches it: reads record the first byte, and the owner reports upgrades and messages through
 * Timers(). Those reports set flags from which next() works out the earliest deadline; rearm()
 * sets the timer for it, and fired() either closes the stream or arms again. The process-wide
 * defaults sit behind a mutex of their own.
 */
#include "lumek/sip/listener_limits.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "base/async/await.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/netconn_internal.h"
#include "lumek/sip/tls_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

base::Mutex defaultsMu;
StreamLimits defaults GUARDED_BY(defaultsMu) = kDefaultStreamLimits;

// One timer per stream, armed lazily: it is set for the earliest deadline in force and, when
// a later deadline replaces that one (a new message), it is left alone; on firing it checks
// what is due and re-arms for what remains. So a connection costs one timer wake-up per
// limit period, not a timer re-arm per message. Everything but Close runs on the stream's
// strand.
class LimitedStream final : public Stream,
                            public StreamTimers,
                            public std::enable_shared_from_this<LimitedStream> {
 public:
  // inner_ is declared before timer_, so it is already initialised when timer_ takes its executor
  // from it; the order of the members matters.
  LimitedStream(StreamPtr inner, const StreamLimits& lim)
      : inner_(std::move(inner)), lim_(lim), accepted_(Clock::now()), timer_(inner_->Executor()) {}

  // Arms the first deadline, on the stream's strand.
  void start() {
    // Posted, since the caller may be running off the strand; the captured shared_ptr keeps the
    // stream alive until then. The constructor could not do this: shared_from_this needs an owning
    // shared_ptr first.
    asio::post(inner_->Executor(), [self = shared_from_this()] { self->rearm(); });
  }

  const asio::any_io_executor& Executor() const override { return inner_->Executor(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::awaitable<ErrorCode> WaitRead() override { return inner_->WaitRead(); }
  void AsyncWaitRead(WaitHandler h) override { inner_->AsyncWaitRead(std::move(h)); }
  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    if (heard_) return inner_->ReadSome(buf);  // no frame of our own once bytes have come
    return readFirst(buf);
  }
  std::optional<ReadResult> TryRead(std::span<char> buf) override {
    auto r = inner_->TryRead(buf);
    if (r && std::get<1>(*r) > 0) heard_ = true;
    return r;
  }
  asio::awaitable<ReadResult> Write(std::span<const asio::const_buffer> bufs) override {
    return inner_->Write(bufs);
  }
  void Close() override {
    // Close may come from any thread, so it leaves the timer alone; a wait still pending finds
    // closed_ set, or the stream gone, and does nothing.
    closed_ = true;
    inner_->Close();
  }
  ReadResult TryWrite(std::string_view bytes) override { return inner_->TryWrite(bytes); }
  bool IsTLS() const override { return inner_->IsTLS(); }
  bool HandshakeComplete() const override { return inner_->HandshakeComplete(); }
  StreamTimers* Timers() override { return this; }

  void UpgradeStarted() override {
    upgrading_ = true;
    // With the default limits a plain TCP stream has its timer at 30 s for Silent; the upgrade
    // brings in the Handshake deadline, 10 s after accept, so the timer has to move forward.
    rearm();
  }
  void UpgradeDone() override { upgrading_ = false; }
  void MessageStarted() override {
    // inMessage_ stays false while the limit is off, which is why next() can use lim_.Message
    // without checking it.
    if (inMessage_ || lim_.Message <= lim_.Message.zero()) return;
    inMessage_ = true;
    messageStart_ = Clock::now();
    rearm();
  }
  void MessageDone() override { inMessage_ = false; }

 private:
  enum class Due { kNone, kHandshake, kSilent, kMessage };

  asio::awaitable<ReadResult> readFirst(std::span<char> buf) {
    auto r = co_await inner_->ReadSome(buf);
    if (std::get<1>(r) > 0) heard_ = true;
    co_return r;
  }

  bool setUp() const { return !upgrading_ && (!inner_->IsTLS() || inner_->HandshakeComplete()); }

  // The earliest deadline in force and which limit it is.
  std::pair<Due, Clock::time_point> next() const {
    std::pair<Due, Clock::time_point> best{Due::kNone, Clock::time_point::max()};
    auto consider = [&](Due d, Clock::time_point at) {
      if (at < best.second) best = {d, at};
    };
    if (lim_.Handshake > lim_.Handshake.zero() && !setUp()) {
      consider(Due::kHandshake, accepted_ + lim_.Handshake);
    }
    if (lim_.Silent > lim_.Silent.zero() && !heard_)
      consider(Due::kSilent, accepted_ + lim_.Silent);
    if (inMessage_) consider(Due::kMessage, messageStart_ + lim_.Message);
    return best;
  }

  void rearm() {
    auto [due, at] = next();
    if (due == Due::kNone || closed_) return;
    // A message started at 0 s sets the timer for 30 s. If it ends and another starts at 5 s, due
    // at 35 s, the timer stays at 30 s and fired() then arms it for 35 s.
    if (armed_ && armedAt_ <= at) return;  // fires first; re-arms then
    armed_ = true;
    armedAt_ = at;
    const uint64_t gen = ++gen_;
    timer_.expires_at(at);
    // The weak pointer keeps a pending wait from holding a dropped stream in memory until the
    // deadline.
    timer_.async_wait([w = weak_from_this(), gen](ErrorCode ec) {
      if (auto self = w.lock()) self->fired(gen, ec);
    });
  }

  void fired(uint64_t gen, ErrorCode ec) {
    // expires_at cancels the previous wait, but its handler still runs, even with success if it
    // was already queued; without this check it would clear armed_ under the new wait.
    if (gen != gen_) return;  // replaced by an earlier deadline
    armed_ = false;
    if (ec || closed_) return;
    auto [due, at] = next();
    if (due != Due::kNone && at <= Clock::now()) {
      expire(due);
      return;
    }
    rearm();
  }

  void expire(Due due) {
    const char* what = due == Due::kHandshake ? "handshake"
                       : due == Due::kSilent  ? "silent"
                                              : "message";
    auto limit = due == Due::kHandshake ? lim_.Handshake
                 : due == Due::kSilent  ? lim_.Silent
                                        : lim_.Message;
    log::Logger l = log::Default();
    ZUV_LOG_DEBUG(l, "Closing stream past its time limit", log::String("caller", "StreamLimits"),
                  log::String("limit", what), log::Duration("after", limit),
                  log::String("raddr", inner_->RemoteAddr().String()));
    Close();
  }

  StreamPtr inner_;
  const StreamLimits lim_;
  const Clock::time_point accepted_;
  asio::steady_timer timer_;
  std::atomic<bool> closed_{false};
  // On the strand only:
  bool heard_ = false;
  bool upgrading_ = false;
  bool inMessage_ = false;
  Clock::time_point messageStart_{};
  bool armed_ = false;
  Clock::time_point armedAt_{};
  uint64_t gen_ = 0;
};

}  // namespace

StreamLimits DefaultStreamLimits() {
  base::MutexLock lk(defaultsMu);
  return defaults;
}

void SetDefaultStreamLimits(const StreamLimits& l) {
  base::MutexLock lk(defaultsMu);
  defaults = l;
}

StreamPtr NewLimitedStream(StreamPtr inner, const StreamLimits& lim) {
  if (lim.Off()) return inner;
  auto s = std::make_shared<LimitedStream>(std::move(inner), lim);
  s->start();
  return s;
}

// Fails, changing nothing, when tcpListenerOf finds no TCPListener behind l.
base::Error SetStreamLimits(const StreamListenerPtr& l, const StreamLimits& lim) {
  std::shared_ptr<TCPListener> tcp = tcpListenerOf(l);
  if (!tcp) return base::Error::New("stream limits: not a listener of the SIP stack");
  tcp->setLimits(lim);
  return {};
}

}  // namespace lumek::sip

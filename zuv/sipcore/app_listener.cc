// The app listeners' wrappers: the shared cap, the handshake and idle timers, the quiet end of
// a failed TLS handshake, the WSS upgrade head read ahead; and the PBX-side per-source cap.

#include <boost/asio/error.hpp>
#include <cstring>
#include <memory>

#include "base/log/limit.h"
#include "base/netip/netip.h"
#include "lumek/sip/addr.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore::internal {

namespace asio = boost::asio;
namespace log = base::log;
using sip::ErrorCode;
using sip::ReadResult;
using sip::StreamPtr;

// Allows one event per key in each period, by the time of the last allowed one. Once maxKeys_ keys
// are held, a new key gets in only if an expired one can be dropped, which bounds the map.
bool WarnLimiter::Allow(const std::string& key) {
  clock::Time now = clk_->Now();
  base::MutexLock lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    // The stored time is left alone on refusal, so steady events still get through once a period.
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= period_; });
    if (last_.size() >= maxKeys_) return false;
  }
  last_.emplace(key, now);
  return true;
}

std::string sourcePrefix(std::string_view host) {
  auto ip = base::netip::ParseAddr(host);
  if (!ip) return std::string(host);
  base::netip::Addr a = ip->Unmap();
  if (a.Is4()) return a.String();
  return base::netip::PrefixFrom(a, 64).Masked().String();
}

namespace {

// Forwards everything to inner; the wrappers override what they change.
class ForwardingStream : public sip::Stream {
 public:
  // AsyncWaitRead, TryRead and ReadUpgradeHead are not forwarded here, so a wrapper that does not
  // override them gets the versions of sip::Stream.
  explicit ForwardingStream(StreamPtr inner) : inner_(std::move(inner)) {}
  const asio::any_io_executor& Executor() const override { return inner_->Executor(); }
  sip::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  sip::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::awaitable<ErrorCode> WaitRead() override { return inner_->WaitRead(); }
  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<ReadResult> Write(std::span<const asio::const_buffer> bufs) override {
    return inner_->Write(bufs);
  }
  void Close() override { inner_->Close(); }
  ReadResult TryWrite(std::string_view bytes) override { return inner_->TryWrite(bytes); }
  bool IsTLS() const override { return inner_->IsTLS(); }
  bool HandshakeComplete() const override { return inner_->HandshakeComplete(); }
  sip::StreamTimers* Timers() override { return inner_->Timers(); }

 protected:
  StreamPtr inner_;
};

// One admitted app connection.
class AppConn final : public ForwardingStream, public std::enable_shared_from_this<AppConn> {
 public:
  // Accept has already added this connection to own and to sh->all->open; from here on account()
  // is what takes it off both.
  AppConn(StreamPtr inner, std::shared_ptr<const AppListenerShared> sh,
          std::shared_ptr<std::atomic<int64_t>> own)
      : ForwardingStream(std::move(inner)), sh_(std::move(sh)), own_(std::move(own)) {}
  ~AppConn() override { account(); }

  // Must be called once a shared_ptr owns the object, since weak_from_this gives an empty pointer
  // inside the constructor. The timer holds only a weak pointer and so does not keep the
  // connection alive.
  void startHandshakeTimer() {
    std::weak_ptr<AppConn> w = weak_from_this();
    base::MutexLock lk(mu_);
    if (closed_) return;
    handshake_ = sh_->clock->AfterFunc(sh_->lim.Handshake, [w] {
      if (auto c = w.lock()) c->Close();
    });
  }

  // Its WaitRead is the inner stream's, so the reader's task-free wait is too.
  void AsyncWaitRead(WaitHandler h) override { inner_->AsyncWaitRead(std::move(h)); }

  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await inner_->ReadSome(buf);
    if (n > 0) received();
    // The reader sees a failed handshake as a plain end of stream; the real error goes only to the
    // log line. The byte count is passed on unchanged.
    if (ec && handshakeFailed(ec)) ec = asio::error::eof;
    co_return ReadResult{ec, n};
  }
  std::optional<ReadResult> TryRead(std::span<char> buf) override {
    auto r = inner_->TryRead(buf);
    if (!r) return r;
    auto& [ec, n] = *r;
    if (n > 0) received();
    if (ec && handshakeFailed(ec)) ec = asio::error::eof;
    return r;
  }

  void Close() override {
    inner_->Close();
    account();
  }

 private:
  // The first bytes end the handshake phase and start the idle timer; later bytes restart it. With
  // Idle at zero no idle timer is ever made, so idle_ stays null and the last branch does nothing.
  void received() {
    base::MutexLock lk(mu_);
    if (closed_) return;
    const auto idle = sh_->lim.Idle;
    std::weak_ptr<AppConn> w = weak_from_this();
    auto closer = [w] {
      if (auto c = w.lock()) c->Close();
    };
    if (!started_) {
      started_ = true;
      if (handshake_) handshake_->Stop();
      if (idle > idle.zero()) idle_ = sh_->clock->AfterFunc(idle, closer);
      return;
    }
    if (idle_) {
      idle_->Stop();
      idle_ = sh_->clock->AfterFunc(idle, closer);
    }
  }

  bool handshakeFailed(const ErrorCode& ec) {
    // A plain stream, an ordinary close and an error after the handshake keep their own code and
    // are not logged here.
    if (!inner_->IsTLS() || sip::isClosedCode(ec) || inner_->HandshakeComplete()) return false;
    std::string remote = inner_->RemoteAddr().String();
    auto hp = sip::ParseAddr(remote);
    std::string key = sourcePrefix(hp ? hp->Host : remote);
    // One line per source in 10 minutes, and a few a second in all: sources are as many as a
    // peer has addresses.
    static log::LineLimit all(5, std::chrono::seconds(1));
    // The result tells the caller to report eof, so it is true even when no line is written. The
    // source is asked about first, so one that is held back uses none of the allowance shared by
    // all connections.
    if (!sh_->handshakeWarn->Allow(key)) return true;
    if (auto n = all.Take(); n >= 0) {
      sh_->log.Warn(
          "app TLS handshake failed",
          {log::String("remote", remote), log::Err(sip::errorFromCode(ec)), log::Suppressed(n)});
    }
    return true;
  }

  // The close accounting, once.
  void account() {
    std::shared_ptr<clock::Timer> h, i;
    {
      base::MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
      h = std::move(handshake_);
      i = std::move(idle_);
    }
    if (h) h->Stop();
    if (i) i->Stop();
    own_->fetch_sub(1);
    sh_->all->open.fetch_sub(1);
  }

  std::shared_ptr<const AppListenerShared> sh_;
  std::shared_ptr<std::atomic<int64_t>> own_;
  base::Mutex mu_;
  std::shared_ptr<clock::Timer> handshake_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  std::shared_ptr<clock::Timer> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A WSS connection whose upgrade head is read ahead, then replayed.
class UpgradeConn final : public ForwardingStream,
                          public std::enable_shared_from_this<UpgradeConn> {
 public:
  using ForwardingStream::ForwardingStream;
  ~UpgradeConn() override {
    if (timer_) timer_->Stop();
  }

  // The timer closes the inner stream and does not set failed_. readAhead learns of it from a
  // failed wait or read, or from Stop returning false.
  void startTimer(clock::Clock& clk, clock::Duration d) {
    StreamPtr inner = inner_;
    std::weak_ptr<sip::Stream> w = inner;
    timer_ = clk.AfterFunc(d, [w] {
      if (auto s = w.lock()) s->Close();
    });
  }

  asio::awaitable<ErrorCode> WaitRead() override {
    // Bytes held for replay, or a failure, are ready at once: waiting on the inner stream could
    // block although ReadSome has something to report.
    if (pos_ < replay_.size() || failed_) co_return ErrorCode{};
    co_return co_await inner_->WaitRead();
  }

  // Returns an empty string on failure. Call it before ReadSome: HeadSize counts from the start of
  // replay_, which ReadSome moves through and then empties.
  asio::awaitable<std::optional<std::string>> ReadUpgradeHead() override {
    if (!co_await readAhead()) co_return std::string();
    std::string head = replay_.substr(0, head_.HeadSize());
    replay_.erase(0, head_.HeadSize());
    co_return head;
  }

  // Once the head has been read and what followed it handed over, reads are the inner
  // stream's, and so are the wait without a task and the read without a wait.
  void AsyncWaitRead(WaitHandler h) override {
    // Bytes read ahead have already left the inner stream, so a wait on it would not notice them.
    if (!ready_ || failed_ || pos_ < replay_.size())
      return sip::Stream::AsyncWaitRead(std::move(h));
    inner_->AsyncWaitRead(std::move(h));
  }
  std::optional<ReadResult> TryRead(std::span<char> buf) override {
    // Reading from the inner stream now would overtake the bytes still to be replayed.
    if (!ready_ || failed_ || pos_ < replay_.size()) return std::nullopt;
    return inner_->TryRead(buf);
  }

  asio::awaitable<ReadResult> ReadSome(std::span<char> buf) override {
    if (!co_await readAhead()) co_return ReadResult{asio::error::eof, 0};
    if (pos_ < replay_.size()) {
      // A small buffer takes several reads: 10 held bytes into a buffer of 4 come out as 4, 4 and
      // 2.
      size_t n = std::min(buf.size(), replay_.size() - pos_);
      std::memcpy(buf.data(), replay_.data() + pos_, n);
      pos_ += n;
      // Swapping with an empty string gives the memory back, which clear() need not do. From then
      // on reads go straight to the inner stream.
      if (pos_ == replay_.size()) std::string().swap(replay_), pos_ = 0;
      co_return ReadResult{ErrorCode{}, n};
    }
    co_return co_await inner_->ReadSome(buf);
  }

 private:
  // Reads until the upgrade head is complete (once); false when it failed. A read buffer is
  // taken only once bytes are there: a client that stalls holds what it has sent and no more.
  asio::awaitable<bool> readAhead() {
    if (failed_) co_return false;
    if (ready_) co_return true;
    constexpr size_t kRead = 4096;
    for (;;) {
      if (auto wec = co_await inner_->WaitRead()) {
        fail();
        co_return false;
      }
      auto tmp = std::make_unique_for_overwrite<char[]>(kRead);
      auto [ec, n] = co_await inner_->ReadSome(std::span<char>(tmp.get(), kRead));
      // An error that comes with bytes does not end the loop yet, as those bytes may complete the
      // head.
      if (ec && n == 0) {
        fail();
        co_return false;
      }
      auto st = head_.Feed(std::string_view(tmp.get(), n));
      if (st == UpgradeHeadReader::Status::TooLarge) {
        fail();
        co_return false;
      }
      if (st == UpgradeHeadReader::Status::Done) break;
    }
    // A head complete after the time ran out is refused too.
    if (timer_ && !timer_->Stop()) {
      fail();
      co_return false;
    }
    ready_ = true;
    // Holds the head and whatever arrived behind it in the same read, so nothing the client sent
    // early is lost.
    replay_ = head_.Bytes();
    co_return true;
  }

  // Final: later reads return eof at once, without touching the inner stream.
  void fail() {
    failed_ = true;
    if (timer_) timer_->Stop();
    inner_->Close();
  }

  UpgradeHeadReader head_;
  std::shared_ptr<clock::Timer> timer_;
  bool ready_ = false;
  bool failed_ = false;
  std::string replay_;
  size_t pos_ = 0;
};

}  // namespace

asio::awaitable<base::Result<StreamPtr>> AppListener::Accept() {
  for (;;) {
    auto s = co_await inner_->Accept();
    if (!s) co_return base::Unexpected(s.error());
    // Counting first and comparing after keeps two simultaneous accepts from both taking the last
    // place. With MaxConns at 100 and 100 open, the new count is 101, so the connection is
    // uncounted, closed and the loop goes on; the caller sees only admitted ones.
    if (sh_->all->open.fetch_add(1) + 1 > sh_->lim.MaxConns) {
      sh_->all->open.fetch_sub(1);
      sh_->all->refused.fetch_add(1);
      (*s)->Close();
      continue;
    }
    open_->fetch_add(1);
    auto c = std::make_shared<AppConn>(std::move(*s), sh_, open_);
    c->startHandshakeTimer();
    co_return StreamPtr(std::move(c));
  }
}

asio::awaitable<base::Result<StreamPtr>> UpgradeAhead::Accept() {
  auto s = co_await inner_->Accept();
  if (!s) co_return base::Unexpected(s.error());
  auto c = std::make_shared<UpgradeConn>(std::move(*s));
  // The time runs from accept, but the head is read only when the connection is first used, so a
  // slow client does not hold up the next accept.
  c->startTimer(*clk_, handshake_);
  co_return StreamPtr(std::move(c));
}

// Can be fed pieces cut anywhere. After Done or TooLarge the status no longer changes and further
// bytes are only stored.
UpgradeHeadReader::Status UpgradeHeadReader::Feed(std::string_view bytes) {
  if (st_ != Status::More) {
    buf_.append(bytes);
    return st_;
  }
  // Earlier bytes after lineStart_ are known to hold no newline, so the search begins at the new
  // ones.
  size_t scan = buf_.size();
  buf_.append(bytes);
  constexpr size_t kLine = 4096, kHead = 8192;
  for (;;) {
    size_t lf = buf_.find('\n', scan);
    if (lf == std::string::npos) {
      // A line that cannot end within the reader's buffer.
      if (buf_.size() - lineStart_ >= kLine) st_ = Status::TooLarge;
      return st_;
    }
    size_t len = lf + 1 - lineStart_;
    // Both lengths include the newline. A line of 4096 bytes passes and one of 4097 does not; an
    // unfinished line is given up at 4096, as its newline would exceed the limit. The whole head,
    // blank line included, may take 8192.
    if (len > kLine || lf + 1 > kHead) {
      st_ = Status::TooLarge;
      return st_;
    }
    std::string_view line(buf_.data() + lineStart_, len);
    lineStart_ = lf + 1;
    scan = lineStart_;
    // The blank line ends the head, with or without a carriage return. Bytes after it stay in buf_
    // past headEnd_.
    if (line == "\r\n" || line == "\n") {
      headEnd_ = lineStart_;
      st_ = Status::Done;
      return st_;
    }
  }
}

// Reads the head from text that is already complete: a missing blank line is an error here, not a
// reason to wait. What follows the head is dropped.
base::Result<std::string> readUpgradeRequest(std::string_view text) {
  UpgradeHeadReader r;
  switch (r.Feed(text)) {
    case UpgradeHeadReader::Status::Done:
      return r.Bytes().substr(0, r.HeadSize());
    case UpgradeHeadReader::Status::TooLarge:
      return base::Unexpected(ErrUpgradeTooLarge);
    case UpgradeHeadReader::Status::More:
      break;
  }
  return base::Unexpected(base::Error::New("unexpected EOF"));
}

// ---- the PBX-side source cap ----

struct SourceCapListener::Table {
  base::Mutex mu;
  std::unordered_map<std::string, int> open GUARDED_BY(mu);
  int perSource = 0;

  // Counts one connection for the key, or returns false when the source is at its cap. Each true
  // must be matched by one give().
  bool take(const std::string& key) {
    base::MutexLock lk(mu);
    int& n = open[key];
    if (n >= perSource) {
      // Indexing has just inserted the key with 0. With a cap of 0 that entry would stay behind
      // after each refusal.
      if (n == 0) open.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  void give(const std::string& key) {
    base::MutexLock lk(mu);
    auto it = open.find(key);
    // Dropping the entry at zero keeps the map to sources that have a connection open.
    if (it != open.end() && --it->second <= 0) open.erase(it);
  }
};

namespace {

class SourceConn final : public ForwardingStream {
 public:
  SourceConn(StreamPtr inner, std::shared_ptr<SourceCapListener::Table> t, std::string key)
      : ForwardingStream(std::move(inner)), t_(std::move(t)), key_(std::move(key)) {}
  ~SourceConn() override { give(); }
  void Close() override {
    inner_->Close();
    give();
  }

 private:
  void give() {
    // Close and the destructor both call this; the exchange lets only the first one return the
    // place.
    if (!given_.exchange(true)) t_->give(key_);
  }
  std::shared_ptr<SourceCapListener::Table> t_;
  std::string key_;
  std::atomic<bool> given_{false};
};

}  // namespace

SourceCapListener::SourceCapListener(sip::StreamListenerPtr inner, int perSource)
    : inner_(std::move(inner)), t_(std::make_shared<Table>()) {
  t_->perSource = perSource;
}

asio::awaitable<base::Result<StreamPtr>> SourceCapListener::Accept() {
  for (;;) {
    auto s = co_await inner_->Accept();
    if (!s) co_return base::Unexpected(s.error());
    sip::Addr ra = (*s)->RemoteAddr();
    // Addresses share a count by prefix, so with a cap of 2 a third connection from the same IPv6
    // /64 is closed and the loop waits for another. A remote without an IP is counted by its
    // Hostname.
    std::string key = ra.IP ? sourcePrefix(ra.IP->String()) : ra.Hostname;
    if (!t_->take(key)) {
      (*s)->Close();
      continue;
    }
    // The connection shares ownership of the table, so it can give its place back even after the
    // listener is gone.
    co_return StreamPtr(std::make_shared<SourceConn>(std::move(*s), t_, std::move(key)));
  }
}

}  // namespace zuv::sipcore::internal

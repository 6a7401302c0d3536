#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "base/async/resume.h"
#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/numcpu.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

void TransportBase::initBase(std::shared_ptr<const Parser> p, std::string_view caller) {
  parser = p ? std::move(p) : NewParser();
  if (!log.handler()) log = log::Default().With({log::String("caller", caller)});
}

// ---- UDP connections ----

void UDPConnection::logRef(RefEvent e, int n) const {
  switch (e) {
    case RefEvent::kIncrement:
      return;
    case RefEvent::kDecrement:
      ZUV_LOG_DEBUG(log_, "UDP reference decrement", log::String("src", PacketAddr),
                    log::Int("ref", n));
      return;
    case RefEvent::kNegative:
      log_.Warn("UDP ref went negative on try close",
                {log::String("src", PacketAddr), log::Int("ref", n)});
      return;
    case RefEvent::kClosing:  // closed as a hard close is
    case RefEvent::kHardClose:
      ZUV_LOG_DEBUG(log_, "UDP reference doing hard close", log::String("ip", PacketAddr),
                    log::Int("ref", 0));
      return;
  }
}

namespace {

// Where a message over UDP goes: its remote address, else its destination text (an IP
// literal: a name here was never resolved, and sending it to the unspecified address would
// lose it).
base::Result<Addr> udpDestination(const Message& msg, const std::string& local) {
  Addr dst = msg.remoteAddress();
  if (!dst.IP || !dst.IP->IsValid()) {
    std::string dest = msg.Destination();
    auto hp = ParseAddr(dest);
    if (!hp) return base::Unexpected(hp.error());
    auto ip = base::netip::ParseAddr(hp->Host);
    if (!ip) {
      return base::Unexpected(
          base::Errorf("udp conn %s err. destination %s is not resolved", local, dest));
    }
    dst.IP = *ip;
    dst.Zone = ip->Zone();
    dst.Port = hp->Port;
  }
  if (dst.Port == 0) dst.Port = 5060;
  return dst;
}

}  // namespace

base::Error UDPConnection::Send(const Message& msg) {
  std::string buf = messageBufferPool::Get();
  msg.StringWrite(buf);
  base::Error err;
  if (long(buf.size()) > long(UDPMTUSize.load()) - 200) {
    err = ErrPacketTooLarge;
  } else if (auto dst = udpDestination(msg, PacketAddr); !dst) {
    err = dst.error();
  } else {
    if (tracing()) traceMessage(true, "UDP", dst->String(), msg);
    err = sendDatagram(buf, *dst);
  }
  messageBufferPool::Put(std::move(buf));
  return err;
}

base::Result<WireMessage> UDPConnection::Wire(const Message& msg) const {
  WireMessage w;
  msg.StringWrite(w.bytes);
  if (long(w.bytes.size()) > long(UDPMTUSize.load()) - 200)
    return base::Unexpected(ErrPacketTooLarge);
  auto dst = udpDestination(msg, PacketAddr);
  if (!dst) return base::Unexpected(dst.error());
  w.to = std::move(*dst);
  return w;
}

base::Error UDPConnection::SendWire(const WireMessage& w, const Message* traced) {
  if (tracing()) traceWire("UDP", w.to.String(), w.bytes, traced);
  return sendDatagram(w.bytes, w.to);
}

base::Error UDPConnection::sendDatagram(std::string_view buf, const Addr& dst) {
  base::netip::Addr ip = *dst.IP;
  if (!dst.Zone.empty()) ip = ip.WithZone(dst.Zone);
  UDP::endpoint ep(asioAddrFor(ip, sock_->v6()), uint16_t(dst.Port));
  auto [ec, n] = sock_->sendTo(buf, ep);
  if (!ec && n > 0 && debugEnabled()) {
    logSIPWrite("UDP", PacketAddr, dst.String(), buf.substr(0, n));
  }
  if (ec) return base::Errorf("udp conn %s err. %w", PacketAddr, errorFromCode(ec));
  if (n == 0) return base::Error::New("wrote 0 bytes");
  if (n < buf.size()) return base::Error::New("fail to write full message");
  return base::Error();
}

// ---- the UDP transport ----

void TransportUDP::init(std::shared_ptr<const Parser> p) {
  initBase(std::move(p), "Transport<UDP>");
}

namespace {

// The readers of one UDP socket. One of them at a time waits for the socket; a reader that
// woke reads a batch of datagrams without waiting, and when the batch came full (more are
// likely queued) it first hands the socket to a new reader posted to the io threads, so that
// reading goes on in parallel with its own handling of the batch. Under light load one thread
// reads and handles everything with no hand-off; under heavy load up to maxReaders threads
// read at once. The readers end when the socket is closed or fails; ended is raised once the
// last of them has returned.
class UDPReaders : public std::enable_shared_from_this<UDPReaders> {
 public:
  UDPReaders(TransportUDP* t, std::shared_ptr<UDPConnection> c, MessageHandler handler,
             int maxReaders)
      : t_(t),
        c_(std::move(c)),
        in_(t_, "UDP", std::move(handler)),
        maxReaders_(std::max(1, maxReaders)) {}

  void start() {
    active_.store(1);
    auto self = shared_from_this();
    asio::post(c_->socket()->pool(), [self] { self->read(); });
    t_->scope->Spawn(asio::make_strand(c_->socket()->pool()), sweeper(self));
  }
  base::Event ended() const { return ended_; }
  base::Error result() {
    base::MutexLock lk(mu_);
    return result_;
  }
  // The sources heard, for the clean-up at the end.
  std::vector<std::string> sources() {
    base::MutexLock lk(mu_);
    std::vector<std::string> keys;
    keys.reserve(sources_.size());
    for (auto& [k, _] : sources_) keys.push_back(k);
    return keys;
  }

 private:
  static constexpr size_t kBatch = 8;
  using SteadyClock = std::chrono::steady_clock;

  struct BatchBuffers {
    std::vector<std::unique_ptr<char[]>> bufs;
    std::vector<UDPSocket::Datagram> msgs;
    BatchBuffers() {
      for (size_t i = 0; i < kBatch; ++i) {
        bufs.push_back(std::make_unique_for_overwrite<char[]>(65536));
        msgs.push_back(UDPSocket::Datagram{std::span<char>(bufs.back().get(), 65536), 0, {}});
      }
    }
  };

  // One reader: reads and handles batches until the socket would block or a batch comes
  // short (then waits, being the one waiter), hands off, or ends.
  void read() {
    static thread_local BatchBuffers tb;  // used only between a read and its handling
    const auto& sock = c_->socket();
    for (;;) {
      ErrorCode ec;
      size_t n = sock->receiveBatch(tb.msgs, ec);
      if (ec == asio::error::would_block) return waitRead();
      if (ec) {
        finish(ec);
        return;
      }
      bool handOff = false;
      if (n == kBatch && active_.load(std::memory_order_relaxed) < maxReaders_) {
        active_.fetch_add(1);
        handOff = true;
        auto self = shared_from_this();
        asio::post(sock->pool(), [self] { self->read(); });
      }
      bool filterFailed = false;
      {
        UDPSocket::SendBatch held(*sock);
        for (size_t i = 0; i < n && !filterFailed; ++i) filterFailed = !handle(tb.msgs[i]);
        heldFailed(held.Flush());
      }
      if (filterFailed) {
        if (!handOff) finish(ErrorCode{});
        return;  // a read filter failed: the socket is closed, the leader ends
      }
      if (handOff) {
        retire();
        return;
      }
      // A short batch took what the socket held: asking again would mostly find nothing (a
      // system call for an EAGAIN). The wait re-arms the socket in epoll, which reports a
      // datagram that came meanwhile at once.
      if (n < kBatch) return waitRead();
    }
  }

  void waitRead() {
    auto self = shared_from_this();
    c_->socket()->asyncWaitRead([self](ErrorCode wec) {
      if (wec) {
        self->finish(wec);
      } else {
        self->read();
      }
    });
  }

  // The sends that a batch held and that failed (one line for the lot).
  void heldFailed(const UDPSocket::SendBatch::Failed& f) {
    if (f.count == 0) return;
    t_->log.Warn("Held datagrams failed to send",
                 {log::String("laddr", c_->PacketAddr), log::String("raddr", addrTextOf(f.to)),
                  log::Int("count", int64_t(f.count)), log::Err("error", errorFromCode(f.first))});
  }

  // One datagram; false when a read filter failed (the readers end).
  bool handle(const UDPSocket::Datagram& d) {
    std::string_view data(d.buf.data(), d.size);
    if (d.size == 0 || allNul(data)) return true;
    std::string src = addrTextOf(d.from);
    if (debugEnabled()) logSIPRead("UDP", c_->PacketAddr, src, data);
    std::string filtered;
    if (t_->readFilter) {
      const auto& sock = c_->socket();
      auto r = t_->readFilter(TransportReadProps{"UDP", sock->LocalAddr(), addrOf(d.from)}, data);
      if (!r) {
        t_->log.Error("Read filter error",
                      {log::String("laddr", c_->PacketAddr), log::String("raddr", src),
                       log::Err("error", r.error())});
        filterFailed_.store(true);
        (void)sock->Close();
        return false;
      }
      if (r->empty()) return true;
      filtered = std::move(*r);
      data = filtered;
    }
    // Only a source whose datagram parsed is recorded, before the handler looks it up.
    auto m = in_.parse(data, nullptr);
    if (!m) return true;
    heard(src);
    // A reader that this datagram wakes (a response's waiting task) runs here once the
    // datagram is handled, instead of on another io thread woken for it. No lock is held
    // here, and no task waits on this reader.
    base::ResumeHere here;
    in_.deliver(std::move(m), src);
    return true;
  }

  // Records a source: its pool entry points at this socket, its last-heard time is now. A
  // full table records no new source (the socket still serves it: the transport sends from
  // its listener toward any peer).
  void heard(const std::string& src) {
    auto now = SteadyClock::now();
    bool add = false;
    {
      base::MutexLock lk(mu_);
      auto it = sources_.find(src);
      if (it != sources_.end()) {
        it->second = now;
      } else {
        if (sources_.size() >= t_->MaxSources) return;
        sources_.emplace(src, now);
        add = true;
      }
    }
    if (add || t_->pool.getUnref(src).get() != c_.get()) t_->pool.Add(src, c_);
  }

  // Forgets, on a schedule of its own, the sources not heard for sourceIdle.
  static asio::awaitable<void> sweeper(std::shared_ptr<UDPReaders> self) {
    for (;;) {
      auto every = std::min<SteadyClock::duration>(
          self->t_->sourceIdle / 2 + SteadyClock::duration(1), std::chrono::seconds(60));
      auto [ctx, cancel] = base::WithTimeout(self->t_->scope->ctx(), every);
      (void)co_await self->ended_.Wait(ctx);
      if (self->ended_.IsSet() || self->t_->scope->ctx().Err()) co_return;
      self->sweep(SteadyClock::now());
    }
  }

  void sweep(SteadyClock::time_point now) {
    std::vector<std::string> gone;
    {
      base::MutexLock lk(mu_);
      for (auto s = sources_.begin(); s != sources_.end();) {
        if (now - s->second > t_->sourceIdle) {
          gone.push_back(s->first);
          s = sources_.erase(s);
        } else {
          ++s;
        }
      }
    }
    for (const auto& g : gone) t_->pool.deleteIf(g, c_.get());
  }

  void finish(ErrorCode ec) {
    if (ec && !filterFailed_) {
      const auto& sock = c_->socket();
      if (isClosedCode(ec) || sock->closed()) {
        ZUV_LOG_DEBUG(t_->log, "Read connection closed", log::String("laddr", c_->PacketAddr),
                      log::Err("error", errorFromCode(ec)));
      } else {
        base::MutexLock lk(mu_);
        result_ = errorFromCode(ec);
        t_->log.Error("Read connection error",
                      {log::String("laddr", c_->PacketAddr), log::Err("error", result_)});
      }
    }
    retire();
  }

  void retire() {
    if (active_.fetch_sub(1) == 1) ended_.Set();
  }

  TransportUDP* t_;
  std::shared_ptr<UDPConnection> c_;
  InboundPath in_;
  const int maxReaders_;
  std::atomic<int> active_{0};
  std::atomic<bool> filterFailed_{false};
  base::Event ended_;
  base::Mutex mu_;
  base::Error result_ GUARDED_BY(mu_);
  std::unordered_map<std::string, SteadyClock::time_point> sources_ GUARDED_BY(mu_);
};

// Serves c until its socket ends: the error of a failed read.
asio::awaitable<base::Error> serveUDP(TransportUDP* t, std::shared_ptr<UDPConnection> c,
                                      MessageHandler handler, int readers) {
  // The serving task's reference: a dialed socket's starting count has it; for a listener it
  // is the one its first pooling counted.
  ConnRef own = ConnRef::Adopt(c);
  auto r = std::make_shared<UDPReaders>(t, c, std::move(handler), readers);
  r->start();
  (void)co_await r->ended().Wait(base::Context());
  const std::string& laddr = c->PacketAddr;
  for (auto& k : r->sources()) t->pool.deleteIf(k, c.get());
  ZUV_LOG_DEBUG(t->log, "Read listener connection stopped", log::String("laddr", laddr));
  if (base::Error e = t->pool.CloseAndDelete(std::move(own), laddr)) {
    t->log.Warn("connection pool not clean cleanup", {log::Err("error", e)});
  }
  co_return r->result();
}

int defaultReaders() {
  unsigned n = base::NumCPU();
  return n == 0 ? 2 : int(std::min(n, 8u));
}

}  // namespace

asio::awaitable<base::Error> TransportUDP::Serve(PacketConnPtr pc, MessageHandler handler) {
  auto sock = std::dynamic_pointer_cast<UDPSocket>(pc);
  if (!sock) co_return base::Error::New("udp: not a socket made by ListenUDP");
  std::string laddr = sock->LocalAddr().String();
  ZUV_LOG_DEBUG(log, "begin listening", log::String("network", "UDP"), log::String("addr", laddr));
  auto c = std::make_shared<UDPConnection>(sock, true, 0, log);
  pool.Add(laddr, c);
  {
    base::MutexLock lk(listenersMu_);
    listeners_.push_back(c);
  }
  base::Error err =
      co_await serveUDP(this, c, std::move(handler), Readers > 0 ? Readers : defaultReaders());
  {
    base::MutexLock lk(listenersMu_);
    std::erase(listeners_, c);
  }
  co_return err;
}

ConnRef TransportUDP::listenerFor(const Addr& raddr) {
  if (!raddr.IP || !raddr.IP->IsValid()) return {};
  const base::netip::Addr ip = raddr.IP->Unmap();
  base::MutexLock lk(listenersMu_);
  for (const auto& l : listeners_) {
    const auto& sock = l->socket();
    if (sock->closed()) continue;
    Addr local = sock->LocalAddr();
    if (!local.IP || !local.IP->IsValid()) continue;
    base::netip::Addr lip = local.IP->Unmap();
    // A socket bound to one address reaches peers of its family (loopback only from
    // loopback); one bound to the wildcard reaches its family, or both when dual-stack.
    if (lip.IsUnspecified()) {
      if (!sock->v6() && !ip.Is4()) continue;
      if (sock->v6() && lip.Is4()) continue;
    } else {
      if (lip.Is4() != ip.Is4() || lip.IsLoopback() != ip.IsLoopback()) continue;
    }
    return ConnRef::Take(l);
  }
  return {};
}

base::Error TransportUDP::Close() { return pool.Clear(); }

asio::awaitable<base::Result<ConnRef>> TransportUDP::CreateConnection(base::Context ctx, Addr laddr,
                                                                      Addr raddr,
                                                                      MessageHandler handler) {
  // A served listener sends toward any peer it can reach: a peer heard on it keeps hearing
  // from it after its source entry was forgotten, and no socket is opened per peer.
  if (laddr.Port <= 0 && connectionReuse) {
    if (ConnRef l = listenerFor(raddr)) co_return l;
  }
  std::string network = "udp";
  if ((!laddr.IP || !laddr.IP->IsValid()) && raddr.IP && raddr.IP->Unmap().Is4()) {
    network = "udp4";
  }
  co_return co_await pool.addSingleflight(
      raddr, laddr, connectionReuse,
      [this, ctx, laddr, raddr, network,
       handler = std::move(handler)]() -> asio::awaitable<base::Result<ConnectionPtr>> {
        if (base::Error e = ctx.Err()) co_return base::Unexpected(e);
        auto strand = co_await asio::this_coro::executor;
        std::optional<UDP::endpoint> local;
        if (laddr.IP && laddr.IP->IsValid()) {
          local = UDP::endpoint(asioAddrFor(*laddr.IP, network != "udp4" && laddr.IP->Is6()),
                                uint16_t(laddr.Port));
        }
        auto sock = openUDP(strand, network, local);
        if (!sock) co_return base::Unexpected(sock.error());
        auto c = std::make_shared<UDPConnection>(*sock, false, BaseConnectionRefs + 2, log);
        std::string rtext = raddr.String();
        ZUV_LOG_DEBUG(log, "New connection", log::String("raddr", rtext));
        scope->Spawn(strand,
                     [](TransportUDP* t, std::shared_ptr<UDPConnection> c, MessageHandler h,
                        std::string rtext) -> asio::awaitable<void> {
                       // A relay's answers all come back on the socket it dialed: it is
                       // read by as many threads as a listener (one reader dropped
                       // datagrams at 6,000 relayed calls/s).
                       (void)co_await serveUDP(t, c, std::move(h),
                                               t->Readers > 0 ? t->Readers : defaultReaders());
                       t->pool.deleteIf(rtext, c.get());
                     }(this, c, handler, rtext));
        co_return ConnectionPtr(c);
      });
}

}  // namespace lumek::sip

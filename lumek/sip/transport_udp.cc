#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_map>

#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

void transportBase::initBase(std::shared_ptr<const Parser> p, std::string_view caller) {
  parser = p ? std::move(p) : NewParser();
  if (!log.handler()) log = log::Default().With({log::String("caller", caller)});
  if (!scope) scope = std::make_shared<base::TaskScope>();
}

// ---- UDP connections ----

int UDPConnection::Ref(int delta) {
  std::lock_guard lk(mu_);
  refcount_ += delta;
  return refcount_;
}

Connection::TryCloseResult UDPConnection::TryClose() {
  int n;
  {
    std::lock_guard lk(mu_);
    refcount_--;
    n = refcount_;
  }
  if (Listener) return {n, {}};
  log_.Debug("UDP reference decrement", {log::String("src", PacketAddr), log::Int("ref", n)});
  if (n < 0) {
    log_.Warn("UDP ref went negative on try close",
              {log::String("src", PacketAddr), log::Int("ref", n)});
    return {0, {}};
  }
  if (n == 0) return {0, Close()};
  return {n, {}};
}

base::Error UDPConnection::Close() {
  {
    std::lock_guard lk(mu_);
    refcount_ = 0;
  }
  if (Listener) return {};
  log_.Debug("UDP reference doing hard close", {log::String("ip", PacketAddr), log::Int("ref", 0)});
  return sock_->Close();
}

asio::awaitable<base::Error> UDPConnection::WriteMsg(const Message& msg) {
  std::string buf = messageBufferPool::Get();
  msg.StringWrite(buf);
  if (long(buf.size()) > long(UDPMTUSize.load()) - 200) {
    messageBufferPool::Put(std::move(buf));
    co_return ErrPacketTooLarge;
  }
  Addr dst = msg.remoteAddress();
  if (!dst.IP || !dst.IP->IsValid()) {
    std::string dest = msg.Destination();
    auto hp = ParseAddr(dest);
    if (!hp) {
      messageBufferPool::Put(std::move(buf));
      co_return hp.error();
    }
    auto ip = base::netip::ParseAddr(hp->Host);
    if (!ip) {
      // A name here was never resolved: sending it to the unspecified address would lose it.
      messageBufferPool::Put(std::move(buf));
      co_return base::Errorf("udp conn %s err. destination %s is not resolved", PacketAddr, dest);
    }
    dst.IP = *ip;
    dst.Zone = ip->Zone();
    dst.Port = hp->Port;
  }
  if (dst.Port == 0) dst.Port = 5060;
  base::netip::Addr ip = *dst.IP;
  if (!dst.Zone.empty()) ip = ip.WithZone(dst.Zone);
  udp::endpoint ep(asioAddrFor(ip, sock_->v6()), uint16_t(dst.Port));
  traceMessage(true, "UDP", dst.String(), msg);
  auto [ec, n] = co_await sock_->sendTo(buf, ep);
  const size_t size = buf.size();
  messageBufferPool::Put(std::move(buf));
  if (ec) co_return base::Errorf("udp conn %s err. %w", PacketAddr, errorFromCode(ec));
  if (n == 0) co_return base::Error::New("wrote 0 bytes");
  if (n < size) co_return base::Error::New("fail to write full message");
  co_return base::Error();
}

// ---- the UDP transport ----

void TransportUDP::init(std::shared_ptr<const Parser> p) {
  initBase(std::move(p), "Transport<UDP>");
}

namespace {

struct udpLoop {
  TransportUDP* t;
  std::shared_ptr<UDPConnection> c;
  MessageHandler handler;

  void handleDatagram(std::string_view data, const std::string& src) {
    if (data.size() <= 4 && onlyCRLF(data)) {
      t->log.Debug("Keep alive CRLF received");
      return;
    }
    auto m = t->parser->ParseSIP(data);
    if (!m) {
      t->log.Error("failed to parse", {log::String("data", data), log::Err("error", m.error())});
      return;
    }
    (*m)->SetTransport("UDP");
    (*m)->SetSource(src);
    if (handler) handler(std::move(*m));
  }

  // Runs until the socket fails or is closed; the error of a failed read.
  asio::awaitable<base::Error> run() {
    const std::string& laddr = c->PacketAddr;
    const auto& sock = c->socket();
    using clock = std::chrono::steady_clock;
    std::unordered_map<std::string, clock::time_point> sources;
    std::string prev;
    clock::time_point lastSweep = clock::now();
    ErrorCode ec;
    bool stop = false;
    while (!stop) {
      ec = co_await sock->waitRead();
      if (ec) break;
      for (;;) {
        BorrowedBuffer buf(65536);
        udp::endpoint from;
        size_t n = sock->receiveFrom(buf.span(), from, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          break;
        }
        if (ec) {
          stop = true;
          break;
        }
        std::string_view data(buf.span().data(), n);
        if (n == 0 || allNul(data)) continue;
        std::string src = addrOf(from).String();
        std::string filtered;
        if (t->readFilter) {
          auto r = t->readFilter(TransportReadProps{"UDP", sock->LocalAddr(), addrOf(from)}, data);
          if (!r) {
            t->log.Error("Read filter error",
                         {log::String("laddr", laddr), log::String("raddr", src),
                          log::Err("error", r.error())});
            ec = {};
            stop = true;
            break;
          }
          if (r->empty()) continue;
          filtered = std::move(*r);
          data = filtered;
        }
        auto now = clock::now();
        if (src != prev) {
          t->pool.Add(src, c);
          prev = src;
        }
        sources[src] = now;
        if (now - lastSweep >= std::min<clock::duration>(t->sourceIdle, std::chrono::seconds(60))) {
          lastSweep = now;
          for (auto it = sources.begin(); it != sources.end();) {
            if (now - it->second > t->sourceIdle && it->first != src) {
              t->pool.deleteIf(it->first, c.get());
              if (it->first == prev) prev.clear();
              it = sources.erase(it);
            } else {
              ++it;
            }
          }
        }
        handleDatagram(data, src);
      }
    }
    base::Error result;
    if (ec) {
      if (isClosedCode(ec) || sock->closed()) {
        t->log.Debug("Read connection closed",
                     {log::String("laddr", laddr), log::Err("error", errorFromCode(ec))});
      } else {
        result = errorFromCode(ec);
        t->log.Error("Read connection error",
                     {log::String("laddr", laddr), log::Err("error", result)});
      }
    }
    std::vector<std::string> keys;
    keys.reserve(sources.size());
    for (auto& [k, _] : sources) keys.push_back(k);
    for (auto& k : keys) t->pool.deleteIf(k, c.get());
    t->log.Debug("Read listener connection stopped", {log::String("laddr", laddr)});
    if (base::Error e = t->pool.CloseAndDelete(c, laddr)) {
      t->log.Warn("connection pool not clean cleanup", {log::Err("error", e)});
    }
    co_return result;
  }
};

}  // namespace

asio::awaitable<base::Error> TransportUDP::Serve(PacketConnPtr pc, MessageHandler handler) {
  auto sock = std::dynamic_pointer_cast<UDPSocket>(pc);
  if (!sock) co_return base::Error::New("udp: not a socket made by ListenUDP");
  std::string laddr = sock->LocalAddr().String();
  log.Debug("begin listening", {log::String("network", "UDP"), log::String("addr", laddr)});
  auto c = std::make_shared<UDPConnection>(sock, true, 0, log);
  pool.Add(laddr, c);
  // The read loop runs on the socket's strand.
  co_return co_await asio::co_spawn(
      sock->Executor(),
      [](udpLoop l) -> asio::awaitable<base::Error> {
        co_return co_await l.run();
      }(udpLoop{this, c, std::move(handler)}),
      asio::use_awaitable);
}

base::Error TransportUDP::Close() { return pool.Clear(); }

asio::awaitable<base::Result<ConnectionPtr>> TransportUDP::CreateConnection(
    base::Context ctx, Addr laddr, Addr raddr, MessageHandler handler) {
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
        std::optional<udp::endpoint> local;
        if (laddr.IP && laddr.IP->IsValid()) {
          local = udp::endpoint(asioAddrFor(*laddr.IP, network != "udp4" && laddr.IP->Is6()),
                                uint16_t(laddr.Port));
        }
        auto sock = openUDP(strand, network, local);
        if (!sock) co_return base::Unexpected(sock.error());
        auto c = std::make_shared<UDPConnection>(*sock, false, BaseConnectionRefs + 2, log);
        std::string rtext = raddr.String();
        log.Debug("New connection", {log::String("raddr", rtext)});
        scope->Spawn(strand,
                     [](TransportUDP* t, std::shared_ptr<UDPConnection> c, MessageHandler h,
                        std::string rtext) -> asio::awaitable<void> {
                       (void)co_await udpLoop{t, c, std::move(h)}.run();
                       t->pool.deleteIf(rtext, c.get());
                     }(this, c, handler, rtext));
        co_return ConnectionPtr(c);
      });
}

}  // namespace lumek::sip

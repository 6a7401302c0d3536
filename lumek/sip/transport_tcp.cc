#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/log/limit.h"
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/message.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"
#include "lumek/sip/tls_internal.h"
#include "lumek/sip/tracer.h"
#include "lumek/sip/transport.h"
#include "lumek/sip/transport_internal.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

class TCPConnection final : public StreamConnection {
 public:
  TCPConnection(StreamPtr s, std::string network, base::log::Logger l, int refs)
      : StreamConnection(StreamConnection::Kind::kTCP, std::move(network), std::move(l),
                         s->Executor(), s->LocalAddr(), s->RemoteAddr(), refs),
        stream_(std::move(s)) {}

  const StreamPtr& stream() const { return stream_; }
  Addr LocalAddr() const override { return stream_->LocalAddr(); }

 protected:
  ReadResult tryWrite(std::string_view bytes) override {
    ReadResult r = stream_->TryWrite(bytes);
    dumpWrite(bytes, r);
    return r;
  }
  asio::awaitable<ReadResult> writeBytes(const std::string& bytes) override {
    asio::const_buffer b(bytes.data(), bytes.size());
    ReadResult r = co_await stream_->Write(std::span<const asio::const_buffer>(&b, 1));
    dumpWrite(bytes, r);
    co_return r;
  }
  void closeStream() override { stream_->Close(); }
  bool coalesceWrites() const override { return true; }
  bool deferWrites() const override { return stream_->IsTLS(); }

 private:
  // The raw dump of what a write wrote (TLS connections too dump as "TCP").
  void dumpWrite(std::string_view bytes, const ReadResult& r) const {
    auto [ec, n] = r;
    if (!ec && n > 0 && debugEnabled()) {
      logSIPWrite("TCP", localText(), remoteText(), bytes.substr(0, n));
    }
  }

  StreamPtr stream_;
};

// What the reader of one stream connection keeps between reads. The reader is a task on the
// connection's strand only while bytes are being read and handled: between messages it hands
// its wait to the stream (AsyncWaitRead) and ends, and the wait's completion starts it again,
// so an idle connection holds this record and one pending wait instead of the frames of a
// suspended task (about 2.4 KiB of them over TLS). A busy connection (its last kBusyWaits waits
// each shorter than kBusyGap: a PBX's or a relayed call flow's) waits in its task instead,
// which spares it a new task per message; its first long wait makes it park again.
constexpr int kBusyWaits = 8;
constexpr auto kBusyGap = std::chrono::milliseconds(20);

struct StreamReader {
  StreamReader(TransportTCP* tr, std::shared_ptr<TCPConnection> conn, MessageHandler handler,
               base::TaskScope::Entry e)
      : t(tr),
        c(std::move(conn)),
        own(ConnRef::Adopt(c)),  // the reader's reference, counted in the starting count
        in(tr, std::string(c->Network()), std::move(handler)),
        entry(std::move(e)) {
    if (t->ReadTimeout > t->ReadTimeout.zero()) {
      deadline = std::make_unique<ReadDeadline>(c->strand(), t->ReadTimeout);
    }
  }

  TransportTCP* t;
  std::shared_ptr<TCPConnection> c;
  ConnRef own;
  const InboundPath in;
  // Made for the read that starts a message; a quiet connection's reader drops it once nothing
  // is buffered (a busy one keeps it), so an idle connection holds none.
  std::unique_ptr<ParserStream> parser;
  std::unique_ptr<ReadDeadline> deadline;  // only with a ReadTimeout
  base::TaskScope::Entry entry;            // the transport's scope counts the reader
  std::chrono::steady_clock::time_point waitFrom{};
  int shortWaits = 0;  // the waits in a row shorter than kBusyGap, up to kBusyWaits

  // The wait that began at waitFrom has ended.
  void woke() {
    bool quick = std::chrono::steady_clock::now() - waitFrom < kBusyGap;
    shortWaits = quick ? std::min(shortWaits + 1, kBusyWaits) : 0;
  }
  bool busy() const { return shortWaits >= kBusyWaits; }
};

asio::awaitable<void> readLoop(std::shared_ptr<StreamReader> r, ErrorCode ec);
void wake(std::shared_ptr<StreamReader> r, ErrorCode ec);

// Waits for the next bytes without a task; the completion runs the reader again.
void parkReader(std::shared_ptr<StreamReader> r) {
  if (r->deadline) r->deadline->arm(r->c->stream());
  r->waitFrom = std::chrono::steady_clock::now();
  const StreamPtr& s = r->c->stream();
  s->AsyncWaitRead([r = std::move(r)](ErrorCode ec) mutable { wake(std::move(r), ec); });
}

// Starts the reader of a new connection; false when the transport's scope refuses it.
bool startReader(TransportTCP* t, std::shared_ptr<TCPConnection> c, MessageHandler handler) {
  base::TaskScope::Entry e = t->scope->Enter();
  if (!e) return false;
  auto r = std::make_shared<StreamReader>(t, std::move(c), std::move(handler), std::move(e));
  asio::dispatch(r->c->strand(), [r = std::move(r)]() mutable { parkReader(std::move(r)); });
  return true;
}

// Handles what one read gave (rr, its bytes at the start of buf): false when the connection
// is over, with ec the read's error or failed set when something else ended it.
bool handleRead(StreamReader& r, ReadResult rr, std::span<char> buf, ErrorCode& ec, bool& failed) {
  TransportTCP* t = r.t;
  TCPConnection* c = r.c.get();
  const StreamPtr& s = c->stream();
  if (r.deadline) r.deadline->disarm();
  auto [rec, n] = rr;
  if (rec) {
    ec = rec;
    return false;
  }
  std::string_view data(buf.data(), n);
  const std::string& raddr = c->remoteText();
  if (n > 0 && debugEnabled()) logSIPRead("TCP", c->localText(), raddr, data);
  if (n == 0 || allNul(data)) return true;
  std::string filtered;
  if (t->readFilter &&
      !r.in.filter(c->LocalAddr(), s->RemoteAddr(), c->localText(), raddr, data, filtered)) {
    failed = true;
    return false;
  }
  if (data.empty()) return true;
  if (!r.parser) r.parser = t->parser->NewSIPStream();
  InboundPath::StreamReceiveResult res = r.in.receiveStream(*r.parser, data, raddr);
  if (res.idle && !r.busy()) r.parser.reset();
  if (StreamTimers* lim = s->Timers()) {
    if (res.idle) {
      lim->MessageDone();
    } else {
      lim->MessageStarted();
    }
  }
  if (res.fatal) {
    failed = true;
    return false;
  }
  if (res.pong) {
    if (base::Error err = c->sendBytes("\r\n")) {
      static log::LineLimit pongFailures(5, std::chrono::seconds(1));
      if (auto n = pongFailures.Take(); n >= 0) {
        t->log.Error("Failed to pong keep alive", {log::Err("error", err), log::Suppressed(n)});
      }
      failed = true;
      return false;
    }
  }
  return true;
}

// The end of a connection's reader: the log line of its end and the clean-up.
void finishReader(std::shared_ptr<StreamReader> r, ErrorCode ec, bool failed) {
  TransportTCP* t = r->t;
  TCPConnection* c = r->c.get();
  const bool expired = r->deadline && r->deadline->expired();
  if (r->deadline) r->deadline->disarm();
  if (!failed) {
    // A peer decides how its connection ends (silence, a reset): one line per connection is a
    // peer's to multiply, so the lines are bounded.
    static log::LineLimit readErrors(5, std::chrono::seconds(1));
    if (!expired && isClosedCode(ec)) {
      ZUV_LOG_DEBUG(t->log, "connection was closed", log::Err("error", errorFromCode(ec)));
    } else if (auto n = readErrors.Take(); n >= 0) {
      t->log.Error("Read error", {log::Err("error", expired ? ErrReadTimeout : errorFromCode(ec)),
                                  log::Suppressed(n)});
    }
  }
  r->parser.reset();
  c->endWriter();
  if (t->onConnClose) t->onConnClose(*c);
  const std::string& raddr = c->remoteText();
  if (base::Error e = t->pool.CloseAndDelete(std::move(r->own), raddr)) {
    t->log.Warn("connection pool not clean cleanup", {log::Err("error", e)});
  }
  t->pool.Delete(c->localText());
  c->stream()->Close();
}

// The completion of a parked wait, on the strand. A stream that can be read without waiting
// (TLS once its handshake has completed) is read and handled right here, and the reader parks
// again: no task per message, busy or idle. Otherwise the reader's task takes over.
void wake(std::shared_ptr<StreamReader> r, ErrorCode ec) {
  r->woke();
  bool failed = false;
  if (!ec) {
    std::optional<ReadResult> rr;
    bool more;
    {
      BorrowedBuffer buf(TransportBufferSize);
      rr = r->c->stream()->TryRead(buf.span());
      more = rr && handleRead(*r, *rr, buf.span(), ec, failed);
    }
    if (!rr) {
      const auto& strand = r->c->strand();
      base::Spawn(strand, readLoop(std::move(r), ec));
      return;
    }
    if (more) {
      parkReader(std::move(r));
      return;
    }
  }
  finishReader(std::move(r), ec, failed);
}

// The reader of one stream connection as a task on its strand, from a wake-up (ec is the
// wait's result): it reads and handles what comes, and ends with a parked wait for more
// (parkReader) or, when the connection is over, with its clean-up.
asio::awaitable<void> readLoop(std::shared_ptr<StreamReader> r, ErrorCode ec) {
  const StreamPtr& s = r->c->stream();
  bool failed = false;  // ended by something other than a read error
  while (!ec) {
    {
      BorrowedBuffer buf(TransportBufferSize);
      ReadResult rr = co_await s->ReadSome(buf.span());
      if (!handleRead(*r, rr, buf.span(), ec, failed)) break;
    }
    // The wait for what comes next.
    if (!r->busy()) {
      parkReader(std::move(r));
      co_return;
    }
    if (r->deadline) r->deadline->arm(s);
    r->waitFrom = std::chrono::steady_clock::now();
    ec = co_await s->WaitRead();
    r->woke();
  }
  finishReader(std::move(r), ec, failed);
}

}  // namespace

void TransportTCP::init(std::shared_ptr<const Parser> p) {
  initBase(std::move(p), "Transport<" + network_ + ">");
}

asio::awaitable<base::Error> TransportTCP::Serve(StreamListenerPtr l, MessageHandler handler) {
  ZUV_LOG_DEBUG(log, "begin listening on", log::String("network", network_),
                log::String("laddr", l->LocalAddr().String()));
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      ZUV_LOG_DEBUG(log, "Fail to accept conenction", log::Err("error", s.error()));
      co_return s.error();
    }
    StreamPtr st = std::move(*s);
    ZUV_LOG_DEBUG(log, "New connection", log::String("raddr", st->RemoteAddr().String()));
    auto c = std::make_shared<TCPConnection>(st, network_, log, BaseConnectionRefs + 1);
    c->writeTimeout = WriteTimeout;
    pool.Add(c->localText(), c);
    pool.Add(c->remoteText(), c);
    if (!startReader(this, c, handler)) {
      pool.Delete(c->remoteText());
      pool.Delete(c->localText());
      st->Close();
    }
  }
}

base::Error TransportTCP::Close() { return pool.Clear(); }

asio::awaitable<base::Result<ConnRef>> TransportTCP::CreateConnection(base::Context ctx, Addr laddr,
                                                                      Addr raddr,
                                                                      MessageHandler handler) {
  co_return co_await dial(std::move(ctx), std::move(laddr), std::move(raddr), std::move(handler),
                          false);
}

asio::awaitable<base::Result<ConnRef>> TransportTCP::dial(base::Context ctx, Addr laddr, Addr raddr,
                                                          MessageHandler handler, bool tls) {
  co_return co_await pool.addSingleflight(
      raddr, laddr, connectionReuse,
      [this, ctx, laddr, raddr, tls,
       handler = std::move(handler)]() -> asio::awaitable<base::Result<ConnectionPtr>> {
        if (!raddr.IP || !raddr.IP->IsValid()) {
          base::Error e = base::Error::New("remote address IP not resolved");
          co_return base::Unexpected(tls ? base::Errorf("dial TCP error: %w", e)
                                         : base::Errorf("%s dial err=%w", String(), e));
        }
        auto strand = co_await asio::this_coro::executor;
        DialerSettings d = dialSettings(DialerCreate, laddr);
        TCP::endpoint remote(asioAddrFor(*raddr.IP, raddr.IP->Is6() && !raddr.IP->Is4In6()),
                             uint16_t(raddr.Port));
        ZUV_LOG_DEBUG(log, "Dialing new connection", log::String("raddr", addrOf(remote).String()));
        auto sock = co_await dialTCP(ctx, strand, localEndpoint(d), remote, d.Timeout);
        if (!sock) {
          co_return base::Unexpected(tls ? base::Errorf("dial TCP error: %w", sock.error())
                                         : base::Errorf("%s dial err=%w", String(), sock.error()));
        }
        StreamPtr st;
        if (tls) {
          std::string host =
              raddr.Hostname.empty() ? raddr.IP->WithZone("").String() : raddr.Hostname;
          auto h = co_await tlsClientHandshake(ctx, std::move(*sock), tlsClient_, host);
          if (!h) co_return base::Unexpected(base::Errorf("TLS handshake error: %w", h.error()));
          st = std::move(*h);
        } else {
          st = std::make_shared<TCPStream>(std::move(*sock));
        }
        ZUV_LOG_DEBUG(log, "New connection", log::String("raddr", raddr.String()));
        auto c = std::make_shared<TCPConnection>(st, network_, log, BaseConnectionRefs + 2);
        c->writeTimeout = WriteTimeout;
        if (!startReader(this, c, handler)) {
          c->stream()->Close();
          co_return base::Unexpected(ErrNetClosed);
        }
        co_return ConnectionPtr(c);
      });
}

// ---- TLS ----

void TransportTLS::init(std::shared_ptr<const Parser> p, base::tls::ClientContext client) {
  network_ = "TLS";
  tlsClient_ = std::move(client);
  TransportTCP::init(std::move(p));
}

asio::awaitable<base::Result<ConnRef>> TransportTLS::CreateConnection(base::Context ctx, Addr laddr,
                                                                      Addr raddr,
                                                                      MessageHandler handler) {
  co_return co_await dial(std::move(ctx), std::move(laddr), std::move(raddr), std::move(handler),
                          true);
}

}  // namespace lumek::sip

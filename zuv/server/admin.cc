// The admin HTTP server over Beast (with admin_read.cc and admin_write.cc, the only Beast code of
// the package): the connection loop with its four time limits and the movable write deadline,
// and the shut-down that waits for running requests. The routes are in admin_routes.cc.

#include "zuv/server/admin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <set>

#include "base/async/await.h"
#include "base/async/chan.h"
#include "base/async/group.h"
#include "base/fmt.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "zuv/server/admin_conn.h"

namespace zuv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TCP = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// ---- listener

namespace {

class Listener final : public AdminListener {
 public:
  explicit Listener(const base::Executor& ex) : strand(base::NewStrand(ex)), acceptor(strand) {}
  std::string Addr() const override {
    boost::system::error_code ec;
    auto ep = acceptor.local_endpoint(ec);
    if (ec) return "";
    return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

  base::Executor strand;
  TCP::acceptor acceptor;
};

base::Error listenErr(std::string_view addr, std::string_view op,
                      const boost::system::error_code& ec) {
  std::string reason = ec.category() == boost::system::system_category()
                           ? base::ErrnoError(ec.value()).Text()
                           : ec.message();
  return base::Error::New(base::Sprintf("listen tcp %s: %s: %s", addr, op, reason));
}

}  // namespace

base::Result<std::shared_ptr<AdminListener>> ListenAdmin(const base::Executor& ex,
                                                         std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Unexpected(base::Errorf("listen tcp %s: %w", addr, hp.error()));
  boost::system::error_code ec;
  std::vector<TCP::endpoint> eps;
  if (hp->host.empty()) {
    TCP::resolver r(ex);
    auto res = r.resolve("", hp->port, TCP::resolver::passive | TCP::resolver::numeric_host, ec);
    if (ec) return base::Unexpected(listenErr(addr, "lookup", ec));
    auto port = res.empty() ? 0 : res.begin()->endpoint().port();
    eps.push_back(TCP::endpoint(TCP::v6(), port));  // both families, where the system allows
    eps.push_back(TCP::endpoint(TCP::v4(), port));
  } else {
    TCP::resolver r(ex);
    auto res = r.resolve(hp->host, hp->port, TCP::resolver::passive, ec);
    if (ec) return base::Unexpected(listenErr(addr, "lookup", ec));
    for (const auto& e : res) eps.push_back(e.endpoint());
    if (eps.empty()) return base::Unexpected(listenErr(addr, "lookup", asio::error::not_found));
  }
  auto l = std::make_shared<Listener>(ex);
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto& ep = eps[i];
    boost::system::error_code e;
    l->acceptor.close(e);
    if (l->acceptor.open(ep.protocol(), e); e) {
      ec = e;
      if (i + 1 < eps.size()) continue;
      return base::Unexpected(listenErr(addr, "socket", ec));
    }
    if (ep.protocol() == TCP::v6() && hp->host.empty()) {
      l->acceptor.set_option(asio::ip::v6_only(false), e);
    }
    l->acceptor.set_option(TCP::acceptor::reuse_address(true), e);
    if (l->acceptor.bind(ep, e); e) {
      ec = e;
      if (i + 1 < eps.size() && hp->host.empty()) continue;
      l->acceptor.close(e);
      return base::Unexpected(listenErr(addr, "bind", ec));
    }
    if (l->acceptor.listen(asio::socket_base::max_listen_connections, e); e) {
      l->acceptor.close(e);
      return base::Unexpected(listenErr(addr, "listen", e));
    }
    return std::shared_ptr<AdminListener>(l);
  }
  return base::Unexpected(listenErr(addr, "bind", ec));
}

// ---- server

namespace {

using adminio::BodyParser;
using adminio::BodyRead;
using adminio::Conn;

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// The HTTP date of now ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class HTTPAdminServer final : public AdminServer,
                              public std::enable_shared_from_this<HTTPAdminServer> {
 public:
  HTTPAdminServer(const base::Executor& ex, api::Handler h, AdminTimeouts t)
      : ex_(ex),
        h_(std::move(h)),
        t_(t),
        accepting_(base::WithCancel(base::Context())),
        slots_(static_cast<size_t>(std::max(1, t.MaxConns))) {}

  asio::awaitable<base::Error> Serve(std::shared_ptr<AdminListener> al) override {
    auto l = std::static_pointer_cast<Listener>(al);
    base::TaskScope::Entry in;
    {
      base::MutexLock lk(mu_);
      if (l_) co_return base::Error();
      in = scope_.Enter();
      if (!in) co_return base::Error();
      l_ = l;
    }
    base::Event done;
    auto err = std::make_shared<base::Error>();
    auto self = shared_from_this();
    base::Spawn(l->strand, acceptLoop(l, err),
                [done, self, in = std::move(in)](std::exception_ptr) mutable {
                  done.Set();
                  in.Reset();
                });
    (void)co_await done.Wait(base::Context());
    co_return *err;
  }

  asio::awaitable<base::Error> Shutdown(base::Context ctx) override {
    std::shared_ptr<Listener> l;
    std::vector<std::shared_ptr<Conn>> idle;
    {
      base::MutexLock lk(mu_);
      scope_.Refuse();
      l = l_;
      for (const auto& c : conns_) {
        if (c->idle) idle.push_back(c);
      }
    }
    accepting_.cancel();
    if (l) {
      asio::post(l->strand, [l] {
        boost::system::error_code ec;
        l->acceptor.close(ec);
      });
    }
    for (auto& c : idle) closeConn(c);
    base::Error err = co_await scope_.Wait(ctx);
    if (!err) co_return base::Error();
    // Out of time: end what is left and wait for its handlers, which see their context end.
    scope_.Close();
    std::vector<std::shared_ptr<Conn>> all;
    {
      base::MutexLock lk(mu_);
      all.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : all) closeConn(c);
    (void)co_await scope_.Wait(base::Context());
    co_return err;
  }

 private:
  static void closeConn(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] {
      boost::system::error_code ec;
      c->stream.socket().shutdown(TCP::socket::shutdown_both, ec);
      c->stream.close();
    });
  }

  // A place for a connection just accepted. At the cap, the connection idle the longest
  // between requests gives its place up (a client reconnects a kept-alive connection that
  // closed); with none idle, the new one waits for a connection to end, and nothing more is
  // accepted meanwhile. False once shutting down.
  asio::awaitable<bool> takeSlot() {
    if (!slots_.TrySend(0)) co_return true;
    std::shared_ptr<Conn> oldest;
    {
      base::MutexLock lk(mu_);
      for (const auto& c : conns_) {
        if (c->idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
      }
    }
    if (oldest) closeConn(oldest);
    co_return !co_await slots_.Send(accepting_.ctx, 0);
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<base::Error> out) {
    auto backoff = std::chrono::milliseconds(0);
    while (true) {
      base::Executor strand = base::NewStrand(ex_);
      auto [ec, sock] = co_await l->acceptor.async_accept(strand, base::use_nothrow);
      if (ec) {
        {
          base::MutexLock lk(mu_);
          if (scope_.Refusing()) co_return;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          // Out of descriptors or memory for a moment: retry after a growing pause.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
          if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
          asio::steady_timer timer(l->strand, backoff);
          (void)co_await timer.async_wait(base::use_nothrow);
          continue;
        }
        *out = base::Error::New(base::Sprintf("accept tcp %s: %s", l->Addr(), ec.message()));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      if (!co_await takeSlot()) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return;
      }
      auto c = std::make_shared<Conn>(strand);
      c->stream.socket() = std::move(sock);
      base::TaskScope::Entry in;
      {
        base::MutexLock lk(mu_);
        in = scope_.Enter();
        if (!in) {
          boost::system::error_code ignored;
          c->stream.socket().close(ignored);
          (void)slots_.TryReceive();
          continue;
        }
        conns_.insert(c);
      }
      auto self = shared_from_this();
      base::Spawn(strand, serveConn(c), [self, c, in = std::move(in)](std::exception_ptr) mutable {
        {
          base::MutexLock lk(self->mu_);
          self->conns_.erase(c);
        }
        (void)self->slots_.TryReceive();
        in.Reset();
      });
    }
  }

  bool shuttingDown() { return scope_.Refusing(); }
  // Marks the connection busy; false when the server is shutting down (the caller closes).
  bool markBusy(Conn& c) {
    base::MutexLock lk(mu_);
    if (scope_.Refusing()) return false;
    c.idle = false;
    return true;
  }
  // Marks it idle; false when the server is shutting down.
  bool markIdle(Conn& c) {
    base::MutexLock lk(mu_);
    if (scope_.Refusing()) return false;
    c.idle = true;
    c.idleSince = Steady::now();
    return true;
  }

  asio::awaitable<void> serveConn(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    beast::flat_buffer buf;
    Steady::time_point t0 = Steady::now();
    bool first = true;
    bool linger = false;
    while (true) {
      // Wait for the first bytes of the next request: within the header limit for the first
      // request of the connection, within the idle limit for the next ones.
      if (buf.size() == 0) {
        if (first) {
          c.stream.expires_at(t0 + t_.ReadHeader);
        } else {
          c.stream.expires_after(t_.Idle);
        }
        auto [ec, n] = co_await adminio::readSome(c, buf.prepare(4096));
        if (ec) break;
        buf.commit(n);
      }
      if (!first) t0 = Steady::now();
      first = false;
      if (!markBusy(c)) break;

      // The header alone: the body waits for the handler, which asks for it only once the
      // route and the caller's credentials are known.
      BodyParser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(boost::none);
      c.stream.expires_at(t0 + std::min(t_.ReadHeader, t_.Read));
      auto [hec, hn] = co_await adminio::readHeader(c, buf, parser);
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await adminio::writeRaw(
              c,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
              "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
              "Header Fields Too Large");
        } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                   hec != http::error::end_of_stream && hec != http::error::partial_message) {
          co_await adminio::writeRaw(c,
                                     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
        }
        break;
      }
      Steady::time_point writeDeadline = Steady::now() + t_.Write;
      auto& msg = parser.get();
      bool expectContinue = false;
      if (auto expect = msg[http::field::expect]; !expect.empty()) {
        if (!beast::iequals(expect, "100-continue") || msg.version() < 11) {
          co_await adminio::writeRaw(
              c,
              "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
          break;
        }
        expectContinue = true;
      }

      api::Request req;
      req.Ctx = scope_.ctx();
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      for (const auto& f : msg) {
        req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      BodyRead body;
      const Steady::time_point readDeadline = t0 + t_.Read;
      req.Reader = [&c, &buf, &parser, &body, expectContinue, readDeadline, &writeDeadline](
                       api::Request& r, size_t max) -> asio::awaitable<bool> {
        return adminio::readBody(c, buf, parser, body, expectContinue, readDeadline, writeDeadline,
                                 r, max);
      };
      api::Response resp;
      resp.MoveWriteDeadline = [&writeDeadline](std::chrono::nanoseconds d) {
        writeDeadline = Steady::now() + d;
      };
      try {
        co_await h_(req, resp);
      } catch (...) {
        // As a failed handler does over HTTP: no answer, the connection closed.
        base::LogEscapedException(std::current_exception(), "admin HTTP handler");
        break;
      }
      resp.MoveWriteDeadline = nullptr;
      req.Reader = nullptr;
      // A body that could not be read gets no answer.
      if (!body.ok) break;
      // What is left of a body nobody read ends the connection after the answer.
      const bool unread = !parser.is_done();

      bool head = req.Method == "HEAD";
      bool keep = msg.keep_alive() && !unread && !shuttingDown();
      http::response<http::string_body> out{
          static_cast<http::status>(resp.Status ? resp.Status : 200), 11};
      for (auto& h : resp.Headers) out.insert(h.Name, h.Value);
      if (out.find(http::field::date) == out.end()) out.set(http::field::date, httpDate());
      out.keep_alive(keep);
      out.content_length(resp.Body.size());
      if (!head) out.body() = std::move(resp.Body);
      // A write past the deadline fails, as it would on the socket.
      if (Steady::now() >= writeDeadline) break;
      adminio::ResponseSerializer sr(out);
      c.stream.expires_at(writeDeadline);
      boost::system::error_code wec;
      if (head) {
        auto [e, w] = co_await adminio::writeResponseHeader(c, sr);
        wec = e;
      } else {
        auto [e, w] = co_await adminio::writeResponse(c, sr);
        wec = e;
      }
      if (!wec && unread) linger = true;
      if (wec || !keep || !markIdle(c)) break;
    }
    if (linger) co_await adminio::lingerClose(c);
    boost::system::error_code ignored;
    c.stream.socket().shutdown(TCP::socket::shutdown_both, ignored);
    c.stream.close();
  }

  base::Executor ex_;
  api::Handler h_;
  AdminTimeouts t_;
  base::ContextWithCancel accepting_;  // the wait for a free place; ended by the shut-down
  // One element per open connection: a full channel is the cap reached.
  base::Chan<char> slots_;
  // The accept loop and the connections. Refused from the shut-down's start; its context, every
  // request's, ends when the shut-down runs out of time.
  base::TaskScope scope_;
  // Guards the fields below and each connection's idle and idleSince (the analysis cannot
  // name another object's fields after this one's lock).
  base::Mutex mu_;
  std::shared_ptr<Listener> l_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<AdminServer> NewAdminServer(const base::Executor& ex, api::Handler h,
                                            AdminTimeouts t) {
  return std::make_shared<HTTPAdminServer>(ex, std::move(h), t);
}

}  // namespace zuv::server

// The admin HTTP server over Beast (the only Beast code of the package): the connection loop
// with its four time limits and the movable write deadline, and the shut-down that waits for
// running requests.

#include "zuv/server/admin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <mutex>
#include <set>

#include "base/async/await.h"
#include "base/async/chan.h"
#include "base/async/group.h"
#include "base/fmt.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/oserror.h"

namespace zuv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// ---- routes
//
// (api::Request and api::Response are used as plain records here: their member functions
// belong to the API's library, which this package does not link.)

std::string_view escapedPath(const api::Request& req) {
  std::string_view t = req.Target;
  return t.substr(0, t.find('?'));
}

void setHeader(api::Response& resp, std::string_view name, std::string value) {
  std::erase_if(resp.Headers, [&](const api::Header& h) { return beast::iequals(h.Name, name); });
  resp.Headers.push_back({std::string(name), std::move(value)});
}

void stockText(api::Response& resp, int status, std::string body) {
  resp.Status = status;
  setHeader(resp, "Content-Type", "text/plain; charset=utf-8");
  setHeader(resp, "X-Content-Type-Options", "nosniff");
  resp.Body = std::move(body);
}

void fromTelemetry(api::Response& resp, telemetry::HTTPResponse r) {
  resp.Status = r.Status;
  if (!r.ContentType.empty()) setHeader(resp, "Content-Type", std::move(r.ContentType));
  resp.Body = std::move(r.Body);
}

}  // namespace

api::Handler newAdminHandler(api::Handler apiHandler,
                             std::function<telemetry::HTTPResponse()> metrics,
                             std::shared_ptr<telemetry::Health> health) {
  return [apiHandler = std::move(apiHandler), metrics = std::move(metrics),
          health = std::move(health)](api::Request& req,
                                      api::Response& resp) -> asio::awaitable<void> {
    std::string_view path = escapedPath(req);
    if (path.starts_with("/api/")) {
      if (apiHandler) {
        co_await apiHandler(req, resp);
      } else {
        stockText(resp, 404, "404 page not found\n");
      }
      co_return;
    }
    if (path == "/api") {
      // The subtree pattern's redirect to its canonical path.
      std::string loc = "/api/";
      if (auto q = req.Target.find('?'); q != std::string::npos) loc += req.Target.substr(q);
      resp.Status = 301;
      setHeader(resp, "Location", loc);
      if (req.Method == "GET" || req.Method == "HEAD") {
        setHeader(resp, "Content-Type", "text/html; charset=utf-8");
        resp.Body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    }
    if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
      stockText(resp, 404, "404 page not found\n");
      co_return;
    }
    if (req.Method != "GET" && req.Method != "HEAD") {
      setHeader(resp, "Allow", "GET, HEAD");
      stockText(resp, 405, "Method Not Allowed\n");
      co_return;
    }
    if (path == "/metrics") {
      if (metrics) {
        fromTelemetry(resp, metrics());
      } else {
        stockText(resp, 404, "404 page not found\n");
      }
    } else if (path == "/healthz") {
      fromTelemetry(resp, health->Healthz());
    } else {
      fromTelemetry(resp, co_await health->Readyz(req.Ctx));
    }
  };
}

// ---- listener

namespace {

class listener final : public AdminListener {
 public:
  explicit listener(const base::Executor& ex) : strand(base::NewStrand(ex)), acceptor(strand) {}
  std::string Addr() const override {
    boost::system::error_code ec;
    auto ep = acceptor.local_endpoint(ec);
    if (ec) return "";
    return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

  base::Executor strand;
  tcp::acceptor acceptor;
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
  std::vector<tcp::endpoint> eps;
  if (hp->host.empty()) {
    tcp::resolver r(ex);
    auto res = r.resolve("", hp->port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return base::Unexpected(listenErr(addr, "lookup", ec));
    auto port = res.empty() ? 0 : res.begin()->endpoint().port();
    eps.push_back(tcp::endpoint(tcp::v6(), port));  // both families, where the system allows
    eps.push_back(tcp::endpoint(tcp::v4(), port));
  } else {
    tcp::resolver r(ex);
    auto res = r.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec) return base::Unexpected(listenErr(addr, "lookup", ec));
    for (const auto& e : res) eps.push_back(e.endpoint());
    if (eps.empty()) return base::Unexpected(listenErr(addr, "lookup", asio::error::not_found));
  }
  auto l = std::make_shared<listener>(ex);
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto& ep = eps[i];
    boost::system::error_code e;
    l->acceptor.close(e);
    if (l->acceptor.open(ep.protocol(), e); e) {
      ec = e;
      if (i + 1 < eps.size()) continue;
      return base::Unexpected(listenErr(addr, "socket", ec));
    }
    if (ep.protocol() == tcp::v6() && hp->host.empty()) {
      l->acceptor.set_option(asio::ip::v6_only(false), e);
    }
    l->acceptor.set_option(tcp::acceptor::reuse_address(true), e);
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

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// After an answer given without reading the request's body, the bytes that may still come are
// taken and dropped for this long at most (and this many), so that the client reads the answer
// before the connection is reset under it.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

struct conn {
  explicit conn(base::Executor ex) : strand(std::move(ex)), stream(strand) {}
  base::Executor strand;
  beast::tcp_stream stream;
  // Guarded by the server's mutex:
  bool idle = true;
  Steady::time_point idleSince = Steady::now();
};

// The HTTP date of now ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

using bodyParser = http::request_parser<http::buffer_body>;

// The body of one request, read when the handler asks for it.
struct bodyRead {
  bool asked = false;
  bool ok = true;
};

class adminServer final : public AdminServer, public std::enable_shared_from_this<adminServer> {
 public:
  adminServer(const base::Executor& ex, api::Handler h, AdminTimeouts t)
      : ex_(ex),
        h_(std::move(h)),
        t_(t),
        accepting_(base::WithCancel(base::Context())),
        slots_(static_cast<size_t>(std::max(1, t.MaxConns))) {}

  asio::awaitable<base::Error> Serve(std::shared_ptr<AdminListener> al) override {
    auto l = std::static_pointer_cast<listener>(al);
    base::TaskScope::Entry in;
    {
      std::lock_guard lk(mu_);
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
    std::shared_ptr<listener> l;
    std::vector<std::shared_ptr<conn>> idle;
    {
      std::lock_guard lk(mu_);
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
    std::vector<std::shared_ptr<conn>> all;
    {
      std::lock_guard lk(mu_);
      all.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : all) closeConn(c);
    (void)co_await scope_.Wait(base::Context());
    co_return err;
  }

 private:
  static void closeConn(const std::shared_ptr<conn>& c) {
    asio::post(c->strand, [c] {
      boost::system::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.close();
    });
  }

  // A place for a connection just accepted. At the cap, the connection idle the longest
  // between requests gives its place up (a client reconnects a kept-alive connection that
  // closed); with none idle, the new one waits for a connection to end, and nothing more is
  // accepted meanwhile. False once shutting down.
  asio::awaitable<bool> takeSlot() {
    if (!slots_.TrySend(0)) co_return true;
    std::shared_ptr<conn> oldest;
    {
      std::lock_guard lk(mu_);
      for (const auto& c : conns_) {
        if (c->idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
      }
    }
    if (oldest) closeConn(oldest);
    co_return !co_await slots_.Send(accepting_.ctx, 0);
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<listener> l, std::shared_ptr<base::Error> out) {
    auto backoff = std::chrono::milliseconds(0);
    while (true) {
      base::Executor strand = base::NewStrand(ex_);
      auto [ec, sock] = co_await l->acceptor.async_accept(strand, base::use_nothrow);
      if (ec) {
        {
          std::lock_guard lk(mu_);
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
      auto c = std::make_shared<conn>(strand);
      c->stream.socket() = std::move(sock);
      base::TaskScope::Entry in;
      {
        std::lock_guard lk(mu_);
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
          std::lock_guard lk(self->mu_);
          self->conns_.erase(c);
        }
        (void)self->slots_.TryReceive();
        in.Reset();
      });
    }
  }

  bool shuttingDown() { return scope_.Refusing(); }
  // Marks the connection busy; false when the server is shutting down (the caller closes).
  bool markBusy(conn& c) {
    std::lock_guard lk(mu_);
    if (scope_.Refusing()) return false;
    c.idle = false;
    return true;
  }
  // Marks it idle; false when the server is shutting down.
  bool markIdle(conn& c) {
    std::lock_guard lk(mu_);
    if (scope_.Refusing()) return false;
    c.idle = true;
    c.idleSince = Steady::now();
    return true;
  }

  static asio::awaitable<void> writeRaw(conn& c, std::string text) {
    c.stream.expires_after(std::chrono::seconds(1));
    (void)co_await asio::async_write(c.stream, asio::buffer(text), base::use_nothrow);
  }

  // Reads at most max bytes of the body into req (once): within the request's read limit,
  // after the 100 Continue the client may be waiting for. A body whose declared length is max
  // or more is not read at all: it is marked truncated, which its handler refuses as too large.
  static asio::awaitable<bool> readBody(conn& c, beast::flat_buffer& buf, bodyParser& parser,
                                        bodyRead& st, bool expectContinue,
                                        Steady::time_point readDeadline,
                                        Steady::time_point writeDeadline, api::Request& req,
                                        size_t max) {
    if (st.asked) co_return st.ok;
    st.asked = true;
    if (parser.is_done()) co_return true;
    auto len = parser.content_length();
    if (len && *len >= max) {
      // Longer than the handler takes, as the header says: refused unread.
      req.BodyTruncated = true;
      co_return true;
    }
    if (expectContinue) {
      c.stream.expires_at(writeDeadline);
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(c.stream, cont, base::use_nothrow);
      if (wec) co_return st.ok = false;
    }
    c.stream.expires_at(readDeadline);
    std::string body;
    if (len) body.reserve(static_cast<size_t>(*len));
    constexpr size_t kStep = 64 << 10;
    while (!parser.is_done() && body.size() < max) {
      size_t old = body.size();
      size_t room = std::min(max - old, kStep);
      body.resize(old + room);
      auto& b = parser.get().body();
      b.data = body.data() + old;
      b.size = room;
      b.more = true;
      auto [ec, n] = co_await http::async_read(c.stream, buf, parser, base::use_nothrow);
      body.resize(old + room - b.size);
      if (ec && ec != http::error::need_buffer) co_return st.ok = false;
    }
    parser.get().body().data = nullptr;
    req.Body = std::move(body);
    req.BodyTruncated = !parser.is_done();
    co_return true;
  }

  // Closes a connection whose client may still be sending a body that will never be read:
  // the sending side first, then whatever arrives is dropped for a moment, so that the answer
  // is read before the connection ends.
  static asio::awaitable<void> lingerClose(conn& c) {
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(kLinger);
    char scratch[4096];
    size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), base::use_nothrow);
      if (rec) break;
      dropped += n;
    }
  }

  asio::awaitable<void> serveConn(std::shared_ptr<conn> cp) {
    conn& c = *cp;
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
        auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(4096), base::use_nothrow);
        if (ec) break;
        buf.commit(n);
      }
      if (!first) t0 = Steady::now();
      first = false;
      if (!markBusy(c)) break;

      // The header alone: the body waits for the handler, which asks for it only once the
      // route and the caller's credentials are known.
      bodyParser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(boost::none);
      c.stream.expires_at(t0 + std::min(t_.ReadHeader, t_.Read));
      auto [hec, hn] = co_await http::async_read_header(c.stream, buf, parser, base::use_nothrow);
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await writeRaw(c,
                            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
                            "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
                            "Header Fields Too Large");
        } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                   hec != http::error::end_of_stream && hec != http::error::partial_message) {
          co_await writeRaw(c,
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
          co_await writeRaw(c,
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
      bodyRead body;
      const Steady::time_point readDeadline = t0 + t_.Read;
      req.Reader = [&c, &buf, &parser, &body, expectContinue, readDeadline, &writeDeadline](
                       api::Request& r, size_t max) -> asio::awaitable<bool> {
        return readBody(c, buf, parser, body, expectContinue, readDeadline, writeDeadline, r, max);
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
      http::response_serializer<http::string_body> sr(out);
      c.stream.expires_at(writeDeadline);
      boost::system::error_code wec;
      if (head) {
        auto [e, w] = co_await http::async_write_header(c.stream, sr, base::use_nothrow);
        wec = e;
      } else {
        auto [e, w] = co_await http::async_write(c.stream, sr, base::use_nothrow);
        wec = e;
      }
      if (!wec && unread) linger = true;
      if (wec || !keep || !markIdle(c)) break;
    }
    if (linger) co_await lingerClose(c);
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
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
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<listener> l_;
  std::set<std::shared_ptr<conn>> conns_;
};

}  // namespace

std::shared_ptr<AdminServer> NewAdminServer(const base::Executor& ex, api::Handler h,
                                            AdminTimeouts t) {
  return std::make_shared<adminServer>(ex, std::move(h), t);
}

}  // namespace zuv::server

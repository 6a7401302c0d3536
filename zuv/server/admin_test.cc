#include "zuv/server/admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "base/async/await.h"
#include "zuv/clock/clock.h"

namespace zuv::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- a blocking client of raw HTTP

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one answer (the head, then Content-Length bytes unless head only); "" at end of
// stream or after the time-out.
std::string readAnswer(int fd, std::string& pending, bool headOnly = false,
                       std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return "";
  }
  std::string head = pending.substr(0, end + 4);
  size_t len = 0;
  if (auto p = head.find("Content-Length: ");
      p != std::string::npos && !headOnly && !head.starts_with("HTTP/1.1 100")) {
    len = std::stoul(head.substr(p + 16));
  }
  while (pending.size() < end + 4 + len) {
    if (!fill()) return "";
  }
  std::string out = pending.substr(0, end + 4 + len);
  pending.erase(0, end + 4 + len);
  return out;
}

// Whether the server closes the connection within the time (whatever it still sends).
bool closedWithin(int fd, std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// ---- the server on two io threads

struct Fixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<AdminServer> srv;
  std::promise<base::Error> served;
  int port = 0;
  bool stopped = false;

  Fixture(api::Handler h, AdminTimeouts t = {}) {
    auto l = ListenAdmin(io.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    port = std::stoi((*l)->Addr().substr((*l)->Addr().rfind(':') + 1));
    srv = NewAdminServer(io.get_executor(), std::move(h), t);
    base::Spawn(io.get_executor(),
                [](std::shared_ptr<AdminServer> s, std::shared_ptr<AdminListener> l,
                   std::promise<base::Error>* out) -> asio::awaitable<void> {
                  out->set_value(co_await s->Serve(l));
                }(srv, *l, &served));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  base::Error shutdown(std::chrono::milliseconds budget = 5s) {
    std::promise<base::Error> done;
    base::Spawn(io.get_executor(),
                [](std::shared_ptr<AdminServer> s, std::chrono::milliseconds budget,
                   std::promise<base::Error>* out) -> asio::awaitable<void> {
                  auto [ctx, cancel] = base::WithTimeout(base::Context(), budget);
                  out->set_value(co_await s->Shutdown(ctx));
                }(srv, budget, &done));
    base::Error err = done.get_future().get();
    EXPECT_FALSE(served.get_future().get());
    stopped = true;
    return err;
  }

  ~Fixture() {
    if (!stopped) (void)shutdown();
    guard.reset();
    for (auto& t : threads) t.join();
  }
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(base::use_nothrow);
}

// The API stand-in: echoes what it was handed, and waits or moves its deadline on request.
struct Echo {
  base::Event release;
  std::atomic<bool> sawCtxEnd{false};

  api::Handler handler() {
    return [this](api::Request& req, api::Response& resp) -> asio::awaitable<void> {
      std::string path = req.Target;
      if (path == "/api/refuse") {
        // As an unknown path or a missing credential: answered without the body.
        resp.Status = 401;
        co_return;
      }
      if (!co_await req.ReadBody(api::kMaxServedBody - 1)) co_return;
      if (path == "/api/hold") {
        (void)co_await release.Wait(req.Ctx);
        if (req.Ctx.Err()) sawCtxEnd = true;
      } else if (path == "/api/late") {
        co_await sleepFor(300ms);
      } else if (path == "/api/moved") {
        resp.SetWriteDeadline(5s);
        co_await sleepFor(300ms);
      }
      resp.Status = 200;
      resp.Headers.push_back({"Content-Type", "application/json"});
      resp.Body = req.Method + " " + req.Target + " [" + req.Body + "]" +
                  (req.BodyTruncated ? " truncated" : "");
    };
  }
};

TEST(AdminHandler, Routes) {
  auto health = telemetry::NewHealth(clock::NewRealClock(base::Executor()));
  Echo echo;
  Fixture f(newAdminHandler(
      echo.handler(),
      [] {
        return telemetry::HTTPResponse{200, "text/plain; version=0.0.4", "m 1\n"};
      },
      health));
  struct Case {
    std::string request;
    std::string status;
    std::vector<std::string> has;  // header lines or body parts expected
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET /healthz", "200 OK", {"Content-Type: text/plain; charset=utf-8"}, "ok\n"},
      {"GET /readyz", "503 Service Unavailable", {}, "not ready\n"},
      {"POST /readyz", "405 Method Not Allowed", {"Allow: GET, HEAD"}, "Method Not Allowed\n"},
      {"DELETE /metrics", "405 Method Not Allowed", {"Allow: GET, HEAD"}, "Method Not Allowed\n"},
      {"GET /metrics", "200 OK", {"Content-Type: text/plain; version=0.0.4"}, "m 1\n"},
      {"GET /metrics/",
       "404 Not Found",
       {"X-Content-Type-Options: nosniff"},
       "404 page not found\n"},
      {"GET /", "404 Not Found", {}, "404 page not found\n"},
      {"GET /api?x=1",
       "301 Moved Permanently",
       {"Location: /api/?x=1"},
       "<a href=\"/api/?x=1\">Moved Permanently</a>.\n\n"},
      {"PUT /api/v1/apps?a=b",
       "200 OK",
       {"Content-Type: application/json"},
       "PUT /api/v1/apps?a=b []"},
  };
  for (const auto& c : cases) {
    int fd = dial(f.port);
    sendAll(fd, c.request + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    std::string pending;
    std::string a = readAnswer(fd, pending);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.request << "\n" << a;
    for (const auto& h : c.has) EXPECT_NE(a.find(h), std::string::npos) << c.request << "\n" << a;
    EXPECT_EQ(body(a), c.body) << c.request;
    ::close(fd);
  }

  // HEAD answers carry the length of the body they leave out.
  int fd = dial(f.port);
  sendAll(fd, "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pending;
  std::string a = readAnswer(fd, pending, /*headOnly=*/true);
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK")) << a;
  EXPECT_NE(a.find("Content-Length: 3"), std::string::npos) << a;
  EXPECT_EQ(body(a), "");
  ::close(fd);

  // No API: its paths are not found.
  Fixture bare(newAdminHandler(nullptr, nullptr, health));
  fd = dial(bare.port);
  sendAll(fd, "GET /api/v1/tenant HTTP/1.1\r\nHost: x\r\n\r\n");
  pending.clear();
  EXPECT_TRUE(readAnswer(fd, pending).starts_with("HTTP/1.1 404 Not Found"));
  ::close(fd);
}

TEST(AdminServer, ContinueKeepAliveAndTruncatedBodies) {
  Echo echo;
  Fixture f(echo.handler());
  int fd = dial(f.port);
  sendAll(
      fd,
      "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string pending;
  std::string cont = readAnswer(fd, pending);
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue")) << cont;
  sendAll(fd, "hello");
  EXPECT_EQ(body(readAnswer(fd, pending)), "POST /api/v1/x [hello]");
  // The same connection serves the next request.
  sendAll(fd, "GET /api/v1/y HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readAnswer(fd, pending)), "GET /api/v1/y []");
  ::close(fd);

  // A body above the server's cap is handed on marked, and the connection closes after the
  // answer.
  fd = dial(f.port);
  sendAll(fd, "POST /api/v1/big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(api::kMaxServedBody + 10) + "\r\n\r\n");
  pending.clear();
  std::string a = readAnswer(fd, pending);
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  EXPECT_EQ(body(a), "POST /api/v1/big [] truncated");
  EXPECT_TRUE(closedWithin(fd, 2s));
  ::close(fd);

  // An expectation the server does not know.
  fd = dial(f.port);
  sendAll(fd, "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n");
  pending.clear();
  EXPECT_TRUE(readAnswer(fd, pending).starts_with("HTTP/1.1 417 Expectation Failed"));
  ::close(fd);
}

// A request answered on its header (an unknown path, a missing credential) costs nothing of
// its body: the answer goes out while the client still sends or waits for 100 Continue, and
// the connection closes after it.
TEST(AdminServer, BodiesAreReadOnlyWhenAsked) {
  Echo echo;
  Fixture f(echo.handler());
  std::vector<int> fds;
  for (int i = 0; i < kMaxAdminConns; ++i) {
    int fd = dial(f.port);
    std::string head = "POST /api/refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n";
    if (i % 2 == 1) {
      sendAll(fd, head + "Expect: 100-continue\r\n\r\n");
    } else {
      sendAll(fd, head + "\r\n" + std::string(4096, 'x'));
    }
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    std::string pending;
    std::string a = readAnswer(fds[i], pending, false, 2s);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << i << ": " << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << i << ": " << a;
  }
  for (int fd : fds) {
    EXPECT_TRUE(closedWithin(fd, 2s));
    ::close(fd);
  }
  // A handler that reads gets the body, after the 100 Continue the client waits for.
  int fd = dial(f.port);
  sendAll(fd,
          "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
  std::string pending;
  EXPECT_TRUE(readAnswer(fd, pending).starts_with("HTTP/1.1 100 Continue"));
  sendAll(fd, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(body(readAnswer(fd, pending)), "POST /api/v1/x [abcde]");
  ::close(fd);
}

// At the cap a new connection waits until one ends; a connection kept alive without a
// request gives its place up first.
TEST(AdminServer, OpenConnectionsAreCapped) {
  Echo echo;
  Fixture f(echo.handler(), {.MaxConns = 2});
  int a = dial(f.port), b = dial(f.port);
  sendAll(a, "GET /api/v1/a HTTP/1.1\r\n");  // both still sending their header
  sendAll(b, "GET /api/v1/b HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  int c = dial(f.port);
  sendAll(c, "GET /api/v1/c HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pc;
  EXPECT_EQ(readAnswer(c, pc, false, 300ms), "");
  ::close(a);
  EXPECT_EQ(body(readAnswer(c, pc)), "GET /api/v1/c []");
  // The answer reaches the client before the server's task goes on to mark the connection
  // idle; on a loaded machine that task can lag behind the whole next exchange, and d would
  // then be the one idle longest.
  std::this_thread::sleep_for(200ms);

  // b ends and d takes its place; then e finds c and d kept alive, and c, idle the longest,
  // gives its place up. The pause lets the server see b's end first: otherwise d finds b still
  // busy and takes the place of c, the only one idle, and e then that of d.
  ::close(b);
  std::this_thread::sleep_for(200ms);
  int d = dial(f.port);
  sendAll(d, "GET /api/v1/d HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pd;
  EXPECT_EQ(body(readAnswer(d, pd)), "GET /api/v1/d []");
  int e = dial(f.port);
  sendAll(e, "GET /api/v1/e HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pe;
  EXPECT_EQ(body(readAnswer(e, pe)), "GET /api/v1/e []");
  EXPECT_TRUE(closedWithin(c, 2s));
  sendAll(d, "GET /api/v1/d2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readAnswer(d, pd)), "GET /api/v1/d2 []");
  ::close(c);
  ::close(d);
  ::close(e);
}

TEST(AdminServer, TimeLimits) {
  Echo echo;
  AdminTimeouts t{.ReadHeader = 200ms, .Read = 1s, .Write = 100ms, .Idle = 300ms};
  Fixture f(echo.handler(), t);

  // A header that never ends.
  int slow = dial(f.port);
  sendAll(slow, "GET /api/v1/x HTTP/1.1\r\n");
  EXPECT_TRUE(closedWithin(slow, 2s));
  ::close(slow);

  // A kept-alive connection left idle.
  int idle = dial(f.port);
  sendAll(idle, "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pending;
  EXPECT_FALSE(readAnswer(idle, pending).empty());
  EXPECT_FALSE(closedWithin(idle, 150ms));
  EXPECT_TRUE(closedWithin(idle, 2s));
  ::close(idle);

  // A handler slower than the write deadline gets no answer out; one that moved its own
  // deadline does.
  int late = dial(f.port);
  sendAll(late, "GET /api/late HTTP/1.1\r\nHost: x\r\n\r\n");
  pending.clear();
  EXPECT_EQ(readAnswer(late, pending, false, 3s), "");
  ::close(late);
  int moved = dial(f.port);
  sendAll(moved, "GET /api/moved HTTP/1.1\r\nHost: x\r\n\r\n");
  pending.clear();
  EXPECT_EQ(body(readAnswer(moved, pending)), "GET /api/moved []");
  ::close(moved);
}

TEST(AdminServer, ShutdownWaitsForRunningRequests) {
  Echo echo;
  Fixture f(echo.handler());
  int idle = dial(f.port);
  sendAll(idle, "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string idlePending;
  ASSERT_FALSE(readAnswer(idle, idlePending).empty());
  int busy = dial(f.port);
  sendAll(busy, "GET /api/hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the request reaches its handler

  auto stopping = std::async(std::launch::async, [&] { return f.shutdown(5s); });
  EXPECT_TRUE(closedWithin(idle, 2s));  // idle connections go at once
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  echo.release.Set();
  std::string pending;
  std::string a = readAnswer(busy, pending);
  EXPECT_EQ(body(a), "GET /api/hold []");
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  EXPECT_FALSE(stopping.get());
  EXPECT_FALSE(echo.sawCtxEnd);
  ::close(idle);
  ::close(busy);
}

TEST(AdminServer, ShutdownOutOfTimeEndsTheRequests) {
  Echo echo;
  Fixture f(echo.handler());
  int busy = dial(f.port);
  sendAll(busy, "GET /api/hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  base::Error err = f.shutdown(200ms);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_TRUE(echo.sawCtxEnd);
  EXPECT_TRUE(closedWithin(busy, 2s));
  ::close(busy);
}

TEST(AdminListener, AddressInUse) {
  asio::io_context io;
  auto a = ListenAdmin(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(a.has_value());
  std::string addr = (*a)->Addr();
  auto b = ListenAdmin(io.get_executor(), addr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace zuv::server

// The HTTP client against the HTTP/2 test server (testdata/h2_server.py) over TLS with a
// test CA: multiplexing, cancellation, time-outs, body caps, error texts, and the job
// primitive's cases.

#include "base/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/async/group.h"
#include "base/async/job_cases.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/http/testing.h"
#include "base/sync.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = testing;

class ClientTest : public t::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  void SetUp() override { ASSERT_NE(srv_, nullptr) << "the HTTP/2 test server did not start"; }

  static Client client(Options o = {}) {
    auto c = NewClient(std::move(o));
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }
  static std::string url(const std::string& path) { return srv_->URL() + path; }
};

bool pathIs(const json& e, const std::string& ev, const std::string& path) {
  return e.value("ev", "") == ev && e.value("path", "") == path;
}

// One POST of the concurrency test; counts it in *ok or records why it failed.
boost::asio::awaitable<Error> postOne(Client c, std::string base, int i, std::atomic<int>* ok,
                                      base::Mutex* mu, std::vector<std::string>* failures) {
  std::string body = "payload " + std::to_string(i);
  auto r = co_await c.Do(Background(), {.Method = "POST",
                                        .URL = base + "/echo?many=" + std::to_string(i),
                                        .Headers = {{"Content-Type", "text/plain"}},
                                        .Body = body});
  base::MutexLock lk(*mu);
  if (!r) {
    failures->push_back(r.error().Text());
  } else if (r->StatusCode != 200 || r->HTTPVersion != 2 ||
             r->Body != std::to_string(body.size())) {
    failures->push_back("status " + std::to_string(r->StatusCode) + " body " + r->Body);
  } else {
    ++*ok;
  }
  co_return Error();
}

TEST_F(ClientTest, FiftyConcurrentPostsShareAtMostTwoConnections) {
  Client c = client();
  size_t mark = srv_->Mark();
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  base::Mutex mu;
  base::testing::RunCoro(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        base::TaskGroup g(ex);
        for (int i = 0; i < 50; ++i) g.Go(postOne(c, srv_->URL(), i, &ok, &mu, &failures));
        co_await g.Wait();
      }(),
      {.threads = 4});
  EXPECT_EQ(ok.load(), 50) << (failures.empty() ? "" : failures.front());
  std::set<int> conns;
  int requests = 0;
  for (auto& e : srv_->EventsSince(mark)) {
    if (e.value("ev", "") == "request" && e.value("path", "").starts_with("/echo?many=")) {
      ++requests;
      conns.insert(e.value("conn", 0));
    }
  }
  EXPECT_EQ(requests, 50);
  EXPECT_LE(conns.size(), 2u) << "HTTP/2 multiplexing shares connections";
  EXPECT_LE(c.ConnectionsOpened(), 2);
}

// Sends GET path under a context that is cancelled as soon as the server has the request;
// gives how long the call took to return after the cancel, and its result.
struct Cancelled {
  std::chrono::steady_clock::duration took;
  Result<Response> result;
};
boost::asio::awaitable<Cancelled> cancelOnArrival(Client c, t::FakeServer* srv, std::string path) {
  size_t mark = srv->Mark();
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int64_t> cancelledAt{0};
  std::thread canceller([&, srv, path] {
    srv->WaitEvent(
        mark, [&](const json& e) { return pathIs(e, "request", path); }, 10s);
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  auto r = co_await c.Do(ctx, {.URL = srv->URL() + path});
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  co_return Cancelled{std::chrono::steady_clock::duration(now - cancelledAt.load()), std::move(r)};
}

// The server's reset of the stream that carried path, if it came by the deadline.
std::optional<json> resetOf(t::FakeServer* srv, size_t mark, const std::string& path,
                            std::chrono::milliseconds within) {
  auto req = srv->WaitEvent(
      mark, [&](const json& e) { return pathIs(e, "request", path); }, 1s);
  if (!req) return std::nullopt;
  return srv->WaitEvent(
      mark,
      [&](const json& e) {
        return e.value("ev", "") == "reset" && e["conn"] == (*req)["conn"] &&
               e["stream"] == (*req)["stream"];
      },
      within);
}

TEST_F(ClientTest, ACancelledRequestReturnsAtOnceAndResetsItsStream) {
  Client c = client();
  size_t mark = srv_->Mark();
  // Beside a request still running on the connection: the reset goes out with its frames.
  base::testing::RunCoro(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Error slowErr = Error::New("not done");
        Event slowDone;
        base::testing::job_cases::start(
            ex,
            [&]() -> boost::asio::awaitable<Error> {
              auto r = co_await c.Do(Background(), {.URL = url("/slow?ms=300")});
              co_return r ? Error() : r.error();
            },
            &slowErr, slowDone);
        auto got = co_await cancelOnArrival(c, srv_, "/hold?c=1");
        EXPECT_LT(got.took, 100ms);
        EXPECT_FALSE(got.result);
        if (!got.result) EXPECT_EQ(got.result.error(), ErrCanceled) << got.result.error().Text();
        co_await slowDone.Wait(Background());
        EXPECT_FALSE(slowErr) << slowErr.Text();
      }(),
      {.threads = 2});
  EXPECT_TRUE(resetOf(srv_, mark, "/hold?c=1", 2s)) << "the server saw the stream reset";

  // On an otherwise idle connection libcurl sends the queued reset with the connection's next
  // frames: at the latest with the next request, which reuses the connection.
  mark = srv_->Mark();
  auto got = base::testing::RunCoro(cancelOnArrival(c, srv_, "/hold?c=2"), {.threads = 2});
  EXPECT_LT(got.took, 100ms);
  EXPECT_FALSE(got.result);
  auto r = base::testing::RunCoro(c.Do(Background(), {.URL = url("/echo?after=2")}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(resetOf(srv_, mark, "/hold?c=2", 2s)) << "the server saw the stream reset";
  EXPECT_EQ(c.ConnectionsOpened(), 1);
}

TEST_F(ClientTest, TheTimeOutEndsTheWholeExchange) {
  Client c = client({.Timeout = 300ms});
  // The connection is made first, by a copy with a longer time-out (copies share it): on a
  // loaded machine the TLS handshake with the test server alone can take the 300 ms, and the
  // request would then never reach the server whose stream reset is checked below.
  auto warm =
      base::testing::RunCoro(c.WithTimeout(10s).Do(Background(), {.URL = url("/echo?warm=1")}));
  ASSERT_TRUE(warm) << warm.error().Text();
  size_t mark = srv_->Mark();
  auto start = std::chrono::steady_clock::now();
  auto r = base::testing::RunCoro(c.Do(Background(), {.URL = url("/hold?timeout=1")}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "context deadline exceeded (client time-out 300ms)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  // A copy with a longer time-out shares the connection and waits for a slow answer; the
  // stream that timed out was reset by then.
  auto slow =
      base::testing::RunCoro(c.WithTimeout(5s).Do(Background(), {.URL = url("/slow?ms=500")}));
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(slow->Body, "slow");
  EXPECT_TRUE(resetOf(srv_, mark, "/hold?timeout=1", 2s)) << "the server saw the stream reset";
  EXPECT_EQ(c.ConnectionsOpened(), 1);
}

TEST_F(ClientTest, ABodyOverTheCapIsCutAndReported) {
  Client c = client({.MaxBodyBytes = 65536});
  struct Case {
    size_t n, cap;
    size_t want;
    bool truncated;
  } cases[] = {
      {65536, 0, 65536, false},
      {65537, 0, 65536, true},
      {300000, 0, 65536, true},
      {100, 10, 10, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.n) + " bytes, cap " + std::to_string(k.cap));
    auto r = base::testing::RunCoro(
        c.Do(Background(), {.URL = url("/bytes?n=" + std::to_string(k.n)), .MaxBodyBytes = k.cap}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body.size(), k.want);
    EXPECT_EQ(r->Truncated, k.truncated);
  }
}

TEST_F(ClientTest, FailedExchangesNeverShowTheURL) {
  // A port with nobody listening: bind one, then close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int closedPort = ntohs(a.sin_port);
  close(fd);

  Client c = client();
  Client untrusting = client({.SystemRoots = false});
  struct Case {
    std::string name;
    Client* client;
    std::string url;
    std::string want;  // part of the text
  } cases[] = {
      {"refused", &c,
       "https://127.0.0.1:" + std::to_string(closedPort) + "/3/device/SECRETTOKEN?q=SECRETQ",
       "Couldn't connect to server"},
      {"protocol not allowed", &c, "http://127.0.0.1:1/SECRETTOKEN", "Unsupported protocol"},
      {"untrusted server", &untrusting, url("/SECRETTOKEN?SECRETQ"), "certificate"},
      {"bad URL", &c, "https://[::1/SECRETTOKEN", "URL"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = base::testing::RunCoro(k.client->Do(Background(), {.URL = k.url}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(k.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("/3/device"), std::string::npos) << r.error().Text();
  }
}

TEST_F(ClientTest, TrustAndRedirects) {
  // A named CA file is trusted without the system roots; a 3xx is the answer, with its
  // target made absolute for a caller that follows it by hand.
  Client c = client({.CAFile = ca_->CertFile, .SystemRoots = false});
  auto r = base::testing::RunCoro(
      c.Do(Background(), {.URL = url("/status?code=302&location=/file/x.json")}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->RedirectURL, url("/file/x.json"));
  EXPECT_EQ(r->Header("LOCATION"), "/file/x.json");

  auto missing = NewClient({.CAFile = dir_->File("nothing.pem")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("nothing.pem"), std::string::npos);
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(599), "599");
}

// The server of the request on path since mark (its "conn"), or 0.
int connOf(t::FakeServer* srv, size_t mark, const std::string& path) {
  auto e = srv->WaitEvent(
      mark, [&](const json& e) { return pathIs(e, "request", path); }, 2s);
  return e ? e->value("conn", 0) : 0;
}

TEST_F(ClientTest, HealthChecksReplaceAConnectionThatStoppedAnswering) {
  // The server keeps the socket open (the kernel still acknowledges) but answers no frame.
  // The limits are shortened here; the push transports use 30 s and 15 s.
  struct Case {
    std::string name, stall;
    bool answered;  // the stalling request is still answered: the connection stalls idle
  } cases[] = {
      {"while a request waits", "/stall?answer=0", false},
      {"while idle", "/stall", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = client(
        {.Timeout = 3s, .PingInterval = 200ms, .DeadPeerTimeout = 200ms, .HealthChecks = true});
    size_t mark = srv_->Mark();
    auto first = base::testing::RunCoro(c.Do(Background(), {.URL = url("/echo?before")}));
    ASSERT_TRUE(first) << first.error().Text();
    int stalled = connOf(srv_, mark, "/echo?before");

    auto start = std::chrono::steady_clock::now();
    auto r = base::testing::RunCoro(c.Do(Background(), {.URL = url(k.stall)}));
    if (k.answered) {
      ASSERT_TRUE(r) << r.error().Text();
      std::this_thread::sleep_for(700ms);  // past the 400 ms of silence allowed
    } else {
      // The connection is dropped, and the request with it, long before its time-out.
      ASSERT_FALSE(r);
      EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }

    start = std::chrono::steady_clock::now();
    auto next = base::testing::RunCoro(c.Do(Background(), {.URL = url("/echo?after")}));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_NE(connOf(srv_, mark, "/echo?after"), stalled) << "the next request on a new one";
    EXPECT_EQ(c.ConnectionsOpened(), 2);
  }
}

TEST_F(ClientTest, HTTP2OnlySendsNothingToAServerWithoutHTTP2) {
  t::TempDir dir;
  auto h1 = t::FakeServer::Start(*ca_, dir, std::string(BASE_HTTP_TESTDATA) + "/h1_server.py");
  ASSERT_NE(h1, nullptr);
  auto r = base::testing::RunCoro(
      client({.HTTP2Only = true}).Do(Background(), {.Method = "POST", .URL = h1->URL() + "/x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNotHTTP2);
  EXPECT_TRUE(h1->Events().empty()) << "no request reached the server";

  // Other clients fall back to HTTP/1.1; an HTTP/2-only one speaks HTTP/2 where offered, on
  // new and reused connections alike.
  auto fallback = base::testing::RunCoro(client().Do(Background(), {.URL = h1->URL() + "/y"}));
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->HTTPVersion, 1);
  Client h2 = client({.HTTP2Only = true});
  for (int i = 0; i < 2; ++i) {
    auto ok = base::testing::RunCoro(h2.Do(Background(), {.URL = url("/echo")}));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->HTTPVersion, 2);
  }
  EXPECT_EQ(h2.ConnectionsOpened(), 1);
}

// The job primitive's cases: a request waits for a free transfer slot, a cancel while queued
// never sends it, a cancel while running abandons it at once, a closed client refuses.
class HTTPUser : public base::testing::JobUser {
 public:
  HTTPUser(t::FakeServer* srv, t::TempDir* dir)
      : srv_(srv),
        dir_(dir),
        id_(std::to_string(next_++)),
        client_(*NewClient({.MaxInFlight = 2})) {}
  ~HTTPUser() override {
    Release();
    base::MutexLock lk(mu_);  // the watchers never take it
    for (auto& w : watchers_) w.join();
  }

  boost::asio::awaitable<Error> Quick(Context ctx, std::atomic<bool>* ran) override {
    auto r = co_await client_.Do(std::move(ctx), {.URL = srv_->URL() + "/echo"});
    if (!r) co_return r.error();
    *ran = true;
    co_return Error();
  }
  boost::asio::awaitable<Error> Held(Context ctx, Event started,
                                     std::atomic<bool>* finished) override {
    std::string path = "/hold?until=release" + id_ + "&n=" + std::to_string(held_++);
    size_t mark = 0;
    {
      base::MutexLock lk(mu_);
      watchers_.emplace_back([this, path, started, mark] {
        if (srv_->WaitEvent(
                mark, [&](const json& e) { return pathIs(e, "request", path); }, 20s)) {
          started.Set();
        }
      });
    }
    auto r = co_await client_.Do(std::move(ctx), {.URL = srv_->URL() + path});
    *finished = true;
    co_return r ? Error() : r.error();
  }
  void Release() override { t::WriteFile(dir_->File("release" + id_), "x"); }
  int Threads() const override { return 2; }
  bool Interrupts() const override { return true; }
  void Close() override { client_.Close(); }
  Error Closed() const override { return ErrClientClosed; }

 private:
  static inline std::atomic<int> next_{0};
  t::FakeServer* srv_;
  t::TempDir* dir_;
  std::string id_;
  Client client_;
  std::atomic<int> held_{0};
  base::Mutex mu_;
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
};

TEST_F(ClientTest, JobCases) {
  base::testing::RunJobCases([] { return std::make_unique<HTTPUser>(srv_, dir_); });
}

}  // namespace
}  // namespace base::http

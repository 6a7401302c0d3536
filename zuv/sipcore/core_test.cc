// The core on loopback: its four listeners, the handler wrapper, the app connection cap and
// timers, the WSS upgrade head, relaying to a fake PBX and the PBX-side source cap. The peers
// are plain sockets of the test (and OpenSSL for TLS), so every byte on the wire is checked.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "base/async/panic.h"
#include "base/log/json_handler.h"
#include "base/tls/test_util.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "zuv/clock/fake.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// ---- plain socket peers ----

struct Fd {
  // Owns one descriptor, and -1 stands for none. Declaring the moves removes copying, so two
  // objects can't close the same number.
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swaps instead of closing: the old descriptor passes to o and closes when o is destroyed. In
  // "tls1 = Fd()" the temporary takes the live socket and closes it at the end of that statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Port 0 in a bind lets the kernel choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Gives the port in host byte order. It works on a connected client socket too, where it is the
// port the kernel picked for the connection.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A port free for both UDP and TCP on loopback right now.
int freePort() {
  // The UDP bind picks a number and the TCP bind tests the same one, because the PBX side listens
  // on both. The two sockets close on return, so the port is free then but not reserved.
  for (int i = 0; i < 50; ++i) {
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    auto a = loopback(0);
    if (bind(u.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    int p = boundPort(u.fd);
    Fd t(socket(AF_INET, SOCK_STREAM, 0));
    auto b = loopback(p);
    if (bind(t.fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) return p;
  }
  ADD_FAILURE() << "no free loopback port";
  return 0;
}

Fd udpSocket() {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  auto a = loopback(0);
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

void sendTo(const Fd& s, int port, const std::string& text) {
  auto a = loopback(port);
  // A failed ASSERT leaves just this helper; the calling test carries on and fails at its next
  // wait.
  ASSERT_EQ(sendto(s.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            ssize_t(text.size()));
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // poll also reports a hang-up or an error as an event, so a closed stream counts as readable.
  // closedWithin needs that to go on and see the end with recv.
  return poll(&p, 1, int(wait.count())) == 1;
}

// The next datagram within wait, and where it came from; empty on time-out.
std::string recvFrom(const Fd& s, std::chrono::milliseconds wait = 3s, int* fromPort = nullptr) {
  if (!readable(s.fd, wait)) return {};
  // Larger than the biggest UDP payload, so a datagram isn't cut short.
  char buf[65536];
  sockaddr_in from{};
  socklen_t n = sizeof from;
  ssize_t got = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
  // The fake PBX sends its answer back to this port.
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return got > 0 ? std::string(buf, size_t(got)) : std::string();
}

// The next final response (provisional ones skipped). The wait is long because a trapped
// exception's stack is symbolised before the answer, which takes seconds in a sanitized build.
std::string recvFinal(const Fd& s) {
  for (;;) {
    std::string r = recvFrom(s, 15s);
    // The prefix matches 100 to 199, so "SIP/2.0 100" is skipped and "SIP/2.0 486" returned. An
    // empty text is a time-out and ends the loop; each skipped response starts a new 15 seconds.
    if (r.empty() || !r.starts_with("SIP/2.0 1")) return r;
  }
}

Fd tcpConnect(int port) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  auto a = loopback(port);
  // The kernel completes the connection before the server accepts it. Success here doesn't mean
  // that the core has taken or counted the connection, so tests wait for the count or for a close.
  EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return s;
}

// A TCP connection from the loopback address from (127.0.0.x).
Fd tcpConnectFrom(const char* from, int port) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  // Binding before connecting sets the source address the core sees. The port in src is 0, so the
  // kernel chooses it.
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << strerror(errno);
  auto a = loopback(port);
  EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return s;
}

// Whether the peer closes the stream within wait (bytes it sends first are read and dropped).
bool closedWithin(int fd, std::chrono::milliseconds wait, std::string* got = nullptr) {
  // The deadline is fixed once, so a peer that keeps sending can't stretch the wait.
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms || !readable(fd, left)) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative value an error such as a reset; both count as closed.
    if (n <= 0) return true;
    if (got) got->append(buf, size_t(n));
  }
}

struct TLSClient {
  explicit TLSClient(int port) : sock(tcpConnect(port)) {
    // A new OpenSSL client context doesn't verify the peer by default, so the test's own
    // certificate is accepted without being installed.
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sock.fd);
    // The 3-second limit is set before SSL_connect, so it bounds the handshake reads as well as
    // the later ones.
    timeval tv{3, 0};
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = SSL_connect(ssl) == 1;
  }
  ~TLSClient() {
    // SSL_set_fd leaves the descriptor with its owner, so sock closes it after this body has freed
    // the session. No TLS shutdown is sent; the core sees the TCP stream end.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  bool write(const std::string& s) {
    return SSL_write(ssl, s.data(), int(s.size())) == int(s.size());
  }
  // Reads until the peer closes or stays silent for the read time-out.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
      // A blank line also ends the read, so a response on a connection that stays open is returned
      // without sitting out the time-out.
      if (out.find("\r\n\r\n") != std::string::npos) return out;
    }
  }
  Fd sock;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds wait = 3s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, in case the thread slept past it while the condition came
  // true.
  return f();
}

// ---- the running core ----

struct Capture {
  // The log goes to a file in memory. fd is declared before w, so it is open when the writer is
  // made from it.
  Capture() : fd(memfd_create("log", 0)), w(std::make_shared<base::log::LockedWriter>(fd)) {}
  ~Capture() { close(fd); }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      // pread works with its own offset and leaves the file position alone, so reading doesn't
      // disturb a logger that is still writing.
      ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
      off += n;
    }
  }
  size_t count(std::string_view what) const {
    std::string t = text();
    size_t n = 0;
    // The search moves on by one character, so overlapping matches would count separately.
    for (size_t i = t.find(what); i != std::string::npos; i = t.find(what, i + 1)) ++n;
    return n;
  }
  int fd;
  std::shared_ptr<base::log::LockedWriter> w;
};

class CoreTest : public ::testing::Test {
 protected:
  // The guard keeps run() from returning while there is no work yet. Handlers run on these two
  // threads, at the same time as the test's own thread, hence the atomics in the tests.
  CoreTest() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    base::log::HandlerOptions o;
    // The handler shares level_, so a test can change the level after the logger has been made.
    o.level = level_;
    logger_ = base::log::Logger(std::make_shared<base::log::JSONHandler>(cap_.w, o));
  }
  ~CoreTest() override {
    // The order matters: the core needs the running threads to finish, and the joins would hang if
    // the guard still held run() open.
    stop();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  Config config(bool wss = true) {
    auto cert = base::tls::testing::MakeCert({"127.0.0.1"});
    auto tls = base::tls::NewServerContext({.GetCertificate = [c = cert.cert] { return c; }});
    EXPECT_TRUE(tls.has_value());
    // The ports are stored in the fixture, so config has to be called before a test connects to
    // one of them.
    appPort_ = freePort();
    wssPort_ = wss ? freePort() : 0;
    pbxPort_ = freePort();
    Config cfg;
    cfg.Hostname = "127.0.0.1";
    cfg.AppListen = "127.0.0.1:" + std::to_string(appPort_);
    if (wss) cfg.AppWSSListen = "127.0.0.1:" + std::to_string(wssPort_);
    cfg.AppTLS = *tls;
    cfg.UpstreamListen = "127.0.0.1:" + std::to_string(pbxPort_);
    // The values are the connection cap, the handshake time and the idle time, here left empty.
    // New refuses a zero in either of the first two.
    cfg.AppLimits = {10, 2s, {}};
    cfg.Listening = [this] { listening_++; };
    return cfg;
  }

  // Builds and starts the core; waits until every listener is bound.
  void start(Config cfg, std::function<void(Core&)> setup = nullptr) {
    auto c = New(io_.get_executor(), logger_, std::move(cfg));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    core_ = *c;
    // Handlers and hooks are set between New and Start, so they are in place before the first
    // message can arrive.
    if (setup) setup(*core_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = std::move(cancel);
    // The promise is shared with the task, which may still be running if the assertion at the end
    // gives up.
    auto done = std::make_shared<std::promise<base::Error>>();
    started_ = done->get_future();
    base::Spawn(
        io_.get_executor(),
        [](std::shared_ptr<Core> core, base::Context ctx,
           std::shared_ptr<std::promise<base::Error>> done) -> boost::asio::awaitable<void> {
          done->set_value(co_await core->Start(ctx));
        }(core_, ctx, done));
    ASSERT_TRUE(eventually([&] { return listening_.load() > 0; })) << "the listeners did not bind";
  }

  void stop() {
    // core_ is empty after a completed stop, so a test may stop early to look at the logs and the
    // destructor's call then does nothing.
    if (!core_) return;
    cancel_();
    ASSERT_EQ(started_.wait_for(10s), std::future_status::ready) << "Start did not return";
    // An error that is set tests as true. Start returns an empty one when it ends because its
    // context was cancelled.
    EXPECT_FALSE(started_.get()) << "Start failed";
    std::promise<base::Error> closed;
    base::Spawn(io_.get_executor(),
                [](std::shared_ptr<Core> core,
                   std::promise<base::Error>* p) -> boost::asio::awaitable<void> {
                  p->set_value(co_await core->Close());
                }(core_, &closed));
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "Close did not return";
    (void)f.get();
    core_.reset();
  }

  // The Call-ID is made from the branch, so each branch is its own call: z9hG4bK-p2 gives
  // call-z9hG4bK-p2. extra has to consist of whole header lines, each with its line end.
  std::string invite(int callerPort, std::string branch, std::string extra = "",
                     std::string method = "INVITE") {
    return method + " sip:bob@127.0.0.1:" + std::to_string(pbxPort_) +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(callerPort) + ";branch=" + branch +
           "\r\n"
           "From: <sip:alice@example.com>;tag=a1\r\n"
           "To: <sip:bob@example.com>\r\n"
           "Call-ID: call-" +
           branch + "\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  Capture cap_;
  std::shared_ptr<base::log::LevelVar> level_ =
      std::make_shared<base::log::LevelVar>(base::log::Level::Info);
  base::log::Logger logger_;
  std::shared_ptr<Core> core_;
  base::CancelFunc cancel_;
  std::future<base::Error> started_;
  std::atomic<int> listening_{0};
  int appPort_ = 0, wssPort_ = 0, pbxPort_ = 0;
};

// A request's logger writes what one made with With at once would, also after a further With
// or a group, and from several threads at once; a level that is off writes nothing.
TEST(RequestLoggerTest, WritesWhatWithWould) {
  // A fixed time makes the two logs comparable byte for byte. The setting is global, so it is
  // taken back after the writes.
  base::log::SetClock(+[] { return std::chrono::system_clock::time_point(1s); });
  auto m = sip::NewParser()->ParseSIP(
      "BYE sip:app@192.0.2.9:5061;transport=tls SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
      "To: <sip:b@x>;tag=2\r\nCall-ID: c1\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(m.has_value());
  auto req = sip::AsRequest(*m);
  // Port 5062 differs from the 5060 in the Via, so the check also shows that the logged source is
  // the transport address.
  req->SetSource("192.0.2.7:5062");
  Capture eager, lazy;
  base::log::Logger e(std::make_shared<base::log::JSONHandler>(eager.w));
  base::log::Logger l(std::make_shared<base::log::JSONHandler>(lazy.w));
  auto write = [](const base::log::Logger& log) {
    log.Debug("off");
    log.Info("first", {base::log::Int("n", 1)});
    log.With({base::log::String("binding", "k1")}).With({}).Warn("bound");
    log.WithGroup("g").With({base::log::String("in", "g")}).Info("grouped");
    std::vector<std::thread> ts;
    // All forty lines are alike within a log, so the order in which the threads write them doesn't
    // change the text.
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([log] {
        for (int j = 0; j < 20; ++j) log.Error("threads");
      });
    }
    for (auto& t : ts) t.join();
  };
  write(e.With({base::log::String("call_id", "c1"),
                base::log::String("source", "192.0.2.7:5062")}));
  write(RequestLogger(l, *req));
  base::log::SetClock(nullptr);
  EXPECT_EQ(lazy.text(), eager.text());
  // The three single lines (first, bound, grouped) and 2 x 20 from the threads make 43; the debug
  // line isn't written.
  EXPECT_EQ(lazy.count("\"call_id\":\"c1\",\"source\":\"192.0.2.7:5062\""), 43u);
  EXPECT_EQ(lazy.count("\"msg\":\"off\""), 0u);
  EXPECT_EQ(RequestLogger(base::log::Logger(), *req).handler(), nullptr);
}

TEST_F(CoreTest, ListeningOnceAfterEveryBind) {
  start(config(true));
  // Allows time for a wrong second call to show up. With four listeners it must be the fourth bind
  // that reports, and that one alone.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listening_.load(), 1);
  stop();
  EXPECT_EQ(listening_.load(), 1);
}

TEST_F(CoreTest, ListeningWithoutWSS) {
  start(config(false));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listening_.load(), 1);
  // Without a WSS listener there is no pointer to read, and the count is 0.
  EXPECT_EQ(core_->AppConnections("WSS"), 0);
}

TEST_F(CoreTest, HandlerPanicAnswers500AndRunsTheHook) {
  // The hook may outlive this test's stack if the answer comes late: it owns its counter.
  auto hook = std::make_shared<std::atomic<int>>(0);
  start(config(false), [&](Core& c) {
    c.OnPanic([hook] { ++*hook; });
    c.Handle(sip::INVITE, [](auto, auto) -> boost::asio::awaitable<void> {
      // The co_return after the panic isn't reached, but it makes the lambda a coroutine, so the
      // exception is raised when the handler's task runs.
      base::Panic("boom");
      co_return;
    });
    // A handler that starts without a task panics before it waits, or in the rest it gave.
    c.HandleNow(sip::MESSAGE, [](auto req, auto) -> std::optional<boost::asio::awaitable<void>> {
      // The branch p2 panics in the call itself, before a coroutine exists. p3 passes this line
      // and panics in the coroutine that is returned.
      if (req->CallID()->Text() == "call-z9hG4bK-p2") base::Panic("boom");
      return []() -> boost::asio::awaitable<void> {
        base::Panic("boom");
        co_return;
      }();
    });
  });
  Fd caller = udpSocket();
  int n = 0;
  for (auto [branch, method] : std::vector<std::pair<std::string, std::string>>{
           {"z9hG4bK-p1", "INVITE"}, {"z9hG4bK-p2", "MESSAGE"}, {"z9hG4bK-p3", "MESSAGE"}}) {
    sendTo(caller, pbxPort_, invite(boundPort(caller.fd), branch, "", method));
    // The INVITE's 500 goes on being retransmitted (no ACK comes): skip those.
    std::string res;
    do {
      // The branch stands in the Via and in the Call-ID of a response, so it tells this request's
      // answer from a repeated one.
      res = recvFinal(caller);
    } while (!res.empty() && res.find(branch) == std::string::npos);
    EXPECT_THAT(res, HasSubstr("SIP/2.0 500 Server Internal Error\r\n")) << branch;
    ++n;
    // Checked without waiting: the hook and the log line have to be done before the 500 goes out.
    EXPECT_EQ(hook->load(), n) << branch;
    EXPECT_EQ(cap_.count("\"msg\":\"handler panic\""), size_t(n)) << branch;
  }
  EXPECT_THAT(cap_.text(), HasSubstr("\"panic\":\"boom\""));
}

TEST_F(CoreTest, StrayResponsePanicIsCaught) {
  auto hook = std::make_shared<std::atomic<int>>(0);
  start(config(false), [&](Core& c) {
    c.OnPanic([hook] { ++*hook; });
    c.OnStrayResponse([](std::shared_ptr<sip::Response>) { base::Panic("stray boom"); });
  });
  Fd peer = udpSocket();
  // No client transaction has this branch, so the stack passes the response to the
  // unhandled-response handler and on to the hook.
  sendTo(peer, pbxPort_,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(pbxPort_) +
             ";branch=z9hG4bK-none\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\n"
             "Call-ID: stray-1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return hook->load() == 1; }, 15s));
  // Needs no wait, because onStray logs before it runs the hook.
  EXPECT_EQ(cap_.count("\"msg\":\"stray response panic\""), 1u);
  EXPECT_THAT(cap_.text(), HasSubstr("\"call_id\":\"stray-1\""));
}

TEST_F(CoreTest, ACKOfAnEndedInviteIsAbsorbedFor32Seconds) {
  auto clk = std::make_shared<clock::FakeClock>(io_.get_executor());
  std::atomic<int> acks{0};
  Config cfg = config(false);
  // The fake clock drives the table of ended INVITEs. The SIP timers still run in real time, which
  // is why they are shortened separately.
  cfg.Clock = clk;
  // The INVITE transaction over UDP ends Timer I after the ACK; shorten it.
  struct Timers {
    Timers() {
      sip::T1.Set(20ms);
      sip::T4.Set(20ms);
    }
    // T1 and T4 are shared by the whole process. Restoring them here too keeps a failed assertion
    // from leaving short timers to the next test.
    ~Timers() { restore(); }
    void restore() {
      sip::T1.Set(t1);
      sip::T4.Set(t4);
    }
    // Member initialisers run before the constructor's body, so the old values are saved before
    // Set replaces them.
    sip::Duration t1 = sip::T1.Get(), t4 = sip::T4.Get();
  } timers;
  // The ACKs that matched no transaction, counted on the thread that read them.
  auto screened = std::make_shared<std::atomic<int>>(0);
  start(cfg, [&](Core& c) {
    c.Handle(sip::INVITE, [](auto req, auto tx) -> boost::asio::awaitable<void> {
      (void)co_await tx->Respond(BusyHere.To(*req));
    });
    c.Handle(sip::ACK, [&](auto, auto) -> boost::asio::awaitable<void> {
      acks++;
      co_return;
    });
    c.Screen([screened](const sip::Request& r) {
      // The first ACK belongs to its transaction and isn't screened, so the count is 1 once the
      // second has been read.
      if (r.IsAck()) ++*screened;
      return sip::ScreenVerdict{};
    });
  });
  auto endedInvites = [&] {
    for (const auto& [name, n] : core_->TableSizes()) {
      if (name == "ended_invites") return n;
    }
    return size_t(0);
  };
  Fd caller = udpSocket();
  int port = boundPort(caller.fd);
  sendTo(caller, pbxPort_, invite(port, "z9hG4bK-a1"));
  std::string res = recvFinal(caller);
  ASSERT_THAT(res, HasSubstr("SIP/2.0 486 Busy Here"));
  size_t tag = res.find("To: <sip:bob@example.com>;tag=");
  ASSERT_NE(tag, std::string::npos);
  std::string to = res.substr(tag, res.find("\r\n", tag) - tag);
  std::string ack = invite(port, "z9hG4bK-a1", "", "ACK");
  ack.replace(ack.find("To: <sip:bob@example.com>"), 25, to);
  sendTo(caller, pbxPort_, ack);  // the transaction's own ACK
  // Timer I ends the transaction, which files its branch at the clock's reading then: waited
  // for before the clock moves, however late a loaded machine runs the timer.
  ASSERT_TRUE(eventually([&] { return endedInvites() == 1; }, 10s));
  timers.restore();
  // Ten seconds lie within the 32, so the ACK must be swallowed.
  clk->Advance(10s);
  sendTo(caller, pbxPort_, ack);
  // Read (it matches no transaction now), then given its time to reach the handler or not.
  ASSERT_TRUE(eventually([&] { return screened->load() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(acks.load(), 0);
  // 10 + 23 makes 33 seconds, just past the limit, and the same ACK now reaches the handler.
  clk->Advance(23s);
  sendTo(caller, pbxPort_, ack);
  EXPECT_TRUE(eventually([&] { return acks.load() == 1; }));
}

TEST_F(CoreTest, CapRefusesBeyondMaxConnsOverBothListeners) {
  Config cfg = config(true);
  // Five seconds of handshake time outlast the checks below, so these silent connections aren't
  // closed by the timer while the cap is being tested.
  cfg.AppLimits = {2, 5s, {}};
  start(cfg);
  Fd tls1 = tcpConnect(appPort_);
  Fd wss1 = tcpConnect(wssPort_);
  // Both places must be taken before the third client comes, or the third might be accepted ahead
  // of one of them.
  ASSERT_TRUE(eventually(
      [&] { return core_->AppConnections("tls") == 1 && core_->AppConnections("wss") == 1; }));
  // The TLS listener holds just one connection, so this refusal shows that the cap of 2 counts
  // both listeners together.
  Fd third = tcpConnect(appPort_);
  EXPECT_TRUE(closedWithin(third.fd, 2s));
  EXPECT_EQ(core_->RefusedAppConnections(), 1);
  EXPECT_EQ(core_->AppConnections("TLS"), 1);
  EXPECT_EQ(core_->AppConnections("WSS"), 1);
  // A place freed by a close is taken by the next connection.
  tls1 = Fd();
  ASSERT_TRUE(eventually([&] { return core_->AppConnections("tls") == 0; }));
  Fd again = tcpConnect(appPort_);
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") == 1; }));
  EXPECT_FALSE(closedWithin(again.fd, 200ms));
  EXPECT_EQ(core_->RefusedAppConnections(), 1);
}

TEST_F(CoreTest, SilentConnectionsCloseAfterHandshakeTime) {
  Config cfg = config(false);
  cfg.AppLimits = {10, 300ms, {}};
  start(cfg);
  Fd raw = tcpConnect(appPort_);  // never starts TLS
  // A finished TLS handshake doesn't end the handshake time by itself; the client also has to send
  // something.
  TLSClient quiet(appPort_);      // completes TLS, sends nothing
  ASSERT_TRUE(quiet.ok);
  EXPECT_TRUE(closedWithin(raw.fd, 3s));
  // This reads the raw socket past OpenSSL. Encrypted bytes are dropped, and only the end of the
  // stream matters.
  EXPECT_TRUE(closedWithin(quiet.sock.fd, 3s));
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") == 0; }));
}

TEST_F(CoreTest, IdleAppConnectionCloses) {
  Config cfg = config(false);
  // An idle time well below the handshake time, so that this connection is cut by the idle timer
  // once it has sent bytes.
  cfg.AppLimits = {10, 2s, 300ms};
  start(cfg);
  TLSClient c(appPort_);
  ASSERT_TRUE(c.ok);
  ASSERT_TRUE(c.write("\r\n\r\n"));  // keep-alive bytes start the idle time
  EXPECT_TRUE(closedWithin(c.sock.fd, 3s));
}

// Builds a WebSocket upgrade request of exactly total bytes, filled up with X-Pad lines.
std::string upgradeHead(size_t total) {
  std::string h =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: sip\r\n";
  std::string pad = "X-Pad: ";
  while (h.size() + 2 + 1000 < total) h += pad + std::string(1000 - pad.size() - 2, 'a') + "\r\n";
  size_t rest = total - h.size() - 2;
  h += pad + std::string(rest - pad.size() - 2, 'b') + "\r\n\r\n";
  return h;
}

TEST_F(CoreTest, WSSUpgradeHeadLimit) {
  start(config(true));
  {
    TLSClient big(wssPort_);
    ASSERT_TRUE(big.ok);
    // One byte over the limit: the connection ends with no HTTP answer at all.
    ASSERT_TRUE(big.write(upgradeHead(8193)));
    EXPECT_EQ(big.readAll(), "");
  }
  TLSClient ok(wssPort_);
  ASSERT_TRUE(ok.ok);
  ASSERT_TRUE(ok.write(upgradeHead(8192)));

  EXPECT_THAT(ok.readAll(), HasSubstr("HTTP/1.1 101"));
  // The block above has already closed the oversized client, so one connection is left to count.
  EXPECT_EQ(core_->AppConnections("wss"), 1);
}

TEST_F(CoreTest, RelayToAPBXOverUDP) {
  Fd pbx = udpSocket();
  const int pbxAddr = boundPort(pbx.fd);
  start(config(false), [&](Core& c) {
    c.Handle(sip::INVITE, [&c, pbxAddr](auto req, auto tx) -> boost::asio::awaitable<void> {
      auto out = CloneForRelay(*req);
      auto ct =
          co_await c.Relay(base::Context(), out, "127.0.0.1:" + std::to_string(pbxAddr), "UDP");
      if (!ct) co_return;
      for (;;) {
        // The receive also ends when the client transaction is done, so the handler doesn't wait
        // on a PBX that will send nothing more.
        auto res = co_await (*ct)->Responses().Receive(base::AnyOf(base::Context(), (*ct)->Done()));
        if (!res) co_return;
        if ((*res)->IsProvisional()) continue;
        (void)co_await RelayResponse(*res, *req, *tx);
        co_return;
      }
    });
  });
  Fd caller = udpSocket();
  sendTo(
      caller, pbxPort_,
      invite(
          boundPort(caller.fd), "z9hG4bK-r1",
          "Max-Forwards: 10\r\nContact: <sip:alice@127.0.0.1;pn-provider=apns;pn-prid=T;ob>\r\n"));
  int from = 0;
  std::string got = recvFrom(pbx, 3s, &from);
  ASSERT_FALSE(got.empty()) << "nothing relayed";
  // The push parameters are taken out of the Contact while its other parameter, ob, stays, and
  // Max-Forwards goes from 10 to 9.
  EXPECT_THAT(got, Not(HasSubstr("pn-")));
  EXPECT_THAT(got, HasSubstr(";ob>"));
  EXPECT_THAT(got, HasSubstr("Max-Forwards: 9\r\n"));
  std::string via =
      got.substr(got.find("Via: "), got.find("\r\n", got.find("Via: ")) - got.find("Via: "));
  EXPECT_THAT(via,
              HasSubstr("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(pbxPort_) + ";branch="));
  EXPECT_THAT(via, HasSubstr(";rport"));
  // The PBX answers 503 with the request's Vias and dialog headers.
  std::string res = "SIP/2.0 503 Service Unavailable\r\n";
  for (std::string_view name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
    // Copies each line that begins with the name, in the order of the request, so both Vias come
    // back and the response finds its way through the core to the caller. The offset 2 steps over
    // the line end that starts each match.
    for (size_t i = got.find(std::string("\r\n") + std::string(name)); i != std::string::npos;
         i = got.find(std::string("\r\n") + std::string(name), i + 2)) {
      res += got.substr(i + 2, got.find("\r\n", i + 2) - i - 2) + "\r\n";
    }
  }
  res += "Content-Length: 0\r\n\r\n";
  sendTo(pbx, from, res);
  std::string final = recvFinal(caller);
  // The PBX's 503 arrives as a 500. In SIP a 503 speaks for the server that sends it, so passed on
  // it would make the core itself look unavailable.
  EXPECT_THAT(final, HasSubstr("SIP/2.0 500 Server Internal Error\r\n"));
}

TEST_F(CoreTest, ABindFailureEndsStart) {
  Config cfg = config(false);
  Fd taken(socket(AF_INET, SOCK_STREAM, 0));
  auto a = loopback(appPort_);
  ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken.fd, 1), 0);
  // New succeeds even though the port is taken, since it binds nothing.
  auto c = New(io_.get_executor(), logger_, cfg);
  ASSERT_TRUE(c.has_value());
  std::promise<base::Error> p;
  base::Spawn(
      io_.get_executor(),
      [](std::shared_ptr<Core> core, std::promise<base::Error>* p) -> boost::asio::awaitable<void> {
        // The empty context doesn't end, so Start can't take the error for a requested stop. core_
        // stays unset in this test, so the task closes the core itself.
        p->set_value(co_await core->Start(base::Context()));
        (void)co_await core->Close();
      }(*c, &p));
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(f.get().Text(), HasSubstr("sipcore: app listener: "));
  // At most two of the three needed binds can succeed, so Listening must not fire.
  EXPECT_EQ(listening_.load(), 0);
  // Let the Close in the task finish before the fixture goes.
  std::this_thread::sleep_for(100ms);
}

TEST_F(CoreTest, FlowAliveFollowsTheAppConnection) {
  start(config(false), [](Core& c) {
    c.Handle(sip::OPTIONS, [](auto req, auto tx) -> boost::asio::awaitable<void> {
      (void)co_await tx->Respond(OK.To(*req));
    });
  });
  auto client = std::make_unique<TLSClient>(appPort_);
  ASSERT_TRUE(client->ok);
  int port = boundPort(client->sock.fd);
  // The flow is named by the client's own address and port, as the core sees them on the accepted
  // connection.
  std::string flow = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(client->write(
      "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:" + std::to_string(port) +
      ";branch=z9hG4bK-o1\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>\r\nCall-ID: o1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_THAT(client->readAll(), HasSubstr("SIP/2.0 200 OK"));
  // Asking again and again mustn't change the answer or use the connection up.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(core_->FlowAlive("TLS", flow));
  // A response written on the app's flow without a transaction.
  auto res = sip::NewResponse(200, "OK");
  res->AppendHeader(sip::NewHeader("Call-ID", "o1"));
  // An empty error, which tests as false, means that the response was written.
  EXPECT_FALSE(core_->SendStateless(res, flow, "TLS"));
  // No connection to this address exists, so the send fails with the address in its error.
  EXPECT_THAT(core_->SendStateless(res, "127.0.0.1:1", "TLS").Text(),
              HasSubstr("sipcore: connection to 127.0.0.1:1: "));
  client.reset();
  EXPECT_TRUE(eventually([&] { return !core_->FlowAlive("tls", flow); }));
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") == 0; }));
}

TEST_F(CoreTest, FailedTLSHandshakeEndsQuietlyAndWarnsOncePerSource) {
  start(config(false));
  // Three failures from one address fall within the limiter's ten minutes, so they leave a single
  // warning.
  for (int i = 0; i < 3; ++i) {
    Fd c = tcpConnect(appPort_);
    std::string junk = "OPTIONS sip:x SIP/2.0\r\n\r\n";  // not a TLS hello
    ASSERT_EQ(send(c.fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    EXPECT_TRUE(closedWithin(c.fd, 3s));
  }
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") == 0; }));
  EXPECT_EQ(cap_.count("\"msg\":\"app TLS handshake failed\""), 1u);
  EXPECT_EQ(cap_.count("\"level\":\"ERROR\""), 0u) << cap_.text();
}

// Sources are as many as a peer has addresses: the lines about failed handshakes are bounded
// in all, not only per source.
TEST_F(CoreTest, FailedTLSHandshakesFromManySourcesWriteAFewLines) {
  start(config(false));
  for (int i = 0; i < 20; ++i) {
    std::string from = "127.0.0." + std::to_string(10 + i);
    Fd c = tcpConnectFrom(from.c_str(), appPort_);
    std::string junk = "OPTIONS sip:x SIP/2.0\r\n\r\n";
    ASSERT_EQ(send(c.fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    EXPECT_TRUE(closedWithin(c.fd, 3s));
  }
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") == 0; }));
  size_t lines = cap_.count("\"msg\":\"app TLS handshake failed\"");
  // At least one line must tell of the failures, while the upper bound shows that a total limit
  // applies as well.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u);
}

TEST_F(CoreTest, SIPLogTextFormRedactsTraffic) {
  Capture siplog;
  // Set before start, because New checks for the debug level once and otherwise leaves the trace
  // off.
  level_->Set(base::log::Level::Debug);
  Config cfg = config(false);
  cfg.SIPLog = true;
  cfg.SIPLogWriter = siplog.w;
  start(cfg, [](Core& c) {
    c.Handle(sip::OPTIONS, [](auto req, auto tx) -> boost::asio::awaitable<void> {
      (void)co_await tx->Respond(OK.To(*req));
    });
  });
  Fd caller = udpSocket();
  int port = boundPort(caller.fd);
  // The request carries one secret in each place to be redacted: a URI password, a push token, a
  // digest response and an SDP key.
  std::string body = "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SDPKEY\r\n";
  sendTo(caller, pbxPort_,
         "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
             ";branch=z9hG4bK-l1\r\nFrom: <sip:alice:PASSWORD@example.com>;tag=1\r\n"
             "To: <sip:bob@example.com>\r\nCall-ID: log-1\r\nCSeq: 1 OPTIONS\r\n"
             "Contact: <sip:alice@127.0.0.1;pn-prid=PUSHTOKEN;pn-provider=apns>\r\n"
             "Authorization: Digest username=\"alice\", response=\"DIGESTRESPONSE\"\r\n"
             "Content-Type: application/sdp\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(recvFinal(caller), HasSubstr("SIP/2.0 200 OK"));
  stop();  // Close writes everything traced before it
  std::string out = siplog.text();
  EXPECT_THAT(out, HasSubstr("--- sip in udp 127.0.0.1:" + std::to_string(port) + " "));
  EXPECT_THAT(out, HasSubstr("--- sip out udp "));
  EXPECT_THAT(out, HasSubstr(" call-id=log-1\n"));
  EXPECT_THAT(out, HasSubstr("pn-prid=[redacted];pn-provider=[redacted]"));
  EXPECT_THAT(out, HasSubstr("sip:alice:[redacted]@example.com"));
  EXPECT_THAT(out, HasSubstr("Authorization: [redacted]\n"));
  EXPECT_THAT(out, HasSubstr("a=crypto:[redacted]\n"));
  for (std::string secret : {"PASSWORD", "PUSHTOKEN", "DIGESTRESPONSE", "SDPKEY"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
  // The ordinary log runs at debug level here too and must not hold the token either.
  EXPECT_THAT(cap_.text(), Not(HasSubstr("PUSHTOKEN")));
}

TEST_F(CoreTest, PBXPortCapsIdleConnectionsPerSource) {
  start(config(false));
  std::vector<Fd> conns;
  // Fills the allowance exactly; all these connections share one loopback source address.
  for (int i = 0; i < internal::kPBXConnsPerSource; ++i) conns.push_back(tcpConnect(pbxPort_));
  Fd over = tcpConnect(pbxPort_);
  // The connect itself succeeded in the kernel, so the refusal shows as a close soon after.
  EXPECT_TRUE(closedWithin(over.fd, 2s));
  EXPECT_FALSE(closedWithin(conns.front().fd, 100ms));
  // Moving an Fd swaps, so the five erased sockets end up at the tail of the vector and close when
  // it is destroyed there.
  conns.erase(conns.begin(), conns.begin() + 5);
  // Once places free up (the server side notices the ends) the listener takes connections again.
  std::this_thread::sleep_for(300ms);
  Fd later = tcpConnect(pbxPort_);
  EXPECT_FALSE(closedWithin(later.fd, 300ms));
}

TEST_F(CoreTest, AppListenerSurvivesRunningOutOfDescriptors) {
#ifdef ZUV_UBSAN_VPTR
  // UBSan checks a virtual call it has not seen before through a pipe; with no descriptor left
  // it cannot and reports every such call as a fault. The ThreadSanitizer tree runs this test.
  GTEST_SKIP() << "needs descriptors for UBSan's vptr checks";
#endif
  start(config(false));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);

  // Use up every descriptor, so that the listener's accept fails with EMFILE. The clients'
  // sockets are made first: another thread of the process may take a place freed later.
  std::vector<Fd> hog;
  rlimit low = old;
  // A low ceiling keeps the loop below short.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> clients;
  clients.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
  clients.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
  for (;;) {
    // Each copy of standard input takes one more descriptor until dup fails at the limit.
    int fd = dup(0);
    if (fd < 0) break;
    hog.emplace_back(fd);
  }
  for (auto& c : clients) {
    auto a = loopback(appPort_);
    // The kernel completes these connections and queues them, although the listener has no
    // descriptor with which to accept them.
    EXPECT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  // Leaves the listener time to run into the failing accept before descriptors are free again.
  std::this_thread::sleep_for(200ms);
  hog.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  Fd after = tcpConnect(appPort_);
  // Two clients were queued and a third came afterwards, so two open at once show that accepting
  // has resumed. The long wait leaves room for a pause before the listener tries again.
  EXPECT_TRUE(eventually([&] { return core_->AppConnections("tls") >= 2; }, 12s))
      << "the TLS listener stopped accepting";
}

}  // namespace
}  // namespace zuv::sipcore

// The server side against a real peer: `openssl s_client`.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/sync.h"
#include "base/tls/stream.h"
#include "base/tls/test_util.h"

extern char** environ;

namespace base::tls {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the server saw of one connection.
struct Outcome {
  std::string line;  // the first line received
  error_code end;    // what ended the connection
  ConnectionState state;
};

// A TLS server on a loopback port with its own io thread. Each connection: read a line,
// answer "pong", read until the end; the outcome is queued for Next.
class Listener {
 public:
  explicit Listener(ServerContext ctx) : ctx_(std::move(ctx)), acc_(io_) {
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    Spawn(io_.get_executor(), acceptLoop());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    boost::asio::post(io_, [this] { acc_.close(); });
    thread_.join();
  }

  uint16_t port() const { return acc_.local_endpoint().port(); }

  std::optional<Outcome> Next() {
    base::MutexLock lk(mu_);
    if (!cv_.WaitFor(lk, 20s, [&]() REQUIRES(mu_) { return !done_.empty(); })) return std::nullopt;
    Outcome o = std::move(done_.front());
    done_.pop_front();
    return o;
  }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      Spawn(io_.get_executor(), serve(std::move(sock)));
    }
  }

  awaitable<void> serve(tcp::socket sock) {
    Stream s = Server(std::move(sock), ctx_);
    Outcome out;
    std::string data;
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto [ec, n] = co_await s.Read(Context(), buf);
      if (ec) {
        out.end = ec;
        break;
      }
      data.append(buf.begin(), buf.begin() + static_cast<long>(n));
      if (size_t nl = data.find('\n'); out.line.empty() && nl != std::string::npos) {
        out.line = data.substr(0, nl);
        std::string pong = "pong\n";
        auto [wec, wn] = co_await s.Write(
            Context(), std::span(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()));
        EXPECT_FALSE(wec) << wec.message();
      }
    }
    out.state = s.State();
    base::MutexLock lk(mu_);
    done_.push_back(std::move(out));
    cv_.NotifyOne();
  }

  ServerContext ctx_;
  boost::asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Outcome> done_ GUARDED_BY(mu_);
};

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs `openssl s_client` against the port: sends "hello", waits for "pong" (or the end),
// closes its input and gives its output.
std::string SClient(const std::string& openssl, uint16_t port, std::vector<std::string> args) {
  std::vector<std::string> argv = {openssl, "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, openssl.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return "spawn failed";
  }
  ssize_t w = ::write(in[1], "hello\n", 6);
  (void)w;
  std::string text;
  bool inputOpen = true;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (inputOpen && text.find("pong\n") != std::string::npos) {
      ::close(in[1]);  // s_client ends at the end of its input
      inputOpen = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      text += "\n[timed out]";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (inputOpen) ::close(in[1]);
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return text;
}

class SClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = FindInPath("openssl");
    if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
    ::signal(SIGPIPE, SIG_IGN);
    cert_ = testing::MakeCert({"127.0.0.1"});
    store_ = std::make_shared<CertStore>(cert_.cert);
    listener_.emplace(*NewServerContext({.GetCertificate = store_->Getter()}));
  }

  std::string openssl_;
  testing::TestCert cert_;
  std::shared_ptr<CertStore> store_;
  std::optional<Listener> listener_;
};

TEST_F(SClientTest, ProtocolsAndSuites) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* wantVersion;  // empty: refused, with wantReason
    const char* wantCipher;
    const char* wantReason;
  } cases[] = {
      {"TLS 1.2 ECDHE AES-GCM",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       ""},
      {"TLS 1.2 ECDHE ChaCha20-Poly1305",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305",
       ""},
      {"TLS 1.3", {"-tls1_3"}, "TLSv1.3", "TLS_AES_256_GCM_SHA384", ""},
      {"TLS 1.1 refused",
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "",
       "",
       "unsupported protocol"},
      {"TLS 1.2 CBC refused",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA"},
       "",
       "",
       "no shared cipher"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text = SClient(openssl_, listener_->port(), tc.args);
    auto got = listener_->Next();
    ASSERT_TRUE(got) << text;
    if (*tc.wantVersion) {
      EXPECT_EQ(got->line, "hello") << text;
      EXPECT_EQ(got->end, boost::asio::error::eof) << got->end.message();
      EXPECT_EQ(got->state.Version, tc.wantVersion);
      EXPECT_EQ(got->state.CipherSuite, tc.wantCipher);
      EXPECT_THAT(
          text, HasSubstr(std::string("New, ") + tc.wantVersion + ", Cipher is " + tc.wantCipher));
    } else {
      EXPECT_FALSE(got->state.HandshakeComplete);
      EXPECT_STREQ(got->end.category().name(), "tls") << got->end.message();
      EXPECT_THAT(got->end.message(), HasSubstr(tc.wantReason));
    }
  }
}

TEST_F(SClientTest, SessionTicketsResume) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto sess = std::filesystem::path(::testing::TempDir()) / "tls_interop_session.pem";
    std::filesystem::remove(sess);
    std::string text = SClient(openssl_, listener_->port(), {version, "-sess_out", sess});
    auto first = listener_->Next();
    ASSERT_TRUE(first) << text;
    EXPECT_FALSE(first->state.Resumed);

    text = SClient(openssl_, listener_->port(), {version, "-sess_in", sess});
    auto second = listener_->Next();
    ASSERT_TRUE(second) << text;
    EXPECT_TRUE(second->state.Resumed) << text;
    EXPECT_THAT(text, HasSubstr("Reused, "));
    EXPECT_EQ(second->line, "hello");
    std::filesystem::remove(sess);
  }
}

}  // namespace
}  // namespace base::tls

/*
 * Runs the whole gateway through server::Run on loopback ports and a temporary folder, and judges
 * it from outside: by its log, its HTTP replies, the error it returns and the files it leaves.
 * Gateway holds the settings and starts Run on a thread of its own; a test then waits for a log
 * line or for the future, and ends the run by cancelling ctx. The failure cases make one start-up
 * step fail and then check that the data folder can be locked again.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "zuv/server/internal.h"
#include "zuv/server/server.h"
#include "zuv/server/test_util.h"

namespace zuv::server {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::modeOf;
using testing::TempDir;

const std::string kKey = std::string(43, 'A') + "=";

// A loopback port free for both TCP and UDP at the time of the call.
int freePort() {
  // Port 0 in the TCP bind lets the kernel choose a number, and the UDP bind then asks for that
  // same number. If another UDP socket holds it, the next round starts with a new choice.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The TCP socket is still open here, so the number stays reserved while UDP is tried.
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  // Zero means that 50 rounds found no number free for both.
  return 0;
}

// Returns the raw response with its status line and headers, or an empty string if the connection
// is refused. The request asks for Connection: close because the read loop runs until the peer
// closes.
std::string get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The thread behind done uses the other members through this. done is declared last and so
// destroyed first, and the destructor of a future from std::async waits for its thread, so the
// others still exist while Run uses them.
struct Gateway {
  TempDir dir;
  LogCapture log;
  Config cfg = defaults();
  int adminPort = freePort();
  // With room for one value, a reload request is accepted even if the gateway is not waiting for
  // it at that moment.
  ReloadQueue reload = std::make_shared<base::Chan<std::monostate>>(1);
  base::ContextWithCancel ctx = base::WithCancel(base::Context());
  std::future<base::Error> done;

  Gateway() {
    cfg.Hostname = "gw.example.com";
    cfg.DataDir = dir.file("data");
    cfg.AppListen = "127.0.0.1:" + std::to_string(freePort());
    cfg.UpstreamListen = "127.0.0.1:" + std::to_string(freePort());
    cfg.AdminListen = "127.0.0.1:" + std::to_string(adminPort);
    cfg.AppMaxConnections = 100;
  }

  // Run blocks until the gateway has stopped, hence the thread; its error arrives through done.
  // Run takes cfg by value, and the copy is made on the new thread, so settings must be final
  // before this call.
  void start() {
    done = std::async(std::launch::async, [this] {
      return server::Run(ctx.ctx, log.logger(), cfg,
                         {WithGetenv([](std::string_view n) {
                            return std::string(n == "ZUV_MASTER_KEY" ? kKey : "");
                          }),
                          WithReload(reload), WithBuildInfo("1.2.3", "abc123")});
    });
  }

  // Waits for s in the log, with the 20 ms wait on done serving as the pause between looks. When
  // Run has already returned, no more lines will come, so it gives up early instead of using the
  // whole time.
  bool waitLog(const std::string& s, std::chrono::seconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (log.text().find(s) != std::string::npos) return true;
      if (done.wait_for(20ms) == std::future_status::ready) {
        // One more look: the line may have been written after the check above and before Run
        // returned.
        return log.text().find(s) != std::string::npos;
      }
    }
    return false;
  }
};

TEST(Run, ServesUntilCancelled) {
  Gateway g;
  g.start();
  ASSERT_TRUE(g.waitLog("\"msg\":\"zuv ready\"")) << g.log.text();
  EXPECT_NE(g.log.text().find("serving a self-signed certificate"), std::string::npos);

  std::string ready = get(g.adminPort, "/readyz");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK")) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\nready\n")) << ready;
  std::string metrics = get(g.adminPort, "/metrics");
  EXPECT_NE(metrics.find("zuv_tls_cert_not_after_timestamp_seconds"), std::string::npos);
  EXPECT_NE(metrics.find("zuv_app_connections{transport=\"tls\"}"), std::string::npos) << metrics;
  for (const char* family :
       {"zuv_push_event_queue_depth", "zuv_push_breakers_open{provider=\"apns\"}", "zuv_bindings",
        "zuv_bucket_depth", "\nprocess_open_fds ",
        "\nzuv_build_info{revision=\"abc123\",version=\"1.2.3\"} 1\n", "\nzuv_runtime_threads ",
        "\nzuv_runtime_tasks ", "\nzuv_runtime_heap_bytes "}) {
    EXPECT_NE(metrics.find(family), std::string::npos) << family << "\n" << metrics;
  }
  // The admin API answers under /api/.
  std::string tenant = get(g.adminPort, "/api/v1/tenant");
  EXPECT_TRUE(tenant.starts_with("HTTP/1.1 401")) << tenant;

  // TrySend returns an error value, so false means the request was accepted.
  ASSERT_FALSE(g.reload->TrySend({}));
  EXPECT_TRUE(g.waitLog("\"msg\":\"certificate reloaded\""));

  // Another gateway on the same folder stops at once.
  LogCapture other;
  // This config also names the ports the first gateway holds. Run opens the store before it builds
  // the SIP core, so the error is about the folder and not about a port.
  base::Error second =
      server::Run(base::Context(), other.logger(), g.cfg, {WithGetenv([](std::string_view n) {
                    return std::string(n == "ZUV_MASTER_KEY" ? kKey : "");
                  })});
  EXPECT_EQ(second.Text(),
            "server: " + g.cfg.DataDir + ": data_dir is in use by another zuv process");

  g.ctx.cancel();
  ASSERT_EQ(g.done.wait_for(30s), std::future_status::ready);
  base::Error err = g.done.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(g.log.text().find("\"msg\":\"zuv stopped\""), std::string::npos);
  // The folder did not exist before the run, so these modes are the ones the gateway set: access
  // for the owner alone.
  EXPECT_EQ(modeOf(g.cfg.DataDir), 0700u);
  EXPECT_EQ(modeOf(g.cfg.DataDir + "/zuv.db"), 0600u);
  EXPECT_EQ(modeOf(g.cfg.DataDir + "/selfsigned.key"), 0600u);
  // The lock file remains after a clean stop, so its presence does not mean that a gateway is
  // running.
  EXPECT_TRUE(std::filesystem::exists(g.cfg.DataDir + "/zuv.lock"));
}

TEST(Run, StartFailures) {
  // No master key: nothing is created. The settings worth a word are logged first.
  Gateway g;
  g.cfg.Hostname = "gw example";
  base::Error err = server::Run(base::Context(), g.log.logger(), g.cfg,
                                {WithGetenv([](std::string_view) { return std::string(); })});
  EXPECT_EQ(err.Text(), "server: set ZUV_MASTER_KEY or ZUV_MASTER_KEY_FILE");
  // Run loads the master key before it opens the store, so this failure comes before the data
  // folder is made.
  EXPECT_FALSE(std::filesystem::exists(g.cfg.DataDir));
  EXPECT_NE(g.log.text().find("hostname \\\"gw example\\\" is not a valid host name"),
            std::string::npos)
      << g.log.text();
  g.cfg.Hostname = "gw.example.com";

  // The PBX-side port taken: the listener's error, never ready, and the folder released.
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The kernel picks the port, and the socket stays open until the run has ended, so the gateway
  // finds the UDP port taken.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  g.cfg.UpstreamListen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  g.start();
  ASSERT_EQ(g.done.wait_for(30s), std::future_status::ready);
  err = g.done.get();
  ::close(taken);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("already in use"), std::string::npos) << err.Text();
  EXPECT_EQ(g.log.text().find("zuv ready"), std::string::npos);
  // The test process can take the lock because the failed run gave it back on its way out.
  auto lock = lockDataDir(g.cfg.DataDir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE((*lock)());

  // The admin address taken: the assembly's error, and again nothing left held.
  Gateway h;
  int adminTaken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in aa{};
  aa.sin_family = AF_INET;
  aa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  aa.sin_port = htons(static_cast<uint16_t>(h.adminPort));
  ASSERT_EQ(::bind(adminTaken, reinterpret_cast<sockaddr*>(&aa), sizeof aa), 0);
  ASSERT_EQ(::listen(adminTaken, 1), 0);
  h.start();
  ASSERT_EQ(h.done.wait_for(30s), std::future_status::ready);
  err = h.done.get();
  ::close(adminTaken);
  // Run joins the errors of closing the core and the store to the first one, so an exact match
  // also shows that both closed without error.
  EXPECT_EQ(err.Text(), "server: admin listener: listen tcp " + h.cfg.AdminListen +
                            ": bind: address already in use");
  auto lock2 = lockDataDir(h.cfg.DataDir);
  ASSERT_TRUE(lock2.has_value());
  EXPECT_FALSE((*lock2)());
}

}  // namespace
}  // namespace zuv::server

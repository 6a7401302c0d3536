// Black-box tests of the transports against real peers: SIPp over UDP and TCP against a layer
// that answers OPTIONS with 200, and openssl s_client delivering a SIP message over TLS. Each
// test starts its peer on loopback and is skipped when the tool is not installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/testing.h"
#include "base/tls/config.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/transport_testutil.h"

// POSIX leaves the declaration of environ to the program. runTool hands it to the child, so a tool
// runs with the test's own environment.
extern char** environ;

namespace lumek::sip {
namespace {

namespace asio = boost::asio;
using namespace testing;

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs argv with stdin from inFile (or /dev/null) and its output discarded; the exit status
// (or -1). Bounded by timeoutSec: the child is killed then.
int runTool(std::vector<std::string> argv, const std::string& inFile, int timeoutSec) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes a null-terminated array of mutable char pointers. These point into argv's
  // strings, so argv must stay unchanged until the spawn has returned.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  // Searches PATH, so args[0] may be a bare tool name. A failure comes back as the return value, a
  // nonzero error number, and pid is then not to be used.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Twenty polls of 50 ms make one second: a timeoutSec of 30 gives 600 polls. A child that a
  // signal ended has no exit status and counts as -1.
  for (int i = 0; i < timeoutSec * 20; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie for as long as the test process
  // lives.
  waitpid(pid, &status, 0);
  return -1;
}

// Starts the tool on a thread of its own; waitTool awaits it without blocking the io threads.
using ToolRun = std::shared_ptr<std::atomic<int>>;
// The result starts at -2, a value runTool cannot return (it gives -1 or an exit status from 0
// up), so waitTool reads -2 as "still running". The detached thread shares ownership of the result
// and may outlive the caller's handle.
ToolRun startTool(std::vector<std::string> argv, std::string inFile, int timeoutSec) {
  auto done = std::make_shared<std::atomic<int>>(-2);
  std::thread([=] { done->store(runTool(argv, inFile, timeoutSec)); }).detach();
  return done;
}
asio::awaitable<int> waitTool(ToolRun r) {
  while (r->load() == -2) co_await sleepFor(20ms);
  co_return r->load();
}

// The process id in the name keeps test processes running side by side apart; within one process
// the same name overwrites the file.
std::string tempFile(const std::string& name, const std::string& content) {
  auto p = std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()));
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before a tool is given its path.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// Answers every OPTIONS with 200 through the layer.
MessageHandler answerOptions(TransportLayer* tl, asio::any_io_executor ex) {
  // Runs in the connection's read task, so it spawns the answer instead of waiting for it. The
  // layer is held by plain pointer and must outlive the spawned tasks.
  return [tl, ex](std::shared_ptr<Message> m) {
    auto req = AsRequest(m);
    if (!req || req->Method != OPTIONS) return;
    auto res = NewResponseFromRequest(*req, 200, "OK", std::nullopt);
    // The values are passed as parameters, which are kept in the coroutine's frame. Captures would
    // be gone with the temporary lambda while the coroutine is still suspended.
    base::Spawn(ex,
                [](TransportLayer* tl, std::shared_ptr<Response> res, std::string src,
                   std::string tp) -> asio::awaitable<void> {
                  base::Error err = co_await tl->WriteMsgTo(res, src, tp);
                  EXPECT_FALSE(err) << err.Text();
                }(tl, res, req->Source(), req->Transport()));
  };
}

// SIPp fills in the bracketed keywords, so one scenario serves UDP and TCP alike. The blank line
// before the CDATA end closes the header section, and a response other than 200 fails the call.
constexpr const char* kOptionsScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send retrans="500">
    <![CDATA[
      OPTIONS sip:gw@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
      To: <sip:gw@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

TEST(TransportBlackBox, SippOptionsOverUDPAndTCP) {
  if (!haveTool("sipp")) GTEST_SKIP() << "sipp is not installed";
  std::string scenario = tempFile("options.xml", kOptionsScenario);
  // SIPp's names for its modes: u1 is one UDP socket for all calls, t1 one TCP connection for all
  // calls.
  for (const char* mode : {"u1", "t1"}) {
    base::testing::RunCoro(
        [](std::string scenario, std::string mode) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Served s;
          s.tl = newLayer();
          // Registered before anything is served, since the layer's handler list has no lock.
          s.tl->OnMessage(answerOptions(s.tl.get(), ex));
          std::shared_ptr<PacketConn> pc;
          StreamListenerPtr l;
          int port = 0;
          if (mode == "u1") {
            pc = *ListenUDP(ex, "udp", loopback());
            port = pc->LocalAddr().Port;
            serveUDP(s, ex, pc);
          } else {
            l = *ListenTCP(ex, "tcp", loopback());
            port = l->LocalAddr().Port;
            // The accept loop writes its result into s, which lives in this coroutine's frame, so
            // the loop has to end before the frame does.
            base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
              s->serveErr = co_await s->tl->ServeTCP(l);
              s->done.Set();
            }(&s, l));
          }
          // The time limits are nested so that the innermost reports first: SIPp gives up after 20
          // s with an error status, runTool kills it after 30 s, and the coroutine as a whole has
          // 60 s.
          int rc = co_await waitTool(startTool(
              {"sipp", "-sf", scenario, "-m", "5", "-t", mode, "-i", "127.0.0.1", "-nostdin",
               "-timeout", "20s", "-timeout_error", "127.0.0.1:" + std::to_string(port)},
              "", 30));
          EXPECT_EQ(rc, 0) << "sipp over " << mode;
          if (pc) {
            co_await s.stop(pc);
          } else {
            co_await s.stop(l);
          }
        }(scenario, mode),
        {.threads = 2, .timeout = std::chrono::seconds(60)});
  }
  std::filesystem::remove(scenario);
}

TEST(TransportBlackBox, OpenSSLClientDeliversOverTLS) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  base::testing::RunCoro(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto now = std::chrono::system_clock::now();
        // The validity starts an hour back so that it surely covers now, and the host is the
        // address that the client connects to.
        auto pem = *base::tls::GenerateSelfSigned({.CommonName = "test",
                                                   .Hosts = {"127.0.0.1"},
                                                   .NotBefore = now - 1h,
                                                   .NotAfter = now + 24h});
        auto store = std::make_shared<base::tls::CertStore>(
            *base::tls::LoadX509KeyPair(pem.CertPEM, pem.KeyPEM));
        auto server = *base::tls::NewServerContext({.GetCertificate = store->Getter()});
        // Declared before s and so destroyed after it: the layer holds a handler made from this
        // collector.
        Collector got;
        Served s;
        s.tl = newLayer();
        s.tl->OnMessage(got.handler());
        auto l = *NewTLSListener(*ListenTCP(ex, "tcp", loopback()), server);
        base::Spawn(ex, [](Served* s, StreamListenerPtr l) -> asio::awaitable<void> {
          s->serveErr = co_await s->tl->ServeTLS(l);
          s->done.Set();
        }(&s, l));
        std::string in = tempFile("sip-message", optionsText("over-tls", 5));
        std::string ca = tempFile("ca.pem", pem.CertPEM);
        // The self-signed certificate is its own CA, and -verify_return_error turns a failed check
        // into a failed handshake. -quiet alone would keep the client open after its input ends;
        // -no_ign_eof restores the exit at end of file.
        ToolRun run = startTool(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l->LocalAddr().Port),
             "-CAfile", ca, "-verify_return_error", "-quiet", "-no_ign_eof"},
            in, 20);
        auto m = co_await got.next(15000ms);
        // A gtest ASSERT returns with a plain return, which a coroutine does not allow. The if
        // below guards the fields instead, and the cleanup still runs when no message came.
        EXPECT_TRUE(m);
        if (m) {
          EXPECT_EQ(m->CallID()->Text(), "over-tls");
          EXPECT_EQ(m->Transport(), "TLS");
          EXPECT_EQ(m->Body(), "xxxxx");
        }
        (void)co_await waitTool(run);
        // Removed only after the tool has ended, because it opens both files by path.
        std::filesystem::remove(in);
        std::filesystem::remove(ca);
        co_await s.stop(l);
      }(),
      {.threads = 2});
}

}  // namespace
}  // namespace lumek::sip

// The upstream client against real PBXs on loopback: Kamailio 5.6 (registrar, usrloc in
// memory, Path, digest with a password of its configuration) and SIPp as a scripted PBX for
// exact answers. One Kamailio and one SIP core serve every test of the binary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/spawn.h"
#include "base/log/log.h"
#include "base/tls/config.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transaction.h"
#include "zuv/clock/clock.h"
#include "zuv/sipcore/sipcore.h"
#include "zuv/upstream/keepalive.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sip = lumek::sip;
using namespace std::chrono_literals;

// Directory that holds kamailio.cfg and the SIPp scenarios.
const std::string kTestdata = ZUV_UPSTREAM_TESTDATA;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the caller.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Tests a port by trying to bind it, and a bind that fails for whatever reason counts as taken.
// Scripted also uses this to find out when SIPp has begun to listen.
bool portTaken(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  ::close(fd);
  return taken;
}

// A loopback port free for both UDP and TCP.
int freePort() {
  // The port in the address is 0, so the kernel picks one and getsockname tells which. The pick is
  // made for UDP and may be in use for TCP, hence the loop.
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    // The probing socket must be closed by now, or its own bind would make the UDP port look
    // taken.
    if (!portTaken(SOCK_STREAM, port) && !portTaken(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

// Looks through PATH first and then the two system directories, because daemons such as kamailio
// are often in /usr/sbin, which a user's PATH may lack. The result is a full path, as
// Process::Start needs, or empty when nothing executable is found.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    // An empty entry is skipped. With PATH unset the list begins with one.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A child process whose output goes to a file; it dies with the test.
struct Process {
  // -1 means there is no child. Wait and Stop set it back after reaping, so a later Stop does
  // nothing and cannot signal an unrelated process that got the same pid.
  pid_t pid = -1;

  // argv[0] must be a path, since execv does not search PATH. True means that the fork worked: a
  // program that cannot be executed shows up later as exit status 127.
  bool Start(const std::vector<std::string>& argv, const std::string& out) {
    pid = ::fork();
    // The death signal is set in the child, because a fork does not hand it on, and it stays in
    // force across execv.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Standard input comes from /dev/null, so the child cannot read from the test's terminal.
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      // execv wants an array of pointers that ends in null. The pointers refer to the strings of
      // argv, which the child has in its own copy of memory.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid > 0;
  }
  // The exit status once it ended within the wait, else -1 (and it is killed).
  int Wait(std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      // WNOHANG makes this a poll every 20 ms, since a blocking waitpid would ignore the limit.
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        // A child ended by a signal gives 128 plus its number, as a shell does: SIGKILL (9) gives
        // 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    Stop();
    return -1;
  }
  // Asks with SIGTERM and polls for about two seconds (100 times 20 ms), then uses SIGKILL. The
  // child is reaped on both paths, so no zombie stays behind.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Runs the command through a shell and returns its output with stderr merged in. Single quotes
// keep the shell from interpreting an argument, so arguments must not contain one. The exit status
// is dropped, and callers judge by the text.
std::string run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* p = ::popen((cmd + "2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Kamailio, the SIP core of the gateway, and the io threads that run the core.
class UpstreamPBX : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Short transaction timers, so that a silent PBX ends a transaction within seconds.
    sip::Timer_A.Set(50ms);
    // The "no answer" lease case waits for this timer, and its expected error text names it.
    sip::Timer_B.Set(2s);
    // The pid in the name keeps parallel runs of the binary out of each other's directory.
    dir = fs::temp_directory_path() / ("zuv-upstream-pbx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kamPort = freePort();
    corePort = freePort();
    std::string kamailio = findProgram("kamailio");
    ASSERT_NE(kamailio, "") << "kamailio is not installed (scripts/install-deps installs it)";
    ASSERT_NE(findProgram("kamcmd"), "") << "kamcmd is not installed";
    // Kamailio gets this address through the CTL_SOCKET define, and kamcmd connects to the same
    // one.
    ctl = "unix:" + (dir / "ctl").string();
    std::string hp = "127.0.0.1:" + std::to_string(kamPort);
    // -DD keeps Kamailio in the foreground, so that the pid in kam stays the one to stop. -E logs
    // to stderr and thus into kamailio.log, which requestsOf reads. The same port is opened for
    // UDP and TCP, which the transport tests need.
    kam.Start({kamailio,     "-f",        kTestdata + "/kamailio.cfg",
               "-DD",        "-E",        "-S",
               "-n",         "2",         "-N",
               "2",          "-m",        "32",
               "-M",         "4",         "-Y",
               dir.string(), "-w",        dir.string(),
               "-l",         "udp:" + hp, "-l",
               "tcp:" + hp,  "-A",        "CTL_SOCKET=\"" + ctl + "\""},
              (dir / "kamailio.log").string());
    bool up = false;
    // Waits up to about ten seconds until Kamailio answers on its control socket. A started
    // process alone does not mean that it is ready.
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(100ms);
      up = kamcmd({"core.version"}).find("kamailio") != std::string::npos;
    }
    ASSERT_TRUE(up) << "Kamailio did not start:\n" << readFile((dir / "kamailio.log").string());

    io = new asio::io_context(2);
    // Without the guard, run() would return as soon as nothing is queued, and the threads would be
    // gone before the first test.
    work = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([] { io->run(); });

    auto now = std::chrono::system_clock::now();
    auto pem = base::tls::GenerateSelfSigned({.CommonName = "zuv",
                                              .Hosts = {"127.0.0.1"},
                                              .NotBefore = now - 1h,
                                              .NotAfter = now + 24h});
    ASSERT_TRUE(pem);
    auto store = std::make_shared<base::tls::CertStore>(
        *base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM));
    // The core wants an app listener with TLS even though no test connects to it: the app's
    // requests are built as text and handed straight to the Forwarder.
    sipcore::Config cfg;
    cfg.Hostname = "127.0.0.1";
    cfg.AppListen = "127.0.0.1:" + std::to_string(freePort());
    cfg.AppTLS = *base::tls::NewServerContext({.GetCertificate = store->Getter()});
    cfg.UpstreamListen = "127.0.0.1:" + std::to_string(corePort);
    cfg.AppLimits = {.MaxConns = 16, .Handshake = 5s};
    // The callback is stored in the config and outlives this function's locals, so it shares
    // ownership of the promise.
    auto listening = std::make_shared<std::promise<void>>();
    cfg.Listening = [listening] { listening->set_value(); };
    auto c = sipcore::New(io->get_executor(), base::log::Default(), cfg);
    ASSERT_TRUE(c) << c.error().Text();
    core = *c;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Start keeps running until its context is cancelled. The cancel function and the future are
    // therefore kept for the teardown, which needs both.
    stopCore = new base::CancelFunc(std::move(cancel));
    started = new std::future<base::Error>(spawn(core->Start(ctx)));
    ASSERT_EQ(listening->get_future().wait_for(10s), std::future_status::ready)
        << "the SIP core did not start";
    fwd = New(core);
  }

  // The order matters. Start and Close need running io threads, so the core is stopped first. Then
  // the work guard goes, which lets run() return, then the threads are joined, and the io_context
  // is deleted last, when nothing uses it.
  static void TearDownTestSuite() {
    fwd.reset();
    // The checks cover a setup that stopped early at a failed ASSERT and left some of the pointers
    // null.
    if (stopCore) (*stopCore)();
    if (started) EXPECT_EQ(started->get(), base::Error());
    if (core) EXPECT_EQ(spawn(core->Close()).get(), base::Error());
    core.reset();
    delete work;
    for (auto& t : threads) t.join();
    threads.clear();
    delete io;
    delete started;
    delete stopCore;
    kam.Stop();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot break the
    // teardown.
    fs::remove_all(dir, ec);
  }

  // Runs aw on the io threads and gives its result.
  template <class T>
  static std::future<T> spawn(asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // The awaitable and the promise are passed as parameters, so they live in the coroutine's
    // frame. Captures would be lost with the lambda.
    base::Spawn(
        io->get_executor(),
        [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
          p->set_value(co_await std::move(aw));
        }(std::move(aw), p));
    return f;
  }
  template <class T>
  static T await(asio::awaitable<T> aw) {
    // Blocks the calling thread until the result is there. It is meant for the test's thread,
    // since on an io thread it would hold up the work it waits for.
    return spawn(std::move(aw)).get();
  }

  static std::string kamcmd(std::vector<std::string> args) {
    std::vector<std::string> argv{findProgram("kamcmd"), "-s", ctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // Asks Kamailio for the bindings of a user. The tests search the text for lines such as
  // "Address:", "Path:" and "Expires:", and a user without a binding gives a text without
  // "Address:".
  static std::string location(const std::string& aor) {
    return kamcmd({"ul.lookup", "location", aor});
  }
  // What Kamailio logged of the requests of a Call-ID, in order, retransmissions once.
  static std::vector<std::string> requestsOf(const std::string& callID) {
    std::vector<std::string> out;
    std::stringstream ss(readFile((dir / "kamailio.log").string()));
    for (std::string line; std::getline(ss, line);) {
      size_t at = line.find("zuv-pbx-req");
      // The space after the Call-ID makes the match exact: "relay-1" does not find "relay-10".
      if (at == std::string::npos || line.find("callid=" + callID + " ") == std::string::npos) {
        continue;
      }
      // Whatever the logger put before the marker is cut off. A retransmission then gives an
      // identical line and is dropped below, while a new request differs in its CSeq and stays.
      line = line.substr(at);
      if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    }
    return out;
  }

  static model::Upstream kamailioUpstream(model::ContactStrategy cs = model::ContactStrategy::kPath,
                                          model::Transport tp = model::Transport::kUDP) {
    model::Upstream up;
    up.ID = "kam";
    up.Host = "127.0.0.1";
    up.Port = kamPort;
    up.Transport = tp;
    up.ContactStrategy = cs;
    up.KeepaliveSeconds = 30;
    return up;
  }

  // The static members are shared by the whole suite. Since one Forwarder serves all tests, a
  // lease that is not taken back is still in its table when the next test runs.
  static inline fs::path dir;
  static inline int kamPort = 0, corePort = 0;
  static inline std::string ctl;
  static inline Process kam;
  static inline asio::io_context* io = nullptr;
  static inline asio::executor_work_guard<asio::io_context::executor_type>* work = nullptr;
  static inline std::vector<std::thread> threads;
  static inline std::shared_ptr<sipcore::Core> core;
  static inline base::CancelFunc* stopCore = nullptr;
  static inline std::future<base::Error>* started = nullptr;
  static inline std::shared_ptr<Forwarder> fwd;
};

// An app's REGISTER over TLS from 10.0.0.5:50000.
std::shared_ptr<sip::Request> appRegister(const std::string& user, const std::string& callID,
                                          const std::string& contact, const std::string& extra) {
  // extra is pasted in before the Contact, so it must be empty or consist of whole header lines
  // with their CRLF. The Call-ID is also part of the Via branch, so a new Call-ID gives a new
  // transaction.
  std::string text =
      "REGISTER sip:zuv.test SIP/2.0\r\n"
      "Via: SIP/2.0/TLS 10.0.0.5:50000;branch=z9hG4bK-" +
      callID +
      ";rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:" +
      user + "@zuv.test>;tag=app1\r\n" + "To: <sip:" + user +
      "@zuv.test>\r\n"
      "Call-ID: " +
      callID +
      "\r\n"
      "CSeq: 5 REGISTER\r\n" +
      extra + "Contact: " + contact +
      "\r\n"
      "Expires: 3600\r\n"
      "Content-Length: 0\r\n\r\n";
  auto m = sip::NewParser()->ParseSIP(text);
  EXPECT_TRUE(m);
  auto req = sip::AsRequest(*m);
  // The request did not arrive on a connection, so the transport and source that a listener would
  // fill in are set by hand, in agreement with the Via.
  req->SetTransport("TLS");
  req->SetSource("10.0.0.5:50000");
  return req;
}

RegisterInput inputFor(std::shared_ptr<sip::Request> req, model::Upstream up, std::string key) {
  RegisterInput in;
  in.Upstream = std::move(up);
  in.BindingKey = std::move(key);
  // The app asks for 3600 in its REGISTER, but 600 is what the PBX is to be asked for. The tests
  // can thus tell the two apart.
  in.Expires = 600;
  in.Contact = req->Contact()->Address;
  in.ContactParams = req->Contact()->Params;
  // req is moved last, because the lines above still read from it.
  in.Request = std::move(req);
  return in;
}

constexpr const char* kParams =
    R"(+sip.instance="<urn:uuid:00000000-0000-0000-0000-0000000a11ce>";+sip.app="My Phone";reg-id=1)";

TEST_F(UpstreamPBX, RelayedRegisterReachesTheLocationTable) {
  auto req = appRegister("alice", "relay-1",
                         "<sip:alice@10.0.0.5:50000;transport=tls;pn-provider=apns;pn-prid=tok;"
                         "pn-param=T.b.voip>;" +
                             std::string(kParams) + ";expires=3600",
                         "Supported: outbound\r\n");
  auto r = await(fwd->Register(base::Context(), inputFor(req, kamailioUpstream(), "KEYA")));
  ASSERT_TRUE(r) << r.error().Text();
  const auto& res = *r->Response;
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_TRUE(r->Granted);
  EXPECT_EQ(r->GrantedExpires, 600);
  EXPECT_TRUE(r->PathKept);
  auto vias = res.GetHeaders("Via");
  // The gateway's own Via must be gone from the answer, which leaves the one the app sent.
  ASSERT_EQ(vias.size(), 1u) << res.String();
  EXPECT_NE(vias[0]->Value().find("10.0.0.5:50000"), std::string::npos);
  EXPECT_TRUE(res.GetHeaders("Path").empty()) << "the app did not list path:\n" << res.String();

  // ft carries the binding key and the port is the core's upstream port, so the PBX's requests to
  // this app come to the gateway first.
  const std::string path = "<sip:127.0.0.1:" + std::to_string(corePort) + ";lr;ft=KEYA;ob>";
  std::string loc = location("alice");
  // The line feed right after transport=tls proves that no pn- parameter follows in the stored
  // address.
  EXPECT_NE(loc.find("Address: sip:alice@10.0.0.5:50000;transport=tls\n"), std::string::npos)
      << loc;
  EXPECT_NE(loc.find("Path: " + path), std::string::npos) << loc;
  EXPECT_NE(loc.find("Instance: <urn:uuid:00000000-0000-0000-0000-0000000a11ce>"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(loc, m, std::regex("Expires: (\\d+)"))) << loc;
  // Kamailio reports the seconds that are left, so up to two may have passed since the REGISTER
  // was granted.
  EXPECT_GE(std::stoi(m[1]), 598);
  EXPECT_LE(std::stoi(m[1]), 600);
  // What reached the PBX: the Contact without push parameters, its quoted parameters byte
  // for byte; the Path; path among the option tags.
  auto seen = requestsOf("relay-1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("contact=[<sip:alice@10.0.0.5:50000;transport=tls>;" +
                         std::string(kParams) + ";expires=600]"),
            std::string::npos)
      << seen[0];
  EXPECT_NE(seen[0].find("path=[" + path + "]"), std::string::npos) << seen[0];
  // The app listed just outbound, and path was added on the way to the PBX.
  EXPECT_NE(seen[0].find("supported=[outbound, path]"), std::string::npos) << seen[0];

  // An app that lists path sees the PBX's Path.
  auto again = appRegister("alice", "relay-2", "<sip:alice@10.0.0.5:50000;transport=tls>",
                           "Supported: path\r\n");
  auto r2 = await(fwd->Register(base::Context(), inputFor(again, kamailioUpstream(), "KEYA")));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->Response->GetHeaders("Path").size(), 1u) << r2->Response->String();
}

TEST_F(UpstreamPBX, MasqueradeShowsTheGatewaysContact) {
  auto req = appRegister("carol", "masq-1", "<sip:carol@10.0.0.5:50000;transport=tls>", "");
  auto r = await(
      fwd->Register(base::Context(),
                    inputFor(req, kamailioUpstream(model::ContactStrategy::kMasquerade), "KEYC")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response->StatusCode, 200);
  EXPECT_TRUE(r->PathKept);
  EXPECT_EQ(r->GrantedExpires, 600);
  // The binding stored at the PBX is the gateway's, which means nothing to the app, so it is taken
  // out of the answer.
  EXPECT_TRUE(r->Response->GetHeaders("Contact").empty()) << r->Response->String();
  std::string loc = location("carol");
  EXPECT_NE(loc.find("Address: sip:carol@127.0.0.1:" + std::to_string(corePort) + ";ft=KEYC\n"),
            std::string::npos)
      << loc;
  // No Path is needed here, since the stored address already leads to the gateway.
  EXPECT_NE(loc.find("Path: [not set]"), std::string::npos) << loc;
}

// A REGISTER past what one datagram carries reaches a UDP upstream over TCP; a PBX that takes
// no TCP leaves the app a 513.
TEST_F(UpstreamPBX, TooLargeForUDPGoesOverTCP) {
  const std::string pad = "X-Pad: " + std::string(33000, 'p') + "\r\n";
  auto req = appRegister("dave", "big-1", "<sip:dave@10.0.0.5:50000;transport=tls>", pad);
  auto r = await(fwd->Register(base::Context(), inputFor(req, kamailioUpstream(), "KEYD")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response->StatusCode, 200) << r->Response->String().substr(0, 400);
  std::string loc = location("dave");
  // The Socket line names where Kamailio received the REGISTER. It says tcp although the upstream
  // is configured for UDP.
  EXPECT_NE(loc.find("Socket: tcp:127.0.0.1:" + std::to_string(kamPort)), std::string::npos) << loc;

  auto noTCP = kamailioUpstream();
  noTCP.Port = freePort();  // nothing listens there
  auto again = appRegister("dave", "big-2", "<sip:dave@10.0.0.5:50000;transport=tls>", pad);
  auto r2 = await(fwd->Register(base::Context(), inputFor(again, noTCP, "KEYD")));
  // The failed TCP attempt is reported as a response the app can be given, not as an error of
  // Register.
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->Response->StatusCode, 513);
  EXPECT_EQ(r2->Response->Reason, "Message Too Large");
}

LeaseInput leaseInput(const std::string& user, model::Upstream up, std::string password) {
  LeaseInput in;
  in.Upstream = std::move(up);
  // The key appears as ft in the Contact, so a binding in the PBX can be traced to its lease.
  in.Key = "L-" + user;
  in.AOR = "sip:" + user + "@zuv.test";
  in.FeatureTags = R"(+sip.instance="<urn:uuid:1>";+sip.app="My Phone";reg-id=1)";
  in.Credential = {.Username = user, .Password = std::move(password)};
  in.Expires = 900;
  return in;
}

// Takes the text after name= up to the next white space: "cseq=2 contact=..." gives "2" for cseq.
// It suits values without spaces, so bracketed ones such as contact are searched for directly. A
// missing field gives an empty string.
std::string field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(name + "=(\\S*)"))) return "";
  return m[1];
}

TEST_F(UpstreamPBX, LeaseAnswersTheChallengeAndUnleaseRemovesIt) {
  for (auto tp : {model::Transport::kUDP, model::Transport::kTCP}) {
    // A user per transport also means a key per transport, so the second round starts with a new
    // dialog and CSeq 1.
    const std::string user = tp == model::Transport::kUDP ? "lease-udp" : "lease-tcp";
    auto in = leaseInput(user, kamailioUpstream(model::ContactStrategy::kPath, tp), "lease-secret");
    auto g = await(fwd->Lease(base::Context(), in));
    ASSERT_TRUE(g) << user << ": " << g.error().Text();
    EXPECT_EQ(*g, 900);
    std::string loc = location(user);
    const std::string contact = "sip:" + user + "@127.0.0.1:" + std::to_string(corePort) +
                                (tp == model::Transport::kTCP ? ";transport=tcp" : "") +
                                ";ft=" + in.Key;
    EXPECT_NE(loc.find("Address: " + contact + "\n"), std::string::npos) << loc;

    // The PBX saw one dialog: one Call-ID and From tag, CSeq 1 then 2, the second answered.
    std::string all = readFile((dir / "kamailio.log").string());
    std::smatch m;
    // The Call-ID is made up by the Forwarder, so it is looked up in the log through the contact
    // and cseq=1. The dots of the contact are escaped, as they would otherwise match any
    // character.
    ASSERT_TRUE(
        std::regex_search(all, m,
                          std::regex("callid=(\\S+) fromtag=\\S+ cseq=1 contact=\\[<" +
                                     std::regex_replace(contact, std::regex("[.;]"), "\\$&"))))
        << all;
    auto seen = requestsOf(m[1]);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(field(seen[0], "fromtag"), field(seen[1], "fromtag"));
    EXPECT_EQ(field(seen[0], "cseq"), "1");
    EXPECT_EQ(field(seen[1], "cseq"), "2");
    EXPECT_NE(
        seen[0].find("contact=[<" + contact +
                     R"(>;+sip.instance="<urn:uuid:1>";+sip.app="My Phone";reg-id=1;expires=900])"),
        std::string::npos)
        << seen[0];
    // The first REGISTER goes without credentials, and the second carries the answer to the
    // challenge.
    EXPECT_NE(seen[0].find("auth=[<null>]"), std::string::npos);
    EXPECT_NE(seen[1].find("auth=[Digest "), std::string::npos);

    base::Error err = await(fwd->Unlease(base::Context(), in));
    EXPECT_EQ(err, base::Error()) << err.Text();
    EXPECT_FALSE(fwd->Leased(in.Key));
    EXPECT_EQ(location(user).find("Address:"), std::string::npos) << location(user);
    seen = requestsOf(m[1]);
    ASSERT_EQ(seen.size(), 4u) << "the expiry-0 REGISTER is challenged and answered too";
    // The lease used CSeq 1 and 2, so the Unlease goes out as 3, is challenged, and is repeated
    // with credentials as 4.
    EXPECT_EQ(field(seen[3], "cseq"), "4");
  }
}

TEST_F(UpstreamPBX, LeaseWithAWrongPasswordIsRefused) {
  auto g = await(fwd->Lease(base::Context(), leaseInput("lease-bad", kamailioUpstream(), "nope")));
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrCredentialsRefused)) << g.error().Text();
  // The 401 in the text is the reply to the REGISTER that already had credentials. The first 401
  // is just the challenge.
  EXPECT_EQ(g.error().Text(), "upstream: the PBX refused the credentials: 401");
}

TEST_F(UpstreamPBX, OptionsProbeGetsAnAnswer) {
  auto clk = clock::NewRealClock(io->get_executor());
  auto probe = OptionsProbe(clk, core);
  // An empty error means that the PBX answered. The same probe serves both transports, since the
  // upstream is passed per call.
  EXPECT_EQ(await(probe(base::Context(), kamailioUpstream())), base::Error());
  auto tcp = kamailioUpstream(model::ContactStrategy::kPath, model::Transport::kTCP);
  EXPECT_EQ(await(probe(base::Context(), tcp)), base::Error());
}

// SIPp as the PBX for one exchange: the scenario, its -key values and the default pause.
struct Scripted {
  // Initialised before the constructor body runs, which uses it for the file names and for SIPp's
  // command line.
  int port = freePort();
  Process sipp;
  std::string log;

  // keys replace @KEY@ (the key in upper case) in a copy of the scenario.
  Scripted(const std::string& scenario, std::vector<std::pair<std::string, std::string>> keys,
           int pauseMs = 0) {
    // The port makes the names unique. The scenario, the message trace and the output share this
    // prefix, and the destructor removes the three.
    log = (fs::temp_directory_path() / ("zuv-upstream-sipp-" + std::to_string(port))).string();
    std::string text = readFile(kTestdata + "/" + scenario);
    for (auto& [k, v] : keys) {
      std::string key = "@" + k + "@";
      for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Replaces until the marker is no longer found: {"status", "423"} turns @STATUS@ into 423
      // wherever it stands. A value must not contain its own marker, or the loop would not end.
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), v);
    }
    // SIPp has been seen to sit in a 0 ms pause for seconds: with no pause asked, there is none.
    if (pauseMs == 0)
      if (size_t at = text.find("<pause/>"); at != std::string::npos) text.erase(at, 8);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before SIPp reads it.
    std::ofstream(log + ".xml") << text;
    std::string sipp = findProgram("sipp");
    EXPECT_NE(sipp, "") << "sipp is not installed (scripts/install-deps installs it)";
    // -m 1 makes SIPp exit after one call, which Passed waits for. -d sets the length of a pause
    // that names none itself, and -timeout with -timeout_error turns a call that does not come
    // into a failure. The member needs this->, as the local string has the same name.
    this->sipp.Start({sipp, "-sf", log + ".xml", "-i", "127.0.0.1", "-p", std::to_string(port),
                      "-m", "1", "-nostdin", "-d", std::to_string(pauseMs), "-timeout", "20",
                      "-timeout_error", "-trace_msg", "-message_file", log + ".msg"},
                     log + ".out");
    // Waits up to about two seconds for SIPp to bind its port, so that the first REGISTER does not
    // arrive before it listens.
    for (int i = 0; i < 100 && !portTaken(SOCK_DGRAM, port); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Scripted() {
    // Stopped before the files are removed, as SIPp may still be writing to them. After Passed
    // this does nothing, because the child is already reaped.
    sipp.Stop();
    std::error_code ec;
    fs::remove(log + ".msg", ec);
    fs::remove(log + ".xml", ec);
    fs::remove(log + ".out", ec);
  }
  // SIPp ended with every call successful.
  bool Passed() {
    int rc = sipp.Wait(15s);
    // The logs go into the failure message here, while the files still exist.
    if (rc != 0)
      ADD_FAILURE() << "sipp exited with " << rc << ":\n"
                    << readFile(log + ".out") << readFile(log + ".msg");
    return rc == 0;
  }
  model::Upstream Upstream() const {
    model::Upstream up = UpstreamPBX::kamailioUpstream();
    up.Port = port;
    return up;
  }
};

TEST_F(UpstreamPBX, ScriptedAnswersToLeases) {
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::pair<std::string, std::string>> keys;
    int pauseMs;
    std::string want;  // the error text; empty: granted
    int64_t granted;
  };
  // The delayed 2xx pauses for 1000 ms, which stays below the two seconds of Timer_B, so the
  // transaction survives. Its grant of 300 comes from the Expires header and is below the 900
  // asked for.
  std::vector<Case> cases = {
      {"423 with Min-Expires",
       "pbx_answer.xml",
       {{"status", "423"}, {"reason", "Interval Too Brief"}, {"extra", "Min-Expires: 3600"}},
       0,
       "upstream: lease register: 423, Min-Expires 3600"},
      {"408",
       "pbx_answer.xml",
       {{"status", "408"}, {"reason", "Request Timeout"}, {"extra", "X-Case: 408"}},
       0,
       "upstream: lease register: 408 Request Timeout"},
      {"503",
       "pbx_answer.xml",
       {{"status", "503"}, {"reason", "Service Unavailable"}, {"extra", "Retry-After: 5"}},
       0,
       "upstream: lease register: 503 Service Unavailable"},
      {"a 2xx after a second",
       "pbx_answer.xml",
       {{"status", "200"}, {"reason", "OK"}, {"extra", "Expires: 300"}},
       1000,
       "",
       300},
      {"401 stale to the answer",
       "pbx_stale.xml",
       {},
       0,
       "upstream: the PBX refused the credentials: 401"},
      {"no answer",
       "pbx_silent.xml",
       {},
       0,
       "upstream: lease register: upstream: transport error: Timer_B timed out. transaction "
       "timeout"},
  };
  for (auto& c : cases) {
    // A new SIPp on a new port for each case, stopped and cleaned up at the end of the iteration.
    Scripted pbx(c.scenario, c.keys, c.pauseMs);
    // The key is the same in all cases and a failed lease stays in the table, so CSeq goes on
    // rising from case to case.
    auto in = leaseInput("lease-sipp", pbx.Upstream(), "pw");
    auto g = await(fwd->Lease(base::Context(), in));
    if (c.want.empty()) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().Text();
      EXPECT_EQ(*g, c.granted) << c.name;
    } else {
      ASSERT_FALSE(g) << c.name;
      EXPECT_EQ(g.error().Text(), c.want) << c.name;
    }
    if (c.name == "423 with Min-Expires") {
      const auto* brief = base::As<IntervalTooBriefError>(g.error());
      ASSERT_NE(brief, nullptr);
      EXPECT_EQ(brief->MinExpires, 3600);
    }
    // The silent scenario is judged by the lease error alone, so SIPp's exit status is not asked
    // for.
    if (c.name != "no answer") EXPECT_TRUE(pbx.Passed()) << c.name;
  }
}

TEST_F(UpstreamPBX, ScriptedRefusalOfARelayedRegisterIsAResult) {
  Scripted pbx("pbx_answer.xml",
               {{"status", "503"}, {"reason", "Service Unavailable"}, {"extra", "Retry-After: 5"}});
  auto req = appRegister("dave", "relay-503", "<sip:dave@10.0.0.5:50000;transport=tls>", "");
  auto r = await(fwd->Register(base::Context(), inputFor(req, pbx.Upstream(), "KEYD")));
  // A refused lease is an error, but a refused relay is not: the PBX's 503 is handed back as the
  // response for the app, with Granted false.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response->StatusCode, 503);
  EXPECT_FALSE(r->Granted);
  EXPECT_FALSE(r->PathKept);
  // The gateway's Via is removed from a refusal just as from a 200.
  EXPECT_EQ(r->Response->GetHeaders("Via").size(), 1u);
  EXPECT_TRUE(pbx.Passed());
}

}  // namespace
}  // namespace zuv::upstream

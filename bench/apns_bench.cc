// Push throughput from the dispatcher through the APNs sender to a fake APNs (Node's http2,
// bench/apns_fake.js) that answers every push with 200 at once: pushes a second, and the
// CPU this process spends per push (dispatcher, credentials, provider token, libcurl's
// HTTP/2 and TLS, push events into SQLite), beside the fake's own CPU per push. Failed pushes
// are counted ("failures"), never hidden. APNS_BENCH_FAKE=python runs the tests' recording
// fake (python3-h2) instead, which bounds the rate at a few thousand pushes a second.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/tls/config.h"
#include "bench/dispatch_env.h"
#include "zuv/push/apns/apns.h"
#include "zuv/push/dispatcher.h"
#include "zuv/push/es256/es256.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace push = zuv::push;

double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// User and system time of another process, from /proc/<pid>/stat.
double childCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class FakeAPNs {
 public:
  explicit FakeAPNs(const std::filesystem::path& dir) {
    auto now = std::chrono::system_clock::now();
    auto pair = base::tls::GenerateSelfSigned({.CommonName = "bench",
                                               .Hosts = {"127.0.0.1"},
                                               .NotBefore = now - 1h,
                                               .NotAfter = now + 24h});
    if (!pair) throw std::runtime_error(pair.error().Text());
    caFile = (dir / "ca.pem").string();
    std::string keyFile = (dir / "ca.key").string();
    std::ofstream(caFile) << pair->CertPEM;
    std::ofstream(keyFile) << pair->KeyPEM;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // APNS_BENCH_FAKE=python: the tests' recording fake (python3-h2) in place of Node's.
    bool python = getenv("APNS_BENCH_FAKE") && std::string(getenv("APNS_BENCH_FAKE")) == "python";
    std::string script =
        python ? std::string(ZUV_BENCH_DIR) + "/../zuv/push/apns/testdata/provider_fake.py"
               : std::string(ZUV_BENCH_DIR) + "/apns_fake.js";
    std::vector<std::string> args = {python ? "/usr/bin/python3" : "node", script, caFile, keyFile};
    if (python) {
      args.push_back((dir / "fake.log").string());
      args.push_back(dir.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the fake APNs: node (nodejs) is missing");
    std::string line;
    for (int i = 0; i < 150 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      throw std::runtime_error("the fake APNs (" + script + ") did not start: " + line);
    }
    host = "127.0.0.1:" + std::to_string(std::atoi(line.c_str() + 5));
  }
  ~FakeAPNs() {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
  pid_t pid = 0;
  std::string caFile, host;
};

// The dispatcher over the APNs sender and the fake APNs, with an iOS app.
class Env : public bench::Dispatch {
 public:
  explicit Env(int workers) {
    fake_ = std::make_unique<FakeAPNs>(dir());
    auto key = push::es256::GenerateKey();
    auto der = push::es256::MarshalPKCS8(*key);
    std::string pem = push::es256::EncodePEM(
        "PRIVATE KEY", {reinterpret_cast<const uint8_t*>(der->data()), der->size()});
    Start(
        workers,
        [&](zuv::model::App& a, const zuv::secrets::Vault& vault,
            const zuv::model::Bytes& dataKey) {
          a.Platform = zuv::model::Platform::kIOS;
          a.BundleID = "com.example.bench";
          a.APNsTeamID = "TEAM";
          a.APNsKeyID = "KEY";
          a.APNsEnvironment = "production";
          a.APNsKeyEnc = *vault.Encrypt(
              dataKey, std::string_view(pem),
              zuv::secrets::Label{"t1", "a1", std::string(zuv::secrets::kFieldAPNsKey)});
        },
        [&] {
          base::http::Options opts = push::NewTransport(fake_->caFile);
          opts.MaxInFlight = 1024;
          auto client = base::http::NewClient(opts);
          if (!client) throw std::runtime_error(client.error().Text());
          client_ = *client;
          return push::apns::New(*client, fake_->host, fake_->host, clock());
        });
  }
  // The fake ends after the dispatcher and before the folder goes.
  ~Env() { Stop(); }

  pid_t fakePid() const { return fake_->pid; }
  long connections() const { return client_ ? client_->ConnectionsOpened() : 0; }

 private:
  std::unique_ptr<FakeAPNs> fake_;
  std::optional<base::http::Client> client_;
};

constexpr int kPushesPerCaller = 20;

// Argument: workers. Four callers per worker keep the call lane full.
void BM_DispatchAPNs(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Env env(workers);
  const int callers = workers * 4;
  std::atomic<int> failures{0};
  std::string firstErr;
  base::Mutex mu;
  auto pushes = [&](int i) -> boost::asio::awaitable<void> {
    zuv::model::Binding b{.Key = "b" + std::to_string(i), .TenantID = "t1", .AppID = "a1"};
    b.Platform = zuv::model::Platform::kIOS;
    b.Provider = zuv::model::Provider::kAPNs;
    b.CallToken = "voip" + std::to_string(i);
    for (int n = 0; n < kPushesPerCaller; ++n) {
      push::Result r = co_await env.d_->Send({}, b, {.Type = zuv::model::EventType::kCall});
      if (r.Err && failures++ == 0) {
        base::MutexLock lk(mu);
        firstErr = r.Err.Text();
      }
    }
  };
  env.run(callers, pushes);  // warm: connection, token, credentials
  state.counters["warmup_failures"] = failures.exchange(0);
  double cpu0 = processCPUSeconds(), fake0 = childCPUSeconds(env.fakePid());
  long conns0 = env.connections();
  for (auto _ : state) env.run(callers, pushes);
  double cpu = processCPUSeconds() - cpu0, fake = childCPUSeconds(env.fakePid()) - fake0;
  // Failed pushes are counted, not hidden: the first one's text is printed.
  state.counters["failures"] = failures.load();
  if (failures > 0)
    fprintf(stderr, "%d pushes failed, the first: %s\n", failures.load(), firstErr.c_str());
  double n = static_cast<double>(state.iterations() * callers * kPushesPerCaller);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["cpu_us_per_push"] = cpu / n * 1e6;
  state.counters["fake_cpu_us_per_push"] = fake / n * 1e6;
  // HTTP/2 connections the client opened while measuring (ideally none: one is kept).
  state.counters["connections"] = static_cast<double>(env.connections() - conns0);
}
BENCHMARK(BM_DispatchAPNs)->Arg(8)->Arg(32)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

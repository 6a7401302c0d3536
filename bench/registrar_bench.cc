// The registrar's start on a store of many bindings (time, and resident memory per binding),
// and the binding cache's lookups by AOR and by flow from several threads.
//
// The bindings have a realistic shape: an Android app's FCM registration token of 163
// characters, a Contact with transport and instance, an AOR of 30 characters, a remote
// address, a PURR, times. In BM_Start the store hands its list from memory, so the start
// measures the registrar's cache and key derivation; BM_StartFromSQLite starts from a SQLite
// file of the same bindings (written before the clock starts), the store's read included.
//
//   build/release/bench/registrar_bench --benchmark_filter=Start
//   build/release/bench/registrar_bench --benchmark_filter=Lookup

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "base/async/spawn.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/registrar.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/store/sqlite/queries/run.h"
#include "zuv/store/store.h"

namespace {

using namespace zuv;
namespace asio = boost::asio;
using boost::asio::awaitable;

template <class T>
using Aw = awaitable<T>;

// A store that gives a fixed list of bindings and nothing else.
class ListStore final : public registrar::Store {
 public:
  explicit ListStore(std::vector<model::Binding> bs) : bs_(std::move(bs)) {}
  Aw<base::Result<std::vector<model::Binding>>> AllBindings(base::Context) override {
    co_return std::move(bs_);
  }
  Aw<base::Error> DeleteBinding(base::Context, std::string_view) override {
    co_return base::Error();
  }
  Aw<base::Error> DeleteUser(base::Context, std::string_view, std::string_view) override {
    co_return base::Error();
  }
  Aw<base::Result<model::App>> FindApp(base::Context, std::string_view, model::Platform,
                                       std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> FindWebApp(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> GetApp(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Tenant>> GetTenant(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByHost(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByID(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::User>> GetUser(base::Context, std::string_view,
                                        std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<std::vector<model::App>>> ListApps(base::Context, std::string_view) override {
    co_return std::vector<model::App>{};
  }
  Aw<base::Error> PutBinding(base::Context, const model::Binding&) override {
    co_return base::Error();
  }
  Aw<base::Error> TouchUser(base::Context, std::string_view, model::Time) override {
    co_return base::Error();
  }

 private:
  std::vector<model::Binding> bs_;
};

std::string randomText(std::mt19937_64& rng, size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s(n, 'x');
  for (auto& c : s) c = alphabet[rng() % 64];
  return s;
}

std::vector<model::Binding> bindings(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<model::Binding> out;
  out.reserve(n);
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < n; ++i) {
    model::Binding b;
    b.Key = randomText(rng, 22);
    b.TenantID = "tenant-" + std::to_string(i % 10);
    b.AppID = "app-android-1";
    b.UpstreamID = "upstream-" + std::to_string(i % 10);
    b.AOR = "sip:user" + std::to_string(i) + "@pbx.example.com";
    std::string port = std::to_string(10000 + i % 50000);
    std::string ip = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                     "." + std::to_string(i % 256);
    b.ContactURI = "sip:user" + std::to_string(i) + "@" + ip + ":" + port + ";transport=tls";
    b.Platform = model::Platform::kAndroid;
    b.Provider = model::Provider::kFCM;
    b.Param = "example-project-123456";
    b.CallToken = randomText(rng, 22) + ":APA91b" + randomText(rng, 134);  // 163 characters
    b.PURR = randomText(rng, 22);
    b.Instance = "\"<urn:uuid:" + randomText(rng, 36) + ">\"";
    b.Transport = "TLS";
    b.RemoteAddr = ip + ":" + port;
    b.AppExpires = now + std::chrono::hours(1);
    b.UpstreamExpires = now + std::chrono::hours(1);
    b.LastRegisterAt = now;
    out.push_back(std::move(b));
  }
  return out;
}

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Gateway {
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<clock::Clock> clk = clock::NewRealClock(io.get_executor());
  std::shared_ptr<registrar::Registrar> reg;

  Gateway() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Gateway() {
    if (reg) run(reg->Stop(base::Background()));
    reg.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    base::Spawn(io.get_executor(),
                [](awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> awaitable<void> {
                  p->set_value(co_await std::move(aw));
                }(std::move(aw), p));
    return f.get();
  }
  void start(std::vector<model::Binding> bs) { start(std::make_shared<ListStore>(std::move(bs))); }
  void start(std::shared_ptr<registrar::Store> st) {
    registrar::Options o;
    o.Store = std::move(st);
    o.Clock = clk;
    o.Executor = io.get_executor();
    auto r = run(registrar::New(std::move(o)));
    if (!r) throw std::runtime_error(r.error().Text());
    reg = *r;
  }
};

// The start's wall time (manual: the list's making and the gateway's teardown are left out),
// the process's CPU time and minor page faults during it (less at the mercy of a busy
// machine than the wall time), and what stays resident per binding once the store's list is
// gone. Freed heap is handed back
// before both readings, so the figure counts what the cache holds, not the allocator's slack.
void BM_Start(benchmark::State& state) {
  const size_t n = state.range(0);
  for (auto _ : state) {
    malloc_trim(0);
    long before = residentKiB();
    auto bs = bindings(n);
    Gateway gw;
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = std::chrono::steady_clock::now();
    gw.start(std::move(bs));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &u1);
    state.counters["cpu_s"] = cpuSeconds(u1) - cpuSeconds(u0);
    state.counters["faults"] = static_cast<double>(u1.ru_minflt - u0.ru_minflt);
    malloc_trim(0);
    long after = residentKiB();
    state.counters["bindings"] = static_cast<double>(gw.reg->Count());
    state.counters["rss_bytes_per_binding"] =
        static_cast<double>(after - before) * 1024 / static_cast<double>(n);
  }
}
BENCHMARK(BM_Start)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A SQLite file in a temporary folder holding the bindings, written in one transaction
// (without the store's checks: the rows' apps and upstreams need not exist).
struct SeededFile {
  std::filesystem::path dir;
  std::string path;
  explicit SeededFile(const std::vector<model::Binding>& bs,
                      const std::shared_ptr<clock::Clock>& clk) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = (dir / "zuv.db").string();
    {
      auto db = store::sqlite::DB::Open(path, clk);  // the schema
      if (!db) throw std::runtime_error(db.error().Text());
      (void)(*db)->Close();
    }
    auto conn = store::sqlite::Conn::Open(path);
    if (!conn) throw std::runtime_error(conn.error().Text());
    auto& c = **conn;
    if (auto err = c.Exec("PRAGMA foreign_keys = OFF; BEGIN")) throw std::runtime_error(err.Text());
    static constexpr char kInsert[] =
        "INSERT INTO bindings (\"key\", tenant_id, app_id, upstream_id, aor, contact_uri, "
        "platform, provider, sandbox, param, call_token, remote_token, purr, transport, "
        "remote_addr, app_expires, upstream_expires, last_register_at, refresh_push_at, "
        "dead_reason, managed, call_str, feature_tags, instance) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
        "?24)";
    auto unix = [](model::Time t) {
      return int64_t{
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()};
    };
    for (const auto& b : bs) {
      auto n = store::sqlite::queries::run::ExecRows(
          c, kInsert, b.Key, b.TenantID, b.AppID, b.UpstreamID, b.AOR, b.ContactURI,
          std::string(model::String(b.Platform)), std::string(model::String(b.Provider)), b.Sandbox,
          b.Param, b.CallToken, b.RemoteToken, b.PURR, b.Transport, b.RemoteAddr,
          unix(b.AppExpires), unix(b.UpstreamExpires), unix(b.LastRegisterAt),
          unix(b.RefreshPushAt), b.DeadReason, b.Managed, b.CallStr, b.FeatureTags, b.Instance);
      if (!n) throw std::runtime_error(n.error().Text());
    }
    if (auto err = c.Exec("COMMIT")) throw std::runtime_error(err.Text());
    (void)c.Close();
  }
  ~SeededFile() { std::filesystem::remove_all(dir); }
};

// The whole start from a SQLite file: the store's read of every row, then the cache.
void BM_StartFromSQLite(benchmark::State& state) {
  const size_t n = state.range(0);
  for (auto _ : state) {
    Gateway gw;
    std::optional<SeededFile> file;
    file.emplace(bindings(n), gw.clk);
    auto db = store::sqlite::DB::Open(file->path, gw.clk);
    if (!db) throw std::runtime_error(db.error().Text());
    malloc_trim(0);
    long before = residentKiB();
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = std::chrono::steady_clock::now();
    gw.start(*db);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &u1);
    malloc_trim(0);
    long after = residentKiB();
    state.counters["bindings"] = static_cast<double>(gw.reg->Count());
    state.counters["cpu_s"] = cpuSeconds(u1) - cpuSeconds(u0);
    state.counters["faults"] = static_cast<double>(u1.ru_minflt - u0.ru_minflt);
    state.counters["rss_bytes_per_binding"] =
        static_cast<double>(after - before) * 1024 / static_cast<double>(n);
    if (gw.reg) gw.run(gw.reg->Stop(base::Background()));
    gw.reg.reset();
    (void)(*db)->Close();
  }
}
BENCHMARK(BM_StartFromSQLite)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// One cache of 100,000 bindings read by every benchmark thread.
struct Shared {
  Gateway gw;
  std::vector<model::Binding> sample;
  Shared() {
    auto bs = bindings(100'000);
    sample.assign(bs.begin(), bs.begin() + 1000);
    gw.start(std::move(bs));
  }
};
Shared& shared() {
  static Shared* s = new Shared();  // left to the process's end: threads read it throughout
  return *s;
}

void BM_LookupByAOR(benchmark::State& state) {
  auto& s = shared();
  size_t i = state.thread_index();
  for (auto _ : state) {
    const auto& b = s.sample[i++ % s.sample.size()];
    benchmark::DoNotOptimize(s.gw.reg->ByAOR(b.TenantID, b.AOR));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByAOR)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupByFlow(benchmark::State& state) {
  auto& s = shared();
  size_t i = state.thread_index();
  for (auto _ : state) {
    const auto& b = s.sample[i++ % s.sample.size()];
    benchmark::DoNotOptimize(s.gw.reg->ByFlow(b.Transport, b.RemoteAddr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByFlow)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

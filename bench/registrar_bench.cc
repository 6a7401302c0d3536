// The registrar's start on a store of many bindings (time, and resident memory per binding),
// the cost of one pass of its background loops (Refresher, Leaser, Purger) with nothing due
// and with 1 % due, the renewals the Leaser reaches per second, the registrations written
// through the registrar to a SQLite file from 1, 8 and 64 tasks at once, whole REGISTERs
// handled by HandleRegister over a SQLite file (a PBX that answers at once) from 1, 8 and 64
// at once, the memory of a held lease in the tables kept per lease, and the binding cache's
// lookups by AOR and by flow from several threads. Bindings are passthrough, or managed per
// user or per device at one tenant's one upstream (the second argument: 0, 1, 2).
//
// The bindings have a realistic shape: an Android app's FCM registration token of 163
// characters, a Contact with transport and instance, an AOR of 30 characters, a remote
// address, a PURR, times. In BM_Start the store hands its list from memory, so the start
// measures the registrar's cache and key derivation; BM_StartFromSQLite starts from a SQLite
// file of the same bindings (written before the clock starts), the store's read included.
//
//   build/release/bench/registrar_bench --benchmark_filter=Start
//   build/release/bench/registrar_bench --benchmark_filter=Lookup
//   build/release/bench/registrar_bench --benchmark_filter=PutRegistered
//   build/release/bench/registrar_bench --benchmark_filter=HandleRegister
//   build/release/bench/registrar_bench --benchmark_filter=LeaseTables
//   REGISTRAR_BENCH_IO_THREADS=8 build/release/bench/registrar_bench \
//     --benchmark_filter=HandleRegister
//   build/release/bench/registrar_bench --benchmark_filter=Passes/100000
//   build/release/bench/registrar_bench --benchmark_filter=Passes/1000000/1  (1M: one at a time)
//   REGISTRAR_BENCH_STALL_PROBE=1 build/release/bench/registrar_bench \
//     --benchmark_filter=Passes/1000000/1  (and the machine's own stalls beside the lock holds)

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "base/async/io_threads.h"
#include "base/async/spawn.h"
#include "base/numcpu.h"
#include "bench/bench_env.h"
#include "lumek/sip/parser.h"
#include "zuv/clock/clock.h"
#include "zuv/registrar/leaser.h"
#include "zuv/registrar/refresh.h"
#include "zuv/registrar/registrar.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/sqlite/db.h"
#include "zuv/store/sqlite/queries/run.h"
#include "zuv/store/store.h"
#include "zuv/upstream/testdata/fake_core.h"

namespace {

using namespace zuv;
namespace asio = boost::asio;
using boost::asio::awaitable;

template <class T>
using Aw = awaitable<T>;

// A store that gives a fixed list of bindings, one tenant and one upstream (when set), and
// nothing else; writes succeed at once. Its users are unavailable, so that a renewal asks for
// one (counted) and backs off without a PBX.
class ListStore final : public registrar::Store {
 public:
  explicit ListStore(std::vector<model::Binding> bs, std::optional<model::Upstream> up = {},
                     std::optional<model::Tenant> tenant = {})
      : bs_(std::move(bs)), up_(std::move(up)), tenant_(std::move(tenant)) {}
  std::atomic<int64_t> userReads{0};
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
  Aw<base::Result<model::Tenant>> GetTenant(base::Context, std::string_view id) override {
    if (tenant_ && tenant_->ID == id) co_return *tenant_;
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByHost(base::Context, std::string_view) override {
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByID(base::Context, std::string_view id) override {
    if (up_ && up_->ID == id) co_return *up_;
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::User>> GetUser(base::Context, std::string_view,
                                        std::string_view) override {
    userReads.fetch_add(1, std::memory_order_relaxed);
    co_return base::Unexpected(base::Error::New("bench: users unavailable"));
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
  std::optional<model::Upstream> up_;
  std::optional<model::Tenant> tenant_;
};

std::vector<model::Binding> bindings(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<model::Binding> out;
  out.reserve(n);
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < n; ++i) {
    model::Binding b;
    b.Key = bench::RandomText(rng, 22);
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
    b.CallToken = bench::RandomText(rng, 22) + ":APA91b" + bench::RandomText(rng, 134);  // 163 characters
    b.PURR = bench::RandomText(rng, 22);
    b.Instance = "\"<urn:uuid:" + bench::RandomText(rng, 36) + ">\"";
    b.Transport = "TLS";
    b.RemoteAddr = ip + ":" + port;
    b.AppExpires = now + std::chrono::hours(1);
    b.UpstreamExpires = now + std::chrono::hours(1);
    b.LastRegisterAt = now;
    out.push_back(std::move(b));
  }
  return out;
}

// What the bindings of a benchmark are: passthrough (ten tenants and upstreams), or managed
// at one tenant's one upstream, registered per user (one registration at the PBX per AOR,
// under its per-user key) or per device.
enum Shape : int64_t { kPassthrough, kPerUser, kPerDevice };

const char* shapeName(int64_t s) {
  return s == kPerUser ? "per_user" : s == kPerDevice ? "per_device" : "passthrough";
}

const secrets::Vault& benchVault() {
  static const secrets::Vault v = secrets::NewVault(std::array<uint8_t, 32>{7});
  return v;
}

model::Tenant benchTenant() {
  static const model::Tenant t = [] {
    model::Tenant t;
    t.ID = "tenant-0";
    t.DataKey = *benchVault().NewDataKey("tenant-0");
    return t;
  }();
  return t;
}

model::Upstream managedUpstream(int64_t shape) {
  model::Upstream u;
  u.ID = "upstream-m";
  u.TenantID = "tenant-0";
  u.Host = "127.0.0.1";
  u.Port = 5060;
  u.Transport = model::Transport::kUDP;
  u.Mode = model::Mode::kManaged;
  u.MaxExpires = 3600;
  u.ManagedRegistration = shape == kPerUser ? model::ManagedRegistration::kPerUser
                                            : model::ManagedRegistration::kPerDevice;
  u.UserSource = model::UserSource::kZuv;
  return u;
}

std::vector<model::Binding> bindings(size_t n, int64_t shape) {
  auto bs = bindings(n);
  if (shape == kPassthrough) return bs;
  for (auto& b : bs) {
    b.Managed = true;
    b.TenantID = "tenant-0";
    b.UpstreamID = "upstream-m";
  }
  return bs;
}

// The store of a shape's bindings.
std::shared_ptr<ListStore> storeOf(std::vector<model::Binding> bs, int64_t shape) {
  if (shape == kPassthrough) return std::make_shared<ListStore>(std::move(bs));
  return std::make_shared<ListStore>(std::move(bs), managedUpstream(shape), benchTenant());
}

// Hands freed heap back to the system: glibc's through malloc_trim, tcmalloc's (which the
// release tree runs on, and which malloc_trim does not reach) through its own call.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void releaseFreeHeap() {
  malloc_trim(0);
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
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

// REGISTRAR_BENCH_IO_THREADS=n keeps n io threads running from the start (at most one per
// processor of the affinity mask), to see how the handling scales with threads that are
// always there: a lock that puts its waiters to sleep shows as fewer REGISTERs per second
// with more threads.
int fixedIoThreads() {
  const char* v = std::getenv("REGISTRAR_BENCH_IO_THREADS");
  int n = 1;
  if (v == nullptr || std::from_chars(v, v + std::strlen(v), n).ec != std::errc()) return 1;
  return n;
}

// The io threads run as `zuv serve` runs them (zuv/server/run.cc): one always, and up to one
// per processor of the affinity mask (at least two) while handlers queue up, so `taskset -c`
// decides how many a run may get.
struct Gateway {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  std::shared_ptr<clock::Clock> clk = clock::NewRealClock(io.get_executor());
  std::shared_ptr<registrar::Registrar> reg;

  Gateway() {
    runner = std::thread([this] {
      int n = static_cast<int>(std::max(2u, base::NumCPU()));
      base::RunIoThreads(io,
                         {.min = std::clamp(fixedIoThreads(), 1, n), .max = n, .survive = true});
    });
  }
  ~Gateway() {
    if (reg) run(reg->Stop(base::Background()));
    reg.reset();
    work.reset();
    runner.join();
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
  void run(awaitable<void> aw) {
    run([](awaitable<void> aw) -> awaitable<bool> {
      co_await std::move(aw);
      co_return true;
    }(std::move(aw)));
  }
  void start(std::vector<model::Binding> bs) { start(std::make_shared<ListStore>(std::move(bs))); }
  void start(std::shared_ptr<registrar::Store> st) {
    registrar::Options o;
    o.Store = std::move(st);
    o.Clock = clk;
    o.Executor = io.get_executor();
    o.Vault = &benchVault();
    o.Logger = base::log::Discard();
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
  const int64_t shape = state.range(1);
  state.SetLabel(shapeName(shape));
  for (auto _ : state) {
    releaseFreeHeap();
    long before = residentKiB();
    auto st = storeOf(bindings(n, shape), shape);
    Gateway gw;
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = std::chrono::steady_clock::now();
    gw.start(std::move(st));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &u1);
    state.counters["cpu_s"] = cpuSeconds(u1) - cpuSeconds(u0);
    state.counters["faults"] = static_cast<double>(u1.ru_minflt - u0.ru_minflt);
    releaseFreeHeap();
    long after = residentKiB();
    state.counters["bindings"] = static_cast<double>(gw.reg->Count());
    state.counters["rss_bytes_per_binding"] =
        static_cast<double>(after - before) * 1024 / static_cast<double>(n);
  }
}
BENCHMARK(BM_Start)
    ->ArgsProduct({{100'000, 1'000'000}, {kPassthrough, kPerUser, kPerDevice}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// What a held lease costs in the tables that keep one entry per lease once the gateway holds
// it at the PBX, beyond the binding and the Leaser's index (BM_Passes): the Forwarder's
// dialog (Call-ID, From tag, CSeq), the lease book's due time, and a per-user lease's feature
// tags. Keys are 22 characters, as the gateway's per-user and per-device lease keys are;
// resident memory per lease after each table is filled, the freed heap given back first.
void BM_LeaseTables(benchmark::State& state) {
  const size_t n = state.range(0);
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(bench::RandomText(rng, 22));
  const auto at = clock::Time::FromWall(std::chrono::system_clock::now());
  for (auto _ : state) {
    upstream::Forwarder fwd(nullptr);
    registrar::LeaseBook book;
    registrar::AORKeys tags;
    auto perLease = [&](long before) {
      releaseFreeHeap();
      return static_cast<double>(residentKiB() - before) * 1024 / static_cast<double>(n);
    };
    releaseFreeHeap();
    long rss = residentKiB();
    for (const auto& k : keys) (void)fwd.next(k);
    state.counters["forwarder_bytes_per_lease"] = perLease(rss);
    rss = residentKiB();
    for (const auto& k : keys) book.schedule(k, at);
    (void)book.touched();  // the Leaser reads what the book noted at each scan
    state.counters["book_bytes_per_lease"] = perLease(rss);
    rss = residentKiB();
    for (const auto& k : keys) tags.setRegistered(k, "");
    state.counters["tags_bytes_per_lease"] = perLease(rss);
  }
}
BENCHMARK(BM_LeaseTables)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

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
    releaseFreeHeap();
    long before = residentKiB();
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = std::chrono::steady_clock::now();
    gw.start(*db);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &u1);
    releaseFreeHeap();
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

// A push sender that succeeds at once.
class OkSender final : public registrar::PushSender {
 public:
  Aw<push::Result> Send(base::Context, model::Binding, push::Event) override {
    co_return push::Result{.StatusCode = 200};
  }
};

// The longest time a writer of the cache and a user of the lease book waited for its lock
// while the probe ran (a thread takes each lock briefly every 200 µs), and the peak of the
// process's resident memory (read every 2 ms). The probe's own CPU time is kept apart.
class LockProbe {
 public:
  explicit LockProbe(registrar::Registrar& reg)
      : t_([this, &reg] {
          for (int i = 0; !stop_.load(); ++i) {
            if (i % 10 == 0) peakKiB_ = std::max(peakKiB_, residentKiB());
            auto t0 = std::chrono::steady_clock::now();
            reg.bindingCache().forgetDigestUser("probe-absent");
            auto t1 = std::chrono::steady_clock::now();
            reg.leases().forget("probe-absent");
            auto t2 = std::chrono::steady_clock::now();
            cache_ = std::max(cache_, t1 - t0);
            book_ = std::max(book_, t2 - t1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          peakKiB_ = std::max(peakKiB_, residentKiB());
          rusage u{};
          getrusage(RUSAGE_THREAD, &u);
          cpuS_ = cpuSeconds(u);
        }) {}
  long peakKiB() const { return peakKiB_; }
  double ownCPU() const { return cpuS_; }
  // Stops the probe; gives the longest waits in ms.
  std::pair<double, double> stop() {
    stop_ = true;
    t_.join();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    return {ms(cache_), ms(book_)};
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration cache_{}, book_{};
  long peakKiB_ = 0;
  double cpuS_ = 0;
  std::thread t_;
};

// REGISTRAR_BENCH_STALL_PROBE=1: while each pass is measured, a thread of its own spins on the
// steady clock and keeps the longest gap between two of its readings. It never sleeps, takes no
// lock and touches no memory of the gateway's, so a gap is the machine's: the time its CPU was
// taken away (on a virtual machine, by the host, which the guest may charge to the thread as
// its own CPU time). A lock hold longer than the goal beside a stall as long says the hold was
// the machine's, not the holder's. It spins a CPU of its own: off by default.
class StallProbe {
 public:
  StallProbe() {
    const char* v = std::getenv("REGISTRAR_BENCH_STALL_PROBE");
    if (v == nullptr || std::string_view(v) != "1") return;
    t_ = std::thread([this] {
      auto prev = std::chrono::steady_clock::now();
      std::chrono::steady_clock::duration longest{};
      while (!stop_.load(std::memory_order_relaxed)) {
        auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - prev);
        prev = now;
      }
      longest_ = longest;
    });
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe() { (void)stop(); }
  // Stops the probe; gives the longest stall in ms (0 when off).
  double stop() {
    if (!t_.joinable()) return 0;
    stop_ = true;
    t_.join();
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration longest_{};
  std::thread t_;
};

// The wall time (ms) and the process's CPU time (ms) of fn, the probe's longest waits, and
// the longest hold of the lease book's lock by one operation, as the book itself measured it
// (what any user of the book may have waited for it, free of the probe's own scheduling), in
// wall time and in the holder's CPU time (without the time it was descheduled while holding:
// on two cores the bench's own threads take turns).
struct PassCost {
  double wallMs = 0, cpuMs = 0, cacheWaitMs = 0, bookWaitMs = 0, bookHoldMs = 0, bookHoldCPUMs = 0;
  long peakKiB = 0;
  double machineStallMs = 0;  // StallProbe's
};

// timeHolds: the book times its lock (two thread-CPU-clock reads per operation, which a
// pass that touches a million keys feels; the first scan is measured without them).
template <class Fn>
PassCost measure(registrar::Registrar& reg, Fn&& fn, bool timeHolds = true) {
  malloc_trim(0);
  LockProbe probe(reg);
  StallProbe stalls;
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  reg.leases().timeHolds(timeHolds);
  (void)reg.leases().takeLongestHold();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto t1 = std::chrono::steady_clock::now();
  auto hold = reg.leases().takeLongestHold();
  getrusage(RUSAGE_SELF, &u1);
  const double stall = stalls.stop();
  auto [c, b] = probe.stop();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          (cpuSeconds(u1) - cpuSeconds(u0) - probe.ownCPU()) * 1000,
          c,
          b,
          std::chrono::duration<double, std::milli>(hold.wall).count(),
          std::chrono::duration<double, std::milli>(hold.cpu).count(),
          probe.peakKiB(),
          stall};
}

// The median of three passes' costs, field by field, and the largest waits.
PassCost median3(std::vector<PassCost> v) {
  auto med = [&](double PassCost::* f) {
    std::vector<double> x;
    for (const auto& p : v) x.push_back(p.*f);
    std::ranges::sort(x);
    return x[x.size() / 2];
  };
  PassCost out{med(&PassCost::wallMs), med(&PassCost::cpuMs), 0, 0};
  for (const auto& p : v) {
    out.cacheWaitMs = std::max(out.cacheWaitMs, p.cacheWaitMs);
    out.bookWaitMs = std::max(out.bookWaitMs, p.bookWaitMs);
    out.bookHoldMs = std::max(out.bookHoldMs, p.bookHoldMs);
    out.bookHoldCPUMs = std::max(out.bookHoldCPUMs, p.bookHoldCPUMs);
    out.peakKiB = std::max(out.peakKiB, p.peakKiB);
    out.machineStallMs = std::max(out.machineStallMs, p.machineStallMs);
  }
  return out;
}

long peakRSS = 0;

void report(benchmark::State& state, const std::string& name, const PassCost& p) {
  peakRSS = std::max(peakRSS, p.peakKiB);
  state.counters[name + "_ms"] = p.wallMs;
  state.counters[name + "_cpu_ms"] = p.cpuMs;
  state.counters[name + "_cache_wait_ms"] = p.cacheWaitMs;
  state.counters[name + "_book_wait_ms"] = p.bookWaitMs;
  state.counters[name + "_book_hold_ms"] = p.bookHoldMs;
  state.counters[name + "_book_hold_cpu_ms"] = p.bookHoldCPUMs;
  if (p.machineStallMs > 0) state.counters[name + "_machine_stall_ms"] = p.machineStallMs;
}

// One pass of the Refresher, the Leaser and the Purger over the started registrar, with
// nothing due and with 1 % of the bindings due, three passes each (median wall and CPU time,
// longest lock waits); and, from a start where every lease is due (as after a restart), the
// renewals the Leaser reaches per second at the default budget of 20 per second (a scan every
// 5 s after the previous one returned). Everything is timed in the process, resident memory
// included: a pass that copies the bindings shows in rss_peak_growth_mib, the peak over the
// passes against rss_before_passes_mib (after the renewal scans and the set-up); the Leaser's
// due index shows in rss_after_scans_mib (after the renewal scans) against rss_start_mib,
// and the lease book's entry for every lease between it and rss_before_passes_mib.
void BM_Passes(benchmark::State& state) {
  const size_t n = state.range(0);
  const int64_t shape = state.range(1);
  const bool managed = shape != kPassthrough;
  state.SetLabel(shapeName(shape));
  using namespace std::chrono_literals;
  for (auto _ : state) {
    Gateway gw;
    auto bs = bindings(n, shape);
    std::vector<model::Binding> due;  // 1 %
    for (size_t i = 0; i < bs.size(); i += 100) due.push_back(bs[i]);
    auto st = storeOf(std::move(bs), shape);
    gw.start(st);
    auto& reg = *gw.reg;
    releaseFreeHeap();
    const long startRSS = residentKiB();

    auto leaser = *registrar::NewLeaser(gw.reg, gw.clk, base::log::Discard(), 20);
    auto refresher = *registrar::NewRefresher(reg.refreshView(), std::make_shared<OkSender>(),
                                              gw.clk, base::log::Discard(), 64);
    auto purger = registrar::NewPurger(gw.reg, gw.clk, base::log::Discard(), 168h);

    // Renewals reached: every lease key is new, so every one is due. renewals_per_s over
    // the first two scans (a scan every 5 s after the previous one returned), and
    // renewals_per_s_later over the three after them; the longest hold of the book's lock.
    if (managed) {
      double wall[5] = {}, hold = 0, holdCPU = 0, stall = 0;
      int64_t reads[6] = {st->userReads.load()};
      for (int i = 0; i < 5; ++i) {
        auto p = measure(reg, [&] { gw.run(leaser->ScanOnce(base::Background())); }, i > 0);
        wall[i] = p.wallMs;
        hold = std::max(hold, p.bookHoldMs);
        holdCPU = std::max(holdCPU, p.bookHoldCPUMs);
        stall = std::max(stall, p.machineStallMs);
        gw.run(leaser->wait());
        reads[i + 1] = st->userReads.load();
      }
      state.counters["renewals_per_s"] =
          static_cast<double>(reads[2] - reads[0]) / ((wall[0] + wall[1]) / 1000 + 2 * 5.0);
      state.counters["renewal_scan_ms"] = (wall[0] + wall[1]) / 2;
      state.counters["renewal_first_scan_ms"] = wall[0];
      state.counters["renewals_per_s_later"] = static_cast<double>(reads[5] - reads[2]) /
                                               ((wall[2] + wall[3] + wall[4]) / 1000 + 3 * 5.0);
      state.counters["renewal_scan_later_ms"] = (wall[2] + wall[3] + wall[4]) / 3;
      state.counters["renewal_book_hold_ms"] = hold;
      state.counters["renewal_book_hold_cpu_ms"] = holdCPU;
      if (stall > 0) state.counters["renewal_machine_stall_ms"] = stall;
      releaseFreeHeap();
      state.counters["rss_after_scans_mib"] = static_cast<double>(residentKiB()) / 1024;
    }

    // The lease keys of the due and of all managed bindings.
    auto leaseKey = [&](const model::Binding& b) {
      if (shape == kPerDevice) return b.Key;
      return reg.keys().keyOf(b.TenantID, b.UpstreamID, b.AOR).value_or("");
    };
    auto later = gw.clk->Now() + 1h;
    if (managed) {
      for (const auto& b : reg.Bindings()) reg.leases().schedule(leaseKey(b), later);
    }
    // The passes' peak is read against the memory before them: the renewal scans' index and
    // the book's leases stay, and the heap that tcmalloc kept from the copy above would
    // otherwise count as the passes' own (1.5 GB at a million managed bindings).
    releaseFreeHeap();
    const long passRSS = residentKiB();
    peakRSS = passRSS;

    auto passes = [&](auto&& pass) {
      std::vector<PassCost> v;
      for (int i = 0; i < 3; ++i) v.push_back(measure(reg, pass));
      return median3(std::move(v));
    };
    auto refresherPass = [&] { gw.run(refresher->ScanOnce(base::Background())); };
    auto leaserPass = [&] {
      gw.run(leaser->ScanOnce(base::Background()));
      gw.run(leaser->wait());
    };
    auto purgerPass = [&] { gw.run(purger->PurgeOnce(base::Background())); };

    report(state, "refresher_idle", passes(refresherPass));
    report(state, "leaser_idle", passes(leaserPass));
    report(state, "purger_idle", passes(purgerPass));

    // 1 % due: refresh pushes (registered 3000 s ago, 300 s left, not pushed yet), leases
    // (past their renewal time; the renewals back off, the budget takes 100 a pass) and
    // silent devices (last registered 200 h ago; put back before each pass).
    auto now = std::chrono::system_clock::now();
    auto rearmRefresh = [&] {
      gw.run([](registrar::Registrar& reg, std::vector<model::Binding>& due,
                model::Time now) -> Aw<void> {
        for (auto b : due) {
          b.LastRegisterAt = now - 3000s;
          b.AppExpires = b.UpstreamExpires = now + 300s;
          b.RefreshPushAt = {};
          (void)co_await reg.Update(base::Background(), b);
        }
      }(reg, due, now));
    };
    std::vector<PassCost> v;
    for (int i = 0; i < 3; ++i) {
      rearmRefresh();
      v.push_back(measure(reg, refresherPass));
    }
    report(state, "refresher_1pct", median3(std::move(v)));
    // Back to idle for the other loops.
    gw.run([](registrar::Registrar& reg, std::vector<model::Binding>& due) -> Aw<void> {
      for (const auto& b : due) (void)co_await reg.Update(base::Background(), b);
    }(reg, due));

    if (managed) {
      auto past = gw.clk->Now() + -1s;
      for (const auto& b : due) reg.leases().schedule(leaseKey(b), past);
      report(state, "leaser_1pct", passes(leaserPass));
      for (const auto& b : due) reg.leases().schedule(leaseKey(b), later);

      v.clear();
      for (int i = 0; i < 3; ++i) {
        gw.run([](registrar::Registrar& reg, std::vector<model::Binding>& due,
                  model::Time now) -> Aw<void> {
          for (auto b : due) {
            b.LastRegisterAt = now - 200h;
            (void)co_await reg.Update(base::Background(), b);
          }
        }(reg, due, now));
        v.push_back(measure(reg, purgerPass));
      }
      report(state, "purger_1pct", median3(std::move(v)));
    }
    state.counters["bindings"] = static_cast<double>(reg.Count());
    state.counters["rss_start_mib"] = static_cast<double>(startRSS) / 1024;
    state.counters["rss_before_passes_mib"] = static_cast<double>(passRSS) / 1024;
    state.counters["rss_peak_growth_mib"] = static_cast<double>(peakRSS - passRSS) / 1024;
    gw.run(leaser->wait());
  }
}
BENCHMARK(BM_Passes)
    ->ArgsProduct({{100'000, 1'000'000}, {kPassthrough, kPerUser, kPerDevice}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A SQLite file in a new temporary folder (dir) with the tenant t1, its upstream u1 (the
// given one, named so) and its iOS app a1: the store of the benchmarks that write through it.
std::shared_ptr<store::sqlite::DB> openBenchFile(Gateway& gw, model::Upstream u,
                                                 std::filesystem::path& dir) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
  dir = mkdtemp(tmpl.data());
  auto db = store::sqlite::DB::Open((dir / "zuv.db").string(), gw.clk);
  if (!db) throw std::runtime_error(db.error().Text());
  u.ID = "u1";
  u.TenantID = "t1";
  gw.run([](store::sqlite::DB& db, model::Upstream u) -> Aw<void> {
    model::Tenant t;
    t.ID = "t1";
    t.Name = "bench";
    t.DataKey = {1};
    (void)co_await db.CreateTenantWithAPIKey({}, t, {1, 2, 3});
    (void)co_await db.CreateUpstream({}, u);
    model::App a;
    a.ID = "a1";
    a.TenantID = "t1";
    a.Platform = model::Platform::kIOS;
    a.BundleID = "com.example.phone";
    (void)co_await db.CreateApp({}, a);
  }(**db, std::move(u)));
  return *db;
}

// The registrar's store-and-cache write of a registration (putRegistered, under the AOR's
// lock, as a REGISTER makes it) on a SQLite file, from 1, 8 and 64 tasks at once, each
// writing the bindings of an AOR of its own: what the writes of different AORs gain from
// sharing the store writer's transactions.
void BM_PutRegistered(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kOps = 200;
  Gateway gw;
  model::Upstream u;
  u.Host = "pbx.example";
  u.Transport = model::Transport::kUDP;
  std::filesystem::path dir;
  auto db = openBenchFile(gw, std::move(u), dir);
  gw.start(db);
  auto& reg = *gw.reg;
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    std::atomic<int> left{tasks};
    std::promise<void> done;
    for (int i = 0; i < tasks; ++i) {
      base::Spawn(base::NewStrand(gw.io.get_executor()),
                  [](registrar::Registrar& reg, int i, int64_t round, std::atomic<int>& left,
                     std::promise<void>& done) -> Aw<void> {
                    model::Binding b;
                    b.TenantID = "t1";
                    b.AppID = "a1";
                    b.UpstreamID = "u1";
                    b.AOR = "sip:user" + std::to_string(i) + "@pbx.example";
                    b.ContactURI = "sip:user@192.0.2.1:5061;transport=tls";
                    b.Platform = model::Platform::kIOS;
                    b.Provider = model::Provider::kAPNs;
                    b.CallToken = std::string(64, 'a');
                    b.Transport = "TLS";
                    b.RemoteAddr = "192.0.2.1:5061";
                    for (int n = 0; n < kOps; ++n) {
                      b.Key = "k" + std::to_string(i) + "-" + std::to_string(n % 4);
                      b.LastRegisterAt = model::Time(std::chrono::seconds(round * kOps + n));
                      auto u = co_await reg.aorLocks().lock(registrar::aorKey(b.TenantID, b.AOR));
                      if (co_await reg.putRegistered(base::Background(), b)) {
                        throw std::runtime_error("put registered failed");
                      }
                    }
                    if (left.fetch_sub(1) == 1) done.set_value();
                  }(reg, i, round, left, done));
    }
    done.get_future().get();
  }
  state.SetItemsProcessed(state.iterations() * tasks * kOps);
  gw.run(reg.Stop(base::Background()));
  gw.reg.reset();
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutRegistered)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// A PBX that grants every REGISTER at once: its 200 keeps the Path and gives each Contact the
// expiry it asked for. The gateway's own URIs are those of the upstream tests' core.
class GrantingCore final : public upstream::Core {
 public:
  Aw<base::Result<std::shared_ptr<lumek::sip::ClientTransaction>>> Relay(
      base::Context, std::shared_ptr<lumek::sip::Request> req, std::string,
      std::string transport) override {
    auto via = std::make_shared<lumek::sip::ViaHeader>();
    via->ProtocolName = "SIP";
    via->ProtocolVersion = "2.0";
    via->Transport = transport;
    via->Host = upstream::testing::FakeCore::host;
    via->Port = 5070;
    via->Params.Add("branch", "z9hG4bK-bench-" + std::to_string(branch_.fetch_add(1)));
    req->PrependHeader(via);
    // The answer is built here rather than by the SIP stack's response construction, whose
    // random To tag (a read of the secure random source) is the PBX's work, not the
    // gateway's: a real PBX spends it in its own process.
    auto res = lumek::sip::NewResponse(200, "OK");
    for (const auto& h : req->GetHeaders("Via")) res->AppendHeader(lumek::sip::HeaderClone(h));
    if (const auto* from = req->From()) res->AppendHeader(from->Clone());
    if (const auto* to = req->To()) {
      auto t = to->Clone();
      t->Params.Add("tag", "pbx" + std::to_string(branch_.load(std::memory_order_relaxed)));
      res->AppendHeader(std::move(t));
    }
    if (auto id = req->GetHeader("Call-ID")) res->AppendHeader(lumek::sip::HeaderClone(id));
    if (const auto* cseq = req->CSeq()) {
      res->AppendHeader(std::make_shared<lumek::sip::CSeqHeader>(cseq->SeqNo, cseq->MethodName));
    }
    for (const auto& h : req->GetHeaders("Path")) res->AppendHeader(lumek::sip::HeaderClone(h));
    for (const auto& h : req->GetHeaders("Contact")) {
      res->AppendHeader(std::dynamic_pointer_cast<lumek::sip::ContactHeader>(h)->Clone());
    }
    res->SetBody(std::nullopt);
    auto tx = std::make_shared<upstream::testing::FakeTx>();
    (void)tx->Responses().TrySend(std::move(res));
    co_return tx;
  }
  bool IsOwnURI(const lumek::sip::Uri& uri) const override { return own_.IsOwnURI(uri); }
  std::optional<std::string> BindingKey(const lumek::sip::Uri& uri) const override {
    return own_.BindingKey(uri);
  }
  lumek::sip::Uri PathURI(std::string_view token, std::string_view transport,
                          bool outbound) const override {
    return own_.PathURI(token, transport, outbound);
  }
  lumek::sip::Uri MasqueradeURI(std::string_view user, std::string_view token,
                                std::string_view transport) const override {
    return own_.MasqueradeURI(user, token, transport);
  }
  std::string Hostname() const override { return own_.Hostname(); }

 private:
  upstream::testing::FakeCore own_;
  std::atomic<uint64_t> branch_{0};
};

// A server transaction that keeps the status of its answer.
class AnswerTx final : public lumek::sip::ServerTransaction {
 public:
  int status = 0;
  base::Chan<std::shared_ptr<lumek::sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  bool OnCancel(lumek::sip::FnTxCancel) override { return false; }
  bool OnTerminate(lumek::sip::FnTxTerminate) override { return false; }
  Aw<base::Error> Respond(std::shared_ptr<lumek::sip::Response> res) override {
    status = res->StatusCode;
    co_return base::Error();
  }
  // Answers on the calling thread, as the stack's own transaction does.
  std::optional<base::Error> TryRespondNow(std::shared_ptr<lumek::sip::Response>& res) override {
    status = res->StatusCode;
    return base::Error();
  }
  void Terminate() override { done_.Set(); }

 private:
  base::Chan<std::shared_ptr<lumek::sip::Request>> acks_{1};
  base::Event done_;
};

// The REGISTER of an iPhone app over TLS (AOR n, from its own port), as the transport hands
// it to the registrar.
std::shared_ptr<lumek::sip::Request> appRegister(int n, int64_t cseq) {
  const std::string user = "user" + std::to_string(n);
  const std::string port = std::to_string(10000 + n % 50000);
  std::string text =
      "REGISTER sip:pbx.example SIP/2.0\r\n"
      "Via: SIP/2.0/TLS 192.0.2.1:" +
      port + ";branch=z9hG4bK-" + std::to_string(cseq) +
      ";rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:" +
      user + "@pbx.example>;tag=" + user +
      "\r\n"
      "To: <sip:" +
      user +
      "@pbx.example>\r\n"
      "Call-ID: " +
      user +
      "@192.0.2.1\r\n"
      "CSeq: " +
      std::to_string(cseq) +
      " REGISTER\r\n"
      "Contact: <sip:" +
      user + "@192.0.2.1:" + port + ";transport=tls;pn-provider=apns;pn-prid=voip-" + user +
      ";pn-param=TEAM.com.example.phone.voip>\r\n"
      "Expires: 3600\r\n"
      "Content-Length: 0\r\n\r\n";
  auto m = lumek::sip::NewParser()->ParseSIP(text);
  if (!m) throw std::runtime_error(m.error().Text());
  auto req = lumek::sip::AsRequest(*m);
  req->SetTransport("TLS");
  req->SetSource("192.0.2.1:" + port);
  return req;
}

// Whole REGISTERs through HandleRegister (the entry checks, the plan under the AOR lock, the
// relay to a PBX that answers at once, the binding stored in a SQLite file and cached, the
// answer) from 1, 8 and 64 tasks at once, each task registering devices of its own one after
// another: new devices (every REGISTER a fresh AOR; second argument 0) or renewals (each
// task's device again; 1). The requests are parsed before the clock runs.
void BM_HandleRegister(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const bool renew = state.range(1) != 0;
  constexpr int kOps = 200;
  state.SetLabel(renew ? "renewals" : "new");
  Gateway gw;
  model::Upstream u;
  u.Host = "pbx.example";
  u.Port = 5060;
  u.Transport = model::Transport::kUDP;
  u.Mode = model::Mode::kPassthrough;
  u.ContactStrategy = model::ContactStrategy::kPath;
  u.MaxExpires = 3600;
  std::filesystem::path dir;
  auto db = openBenchFile(gw, std::move(u), dir);
  {
    registrar::Options o;
    o.Store = db;
    o.Clock = gw.clk;
    o.Executor = gw.io.get_executor();
    o.Vault = &benchVault();
    o.Logger = base::log::Discard();
    o.Forwarder = upstream::New(std::shared_ptr<upstream::Core>(std::make_shared<GrantingCore>()));
    auto r = gw.run(registrar::New(std::move(o)));
    if (!r) throw std::runtime_error(r.error().Text());
    gw.reg = *r;
  }
  auto& reg = *gw.reg;
  int64_t round = 0;
  int64_t failed = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    std::vector<std::vector<std::shared_ptr<lumek::sip::Request>>> reqs(tasks);
    for (int i = 0; i < tasks; ++i) {
      for (int n = 0; n < kOps; ++n) {
        int device = renew ? i : static_cast<int>((round * tasks + i) * kOps + n);
        reqs[i].push_back(appRegister(device, round * kOps + n + 1));
      }
    }
    std::atomic<int> left{tasks};
    std::atomic<int64_t> bad{0};
    std::promise<void> done;
    state.ResumeTiming();
    // Under callgrind each round is dumped on its own (every thread's instructions), so that
    // a warm round's count per REGISTER can be read; outside it these do nothing.
    CALLGRIND_ZERO_STATS;
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    for (int i = 0; i < tasks; ++i) {
      base::Spawn(base::NewStrand(gw.io.get_executor()),
                  [](registrar::Registrar& reg,
                     std::vector<std::shared_ptr<lumek::sip::Request>> rs, std::atomic<int>& left,
                     std::atomic<int64_t>& bad, std::promise<void>& done) -> Aw<void> {
                    for (auto& req : rs) {
                      auto tx = std::make_shared<AnswerTx>();
                      co_await reg.HandleRegister(std::move(req), tx);
                      if (tx->status != 200) bad.fetch_add(1);
                    }
                    if (left.fetch_sub(1) == 1) done.set_value();
                  }(reg, std::move(reqs[i]), left, bad, done));
    }
    done.get_future().get();
    getrusage(RUSAGE_SELF, &u1);
    CALLGRIND_DUMP_STATS_AT("handle_register_round");
    cpu += cpuSeconds(u1) - cpuSeconds(u0);
    failed += bad.load();
  }
  if (failed != 0) state.SkipWithError("REGISTERs not answered 200");
  // The process's CPU time per REGISTER (every thread: io, the store's writer and its
  // checkpointer), less at the mercy of a busy machine than the rate.
  state.counters["cpu_us_per_register"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * tasks * kOps);
  state.counters["bindings"] = static_cast<double>(reg.Count());
  state.SetItemsProcessed(state.iterations() * tasks * kOps);
  gw.run(reg.Stop(base::Background()));
  gw.reg.reset();
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleRegister)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The sync planner over a tenant of a realistic size, as it runs on the store's writer thread
// inside the sync transaction: opening every stored secret and re-planning the snapshot.
// Record builders are the planner tests' fake (no provider key validation), so the figures
// are the planner's own cost plus the vault's.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <tuple>

#include "zuv/api/sync_plan.h"
#include "zuv/api/sync_plan_testing.h"

namespace {

using namespace zuv;

struct Tenant {
  api::testing::FakePlanServer srv;
  model::Tenant tenant = srv.NewTenant();
  store::TenantConfig cfg;
  api::Snapshot exported;
};

// apps apps, ups upstreams (one in ten federated), users users spread over the others.
Tenant& tenantOf(int apps, int ups, int users) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Tenant>> made;
  auto& t = made[{apps, ups, users}];
  if (t) return *t;
  t = std::make_unique<Tenant>();
  api::Snapshot want;
  auto& as = want.Apps.emplace();
  for (int i = 0; i < apps; ++i) {
    api::CreateAppRequest a;
    a.Platform = i % 2 ? "android" : "ios";
    a.BundleID = "com.example.app" + std::to_string(i);
    a.APNsTeamID = "TEAM";
    a.APNsKeyID = "KEY";
    a.APNsKeyPEM = std::string(241, 'k');
    a.FCMProjectID = "project-" + std::to_string(i);
    a.FCMServiceAccountJSON = std::string(2300, 's');
    as.push_back(a);
  }
  auto& us = want.Upstreams.emplace();
  for (int i = 0; i < ups; ++i) {
    api::SnapshotUpstream u;
    u.Name = "pbx";
    u.Host = "pbx" + std::to_string(i) + ".example.com";
    u.InviteSourceCIDRs = std::vector<std::string>{"10.0.0.0/8"};
    u.Mode = "managed";
    if (i % 10 == 9) {
      u.UserSource = "kamailio";
      u.Kamailio.emplace();
      u.Kamailio->Driver = "mysql";
      u.Kamailio->Host = "db.example.com";
      u.Kamailio->User = "kamailio";
      u.Kamailio->Database = "kamailio";
      u.Kamailio->Password = "database-password";
    } else {
      u.Users.emplace();
    }
    us.push_back(std::move(u));
  }
  for (int n = 0, i = 0; n < users; ++i) {
    auto& u = us[i % ups];
    if (!u.Users) continue;
    u.Users->push_back(api::CreateUserRequest{"user" + std::to_string(n++), "", "sip-password-1234",
                                              std::nullopt});
  }
  auto opened = api::openSecrets(t->srv.vault(), t->tenant, {}, {}, {});
  auto plan = api::planSync(t->srv, t->tenant, *opened, false, t->cfg, want);
  if (!plan) abort();
  api::testing::ApplyWrites(t->cfg, plan->Writes);
  t->exported = api::snapshotOf(t->cfg);
  return *t;
}

// The re-plan of an unchanged snapshot: every secret opened, nothing sealed.
void BM_PlanUnchanged(benchmark::State& state) {
  Tenant& t = tenantOf(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) {
    auto run = api::planRun(t.srv, t.tenant, t.cfg,
                            api::SyncRequest{t.exported, true, false, std::nullopt});
    if (!run || !run->changes.empty()) state.SkipWithError("unexpected plan");
    benchmark::DoNotOptimize(run);
  }
  state.counters["secrets"] =
      static_cast<double>(t.cfg.Users.size() + 2 * t.cfg.Apps.size() + t.cfg.Upstreams.size() / 10);
}

// Every user's password changes: each one sealed anew.
void BM_PlanEveryPasswordChanged(benchmark::State& state) {
  Tenant& t = tenantOf(state.range(0), state.range(1), state.range(2));
  api::Snapshot want = t.exported;
  for (auto& u : *want.Upstreams) {
    if (!u.Users) continue;
    for (auto& user : *u.Users) user.Password = "another-password";
  }
  for (auto _ : state) {
    auto run =
        api::planRun(t.srv, t.tenant, t.cfg, api::SyncRequest{want, true, false, std::nullopt});
    if (!run) state.SkipWithError("plan failed");
    benchmark::DoNotOptimize(run);
  }
}

BENCHMARK(BM_PlanUnchanged)
    ->Args({10, 20, 500})
    ->Args({10, 50, 5000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanEveryPasswordChanged)->Args({10, 50, 5000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

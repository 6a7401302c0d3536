// The configuration sync and export endpoints: the preview of a plan, the live checks of its
// Kamailio databases, the confirmed apply in one store transaction and the notifications
// after the commit.

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/async/group.h"
#include "base/json/json.h"
#include "zuv/api/api.h"

namespace zuv::api {

namespace {

using namespace std::chrono_literals;

// The body of a sync carries a whole tenant.
constexpr int64_t kSyncBodyLimit = 16 << 20;
// Live checks, credential lookups and the transaction may take long: the answer may be written
// this long after the request was read.
constexpr std::chrono::nanoseconds kSyncWriteDeadline = 170s;
// Bounds the revocation lookups and the transaction.
constexpr std::chrono::nanoseconds kApplyBudget = 90s;
// Bounds the revocations and evictions after the commit.
constexpr std::chrono::nanoseconds kCommittedBudget = 30s;
// Kamailio databases checked at once.
constexpr size_t kParallelChecks = 8;

}  // namespace

void SnapshotUpstream::Describe(Fields& f) {
  // The fields of a create request are taken over whole, so an upstream in a file follows the same
  // field names as one sent to the upstreams route. The last argument below caps how many users it
  // may hold.
  CreateUpstreamRequest::Describe(f);
  f.Add("users", Users, kMaxSnapshotUsers);
}

void Snapshot::Describe(Fields& f) {
  // The caps bound the work of planning as well as the size of the transaction.
  f.Add("apps", Apps, kMaxSnapshotApps);
  f.Add("upstreams", Upstreams, kMaxSnapshotUpstreams);
}

void SyncRequest::Describe(Fields& f) {
  // plan_digest is the value a preview answered with. It is needed only if the plan deletes
  // something.
  f.Add("snapshot", Snapshot);
  f.Add("prune", Prune);
  f.Add("dry_run", DryRun);
  f.Add("plan_digest", PlanDigest);
}

base::ContextWithCancel Server::detachedBudget(const base::Context& parent,
                                               std::chrono::nanoseconds d) const {
  // Dropping the parent's cancellation lets the work go on after the client hangs up. The timeout
  // then becomes its only bound, so neither return may omit it.
  base::Context detached = base::WithoutCancel(parent);
  // Using the server's own clock lets a controlled clock drive this timeout too.
  if (clock_) return clock::WithTimeout(detached, *clock_, d);
  return base::WithTimeout(detached,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Awaitable<void> Server::syncConfig(Request& req, Response& resp, const model::Tenant& t) {
  SyncRequest body;
  // An empty body is refused, so a request without content can't pass for a snapshot.
  if (!decodeBody(
          req, resp, [&](Fields& f) { body.Describe(f); }, false, kSyncBodyLimit)) {
    co_return;
  }
  // Set before the slow steps start; under a shorter deadline the answer might no longer be
  // writable once they finish.
  resp.SetWriteDeadline(kSyncWriteDeadline);
  auto run = co_await previewSync(req.Ctx, t, body);
  base::Error err;
  if (run) {
    // Hosts owned by other tenants are looked for before the live checks, so a plan that can't be
    // applied doesn't contact any database.
    err = co_await checkForeignHosts(*store_, req.Ctx, t, run->writes);
  } else {
    err = run.error();
  }
  if (err) {
    syncFailed(resp, req, t, err);
    co_return;
  }
  // Dry runs go through the live checks as well, so a preview reports a database that would block
  // the real run.
  if (!co_await passSyncChecks(resp, req, run->checks)) co_return;
  if (body.DryRun) {
    answerSync(resp, t, *run, false);
    co_return;
  }
  // Deletes must be confirmed with the digest of this very plan. A body that deletes one user and
  // has no matching digest gets 409, while a plan of creates and updates goes ahead without one.
  if (hasDeletes(run->changes) && body.PlanDigest != run->digest) {
    writeError(resp, 409, errPlanChanged.Text());
    co_return;
  }
  co_await finishSync(resp, req, t, *run, body);
}

Awaitable<base::Result<SyncRun>> Server::previewSync(base::Context ctx, const model::Tenant& t,
                                                     const SyncRequest& body) {
  // This read is outside the transaction, so the plan can be out of date by the time it is
  // applied.
  auto cfg = co_await store_->ReadTenantConfig(ctx, t.ID);
  if (!cfg) co_return base::Unexpected(cfg.error());
  auto run = planRun(*this, t, *cfg, body);
  if (!run) co_return base::Unexpected(run.error());
  auto checks = kamailioChecks(*this, t, run->changes, run->writes);
  if (!checks) co_return base::Unexpected(checks.error());
  run->checks = std::move(*checks);
  co_return std::move(*run);
}

Awaitable<bool> Server::passSyncChecks(Response& resp, Request& req,
                                       const std::vector<SyncCheck>& checks) {
  // One slot for each check, sized before any task starts. Every task writes to its own slot, so
  // they need no lock and the references stay valid.
  std::vector<std::string> steps(checks.size());
  if (!checks.empty()) {
    base::TaskGroup group(co_await boost::asio::this_coro::executor, req.Ctx, kParallelChecks);
    for (size_t i = 0; i < checks.size(); ++i) {
      // The lambda captures nothing and takes its data as parameters, because the closure is a
      // temporary that is gone before the coroutine finishes. The referenced objects outlive the
      // Wait below.
      group.Go([](const KamailioCheck& hook, base::Context ctx, const SyncCheck& c,
                  std::string& step) -> Awaitable<base::Error> {
        if (hook) {
          step = co_await hook(ctx, c.k, c.password);
        } else {
          // With no hook to run the check, it counts as failed at "connect" and doesn't pass
          // unseen.
          step = "connect";
        }
        // A failed check is reported through its step, not as an error, so it isn't treated as an
        // internal failure.
        co_return base::Error();
      }(checkKamailio_, req.Ctx, checks[i], steps[i]));
    }
    // A check that failed without a step (an escaped exception) cannot count as passed.
    if (auto err = co_await group.Wait()) {
      internalError(resp, req, "", err);
      co_return false;
    }
  }
  // The first failure in plan order is reported, not the first to finish. Steps of "", "connect",
  // "query" always name the second upstream.
  for (size_t i = 0; i < checks.size(); ++i) {
    if (steps[i].empty()) continue;
    writeError(resp, 400,
               inRecord("upstream", checks[i].host,
                        invalid(base::Sprintf("kamailio check failed: %s", steps[i])))
                   .Text());
    co_return false;
  }
  co_return true;
}

Awaitable<void> Server::finishSync(Response& resp, Request& req, const model::Tenant& t,
                                   const SyncRun& previewed, const SyncRequest& body) {
  // One budget covers the lookups, the wait for the lock and the transaction together.
  auto apply = detachedBudget(req.Ctx, kApplyBudget);
  std::unique_ptr<Revocation> prepared;
  // Prepared from the previewed plan, before the transaction changes the stored data. Without a
  // registrar the pointer stays null.
  if (reg_) prepared = co_await reg_->PrepareRevocation(apply.ctx, previewed.revoke);
  AppliedSync applied;
  {
    // The guard's block ends before the notifications, so the lock isn't held while flows are
    // revoked. A failed wait takes the same path as a failed transaction.
    auto guard = co_await appsMu_.Lock(apply.ctx);
    if (!guard) {
      applied.err = guard.error();
    } else {
      applied = co_await applySync(apply.ctx, t, body);
    }
  }
  if (applied.err) {
    syncFailed(resp, req, t, applied.err);
    co_return;
  }
  // A fresh budget, so that a slow transaction doesn't eat into the time for revocations that must
  // follow the commit.
  auto after = detachedBudget(req.Ctx, kCommittedBudget);
  co_await syncCommitted(after.ctx, applied.run, prepared.get());
  answerSync(resp, t, applied.run, true);
}

Awaitable<Server::AppliedSync> Server::applySync(base::Context ctx, const model::Tenant& t,
                                                 const SyncRequest& body) {
  AppliedSync out;
  // The planner runs within the store's transaction and fills out.run, so the result describes
  // what was applied, not the preview. After an error the run must not be used.
  out.err = co_await store_->SyncTenant(ctx, t.ID, applyPlanner(*this, t, body, out.run));
  co_return out;
}

Awaitable<void> Server::syncCommitted(base::Context ctx, const SyncRun& run,
                                      const Revocation* prepared) {
  const store::TenantWrites& w = run.writes;
  if (reg_) {
    // The results of both revocations are dropped: the commit can't be undone, so a failure here
    // must not turn the answer into an error.
    if (prepared && !prepared->Empty()) (void)co_await reg_->Revoke(ctx, *prepared);
    if (!run.disable.empty()) (void)co_await reg_->RevokeUsers(ctx, run.disable);
    for (const auto& id : w.DeleteUpstreams) co_await reg_->EvictUpstream(id);
    for (const auto& id : w.DeleteApps) co_await reg_->EvictApp(id);
  }
  // The hook runs once however many upstreams changed, and not at all for a sync that touched just
  // apps.
  if (!w.CreateUpstreams.empty() || !w.UpdateUpstreams.empty() || !w.DeleteUpstreams.empty()) {
    co_await upstreamsChanged();
  }
  std::vector<std::string> apps;
  // Updated and deleted apps are reported; newly created ones are not.
  for (const auto& a : w.UpdateApps) apps.push_back(a.ID);
  apps.insert(apps.end(), w.DeleteApps.begin(), w.DeleteApps.end());
  if (!apps.empty()) appsChanged(std::move(apps));
}

void Server::answerSync(Response& resp, const model::Tenant& t, const SyncRun& run,
                        bool applied) const {
  int64_t created = 0, updated = 0, deleted = 0;
  for (const auto& c : run.changes) {
    if (c.Op == "create") ++created;
    if (c.Op == "update") ++updated;
    if (c.Op == "delete") ++deleted;
  }
  // Previews are logged too, told apart by applied=false.
  log_.Info("config sync", {base::log::String("tenant", t.ID), base::log::Bool("applied", applied),
                            base::log::Int("created", created), base::log::Int("updated", updated),
                            base::log::Int("deleted", deleted)});
  base::json::Writer w;
  w.BeginObject().Key("changes").BeginArray();
  for (const auto& c : run.changes) WriteJSON(w, c);
  w.EndArray();
  // The client sends this back as plan_digest to confirm a plan that deletes.
  w.Key("plan_digest").String(run.digest);
  w.Key("applied").Bool(applied);
  w.EndObject();
  writeJSON(resp, 200, w.str());
}

void Server::syncFailed(Response& resp, const Request& req, const model::Tenant& t,
                        const base::Error& err) const {
  if (base::Is(err, errPlanChanged)) {
    writeError(resp, 409, errPlanChanged.Text());
  } else if (base::Is(err, errForeignHost)) {
    writeError(resp, 409, err.Text());
  } else if (base::Is(err, errInvalid)) {
    writeError(resp, 400, err.Text());
  } else if (base::Is(err, store::ErrConflict)) {
    // The store can still find a conflict after the earlier host check passed, for instance when
    // another tenant took the host in between. The store's own text isn't shown.
    writeError(resp, 409, "an upstream host in the file belongs to another tenant");
  } else if (base::Is(err, store::ErrInvalidValue)) {
    writeError(resp, 400, "invalid request: the file changes a field that can't change");
  } else {
    // What none of the cases above recognises is treated as a fault of the server and logged with
    // the tenant.
    internalError(resp, req, t.ID, err);
  }
}

Awaitable<void> Server::exportConfig(Request& req, Response& resp, const model::Tenant& t) {
  auto cfg = co_await store_->ReadTenantConfig(req.Ctx, t.ID);
  if (!cfg) {
    // The tenant was found during authentication, so any error from this read is answered as a
    // 500.
    internalError(resp, req, t.ID, cfg.error());
    co_return;
  }
  base::json::Writer w;
  WriteJSON(w, snapshotOf(*cfg));
  writeJSON(resp, 200, w.str());
}

}  // namespace zuv::api

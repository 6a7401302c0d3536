// Removals the admin API asks for: the evictions of an upstream's or an app's bindings after
// it changed the store, and the revocations of managed users (one user, a configuration
// sync's prepared list, a list at once), with the un-REGISTERs that follow at the PBX.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// Order and repeats are lost in the set, so the tests below also compare the size of the token
// list: a token sent twice passes the set comparison and fails the count.
std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Two managed upstreams (per device) of tenant t1: up1 at example.com with the own users
// alice and bob, up2 at other.example with alice; and a passthrough upstream up3.
void twoManagedUpstreams(Harness& t) {
  // These calls come first because up2 and up3 are copied from t.up: both inherit what is set up
  // here and differ only in the fields assigned below.
  t.init();
  t.managed();
  t.addUser("up1", "bob");
  model::Upstream up2 = t.up, up3 = t.up;
  up2.ID = "up2";
  up2.Host = "other.example";
  t.st->upstreams["up2"] = up2;
  t.addUser("up2", "alice");
  up3.ID = "up3";
  up3.Host = "third.example";
  up3.Mode = model::Mode::kPassthrough;
  t.st->upstreams["up3"] = up3;
}

// Crosses two apps with two upstreams, one binding for each pair, so that an eviction matching on
// the wrong field removes a visibly wrong set. Each case gets a fresh harness.
TEST(Evict, UpstreamAndApp) {
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<void>(Registrar&)> evict;
    std::set<std::string> gone;
    std::set<std::string> unregistered;
  };
  const std::vector<Case> cases = {
      {"an upstream's bindings, not unregistered (the upstream is gone)",
       [](Registrar& r) { return r.EvictUpstream("up1"); },
       {"e1", "e2"},
       {}},
      {"an app's bindings, the managed ones unregistered",
       [](Registrar& r) { return r.EvictApp("app1"); },
       {"e1", "e3"},
       {"e1", "e3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    twoManagedUpstreams(t);
    t.start();
    auto b = [&](std::string key, std::string app, std::string upstreamID, bool managed) {
      // All four bindings share one SIP address, so only the app, the upstream and the managed
      // flag can tell them apart.
      model::Binding x = t.managedBinding(key, "sip:alice@example.com", upstreamID);
      x.AppID = app;
      x.Managed = managed;
      t.put(x);
      // Gives the binding a lease an hour ahead; without one, the dueAt check below would hold for
      // every key and prove nothing.
      t.reg->leases().schedule(key, t.clk->Now() + 1h);
    };
    b("e1", "app1", "up1", true);
    b("e2", "app2", "up1", false);
    b("e3", "app1", "up2", true);
    b("e4", "app2", "up2", false);
    t.run(c.evict(*t.reg));
    std::set<std::string> gone;
    for (const auto* k : {"e1", "e2", "e3", "e4"}) {
      if (!t.reg->ByKey(k)) gone.insert(k);
      // The lease has to go exactly when the binding goes: a leftover would fire for a binding
      // that no longer exists, and a missing one would leave a live binding without renewal.
      EXPECT_EQ(!t.reg->leases().dueAt(k), gone.contains(k)) << k;
    }
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(t.st->bindings.size(), 4u);  // the store is the caller's
    EXPECT_EQ(asSet(t.tokens(0, true)), c.unregistered);
    EXPECT_EQ(t.tokens(0, true).size(), c.unregistered.size());
    t.finish();
  }
}

TEST(Revoke, Users) {
  struct Case {
    std::string name;
    // Takes the harness, not just the registrar, so that a case can change the stored users before
    // or during the revocation.
    std::function<boost::asio::awaitable<size_t>(Harness&)> revoke;
    // Counts bindings, not users: alice and bob together give 3, from r1, r2 and r5.
    size_t removed;
    std::set<std::string> gone;
    std::set<std::string> unregistered;
    // Optional; an empty function is skipped at the end of the loop.
    std::function<void(Harness&)> check;
  };
  auto user = [](std::string upstreamID, std::string name) {
    return model::User{.UpstreamID = std::move(upstreamID), .Username = std::move(name)};
  };
  const std::vector<Case> cases = {
      {"a user without domain: every host at that upstream",
       [](Harness& t) { return t.reg->RevokeUser(base::Background(), "up1", "alice", ""); },
       2,
       {"r1", "r2"},
       {"r1", "r2"}},
      {"a domain in other capitals with a trailing dot",
       [](Harness& t) {
         // Matches r1 at example.com once case and the trailing dot are ignored, and leaves r2,
         // the same user name at other.example.
         return t.reg->RevokeUser(base::Background(), "up1", "alice", "Example.COM.");
       },
       1,
       {"r1"},
       {"r1"}},
      {"a domain the user has no binding at",
       [](Harness& t) {
         return t.reg->RevokeUser(base::Background(), "up1", "alice", "third.example");
       },
       0,
       {},
       {}},
      {"a deleted own user: removed, not unregistered",
       [](Harness& t) {
         // The user is gone before the registrar looks, so the bindings are dropped but no
         // un-REGISTER follows.
         t.st->users.erase("up1/alice");
         return t.reg->RevokeUser(base::Background(), "up1", "alice", "");
       },
       2,
       {"r1", "r2"},
       {}},
      {"a disabled own user: removed and unregistered",
       [](Harness& t) {
         // In contrast to the deleted user, the record is still there, and being disabled does not
         // stop the un-REGISTERs.
         t.st->users["up1/alice"].Enabled = false;
         return t.reg->RevokeUser(base::Background(), "up1", "alice", "");
       },
       2,
       {"r1", "r2"},
       {"r1", "r2"}},
      {"a sync's revocation, prepared while the user still existed",
       [user](Harness& t) -> boost::asio::awaitable<size_t> {
         // The order is the point: preparing comes before the erase, so the un-REGISTERs still go
         // out. Erasing first would give the result of the deleted-user case above.
         auto prepared =
             co_await t.reg->PrepareRevocation(base::Background(), {user("up1", "alice")});
         t.st->users.erase("up1/alice");  // the sync's transaction deletes the user
         co_return co_await t.reg->Revoke(base::Background(), std::move(prepared));
       },
       2,
       {"r1", "r2"},
       {"r1", "r2"}},
      {"a list of users at once",
       [user](Harness& t) {
         return t.reg->RevokeUsers(base::Background(), {user("up1", "alice"), user("up1", "bob")});
       },
       3,
       {"r1", "r2", "r5"},
       {"r1", "r2", "r5"}},
      {"the same user twice: counted twice, removed once",
       [user](Harness& t) {
         return t.reg->RevokeUsers(base::Background(),
                                   {user("up1", "alice"), user("up1", "alice")});
       },
       2,
       {"r1", "r2"},
       {"r1", "r2"},
       [](Harness& t) {
         // The second number rises once per listing, so it is 2 although the bindings went only
         // once. The same address at up2 stays at zero, since the counts are kept per upstream.
         EXPECT_EQ(t.reg->revocationsOf("up1", "sip:alice@example.com"),
                   (std::pair<uint64_t, uint64_t>{0, 2}));
         EXPECT_EQ(t.reg->revocationsOf("up2", "sip:alice@example.com"),
                   (std::pair<uint64_t, uint64_t>{0, 0}));
       }},
      {"empty revocations",
       [](Harness& t) -> boost::asio::awaitable<size_t> {
         // Both entry points are tried and their results added, so a nonzero count from either one
         // fails the case.
         size_t n = co_await t.reg->Revoke(base::Background(), Revocation{});
         n += co_await t.reg->RevokeUsers(base::Background(), {});
         co_return n;
       },
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    twoManagedUpstreams(t);
    t.start();
    // The bindings next to alice's two at up1 are there to survive: r3 has the same address at
    // another upstream, r4 is a passthrough binding, and r5 belongs to bob.
    t.put(t.managedBinding("r1", "sip:alice@example.com", "up1"));
    t.put(t.managedBinding("r2", "sip:alice@other.example", "up1"));
    t.put(t.managedBinding("r3", "sip:alice@example.com", "up2"));
    model::Binding passthrough = t.managedBinding("r4", "sip:alice@example.com", "up3");
    passthrough.Managed = false;
    t.put(passthrough);
    t.put(t.managedBinding("r5", "sip:bob@example.com", "up1"));

    // Coroutine lambdas read their captures from the lambda object, which lives in cases and so
    // outlasts this run.
    EXPECT_EQ(t.run(c.revoke(t)), c.removed);
    std::set<std::string> all = {"r1", "r2", "r3", "r4", "r5"}, gone;
    for (const auto& k : all) {
      if (!t.reg->ByKey(k)) gone.insert(k);
      // Unlike an eviction, a revocation deletes the stored record too, so the store and the
      // registrar have to agree on each key.
      EXPECT_EQ(t.st->bindings.count(k) == 0, gone.contains(k)) << k;
    }
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(asSet(t.tokens(0, true)), c.unregistered);
    EXPECT_EQ(t.tokens(0, true).size(), c.unregistered.size());
    EXPECT_EQ(t.tokens(0, false), std::vector<std::string>{});
    if (c.check) c.check(t);
    t.finish();
  }
}

}  // namespace
}  // namespace zuv::registrar

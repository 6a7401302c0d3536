/*
 * Runs the keyed locks on a fake clock and on a pool of threads, then derives per-user AOR keys
 * against a fake store and a real vault. The key tests make keys one at a time with perUserKey, or
 * in bulk from loaded bindings, and ask the resulting AORKeys to resolve them in both directions.
 * Where the keys come from a cache, the cache is declared before them, since they view AOR texts
 * it keeps.
 */
#include "zuv/registrar/locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/async/group.h"
#include "base/async/testing.h"
#include "zuv/clock/fake.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Time moves only when clk is advanced, so each wait ends at a chosen step: single's at 1s, then
// several's at 2s while it already holds "a".
TEST(KeyedMutex, AWaitThatEndsLeavesNothingLockedOrCounted) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  KeyedMutex mu;
  // Lives outside hold's coroutine, so "b" stays locked after that coroutine has finished, until
  // the reset below.
  std::optional<Unlocker> holder;
  base::Error singleErr, allErr;
  bool singleDone = false, allDone = false;
  // The closures outlive their coroutines, which refer to them.
  auto hold = [&]() -> awaitable<void> { holder.emplace(co_await mu.lock("b")); };
  auto single = [&]() -> awaitable<void> {
    auto [ctx, cancel] = clock::WithTimeout(base::Background(), clk, 1s);
    auto u = co_await mu.lockCtx(ctx, "b");
    singleErr = u ? base::Error() : u.error();
    singleDone = true;
  };
  auto several = [&]() -> awaitable<void> {
    auto [ctx, cancel] = clock::WithTimeout(base::Background(), clk, 2s);
    // "a" is free and taken first, then the wait for "b" ends: "a" must be released.
    auto u = co_await mu.lockAllCtx(ctx, {"b", "a"});
    allErr = u ? base::Error() : u.error();
    allDone = true;
  };
  loop.Spawn(hold());
  loop.RunUntilIdle();
  loop.Spawn(single());
  loop.Spawn(several());
  loop.RunUntilIdle();
  EXPECT_FALSE(singleDone);
  EXPECT_EQ(mu.size(), 2u);  // "b" held and awaited, "a" held by the lockAll
  // Reaches the 1s limit only; several's limit of 2s is still ahead, so it must go on waiting.
  clk.Advance(1s);
  loop.RunUntilIdle();
  ASSERT_TRUE(singleDone);
  EXPECT_TRUE(base::Is(singleErr, base::ErrCanceled)) << singleErr.Text();
  EXPECT_FALSE(allDone);
  clk.Advance(1s);
  loop.RunUntilIdle();
  ASSERT_TRUE(allDone);
  EXPECT_TRUE(allErr);
  EXPECT_EQ(mu.size(), 1u);  // only the holder's "b"
  holder.reset();
  EXPECT_EQ(mu.size(), 0u);
}

// The repeated "b" must be dropped before locking: under a context that never ends, waiting for a
// lock the same call holds would hang the test.
TEST(KeyedMutex, LockAllTakesEachKeyOnceInOrder) {
  base::testing::RunCoro([]() -> awaitable<void> {
    KeyedMutex mu;
    auto u = co_await mu.lockAllCtx(base::Background(), {"b", "a", "b"});
    EXPECT_TRUE(u);
    EXPECT_EQ(mu.size(), 2u);
    // No keys is a success with nothing held, not an error, and it doesn't wait although "a" and
    // "b" are still locked.
    auto none = co_await mu.lockAllCtx(base::Background(), {});
    EXPECT_TRUE(none);
    // Releases both keys while u still lives; its destructor then finds nothing left to release.
    u->unlock();
    EXPECT_EQ(mu.size(), 0u);
    co_return;
  }());
}

TEST(KeyedMutex, ManyTasksOverFewKeysKeepMutualExclusion) {
  constexpr int kTasks = 64, kRounds = 50, kKeys = 4;
  KeyedMutex mu;
  // The number of tasks inside each key's lock; a task that finds it other than 0 on entering has
  // broken the exclusion.
  std::array<std::atomic<int>, kKeys> inside{};
  std::atomic<int> violations = 0, done = 0;
  base::testing::RunCoro(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        base::WaitGroup wg;
        wg.Add(kTasks);
        auto task = [&](int t) -> awaitable<void> {
          auto self = co_await boost::asio::this_coro::executor;
          for (int r = 0; r < kRounds; ++r) {
            // Moves each task over all the keys: task 1 takes 1, 2, 3, 0, 1 and so on. With 64
            // tasks on 4 keys, about 16 want the same key at once.
            int k = (t + r) % kKeys;
            auto u = co_await mu.lock("t|sip:" + std::to_string(k));
            if (inside[k].fetch_add(1) != 0) ++violations;
            // Suspends while the lock is held, so other tasks get to run in the middle of the
            // guarded section, and the holder may resume on another thread.
            co_await boost::asio::post(self, boost::asio::use_awaitable);
            inside[k].fetch_sub(1);
            ++done;
          }
          // The last round's lock was released at the end of the loop body, so once Wait returns
          // no key is held and the size check below is exact.
          wg.Done();
        };
        // A strand for each task lets them run in parallel on the 8 threads; one shared strand
        // would run their steps one after another.
        for (int t = 0; t < kTasks; ++t) base::Spawn(base::NewStrand(ex), task(t));
        EXPECT_FALSE(co_await wg.Wait(base::Background()));
      }(),
      {.threads = 8});
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(done.load(), kTasks * kRounds);
  EXPECT_EQ(mu.size(), 0u);
}

TEST(AORKeys, StableDistinctAndResolvedAfterARestart) {
  auto vault = secrets::NewVault(std::array<uint8_t, 32>{1, 2, 3});
  testing::FakeStore st;
  st.tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
  st.tenants["t2"] = {.ID = "t2", .DataKey = *vault.NewDataKey("t2")};
  model::Upstream u1{.ID = "u1", .TenantID = "t1"}, u2{.ID = "u2", .TenantID = "t1"},
      u3{.ID = "u3", .TenantID = "t2"};
  // u3 is left out: perUserKey is handed the upstream itself, so the key for t2 needs only the
  // tenant in the store.
  st.upstreams = {{"u1", u1}, {"u2", u2}};
  const std::string aor = "sip:alice@example.com";
  base::testing::RunCoro([&]() -> awaitable<void> {
    AORKeys keys;
    auto k1 = co_await perUserKey({}, st, &vault, keys, u1, aor);
    auto k2 = co_await perUserKey({}, st, &vault, keys, u2, aor);
    auto k3 = co_await perUserKey({}, st, &vault, keys, u3, aor);
    auto again = co_await perUserKey({}, st, &vault, keys, u1, aor);
    EXPECT_EQ(k1->size(), 22u);
    EXPECT_NE(*k1, *k2);
    EXPECT_NE(*k1, *k3);
    EXPECT_EQ(*again, *k1);
    EXPECT_EQ(st.tenantReads, 3);  // the last one was remembered
    // A new AOR, so that no remembered key can answer in place of the missing vault.
    auto none = co_await perUserKey({}, st, nullptr, keys, u2, "sip:bob@example.com");
    EXPECT_TRUE(base::Is(none.error(), errNoVault));

    // A restart: the key of a per-user registration resolves again from the loaded bindings.
    Cache c;
    // b2 stands before b1 to show that the result is sorted. b3 has another upstream and b4 is not
    // managed, so neither may appear under k1; b5's upstream can't be read, which must not stop
    // the others.
    std::vector<model::Binding> loaded = {
        {.Key = "b2", .TenantID = "t1", .UpstreamID = "u1", .AOR = aor, .Managed = true},
        {.Key = "b1", .TenantID = "t1", .UpstreamID = "u1", .AOR = aor, .Managed = true},
        {.Key = "b3", .TenantID = "t1", .UpstreamID = "u2", .AOR = aor, .Managed = true},
        {.Key = "b4", .TenantID = "t1", .UpstreamID = "u1", .AOR = aor, .Managed = false},
        {.Key = "b5", .TenantID = "t1", .UpstreamID = "gone", .AOR = aor, .Managed = true},
    };
    for (const auto& b : loaded) c.put(b);
    // Starts empty, so k1 resolves only if the same vault and tenant data key yield the same text
    // again.
    AORKeys fresh;
    co_await rememberAORKeys({}, st, &vault, fresh, c, base::log::Logger());  // as New does
    auto [bs, known] = byAORKey(fresh, c, *k1);
    EXPECT_TRUE(known);
    std::vector<std::string> got;
    for (const auto& b : bs) got.push_back(b.Key);
    EXPECT_THAT(got, ::testing::ElementsAre("b1", "b2"));
    // Dropping the bindings must not make the key unknown: no bindings with known set differs from
    // a key never issued.
    c.remove("b1");
    c.remove("b2");
    std::tie(bs, known) = byAORKey(fresh, c, *k1);
    EXPECT_TRUE(known);
    EXPECT_TRUE(bs.empty());
    EXPECT_FALSE(byAORKey(fresh, c, "unknown").second);
  }());
}

// A start derives the key of every managed AOR again, reading each upstream and its tenant
// once however many AORs and devices it has; an upstream that cannot be read costs one read.
// From a list, and from the cache of the same bindings, as New does.
TEST(AORKeys, AStartReadsEachUpstreamAndTenantOnce) {
  auto vault = secrets::NewVault(std::array<uint8_t, 32>{1, 2, 3});
  testing::FakeStore st;
  st.tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
  st.upstreams = {{"u1", {.ID = "u1", .TenantID = "t1"}}, {"u2", {.ID = "u2", .TenantID = "t1"}}};
  std::vector<model::Binding> loaded;
  // i % 3 picks u1, u2 or the unreadable "gone", and i / 2 the AOR: 4 gives u2 with sip:u2, 5
  // gives "gone" with sip:u2. "gone" gets 100 bindings, each with a different AOR.
  for (int i = 0; i < 300; ++i) {  // two devices per AOR
    loaded.push_back({.Key = "b" + std::to_string(i),
                      .TenantID = "t1",
                      .UpstreamID = i % 3 == 2 ? "gone" : "u" + std::to_string(1 + i % 3),
                      .AOR = "sip:u" + std::to_string(i / 2) + "@example.com",
                      .Managed = true});
  }
  // A second device of an AOR at the unreadable upstream: one warning per AOR.
  loaded.push_back({.Key = "c-dup",
                    .TenantID = "t1",
                    .UpstreamID = "gone",
                    .AOR = "sip:u1@example.com",
                    .Managed = true});
  Cache c;
  for (const auto& b : loaded) c.put(b);
  for (bool fromCache : {false, true}) {
    SCOPED_TRACE(fromCache ? "from the cache" : "from a list");
    // The store is shared by both passes, and the perUserKey calls at the end of a pass read
    // tenants too.
    st.upstreamReads = st.tenantReads = 0;
    base::testing::RunCoro([&]() -> awaitable<void> {
      AORKeys keys;
      testing::LogLines logs;
      if (fromCache) {
        co_await rememberAORKeys({}, st, &vault, keys, c, logs.logger());
      } else {
        co_await rememberAORKeys({}, st, &vault, keys, loaded, logs.logger());
      }
      // One read each for u1, u2 and "gone". The tenant is read once for u1 and once for u2, but
      // not for "gone", whose upstream read fails first.
      EXPECT_EQ(st.upstreamReads, 3);
      EXPECT_EQ(st.tenantReads, 2);
      auto warned = logs.with(
          "AOR key not derived; the user's per-user registration won't resolve until a device "
          "registers");
      std::set<std::string> aors;
      for (const auto& w : warned) {
        EXPECT_EQ(w.attrs.at("upstream"), "gone");
        aors.insert(w.attrs.at("aor"));
      }
      // 101 bindings are at "gone", but c-dup repeats the AOR of b2, so 100 warnings remain.
      EXPECT_EQ(warned.size(), 100u);
      EXPECT_EQ(aors.size(), 100u);
      // A separate set, so that each expected key is derived afresh instead of being found in
      // keys.
      AORKeys derived;
      for (const auto& b : loaded) {
        auto up = st.upstreams.find(b.UpstreamID);
        if (up == st.upstreams.end()) {
          EXPECT_FALSE(keys.keyOf("t1", b.UpstreamID, b.AOR)) << b.Key;
          continue;
        }
        auto want = co_await perUserKey({}, st, &vault, derived, up->second, b.AOR);
        EXPECT_EQ(keys.keyOf("t1", b.UpstreamID, b.AOR), *want) << b.Key;
        EXPECT_EQ(keys.lookup(*want)->aor, b.AOR) << b.Key;
      }
    }());
  }
}

// Many keys, and texts that are not keys: every key resolves both ways after the tables
// grew, a text resolves only when it spells a remembered key exactly.
TEST(AORKeys, ManyKeysResolveBothWaysAndOnlyTheirOwnText) {
  auto vault = secrets::NewVault(std::array<uint8_t, 32>{4});
  testing::FakeStore st;
  st.tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
  model::Upstream up{.ID = "u1", .TenantID = "t1"};
  base::testing::RunCoro([&]() -> awaitable<void> {
    AORKeys keys;
    std::vector<std::string> made;
    for (int i = 0; i < 3000; ++i) {
      std::string aor = "sip:u" + std::to_string(i) + "@example.com";
      if (i == 7) aor.assign(20000, 'a');  // a long AOR has a block of its own
      auto k = co_await perUserKey({}, st, &vault, keys, up, aor);
      made.push_back(*k);
    }
    EXPECT_EQ(keys.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
      std::string aor =
          i == 7 ? std::string(20000, 'a') : "sip:u" + std::to_string(i) + "@example.com";
      EXPECT_EQ(keys.keyOf("t1", "u1", aor), made[i]) << i;
      auto ref = keys.lookup(made[i]);
      // An ASSERT would use a plain return, which a coroutine can't have, hence the check and the
      // continue.
      EXPECT_TRUE(ref) << i;
      if (!ref) continue;
      EXPECT_EQ(ref->aor, aor);
      EXPECT_EQ(ref->tenantID, "t1");
      EXPECT_EQ(ref->upstreamID, "u1");
    }
    // The AOR alone is not enough: the same text under another tenant or upstream has no key.
    EXPECT_FALSE(keys.keyOf("t2", "u1", "sip:u1@example.com"));
    EXPECT_FALSE(keys.keyOf("t1", "u2", "sip:u1@example.com"));
    // The key's last character carries 2 bits of the 16 bytes and 4 unused ones.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string k = made[0];
    // 22 characters carry 132 bits for 128 of key, so the low 4 bits of the last one are 0 and its
    // index is 0, 16, 32 or 48. From "A" (0), flipping 1 gives "B" and flipping 16 gives "Q".
    auto last = std::string_view(kAlphabet).find(k.back());
    std::string otherBits = k, otherKey = k;
    otherBits.back() = kAlphabet[last ^ 1];  // an unused bit set: the same bytes, another text
    otherKey.back() = kAlphabet[last ^ 16];  // another key
    // The texts with "=" and with the line break are 22 characters long as well, so a check of the
    // length alone would let them through.
    for (const std::string& text :
         {otherBits, otherKey, k.substr(0, 21), k + "A", k.substr(0, 21) + "=",
          k.substr(0, 10) + "\n" + k.substr(10, 11), std::string()}) {
      EXPECT_FALSE(keys.lookup(text)) << text;
      // The callback returns true, so a false here can only mean that the key was not found.
      EXPECT_FALSE(keys.withRef(text, [](const AORRef&) { return true; })) << text;
    }
  }());
}

}  // namespace
}  // namespace zuv::registrar

// The Leaser's renewals of the gateway's own registrations at a PBX: what one renewal makes of
// the PBX's answer, the per-upstream budget of a scan, a switch of registration mode, a
// binding removed while its renewal is at the PBX, and renewals on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using testing::granted;
using testing::Script;
namespace sip = lumek::sip;

class LeaserFixture : public testing::RegistrarFixture {
 protected:
  // A managed upstream (per device) with its Leaser, renewalsPerSecond x 5 a scan.
  void startLeaser(int renewalsPerSecond = 20) {
    managed();
    opts.RenewJitter = [] { return 0.0; };  // renewals due at 40 % of the grant
    start();
    auto made = NewLeaser(reg, clk, logs.logger(), renewalsPerSecond);
    ASSERT_TRUE(made);
    leaser = *made;
    leaser->jitter = [](clock::Duration d) { return d; };
  }
  // A new registrar over the same store and PBX, so what the last one learned is gone.
  void restart() {
    finish();
    leaser.reset();
    reg.reset();
    logs = testing::LogLines();
    opts.Logger = logs.logger();
    start();
    leaser = *NewLeaser(reg, clk, logs.logger(), 20);
    leaser->jitter = [](clock::Duration d) { return d; };
  }
  void scan() { run(leaser->ScanOnce(base::Background())); }
  // A second managed upstream like up1 at other.example, with its own user alice.
  void secondUpstream() {
    model::Upstream other = up;
    other.ID = "up2";
    other.Host = "other.example";
    st->upstreams["up2"] = other;
    addUser("up2", "alice");
  }
  std::set<std::string> renewedSince(size_t from) const {
    auto v = tokens(from, false);
    return {v.begin(), v.end()};
  }

  std::shared_ptr<Leaser> leaser;
};

TEST_F(LeaserFixture, WhatOneRenewalMakesOfThePBXsAnswer) {
  struct Case {
    std::string name;
    // The PBX's answer to the n-th REGISTER (from 0).
    std::function<Script(const sip::Request&, int n)> answer;
    size_t relayed;
    std::string lastExpires;  // the Expires of the last REGISTER
    int64_t learned;          // the Min-Expires learned for up1
    clock::Duration due;      // the next renewal, from the scan
    int64_t upstreamExpires;  // seconds from the scan; 0: unchanged
    std::string warning;      // a warning the renewal logs; empty: none expected
    std::string minExpires;   // the PBX's Min-Expires that the 423 warning names
  };
  auto tooBrief = [](std::string minExpires) {
    return [minExpires](const sip::Request& r, int n) {
      if (n > 0) return granted(r, 100000);
      return Script{
          {upstream::testing::Reply(r, 423, "Interval Too Brief", {{"Min-Expires", minExpires}})}};
    };
  };
  const std::vector<Case> cases = {
      {"the full expiry granted", [](const sip::Request& r, int) { return granted(r, 300); }, 1,
       "300", 0, 120s, 300, ""},
      {"a grant of 0 is retried after the first back-off",
       [](const sip::Request& r, int) { return granted(r, 0); }, 1, "300", 0, 30s, 0,
       "upstream granted no registration"},
      {"423 above the asked expiry: learned, and asked once more", tooBrief("600"), 2, "600", 600,
       240s, 600, "upstream minimum expiry is above max_expires", "600"},
      {"423 at most the asked expiry: no second try", tooBrief("60"), 1, "300", 0, 30s, 0,
       "lease not renewed"},
      {"a Min-Expires past a day is learned as a day", tooBrief("100000"), 2, "86400", 86400,
       34560s, 86400, "upstream minimum expiry is above max_expires", "100000"},
  };
  startLeaser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) restart();  // the learned Min-Expires lives in the registrar
    model::Binding b = managedBinding("k1");
    put(b);
    size_t from = relayed();
    core->answer = [&, n = 0](const sip::Request& r) mutable { return c.answer(r, n++); };
    clock::Time at = clk->Now();
    scan();
    EXPECT_EQ(relayed() - from, c.relayed);
    EXPECT_EQ(lastRelayed("Expires"), c.lastExpires);
    EXPECT_EQ(testing::contactToken(*core->sent.back()), "k1");
    EXPECT_EQ(reg->minExpires("up1"), c.learned);
    EXPECT_EQ(reg->leases().dueAt("k1"), at + c.due);
    auto now = reg->ByKey("k1");
    EXPECT_TRUE(now);
    if (now) {
      EXPECT_EQ(now->UpstreamExpires, c.upstreamExpires
                                          ? at.Wall() + std::chrono::seconds(c.upstreamExpires)
                                          : b.UpstreamExpires);
    }
    if (!c.warning.empty()) EXPECT_EQ(logs.count(c.warning), 1u);
    for (auto& line : logs.with("upstream minimum expiry is above max_expires")) {
      EXPECT_EQ(line.attrs["max_expires"], "300");
      EXPECT_EQ(line.attrs["min_expires"], c.minExpires);
    }
  }
  core->answer = [this](const sip::Request& r) { return granted(r, grant); };
}

TEST_F(LeaserFixture, AScanRenewsAtMostItsBudgetPerUpstreamEarliestExpiryFirst) {
  startLeaser(/*renewalsPerSecond=*/1);  // 5 a scan
  secondUpstream();
  // Seven due leases at up1 whose key order is the reverse of their expiry order, two at up2.
  for (int i = 0; i < 7; ++i) {
    model::Binding b = managedBinding("a" + std::to_string(i));
    b.UpstreamExpires = clk->Now().Wall() + std::chrono::seconds(300 - 10 * i);
    put(b);
  }
  for (int i = 0; i < 2; ++i)
    put(managedBinding("b" + std::to_string(i), "sip:alice@example.com", "up2"));

  size_t from = relayed();
  scan();
  EXPECT_EQ(renewedSince(from), (std::set<std::string>{"a6", "a5", "a4", "a3", "a2", "b0", "b1"}));
  from = relayed();
  clk->Advance(5s);
  scan();
  EXPECT_EQ(renewedSince(from), (std::set<std::string>{"a1", "a0"}));
  from = relayed();
  clk->Advance(5s);
  scan();
  EXPECT_EQ(relayed(), from);
}

// A scan reads only what is due, and chooses what a pass over every managed binding in key
// order would: a reference pass over the cached bindings (retirements in key order within the
// budget; then the due leases, each represented by its first binding that is not retirable,
// earliest UpstreamExpires first) predicts each scan's retirements and renewals, over rounds
// that change the book, the bindings and the time between scans.
TEST_F(LeaserFixture, AScanChoosesWhatAPassOverEveryBindingWould) {
  startLeaser(/*renewalsPerSecond=*/1);  // 5 a scan per upstream
  model::Upstream perUser = up;
  perUser.ID = "up2";
  perUser.Host = "other.example";
  perUser.ManagedRegistration = model::ManagedRegistration::kPerUser;
  st->upstreams["up2"] = perUser;
  addUser("up2", "alice");
  addUser("up2", "bob");
  auto userKey = [&](const std::string& aor) {
    return run(reg->UserKey(base::Background(), "up2", aor)).value_or("");
  };
  auto leaseKey = [&](const model::Binding& b) {
    return b.UpstreamID == "up2" ? userKey(b.AOR) : b.Key;
  };
  struct Choice {
    std::set<std::string> renewed, retired;
  };
  auto reference = [&] {
    clock::Time now = clk->Now();
    std::map<std::string, int> counts;
    Choice out;
    struct Due {
      std::string key, upstream;
      model::Time at;
    };
    std::vector<Due> chosen;
    std::set<std::string> keys;
    for (const auto& b : reg->Bindings()) {
      if (!b.Managed) continue;
      if (reg->retirable(b, now)) {
        if (counts[b.UpstreamID] < 5) {
          ++counts[b.UpstreamID];
          out.retired.insert(b.Key);
        }
        continue;
      }
      std::string key = leaseKey(b);
      if (reg->leases().isDue(key, now) && keys.insert(key).second) {
        chosen.push_back({key, b.UpstreamID, b.UpstreamExpires});
      }
    }
    std::ranges::sort(chosen, {}, &Due::at);
    for (const auto& c : chosen) {
      if (counts[c.upstream]++ < 5) out.renewed.insert(c.key);
    }
    return out;
  };
  auto scanned = [&] {
    std::set<std::string> before;
    for (const auto& b : reg->Bindings()) before.insert(b.Key);
    size_t from = relayed();
    scan();
    Choice out{renewedSince(from), {}};
    for (const auto& k : before) {
      if (!reg->ByKey(k)) out.retired.insert(k);
    }
    return out;
  };
  const model::Time t0 = clk->Now().Wall();
  // Each device at up1 is its own user's: a device retired there asks for no renewal of
  // the user's other devices.
  auto binding = [&](std::string key, int expiresIn, std::string aor = "",
                     std::string upstreamID = "up1") {
    if (aor.empty()) {
      addUser("up1", key);
      aor = "sip:" + key + "@example.com";
    }
    model::Binding b = managedBinding(std::move(key), std::move(aor), std::move(upstreamID));
    b.UpstreamExpires = t0 + std::chrono::seconds(expiresIn);
    return b;
  };
  auto noPush = [&](model::Binding b, model::Time appExpires) {
    b.Provider = model::Provider::kNone;
    b.AppExpires = appExpires;
    b.LastRegisterAt = t0 - 1h;  // before the start: its connection is not tested
    return b;
  };
  auto dead = [](model::Binding b) {
    b.DeadReason = "unregistered";
    return b;
  };
  const clock::Time now = clk->Now();
  // up1, per device: every state a lease can be in, with distinct expiries.
  for (auto [key, at] : {std::pair{"d01", 100}, {"d10", 60}, {"d11", 50}, {"d12", 40}}) {
    put(binding(key, at));  // new
  }
  put(binding("d02", 10));  // scheduled later
  reg->leases().schedule("d02", now + 1h);
  put(binding("d03", 90));  // scheduled in the past
  reg->leases().schedule("d03", now + -1s);
  put(binding("d04", 20));  // backing off, retry later
  (void)reg->leases().fail("d04", false);
  reg->leases().retry("d04", now + 30s);
  put(binding("d05", 80));  // backing off, retry due
  (void)reg->leases().fail("d05", false);
  reg->leases().retry("d05", now + -1s);
  put(binding("d06", 30));  // in flight
  ASSERT_TRUE(reg->leases().claim("d06", now));
  put(dead(binding("d07", 5)));
  put(noPush(binding("d08", 6), t0 - 1s));   // its registration with the gateway ended
  put(noPush(binding("d09", 70), t0 + 1h));  // kept: registered before the start
  // up2, per user: alice's first device is retired, so her second represents her lease.
  put(dead(binding("u1", 15, "sip:alice@example.com", "up2")));
  put(binding("u2", 25, "sip:alice@example.com", "up2"));
  put(binding("u3", 35, "sip:bob@example.com", "up2"));
  put(binding("u4", 45, "sip:bob@example.com", "up2"));

  struct Round {
    std::string name;
    std::function<void()> change;  // before the scan
  };
  const std::vector<Round> rounds = {
      {"the first scan", nullptr},
      {"book and bindings changed between scans",
       [&] {
         clock::Time at = clk->Now();
         reg->leases().schedule("d02", at + -1s);  // due now
         reg->leases().forget("d04");              // due now, its back-off gone
         reg->leases().release("d06");
         reg->leases().hurry(userKey("sip:bob@example.com"), at);
         put(binding("d13", 1));  // a new lease, the earliest
         EXPECT_FALSE(run(reg->Remove(base::Background(), "d01")));
         put(binding("d03", 2));                                 // moved up the order
         put(binding("u5", 3, "sip:alice@example.com", "up2"));  // alice's lease is not due
         put(noPush(binding("d09", 70), t0 + -1s));              // now retirable
       }},
      {"renewed leases come due again", [&] { clk->Advance(200s); }},
      {"a pass later", nullptr},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    if (r.change) r.change();
    Choice want = reference();
    Choice got = scanned();
    EXPECT_EQ(got.renewed, want.renewed);
    EXPECT_EQ(got.retired, want.retired);
    clk->Advance(5s);
  }
}

TEST_F(LeaserFixture, ASwitchToPerUserRemovesEachDeviceRegistrationOnceTheUsersOneIsHeld) {
  startLeaser(/*renewalsPerSecond=*/1);  // 5 a scan
  std::set<std::string> devices;
  for (int i = 0; i < 7; ++i) {
    std::string key = "d" + std::to_string(i);
    put(managedBinding(key));
    devices.insert(key);
  }
  scan();
  clk->Advance(5s);
  scan();
  ASSERT_EQ(renewedSince(0), devices);  // a registration per device, within two scans

  up.ManagedRegistration = model::ManagedRegistration::kPerUser;
  st->upstreams["up1"] = up;
  auto userKey = run(reg->UserKey(base::Background(), "up1", "sip:alice@example.com"));
  ASSERT_TRUE(userKey);
  // The user's registration is made; the devices' ones stay until it is held.
  size_t from = relayed();
  clk->Advance(5s);
  scan();
  EXPECT_EQ(tokens(from, false), std::vector<std::string>{*userKey});
  EXPECT_TRUE(tokens(from, true).empty());
  EXPECT_TRUE(opts.Forwarder->Leased(*userKey));
  // Then each device's registration goes with an un-REGISTER, five a scan.
  from = relayed();
  clk->Advance(5s);
  scan();
  EXPECT_EQ(tokens(from, true).size(), 5u);
  clk->Advance(5s);
  scan();
  auto removed = tokens(from, true);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), devices);
  EXPECT_EQ(removed.size(), devices.size());
  EXPECT_TRUE(tokens(from, false).empty());
  EXPECT_EQ(logs.count("registration of the previous mode removed at the upstream"), 7u);
  for (const auto& d : devices) EXPECT_FALSE(opts.Forwarder->Leased(d)) << d;
  EXPECT_EQ(reg->Count(), 7u);
}

TEST_F(LeaserFixture, ABindingRemovedWhileItsRenewalIsAtThePBXIsUnregisteredAtOnce) {
  startLeaser();
  put(managedBinding("k1"));
  core->answer = [](const sip::Request&) { return Script{}; };  // answers later
  loop.Spawn(leaser->ScanOnce(base::Background()));
  loop.RunUntilIdle();
  ASSERT_EQ(relayed(), 1u);
  auto pending = core->sent.back();
  EXPECT_FALSE(run(reg->Remove(base::Background(), "k1")));

  core->answer = [this](const sip::Request& r) { return granted(r, grant); };
  auto ok = granted(*pending, 300).responses[0];
  (void)core->txs.back()->Responses().TrySend(
      sip::AsResponse(*sip::NewParser()->ParseSIP(ok->String())));
  loop.RunUntilIdle();
  ASSERT_EQ(relayed(), 2u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
  EXPECT_EQ(testing::contactToken(*core->sent.back()), "k1");
  EXPECT_FALSE(reg->leases().dueAt("k1"));
  EXPECT_FALSE(opts.Forwarder->Leased("k1"));
  EXPECT_FALSE(reg->ByKey("k1"));
}

TEST_F(LeaserFixture, RenewNow) {
  struct Case {
    std::string name;
    std::function<void(LeaserFixture&)> setup;  // after k1 and k2 were renewed once
    std::vector<std::string> renewed;           // by renewNow({k1, k2}), in order
  };
  const std::vector<Case> cases = {
      {"leases not due, oldest registration first", nullptr, {"k2", "k1"}},
      {"a failing lease keeps its back-off",
       [](LeaserFixture& t) {
         t.reg->leases().fail("k1", false);
         t.reg->leases().retry("k1", t.clk->Now() + 30s);
       },
       {"k2"}},
      {"nothing while the registrar stops", [](LeaserFixture& t) { (void)t.stop(); }, {}},
  };
  startLeaser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      st->bindings.clear();
      restart();
    }
    model::Binding k1 = managedBinding("k1"), k2 = managedBinding("k2");
    k2.LastRegisterAt = k1.LastRegisterAt - 1min;
    put(k1);
    put(k2);
    scan();
    clk->Advance(10s);
    if (c.setup) c.setup(*this);
    auto due = reg->leases().dueAt("k1");
    size_t from = relayed();
    leaser->renewNow({k1, k2});
    loop.RunUntilIdle();
    EXPECT_EQ(tokens(from, false), c.renewed);
    if (std::ranges::find(c.renewed, "k1") == c.renewed.end()) {
      EXPECT_EQ(reg->leases().dueAt("k1"), due);
    } else {
      EXPECT_EQ(reg->leases().dueAt("k1"), clk->Now() + 120s);
    }
  }
}

// The book keeps a due time whole: both readings, or the wall reading alone.
TEST(LeaseBook, KeepsBothReadingsOfADueTime) {
  LeaseBook book;
  const clock::Time::WallTime wall(std::chrono::nanoseconds(1700000000123456789));
  const clock::Time::MonoTime mono(std::chrono::nanoseconds(-5));
  book.schedule("m", clock::Time(wall, mono));
  book.schedule("w", clock::Time::FromWall(wall));
  auto m = book.dueAt("m"), w = book.dueAt("w");
  ASSERT_TRUE(m && w);
  EXPECT_TRUE(m->HasMono());
  EXPECT_EQ(m->Mono(), mono);
  EXPECT_EQ(m->Wall(), wall);
  EXPECT_FALSE(w->HasMono());
  EXPECT_EQ(w->Wall(), wall);
}

// The prune of a large book: every key that keep rejects leaves, unless it is in flight, and
// keep is asked outside the book's lock (it may read the book).
TEST(LeaseBook, RetainForgetsRejectedKeysThatAreNotInFlight) {
  LeaseBook book;
  const clock::Time now = clock::Time::FromWall(model::Time(std::chrono::seconds(1700000000)));
  constexpr int kKeys = 3000;  // several slices
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < kKeys; ++i) {
    book.schedule(key(i), now + 1h);
    if (i % 2) (void)book.fail(key(i), false);
  }
  for (int i = 0; i < kKeys; i += 10) {
    book.schedule(key(i), now);
    ASSERT_TRUE(book.claim(key(i), now));
  }
  std::set<std::string> judged;
  book.retain([&](std::string_view k) {
    (void)book.isDue(k, now);
    judged.emplace(k);
    return std::stoi(std::string(k.substr(1))) % 3 != 0;
  });
  EXPECT_EQ(judged.size(), size_t(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    bool kept = i % 3 != 0 || i % 10 == 0;  // in flight stays
    EXPECT_EQ(book.dueAt(key(i)).has_value(), kept) << i;
  }
  // A forgotten key's failures went with it: its next failure is its first.
  EXPECT_EQ(book.fail(key(3), false).failed, 1);
  EXPECT_EQ(book.fail(key(1), false).failed, 2);
}

}  // namespace
}  // namespace zuv::registrar

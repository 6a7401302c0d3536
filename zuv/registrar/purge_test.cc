// The removal of managed bindings nobody can reach (retirement, in the Leaser's scan) or
// nobody has heard from (the Purger), and the un-REGISTERs that follow at the PBX.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zuv/registrar/harness_test.h"

namespace zuv::registrar {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

const char* const kGone = "192.0.2.66:5061";  // a connection the SIP stack no longer holds

// Stands in for the SIP stack: every address but kGone counts as connected. The string_view
// comparison is by content, not by pointer.
bool flowAlive(std::string_view, std::string_view addr) { return addr != kGone; }

class PurgeFixture : public testing::RegistrarFixture {
 protected:
  // The options are set before the registrar starts. Each test calls start() itself, so it can add
  // upstreams and users first.
  void SetUp() override {
    RegistrarFixture::SetUp();
    managed();
    opts.FlowAlive = flowAlive;
  }
  // A set ignores order and repeats; a test that cares about repeats has to look at the size of
  // tokens() as well.
  std::set<std::string> unregistered(size_t from = 0) const {
    auto v = tokens(from, true);
    return {v.begin(), v.end()};
  }
};

TEST(Retirement, InTheLeasersScan) {
  struct Case {
    std::string name;
    // Receives the start time of the run, so a case can place a registration before or after it.
    std::function<void(model::Binding&, clock::Time started)> edit;
    std::string reason;  // the logged reason of the retirement; empty: kept and renewed
  };
  auto noPush = [](model::Binding& b) {
    b.Provider = model::Provider::kNone;
    b.Platform = model::Platform::kNone;
    b.AppID.clear();
    b.CallToken.clear();
  };
  const std::vector<Case> cases = {
      {"a dead push token, whatever else",
       [](model::Binding& b, clock::Time) { b.DeadReason = "provider 410"; }, "dead push token"},
      {"push, though lapsed and its connection gone",
       [](model::Binding& b, clock::Time) {
         // The token outweighs both signs of absence: a device that can be woken by push is kept.
         b.AppExpires = b.LastRegisterAt - 1s;
         b.RemoteAddr = kGone;
       },
       ""},
      {"no push, its registration ending now",
       [=](model::Binding& b, clock::Time) {
         noPush(b);
         b.AppExpires = b.LastRegisterAt;
       },
       "no push"},
      {"no push, its connection gone, registered in this run",
       [=](model::Binding& b, clock::Time) {
         noPush(b);
         b.RemoteAddr = kGone;
       },
       "no push"},
      {"no push, its connection gone, registered in an earlier run",
       [=](model::Binding& b, clock::Time started) {
         noPush(b);
         b.RemoteAddr = kGone;
         // An hour before the start, so the connection belonged to an earlier run. That this run
         // doesn't hold it says nothing about the device, and the binding is kept.
         b.LastRegisterAt = started.Wall() - 1h;
       },
       ""},
      {"no push, its connection alive", [=](model::Binding& b, clock::Time) { noPush(b); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own harness, so logs, store and relayed requests start empty.
    Harness t;
    t.init();
    t.managed();
    t.opts.FlowAlive = flowAlive;
    t.start();
    clock::Time started = t.clk->Now();
    // Moves the clock away from the start time, so "registered in this run" is clearly later than
    // it.
    t.clk->Advance(1min);
    auto leaser = *NewLeaser(t.reg, t.clk, t.logs.logger(), 20);
    model::Binding b = t.managedBinding("k1");
    c.edit(b, started);
    t.put(b);
    t.run(leaser->ScanOnce(base::Background()));
    auto lines = t.logs.with("managed binding retired: zuv can't reach it");
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(t.reg->ByKey("k1"));
      EXPECT_EQ(t.tokens(0, false), std::vector<std::string>{"k1"});  // renewed
      EXPECT_TRUE(t.tokens(0, true).empty());
    } else {
      EXPECT_EQ(lines.size(), 1u);
      for (auto& l : lines) {
        EXPECT_EQ(l.attrs["reason"], c.reason);
        EXPECT_EQ(l.attrs["binding"], "k1");
      }
      EXPECT_FALSE(t.reg->ByKey("k1"));
      EXPECT_FALSE(t.st->bindings.count("k1"));
      // Not renewed in the same scan, and taken off the PBX in the background.
      EXPECT_TRUE(t.tokens(0, false).empty());
      EXPECT_EQ(t.tokens(0, true), std::vector<std::string>{"k1"});
    }
    // The Leaser uses the harness's registrar and clock, so it is released before finish().
    leaser.reset();
    t.finish();
  }
}

TEST_F(PurgeFixture, RetirementLooksAgainUnderTheLock) {
  start();
  model::Binding lapsed = managedBinding("k1");
  lapsed.Provider = model::Provider::kNone;
  lapsed.AppExpires = lapsed.LastRegisterAt;
  // Proves that the stale copy alone would qualify. Otherwise the refusal below could have another
  // cause.
  ASSERT_TRUE(reg->retirable(lapsed, clk->Now()));
  // The device registered again after the scan took its copy.
  model::Binding again = lapsed;
  again.AppExpires = lapsed.LastRegisterAt + 1h;
  put(again);
  // retire is handed the old copy but must judge the stored binding, which is good for another
  // hour, and so returns false.
  EXPECT_FALSE(run(reg->retire(base::Background(), lapsed, clk->Now())));
  EXPECT_TRUE(reg->ByKey("k1"));
}

TEST_F(PurgeFixture, APurgeDropsSilentManagedBindingsAndUnregistersThem) {
  // With a second upstream the test can see that the purge counts and un-REGISTERs per upstream.
  model::Upstream other = up;
  other.ID = "up2";
  other.Host = "other.example";
  st->upstreams["up2"] = other;
  addUser("up1", "bob");
  addUser("up2", "carol");
  start();
  const auto now = clk->Now().Wall();
  // Stores a binding last heard from the given time ago; the defaults are upstream up1 and a
  // managed binding.
  auto silent = [&](std::string key, clock::Duration silence, std::string aor,
                    std::string upstreamID = "up1", bool isManaged = true) {
    model::Binding b = managedBinding(key, std::move(aor), std::move(upstreamID));
    b.LastRegisterAt = now - silence;
    b.Managed = isManaged;
    put(b);
  };
  // One minute past the limit of 168 hours is enough to be dropped, while p2, at exactly 168
  // hours, stays.
  silent("p1", 168h + 1min, "sip:alice@example.com");
  silent("p2", 168h, "sip:alice@example.com");  // exactly at the cut-off: kept
  silent("p3", 200h, "sip:bob@example.com");
  silent("p4", 300h, "sip:alice@example.com");
  silent("p5", 169h, "sip:carol@other.example", "up2");
  // Silent for longer than any other, but not managed, so the Purger must leave it.
  silent("p6", 500h, "sip:dave@example.com", "up1", /*managed=*/false);  // passthrough
  silent("p7", 200h, "not a SIP URI", "up2");  // removed, not unregistered

  auto purger = NewPurger(reg, clk, logs.logger(), 168h);
  run(purger->PurgeOnce(base::Background()));
  std::set<std::string> left;
  for (const auto& b : reg->Bindings()) left.insert(b.Key);
  EXPECT_EQ(left, (std::set<std::string>{"p2", "p6"}));
  EXPECT_EQ(st->bindings.size(), 2u);
  std::map<std::string, std::string> dropped;
  for (auto& l : logs.with("silent devices dropped"))
    dropped[l.attrs["upstream"]] = l.attrs["bindings"];
  // For up1 these are p1, p3 and p4, for up2 p5 and p7: a binding counts as dropped even if its
  // AOR can't be used for an un-REGISTER.
  EXPECT_EQ(dropped, (std::map<std::string, std::string>{{"up1", "3"}, {"up2", "2"}}));
  // Each removed device taken off the PBX once; the one whose AOR cannot be read is not.
  EXPECT_EQ(unregistered(), (std::set<std::string>{"p1", "p3", "p4", "p5"}));
  // The set above would hide a device taken off twice; the total of four rules that out.
  EXPECT_EQ(tokens(0, true).size(), 4u);
}

TEST_F(PurgeFixture, APurgeWhileStoppingRemovesButUnregistersNothing) {
  start();
  model::Binding b = managedBinding("p1");
  b.LastRegisterAt = clk->Now().Wall() - 200h;
  put(b);
  ASSERT_FALSE(stop());
  // The binding has been silent for 200 hours against a limit of 168, so it is removed even after
  // the stop. The un-REGISTER that would normally follow must not reach the PBX, hence zero
  // relayed requests.
  run(NewPurger(reg, clk, logs.logger(), 168h)->PurgeOnce(base::Background()));
  EXPECT_FALSE(reg->ByKey("p1"));
  EXPECT_EQ(relayed(), 0u);
}

}  // namespace
}  // namespace zuv::registrar

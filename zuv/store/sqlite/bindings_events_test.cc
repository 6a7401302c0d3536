// Bindings and the push event log.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "zuv/store/sqlite/internal.h"
#include "zuv/store/sqlite/test_util.h"

namespace zuv::store::sqlite {
namespace {

using testutil::await;
using testutil::kStart;
using testutil::StoreTest;
using testutil::unixTime;

// Two tenants stand side by side so that a put can name an app that exists but under another
// tenant: z1 is under t2, while a1, a2, u1 and u2 are under t1. The tests rely on these IDs, so
// renaming one changes what the refusal and cascade tests prove.
class BindingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Tenant("t1");
    Tenant("t2");
    Upstream("u1", "t1");
    Upstream("u2", "t1");
    App("a1", "t1");
    App("a2", "t1", model::Platform::kAndroid);
    App("z1", "t2");
  }

  std::vector<model::Binding> all() { return await(db_->AllBindings({})).value(); }
};

TEST_F(BindingTest, PutStoresEveryFieldAndReplaces) {
  // The empty app ID is accepted and means no app, unlike an ID that names no app, which a put
  // refuses.
  model::Binding b = BindingRecord("k1", "t1", "", "u1");
  ASSERT_FALSE(await(db_->PutBinding({}, b))) << "no app";
  auto got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].AppExpires, unixTime(kStart + 3600));
  EXPECT_EQ(got[0].UpstreamExpires, model::Time{}) << "zero times stay zero";

  // The key is k1 again, so this put has to replace the first row. The texts and the four times
  // differ from one another, so two columns swapped on the way in or out would show in the
  // comparison below.
  model::Binding c{.Key = "k1",
                   .TenantID = "t1",
                   .AppID = "a2",
                   .UpstreamID = "u2",
                   .AOR = "sip:bob@u2.example",
                   .ContactURI = "sip:bob@198.51.100.7:4444",
                   .Platform = model::Platform::kAndroid,
                   .Provider = model::Provider::kFCM,
                   .Sandbox = false,
                   .Managed = true,
                   .Param = "proj",
                   .CallToken = "fcm-token",
                   .RemoteToken = "remote",
                   .PURR = "purr",
                   .CallStr = "str",
                   .FeatureTags = "+sip.pnsreg",
                   .Instance = "<urn:uuid:1>",
                   .Transport = "WSS",
                   .RemoteAddr = "198.51.100.7:4444",
                   .AppExpires = unixTime(kStart + 60),
                   .UpstreamExpires = unixTime(kStart + 120),
                   .LastRegisterAt = unixTime(kStart) + std::chrono::milliseconds(900),
                   .RefreshPushAt = unixTime(kStart + 30),
                   .DeadReason = "Unregistered"};
  ASSERT_FALSE(await(db_->PutBinding({}, c)));
  got = all();
  // Still one row: the key decides between replacing and adding, even though the app, upstream and
  // platform have changed.
  ASSERT_EQ(got.size(), 1u);
  model::Binding want = c;
  // The fraction is cut off, not rounded: kStart plus 900 ms reads back as kStart, where rounding
  // would give kStart + 1.
  want.LastRegisterAt = unixTime(kStart);  // whole seconds
  const model::Binding& g = got[0];
  // Both ties must list the same fields in the same order. A field added to model::Binding goes
  // unchecked until it is added to both, and to RenewTest's fields() as well.
  EXPECT_EQ(
      std::tie(g.Key, g.TenantID, g.AppID, g.UpstreamID, g.AOR, g.ContactURI, g.Platform,
               g.Provider, g.Sandbox, g.Managed, g.Param, g.CallToken, g.RemoteToken, g.PURR,
               g.CallStr, g.FeatureTags, g.Instance, g.Transport, g.RemoteAddr, g.AppExpires,
               g.UpstreamExpires, g.LastRegisterAt, g.RefreshPushAt, g.DeadReason),
      std::tie(want.Key, want.TenantID, want.AppID, want.UpstreamID, want.AOR, want.ContactURI,
               want.Platform, want.Provider, want.Sandbox, want.Managed, want.Param, want.CallToken,
               want.RemoteToken, want.PURR, want.CallStr, want.FeatureTags, want.Instance,
               want.Transport, want.RemoteAddr, want.AppExpires, want.UpstreamExpires,
               want.LastRegisterAt, want.RefreshPushAt, want.DeadReason));
  EXPECT_EQ(await(db_->GetBinding({}, "k1"))->CallToken, "fcm-token");

  // The two flags are stored independently.
  for (auto [sandbox, managed] : {std::pair{true, false}, std::pair{false, true}}) {
    // Each pair sets one flag and clears the other, so swapped flags would fail. Setting both to
    // true would hide a swap.
    c.Sandbox = sandbox;
    c.Managed = managed;
    ASSERT_FALSE(await(db_->PutBinding({}, c)));
    auto r = await(db_->GetBinding({}, "k1")).value();
    EXPECT_EQ(std::pair(r.Sandbox, r.Managed), std::pair(sandbox, managed));
  }
}

// The start's row-by-row read hands what the list gives, in its order; a read that cannot
// run hands nothing and says why.
TEST_F(BindingTest, EachBindingHandsTheRowsOfTheList) {
  // The keys go in out of order, and the expected rows come from all() rather than from a fixed
  // list, so the test holds the two reads to the same order without naming that order.
  for (auto k : {"k2", "k1", "k3"}) Binding(k, "t1", "a1", "u1");
  std::vector<std::string> want, got;
  for (const auto& b : all()) want.push_back(b.Key + "|" + b.AOR + "|" + b.CallToken);
  ASSERT_EQ(want.size(), 3u);
  base::Error err = await(db_->EachBinding(
      {}, [&](model::Binding&& b) { got.push_back(b.Key + "|" + b.AOR + "|" + b.CallToken); }));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, want);

  // The context has ended before the call starts, so the error must be the context's own, wrapped
  // with the operation's name, and the callback must not run.
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  // Drops the three rows of the first read, which would otherwise fail the check for no rows
  // below.
  got.clear();
  err = await(db_->EachBinding(ctx, [&](model::Binding&& b) { got.push_back(b.Key); }));
  EXPECT_EQ(err.Text(), "sqlite: list bindings: context canceled");
  EXPECT_TRUE(got.empty());
}

// The ranged read of a file database, on connections of its own.
class RangedReadTest : public BindingTest {
 protected:
  // Does not call the parent's SetUp: the store is opened on a file here, so that separate
  // connections can reach the same database. It creates just t1, u1 and a1, and a test that needs
  // more adds them itself.
  void SetUp() override {
    Open(dir_.File("zuv.db"));
    Tenant("t1");
    Upstream("u1", "t1");
    App("a1", "t1");
    auto c = connect();
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
  }

  // Connections that wait for a lock as the store's own do.
  base::Result<std::unique_ptr<Conn>> connect() {
    auto c = Conn::Open(dir_.File("zuv.db"));
    // A statement that meets a lock retries for up to 5000 ms before it gives up with SQLITE_BUSY.
    if (c) sqlite3_busy_timeout((*c)->Handle(), 5000);
    return c;
  }

  static std::string row(const model::Binding& b) {
    return b.Key + "|" + b.AOR + "|" + b.CallToken + "|" + std::string(model::String(b.Platform));
  }

  // The expected rows come straight from the query on conn_, with no ranges or threads involved,
  // so a mistake in the ranged read cannot show up on both sides of a comparison.
  std::vector<std::string> plain() {
    std::vector<std::string> out;
    base::Error err = queries::Queries{}.AllBindings(
        *conn_, [&](queries::Binding&& r) { out.push_back(row(internal::bindingFromRow(r))); });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // Runs the ranged read with conn_ as its main connection and connect() as the source of further
  // ones. An error is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value.
  std::vector<std::string> ranged(unsigned threads, int64_t span,
                                  const std::function<void()>& atFirst = nullptr,
                                  int64_t minRows = 0) {
    std::vector<std::string> out;
    base::Error err = internal::eachBindingRanged(
        *conn_, [this] { return connect(); }, threads, span,
        [&](model::Binding&& b) {
          // Runs before the first row is stored, while out is still empty, and so at most once per
          // read. Neither this test nor the push below takes a lock, so the rows must be handed
          // over one at a time.
          if (out.empty() && atFirst) atFirst();
          out.push_back(row(b));
        },
        minRows);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // A failed ASSERT returns from this helper alone; the calling test records the failure and goes
  // on.
  void exec(const std::string& sql) {
    base::Error err = conn_->Exec(sql);
    ASSERT_FALSE(err) << err.Text();
  }

  // Declared before conn_ and so destroyed after it: the connection is closed before the directory
  // object ends.
  testutil::TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

// Whatever the ranges, threads and gaps, the ranged read hands exactly the plain read's rows in
// its order.
TEST_F(RangedReadTest, HandsThePlainReadsRowsInOrder) {
  EXPECT_TRUE(ranged(3, 2).empty()) << "no rows";
  int next = 0;
  auto add = [&](int n) {
    // next lives across calls, so keys never repeat: the first call adds k999, the second k998
    // down to k988. Keys fall while rowids rise, so a read that mixed up the two orders would be
    // caught.
    for (int i = 0; i < n; ++i) Binding(fmt::format("k{:03}", 999 - next++), "t1", "a1", "u1");
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases build on one another and must stay in this order. The first two leave rowids 1 to
  // 12, the delete takes the first, the last and two in the middle, leaving 2, 3 and 6 to 11, and
  // the update then moves row 7 to 1000000, far beyond 11.
  const Case cases[] = {
      {"one row", [&] { add(1); }},
      {"rows on and across range edges", [&] { add(11); }},
      {"gaps from deleted rows",
       [&] { exec("DELETE FROM bindings WHERE rowid IN (1, 4, 5, 12)"); }},
      {"rowids far apart", [&] { exec("UPDATE bindings SET rowid = 1000000 WHERE rowid = 7"); }},
  };
  for (const auto& c : cases) {
    c.change();
    auto want = plain();
    // Without this, two empty lists would compare equal and the case would prove nothing.
    ASSERT_FALSE(want.empty()) << c.name;
    for (unsigned threads : {1u, 2u, 5u}) {
      // A span of 1 gives each rowid a range of its own, 3 and 4 place the range edges differently
      // among the rows, and 4096 is wider than all the rowids until the last case.
      for (int64_t span : {1, 3, 4, 4096}) {
        EXPECT_EQ(ranged(threads, span), want)
            << c.name << ", " << threads << " threads, span " << span;
        // No case has more than 12 rows, so a minimum of 1000 is never met.
        EXPECT_EQ(ranged(threads, span, nullptr, 1000), want)
            << c.name << ", one pass for fewer rows than asked, " << threads << " threads";
      }
    }
  }
}

// The workers share one snapshot: a write that commits while the rows are handed on is not
// seen, however late a worker reaches its range.
TEST_F(RangedReadTest, ReadsOneSnapshot) {
  // With 40 rows, a span of 1 and two threads, many ranges follow the first row. The row deleted
  // below, k039, is the last one inserted.
  for (int i = 0; i < 40; ++i) Binding(fmt::format("k{:03}", i), "t1", "a1", "u1");
  auto want = plain();
  auto other = connect();
  ASSERT_TRUE(other) << other.error().Text();
  // The delete runs inside the callback for the first row, on a connection of its own and outside
  // any transaction, so it has committed before the second row is handed on.
  auto got = ranged(2, 1, [&] {
    base::Error err = (*other)->Exec("DELETE FROM bindings WHERE \"key\" = 'k039'");
    EXPECT_FALSE(err) << err.Text();
  });
  EXPECT_EQ(got, want);
  // A fresh read must see 39 rows. Had the delete not taken effect, the comparison above would
  // pass without testing the snapshot.
  EXPECT_EQ(plain().size(), want.size() - 1) << "the write committed";
}

// A put that changes only a stored row's flow, times and dead reason writes those columns
// alone; any other change goes through the whole upsert. Either way the row read back is the
// binding put, and the indexes agree with the table.
class RenewTest : public RangedReadTest {
 protected:
  // Lists the same 24 fields as the comparison in PutStoresEveryFieldAndReplaces. A field left out
  // here could be lost by a renewal without failing a case.
  static auto fields(const model::Binding& b) {
    return std::make_tuple(b.Key, b.TenantID, b.AppID, b.UpstreamID, b.AOR, b.ContactURI,
                           b.Platform, b.Provider, b.Sandbox, b.Managed, b.Param, b.CallToken,
                           b.RemoteToken, b.PURR, b.CallStr, b.FeatureTags, b.Instance, b.Transport,
                           b.RemoteAddr, b.AppExpires, b.UpstreamExpires, b.LastRegisterAt,
                           b.RefreshPushAt, b.DeadReason);
  }
  // SQLite answers with the single row "ok", or with a row for each problem, such as a table row
  // missing from an index. The rows are joined so that a failure shows them all, and a failed step
  // leaves text other than "ok".
  std::string integrity() {
    std::string out;
    auto st = conn_->Prepare("PRAGMA integrity_check");
    EXPECT_TRUE(st) << st.error().Text();
    while (st && st->Step().value_or(false)) out += st->Text(0);
    return out;
  }
};

TEST_F(RenewTest, PutOfARenewalStoresTheBinding) {
  Tenant("t2");
  Upstream("u2", "t1");
  App("a2", "t1");
  model::Binding stored = BindingRecord("k1", "t1", "a1", "u1");
  // These three are filled in so that a put which wrongly cleared or skipped them would show;
  // empty values would look the same either way.
  stored.Instance = "<urn:uuid:1>";
  stored.RemoteToken = "remote";
  stored.PURR = "purr";
  struct Case {
    const char* name;
    std::function<void(model::Binding&)> change;
  };
  const Case cases[] = {
      {"times only",
       [](model::Binding& b) {
         b.AppExpires = unixTime(kStart + 7200);
         b.UpstreamExpires = unixTime(kStart + 7300);
         b.LastRegisterAt = unixTime(kStart + 3600);
       }},
      {"a new flow, a refresh push's time, a dead reason",
       [](model::Binding& b) {
         b.Transport = "WSS";
         b.RemoteAddr = "198.51.100.9:7000";
         b.RefreshPushAt = unixTime(kStart + 10);
         b.DeadReason = "Unregistered";
       }},
      {"nothing", [](model::Binding&) {}},
      // Each of the other columns alone, so that none is left as it was stored.
      {"tenant (its app is the first tenant's)",
       [](model::Binding& b) {
         b.TenantID = "t2";
         // a1 belongs to t1, so a put for t2 that still named it would be refused.
         b.AppID.clear();
       }},
      {"app", [](model::Binding& b) { b.AppID = "a2"; }},
      {"upstream", [](model::Binding& b) { b.UpstreamID = "u2"; }},
      {"AOR", [](model::Binding& b) { b.AOR = "sip:bob@u1.example"; }},
      {"contact", [](model::Binding& b) { b.ContactURI = "sip:alice@192.0.2.2:5061"; }},
      {"platform", [](model::Binding& b) { b.Platform = model::Platform::kAndroid; }},
      {"provider", [](model::Binding& b) { b.Provider = model::Provider::kFCM; }},
      {"sandbox", [](model::Binding& b) { b.Sandbox = true; }},
      {"param", [](model::Binding& b) { b.Param = "TEAM.com.example"; }},
      {"call token", [](model::Binding& b) { b.CallToken = "token-new"; }},
      {"remote token", [](model::Binding& b) { b.RemoteToken = "remote-new"; }},
      {"PURR", [](model::Binding& b) { b.PURR = "purr-new"; }},
      {"managed", [](model::Binding& b) { b.Managed = true; }},
      {"call string", [](model::Binding& b) { b.CallStr = "str"; }},
      {"feature tags", [](model::Binding& b) { b.FeatureTags = "+sip.pnsreg"; }},
      {"instance", [](model::Binding& b) { b.Instance = "<urn:uuid:2>"; }},
      {"another app and AOR, and new times",
       [](model::Binding& b) {
         // Times change along with other columns here, so the change in times must not lead to the
         // narrow write, which would lose the new app and AOR.
         b.AppID = "a2";
         b.AOR = "sip:bob@u1.example";
         b.UpstreamExpires = unixTime(kStart + 60);
       }},
  };
  for (const auto& c : cases) {
    // Puts the row back to the same starting point, so each case is measured against stored and
    // not against what the previous case left.
    ASSERT_FALSE(await(db_->PutBinding({}, stored))) << c.name;
    model::Binding b = stored;
    c.change(b);
    base::Error err = await(db_->PutBinding({}, b));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto got = await(db_->GetBinding({}, "k1"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(fields(*got), fields(b)) << c.name;
    EXPECT_EQ(integrity(), "ok") << c.name;
  }

  // The app went away under a stored row: the renewal is refused as any put would be, and the
  // row stays as it was.
  ASSERT_FALSE(await(db_->PutBinding({}, stored)));
  // Deletes the app through conn_, not through the store. The binding stays behind, as the last
  // check reads it back.
  exec("DELETE FROM apps WHERE id = 'a1'");
  model::Binding renewal = stored;
  // Only a time differs, so this put qualifies for the narrow write, which must still check that
  // the app exists.
  renewal.AppExpires = unixTime(kStart + 9000);
  base::Error err = await(db_->PutBinding({}, renewal));
  EXPECT_EQ(err.Text(), "sqlite: put binding: store: app does not exist");
  EXPECT_TRUE(base::Is(err, ErrAppNotExist));
  EXPECT_EQ(await(db_->GetBinding({}, "k1"))->AppExpires, stored.AppExpires);
}

TEST_F(BindingTest, PutRefusesUnknownReferencesAndKeepsTheRow) {
  // Every case below puts this same key, so a refused put has an existing row it could damage.
  Binding("k1", "t1", "a1", "u1");
  struct Case {
    const char* name;
    model::Binding b;
    std::string text;
    base::Error sentinel;
  };
  const Case cases[] = {
      {"unknown app", BindingRecord("k1", "t1", "nope", "u1"),
       "sqlite: put binding: store: app does not exist", ErrAppNotExist},
      {"app of another tenant", BindingRecord("k1", "t1", "z1", "u1"),
       "sqlite: put binding: store: app does not exist", ErrAppNotExist},
      {"unknown upstream", BindingRecord("k1", "t1", "a1", "nope"),
       "sqlite: put binding: store: upstream does not exist", ErrUpstreamNotExist},
  };
  for (auto c : cases) {
    // Marks the refused record: had any of it been written, the row would read "changed" instead
    // of "token-k1".
    c.b.CallToken = "changed";
    base::Error err = await(db_->PutBinding({}, c.b));
    EXPECT_EQ(err.Text(), c.text) << c.name;
    EXPECT_TRUE(base::Is(err, c.sentinel)) << c.name;
    EXPECT_EQ(await(db_->GetBinding({}, "k1"))->CallToken, "token-k1") << c.name;
  }
}

TEST_F(BindingTest, DeleteAndUpstreamCascade) {
  Binding("k1", "t1", "a1", "u1");
  Binding("k2", "t1", "a1", "u2");
  EXPECT_FALSE(await(db_->DeleteBinding({}, "k2")));
  EXPECT_TRUE(base::Is(await(db_->DeleteBinding({}, "k2")), ErrNotFound));

  // k2 is already gone, so the empty list below shows that deleting u1 took k1 with it.
  ASSERT_FALSE(await(db_->DeleteUpstream({}, "t1", "u1", true)));
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(await(db_->DeleteBinding({}, "k1")).Text(), "sqlite: delete binding: store: not found");
}

class PushEventTest : public StoreTest {
 protected:
  // Leaving out at gives a zero CreatedAt, which the store fills in when it adds the event.
  model::PushEvent event(std::string tenant, std::string key, int64_t at = 0) {
    return model::PushEvent{.TenantID = tenant,
                            .BindingKey = key,
                            .Type = model::EventType::kCall,
                            .Provider = model::Provider::kAPNs,
                            .PushType = "voip",
                            .StatusCode = 200,
                            .LatencyMS = 12,
                            .CallID = "c-" + key,
                            .CreatedAt = at ? unixTime(at) : model::Time{}};
  }
  std::vector<std::string> keys(const std::string& tenant, int64_t max) {
    std::vector<std::string> out;
    for (const auto& e : await(db_->ListPushEvents({}, tenant, max)).value()) {
      out.push_back(e.BindingKey);
    }
    return out;
  }
};

TEST_F(PushEventTest, AddStampsAndNumbers) {
  model::PushEvent e = event("t1", "b1");
  // The event is updated in place: the checks below read its new ID and time from e itself.
  ASSERT_FALSE(await(db_->AddPushEvent({}, e)));
  EXPECT_GT(e.ID, 0);
  EXPECT_EQ(e.CreatedAt, unixTime(kStart)) << "a zero time is stamped";

  // An empty batch is a success, not an error.
  std::vector<model::PushEvent> none;
  EXPECT_FALSE(await(db_->AddPushEvents({}, none)));

  // b2 and b4 have no time and are stamped, while b3 brings one 100 seconds in the past. IDs
  // follow the order in the batch, whatever the times.
  std::vector<model::PushEvent> batch = {event("t1", "b2"), event("t1", "b3", kStart - 100),
                                         event("t2", "b4")};
  ASSERT_FALSE(await(db_->AddPushEvents({}, batch)));
  EXPECT_LT(e.ID, batch[0].ID);
  EXPECT_LT(batch[0].ID, batch[1].ID);
  EXPECT_LT(batch[1].ID, batch[2].ID);
  EXPECT_EQ(batch[1].CreatedAt, unixTime(kStart - 100)) << "a given time is kept";

  auto listed = await(db_->ListPushEvents({}, "t1", 10)).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].BindingKey, "b2") << "same second: the later stored first";
  EXPECT_EQ(listed[0].Type, model::EventType::kCall);
  EXPECT_EQ(listed[0].CallID, "c-b2");
  EXPECT_EQ(listed[0].ID, batch[0].ID);
  // Time decides first, then ID, both descending: b2 and b1 share kStart, so the higher ID leads,
  // while b3 comes last for being 100 seconds older, although its ID is higher than both.
  EXPECT_EQ(keys("t1", 10), (std::vector<std::string>{"b2", "b1", "b3"}));

  struct Max {
    int64_t max;
    std::vector<std::string> want;
  };
  for (const auto& c :
       {Max{0, {}}, Max{-1, {}}, Max{2, {"b2", "b1"}}, Max{5, {"b2", "b1", "b3"}}}) {
    // A maximum of zero or less lists nothing, unlike the delete's limit, where a negative number
    // means no bound. A maximum of 5 gives the three events there are.
    EXPECT_EQ(keys("t1", c.max), c.want) << c.max;
  }
  EXPECT_EQ(keys("t2", 5), (std::vector<std::string>{"b4"}));
}

TEST_F(PushEventTest, DeleteBeforeIsBoundedAndStrict) {
  // Two events are older than kStart, one for each tenant. The delete takes no tenant, so both
  // count towards its limit.
  std::vector<model::PushEvent> batch = {
      event("t1", "old1", kStart - 20), event("t2", "old2", kStart - 10),
      event("t1", "edge", kStart), event("t1", "new", kStart + 5)};
  ASSERT_FALSE(await(db_->AddPushEvents({}, batch)));

  struct Case {
    int64_t limit;
    int64_t want;
  };
  // A zero limit deletes nothing, a negative one lifts the bound; the event of exactly that
  // second stays.
  for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{-1, 1}, Case{-1, 0}, Case{1000, 0}}) {
    // The cases share the data and run in order: limit 0 removes nothing, 1 removes one of the two
    // old events, -1 removes the other, and the last two find nothing left.
    auto n = await(db_->DeletePushEventsBefore({}, unixTime(kStart), c.limit));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want) << "limit " << c.limit;
  }
  EXPECT_EQ(keys("t1", 10), (std::vector<std::string>{"new", "edge"}));
  EXPECT_TRUE(keys("t2", 10).empty());

  // IDs are never given again after a deletion.
  ASSERT_EQ(await(db_->DeletePushEventsBefore({}, unixTime(kStart + 10), 10)).value(), 2);
  model::PushEvent next = event("t1", "next");
  ASSERT_FALSE(await(db_->AddPushEvent({}, next)));
  // The table is empty before this add, and batch[3] held the highest ID so far. Numbering from
  // the highest stored row would start over here, so the last ID given has to outlive its row.
  EXPECT_GT(next.ID, batch[3].ID);
}

}  // namespace
}  // namespace zuv::store::sqlite

// The configuration sync and export endpoints through real HTTP: dry runs and confirmed
// plans, the Kamailio live checks, the failure answers and what is announced after a commit.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/api/api_test_fixture.h"

namespace zuv::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The digest of a plan with no changes. It also serves as a well-formed digest that cannot match a
// plan that has some.
constexpr std::string_view kEmptyDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Records what the server announces after a sync, so tests can check both the HTTP answer and its
// side effects. The hooks write the records and the test body reads them, both under mu_.
class SyncTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    Restart();
  }
  // Restarts the server with the fixture's hooks.
  void Restart(KamailioCheck check = {}) {
    Start({.UpstreamsChanged = [this]() -> Awaitable<void> {
             // The lock is held up to co_return with no suspension in between, so the coroutine
             // cannot be parked while holding mu_.
             base::MutexLock lk(mu_);
             ++upstreamsChanged_;
             co_return;
           },
           .AppsChanged =
               [this](const std::vector<std::string>& ids) {
                 base::MutexLock lk(mu_);
                 appsChanged_.push_back(ids);
               },
           .CheckKamailio = std::move(check)});
    // SetUp has already fetched a key when a test calls Restart with its own check, so that test
    // goes on as the same tenant.
    if (key_.empty()) key_ = Bootstrap();
  }

  // Takes the body as raw text, so tests can send malformed or oversized JSON that the json
  // overload could not produce.
  Answer Sync(const std::string& body) { return As(key_, "POST", "/api/v1/config/sync", body); }
  Answer Export() { return As(key_, "GET", "/api/v1/config/export"); }
  // A sync of the snapshot; digest is sent when not empty.
  Answer Sync(const nlohmann::json& snapshot, bool prune, bool dryRun, std::string digest = {}) {
    nlohmann::json body = {{"snapshot", snapshot}, {"prune", prune}, {"dry_run", dryRun}};
    if (!digest.empty()) body["plan_digest"] = digest;
    return Sync(body.dump());
  }

  void AddBinding(const std::string& key, const std::string& upstream, const std::string& user) {
    model::Binding b;
    b.Key = key;
    b.TenantID = TenantOf(key_).ID;
    b.AppID = "app";
    b.UpstreamID = upstream;
    b.AOR = "sip:" + user + "@10.0.0.1";
    b.ContactURI = "sip:" + user + "@192.0.2.1:5061;transport=tls";
    b.Platform = model::Platform::kAndroid;
    b.Provider = model::Provider::kFCM;
    base::MutexLock lk(reg_->mu);
    reg_->bindings[key] = b;
  }
  // Asks the endpoint instead of the registry map, so the keys come in the order the API lists
  // them, and the ElementsAre checks rely on that order.
  std::vector<std::string> BindingKeys() {
    Answer a = As(key_, "GET", "/api/v1/bindings");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> keys;
    for (const auto& b : a.json["items"]) keys.push_back(b.value("key", ""));
    return keys;
  }

  int UpstreamsChanged() {
    base::MutexLock lk(mu_);
    return upstreamsChanged_;
  }
  // Returns a copy made under the lock, so the caller can inspect it while hooks go on adding.
  std::vector<std::vector<std::string>> AppsChanged() {
    base::MutexLock lk(mu_);
    return appsChanged_;
  }

  std::string key_;
  base::Mutex mu_;
  int upstreamsChanged_ GUARDED_BY(mu_) = 0;
  // One inner list per call of the hook, so two announcements of the same app stay apart.
  std::vector<std::vector<std::string>> appsChanged_ GUARDED_BY(mu_);
};

TEST_F(SyncTest, EmptyTenantExportsEmptyListsAndItsDryRunChangesNothing) {
  Answer e = Export();
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.body, "{\"apps\":[],\"upstreams\":[]}\n");
  EXPECT_EQ(e.header("Content-Type"), "application/json");

  // Feeds the export back in as the snapshot, which shows that the two formats agree. The newline
  // at the end of the export is plain JSON whitespace here.
  Answer d = Sync(R"({"snapshot":)" + e.body + R"(,"prune":true,"dry_run":true})");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body, "{\"changes\":[],\"plan_digest\":\"" + std::string(kEmptyDigest) +
                        "\",\"applied\":false}\n");
  // The dry run was the latest request, so this is the write deadline the sync endpoint set for
  // itself.
  EXPECT_EQ(http_->LastWriteDeadline(), 170s);

  // Nothing to change and nothing deleted: applied without a digest, nobody told.
  Answer s = Sync(R"({"snapshot":)" + e.body + "}");
  ASSERT_EQ(s.status, 200) << s.body;
  // This request leaves out dry_run and prune, and the answer shows that a missing dry_run means a
  // real sync.
  EXPECT_EQ(s.json["applied"], true);
  EXPECT_EQ(UpstreamsChanged(), 0);
  EXPECT_THAT(AppsChanged(), IsEmpty());
}

TEST_F(SyncTest, PruningAUserNeedsTheDryRunsDigestAndRevokesTheirBindings) {
  nlohmann::json users =
      nlohmann::json::array({{{"username", "alice"}, {"password", "secret-a-123"}},
                             {{"username", "bob"}, {"password", "secret-b-123"}}});
  nlohmann::json snap = {
      {"upstreams",
       {{{"name", "pbx"}, {"host", "10.0.0.1"}, {"mode", "managed"}, {"users", users}}}}};
  // Only creates: no digest needed.
  Answer c = Sync(snap, false, false);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json["applied"], true);
  // One upstream and its two users make three changes, yet the hook below fires once for the whole
  // sync.
  EXPECT_EQ(c.json["changes"].size(), 3u) << c.body;
  EXPECT_EQ(UpstreamsChanged(), 1);

  Answer ups = As(key_, "GET", "/api/v1/upstreams");
  // Bindings refer to the upstream by the ID the server gave it, which the snapshot does not
  // contain.
  std::string up = ups.json["items"][0].value("id", "");
  AddBinding("b-alice", up, "alice");
  AddBinding("b-bob", up, "bob");

  // Leaving alice out is what makes prune delete her. The explicit json::array keeps the single
  // user wrapped in a list, as a one-element brace list can be read as the element itself.
  snap["upstreams"][0]["users"] = nlohmann::json::array({users[1]});
  Answer none = Sync(snap, true, false);
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(none.error(), "plan changed; run sync again");
  // A digest of some other plan is refused just like a missing one.
  Answer wrong = Sync(snap, true, false, std::string(kEmptyDigest));
  EXPECT_EQ(wrong.status, 409) << wrong.body;

  Answer dry = Sync(snap, true, true);
  ASSERT_EQ(dry.status, 200) << dry.body;
  // A user's key is the upstream host and the username. Bob is absent although his password is
  // sent again, so an unchanged password does not count as a change.
  EXPECT_EQ(dry.json["changes"],
            nlohmann::json::parse(R"([{"op":"delete","kind":"user","key":"10.0.0.1/alice"}])"))
      << dry.body;
  EXPECT_THAT(BindingKeys(), ElementsAre("b-alice", "b-bob"));  // nothing done yet

  // The snapshot and the prune flag must be the same as in the dry run, because the digest
  // confirms that exact plan.
  Answer ok = Sync(snap, true, false, dry.json.value("plan_digest", ""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["applied"], true);
  EXPECT_EQ(ok.json["plan_digest"], dry.json["plan_digest"]);
  Answer left = As(key_, "GET", "/api/v1/upstreams/" + up + "/users");
  ASSERT_EQ(left.json["items"].size(), 1u) << left.body;
  EXPECT_EQ(left.json["items"][0]["username"], "bob");
  EXPECT_THAT(BindingKeys(), ElementsAre("b-bob"));

  // Disabling revokes after the commit; keeping a disabled user disabled does not again.
  snap["upstreams"][0]["users"][0]["enabled"] = false;
  // Bob is updated, not deleted, so this goes through without a digest.
  ASSERT_EQ(Sync(snap, false, false).status, 200);
  EXPECT_THAT(BindingKeys(), IsEmpty());
  size_t revocations = 0;
  {
    // The inner block gives the registry lock back before the next Sync; holding it across the
    // request could block a handler that needs the registry.
    base::MutexLock lk(reg_->mu);
    revocations = reg_->revoked.size();
  }
  ASSERT_EQ(Sync(snap, false, false).status, 200);
  base::MutexLock lk(reg_->mu);
  // Compares with the earlier count because the prune and the disabling in this test have already
  // added entries.
  EXPECT_EQ(reg_->revoked.size(), revocations);
}

TEST_F(SyncTest, FailingKamailioChecksNameTheFirstHostAndRunAtMostEightAtOnce) {
  // active counts the checks in progress, most keeps the highest value it reached, and calls
  // counts the checks of one round.
  std::atomic<int> active = 0, most = 0, calls = 0;
  Restart([&](base::Context, const model::Kamailio&,
              std::string_view password) -> Awaitable<std::string> {
    ++calls;
    int now = ++active;
    // Raises most to now unless it is already as high. A failed exchange reloads m: with now 5 and
    // m 3, if another check has stored 6 meanwhile, m becomes 6 and the loop ends.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    // The pause suspends each check so that others can start meanwhile; without it they could
    // finish one by one and most would stay at 1.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
    // as_tuple hands back the timer's error as a value instead of throwing, so the decrement below
    // is still reached.
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --active;
    // An empty text means the check passed; other text is the reason that ends up in the error
    // answer.
    co_return password == "good" ? "" : "auth";
  });
  nlohmann::json ups = nlohmann::json::array();
  // Hosts given out of order; two fail.
  for (std::string h :
       {"k.example", "c.example", "q.example", "d.example", "b.example", "x.example", "e.example",
        "f.example", "g.example", "h.example", "a.example"}) {
    // Two of the eleven get the password that the hook refuses. The answer has to name c.example
    // whichever of the two checks ends first.
    bool bad = h == "q.example" || h == "c.example";
    ups.push_back({{"name", h},
                   {"host", h},
                   {"mode", "managed"},
                   {"invite_source_cidrs", {"192.0.2.0/24"}},
                   {"user_source", "kamailio"},
                   {"kamailio",
                    {{"driver", "mysql"},
                     {"host", "db." + h},
                     {"user", "kam"},
                     {"password", bad ? "bad" : "good"},
                     {"database", "kamailio"}}}});
  }
  // A dry run must do the live checks and fail just as the real sync does. Resetting calls makes
  // the count below hold for each round.
  for (bool dryRun : {true, false}) {
    calls = 0;
    Answer a = Sync({{"upstreams", ups}}, false, dryRun);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), "invalid request: upstream c.example: kamailio check failed: auth");
    // All eleven hosts are checked, so a failure does not cut the round short.
    EXPECT_EQ(calls, 11);
  }
  // most covers both rounds. With eleven hosts a limit of eight can be reached, and the lower
  // bound rules out checks that merely run one after another.
  EXPECT_LE(most, 8);
  EXPECT_GE(most, 2);
  EXPECT_EQ(Export().body, "{\"apps\":[],\"upstreams\":[]}\n");
  EXPECT_EQ(UpstreamsChanged(), 0);
}

TEST_F(SyncTest, AppChangesAnnounceUpdatedAndDeletedAppsOnly) {
  nlohmann::json app = {
      {"platform", "web"}, {"bundle_id", "web.example"}, {"vapid_subject", "mailto:o@example.com"}};
  ASSERT_EQ(Sync({{"apps", {app}}}, false, false).status, 200);
  EXPECT_THAT(AppsChanged(), IsEmpty());  // created apps are not announced
  std::string id = As(key_, "GET", "/api/v1/apps").json["items"][0].value("id", "");

  // Only this field differs, so the sync updates the existing app, and the announcement carries
  // the ID it got at creation.
  app["delivery_mode"] = "always_push";
  Answer u = Sync({{"apps", {app}}}, false, false);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_THAT(AppsChanged(), ElementsAre(ElementsAre(id)));

  // The list is present but empty, so with prune the plan is to delete the app, which again needs
  // the dry run's digest.
  nlohmann::json gone = {{"apps", nlohmann::json::array()}};
  Answer dry = Sync(gone, true, true);
  ASSERT_EQ(dry.status, 200) << dry.body;
  Answer d = Sync(gone, true, false, dry.json.value("plan_digest", ""));
  ASSERT_EQ(d.status, 200) << d.body;
  // The record accumulates: the first entry is from the update, the second from the delete.
  EXPECT_THAT(AppsChanged(), ElementsAre(ElementsAre(id), ElementsAre(id)));
  {
    base::MutexLock lk(reg_->mu);
    // The ID appears once, so the delete evicted the app's bindings and the earlier update did
    // not.
    EXPECT_THAT(reg_->evictedApps, ElementsAre(id));
  }
  EXPECT_EQ(UpstreamsChanged(), 0);
}

TEST_F(SyncTest, RefusalsAnswerTheirStatusAndWriteNothing) {
  std::string other = SeedTenant("other");
  ASSERT_EQ(As(other, "POST", "/api/v1/upstreams", R"({"name":"theirs","host":"10.9.9.9"})").status,
            201);
  // An empty error means that only the "invalid request: " prefix is checked, which leaves the
  // planner's wording free.
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The host conflict is reported even on a dry run. Type errors name the path without array
  // indexes, so a bad username in the first user reads snapshot.upstreams.users.username, and a
  // bad element of apps is reported under the list's own name.
  Case cases[] = {
      {R"({"snapshot":{"upstreams":[{"name":"x","host":"10.9.9.9"}]},"dry_run":true})", 409,
       "upstream 10.9.9.9: the host belongs to another tenant"},
      {R"({"snapshot":{"upstreams":[{"name":"x","host":"10.0.0.5","bogus":1}]}})", 400,
       "invalid JSON body: unknown field \"bogus\""},
      {R"({"snapshot":{"upstreams":[{"name":"x","users":[{"username":7}]}]}})", 400,
       "invalid JSON body: snapshot.upstreams.users.username must be a string"},
      {R"({"snapshot":{"apps":{}}})", 400, "invalid JSON body: snapshot.apps must be an array"},
      {R"({"snapshot":{"apps":[1]}})", 400, "invalid JSON body: snapshot.apps must be an object"},
      {"", 400, "invalid JSON body: unexpected end"},
      {R"({"snapshot":{"apps":[{"platform":"web"}]}})", 400, ""},  // the planner's refusal
  };
  for (const auto& c : cases) {
    Answer a = Sync(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.body;
    } else {
      EXPECT_TRUE(a.error().starts_with("invalid request: ")) << a.body;
    }
  }
  // One byte over the limit: 16 << 20 is 16777216, so the body has 16777217 bytes. The braces
  // around the spaces make it a valid empty object, which leaves its size as the only reason to
  // refuse it.
  std::string big((16 << 20) + 1, ' ');
  big.front() = '{';
  big.back() = '}';
  EXPECT_EQ(Sync(big).error(), "invalid JSON body: larger than 16777216 bytes");
  // Covers all the refusals above at once; the other tenant's upstream is not part of this export.
  EXPECT_EQ(Export().body, "{\"apps\":[],\"upstreams\":[]}\n");
}

}  // namespace
}  // namespace zuv::api::testing

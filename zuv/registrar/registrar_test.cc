// The registrar's REGISTER handling against a scripted PBX (the upstream client over a fake SIP
// core), an in-memory store and the fake clock.

#include "zuv/registrar/registrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/async/testing.h"
#include "lumek/sip/parser.h"
#include "zuv/clock/fake.h"
#include "zuv/digest/digest.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/registrar/leaser.h"
#include "zuv/registrar/register.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/sqlite/fault_vfs.h"
#include "zuv/store/sqlite/test_util.h"
#include "zuv/store/store.h"
#include "zuv/upstream/testdata/fake_core.h"

namespace zuv::registrar {
namespace {

namespace sip = lumek::sip;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using upstream::testing::FakeCore;
using upstream::testing::Script;

// A server transaction that keeps the responses sent on it.
class FakeServerTx final : public sip::ServerTransaction {
 public:
  // Filled by Respond in call order and read once the task has run. Harness::send takes the last
  // entry and expects at most one per REGISTER.
  std::vector<std::shared_ptr<sip::Response>> sent;
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  // Nothing in this fake puts an ACK into the channel, so a handler that read from it would wait
  // for good.
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  // Both callbacks are dropped and the answer is false, so a CANCEL cannot be played through this
  // fake. Tests that need a cancelled REGISTER let the registrar's own context end instead.
  bool OnCancel(sip::FnTxCancel) override { return false; }
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  // Keeps the response and reports success without suspending, so a failed send to the app is not
  // covered by these tests.
  awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    sent.push_back(std::move(res));
    co_return base::Error();
  }
  // Sets the event that Done hands out, so whoever waits on Done wakes.
  void Terminate() override { done_.Set(); }

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_{1};
  base::Event done_;
};

const char* const kVoIP = "voip-token-1";

// A Contact of an iPhone app with its VoIP token.
std::string pushContact(std::string token = kVoIP, int port = 5061, std::string extra = "") {
  // The port goes into the Contact alone. The source address is a separate argument of
  // Harness::send, so a test that plays a real device passes the same port in both. The extra text
  // stands behind the closing bracket and therefore adds header parameters such as ";expires=0",
  // not URI parameters.
  return "Contact: <sip:alice@192.0.2.1:" + std::to_string(port) +
         ";transport=tls;pn-provider=apns;pn-prid=" + token +
         ";pn-param=TEAM.com.example.app.voip>" + extra;
}

// A PBX's 2xx to the relayed REGISTER: every Contact with the smaller of its own expiry and
// grant (0 stays 0), and the Path headers when keepPath.
Script granted(const sip::Request& r, int64_t grant, bool keepPath = true) {
  auto res = upstream::testing::Reply(r, 200, "OK");
  if (keepPath) {
    // The headers are cloned because the relayed request stays in core->sent and is examined
    // later; request and answer must not share a header object.
    for (const auto& h : r.GetHeaders("Path")) res->AppendHeader(sip::HeaderClone(h));
  }
  for (const auto& h : r.GetHeaders("Contact")) {
    // The change below is made on a copy for the same reason: several tests look for "expires=0"
    // in the Contacts that were sent, not in those that were answered.
    auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h)->Clone();
    auto [v, ok] = c->Params.Get("expires");
    // With a grant of 60, "expires=3600" becomes 60, "expires=0" stays 0, and a Contact without
    // the parameter gets 60. The Expires header of the request is not looked at here.
    int64_t e = ok ? std::stoll(std::string(v)) : grant;
    c->Params.Add("expires", std::to_string(std::min(e, grant)));
    res->AppendHeader(c);
  }
  return Script{{res}};
}

// Gives the empty string when the header is absent, so a comparison with "" cannot tell an absent
// header from an empty one.
std::string header(const sip::Message& m, std::string_view name) {
  auto h = m.GetHeader(name);
  return h ? h->Value() : "";
}

// Keeps the order of the message, which the checks with ElementsAre depend on.
std::vector<std::string> values(const sip::Message& m, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : m.GetHeaders(name)) out.push_back(h->Value());
  return out;
}

// The parts of one test world, used as a base by the fixtures and as a plain object by table tests
// that want a fresh world. The order is init, then changes to opts, the store or the PBX script,
// then start, send and finally finish. Changes to opts after start do not reach the registrar that
// is already running.
struct Harness {
  void init() {
    up = model::Upstream{.ID = "up1",
                         .TenantID = "t1",
                         .Host = "example.com",
                         .Port = 5060,
                         .Transport = model::Transport::kUDP,
                         .Mode = model::Mode::kPassthrough,
                         .ContactStrategy = model::ContactStrategy::kPath,
                         .MaxExpires = 3600};
    // The fake store gets a copy. A test that later edits up has to assign it here again, as
    // LostPath and perUser do.
    st->upstreams["up1"] = up;
    st->apps["app1"] = model::App{.ID = "app1",
                                  .TenantID = "t1",
                                  .Platform = model::Platform::kIOS,
                                  .BundleID = "com.example.app"};
    // The script reads grant when the PBX answers, not now, so a fixture can still change it after
    // init; ManagedTest raises it to 300 this way.
    core->answer = [this](const sip::Request& r) { return granted(r, grant); };
    opts.Store = st;
    opts.Clock = clk;
    // Background jobs run on the test's own loop. Pumping the loop after a REGISTER therefore
    // finishes the removals and un-registrations it started as well.
    opts.Executor = loop.executor();
    opts.Forwarder = upstream::New(std::shared_ptr<upstream::Core>(core));
  }
  // Does nothing without a registrar, which lets a test drop reg itself and still pass through
  // TearDown.
  void finish() {
    if (reg) stop();
  }

  void start() {
    std::optional<base::Result<std::shared_ptr<Registrar>>> made;
    // The coroutine is a lambda without captures, and what it needs comes in as parameters. The
    // lambda object dies at the end of this statement while the coroutine lives on in the loop, so
    // captures would dangle; parameters are kept in the coroutine's frame. Options is taken by
    // value, which leaves opts usable for a second start.
    loop.Spawn([](Options o, auto& out) -> awaitable<void> { out = co_await New(std::move(o)); }(
                                            opts, made));
    pump();
    // Two things can go wrong: the outer optional is empty when New is still waiting, the inner
    // result holds an error when New failed.
    ASSERT_TRUE(made && *made) << (made ? made->error().Text() : "not done");
    reg = **made;
  }
  // The context has no deadline, so Stop waits for whatever is in flight. A test about a Stop that
  // runs out of time spawns it with a context of its own.
  base::Error stop() {
    base::Error err;
    loop.Spawn([](std::shared_ptr<Registrar> r, base::Error& err) -> awaitable<void> {
      err = co_await r->Stop(base::Background());
    }(reg, err));
    pump();
    return err;
  }
  // Runs what is ready; with a store on threads of its own, until every task has ended.
  void pump() {
    // With the in-memory store all work happens on this loop, and once it is idle the answer is
    // there.
    loop.RunUntilIdle();
    auto limit = std::chrono::steady_clock::now() + 30s;
    // With a store on other threads the loop can be idle while a task still waits for its result,
    // so live tasks are counted as well. The limit uses real time because the fake clock stands
    // still here; a task that waits for the fake clock would run into it.
    while (offThread && loop.LiveTasks() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "tasks still waiting";
      std::this_thread::sleep_for(100us);
      loop.RunUntilIdle();
    }
  }

  // Handles one REGISTER; its answer, or null when there was none.
  std::shared_ptr<sip::Response> send(std::shared_ptr<sip::Request> req) {
    // Shared between the handler's task and this function, which still reads the answer after the
    // task has ended.
    auto tx = std::make_shared<FakeServerTx>();
    loop.Spawn(reg->HandleRegister(std::move(req), tx));
    pump();
    // One REGISTER gets one final answer or none; two would mean that two paths of the handler
    // both responded.
    EXPECT_LE(tx->sent.size(), 1u);
    return tx->sent.empty() ? nullptr : tx->sent.back();
  }
  std::shared_ptr<sip::Response> send(std::vector<std::string> extra,
                                      std::string source = "192.0.2.1:5061") {
    return send(testing::Register(extra, std::move(source)));
  }
  // The relayed REGISTERs so far.
  size_t relayed() const { return core->sent.size(); }
  // Background work counts too: after a removal the last request is often the un-REGISTER that
  // followed the answer. Empty when nothing was relayed.
  std::string lastRelayed(std::string_view name) const {
    return core->sent.empty() ? "" : header(*core->sent.back(), name);
  }

  // Declared first because the fake clock is built on its executor. Members are destroyed in
  // reverse order, so the registrar goes before the clock, the store and the loop it uses.
  base::testing::Loop loop;
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(loop.executor());
  std::shared_ptr<testing::FakeStore> st = std::make_shared<testing::FakeStore>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  model::Upstream up;
  // The longest expiry in seconds that the scripted PBX grants; granted takes the smaller of this
  // and the Contact's own.
  int64_t grant = 60;
  Options opts;
  std::shared_ptr<Registrar> reg;
  bool offThread = false;  // the store answers from threads of its own
};

class RegistrarTest : public ::testing::Test, protected Harness {
 protected:
  void SetUp() override { init(); }
  void TearDown() override { finish(); }
};

// Follows one device through a first REGISTER and a renewal: what is stored, what the PBX sees,
// what the app gets back, and that the key survives a change of connection.
TEST_F(RegistrarTest, PushBindingIsKeptAndRenewedUnderItsKey) {
  std::vector<std::string> seen;
  // Hooks have to be set before start, since the registrar takes them from the options when it is
  // built.
  opts.Hooks.CallStatus = [](const model::Binding&) {
    return std::vector<std::string>{"call-a", "call-b"};
  };
  opts.Hooks.Registered = [&](const model::Binding& b) { seen.push_back(b.Key); };
  start();

  // The app asks for 3600 s and the PBX grants 60 s. The grant is what counts from here on, in the
  // binding as well as in the answer.
  auto res = send({pushContact(kVoIP, 5061, ";+sip.instance=\"<urn:uuid:1>\""), "Expires: 3600"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  model::Binding b = reg->Bindings().front();
  EXPECT_EQ(b.CallToken, kVoIP);
  EXPECT_EQ(b.Platform, model::Platform::kIOS);
  EXPECT_EQ(b.AppID, "app1");
  // The push parameters are taken out of the stored URI while the transport stays, as this is the
  // address at which the app is reached.
  EXPECT_EQ(b.ContactURI, "sip:alice@192.0.2.1:5061;transport=tls");
  EXPECT_EQ(b.Instance, "\"<urn:uuid:1>\"");
  EXPECT_EQ(b.RemoteAddr, "192.0.2.1:5061");
  // Exact equality works because the fake clock has not moved since the REGISTER.
  EXPECT_EQ(b.UpstreamExpires, clk->Now().Wall() + 60s);
  EXPECT_EQ(st->bindings.count(b.Key), 1u);
  // The PBX saw the gateway's Path with the binding key and the upstream's full expiry.
  EXPECT_THAT(lastRelayed("Path"), ::testing::HasSubstr("ft=" + b.Key));
  EXPECT_EQ(lastRelayed("Expires"), "3600");
  // The app: the granted expiry, half of it as the refresh interval, the ended calls.
  EXPECT_EQ(header(*res, "Expires"), "60");
  EXPECT_THAT(header(*res, "Contact"), ::testing::HasSubstr("expires=60"));
  EXPECT_EQ(header(*res, "Feature-Caps"),
            "*;+sip.pns=\"apns\";+sip.pnsreg=\"30\";+sip.pnspurr=\"" + b.PURR + "\"");
  EXPECT_THAT(values(*res, "X-Zuv-Call-Status"),
              ::testing::ElementsAre("call-a;ended", "call-b;ended"));
  EXPECT_THAT(seen, ::testing::ElementsAre(b.Key));

  // Again over a new connection with a new Contact port: the same key and PURR, and the old
  // Contact goes to the PBX with expiry 0.
  clk->Advance(10s);
  // The VoIP token is the same, but port and source are new and the Contact no longer carries
  // +sip.instance. The binding is found again all the same.
  res = send({pushContact(kVoIP, 6000), "Expires: 3600"}, "192.0.2.1:6000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  model::Binding again = reg->Bindings().front();
  EXPECT_EQ(again.Key, b.Key);
  EXPECT_EQ(again.PURR, b.PURR);
  EXPECT_EQ(again.RemoteAddr, "192.0.2.1:6000");
  EXPECT_THAT(lastRelayed("Path"), ::testing::HasSubstr("ft=" + b.Key));
  // Without this the PBX would keep the Contact on port 5061 next to the new one until it expired,
  // and would ring an address where nobody listens.
  EXPECT_THAT(values(*core->sent.back(), "Contact"),
              ::testing::Contains(::testing::HasSubstr("192.0.2.1:5061;transport=tls>;expires=0")));
}

// Answers that leave no binding behind. Each row gets a Harness of its own, so one row's store,
// script and counters cannot leak into the next.
TEST(Register, EntryAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::function<void(Harness&)> setup;
    int status;  // 0: no answer
    std::string reason;
    // Counts the REGISTERs that the PBX got. It separates answers the gateway gives on its own (0)
    // from answers translated from the PBX (1).
    size_t relayed;
    std::pair<std::string, std::string> header;  // a header the answer carries
    // The two defaulted members stand last so that most rows can leave them out.
    std::string to = "sip:alice@example.com";
    std::string transport = "TLS";
  };
  // Makes a setup step that scripts one fixed PBX answer. Both inner functions capture by value,
  // since they run long after this call has returned and its arguments are gone.
  auto pbxAnswers = [](int status, std::vector<std::pair<std::string, std::string>> hs = {}) {
    return [status, hs](Harness& t) {
      t.core->answer = [status, hs](const sip::Request& r) {
        return Script{{upstream::testing::Reply(r, status, "", hs)}};
      };
    };
  };
  const std::string digest = "Digest realm=\"pbx\", nonce=\"n\"";
  // Some rows break two things at once to pin the order of checks. With Max-Forwards 0 and an
  // empty upstream table the answer is 483 and not 404, so the hop check comes first.
  std::vector<Case> cases = {
      {"the PBX side gets no answer",
       {pushContact()},
       nullptr,
       0,
       "",
       0,
       {},
       "sip:alice@example.com",
       "UDP"},
      {"Max-Forwards 0 before the upstream lookup",
       {"Max-Forwards: 0", pushContact()},
       [](Harness& t) { t.st->upstreams.clear(); },
       483,
       "Too Many Hops",
       0},
      {"unknown domain",
       {pushContact()},
       [](Harness& t) { t.st->upstreams.clear(); },
       404,
       "Unknown Domain",
       0},
      {"To without user",
       {pushContact()},
       nullptr,
       400,
       "Missing To User",
       0,
       {},
       "sip:example.com"},
      {"wildcard with Expires 60",
       {"Contact: *", "Expires: 60"},
       nullptr,
       400,
       "Invalid Wildcard",
       0},
      {"two Contacts",
       {pushContact(), pushContact("other", 5062)},
       nullptr,
       400,
       "Too Many Contacts",
       0},
      {"unknown provider",
       {"Contact: <sip:alice@192.0.2.1:5061;pn-provider=nope;pn-prid=x>"},
       nullptr,
       555,
       "Push Notification Service Not Supported",
       0,
       {"Feature-Caps", "*;+sip.pns=\"apns,fcm,webpush\""}},
      {"unknown app",
       {pushContact()},
       [](Harness& t) { t.st->apps.clear(); },
       555,
       "Push Notification Service Not Supported",
       0},
      {"PBX 408 becomes 504", {pushContact()}, pbxAnswers(408), 504, "Server Time-out", 1},
      {"PBX 503 becomes 500", {pushContact()}, pbxAnswers(503), 500, "Server Internal Error", 1},
      {"PBX 401 is relayed with its challenge",
       {pushContact()},
       pbxAnswers(401, {{"WWW-Authenticate", digest}}),
       401,
       "",
       1,
       {"WWW-Authenticate", digest}},
      {"relay failure",
       {pushContact()},
       [](Harness& t) { t.core->relayErr = base::Error::New("no route"); },
       500,
       "Server Internal Error",
       0,
       {"Retry-After", "5"}},
      {"binding fetch relayed", {}, pbxAnswers(200), 200, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.init();
    // Runs between init and start, so a row can change the store and the script before the
    // registrar is built.
    if (c.setup) c.setup(t);
    t.start();
    auto req = testing::Register(c.extra, "192.0.2.1:5061", c.to);
    // Set on the finished request, because the helper that builds it is not told the transport.
    // The UDP row depends on it to look like traffic from the PBX side.
    req->SetTransport(c.transport);
    auto res = t.send(req);
    // No answer is mapped to 0, which matches the rows that expect silence.
    EXPECT_EQ(res ? res->StatusCode : 0, c.status);
    if (res && !c.reason.empty()) EXPECT_EQ(res->Reason, c.reason);
    EXPECT_EQ(t.relayed(), c.relayed);
    if (res && !c.header.first.empty()) EXPECT_EQ(header(*res, c.header.first), c.header.second);
    // Holds for every row, also for the binding fetch that ends in 200: a REGISTER without a
    // Contact creates nothing.
    EXPECT_EQ(t.reg->Count(), 0u);
    t.finish();
  }
}

// A rate of 1 per second comes with a burst of 10. The fake clock stands still, so no token is
// refilled and the eleventh REGISTER of a source is the first one refused.
TEST_F(RegistrarTest, SourceRateLimit) {
  opts.RegisterRate = 1;
  st->upstreams.clear();  // every REGISTER ends at the upstream lookup
  start();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send({pushContact()})->StatusCode, 404) << i;
  auto res = send({pushContact()});
  EXPECT_EQ(res->StatusCode, 503);
  EXPECT_EQ(header(*res, "Retry-After"), "5");
  // Another address of the same /64 shares the bucket; another IPv4 address does not.
  EXPECT_EQ(send({pushContact()}, "[2001:db8::1]:5061")->StatusCode, 404);
  // Together with the one above this makes ten from the same /64, which empties its bucket. The
  // next request comes from ::2 and is refused although that address has sent nothing yet.
  for (int i = 0; i < 9; ++i) send({pushContact()}, "[2001:db8::1]:5061");
  EXPECT_EQ(send({pushContact()}, "[2001:db8::2]:5061")->StatusCode, 503);
  EXPECT_EQ(send({pushContact()}, "192.0.2.2:5061")->StatusCode, 404);
}

TEST_F(RegistrarTest, UnregistrationAndWildcard) {
  start();
  // Two devices under the same AOR, told apart by token and port, so that the removals below can
  // show which of them they touch.
  ASSERT_EQ(send({pushContact("tok-a", 5061)}, "192.0.2.1:5061")->StatusCode, 200);
  ASSERT_EQ(send({pushContact("tok-b", 5062)}, "192.0.2.1:5062")->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 2u);

  // expires=0 on one Contact removes only that binding and relays the PBX's 2xx.
  auto res = send({pushContact("tok-a", 5061, ";expires=0")}, "192.0.2.1:5061");
  ASSERT_EQ(res->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  EXPECT_EQ(reg->Bindings().front().CallToken, "tok-b");
  EXPECT_EQ(lastRelayed("Expires"), "0");

  // "*" with Expires 0 removes every binding of the AOR at that upstream.
  res = send({"Contact: *", "Expires: 0"});
  // The request comes from port 5061, which is not the address of the device that is left. The
  // wildcard goes by the AOR, not by the connection it arrives on.
  ASSERT_EQ(res->StatusCode, 200);
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_TRUE(st->bindings.empty());
}

TEST_F(RegistrarTest, CapEvictsTheOldestAndDuplicateContactsGo) {
  opts.MaxBindingsPerAOR = 2;
  start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(send({pushContact("tok-" + std::to_string(i), 5061 + i)},
                   "192.0.2.1:" + std::to_string(5061 + i))
                  ->StatusCode,
              200);
    // One second between the devices gives them different registration times, so that "oldest" has
    // one clear answer.
    clk->Advance(1s);
  }
  auto oldest = reg->Bindings();
  // The order of Bindings is not something to rely on, so the test sorts by time: tok-0 comes
  // first, tok-1 last.
  std::ranges::sort(oldest, {}, &model::Binding::LastRegisterAt);
  // A third device with a cap of two: tok-0 has to go, tok-1 stays.
  ASSERT_EQ(send({pushContact("tok-2", 5070)}, "192.0.2.1:5070")->StatusCode, 200);
  EXPECT_EQ(reg->Count(), 2u);
  EXPECT_FALSE(reg->ByKey(oldest.front().Key));
  EXPECT_TRUE(reg->ByKey(oldest.back().Key));
  // Eviction has to reach the store as well, or the next start would load the evicted binding
  // again.
  EXPECT_FALSE(st->bindings.count(oldest.front().Key));
  // The evictee's Contact was expired at the PBX in the same REGISTER.
  EXPECT_THAT(values(*core->sent.back(), "Contact"),
              ::testing::Contains(::testing::HasSubstr("192.0.2.1:5061;transport=tls>;expires=0")));

  // A new token at a Contact another binding holds: that binding is a duplicate and goes.
  auto before = reg->Bindings();
  // The AOR holds tok-1 and tok-2 and is at its cap. The newcomer takes over the Contact of tok-2,
  // which leaves as a duplicate. That makes room, so tok-1 is not evicted and the count stays at
  // two.
  ASSERT_EQ(send({pushContact("tok-new", 5070)}, "192.0.2.1:5070")->StatusCode, 200);
  auto after = reg->Bindings();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(after, [](auto& b) { return b.CallToken == "tok-new"; }));
  EXPECT_FALSE(std::ranges::any_of(after, [](auto& b) { return b.CallToken == "tok-2"; }));
}

TEST_F(RegistrarTest, AORChangedWhileThePBXAnswered) {
  start();
  // The script runs while the REGISTER waits for its PBX. No AOR lock is held then, which is why
  // another binding can slip in at this moment.
  core->answer = [this](const sip::Request& r) {
    // The request is already in sent when the script runs, so size 1 means the first REGISTER. The
    // undo that follows is the second and must not add the binding again.
    if (core->sent.size() == 1) {
      // Another device of the AOR joins while the PBX works on this one.
      reg->bindingCache().put(model::Binding{.Key = "other",
                                             .TenantID = "t1",
                                             .UpstreamID = "up1",
                                             .AOR = "sip:alice@example.com",
                                             .ContactURI = "sip:alice@192.0.2.9:5061"});
    }
    return granted(r, grant);
  };
  auto res = send({pushContact()});
  ASSERT_TRUE(res);
  // The Contacts sent to the PBX were chosen before the other device joined and no longer fit the
  // AOR. The app is told to come back after one second rather than being given a 2xx for a stale
  // picture.
  EXPECT_EQ(res->StatusCode, 500);
  EXPECT_EQ(header(*res, "Retry-After"), "1");
  EXPECT_EQ(reg->Count(), 1u);  // only the one put by hand
  // Undone at the PBX with the next CSeq, expiry 0.
  ASSERT_EQ(relayed(), 2u);
  EXPECT_EQ(header(*core->sent[1], "CSeq"), "2 REGISTER");
  EXPECT_EQ(header(*core->sent[1], "Expires"), "0");
}

TEST_F(RegistrarTest, LostPath) {
  // A PBX that answers 200 but leaves out the Path headers, so it could not route calls back
  // through the gateway.
  core->answer = [this](const sip::Request& r) { return granted(r, grant, false); };
  start();
  // Another upstream: the binding is kept.
  EXPECT_EQ(send({pushContact()})->StatusCode, 200);
  EXPECT_EQ(reg->Count(), 1u);

  // A strict-path upstream: 502 with the Warning, the binding removed and undone at the PBX.
  up.StrictPath = true;
  // The store holds its own copy of the upstream, so the edit has to be written there again.
  st->upstreams["up1"] = up;
  // The registrar is stopped, dropped and built anew over the same store. The binding kept in the
  // first half is loaded again, which lets the checks below show that a strict upstream also loses
  // a binding it already had.
  finish();
  reg.reset();
  start();
  // The fake core lives on across the restart and keeps counting, so the test compares with the
  // number reached so far. Two more are expected: the REGISTER and its undo.
  size_t before = relayed();
  auto res = send({pushContact()});
  EXPECT_EQ(res->StatusCode, 502);
  EXPECT_EQ(header(*res, "Warning"), "399 zuv \"upstream did not keep the Path\"");
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_TRUE(st->bindings.empty());
  ASSERT_EQ(relayed(), before + 2);
  EXPECT_EQ(lastRelayed("Expires"), "0");
}

TEST_F(RegistrarTest, IntervalTooBriefTeachesMinExpires) {
  start();
  core->answer = [](const sip::Request& r) {
    return Script{
        {upstream::testing::Reply(r, 423, "Interval Too Brief", {{"Min-Expires", "7200"}})}};
  };
  // The app gets the 423 as it is, and the gateway notes the PBX's minimum for later requests to
  // this upstream.
  EXPECT_EQ(send({pushContact()})->StatusCode, 423);
  EXPECT_EQ(reg->minExpires("up1"), 7200);
  core->answer = [this](const sip::Request& r) { return granted(r, grant); };
  EXPECT_EQ(send({pushContact()})->StatusCode, 200);
  // The upstream's own maximum is 3600 s, but the learned minimum of 7200 s wins; otherwise the
  // PBX would refuse each REGISTER again.
  EXPECT_EQ(lastRelayed("Expires"), "7200");
  // Learned values only grow, up to a day.
  reg->learnMinExpires("up1", 600);
  EXPECT_EQ(reg->minExpires("up1"), 7200);
  reg->learnMinExpires("up1", 100000);
  // 100000 is above the ceiling and is stored as 86400, one day in seconds.
  EXPECT_EQ(reg->minExpires("up1"), 86400);
}

TEST_F(RegistrarTest, ReinstallRemovesTheEarlierInstall) {
  start();
  auto to = [](std::string user) { return "sip:" + user + "@example.com"; };
  // Decoded, the token parameter reads "voip1:voip&rem1:remote": two push tokens in one value,
  // each followed by its kind. The first marks the device, the second changes with the reinstall
  // below.
  ASSERT_EQ(send(testing::Register({pushContact("voip1%3Avoip%26rem1%3Aremote")}, "192.0.2.1:5061",
                                   to("alice")))
                ->StatusCode,
            200);
  ASSERT_EQ(reg->Count(), 1u);
  std::string earlier = reg->Bindings().front().Key;
  // The app reinstalled: the same VoIP token, a new remote token, another account.
  ASSERT_EQ(send(testing::Register({pushContact("voip1%3Avoip%26rem2%3Aremote", 5070)},
                                   "192.0.2.1:5070", to("bob")))
                ->StatusCode,
            200);
  ASSERT_EQ(reg->Count(), 1u);
  // The earlier binding belongs to another AOR and is removed by a background job. It is gone here
  // because send pumps the loop until that job has ended too.
  EXPECT_FALSE(reg->ByKey(earlier));
  EXPECT_EQ(reg->Bindings().front().AOR, "sip:bob@example.com");
  EXPECT_EQ(reg->Bindings().front().RemoteToken, "rem2");
}

TEST_F(RegistrarTest, WrongPasswordsBanTheSource) {
  opts.RegisterAuthFailures = 10;
  opts.RegisterAuthFailureWindow = 10min;
  opts.RegisterBan = 15min;
  core->answer = [](const sip::Request& r) {
    return Script{{upstream::testing::Reply(
        r, 401, "Unauthorized", {{"WWW-Authenticate", "Digest realm=\"pbx\", nonce=\"n\""}})}};
  };
  start();
  // Credentials are part of each request, so a 401 from the PBX means a refused password and not
  // the usual first challenge.
  const std::string creds =
      "Authorization: Digest username=\"alice\", realm=\"pbx\", nonce=\"n\", "
      "uri=\"sip:example.com\", response=\"00000000000000000000000000000000\"";
  // Ten failures reach the limit. The tenth is still relayed and gets the PBX's 401; the ban shows
  // with the next request.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send({pushContact(), creds})->StatusCode, 401) << i;
  auto res = send({pushContact(), creds});
  EXPECT_EQ(res->StatusCode, 503);
  // The ban lasts 15 minutes, which is 900 s, and the clock has not moved since it began.
  EXPECT_EQ(header(*res, "Retry-After"), "900");
  // Still ten: the banned request was answered without asking the PBX.
  EXPECT_EQ(relayed(), 10u);
  ASSERT_EQ(reg->Bans().size(), 1u);
  EXPECT_EQ(reg->Bans().front().Source, "192.0.2.1");
  // The lookup accepts blanks and brackets around the address, as an operator might paste it.
  EXPECT_TRUE(reg->LiftBan(" [192.0.2.1] "));
  EXPECT_EQ(send({pushContact(), creds})->StatusCode, 401);
}

TEST_F(RegistrarTest, StoreWriteFailures) {
  start();
  // Any failure: no 2xx for a binding that the next start would not know. The app is asked
  // to try again, nothing is cached, and the registration is undone at the PBX.
  st->putErr = base::Error::New("database or disk is full");
  auto res = send({pushContact()});
  EXPECT_EQ(res->StatusCode, 500);
  EXPECT_EQ(header(*res, "Retry-After"), "5");
  EXPECT_EQ(reg->Count(), 0u);
  // The first request registered the device at the PBX before the store failed, the second takes
  // that back. Without it the PBX would send calls to a binding the gateway does not know.
  EXPECT_EQ(relayed(), 2u);
  EXPECT_EQ(lastRelayed("Expires"), "0");

  // A renewal that is not stored keeps the earlier binding, as the store does, and its
  // Contact at the PBX.
  st->putErr = {};
  ASSERT_EQ(send({pushContact()})->StatusCode, 200);
  model::Binding stored = reg->Bindings().front();
  // Moves the clock so that a renewal wrongly put into the cache would show up as a later
  // LastRegisterAt below.
  clk->Advance(10s);
  st->putErr = base::Error::New("database or disk is full");
  EXPECT_EQ(send({pushContact()})->StatusCode, 500);
  ASSERT_EQ(reg->Count(), 1u);
  EXPECT_EQ(reg->Bindings().front().LastRegisterAt, stored.LastRegisterAt);
  // The last request is the renewal itself and no undo with expiry 0 follows. An undo would remove
  // the Contact that the earlier, still stored binding needs.
  EXPECT_EQ(lastRelayed("Expires"), "3600");

  // The app deleted meanwhile: 555, nothing cached, undone at the PBX.
  st->putErr = store::ErrAppNotExist;
  res = send({pushContact("tok-other", 5070)}, "192.0.2.1:5070");
  EXPECT_EQ(res->StatusCode, 555);
  // The one binding left is that of the first device; the refused one was not added.
  EXPECT_EQ(reg->Count(), 1u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
}

// The real store on storage that refuses writes: every REGISTER answered 2xx is there after
// a restart, and none is answered 2xx while writes fail.
class RegistrarSQLiteTest : public RegistrarTest {
 protected:
  // Builds the usual world and then swaps the in-memory store for SQLite. This has to happen
  // before start, which hands the store to the registrar.
  void SetUp() override {
    RegistrarTest::SetUp();
    // Database calls finish on other threads, so pump must wait for the tasks and not just for an
    // idle loop.
    offThread = true;
    vfs = &store::sqlite::testing::FaultVFS::Install();
    open();
    // The database starts empty, so the tenant, the upstream and the app that the fake store was
    // given have to exist here too. The tenant comes first because the other two name it.
    model::Tenant t{.ID = "t1", .Name = "one", .DataKey = {1}};
    ASSERT_FALSE(await(db->CreateTenant({}, t)));
    up.Name = "pbx";
    ASSERT_FALSE(await(db->CreateUpstream({}, up)));
    ASSERT_FALSE(await(db->CreateApp({}, st->apps["app1"])));
  }
  void TearDown() override {
    // Writes are allowed again before anything is shut down, so that a test that ended in the
    // middle of a fault can still stop and close properly.
    vfs->Fail(0);
    finish();
    reg.reset();
    // Closed by hand because opts.Store still shares the database at this point, so giving up db
    // alone would not close it. It is null when opening failed.
    if (db) EXPECT_FALSE(db->Close());
  }
  // Used for the first start and again for the restart. The path stays the same, so the second
  // call finds what the first database wrote.
  void open() {
    auto d = store::sqlite::DB::Open(dir.File("zuv.db"), clk);
    ASSERT_TRUE(d) << d.error().Text();
    db = *d;
    opts.Store = db;
  }
  template <class T>
  static T await(boost::asio::awaitable<T> a) {
    return store::sqlite::testutil::await(std::move(a));
  }

  store::sqlite::testutil::TempDir dir;
  store::sqlite::testing::FaultVFS* vfs = nullptr;
  std::shared_ptr<store::sqlite::DB> db;
};

TEST_F(RegistrarSQLiteTest, EveryAcknowledgedRegistrationSurvivesARestart) {
  start();
  std::set<std::string> acknowledged;  // the call tokens of the devices answered 2xx
  int devices = 0;
  // Registers a device not seen before. The number rises with each call, also after a refusal, so
  // no token or port is used twice: the first call gives tok-0 on port 6000, the fourth tok-3 on
  // 6003.
  auto registerNew = [&] {
    std::string token = "tok-" + std::to_string(devices);
    std::string port = std::to_string(6000 + devices++);
    auto res = send({pushContact(token, std::stoi(port))}, "192.0.2.1:" + port);
    // What the device was told decides, not what the cache or the store holds. This set is
    // compared with the database after the restart.
    if (res && res->IsSuccess()) acknowledged.insert(token);
    return res ? res->StatusCode : 0;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(registerNew(), 200);

  struct {
    const char* name;
    int code;
  } faults[] = {
      {"a full disk", SQLITE_FULL},
      {"a file system turned read-only after an I/O error", SQLITE_IOERR_WRITE},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    vfs->Fail(f.code);
    for (int i = 0; i < 3; ++i) {
      size_t before = relayed();
      EXPECT_EQ(registerNew(), 500);
      // One REGISTER and its undo for each refused device.
      EXPECT_EQ(relayed(), before + 2);
      EXPECT_EQ(lastRelayed("Expires"), "0");  // undone at the PBX
    }
    // A device that renews meanwhile keeps its stored binding.
    auto res = send({pushContact("tok-0", 6000)}, "192.0.2.1:6000");
    EXPECT_EQ(res->StatusCode, 500);
    EXPECT_EQ(header(*res, "Retry-After"), "5");
    // Neither the three refused devices nor the failed renewal changed the number of cached
    // bindings.
    EXPECT_EQ(reg->Count(), acknowledged.size());
    EXPECT_THAT(await(db->Ping({})).Text(), ::testing::HasSubstr("writes fail"));

    vfs->Fail(0);
    // One device registers after each fault, which shows that the registrar recovers without a
    // restart once writes work again. The store is asked for its health after this write has gone
    // through.
    EXPECT_EQ(registerNew(), 200);
    EXPECT_FALSE(await(db->Ping({})));
  }

  // The next start knows exactly the acknowledged devices.
  finish();
  // The order matters: the registrar lets go of the store first, then the file is closed and
  // opened again, and start loads the bindings from disk.
  reg.reset();
  ASSERT_FALSE(db->Close());
  open();
  start();
  std::set<std::string> known;
  for (const auto& b : reg->Bindings()) known.insert(b.CallToken);
  // Equal sets check both directions: no acknowledged device was lost, and no refused one was
  // stored after all.
  EXPECT_EQ(known, acknowledged);
  // Three before the faults and one after each of the two.
  EXPECT_EQ(acknowledged.size(), 5u);
}

TEST_F(RegistrarTest, StopWaitsThenRefuses) {
  start();
  // Nothing is in flight, so Stop ends at once and without an error. TearDown calls it a second
  // time on the same registrar.
  EXPECT_FALSE(stop());
  auto res = send({pushContact()});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 503);
  EXPECT_EQ(header(*res, "Retry-After"), "5");
  // The refusal comes before the relay, so a gateway that is shutting down creates no new
  // registrations at the PBX.
  EXPECT_EQ(relayed(), 0u);
}

TEST_F(RegistrarTest, StopWhoseBudgetEndsCancelsTheRegisterInFlight) {
  // A script without responses leaves the REGISTER waiting for its PBX, which keeps a task alive
  // for Stop to wait on.
  core->answer = [](const sip::Request&) { return Script{}; };  // a silent PBX
  start();
  auto tx = std::make_shared<FakeServerTx>();
  loop.Spawn(reg->HandleRegister(testing::Register({pushContact()}), tx));
  loop.RunUntilIdle();
  ASSERT_EQ(relayed(), 1u);
  std::optional<base::Error> err;
  loop.Spawn([](std::shared_ptr<Registrar> r, clock::Clock& clk,
                std::optional<base::Error>& err) -> awaitable<void> {
    // The budget runs on the fake clock, so it ends when the test advances the clock and not while
    // the loop is slow.
    auto [ctx, cancel] = clock::WithTimeout(base::Background(), clk, 1s);
    err = co_await r->Stop(ctx);
  }(reg, *clk, err));
  loop.RunUntilIdle();
  // Stop has begun but not returned: it gives the REGISTER its full second first.
  EXPECT_FALSE(err);
  clk->Advance(1s);
  loop.RunUntilIdle();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrDeadlineExceeded)) << err->Text();
  ASSERT_EQ(tx->sent.size(), 1u);
  // The cancelled REGISTER still answers, so the app does not have to wait for its own timeout.
  EXPECT_EQ(tx->sent[0]->StatusCode, 504);
  // Already stopped; without a registrar TearDown skips its own Stop.
  reg.reset();
}

TEST_F(RegistrarTest, DeleteAndExpiry) {
  model::Binding b{.Key = "k1",
                   .TenantID = "t1",
                   .UpstreamID = "up1",
                   .AOR = "sip:alice@example.com",
                   .ContactURI = "sip:alice@192.0.2.1:5061"};
  // k1 has an end to its registration and k2 has none; the first serves the expiry checks, the
  // second the deletes.
  b.UpstreamExpires = clk->Now() + 60s;
  // Written to the store before start, so both bindings come into the cache through New, as after
  // a restart.
  st->bindings["k1"] = b;
  st->bindings["k2"] = model::Binding{.Key = "k2", .TenantID = "t1", .AOR = "sip:bob@example.com"};
  start();
  ASSERT_EQ(reg->Count(), 2u);
  auto del = [&](std::string tenant, std::string key) {
    Registrar::Deleted out;
    loop.Spawn([](std::shared_ptr<Registrar> r, std::string t, std::string k,
                  Registrar::Deleted& out) -> awaitable<void> {
      out = co_await r->Delete(base::Background(), t, k);
    }(reg, tenant, key, out));
    loop.RunUntilIdle();
    return out;
  };
  // A key under another tenant is reported as not found, so a tenant cannot learn that the key
  // exists.
  EXPECT_FALSE(del("t2", "k2").found);
  EXPECT_EQ(reg->Count(), 2u);
  st->bindings.erase("k2");  // the store no longer holds it: still removed from the cache
  EXPECT_TRUE(del("t1", "k2").found);
  EXPECT_FALSE(reg->ByKey("k2"));

  // The moment is passed as an argument, which lets the test look at both sides of the limit
  // without moving the clock.
  auto expire = [&](clock::Duration at) {
    Registrar::ExpiredRemoval out;
    loop.Spawn([](std::shared_ptr<Registrar> r, model::Binding b, model::Time now,
                  Registrar::ExpiredRemoval& out) -> awaitable<void> {
      out = co_await r->removeIfExpired(base::Background(), b, now);
    }(reg, b, clk->Now() + at, out));
    loop.RunUntilIdle();
    return out;
  };
  // One nanosecond before the end the binding stays. At exactly 60 s it counts as expired, so the
  // end itself is no longer part of the registration.
  EXPECT_FALSE(expire(60s - 1ns).removed);
  EXPECT_TRUE(reg->ByKey("k1"));
  EXPECT_TRUE(expire(60s).removed);
  EXPECT_FALSE(reg->ByKey("k1"));
}

TEST_F(RegistrarTest, LoadFailureFailsNew) {
  st->allErr = base::Error::New("locked");
  // Harness::start is not used because it asserts that New succeeds.
  std::optional<base::Result<std::shared_ptr<Registrar>>> made;
  loop.Spawn([](Options o, auto& out) -> awaitable<void> { out = co_await New(std::move(o)); }(
                                          opts, made));
  loop.RunUntilIdle();
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  // The message gains a prefix, but the store's error can still be recognized inside it.
  EXPECT_TRUE(base::Is(made->error(), st->allErr));
  EXPECT_EQ(made->error().Text(), "registrar: load bindings: locked");
}

TEST(Expiry, HeaderFunctions) {
  auto parse = [](std::string text) {
    auto m = sip::NewParser()->ParseSIP(text);
    EXPECT_TRUE(m) << text;
    return *m;
  };
  auto req = sip::AsRequest(
      parse("REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/TLS h;branch=z9hG4bK1\r\n"
            "Contact: <sip:a@h>;expires=x\r\nExpires: 120\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    std::string params;
    int64_t want;
  } cases[] = {{";expires=0", 0}, {";Expires=30", 30}, {";expires=x", 120}, {"", 120}};
  for (const auto& c : cases) {
    sip::ContactHeader h;
    // The parser takes the text without its leading semicolon. The empty row needs its own branch,
    // since substr(1) on an empty string throws.
    sip::UnmarshalHeaderParams(c.params.empty() ? "" : c.params.substr(1), ';', '\0', h.Params);
    EXPECT_EQ(requestedExpires(*req, h), c.want) << c.params;
  }
  req->RemoveHeader("Expires");
  sip::ContactHeader none;
  // With neither a parameter nor a header the default is one hour.
  EXPECT_EQ(requestedExpires(*req, none), 3600);

  sip::HeaderParams ps;
  sip::UnmarshalHeaderParams("+sip.instance=\"<urn:x>\";+sip.pnsreg=600;+g.3gpp.smsip;+sip.app=x",
                             ';', '\0', ps);
  // The instance ID and the refresh interval describe the registration and not what the device can
  // do, so they are left out. The rest keeps its order, including a tag without a value.
  EXPECT_EQ(featureTags(ps), "+g.3gpp.smsip;+sip.app=x");

  // setExpires changes only the matching Contact and appends the sent one when none matches.
  auto res = sip::AsResponse(
      parse("SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS h;branch=z9hG4bK1\r\nExpires: 3600\r\n"
            "Contact: <sip:a@h:5061;transport=tls>;expires=3600;reg-id=1\r\n"
            "Contact: <sip:b@other>;expires=99\r\nContent-Length: 0\r\n\r\n"));
  sip::ContactHeader sent;
  // This URI lacks the transport parameter that the Contact in the response has, and the two still
  // count as the same address.
  ASSERT_FALSE(sip::ParseUri("sip:a@h:5061", sent.Address));
  setExpires(*res, sent, 60, sent.Address);
  EXPECT_THAT(values(*res, "Contact"),
              ::testing::ElementsAre("<sip:a@h:5061;transport=tls>;reg-id=1;expires=60",
                                     "<sip:b@other>;expires=99"));
  // The header follows the new value too, or an app that reads Expires instead of the parameter
  // would believe the old 3600.
  EXPECT_EQ(values(*res, "Expires"), std::vector<std::string>{"60"});
  ASSERT_FALSE(sip::ParseUri("sip:c@h:7000", sent.Address));
  setExpires(*res, sent, 30, sent.Address);
  EXPECT_EQ(values(*res, "Contact").back(), "<sip:c@h:7000>;expires=30");
}

// ---- managed upstreams ----

class ManagedTest : public RegistrarTest {
 protected:
  // Sets up an upstream where the gateway checks the app's password itself and holds its own
  // registration at the PBX. The REGISTERs seen by the fake PBX are therefore the gateway's, not
  // relayed ones.
  void SetUp() override {
    init();
    up.Mode = model::Mode::kManaged;
    up.UserSource = model::UserSource::kZuv;
    up.AppAuth = model::AppAuth::kDigest;
    up.ManagedRegistration = model::ManagedRegistration::kPerDevice;
    up.MaxExpires = 300;
    st->upstreams["up1"] = up;
    // Must stand before addUser, which encrypts the password with this key.
    st->tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
    addUser("u1", "alice");
    opts.Vault = &vault;
    grant = 300;
  }
  void perUser() {
    up.ManagedRegistration = model::ManagedRegistration::kPerUser;
    // Writes the changed upstream back, since the store works on its own copy.
    st->upstreams["up1"] = up;
  }

  // A REGISTER answered by the gateway after its challenge.
  std::shared_ptr<sip::Response> authed(std::vector<std::string> extra,
                                        std::string source = "192.0.2.1:5061",
                                        std::string user = "alice") {
    std::string to = "sip:" + user + "@example.com";
    // The first request has no credentials and fetches the challenge, the second answers its
    // nonce. The 401 comes from the gateway, so this exchange adds nothing to relayed().
    auto challenged = send(testing::Register(extra, source, to));
    EXPECT_EQ(challenged ? challenged->StatusCode : 0, 401);
    if (!challenged) return nullptr;
    auto c = digest::ParseChallenge(header(*challenged, "WWW-Authenticate"));
    EXPECT_TRUE(c);
    // The list was passed by value, so the credentials do not end up in the caller's Contacts.
    extra.push_back(
        "Authorization: " +
        digest::Answer(*c, "REGISTER", "sip:example.com", user, "secret", "cn", 1).String());
    return send(testing::Register(extra, source, to));
  }
  void addUser(std::string id, std::string name) {
    model::User u{
        .ID = id, .TenantID = "t1", .UpstreamID = "up1", .Username = name, .Enabled = true};
    // Tenant, user ID and field name go into the encryption next to the password, so an entry made
    // for one user does not fit another. The password has to match the one that authed answers
    // with.
    u.PasswordEnc = *vault.Encrypt(st->tenants["t1"].DataKey, "secret",
                                   {"t1", id, std::string(secrets::kFieldSIPPassword)});
    st->users["up1/" + name] = u;
  }

  secrets::Vault vault = secrets::NewVault(std::array<uint8_t, 32>{7});
};

TEST_F(ManagedTest, PerDeviceLeaseIsKeptAndReleased) {
  start();
  auto res = authed({pushContact(kVoIP, 5061, ";+sip.app=x"), "Expires: 60"});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  model::Binding b = reg->Bindings().front();
  EXPECT_TRUE(b.Managed);
  EXPECT_EQ(b.FeatureTags, "+sip.app=x");
  // Two expiries are kept apart: the PBX granted the gateway 300 s, while the app asked for 60 s
  // and has to come back by then.
  EXPECT_EQ(b.UpstreamExpires, clk->Now().Wall() + 300s);
  EXPECT_EQ(b.AppExpires, clk->Now().Wall() + 60s);
  // The PBX holds the gateway's registration for the full expiry; the app gets what it asked.
  ASSERT_EQ(relayed(), 1u);
  EXPECT_EQ(lastRelayed("Expires"), "300");
  EXPECT_THAT(lastRelayed("Contact"), ::testing::HasSubstr("ft=" + b.Key));
  EXPECT_EQ(header(*res, "Expires"), "60");
  // Half of the app's 60 s, not half of the PBX's 300 s.
  EXPECT_THAT(header(*res, "Feature-Caps"), ::testing::HasSubstr("+sip.pnsreg=\"30\""));
  // First renewal between 40 % and 50 % of the grant.
  auto due = reg->leases().dueAt(b.Key);
  ASSERT_TRUE(due);
  // Renewal is due at 0.4 g + 0.1 g r. With g = 300 that is 120 s plus up to 30 s, the upper end
  // excluded because r stays below 1.
  EXPECT_GE(*due - clk->Now(), 120s);
  EXPECT_LT(*due - clk->Now(), 150s);

  // The same device with the same tags while its registration holds: no REGISTER to the PBX.
  clk->Advance(10s);
  res = authed({pushContact(kVoIP, 5061, ";+sip.app=x"), "Expires: 60"});
  ASSERT_EQ(res->StatusCode, 200);
  // The gateway's registration still has 290 s left, which covers the app's new 60 s, so the PBX
  // is left alone.
  EXPECT_EQ(relayed(), 1u);
  EXPECT_EQ(header(*res, "Expires"), "60");

  // expires=0: the gateway answers, removes the binding and un-registers at the PBX.
  res = authed({pushContact(kVoIP, 5061, ";+sip.app=x;expires=0")});
  ASSERT_EQ(res->StatusCode, 200);
  EXPECT_EQ(reg->Count(), 0u);
  ASSERT_EQ(relayed(), 2u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
  // The lease entry has to go with the binding, or the leaser would later try to renew a
  // registration that no longer exists.
  EXPECT_FALSE(reg->leases().dueAt(b.Key));
}

TEST_F(ManagedTest, PerUserSharesOneRegistration) {
  perUser();
  start();
  ASSERT_EQ(authed({pushContact("tok-a", 5061, ";+sip.app=x")}, "192.0.2.1:5061")->StatusCode, 200);
  ASSERT_EQ(relayed(), 1u);
  // A second device with the same tags: the user's registration holds; nothing sent.
  ASSERT_EQ(authed({pushContact("tok-b", 5062, ";+sip.app=x")}, "192.0.2.1:5062")->StatusCode, 200);
  EXPECT_EQ(relayed(), 1u);
  // A device with a new tag: one REGISTER with the union.
  ASSERT_EQ(authed({pushContact("tok-c", 5063, ";+sip.video")}, "192.0.2.1:5063")->StatusCode, 200);
  ASSERT_EQ(relayed(), 2u);
  // The union starts with the tags of the device that registers now, followed by those of the
  // others.
  EXPECT_THAT(lastRelayed("Contact"), ::testing::HasSubstr(";+sip.video;+sip.app=x;"));
  EXPECT_EQ(reg->Count(), 3u);
  auto [bs, known] = reg->ByAORKey(reg->Bindings().front().Key);
  EXPECT_FALSE(known);  // binding keys are no AOR keys

  // One device leaves while the others still carry the registered union: nothing sent.
  ASSERT_EQ(
      authed({pushContact("tok-b", 5062, ";+sip.app=x;expires=0")}, "192.0.2.1:5062")->StatusCode,
      200);
  // tok-a still has +sip.app=x and tok-c has +sip.video, so the union at the PBX is unchanged and
  // there is nothing to update.
  EXPECT_EQ(relayed(), 2u);
  EXPECT_EQ(reg->Count(), 2u);

  // The wildcard removes the rest and the user's registration at the PBX.
  ASSERT_EQ(authed({"Contact: *", "Expires: 0"})->StatusCode, 200);
  EXPECT_EQ(reg->Count(), 0u);
  ASSERT_EQ(relayed(), 3u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
  // The un-registration carries the same tags as the registration it ends, although no device is
  // left.
  EXPECT_THAT(lastRelayed("Contact"), ::testing::HasSubstr(";+sip.video;+sip.app=x;"));
}

TEST_F(ManagedTest, RefusalsAreAnswered) {
  start();
  core->answer = [](const sip::Request& r) {
    return Script{{upstream::testing::Reply(r, 403, "Forbidden")}};
  };
  auto res = authed({pushContact()});
  // The app's password was accepted by the gateway, so the PBX's 403 concerns the gateway's own
  // registration. Passing it on would make the app believe that its login is wrong.
  ASSERT_EQ(res->StatusCode, 502);
  EXPECT_EQ(header(*res, "Warning"), "399 zuv \"upstream answered 403\"");
  EXPECT_EQ(reg->Count(), 0u);
  // Two Contacts, and a wildcard with an expiry, are refused without the PBX.
  EXPECT_EQ(authed({pushContact("a", 5061), pushContact("b", 5062)})->Reason, "Too Many Contacts");
  EXPECT_EQ(authed({"Contact: *", "Expires: 60"})->Reason, "Invalid Wildcard");
  EXPECT_EQ(relayed(), 1u);
}

// The flow token of a REGISTER's Contact.
std::string flowToken(const sip::Request& r) {
  std::string c = header(r, "Contact");
  auto at = c.find("ft=");
  if (at == std::string::npos) return "";
  // Skips the three characters of "ft=" and reads up to the next semicolon or closing bracket:
  // "ft=abc;x" gives "abc". Without either, the length is cut to what is left of the string.
  return c.substr(at + 3, c.find_first_of(";>", at) - at - 3);
}

// A binding the store does not take is answered as on a passthrough upstream, and the lease
// just made at the PBX is taken back: the PBX keeps no registration whose flow token routes
// to nothing, and nothing is left to renew.
TEST_F(ManagedTest, BindingsNotStoredAreAnsweredAndUnleased) {
  start();
  struct {
    const char* name;
    base::Error putErr;
    int status;
  } cases[] = {
      {"app deleted meanwhile", store::ErrAppNotExist, 555},
      {"upstream deleted meanwhile", store::ErrUpstreamNotExist, 404},
      {"a full disk", base::Error::New("database or disk is full"), 500},
  };
  // Each row registers another device, so no row can be answered from the state of the one before.
  int port = 5061;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st->putErr = c.putErr;
    size_t before = relayed();
    std::string p = std::to_string(port++);
    auto res = authed({pushContact("tok-" + p, std::stoi(p))}, "192.0.2.1:" + p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->StatusCode, c.status);
    if (c.status == 500) EXPECT_EQ(header(*res, "Retry-After"), "5");
    EXPECT_EQ(reg->Count(), 0u);
    ASSERT_EQ(relayed(), before + 2);
    // The first request of this row is the lease. Its token tells which registration the following
    // un-REGISTER has to end.
    std::string key = flowToken(*core->sent[before]);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(header(*core->sent.back(), "Expires"), "0");
    EXPECT_EQ(flowToken(*core->sent.back()), key);
    EXPECT_FALSE(reg->leases().dueAt(key));
  }
}

// A managed device reinstalled under another account: its earlier binding goes, and so does
// the gateway's registration of the earlier account at the PBX.
TEST_F(ManagedTest, ReinstallUnleasesTheEarlierInstall) {
  // The gateway authenticates the app itself, so the second account must exist before it can
  // register.
  addUser("u2", "bob");
  start();
  ASSERT_EQ(authed({pushContact("voip1%3Avoip%26rem1%3Aremote")})->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  std::string earlier = reg->Bindings().front().Key;
  ASSERT_EQ(relayed(), 1u);
  auto res = authed({pushContact("voip1%3Avoip%26rem2%3Aremote", 5070)}, "192.0.2.1:5070", "bob");
  ASSERT_EQ(res->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  EXPECT_EQ(reg->Bindings().front().AOR, "sip:bob@example.com");
  // One lease for alice, one for bob, and then the un-registration of alice from the background
  // job.
  ASSERT_EQ(relayed(), 3u);
  EXPECT_EQ(header(*core->sent.back(), "Expires"), "0");
  EXPECT_EQ(flowToken(*core->sent.back()), earlier);
  EXPECT_THAT(header(*core->sent.back(), "To"), ::testing::HasSubstr("sip:alice@example.com"));
}

TEST_F(ManagedTest, RevocationDuringTheLeaseIsRefusedAndUndone) {
  start();
  auto challenged = send({pushContact()});
  auto c = digest::ParseChallenge(header(*challenged, "WWW-Authenticate"));
  auto req = testing::Register(
      {pushContact(),
       "Authorization: " +
           digest::Answer(*c, "REGISTER", "sip:example.com", "alice", "secret", "cn", 1).String()});
  // Set after the challenge was fetched. The lease now hangs at the PBX, which opens the gap in
  // which the user is revoked.
  core->answer = [](const sip::Request&) { return Script{}; };  // the PBX answers later
  auto tx = std::make_shared<FakeServerTx>();
  loop.Spawn(reg->HandleRegister(req, tx));
  loop.RunUntilIdle();
  ASSERT_EQ(relayed(), 1u);

  std::optional<size_t> revoked;
  loop.Spawn([](std::shared_ptr<Registrar> r, std::optional<size_t>& out) -> awaitable<void> {
    out = co_await r->RevokeUser(base::Background(), "up1", "alice", "");
  }(reg, revoked));
  loop.RunUntilIdle();
  // No binding is kept until the PBX has answered, so there is nothing to remove. The revocation
  // still leaves its mark in the user's counter, and that is how the waiting REGISTER finds out.
  ASSERT_EQ(revoked, 0u);

  // The undo that follows needs a PBX that answers again.
  core->answer = [this](const sip::Request& r) { return granted(r, grant); };
  // Taken before the late 2xx is handed to the waiting client transaction. That answer is printed
  // and parsed again, so it arrives in the form a received message would have.
  auto lease = core->sent.back();
  (void)core->txs.back()->Responses().TrySend(
      sip::AsResponse(*sip::NewParser()->ParseSIP(granted(*lease, 300).responses[0]->String())));
  loop.RunUntilIdle();
  ASSERT_EQ(tx->sent.size(), 1u);
  // The PBX accepted, but the user was revoked in the meantime: the app is refused and the
  // registration just made is taken back.
  EXPECT_EQ(tx->sent[0]->StatusCode, 403);
  EXPECT_EQ(reg->Count(), 0u);
  ASSERT_EQ(relayed(), 2u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
}

TEST_F(ManagedTest, RevokeUserRemovesAndUnregisters) {
  start();
  ASSERT_EQ(authed({pushContact()})->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 1u);
  std::optional<size_t> revoked;
  loop.Spawn([](std::shared_ptr<Registrar> r, std::optional<size_t>& out) -> awaitable<void> {
    out = co_await r->RevokeUser(base::Background(), "up1", "alice", "");
  }(reg, revoked));
  loop.RunUntilIdle();
  // Counts the bindings removed. The same call clears the cache and the store and ends the
  // registration at the PBX.
  EXPECT_EQ(revoked, 1u);
  EXPECT_EQ(reg->Count(), 0u);
  EXPECT_TRUE(st->bindings.empty());
  ASSERT_EQ(relayed(), 2u);
  EXPECT_EQ(lastRelayed("Expires"), "0");
}

// ---- leases, retirement and purge ----

class LeaserTest : public ManagedTest {
 protected:
  // Starts the registrar and registers one device, so each test begins with one relayed REGISTER
  // and one lease of 300 s. Changes to opts would come too late in these tests.
  void SetUp() override {
    ManagedTest::SetUp();
    start();
    auto made = NewLeaser(reg, clk, std::nullopt, 20);
    ASSERT_TRUE(made);
    leaser = *made;
    // Without randomness a retry waits exactly its backoff, so the tests know how far to advance
    // the clock.
    leaser->jitter = [](clock::Duration d) { return d; };
    ASSERT_EQ(authed({pushContact()})->StatusCode, 200);
    ASSERT_EQ(reg->Count(), 1u);
    key = reg->Bindings().front().Key;
  }
  void scan() {
    // One pass on demand; the leaser's own schedule does not run here.
    loop.Spawn(leaser->ScanOnce(base::Background()));
    loop.RunUntilIdle();
  }
  // The PBX answers every REGISTER with status.
  void pbxAnswers(int status) {
    core->answer = [status](const sip::Request& r) {
      std::vector<std::pair<std::string, std::string>> hs;
      // A 401 needs a challenge to be answerable, and the other statuses carry none.
      if (status == 401) hs.push_back({"WWW-Authenticate", "Digest realm=\"pbx\", nonce=\"n1\""});
      return Script{{upstream::testing::Reply(r, status, "", hs)}};
    };
  }
  // Counts over the whole life of the fake core, so a test that cares about one step compares with
  // an earlier value.
  size_t unregisters() const {
    return std::ranges::count_if(core->sent,
                                 [](const auto& r) { return header(*r, "Expires") == "0"; });
  }

  std::shared_ptr<Leaser> leaser;
  std::string key;
};

TEST(Leases, BackoffAndJitter) {
  std::vector<clock::Duration> got;
  for (int n = 1; n <= 7; ++n) got.push_back(leaseBackoff(n));
  // 30 s doubles with each failure until it reaches the ceiling: the fifth gives 480 s, the sixth
  // would give 960 s and is held at 600 s.
  EXPECT_THAT(got, ::testing::ElementsAre(30s, 60s, 120s, 240s, 480s, 600s, 600s));
  for (int i = 0; i < 100; ++i) {
    // The wait lies between half of the delay and all of it. The value is random, so the range is
    // tried many times.
    auto j = randomJitter(30s);
    EXPECT_GE(j, 15s);
    EXPECT_LE(j, 30s);
  }
  EXPECT_EQ(NewLeaser(nullptr, nullptr, std::nullopt, 0).error().Text(),
            "registrar: the renewals per second are required");
}

TEST_F(LeaserTest, RenewalKeepsTheDialogAndRaisesTheCSeq) {
  scan();
  EXPECT_EQ(relayed(), 1u);  // not due yet
  // Half of the 300 s grant, the latest moment at which the first renewal can be due, whatever the
  // jitter was.
  clk->Advance(150s);
  scan();
  ASSERT_EQ(relayed(), 2u);
  // The PBX sees a refresh of the same registration: the Call-ID stays and the CSeq changes. A new
  // Call-ID could look like a second registration.
  EXPECT_EQ(header(*core->sent[1], "Call-ID"), header(*core->sent[0], "Call-ID"));
  EXPECT_NE(header(*core->sent[1], "CSeq"), header(*core->sent[0], "CSeq"));
  EXPECT_EQ(reg->ByKey(key)->UpstreamExpires, clk->Now().Wall() + 300s);
  auto due = reg->leases().dueAt(key);
  ASSERT_TRUE(due);
  EXPECT_GE(*due - clk->Now(), 120s);
  EXPECT_LT(*due - clk->Now(), 150s);
}

TEST_F(LeaserTest, FiveRefusalsInARowDropTheBinding) {
  pbxAnswers(401);
  clk->Advance(150s);
  // Four refusals are not enough. The clock moves by 600 s, the longest backoff, so the next try
  // is due at each scan. The binding stays although its 300 s grant ran out long ago.
  for (int i = 0; i < 4; ++i) {
    scan();
    ASSERT_TRUE(reg->ByKey(key)) << i;
    clk->Advance(600s);
  }
  // A failure of another kind restarts the count of refusals.
  pbxAnswers(503);
  // If this failure did not reset the count, the first refusal of the next loop would be the fifth
  // and drop the binding too early.
  scan();
  clk->Advance(600s);
  pbxAnswers(401);
  for (int i = 0; i < 4; ++i) {
    scan();
    ASSERT_TRUE(reg->ByKey(key)) << i;
    clk->Advance(600s);
  }
  // The fifth refusal in a row, and now the binding goes.
  scan();
  EXPECT_FALSE(reg->ByKey(key));
  EXPECT_TRUE(st->bindings.empty());
  // The binding is dropped without a REGISTER with expiry 0, unlike the disabled user in the next
  // test.
  EXPECT_EQ(unregisters(), 0u);
  EXPECT_FALSE(reg->leases().dueAt(key));
}

TEST_F(LeaserTest, DisabledUserIsUnregisteredAtTheNextRenewal) {
  // Changed in the store while the lease runs. Nothing tells the registrar; the renewal looks the
  // user up and finds out.
  st->users["up1/alice"].Enabled = false;
  clk->Advance(150s);
  scan();
  EXPECT_FALSE(reg->ByKey(key));
  EXPECT_EQ(unregisters(), 1u);
}

TEST_F(LeaserTest, PurgeRemovesSilentDevices) {
  // A second managed binding registered a minute later.
  clk->Advance(60s);
  ASSERT_EQ(authed({pushContact("tok-2", 5062)}, "192.0.2.1:5062")->StatusCode, 200);
  ASSERT_EQ(reg->Count(), 2u);
  clk->Advance(168h);  // the first is silent 168 h 1 min, the second exactly 168 h
  auto purger = NewPurger(reg, clk, std::nullopt, 168h);
  size_t before = unregisters();
  loop.Spawn(purger->PurgeOnce(base::Background()));
  loop.RunUntilIdle();
  EXPECT_FALSE(reg->ByKey(key));
  // Silence must be longer than the limit: exactly 168 h is not yet enough, so the second device
  // stays.
  EXPECT_EQ(reg->Count(), 1u);
  EXPECT_EQ(unregisters(), before + 1);
}

TEST(Retirement, Retirable) {
  Harness h;
  h.init();
  h.start();
  auto now = h.clk->Now();
  // The starting point for the rows: managed, heard from just now and with 60 s left. Each row
  // changes a copy, so the edits do not add up.
  model::Binding live{.Managed = true, .Transport = "TLS", .RemoteAddr = "192.0.2.1:5061"};
  live.AppExpires = now.Wall() + 60s;
  live.LastRegisterAt = now.Wall();
  struct Case {
    std::string name;
    std::function<void(model::Binding&)> edit;
    bool want;
  } cases[] = {
      {"alive, no push", nullptr, false},
      {"not managed",
       [](auto& b) {
         // The dead token alone would be a reason to retire; this row shows that the managed flag
         // is asked first.
         b.Managed = false;
         b.DeadReason = "x";
       },
       false},
      {"dead token",
       [](auto& b) {
         b.Provider = model::Provider::kAPNs;
         b.DeadReason = "x";
       },
       true},
      {"push never",
       [](auto& b) {
         b.Provider = model::Provider::kFCM;
         // An unset expiry means that there is no end to wait for, not that it has passed.
         b.AppExpires = {};
       },
       false},
      {"registration lapsed", [&](auto& b) { b.AppExpires = now.Wall(); }, true},
  };
  for (const auto& c : cases) {
    model::Binding b = live;
    // The first row has no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(b);
    EXPECT_EQ(h.reg->retirable(b, now), c.want) << c.name;
  }
  h.finish();
}

TEST(Managed, UnionTags) {
  // "+x" and "+X" are one name, so the value seen first stays and "+X=2" is dropped.
  EXPECT_EQ(unionTags({"+sip.a;+x=1", "+X=2;+b"}), "+sip.a;+x=1;+b");
  // Empty pieces between semicolons give no tags and leave no stray separators.
  EXPECT_EQ(unionTags({"", ";;"}), "");
}

}  // namespace
}  // namespace zuv::registrar

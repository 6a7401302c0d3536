/*
 * Runs the lease side of the Forwarder against a FakeCore, so no network is involved. A test sets
 * an answer function that turns a sent request into a Script of replies, drives the coroutine to
 * its end through lease(), and then judges the grant or error together with what the fake recorded
 * in sent, dests and txs. Call-ID, From tag and CSeq live in the Forwarder per key, so the order
 * of calls on one Forwarder decides the expected numbers. The table tests fill that state through
 * next() and check how StaleLeases and RetainLeases treat it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "zuv/digest/digest.h"
#include "zuv/upstream/testdata/fake_core.h"
#include "zuv/upstream/upstream.h"

namespace zuv::upstream {
namespace {

namespace sip = lumek::sip;
using testing::FakeCore;
using testing::Reply;
using testing::Script;

// The realm equals the host in leaseFor. The checks with digest::Verify and the HA1 case depend on
// that match, so change the two together.
constexpr const char* kChallenge =
    R"(Digest realm="pbx.example.com", nonce="n1", qop="auth", algorithm=MD5)";

// Port 5080 differs from SIP's default 5060, so it has to show up in the Request-URI. The 600
// seconds asked here are the upper bound of the grants expected below.
LeaseInput leaseFor(std::string key) {
  LeaseInput in;
  in.Upstream.ID = "up1";
  in.Upstream.Host = "pbx.example.com";
  in.Upstream.Port = 5080;
  in.Upstream.Transport = model::Transport::kTCP;
  in.Key = std::move(key);
  in.AOR = "sip:alice@pbx.example.com";
  // The tags hold a semicolon inside quotes, a space, a tag without a value and a value with a
  // second equals sign. Splitting them naively at ; or = would damage the Contact that the first
  // test compares as a whole.
  in.FeatureTags = R"(+sip.instance="<urn:uuid:1;x>";+sip.app="My Phone";video;+u.x=1=2)";
  in.Credential = {.Username = "alice", .Password = "secret"};
  in.Expires = 600;
  return in;
}

// Answers the n-th REGISTER (from 0) with statuses[n], the challenges and other headers of
// that status added.
std::function<Script(const sip::Request&)> answers(std::vector<int> statuses) {
  // The counter is shared because std::function may copy the lambda, and copies must go on
  // counting together. It is atomic because the concurrent test calls it from several threads.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [statuses, n](const sip::Request& req) {
    // The last status repeats once the list is used up: with {401, 200} the third request gets 200
    // again. The list must not be empty, or at() throws.
    int st = statuses.at(std::min(n->fetch_add(1), statuses.size() - 1));
    std::vector<std::pair<std::string, std::string>> hs;
    // The first challenge has no usable parameters, so the client has to pass over it and answer
    // the second one.
    if (st == 401) hs = {{"WWW-Authenticate", "Digest bogus"}, {"WWW-Authenticate", kChallenge}};
    if (st == 407) {
      // A 407 also carries a WWW-Authenticate of another realm. The client must take its challenge
      // from Proxy-Authenticate, and answering the wrong header would give wrong credentials.
      hs = {{"WWW-Authenticate", R"(Digest realm="other", nonce="w")"},
            {"Proxy-Authenticate", kChallenge}};
    }
    // The 100 goes first, so these exchanges also show that a provisional reply does not end the
    // wait. The reason "No" is what turns up in error texts such as "403 No".
    return Script{{Reply(req, 100), Reply(req, st, st == 200 ? "OK" : "No", hs)}};
  };
}

base::Result<int64_t> lease(Forwarder& fwd, const LeaseInput& in) {
  return base::testing::RunCoro(fwd.Lease(base::Context(), in));
}

uint32_t cseqOf(const sip::Request& r) { return r.CSeq()->SeqNo; }
std::string callIDOf(const sip::Request& r) { return std::string(r.CallID()->Text()); }
std::string fromTagOf(const sip::Request& r) {
  return std::string(r.From()->Params.Get("tag").first);
}

TEST(Lease, OneDialogPerKeyWithRisingCSeq) {
  auto core = std::make_shared<FakeCore>();
  // The first lease uses up the 401 and one 200, the second lease the last 200. That makes three
  // REGISTERs from two calls.
  core->answer = answers({401, 200, 200});
  Forwarder fwd(core);
  auto in = leaseFor("K1");
  auto g = lease(fwd, in);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(*g, 600);  // the 200 lists no contact and no Expires: what was asked
  ASSERT_TRUE(lease(fwd, in));
  ASSERT_EQ(core->sent.size(), 3u);
  std::vector<uint32_t> cseqs;
  for (auto& r : core->sent) {
    cseqs.push_back(cseqOf(*r));
    EXPECT_EQ(callIDOf(*r), callIDOf(*core->sent[0]));
    EXPECT_EQ(fromTagOf(*r), fromTagOf(*core->sent[0]));
  }
  // The repeat with credentials takes a new CSeq (2) instead of reusing 1, and the second lease
  // goes on with 3 in the same dialog.
  EXPECT_EQ(cseqs, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(callIDOf(*core->sent[0]).size(), 32u);
  EXPECT_EQ(fromTagOf(*core->sent[0]).size(), 16u);
  // The transaction that ended in the 401 must be terminated as well, not just the two that were
  // granted.
  for (auto& tx : core->txs) EXPECT_TRUE(tx->terminated);

  const auto& first = *core->sent[0];
  EXPECT_EQ(first.Recipient.String(), "sip:pbx.example.com:5080");
  EXPECT_EQ(first.From()->Value(), "<sip:alice@pbx.example.com>;tag=" + fromTagOf(first));
  EXPECT_EQ(first.To()->Value(), "<sip:alice@pbx.example.com>");
  // The user comes from the AOR, transport=tcp from the upstream's transport, and ft carries the
  // lease key. The feature tags follow unchanged, then the expiry asked for.
  EXPECT_EQ(
      first.GetHeader("Contact")->Value(),
      R"(<sip:alice@gw.example.net:5070;transport=tcp;ft=K1>;+sip.instance="<urn:uuid:1;x>";+sip.app="My Phone";video;+u.x=1=2;expires=600)");
  EXPECT_EQ(first.GetHeader("Expires")->Value(), "600");
  EXPECT_EQ(first.GetHeader("Authorization"), nullptr);
  EXPECT_EQ(core->dests[0], "pbx.example.com:5080 TCP");

  // The answer to the challenge is one the PBX accepts.
  auto auth = core->sent[1]->GetHeader("Authorization");
  ASSERT_NE(auth, nullptr);
  auto creds = digest::ParseCredentials(auth->Value());
  ASSERT_TRUE(creds);
  // The digest covers its uri, so it has to be the Request-URI as sent, port included.
  EXPECT_EQ(creds->URI, "sip:pbx.example.com:5080");
  EXPECT_EQ(creds->Cnonce.size(), 24u);
  EXPECT_TRUE(digest::Verify(*creds, "REGISTER", "pbx.example.com", "secret"));
}

TEST(Lease, RequestURIAndDomain) {
  auto core = std::make_shared<FakeCore>();
  core->answer = answers({200});
  Forwarder fwd(core);
  auto in = leaseFor("K");
  // 5060 is the default port of SIP, so the Request-URI leaves it out while the destination still
  // names it. The IPv6 host needs brackets in both.
  in.Upstream.Port = 5060;
  in.Upstream.Transport = model::Transport::kUDP;
  in.Upstream.Host = "2001:db8::5";
  ASSERT_TRUE(lease(fwd, in));
  // With a Domain set, the Request-URI, From and To name the tenant instead of the upstream's
  // host.
  in.Domain = "tenant.example";
  ASSERT_TRUE(lease(fwd, in));
  EXPECT_EQ(core->sent[0]->Recipient.String(), "sip:[2001:db8::5]");
  EXPECT_EQ(core->dests[0], "[2001:db8::5]:5060 UDP");
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. For UDP
  // the Contact has no transport parameter.
  EXPECT_EQ(
      core->sent[0]->GetHeader("Contact")->Value().rfind("<sip:alice@gw.example.net:5070;ft=K>", 0),
      0u);
  EXPECT_EQ(core->sent[1]->Recipient.String(), "sip:tenant.example");
  EXPECT_EQ(core->sent[1]->From()->Address.String(), "sip:alice@tenant.example");
  EXPECT_EQ(core->sent[1]->To()->Address.String(), "sip:alice@tenant.example");
}

TEST(Lease, Outcomes) {
  // Trailing members left out of a case are value-initialised: not refused, no rejected status, no
  // Min-Expires.
  struct Case {
    std::string name;
    std::vector<int> statuses;
    std::vector<std::pair<std::string, std::string>> extra;  // headers of the final answer
    usersource::Credential cred;
    std::string want;  // error text; empty: success
    int64_t granted;
    bool refused;
    int rejected;        // RejectedError status, 0: none
    int64_t minExpires;  // IntervalTooBriefError, 0: none
  };
  const usersource::Credential pw{.Username = "alice", .Password = "secret"};
  // MD5 of alice:pbx.example.com:secret.
  const std::string ha1 = "e438a31c8a096612eedbd6323d3f96e9";
  // A 403 counts as refused credentials after a challenge was answered, but as a plain rejection
  // when it comes at once. A Min-Expires of 0 or out of range falls back to a RejectedError with
  // status 423. For grants the smaller value wins: 300 from the Contact stays 300, 86400 is cut to
  // the 600 asked for.
  std::vector<Case> cases = {
      {"granted by the contact",
       {200},
       {{"Contact", "<sip:alice@gw.example.net:5070;transport=tcp;ft=K>;expires=300"}},
       pw,
       "",
       300},
      {"a grant above what was asked is cut", {200}, {{"Expires", "86400"}}, pw, "", 600},
      {"401 after the answer",
       {401, 401},
       {},
       pw,
       "upstream: the PBX refused the credentials: 401",
       0,
       true},
      {"403 after the answer",
       {401, 403},
       {},
       pw,
       "upstream: the PBX refused the credentials: 403",
       0,
       true},
      {"407 answered, then 200", {407, 200}, {}, pw, "", 600},
      {"403 at once is a rejection",
       {403},
       {},
       pw,
       "upstream: lease register: 403 No",
       0,
       false,
       403},
      {"423 with Min-Expires",
       {423},
       {{"Min-Expires", "3600"}},
       pw,
       "upstream: lease register: 423, Min-Expires 3600",
       0,
       false,
       0,
       3600},
      {"423 with Min-Expires 0",
       {423},
       {{"Min-Expires", "0"}},
       pw,
       "upstream: lease register: 423 No",
       0,
       false,
       423},
      {"423 with a Min-Expires out of range",
       {423},
       {{"Min-Expires", "99999999999"}},
       pw,
       "upstream: lease register: 423 No",
       0,
       false,
       423},
      {"503", {503}, {}, pw, "upstream: lease register: 503 No", 0, false, 503},
      {"no credential",
       {401},
       {},
       {},
       "upstream: the PBX refused the credentials: no credential",
       0,
       true},
      {"HA1 answers an MD5 challenge in its realm",
       {401, 200},
       {},
       {.Username = "alice", .HA1 = ha1, .Realm = "pbx.example.com"},
       "",
       600},
      {"HA1 of another realm",
       {401},
       {},
       {.Username = "alice", .HA1 = ha1, .Realm = "elsewhere"},
       "upstream: the PBX refused the credentials: no MD5 challenge in the ha1's realm",
       0,
       true},
  };
  for (auto& c : cases) {
    auto core = std::make_shared<FakeCore>();
    auto base = answers(c.statuses);
    size_t calls = 0;
    // The references stay valid because lease() runs the exchange to its end within this
    // iteration.
    core->answer = [&](const sip::Request& req) {
      Script s = base(req);
      // The extra headers go on the reply to the last listed status: for {401, 403} that is the
      // second request. back() picks the final reply, since the 100 stands before it.
      if (++calls == c.statuses.size()) {
        for (auto& [k, v] : c.extra) s.responses.back()->AppendHeader(sip::NewHeader(k, v));
      }
      return s;
    };
    Forwarder fwd(core);
    auto in = leaseFor("K");
    in.Credential = c.cred;
    auto g = lease(fwd, in);
    if (c.want.empty()) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().Text();
      EXPECT_EQ(*g, c.granted) << c.name;
      if (c.statuses[0] == 407) {
        EXPECT_NE(core->sent[1]->GetHeader("Proxy-Authorization"), nullptr) << c.name;
        EXPECT_EQ(core->sent[1]->GetHeader("Authorization"), nullptr) << c.name;
      }
      if (!c.cred.HA1.empty()) {
        auto creds = digest::ParseCredentials(core->sent[1]->GetHeader("Authorization")->Value());
        // The answer computed from the HA1 is verified with the plain password, which shows that
        // both forms of credential lead to the same digest.
        EXPECT_TRUE(digest::Verify(*creds, "REGISTER", "pbx.example.com", "secret")) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Text(), c.want) << c.name;
    EXPECT_EQ(base::Is(g.error(), ErrCredentialsRefused), c.refused) << c.name;
    // As gives null when the error is not of that type, and null is read as 0. So a case that
    // expects 0 also proves the type is absent.
    const auto* rej = base::As<RejectedError>(g.error());
    EXPECT_EQ(rej ? rej->Status : 0, c.rejected) << c.name;
    const auto* brief = base::As<IntervalTooBriefError>(g.error());
    EXPECT_EQ(brief ? brief->MinExpires : 0, c.minExpires) << c.name;
    // An HA1 is bound to its realm, so a challenge from another realm cannot be answered with it.
    // That case has to match both this error and ErrCredentialsRefused.
    EXPECT_EQ(base::Is(g.error(), ErrNoRealmChallenge), c.name == "HA1 of another realm");
    EXPECT_TRUE(fwd.Leased("K")) << c.name << ": a failure keeps the lease";
  }
}

TEST(Lease, TransportFailuresAndTheCallersEnd) {
  struct Case {
    std::string name;
    base::Error relayErr;
    Script script;
    std::string want;
  };
  // The exchange fails in three ways: the send itself, a transaction that ends with an error, and
  // one that ends without any. The last has no cause to report, so the text says "terminated".
  std::vector<Case> cases = {
      {"relay",
       base::Error::New("no route"),
       {},
       "upstream: lease register: upstream: transport error: no route"},
      {"time-out",
       {},
       {.end = true, .endErr = base::Error::New("transaction timeout")},
       "upstream: lease register: upstream: transport error: transaction timeout"},
      {"clean end",
       {},
       {.end = true},
       "upstream: lease register: upstream: transport error: terminated"},
  };
  for (auto& c : cases) {
    auto core = std::make_shared<FakeCore>();
    core->relayErr = c.relayErr;
    core->answer = [&](const sip::Request&) { return c.script; };
    Forwarder fwd(core);
    auto g = lease(fwd, leaseFor("K"));
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Text(), c.want);
    EXPECT_TRUE(base::Is(g.error(), ErrTransport));
  }
  // A silent PBX: the caller's context ends the wait, with its own cause.
  auto core = std::make_shared<FakeCore>();
  Forwarder fwd(core);
  auto cause = base::Error::New("shutting down");
  // The closure is a temporary that lives until RunCoro returns, so the coroutine can use what it
  // captured by reference.
  auto g = base::testing::RunCoro([&]() -> boost::asio::awaitable<base::Result<int64_t>> {
    auto [ctx, cancel] = base::WithCancelCause(base::Context());
    auto in = leaseFor("K");
    // The cancel runs as a second coroutine while Lease waits. Its state goes in as parameters,
    // which live in the coroutine's frame, because the lambda object is gone by the time it
    // resumes.
    base::Spawn(co_await boost::asio::this_coro::executor,
                [](base::CancelFunc& c, base::Error e) -> boost::asio::awaitable<void> {
                  c(e);
                  co_return;
                }(cancel, cause));
    co_return co_await fwd.Lease(ctx, in);
  }());
  ASSERT_FALSE(g);
  // The caller's own cause comes back as it is, not wrapped as a transport error.
  EXPECT_EQ(g.error(), cause);
  EXPECT_TRUE(core->txs.at(0)->terminated);
}

TEST(Lease, ConcurrentLeasesEachGetTheirOwnCSeq) {
  auto core = std::make_shared<FakeCore>();
  core->answer = answers({200});
  Forwarder fwd(core);
  constexpr int kCalls = 32;
  base::testing::RunCoro(
      [](Forwarder& fwd) -> boost::asio::awaitable<void> {
        base::WaitGroup wg;
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < kCalls; ++i) {
          // Add comes before the spawn, so Wait cannot see a count of zero while calls are still
          // to be started.
          wg.Add(1);
          // A strand of its own lets a call run in parallel with the others on the four threads.
          base::Spawn(
              base::NewStrand(ex),
              [](Forwarder& fwd, int i, base::WaitGroup& wg) -> boost::asio::awaitable<void> {
                auto in = leaseFor(i % 2 ? "odd" : "K" + std::to_string(i));
                auto g = co_await fwd.Lease(base::Context(), in);
                // EXPECT rather than ASSERT: ASSERT returns from the function, which a coroutine
                // does not allow, and wg.Done() below has to be reached.
                EXPECT_TRUE(g);
                // The judge keeps every key, so this sweep changes nothing. It makes the table be
                // walked while other calls add to it and take CSeqs.
                fwd.RetainLeases([](std::string_view) { return true; });
                wg.Done();
              }(fwd, i, wg));
        }
        (void)co_await wg.Wait(base::Context());
      }(fwd),
      {.threads = 4});
  std::vector<uint32_t> odd;
  for (auto& r : core->sent) {
    if (r->GetHeader("Contact")->Value().find("ft=odd") != std::string::npos)
      odd.push_back(cseqOf(*r));
  }
  // The order of sending depends on the threads, so just the set of numbers is compared. 32 calls
  // give 16 odd ones, hence exactly 1 to 16, and a gap fails as well as a duplicate.
  std::sort(odd.begin(), odd.end());
  std::vector<uint32_t> want(kCalls / 2);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint32_t>(i + 1);
  EXPECT_EQ(odd, want) << "one key's REGISTERs never share a CSeq";
}

TEST(Lease, UnleaseForgetsAndTheTableMethods) {
  auto core = std::make_shared<FakeCore>();
  core->answer = answers({200, 503, 200});
  Forwarder fwd(core);
  auto in = leaseFor("K");
  ASSERT_TRUE(lease(fwd, in));
  base::Error err = base::testing::RunCoro(fwd.Unlease(base::Context(), in));
  EXPECT_EQ(err.Text(), "upstream: lease register: 503 No");
  EXPECT_FALSE(fwd.Leased("K")) << "forgotten although the expiry-0 REGISTER failed";
  EXPECT_EQ(core->sent[1]->GetHeader("Expires")->Value(), "0");
  EXPECT_NE(core->sent[1]->GetHeader("Contact")->Value().find(";expires=0"), std::string::npos);
  // The expiry-0 REGISTER still belongs to the old dialog, so it carries CSeq 2. After it the same
  // key starts afresh with CSeq 1 and a new Call-ID.
  EXPECT_EQ(cseqOf(*core->sent[1]), 2u);
  ASSERT_TRUE(lease(fwd, in));
  EXPECT_EQ(cseqOf(*core->sent[2]), 1u);
  EXPECT_NE(callIDOf(*core->sent[2]), callIDOf(*core->sent[0]));

  // next() enters a key into the table, which saves a full REGISTER exchange for A, B and C.
  for (auto key : {"A", "B", "C"}) (void)fwd.next(key);
  auto keep = [](std::string_view k) { return k != "B" && k != "C"; };
  auto stale = fwd.StaleLeases(keep);
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{"B", "C"}));
  // StaleLeases merely reports what the judge turns down. The entries go when RetainLeases runs.
  EXPECT_TRUE(fwd.Leased("B"));
  fwd.RetainLeases(keep);
  EXPECT_FALSE(fwd.Leased("B"));
  EXPECT_FALSE(fwd.Leased("C"));
  EXPECT_TRUE(fwd.Leased("A"));
  EXPECT_TRUE(fwd.Leased("K"));
}

// A table of many leases is judged a slice at a time, outside the table's lock: the judge may
// read the Forwarder, and every lease is judged once.
TEST(LeaseTable, RetentionOfManyLeasesJudgesEachOnceWithoutTheLock) {
  auto core = std::make_shared<FakeCore>();
  Forwarder fwd(core);
  constexpr int kLeases = 3000;  // several slices
  for (int i = 0; i < kLeases; ++i) (void)fwd.next("K" + std::to_string(i));
  std::map<std::string, int, std::less<>> judged;
  auto keep = [&](std::string_view k) {
    EXPECT_TRUE(fwd.Leased(k));  // would wait for ever on the table's lock
    ++judged[std::string(k)];
    // Numbers divisible by 3 are turned down: K0, K3 up to K2997, which makes 1000 of 3000.
    return std::stoi(std::string(k.substr(1))) % 3 != 0;
  };
  auto stale = fwd.StaleLeases(keep);
  EXPECT_EQ(stale.size(), size_t(kLeases / 3));
  EXPECT_EQ(judged.size(), size_t(kLeases));
  for (const auto& [k, n] : judged) EXPECT_EQ(n, 1) << k;
  // The counts start again, so that the second pass is measured by itself.
  judged.clear();
  fwd.RetainLeases(keep);
  EXPECT_EQ(judged.size(), size_t(kLeases));
  for (int i = 0; i < kLeases; ++i) {
    EXPECT_EQ(fwd.Leased("K" + std::to_string(i)), i % 3 != 0) << i;
  }
}

}  // namespace
}  // namespace zuv::upstream

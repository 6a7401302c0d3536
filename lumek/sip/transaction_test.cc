/*
 * These tests turn SIP text into messages and check the transaction keys derived from them, then
 * cover error wrapping, timer settings, the timer wheel and the transaction store. Key tests go
 * through one parsing helper and compare exact strings, so a change in key layout shows up here
 * first. T1, T4 and gStore are shared by the whole process: the tests that change them put them
 * back before they end.
 */
#include "lumek/sip/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "lumek/sip/parser.h"

namespace lumek::sip {
namespace {

// Appends the Content-Length line and the blank line that ends the headers, so callers pass
// neither. ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is
// recorded with the text and gives null, which the caller has to check before dereferencing.
std::shared_ptr<Message> parse(const std::string& startLine, const std::vector<std::string>& hs) {
  std::string text = startLine + "\r\n";
  for (const auto& h : hs) text += h + "\r\n";
  text += "Content-Length: 0\r\n\r\n";
  auto m = NewParser()->ParseSIP(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : nullptr;
}

const std::string kInvite = "INVITE sip:bob@example.com SIP/2.0";

TEST(TransactionKeyTest, Keys) {
  const std::string from = "From: <sip:alice@example.com>;tag=ft1";
  const std::string callID = "Call-ID: c1@host";
  // One row holds the message to build and both expected results. A failed key is compared through
  // its error text, so the same string field serves for success and failure.
  struct Case {
    std::string name;
    std::string startLine;
    std::vector<std::string> headers;
    std::string method;     // the override
    std::string serverKey;  // or the error text
    std::string clientKey;  // or the error text
  };
  const std::string viaUDP = "Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK.Hx7";
  // With viaUDP the server key is branch, Via host, port and method joined by "__"; the Via has no
  // port, so 5060 is filled in. The client key is branch and method only. Without a usable branch
  // the server falls back to a key from the From tag, Call-ID, method, CSeq number and Via, while
  // the client reports an error. The last row lacks two headers: the server names Via, the client
  // CSeq.
  std::vector<Case> cases = {
      {"invite",
       kInvite,
       {viaUDP, from, callID, "CSeq: 1 INVITE"},
       "",
       "z9hG4bK.Hx7__10.0.0.5__5060__INVITE",
       "z9hG4bK.Hx7__INVITE"},
      {"ack keyed as its invite",
       "ACK sip:bob@example.com SIP/2.0",
       {viaUDP, from, callID, "CSeq: 1 ACK"},
       "",
       "z9hG4bK.Hx7__10.0.0.5__5060__INVITE",
       "z9hG4bK.Hx7__INVITE"},
      {"cancel looked up as invite",
       "CANCEL sip:bob@example.com SIP/2.0",
       {viaUDP, from, callID, "CSeq: 1 CANCEL"},
       "INVITE",
       "z9hG4bK.Hx7__10.0.0.5__5060__INVITE",
       "z9hG4bK.Hx7__INVITE"},
      {"cancel itself",
       "CANCEL sip:bob@example.com SIP/2.0",
       {viaUDP, from, callID, "CSeq: 1 CANCEL"},
       "",
       "z9hG4bK.Hx7__10.0.0.5__5060__CANCEL",
       "z9hG4bK.Hx7__CANCEL"},
      {"port given",
       kInvite,
       {"Via: SIP/2.0/TCP 10.0.0.6:5070;branch=z9hG4bK.Hx7", from, callID, "CSeq: 1 INVITE"},
       "",
       "z9hG4bK.Hx7__10.0.0.6__5070__INVITE",
       "z9hG4bK.Hx7__INVITE"},
      {"tls default port",
       kInvite,
       {"Via: SIP/2.0/TLS h.example;branch=z9hG4bK.a", from, callID, "CSeq: 1 INVITE"},
       "",
       "z9hG4bK.a__h.example__5061__INVITE",
       "z9hG4bK.a__INVITE"},
      {"ws default port",
       kInvite,
       {"Via: SIP/2.0/WS h.example;branch=z9hG4bK.a", from, callID, "CSeq: 1 INVITE"},
       "",
       "z9hG4bK.a__h.example__80__INVITE",
       "z9hG4bK.a__INVITE"},
      {"wss default port",
       kInvite,
       {"Via: SIP/2.0/WSS h.example;branch=z9hG4bK.a", from, callID, "CSeq: 1 INVITE"},
       "",
       "z9hG4bK.a__h.example__443__INVITE",
       "z9hG4bK.a__INVITE"},
      {"bare cookie: rfc 2543",
       kInvite,
       {"Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK", from, callID, "CSeq: 7 INVITE"},
       "",
       "ft1__Call-ID: c1@host__INVITE__7__Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK__",
       "'branch' not found or empty in 'Via' header of message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=10.0.0.5:5060'"},
      {"branch name is case-sensitive",
       kInvite,
       {"Via: SIP/2.0/UDP 10.0.0.5;Branch=z9hG4bK.Hx7", from, callID, "CSeq: 7 INVITE"},
       "",
       "ft1__Call-ID: c1@host__INVITE__7__Via: SIP/2.0/UDP 10.0.0.5;Branch=z9hG4bK.Hx7__",
       "'branch' not found or empty in 'Via' header of message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=10.0.0.5:5060'"},
      {"rfc 2543 without from tag",
       kInvite,
       {"Via: SIP/2.0/UDP 10.0.0.5", "From: <sip:alice@example.com>", callID, "CSeq: 7 INVITE"},
       "",
       "'tag' param not found in 'From' header of message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=10.0.0.5:5060'",
       "'branch' not found or empty in 'Via' header of message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=10.0.0.5:5060'"},
      {"no via, no cseq",
       kInvite,
       {from, callID},
       "",
       "'Via' header not found or empty in message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=:0'",
       "'CSeq' header not found in message 'request method=INVITE "
       "Recipient=sip:bob@example.com transport=UDP source=:0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse(c.startLine, c.headers);
    // Stops the whole table rather than the row, because the next lines dereference the message.
    ASSERT_TRUE(m);
    auto sk = makeServerTxKey(*m, c.method);
    EXPECT_EQ(sk ? *sk : sk.error().Text(), c.serverKey);
    auto ck = makeClientTxKey(*m, c.method);
    EXPECT_EQ(ck ? *ck : ck.error().Text(), c.clientKey);
  }
}

// From and Call-ID are left out because a branch with text after the cookie needs neither. a and c
// differ only in the port, 5060 by default against 5070, which is enough to separate their server
// keys.
TEST(TransactionKeyTest, ViaHostAndPortSplitServerKeysOnly) {
  auto a = parse(kInvite, {"Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK.1", "CSeq: 1 INVITE"});
  auto b = parse(kInvite, {"Via: SIP/2.0/UDP 10.0.0.6;branch=z9hG4bK.1", "CSeq: 1 INVITE"});
  auto c = parse(kInvite, {"Via: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK.1", "CSeq: 1 INVITE"});
  EXPECT_NE(*makeServerTxKey(*a, ""), *makeServerTxKey(*b, ""));
  EXPECT_NE(*makeServerTxKey(*a, ""), *makeServerTxKey(*c, ""));
  EXPECT_EQ(*makeClientTxKey(*a, ""), *makeClientTxKey(*b, ""));
  EXPECT_EQ(*makeClientTxKey(*a, ""), *makeClientTxKey(*c, ""));
}

TEST(TransactionErrorsTest, TransportErrorWrap) {
  base::Error e = wrapTransportError(base::Error::New("write: broken pipe"));
  EXPECT_EQ(e.Text(), "write: broken pipe. transaction transport error");
  // The added text must not be all that changes: callers can still match the wrapped error by
  // identity.
  EXPECT_TRUE(base::Is(e, ErrTransactionTransportError));
  EXPECT_EQ(fsmString(server_input_timer_g), "server_input_timer_g");
  EXPECT_EQ(fsmString(client_input_delete), "client_input_delete");
  EXPECT_EQ(fsmString(24), "unknown transaction state");
}

TEST(TimerSettingsTest, DerivedFromT1AndT4) {
  // The settings are global, so the old values are kept for restoring. The checks below are
  // EXPECT, not ASSERT, so that a failure still reaches the restoring lines.
  Duration t1 = T1, t4 = T4;
  T1.Set(10ms);
  T4.Set(30ms);
  EXPECT_EQ(Timer_G.Get(), 10ms);
  // 64 times T1: 64 * 10 ms = 640 ms.
  EXPECT_EQ(Timer_H.Get(), 640ms);
  EXPECT_EQ(Timer_J.Get(), 640ms);
  EXPECT_EQ(Timer_L.Get(), 640ms);
  EXPECT_EQ(Timer_M.Get(), 640ms);
  EXPECT_EQ(Timer_I.Get(), 30ms);
  EXPECT_EQ(Timer_K.Get(), 30ms);
  EXPECT_EQ(Timer_A.Get(), 500ms);  // fixed, not derived
  T1.Set(t1);
  T4.Set(t4);
  // Shows that derived values follow T1 back as well: 32 s / 64 is a T1 of 500 ms.
  EXPECT_EQ(Timer_H.Get(), 32s);
  EXPECT_EQ(Timer_I.Get(), 5s);
}

struct FakeTx;
// Declared ahead of FakeTx because Terminate uses it. It must point at a live store before any
// Terminate call.
TransactionStore<FakeTx>* gStore = nullptr;

struct FakeTx {
  std::string key;
  int terminated = 0;
  // Calls back into the store while terminateAll is still running, so the store has to allow
  // removal of an entry in the middle of that pass.
  void Terminate() {
    ++terminated;
    gStore->drop(key);  // as the layer's termination callback does
  }
};

// Timers on the shared wheel fire once each, never before their time and in the order of
// their ticks, whatever the gaps between them (within a 64-slot word of the wheel's bitmap,
// across words, alone after a long empty stretch); a stopped or re-armed timer's earlier
// arming never fires.
TEST(TxTimerTest, FiresOnceInOrderNeverEarly) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Kept strictly ascending: the order check below relies on the index of a delay being its place
  // in the firing order.
  const std::vector<Duration> delays = {1ms, 2ms, 3ms, 63ms, 64ms, 65ms, 66ms, 129ms, 200ms, 450ms};
  struct Fired {
    std::size_t i;
    uint64_t arm;
    Clock::time_point at;
  };
  // Guards fired, which the timer callbacks fill while the test thread polls it.
  base::Mutex mu;
  std::vector<Fired> fired;
  std::vector<std::unique_ptr<TxTimer>> timers;
  // Read before any timer is armed, so the measured time includes the arming delay and a punctual
  // firing cannot look early.
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < delays.size(); ++i) {
    timers.push_back(std::make_unique<TxTimer>());
    // The index is captured by value because the loop variable has moved on by the time the
    // callback runs. The arm number is kept to be checked with Is later.
    timers.back()->Start(delays[i], [&, i](uint64_t arm) {
      base::MutexLock lk(mu);
      fired.push_back({i, arm, Clock::now()});
    });
  }
  TxTimer stopped, rearmed;
  std::atomic<int> stoppedFires{0}, rearmedFires{0};
  std::atomic<uint64_t> rearmedArm{0};
  stopped.Start(5ms, [&](uint64_t) { ++stoppedFires; });
  stopped.Stop();
  rearmed.Start(4ms, [&](uint64_t) { ++rearmedFires; });
  // Replaces the 4 ms arming. Had that one fired too, the count would be 2.
  rearmed.Start(70ms, [&](uint64_t arm) {
    rearmedArm = arm;
    ++rearmedFires;
  });
  // Polls for about a second at least, against a longest delay of 450 ms. The lock is released
  // before each sleep so that callbacks can record.
  for (int n = 0; n < 200; ++n) {
    {
      base::MutexLock lk(mu);
      if (fired.size() == delays.size()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(20ms);  // room for a late or second firing
  base::MutexLock lk(mu);
  ASSERT_EQ(fired.size(), delays.size());
  for (std::size_t k = 0; k < fired.size(); ++k) {
    EXPECT_EQ(fired[k].i, k) << "fired out of order";
    EXPECT_GE(fired[k].at - start, delays[fired[k].i]) << "timer " << fired[k].i << " early";
    // Firing does not retire an arming: its number stays current until the timer is armed again or
    // stopped.
    EXPECT_TRUE(timers[fired[k].i]->Is(fired[k].arm));
  }
  EXPECT_EQ(stoppedFires.load(), 0);
  EXPECT_EQ(rearmedFires.load(), 1);
  EXPECT_TRUE(rearmed.Is(rearmedArm.load()));
}

TEST(TransactionStoreTest, TerminateAllWhileEntriesRemoveThemselves) {
  TransactionStore<FakeTx> store;
  gStore = &store;
  // Holds a second reference to each entry, so the counts can be read after the store has dropped
  // them.
  std::vector<std::shared_ptr<FakeTx>> txs;
  for (int i = 0; i < 50; ++i) {
    auto tx = std::make_shared<FakeTx>();
    tx->key = "k" + std::to_string(i);
    txs.push_back(tx);
    bool created = false;
    store.getOrAdd(
        tx->key, [&] { return tx; }, created);
    EXPECT_TRUE(created);
  }
  store.terminateAll();
  EXPECT_EQ(store.size(), 0u);
  for (const auto& tx : txs) EXPECT_EQ(tx->terminated, 1) << tx->key;
  // The entry removed itself during terminateAll, so a second removal finds nothing and returns
  // false.
  EXPECT_FALSE(store.drop("k1"));
  // The store is a local, so the pointer must not outlive this test.
  gStore = nullptr;
}

}  // namespace
}  // namespace lumek::sip

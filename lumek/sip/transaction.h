#pragma once

// Common ground of the SIP transactions: the timer settings of RFC 3261 (with timers L and M of
// RFC 6026 and the delay of the automatic "100 Trying"), the machine inputs, the transaction
// keys, the transaction errors, the one-shot timers, the connection view the transactions send
// on, the shared base of client and server transactions, and the keyed table of live
// transactions.
//
// Threads, locks and timers. A received message runs to completion on the thread that read
// it: the layer finds or files its transaction in a table sharded by key (a plain lock per
// shard, held only for the look-up or the insert), then the transaction's step runs under the
// transaction's own machine lock (a base::Mutex) and sends straight from that thread: a UDP
// sendto, or a stream write tried at once and queued only when the socket would block
// (Connection::Send never waits). Nothing in a step waits, so no step needs a strand or a
// coroutine; coroutines are started only where code waits: a request handler, a reader of
// Responses or Acks that was not there when the machine handed something over, a caller of
// the client. A new request's handler starts on the thread that read the request; a reader
// that waits on Responses or Acks when the machine hands something over from a UDP datagram
// is resumed on the thread that read the datagram, once the step has released its locks
// (base::ResumeHere), rather than posted to an idle io thread that must be woken for it. Measured
// on this machine with SIPp relaying INVITE/200/ACK/BYE over UDP, the strand and coroutine per
// message and the hop per send of the earlier design cost about half of the CPU in futex wake-ups
// and capped the stack at about 1,300 relayed calls per CPU-second; see bench/lumek_sipp_load.sh
// for the figures of this one. Run the io_context with base::IoThreads (one thread, more
// joining only while handlers queue up): on a fixed set of 8 io threads, asio's hand-off of
// each handler to an idle thread cost about half of the CPU again (2,000-2,800 relayed calls
// per CPU-second at 2,000 calls/s, steady state, against 4,570-4,960).
//
// Each transaction has two locks: the machine lock serialises its steps; the state lock
// (never held across anything but a few field updates) guards its end signal, timers,
// callbacks and error. A step may take the state lock; nothing takes the machine lock while
// holding the state lock or a table shard's lock. Callbacks of the user (OnCancel,
// OnTerminate, OnRetransmission) run after the step has released the machine lock, so they
// may call back into the transaction.
//
// Timers are entries of one process-wide timer wheel (1 ms slots, one thread): arming or
// stopping a timer links or unlinks an entry under the wheel's lock and never touches the
// reactor; the wheel's thread sleeps until the next occupied slot and runs each due firing,
// which steps the machine like a message does (a timer is never early, and late by the wake-up
// latency only: well under the few milliseconds that RFC 3261's schedules allow). Timers longer
// than 4 s (with the default settings none is a retransmission: B, D, F, H, I, J, K, L, M)
// fire on a 4 ms grid, up to 3 ms later, so that one wake-up serves the many due together: at
// 2,000 relayed calls/s the wheel's thread woke about 590 times a second, now about 200. The
// timer settings are atomic variables that tests may shorten.
//
// Memory. Over UDP a transaction outlives its final response by Timer J, L or M (32 s), so at
// a steady rate what it keeps for that time is most of the heap. Once final, a transaction
// lets go of what its remaining steps do not use: a server INVITE transaction in Accepted
// keeps neither the request nor the response, one in Completed keeps the response for
// Timer G, a non-INVITE one in Completed keeps only the response's bytes (a WireMessage) for
// retransmitted requests; a
// client transaction in Accepted or in a non-INVITE's Completed keeps neither. Measured with
// the relay over UDP at 2,000 calls/s: about 35 KB kept per call before, 12 KB after.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/connection.h"
#include "lumek/sip/message.h"

namespace lumek::sip {

// ---- Timer settings ----

using Duration = std::chrono::nanoseconds;

// One timer setting: an atomic duration that tests may shorten. Setting T1 or T4 recomputes
// the timers derived from them.
class TimerSetting {
 public:
  constexpr TimerSetting(Duration d, void (*onSet)() = nullptr) : ns_(d.count()), onSet_(onSet) {}
  TimerSetting(const TimerSetting&) = delete;
  TimerSetting& operator=(const TimerSetting&) = delete;

  Duration Get() const { return Duration(ns_.load(std::memory_order_relaxed)); }
  operator Duration() const { return Get(); }  // NOLINT: a setting reads as its duration
  void Set(Duration d);

 private:
  std::atomic<int64_t> ns_;
  void (*onSet_)();
};

namespace tx_internal {
void recomputeDerivedTimers();
}

using namespace std::chrono_literals;

inline TimerSetting T1{500ms, &tx_internal::recomputeDerivedTimers};
inline TimerSetting T2{4s};
inline TimerSetting T4{5s, &tx_internal::recomputeDerivedTimers};
inline TimerSetting Timer_A{500ms};
inline TimerSetting Timer_B{32s};
inline TimerSetting Timer_D{32s};
inline TimerSetting Timer_E{500ms};  // T1
inline TimerSetting Timer_F{32s};    // 64*T1
inline TimerSetting Timer_G{500ms};  // T1
inline TimerSetting Timer_H{32s};    // 64*T1
inline TimerSetting Timer_I{5s};     // T4
inline TimerSetting Timer_J{32s};    // 64*T1
inline TimerSetting Timer_K{5s};     // T4
inline TimerSetting Timer_L{32s};    // 64*T1
inline TimerSetting Timer_M{32s};    // 64*T1
inline TimerSetting Timer_1xx{200ms};

// ---- Machine inputs ----

using FsmInput = int;

inline constexpr FsmInput fsm_input_none = 0;
inline constexpr FsmInput server_input_request = 1;
inline constexpr FsmInput server_input_ack = 2;
inline constexpr FsmInput server_input_cancel = 3;
inline constexpr FsmInput server_input_user_1xx = 4;
inline constexpr FsmInput server_input_user_2xx = 5;
inline constexpr FsmInput server_input_user_300_plus = 6;
inline constexpr FsmInput server_input_timer_g = 7;
inline constexpr FsmInput server_input_timer_h = 8;
inline constexpr FsmInput server_input_timer_i = 9;
inline constexpr FsmInput server_input_timer_j = 10;
inline constexpr FsmInput server_input_timer_l = 11;
inline constexpr FsmInput server_input_transport_err = 12;
inline constexpr FsmInput server_input_delete = 13;
inline constexpr FsmInput client_input_1xx = 14;
inline constexpr FsmInput client_input_2xx = 15;
inline constexpr FsmInput client_input_300_plus = 16;
inline constexpr FsmInput client_input_timer_a = 17;
inline constexpr FsmInput client_input_timer_b = 18;
inline constexpr FsmInput client_input_timer_d = 19;
inline constexpr FsmInput client_input_timer_m = 20;
inline constexpr FsmInput client_input_transport_err = 21;
inline constexpr FsmInput client_input_delete = 22;
// The ACK of a retransmitted final response, sent T2 after it came.
inline constexpr FsmInput client_input_ack_again = 23;

// The name of an input ("unknown transaction state" for any other value).
std::string_view fsmString(FsmInput in);

// ---- Errors ----

inline const base::Error ErrTransactionTerminated = base::Error::New("transaction terminated");
inline const base::Error ErrTransactionCanceled = base::Error::New("transaction canceled");
inline const base::Error ErrTransactionTimeout = base::Error::New("transaction timeout");
inline const base::Error ErrTransactionTransportError =
    base::Error::New("transaction transport error");

// "<err's text>. transaction transport error", testable for ErrTransactionTransportError.
base::Error wrapTransportError(const base::Error& err);

// ---- Keys ----

// The key of a server transaction (RFC 3261 17.2.3, with the RFC 2543 fall-back). A non-empty
// method replaces the CSeq method; otherwise an ACK is keyed as its INVITE.
base::Result<std::string> makeServerTxKey(const Message& msg, std::string_view method);
// The key of a client transaction (RFC 3261 17.1.3): the branch, "__" and the method.
base::Result<std::string> makeClientTxKey(const Message& msg, std::string_view method);

// ---- Callbacks ----

using FnTxTerminate = std::function<void(const std::string& key, const base::Error& err)>;
using FnTxResponse = std::function<void(const std::shared_ptr<Response>& res)>;
using FnTxCancel = std::function<void(const std::shared_ptr<Request>& cancel)>;

// Where a transaction runs the tasks it needs (hand-offs to readers that were not waiting):
// the executor, the owner's task scope (null: tasks are not counted) and the logger.
struct TxEnv {
  base::Executor ex;
  std::shared_ptr<base::TaskScope> scope;
  base::log::Logger log;
};

// Starts task on a fresh strand of env's executor, counted by its scope when it has one.
void spawnTx(const TxEnv& env, boost::asio::awaitable<void> task);

// ---- One-shot timers ----

namespace tx_internal {
struct WheelEntry;
}

// A one-shot timer on the timer wheel: Start arms it (re-arming replaces an armed one), Stop
// disarms it. A firing runs fire(arm) on the wheel's thread, where arm identifies the arming
// that fired, so that the owner can tell a late firing of a stopped or replaced arming (a
// firing may already be under way when Stop runs). Guarded by the owner's state lock; fire
// must not block.
class TxTimer {
 public:
  using Fire = std::function<void(uint64_t arm)>;

  TxTimer();
  TxTimer(const TxTimer&) = delete;
  TxTimer& operator=(const TxTimer&) = delete;
  ~TxTimer();

  void Start(Duration d, Fire fire);
  void Stop();
  // Armed and not stopped (a timer that fired stays armed until stopped or re-armed).
  bool Running() const { return id_ != 0; }
  // Whether arm is the current arming.
  bool Is(uint64_t arm) const { return arm != 0 && arm == id_; }

 private:
  std::unique_ptr<tx_internal::WheelEntry> e_;
  uint64_t id_ = 0;
};

// ---- The shared base of both kinds ----

class BaseTx {
 public:
  virtual ~BaseTx() = default;
  BaseTx(const BaseTx&) = delete;
  BaseTx& operator=(const BaseTx&) = delete;

  // Raised once, when the transaction is deleted.
  base::Signal Done() const { return done_.signal(); }
  // The transaction's error; empty while nothing has set it. Never waits for a step.
  base::Error Err() const {
    base::MutexLock lk(mu_);
    return errLocked();
  }
  // Chains fn after the callbacks registered before; false (and not kept) once ended.
  bool OnTerminate(FnTxTerminate fn);

  const std::string& Key() const { return key_; }
  // The request that started the transaction; null once the transaction has no more use for
  // it (a server transaction that sent its final response, a client transaction that has its
  // final 2xx or non-INVITE response): a transaction kept for its last timers holds only what
  // absorbing retransmissions needs.
  std::shared_ptr<Request> Origin() const {
    base::MutexLock lk(mu_);
    return origin_;
  }
  std::string String() const { return key_; }

 protected:
  BaseTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env);

  base::Error errLocked() const REQUIRES(mu_) { return sticky_ ? sticky_ : fsmErr_; }
  // The context of the waits the transaction starts: its owner's scope, so Close ends them.
  base::Context scopeCtx() const { return env_.scope ? env_.scope->ctx() : base::Context(); }
  void setErr(base::Error e) {
    base::MutexLock lk(mu_);
    fsmErr_ = std::move(e);
  }
  // Deletion, step 1 (under the state lock): false when already deleted; otherwise marks it
  // closed, raises the end signal and moves the termination callbacks into cbs.
  bool closeLocked(std::vector<FnTxTerminate>& cbs) REQUIRES(mu_);
  // Deletion, the rest (outside the state lock and the machine lock): callbacks, then the
  // connection's reference.
  void finishDelete(std::vector<FnTxTerminate>& cbs, const base::Error& err);
  base::Error deleteErr() {
    base::MutexLock lk(mu_);
    if (!fsmErr_) fsmErr_ = ErrTransactionTerminated;
    return fsmErr_;
  }

  // Under the machine lock (to read it there) and the state lock (for Origin).
  void releaseOrigin() {
    std::shared_ptr<Request> o;
    base::MutexLock lk(mu_);
    o = std::move(origin_);
  }

  const std::string key_;
  // Read inside steps (under the machine lock), or before the first; released by
  // releaseOrigin only inside a step.
  std::shared_ptr<Request> origin_;
  ConnRef conn_;  // the pointer never changes; its reference is given back at deletion
  const TxEnv env_;
  const base::log::Logger& log_ = env_.log;
  base::Event done_;

  mutable base::Mutex mu_;  // the state lock
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error fsmErr_ GUARDED_BY(mu_);
  base::Error sticky_ GUARDED_BY(mu_);  // set by Terminate; wins over fsmErr_
  std::vector<FnTxTerminate> onTerminate_ GUARDED_BY(mu_);

  base::Mutex fsmMu_;  // the machine lock; guards the fields below
  std::shared_ptr<Response> fsmResp_ GUARDED_BY(fsmMu_);
  std::shared_ptr<Request> fsmAck_ GUARDED_BY(fsmMu_);
  std::shared_ptr<Request> fsmCancel_ GUARDED_BY(fsmMu_);
};

// A transport name that counts as unreliable: exactly "UDP" or "udp".
inline bool isUnreliable(std::string_view transport) {
  return transport == "UDP" || transport == "udp";
}

// ---- The table of live transactions ----

// Live transactions by key, in shards of their own lock (a look-up takes one shard's lock for
// a hash probe, so readers on many threads do not meet).
template <class T>
class TransactionStore {
 public:
  std::shared_ptr<T> get(const std::string& key) const {
    const Shard& s = shardOf(key);
    base::MutexLock lk(s.mu);
    auto it = s.items.find(key);
    return it == s.items.end() ? nullptr : it->second;
  }
  // The entry under key, or the one make() gives (stored, unless null), under the shard's
  // lock; created tells which. make must not block or take a transaction's locks.
  template <class Make>
  std::shared_ptr<T> getOrAdd(const std::string& key, Make&& make, bool& created) {
    Shard& s = shardOf(key);
    base::MutexLock lk(s.mu);
    created = false;
    auto it = s.items.find(key);
    if (it != s.items.end()) return it->second;
    std::shared_ptr<T> tx = make();
    if (tx) {
      s.items.emplace(key, tx);
      created = true;
    }
    return tx;
  }
  bool drop(const std::string& key) {
    Shard& s = shardOf(key);
    base::MutexLock lk(s.mu);
    return s.items.erase(key) > 0;
  }
  std::vector<std::shared_ptr<T>> snapshot() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& s : shards_) {
      base::MutexLock lk(s.mu);
      for (const auto& [k, v] : s.items) out.push_back(v);
    }
    return out;
  }
  size_t size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      base::MutexLock lk(s.mu);
      n += s.items.size();
    }
    return n;
  }
  // Terminates every transaction of a snapshot; Terminate runs without the locks, since it
  // ends in the owner's callback that drops the entry.
  void terminateAll() {
    for (const auto& tx : snapshot()) tx->Terminate();
  }

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable base::Mutex mu;
    // Open addressing: a probe touches one group of slots, an erase no bucket chain (the
    // string-keyed chained map's finds and erases were 7 % of a relay's CPU).
    boost::unordered_flat_map<std::string, std::shared_ptr<T>> items GUARDED_BY(mu);
  };
  Shard& shardOf(const std::string& key) {
    return shards_[std::hash<std::string>()(key) % kShards];
  }
  const Shard& shardOf(const std::string& key) const {
    return shards_[std::hash<std::string>()(key) % kShards];
  }
  Shard shards_[kShards];
};

}  // namespace lumek::sip

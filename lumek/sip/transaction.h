#pragma once

// Common ground of the SIP transactions: the timer settings of RFC 3261 (with timers L and M of
// RFC 6026 and the delay of the automatic "100 Trying"), the machine inputs, the transaction
// keys, the transaction errors, the one-shot timers, the connection view the transactions send
// on, the shared base of client and server transactions, and the keyed table of live
// transactions.
//
// Each transaction has two locks: the machine lock (an AsyncMutex, held across sends and
// hand-offs) serialises its steps; the state lock (a std::mutex, never held across a wait)
// guards its end signal, timers, callbacks and error. A step may take the state lock; nothing
// takes the machine lock while holding the state lock. The error is kept under the state lock,
// so Err never waits for a step.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/mutex.h"
#include "base/async/rwmutex.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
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

using fsmInput = int;

inline constexpr fsmInput fsm_input_none = 0;
inline constexpr fsmInput server_input_request = 1;
inline constexpr fsmInput server_input_ack = 2;
inline constexpr fsmInput server_input_cancel = 3;
inline constexpr fsmInput server_input_user_1xx = 4;
inline constexpr fsmInput server_input_user_2xx = 5;
inline constexpr fsmInput server_input_user_300_plus = 6;
inline constexpr fsmInput server_input_timer_g = 7;
inline constexpr fsmInput server_input_timer_h = 8;
inline constexpr fsmInput server_input_timer_i = 9;
inline constexpr fsmInput server_input_timer_j = 10;
inline constexpr fsmInput server_input_timer_l = 11;
inline constexpr fsmInput server_input_transport_err = 12;
inline constexpr fsmInput server_input_delete = 13;
inline constexpr fsmInput client_input_1xx = 14;
inline constexpr fsmInput client_input_2xx = 15;
inline constexpr fsmInput client_input_300_plus = 16;
inline constexpr fsmInput client_input_timer_a = 17;
inline constexpr fsmInput client_input_timer_b = 18;
inline constexpr fsmInput client_input_timer_d = 19;
inline constexpr fsmInput client_input_timer_m = 20;
inline constexpr fsmInput client_input_transport_err = 21;
inline constexpr fsmInput client_input_delete = 22;

// The name of an input ("unknown transaction state" for any other value).
std::string_view fsmString(fsmInput in);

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

// Where a transaction runs its tasks (timer firings, hand-offs that must not block the
// machine): the executor, the owner's task scope (null: tasks are not counted) and the logger.
struct txEnv {
  base::Executor ex;
  std::shared_ptr<base::TaskScope> scope;
  base::log::Logger log;
};

// Starts task on env's executor, counted by its scope when it has one.
void spawnTx(const txEnv& env, boost::asio::awaitable<void> task);

// ---- One-shot timers ----

// A one-shot timer: Start arms it (re-arming replaces an armed one), Stop disarms it. A firing
// runs fire(arm) in a task of its own, where arm identifies the arming that fired, so that the
// owner can tell a late firing of a stopped or replaced arming. Guarded by the owner's state
// lock.
class txTimer {
 public:
  using Fire = std::function<boost::asio::awaitable<void>(uint64_t arm)>;

  txTimer() = default;
  txTimer(const txTimer&) = delete;
  txTimer& operator=(const txTimer&) = delete;
  ~txTimer() { Stop(); }

  void Start(const txEnv& env, Duration d, Fire fire);
  void Stop();
  // Armed and not stopped (a timer that fired stays armed until stopped or re-armed).
  bool Running() const { return id_ != 0; }
  // Whether arm is the current arming.
  bool Is(uint64_t arm) const { return arm != 0 && arm == id_; }

 private:
  base::CancelFunc cancel_;
  uint64_t id_ = 0;
};

// ---- The shared base of both kinds ----

class baseTx {
 public:
  virtual ~baseTx() = default;
  baseTx(const baseTx&) = delete;
  baseTx& operator=(const baseTx&) = delete;

  // Raised once, when the transaction is deleted.
  base::Signal Done() const { return done_.signal(); }
  // The transaction's error; empty while nothing has set it. Never waits for a step.
  base::Error Err() const {
    std::lock_guard lk(mu_);
    return errLocked();
  }
  // Chains fn after the callbacks registered before; false (and not kept) once ended.
  bool OnTerminate(FnTxTerminate fn);

  const std::string& Key() const { return key_; }
  const std::shared_ptr<Request>& Origin() const { return origin_; }
  std::string String() const { return key_; }

 protected:
  baseTx(std::string key, std::shared_ptr<Request> origin, ConnectionPtr conn, txEnv env);

  base::Error errLocked() const { return sticky_ ? sticky_ : fsmErr_; }
  void setErr(base::Error e) {
    std::lock_guard lk(mu_);
    fsmErr_ = std::move(e);
  }
  // Deletion, step 1 (under the state lock): false when already deleted; otherwise marks it
  // closed, raises the end signal and moves the termination callbacks into cbs.
  bool closeLocked(std::vector<FnTxTerminate>& cbs);
  // Deletion, the rest (outside the state lock): callbacks, then the connection's reference.
  void finishDelete(std::vector<FnTxTerminate>& cbs, const base::Error& err);
  base::Error deleteErr() {
    std::lock_guard lk(mu_);
    if (!fsmErr_) fsmErr_ = ErrTransactionTerminated;
    return fsmErr_;
  }

  const std::string key_;
  const std::shared_ptr<Request> origin_;
  const ConnectionPtr conn_;
  const txEnv env_;
  const base::log::Logger& log_ = env_.log;
  base::Event done_;

  mutable std::mutex mu_;  // the state lock
  bool closed_ = false;
  base::Error fsmErr_;
  base::Error sticky_;  // set by Terminate; wins over fsmErr_
  std::vector<FnTxTerminate> onTerminate_;

  base::AsyncMutex fsmMu_;  // the machine lock; guards the fields below
  std::shared_ptr<Response> fsmResp_;
  std::shared_ptr<Request> fsmAck_;
  std::shared_ptr<Request> fsmCancel_;
};

// A transport name that counts as unreliable: exactly "UDP" or "udp".
inline bool isUnreliable(std::string_view transport) {
  return transport == "UDP" || transport == "udp";
}

// ---- The table of live transactions ----

template <class T>
class transactionStore {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Under the write lock (held by the caller).
  std::shared_ptr<T> getLocked(const std::string& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  void putLocked(const std::string& key, std::shared_ptr<T> tx) { items_[key] = std::move(tx); }

  std::shared_ptr<T> get(const std::string& key) const {
    std::shared_lock lk(mu_);
    return getLocked(key);
  }
  bool drop(const std::string& key) {
    std::unique_lock lk(mu_);
    return items_.erase(key) > 0;
  }
  std::vector<std::shared_ptr<T>> snapshot() const {
    std::shared_lock lk(mu_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  size_t size() const {
    std::shared_lock lk(mu_);
    return items_.size();
  }
  // Terminates every transaction of a snapshot taken under the read lock; Terminate runs
  // without the lock, since it ends in the owner's callback that drops the entry.
  void terminateAll() {
    for (const auto& tx : snapshot()) tx->Terminate();
  }

 private:
  mutable base::RWMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<T>> items_;
};

}  // namespace lumek::sip

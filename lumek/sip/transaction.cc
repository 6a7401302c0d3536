#include "lumek/sip/transaction.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "base/async/spawn.h"
#include "base/fmt.h"

namespace lumek::sip {

// ---- Timer settings ----

void TimerSetting::Set(Duration d) {
  ns_.store(d.count(), std::memory_order_relaxed);
  if (onSet_) onSet_();
}

namespace tx_internal {
void recomputeDerivedTimers() {
  Duration t1 = T1.Get(), t4 = T4.Get();
  Timer_E.Set(t1);
  Timer_F.Set(64 * t1);
  Timer_G.Set(t1);
  Timer_H.Set(64 * t1);
  Timer_J.Set(64 * t1);
  Timer_L.Set(64 * t1);
  Timer_M.Set(64 * t1);
  Timer_I.Set(t4);
  Timer_K.Set(t4);
}
}  // namespace tx_internal

// ---- Inputs ----

std::string_view fsmString(FsmInput in) {
  switch (in) {
    case fsm_input_none:
      return "none";
    case server_input_request:
      return "server_input_request";
    case server_input_ack:
      return "server_input_ack";
    case server_input_cancel:
      return "server_input_cancel";
    case server_input_user_1xx:
      return "server_input_user_1xx";
    case server_input_user_2xx:
      return "server_input_user_2xx";
    case server_input_user_300_plus:
      return "server_input_user_300_plus";
    case server_input_timer_g:
      return "server_input_timer_g";
    case server_input_timer_h:
      return "server_input_timer_h";
    case server_input_timer_i:
      return "server_input_timer_i";
    case server_input_timer_j:
      return "server_input_timer_j";
    case server_input_timer_l:
      return "server_input_timer_l";
    case server_input_transport_err:
      return "server_input_transport_err";
    case server_input_delete:
      return "server_input_delete";
    case client_input_1xx:
      return "client_input_1xx";
    case client_input_2xx:
      return "client_input_2xx";
    case client_input_300_plus:
      return "client_input_300_plus";
    case client_input_timer_a:
      return "client_input_timer_a";
    case client_input_timer_b:
      return "client_input_timer_b";
    case client_input_timer_d:
      return "client_input_timer_d";
    case client_input_timer_m:
      return "client_input_timer_m";
    case client_input_transport_err:
      return "client_input_transport_err";
    case client_input_delete:
      return "client_input_delete";
    case client_input_ack_again:
      return "client_input_ack_again";
  }
  return "unknown transaction state";
}

base::Error wrapTransportError(const base::Error& err) {
  return base::Errorf("%s. %w", err.Text(), ErrTransactionTransportError);
}

// ---- Keys ----

namespace {

constexpr std::string_view kMagicCookie = "z9hG4bK";

// The branch when it is an RFC 3261 one (the cookie and at least one more character).
bool rfc3261Branch(const ViaHeader& via, std::string_view& branch) {
  auto [b, ok] = via.Params.Get("branch");
  if (!ok || b.size() <= kMagicCookie.size() || !b.starts_with(kMagicCookie)) return false;
  branch = b;
  return true;
}

std::string keyMethod(const CSeqHeader& cseq, std::string_view method) {
  if (!method.empty()) return std::string(method);
  if (cseq.MethodName == ACK) return INVITE;
  return cseq.MethodName;
}

}  // namespace

base::Result<std::string> makeServerTxKey(const Message& msg, std::string_view method) {
  const ViaHeader* via = msg.Via();
  if (!via) {
    return base::Unexpected(
        base::Errorf("'Via' header not found or empty in message '%s'", msg.Short()));
  }
  const CSeqHeader* cseq = msg.CSeq();
  if (!cseq) {
    return base::Unexpected(base::Errorf("'CSeq' header not found in message '%s'", msg.Short()));
  }
  std::string m = keyMethod(*cseq, method);
  std::string_view branch;
  std::string key;
  if (rfc3261Branch(*via, branch)) {
    int port = via->Port > 0 ? via->Port : DefaultPort(via->Transport);
    key.reserve(branch.size() + via->Host.size() + m.size() + 16);
    key.append(branch).append("__").append(via->Host).append("__");
    key.append(std::to_string(port)).append("__").append(m);
    return key;
  }
  const FromHeader* from = msg.From();
  if (!from) {
    return base::Unexpected(base::Errorf("'From' header not found in message '%s'", msg.Short()));
  }
  auto [tag, ok] = from->Params.Get("tag");
  if (!ok) {
    return base::Unexpected(
        base::Errorf("'tag' param not found in 'From' header of message '%s'", msg.Short()));
  }
  const CallIDHeader* callID = msg.CallID();
  if (!callID) {
    return base::Unexpected(
        base::Errorf("'Call-ID' header not found in message '%s'", msg.Short()));
  }
  key.append(tag).append("__");
  callID->StringWrite(key);
  key.append("__").append(m).append("__").append(std::to_string(cseq->SeqNo)).append("__");
  via->StringWrite(key);
  key.append("__");
  return key;
}

base::Result<std::string> makeClientTxKey(const Message& msg, std::string_view method) {
  const CSeqHeader* cseq = msg.CSeq();
  if (!cseq) {
    return base::Unexpected(base::Errorf("'CSeq' header not found in message '%s'", msg.Short()));
  }
  std::string m = keyMethod(*cseq, method);
  const ViaHeader* via = msg.Via();
  if (!via) {
    return base::Unexpected(
        base::Errorf("'Via' header not found or empty in message '%s'", msg.Short()));
  }
  std::string_view branch;
  if (!rfc3261Branch(*via, branch)) {
    return base::Unexpected(
        base::Errorf("'branch' not found or empty in 'Via' header of message '%s'", msg.Short()));
  }
  std::string key;
  key.reserve(branch.size() + 2 + m.size());
  key.append(branch).append("__").append(m);
  return key;
}

// ---- Tasks and timers ----

void spawnTx(const TxEnv& env, boost::asio::awaitable<void> task) {
  // A fresh strand for each task, also when the executor given is a strand.
  if (env.scope) {
    env.scope->Spawn(base::NewStrand(env.ex), std::move(task));
  } else {
    base::Spawn(base::NewStrand(env.ex), std::move(task));
  }
}

namespace tx_internal {

// One armed timer: linked into the slot of its due tick while armed.
struct WheelEntry {
  WheelEntry* prev = nullptr;
  WheelEntry* next = nullptr;
  bool linked = false;
  int64_t due = 0;  // the tick at which it fires
  uint64_t arm = 0;
  TxTimer::Fire fire;
};

namespace {

// The timer wheel: kSlots slots of one tick each; an entry due more than a turn ahead waits
// in its slot until its own turn comes. One thread advances it. A turn (65.5 s) is longer
// than RFC 3261's 32 s timers (64*T1), so the retained transactions' timers never wait a
// turn: with 16,384 slots (16.4 s) each slot's visit walked past the entries due a turn later,
// about 1.6 % of a UDP relay's CPU at 2,000 calls/s (128,000 live timers).
class TimerWheel {
 public:
  static TimerWheel& get() {
    static auto* w = new TimerWheel();  // lives as long as the process
    return *w;
  }

  void schedule(WheelEntry* e, Duration d, TxTimer::Fire fire, uint64_t arm) {
    auto due = std::chrono::steady_clock::now() + d;
    // Never early: the tick that starts at or after the due time.
    int64_t tick =
        (std::chrono::duration_cast<Duration>(due.time_since_epoch()).count() + kTick.count() - 1) /
        kTick.count();
    // A long timer goes to the next slot of a coarser grid, so that the wheel's thread wakes
    // once for the many due near each other.
    if (d >= kCoarseFrom) tick = (tick + kCoarse - 1) / kCoarse * kCoarse;
    bool wake;
    {
      base::MutexLock lk(mu_);
      unlinkLocked(e);
      e->due = tick;
      e->arm = arm;
      e->fire = std::move(fire);
      linkLocked(e);
      wake = tick < nextWake_;
      if (wake) nextWake_ = tick;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    if (wake) cv_.NotifyOne();
  }

  void cancel(WheelEntry* e) {
    TxTimer::Fire dropped;  // destroyed after the lock is released
    base::MutexLock lk(mu_);
    unlinkLocked(e);
    dropped = std::move(e->fire);
    e->fire = nullptr;
  }

 private:
  static constexpr Duration kTick = std::chrono::milliseconds(1);
  // Timers of kCoarseFrom or longer (past the default T2: Timers B, D, F, H, I, J, K, L, M,
  // none a retransmission) fire on a grid of kCoarse ticks, up to 31 ms later than their
  // due time (under 1 % of the shortest, T4's 5 s). At 2,000 relayed calls/s nearly every
  // firing is one of them (four per call); on one-tick slots the wheel's thread woke about
  // 590 times a second for them, and about 250 times on a 4 ms grid.
  static constexpr Duration kCoarseFrom = std::chrono::milliseconds(4001);
  static constexpr int64_t kCoarse = 32;
  static constexpr int64_t kSlots = 65536;
  static constexpr int64_t kNever = INT64_MAX;

  TimerWheel() : slots_(kSlots), occupied_(kSlots / 64) {
    now_ = tickOf(std::chrono::steady_clock::now());
  }

  static int64_t tickOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count() / kTick.count();
  }

  void linkLocked(WheelEntry* e) REQUIRES(mu_) {
    if (count_ == 0) now_ = std::max(now_, tickOf(std::chrono::steady_clock::now()) - 1);
    if (e->due <= now_) e->due = now_ + 1;  // its slot is the next one run
    const size_t slot = size_t(e->due % kSlots);
    WheelEntry*& head = slots_[slot];
    e->prev = nullptr;
    e->next = head;
    if (head) head->prev = e;
    head = e;
    occupied_[slot / 64] |= uint64_t(1) << (slot % 64);
    e->linked = true;
    ++count_;
  }
  void unlinkLocked(WheelEntry* e) REQUIRES(mu_) {
    if (!e->linked) return;
    if (e->prev) {
      e->prev->next = e->next;
    } else {
      const size_t slot = size_t(e->due % kSlots);
      slots_[slot] = e->next;
      if (!e->next) occupied_[slot / 64] &= ~(uint64_t(1) << (slot % 64));
    }
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
    e->linked = false;
    --count_;
  }

  // The first tick in [from, to] whose slot holds an entry, else to + 1: found 64 slots at a
  // time in the bitmap of the slots that hold one, not slot by slot (the wheel's thread looks
  // a second ahead on every wake).
  int64_t firstOccupiedLocked(int64_t from, int64_t to) const REQUIRES(mu_) {
    for (int64_t t = from; t <= to;) {
      const size_t slot = size_t(t % kSlots);
      // A word's slots are consecutive ticks: kSlots is a multiple of 64.
      if (uint64_t word = occupied_[slot / 64] >> (slot % 64)) {
        const int64_t hit = t + std::countr_zero(word);
        return hit <= to ? hit : to + 1;
      }
      t += int64_t(64 - slot % 64);
    }
    return to + 1;
  }

  // The first tick after now_ whose slot holds an entry, looking a bounded way ahead.
  int64_t nextOccupiedLocked() const REQUIRES(mu_) {
    if (count_ == 0) return kNever;
    return std::min(firstOccupiedLocked(now_ + 1, now_ + 1000), now_ + 1000);
  }

  void run() {
    std::vector<std::pair<TxTimer::Fire, uint64_t>> due;
    base::MutexLock lk(mu_);
    for (;;) {
      int64_t target = nextOccupiedLocked();
      nextWake_ = target;
      if (target == kNever) {
        cv_.Wait(lk, [&]() REQUIRES(mu_) { return nextWake_ != kNever; });
        continue;
      }
      auto at = std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(target * kTick));
      if (std::chrono::steady_clock::now() < at) {
        cv_.WaitUntil(lk, at, [&]() REQUIRES(mu_) { return nextWake_ < target; });
      }
      int64_t nowTick = tickOf(std::chrono::steady_clock::now());
      if (nowTick - now_ > kSlots) now_ = nowTick - kSlots;  // one turn visits every slot
      // Each slot from now_ + 1 to nowTick is run in turn; the empty ones are skipped.
      for (int64_t t; (t = firstOccupiedLocked(now_ + 1, nowTick)) <= nowTick; now_ = t) {
        for (WheelEntry* e = slots_[size_t(t % kSlots)]; e;) {
          WheelEntry* next = e->next;
          if (e->due <= nowTick) {
            unlinkLocked(e);
            due.emplace_back(std::move(e->fire), e->arm);
            e->fire = nullptr;
          }
          e = next;
        }
      }
      now_ = std::max(now_, nowTick);
      if (due.empty()) continue;
      lk.Unlock();
      for (auto& [fire, arm] : due) {
        try {
          if (fire) fire(arm);
        } catch (...) {
          base::LogEscapedException(std::current_exception(), "transaction timer");
        }
      }
      due.clear();
      lk.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  // The entries linked here (their links, due ticks and fires) are under mu_ as well.
  std::vector<WheelEntry*> slots_ GUARDED_BY(mu_);
  // Bit s is set while slots_[s] holds an entry.
  std::vector<uint64_t> occupied_ GUARDED_BY(mu_);
  int64_t now_ GUARDED_BY(mu_) = 0;  // the last tick whose slot was run
  int64_t nextWake_ GUARDED_BY(mu_) = kNever;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::thread thread_ GUARDED_BY(mu_);
};

std::atomic<uint64_t> nextArm{1};

}  // namespace
}  // namespace tx_internal

// The wheel entry is made on the first Start: most of a transaction's timers never start (a
// non-INVITE server transaction runs only Timer J of its six), and an entry kept for each cost
// six allocations per transaction, and 360 bytes of the 2,332 that a completed non-INVITE
// server transaction kept (bench/lumek_tx_memory.sh: now 1,974).
TxTimer::TxTimer() = default;

TxTimer::~TxTimer() { Stop(); }

void TxTimer::Start(Duration d, Fire fire) {
  if (!e_) e_ = std::make_unique<tx_internal::WheelEntry>();
  id_ = tx_internal::nextArm.fetch_add(1, std::memory_order_relaxed);
  tx_internal::TimerWheel::get().schedule(e_.get(), d, std::move(fire), id_);
}

void TxTimer::Stop() {
  if (!id_) return;
  id_ = 0;
  tx_internal::TimerWheel::get().cancel(e_.get());
}

// ---- BaseTx ----

BaseTx::BaseTx(std::string key, std::shared_ptr<Request> origin, ConnRef conn, TxEnv env)
    : key_(std::move(key)),
      origin_(std::move(origin)),
      conn_(std::move(conn)),
      env_(std::move(env)) {}

bool BaseTx::OnTerminate(FnTxTerminate fn) {
  base::MutexLock lk(mu_);
  if (done_.IsSet()) return false;
  // A relayed transaction gathers two or three: one allocation for them, not one per growth.
  if (onTerminate_.empty()) onTerminate_.reserve(4);
  onTerminate_.push_back(std::move(fn));
  return true;
}

bool BaseTx::closeLocked(std::vector<FnTxTerminate>& cbs) {
  if (closed_) return false;
  closed_ = true;
  done_.Set();
  cbs = std::move(onTerminate_);
  onTerminate_.clear();
  return true;
}

void BaseTx::finishDelete(std::vector<FnTxTerminate>& cbs, const base::Error& err) {
  for (auto& cb : cbs) {
    if (cb) cb(key_, err);
  }
  if (conn_) {
    if (base::Error e = conn_.Drop().err) {
      log_.Info("Closing connection returned error",
                {base::log::Err("error", e), base::log::String("tx", key_)});
    }
  }
}

}  // namespace lumek::sip

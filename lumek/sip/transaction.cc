#include "lumek/sip/transaction.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/await.h"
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

std::string_view fsmString(fsmInput in) {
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

void spawnTx(const txEnv& env, boost::asio::awaitable<void> task) {
  // A fresh strand for each task, also when the executor given is a strand.
  if (env.scope) {
    env.scope->Spawn(base::NewStrand(env.ex), std::move(task));
  } else {
    base::Spawn(base::NewStrand(env.ex), std::move(task));
  }
}

namespace {

std::atomic<uint64_t> nextArm{1};

boost::asio::awaitable<void> runTimer(base::Context ctx, Duration d, txTimer::Fire fire,
                                      uint64_t arm) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await base::Await(ctx, t.async_wait(boost::asio::deferred));
  if (ec || ctx.Err()) co_return;
  co_await fire(arm);
}

}  // namespace

void txTimer::Start(const txEnv& env, Duration d, Fire fire) {
  Stop();
  auto [ctx, cancel] = base::WithCancel(env.scope ? env.scope->ctx() : base::Context());
  cancel_ = std::move(cancel);
  id_ = nextArm.fetch_add(1, std::memory_order_relaxed);
  spawnTx(env, runTimer(std::move(ctx), d, std::move(fire), id_));
}

void txTimer::Stop() {
  if (!id_) return;
  id_ = 0;
  cancel_();
  cancel_ = base::CancelFunc();
}

// ---- baseTx ----

baseTx::baseTx(std::string key, std::shared_ptr<Request> origin, ConnectionPtr conn, txEnv env)
    : key_(std::move(key)),
      origin_(std::move(origin)),
      conn_(std::move(conn)),
      env_(std::move(env)) {}

bool baseTx::OnTerminate(FnTxTerminate fn) {
  std::lock_guard lk(mu_);
  if (done_.IsSet()) return false;
  onTerminate_.push_back(std::move(fn));
  return true;
}

bool baseTx::closeLocked(std::vector<FnTxTerminate>& cbs) {
  if (closed_) return false;
  closed_ = true;
  done_.Set();
  cbs = std::move(onTerminate_);
  onTerminate_.clear();
  return true;
}

void baseTx::finishDelete(std::vector<FnTxTerminate>& cbs, const base::Error& err) {
  for (auto& cb : cbs) {
    if (cb) cb(key_, err);
  }
  if (conn_) {
    if (base::Error e = conn_->TryClose().err) {
      log_.Info("Closing connection returned error",
                {base::log::Err("error", e), base::log::String("tx", key_)});
    }
  }
}

}  // namespace lumek::sip

// A PBX INVITE for a user with several devices rings all of them: each device gets a leg, an
// in-memory server transaction on which the one-device call handling runs unchanged, and the
// fork's task merges what the legs answer into the PBX's one transaction. Each leg has a lock
// of its own, taken for its own fields only.

#include "zuv/router/fork.h"

#include "base/assert.h"
#include "base/async/panic.h"
#include "lumek/sip/header.h"
#include "lumek/sip/transaction.h"
#include "zuv/router/relay.h"
#include "zuv/router/router.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace {

namespace lg = base::log;

}  // namespace

// ---- the leg ----

LegTx::LegTx(std::shared_ptr<ForkCall> f, model::Binding b) : f_(std::move(f)), b_(std::move(b)) {}

base::Error LegTx::Err() const {
  base::MutexLock lk(mu_);
  return err_;
}

// A refused callback never runs, so after false the caller has to look at Err or lastCancel
// itself.
bool LegTx::OnCancel(sip::FnTxCancel fn) {
  base::MutexLock lk(mu_);
  if (closed_ || cancelReq_) return false;
  onCancel_.push_back(std::move(fn));
  return true;
}

// Waits until the fork's task has taken the answer and replied. Called from that task it would
// wait for itself, as serve takes one message at a time.
boost::asio::awaitable<base::Error> LegTx::Respond(std::shared_ptr<sip::Response> res) {
  return f_->ask(shared_from_this(), std::move(res));
}

void LegTx::Terminate() { end(sip::ErrTransactionTerminated); }

std::shared_ptr<sip::Request> LegTx::lastCancel() const {
  base::MutexLock lk(mu_);
  return cancelReq_;
}

std::optional<std::vector<sip::FnTxCancel>> LegTx::markCancelled(
    std::shared_ptr<sip::Request> cancel) {
  base::MutexLock lk(mu_);
  // The first CANCEL wins. The callbacks are handed out instead of run, so none of them runs under
  // mu_ and a callback may ask this leg for lastCancel or Err.
  if (closed_ || cancelReq_) return std::nullopt;
  std::vector<sip::FnTxCancel> cbs = std::move(onCancel_);
  onCancel_.clear();
  cancelReq_ = std::move(cancel);
  err_ = sip::ErrTransactionCanceled;
  decided_.set();
  return cbs;
}

void LegTx::replaceCancel(std::shared_ptr<sip::Request> cancel) {
  base::MutexLock lk(mu_);
  cancelReq_ = std::move(cancel);
}

bool LegTx::markFinal() {
  base::MutexLock lk(mu_);
  bool was = final_;
  final_ = true;
  return !was;
}

bool LegTx::endedOrFinal() const {
  base::MutexLock lk(mu_);
  return closed_ || final_;
}

void LegTx::end(const base::Error& err) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // A cancelled leg already has ErrTransactionCanceled here and keeps it. The closed_ test above
    // lets one LegEnded per leg through, which the room of the inbox counts on.
    if (!err_) err_ = err;
  }
  decided_.set();
  done_.Set();
  (void)f_->post(LegEnded{});
}

// ---- the fork ----

ForkCall::ForkCall(CallRouter& r, std::shared_ptr<sip::Request> req,
                   std::shared_ptr<sip::ServerTransaction> tx, lg::Logger log, std::string ownTag,
                   size_t legs)
    : r(r),
      req(std::move(req)),
      tx(std::move(tx)),
      log(std::move(log)),
      ownTag(std::move(ownTag)),
      inbox_(2 * legs + 2) {}

bool ForkCall::post(ForkMsg m) {
  base::Error err = inbox_.TrySend(std::move(m));
  // Two legs give 2 * 2 + 2 = 6 slots for two answers, two ends and one CANCEL, so a full inbox
  // means that this count no longer holds. A closed inbox is the ordinary false.
  ZUV_ASSERT(!base::Is(err, base::ErrWouldBlock));
  return !err;
}

boost::asio::awaitable<base::Error> ForkCall::ask(std::shared_ptr<LegTx> leg,
                                                  std::shared_ptr<sip::Response> res) {
  // Room for one lets take leave the reply without waiting, even before the asker has begun to
  // receive.
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  if (co_await inbox_.Send(base::Context(), LegAnswer{std::move(leg), std::move(res), reply})) {
    co_return sip::ErrTransactionTerminated;
  }
  auto got = co_await reply->Receive(base::Context());
  co_return got ? *got : sip::ErrTransactionTerminated;
}

bool ForkCall::allEnded() const {
  for (const auto& l : legs) {
    if (!l->Done().IsSet()) return false;
  }
  return true;
}

boost::asio::awaitable<void> ForkCall::serve() {
  while (!allEnded()) {
    auto m = co_await inbox_.Receive(base::Context());
    if (!m) break;
    co_await take(*m);
  }
  // Closing comes first so that nothing can slip in after the last TryReceive. An answer accepted
  // earlier still has a caller waiting in ask, and taking it here is what gets that caller its
  // reply.
  inbox_.Close();
  for (auto m = inbox_.TryReceive(); m; m = inbox_.TryReceive()) co_await take(*m);
}

boost::asio::awaitable<void> ForkCall::take(ForkMsg& m) {
  if (auto* c = std::get_if<ForkCancelled>(&m)) {
    pbxCancel(std::move(c->cancel));
    co_return;
  }
  auto* a = std::get_if<LegAnswer>(&m);
  // LegEnded has done its work by waking serve, which then looks at allEnded again.
  if (!a) co_return;
  base::Error err = sip::ErrTransactionTerminated;
  std::exception_ptr failed;
  try {
    err = co_await respond(a->leg, std::move(a->res));
  } catch (...) {
    // Kept until the reply is out: a throw straight from here would leave the leg's caller waiting
    // in ask.
    failed = std::current_exception();
  }
  (void)a->reply->TrySend(err);
  if (failed) r.taskFailed(failed);
}

std::shared_ptr<sip::Request> ForkCall::cancelRequest() const {
  auto c = sip::NewRequest(sip::CANCEL, req->Recipient);
  for (std::string_view name : {"Via", "From", "To", "Call-ID", "Max-Forwards"}) {
    for (const auto& h : req->GetHeaders(name)) c->AppendHeader(sip::HeaderClone(h));
  }
  // A CANCEL carries the number of its INVITE under its own method: 3 INVITE gives 3 CANCEL. The
  // Via copied above keeps the branch, by which the two are matched.
  uint32_t seq = req->CSeq() ? req->CSeq()->SeqNo : 0;
  c->AppendHeader(std::make_shared<sip::CSeqHeader>(seq, sip::CANCEL));
  c->SetTransport(req->Transport());
  c->SetSource(req->Source());
  return c;
}

std::shared_ptr<sip::Request> ForkCall::answeredElsewhereCancel() const {
  auto c = cancelRequest();
  c->AppendHeader(reasonHeader(200, "Call completed elsewhere"));
  return c;
}

std::vector<ForkCall::Cancelling> ForkCall::markCancelled(
    const std::vector<std::shared_ptr<LegTx>>& which,
    const std::function<std::shared_ptr<sip::Request>()>& cancel) {
  std::vector<Cancelling> out;
  for (const auto& l : which) {
    if (auto cbs = l->markCancelled(cancel())) out.push_back({l, std::move(*cbs)});
  }
  return out;
}

void ForkCall::runCancels(std::vector<Cancelling> marked) {
  for (auto& m : marked) {
    // Each leg's callbacks run in a task of their own, outside the fork's. The leg arrives as a
    // parameter, not a capture, because the lambda object is gone before the coroutine may have
    // finished.
    r.spawn([](Cancelling m) -> boost::asio::awaitable<void> {
      auto c = m.leg->lastCancel();
      for (auto& cb : m.callbacks) cb(c);
      m.leg->end(sip::ErrTransactionCanceled);
      co_return;
    }(std::move(m)));
  }
}

// Tells whether a provisional goes on to the PBX. A 100 passes once, and so does a response with
// the fork's own tag, whatever its code: after an own-tagged 180, an own-tagged 183 is held back.
// Other To tags pass every time. For one held back, respond still reports success to the leg.
bool ForkCall::provisional(const sip::Response& res) {
  if (res.StatusCode == 100) {
    if (trying) return false;
    trying = true;
    return true;
  }
  if (toTag(res) != ownTag) return true;
  if (ringing) return false;
  ringing = true;
  return true;
}

boost::asio::awaitable<base::Error> ForkCall::respond(std::shared_ptr<LegTx> leg,
                                                      std::shared_ptr<sip::Response> res) {
  if (answered) co_return sip::ErrTransactionTerminated;
  if (res->StatusCode >= 200) co_return co_await final(leg, std::move(res));
  if (!provisional(*res)) co_return base::Error();
  co_return co_await tx->Respond(std::move(res));
}

std::vector<std::shared_ptr<LegTx>> ForkCall::others(const std::shared_ptr<LegTx>& leg) const {
  std::vector<std::shared_ptr<LegTx>> out;
  for (const auto& l : legs) {
    if (l != leg) out.push_back(l);
  }
  return out;
}

boost::asio::awaitable<base::Error> ForkCall::final(std::shared_ptr<LegTx> leg,
                                                    std::shared_ptr<sip::Response> res) {
  if (leg->markFinal()) --pending;
  if (res->IsSuccess()) {
    answered = true;
    // Marked before the send, run after it: the other legs see decided at once, while their
    // callbacks wait until the outcome settles which CANCEL they get.
    auto marked = markCancelled(others(leg), [this] { return answeredElsewhereCancel(); });
    base::Error err = co_await tx->Respond(std::move(res));
    // The PBX was not answered after all: the other apps are cancelled without the Reason.
    if (err) {
      for (auto& m : marked) m.leg->replaceCancel(cancelRequest());
    }
    runCancels(std::move(marked));
    leg->end(sip::ErrTransactionTerminated);
    co_return err;
  }
  if (res->StatusCode >= 600) {
    answered = true;
    best = res;
    auto marked = markCancelled(others(leg), [this] { return cancelRequest(); });
    // This need not wait for the send: the CANCEL is the same whether it succeeds or not.
    runCancels(std::move(marked));
    base::Error err = co_await tx->Respond(std::move(res));
    leg->end(sip::ErrTransactionTerminated);
    co_return err;
  }
  best = betterFinal(best, std::move(res));
  // With two legs, a 486 takes pending from 2 to 1 and is only kept in best; its leg sees success
  // and is not ended here. The second final brings pending to 0 and sends the better one.
  if (pending > 0) co_return base::Error();
  answered = true;
  base::Error err = co_await tx->Respond(best);
  end();
  co_return err;
}

void ForkCall::pbxCancel(std::shared_ptr<sip::Request> cancel) {
  runCancels(markCancelled(legs, [&] { return cancel; }));
}

void ForkCall::end() {
  for (auto& l : legs) l->end(sip::ErrTransactionTerminated);
}

boost::asio::awaitable<void> ForkCall::legOver(std::shared_ptr<LegTx> leg) {
  if (!leg->endedOrFinal()) {
    // The 500 goes through ask like any other answer, so a better final of another leg can still
    // win.
    auto res = sipcore::Response{500, "Server Internal Error"}.ToTagged(*req, ownTag);
    (void)co_await ask(leg, std::move(res));
  }
  leg->end(sip::ErrTransactionTerminated);
}

// ---- starting ----

boost::asio::awaitable<bool> Router::newFork(std::shared_ptr<sip::Request> req,
                                             std::shared_ptr<sip::Request> fwd,
                                             std::shared_ptr<sip::ServerTransaction> tx,
                                             lg::Logger log, std::vector<model::Binding> bs) {
  auto f = std::make_shared<ForkCall>(*this, req, tx, log, core_->NewTag(), bs.size());
  f->pending = static_cast<int>(bs.size());
  for (auto& b : bs) f->legs.push_back(std::make_shared<LegTx>(f, std::move(b)));
  // The fork holds tx, so a callback kept in tx that held the fork could keep both alive.
  std::weak_ptr<ForkCall> wf = f;
  // Runs inside the transaction's step: posts, nothing more. A fork that has ended has no
  // leg left to cancel.
  bool watching = tx->OnCancel([wf](const std::shared_ptr<sip::Request>& cancel) {
    if (auto f = wf.lock()) (void)f->post(ForkCancelled{cancel});
  });
  if (!watching) {
    // Legs and fork hold each other; without this the fork would never be freed.
    f->legs.clear();
    co_return false;
  }
  log.Info("ringing every device of the user",
           {lg::Int("devices", static_cast<int64_t>(bs.size()))});
  for (const auto& leg : f->legs) {
    spawn([](std::shared_ptr<Router> self, std::shared_ptr<ForkCall> f, std::shared_ptr<LegTx> leg,
             std::shared_ptr<sip::Request> req, std::shared_ptr<sip::Request> fwd,
             lg::Logger log) -> boost::asio::awaitable<void> {
      std::exception_ptr failed;
      try {
        co_await self->runLeg(req, fwd, leg, log, leg->binding(), f->ownTag);
      } catch (...) {
        // C++ allows no co_await in a handler, so the failure waits until legOver has run. Without
        // legOver the leg could stay open and serve would not return.
        failed = std::current_exception();
      }
      // Every way out of the leg's handling ends the leg, an escaped failure included.
      co_await f->legOver(leg);
      if (failed) std::rethrow_exception(failed);
    }(shared_from_this(), f, leg, req, fwd, log));
  }
  co_await f->serve();
  // The legs refer to the fork; it ends with them.
  f->legs.clear();
  co_return true;
}

}  // namespace zuv::router

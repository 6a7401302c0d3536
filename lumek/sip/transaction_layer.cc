/*
 * Routes each received SIP message to its transaction and creates the transactions that do not
 * exist yet. A request passes the header checks, the CANCEL lookup, the server store, the screen
 * and the cap on live transactions, in that order, before a server transaction is filed and the
 * request handler is called. If its connection is not pooled, a task does the filing instead,
 * holding a lock on the key so that copies of the request wait for it. Client transactions
 * likewise try the pool first and wait for a connection only when they must. A terminate callback
 * takes each filed transaction out of its store again.
 */
#include "lumek/sip/transaction_layer.h"

#include <optional>

#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/log/limit.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// Returns nullopt, so startHandler spawns no task; no response is made here, and the server
// transaction stays filed until it terminates.
std::optional<asio::awaitable<void>> defaultRequestHandler(std::shared_ptr<Request> req,
                                                           std::shared_ptr<ServerTx>) {
  log::Default().Info(
      "Unhandled sip request. OnRequest handler not added",
      {log::String("caller", "transactionLayer"), log::String("msg", req->Short())});
  return std::nullopt;
}

asio::awaitable<void> defaultUnhandledRespHandler(std::shared_ptr<Response> res) {
  log::Default().Info(
      "TransactionLayer: Unhandled sip response. Possible retransmissions. Set "
      "UnhandledResponseHandler",
      {log::String("caller", "transactionLayer"), log::String("msg", res->Short())});
  co_return;
}

// Lines that a peer's messages cause (a request that cannot be handled, a response without a
// transaction key) are bounded per kind: a flood of them writes a few lines a second, each
// telling how many were left out.
log::LineLimit requestFailures(5, std::chrono::seconds(1));
// One budget for two cases: messages that are neither request nor response, and responses without
// a key. It has namespace scope, so all layers in the process draw on the same five lines a
// second.
log::LineLimit responseFailures(5, std::chrono::seconds(1));

void requestFailed(const log::Logger& l, const base::Error& err, const Request& req) {
  // A negative n means that this line must be left out; otherwise n goes into the line as the
  // suppressed count.
  if (auto n = requestFailures.Take(); n >= 0) {
    l.Error("Server tx failed to handle request",
            {log::Err("error", err), log::String("req", req.StartLine()), log::Suppressed(n)});
  }
}

}  // namespace

TransactionLayerOption WithTransactionLayerLogger(base::log::Logger l) {
  return [l = std::move(l)](TransactionLayer& tl) {
    if (l.handler()) tl.log = l.With({log::String("caller", "TransactionLayer")});
  };
}

TransactionLayerOption WithTransactionLayerUnhandledResponseHandler(UnhandledResponseHandler h) {
  // The lambda is not mutable, so h is copied out of it, and one option object can be applied to
  // several layers.
  return [h = std::move(h)](TransactionLayer& tl) { tl.unRespHandler_ = h; };
}

TransactionLayerOption WithTransactionLayerScreen(RequestScreen s) {
  return [s = std::move(s)](TransactionLayer& tl) { tl.screen_ = s; };
}

TransactionLayer::TransactionLayer(std::shared_ptr<TransportLayer> tpl, base::Executor ex)
    : log(log::Default().With({log::String("caller", "TransactionLayer")})),
      tpl_(std::move(tpl)),
      ex_(std::move(ex)),
      reqHandler_(defaultRequestHandler),
      unRespHandler_(defaultUnhandledRespHandler),
      scope_(std::make_shared<base::TaskScope>()) {}

// env() hands scope_ to the transactions, so the scope can outlive the layer and has to be closed
// explicitly.
TransactionLayer::~TransactionLayer() { scope_->Close(); }

std::shared_ptr<TransactionLayer> NewTransactionLayer(std::shared_ptr<TransportLayer> tpl,
                                                      base::Executor ex,
                                                      std::vector<TransactionLayerOption> options) {
  auto tl = std::make_shared<TransactionLayer>(tpl, std::move(ex));
  // Options run before the callbacks are registered: the handlers and the screen are plain members
  // read without a lock, so they must be in place before the first message can arrive.
  for (auto& opt : options) opt(*tl);
  // The layer owns the transport through tpl_, and the transport keeps these callbacks. A shared
  // pointer in them would close a cycle, and neither object would ever be freed.
  std::weak_ptr<TransactionLayer> w = tl;
  tpl->OnMessage([w](std::shared_ptr<Message> msg) {
    if (auto l = w.lock()) l->handleMessage(std::move(msg));
  });
  auto onClose = [w](const Connection& c) {
    if (auto l = w.lock()) l->OnConnectionClose(c);
  };
  tpl->tcp().onConnClose = onClose;
  tpl->tls().onConnClose = onClose;
  tpl->ws().onConnClose = onClose;
  tpl->wss().onConnClose = onClose;
  return tl;
}

// Wraps h so that the optional always holds its awaitable: with this kind of handler, startHandler
// spawns a task for every new request, even for one that never waits.
void TransactionLayer::OnRequest(TransactionRequestHandler h) {
  reqHandler_ = [h = std::move(h)](std::shared_ptr<sip::Request> req,
                                   std::shared_ptr<ServerTx> tx) {
    return std::optional<asio::awaitable<void>>(h(std::move(req), std::move(tx)));
  };
}

void TransactionLayer::OnRequestNow(TransactionRequestHandlerNow h) { reqHandler_ = std::move(h); }

// ---- Received messages ----

void TransactionLayer::handleMessage(std::shared_ptr<Message> msg) {
  if (auto req = AsRequest(msg)) {
    // The error serves only the log. Any stateless answer to the peer has been tried by then
    // inside handleRequest.
    if (base::Error err = handleRequest(req)) requestFailed(log, err, *req);
  } else if (auto res = AsResponse(msg)) {
    handleResponse(std::move(res));
  } else if (auto n = responseFailures.Take(); n >= 0) {
    log.Error("unsupported message, skip it",
              {log::String("msg", messageShortString(msg.get())), log::Suppressed(n)});
  }
}

namespace {

// What RFC 3261 8.2 refuses before any transaction: 0 when the request may go on.
struct Refusal {
  int code = 0;
  const char* why = nullptr;
};

// The first failed check decides. The version comes first, so a request of another version gets
// 505 even when its headers are missing too.
Refusal checkRequest(const Request& req) {
  if (req.SipVersion != "SIP/2.0") return {505, "unsupported SIP version"};
  if (!req.Via()) return {400, "missing or malformed Via"};
  if (!req.From()) return {400, "missing or malformed From"};
  if (!req.To()) return {400, "missing or malformed To"};
  if (!req.CallID()) return {400, "missing Call-ID"};
  const CSeqHeader* cseq = req.CSeq();
  if (!cseq) return {400, "missing or malformed CSeq"};
  // For example, an INVITE that carries "CSeq: 1 BYE" is refused with 400.
  if (cseq->MethodName != req.Method) return {400, "CSeq method differs from the method"};
  // A null MaxForwards() beside a raw header means that the value did not parse. A request without
  // the header passes.
  if (!req.MaxForwards() && req.GetHeader("Max-Forwards")) {
    return {400, "malformed Max-Forwards"};
  }
  return {};
}

}  // namespace

// An empty result means that the request was dealt with, which includes being screened out,
// refused at the cap or left to createSlow. That task logs its own failures.
base::Error TransactionLayer::handleRequest(std::shared_ptr<sip::Request> req) {
  if (Refusal r = checkRequest(*req); r.code) {
    if (req->Method != ACK) {  // an ACK is never answered
      rejectRequest(req, r.code, r.code == 505 ? "Version Not Supported" : "Bad Request",
                    base::Error::New(r.why));
    }
    return base::Errorf("malformed request: %s", r.why);
  }
  if (req->Method == CANCEL) {
    // The key is built as if the method were INVITE, so the lookup finds the transaction that this
    // CANCEL is meant for.
    auto key = makeServerTxKey(*req, INVITE);
    if (!key) {
      rejectMalformedRequest(req, key.error());
      return base::Errorf("make key failed: %w", key.error());
    }
    if (auto tx = serverTransactions_.get(*key)) {
      // The 200 goes straight over the INVITE's connection, before the transaction steps and sends
      // its own final response. No transaction is made for the CANCEL, so a copy of it gets
      // another 200 here while the INVITE is still stored.
      auto res = NewResponseFromRequest(*req, 200, "OK", std::nullopt);
      if (base::Error err = tx->Connection()->Send(*res)) {
        return base::Errorf("Failed to respond 200 for CANCEL: %w", err);
      }
      if (base::Error err = tx->Receive(req)) {
        return base::Errorf("failed to receive req: %w", err);
      }
      return base::Error();
    }
    // The INVITE may be being created (its connection is being found): the CANCEL waits for
    // it in the slow path below, under the same creation lock.
    if (creatingSlowly(*key)) {
      scope_->Spawn(ex_, createSlow(*key, req));
      return base::Error();
    }
  }

  // A CANCEL that matched no INVITE goes on from here under its own key, like any other request.
  auto key = makeServerTxKey(*req, "");
  if (!key) {
    rejectMalformedRequest(req, key.error());
    return base::Errorf("make key failed: %w", key.error());
  }
  // The lookup comes before the screen, so copies of a request that was let through are not
  // screened again.
  if (auto tx = serverTransactions_.get(*key)) {
    if (base::Error err = tx->Receive(req)) return base::Errorf("failed to receive req: %w", err);
    return base::Error();
  }
  if (screen_) {
    ScreenVerdict v = screen_(*req);
    if (!v.pass) {
      if (v.answer && req->Method != ACK) {
        sendStateless(*req, *v.answer, base::Error::New("refused before a transaction"));
      }
      return base::Error();
    }
  }
  // The counter rises later, in serverTxFile, so the cap is approximate: with 199999 live, two
  // threads may both pass this test and bring the count to 200001.
  if (liveServer_.load(std::memory_order_relaxed) >= MaxServerTransactions) {
    // Full: refuse new work before it costs a transaction (retransmissions above still reach
    // theirs). An ACK is never answered.
    if (req->Method != ACK) {
      rejectRequest(req, 503, "Service Unavailable",
                    base::Error::New("too many live server transactions"), RetryAfter);
    }
    return base::Error();
  }
  // When a task is already creating this key, the pooled path is skipped, so that this copy queues
  // behind the task and joins the transaction it files.
  if (!creatingSlowly(*key)) {
    if (ConnRef conn = tpl_->serverRequestConnectionPooled(*req)) {
      bool created = false;
      auto tx = serverTxFile(*key, req, std::move(conn), created);
      // Another thread may have filed the key since the lookup above. This request then counts as
      // a retransmission and must not reach the handler a second time.
      if (!created) {
        if (base::Error err = tx->Receive(req)) {
          return base::Errorf("failed to receive req: %w", err);
        }
        return base::Error();
      }
      startHandler(req, std::move(tx));
      return base::Error();
    }
  }
  scope_->Spawn(ex_, createSlow(*key, req));
  return base::Error();
}

std::shared_ptr<ServerTx> TransactionLayer::serverTxFile(const std::string& key,
                                                         std::shared_ptr<sip::Request> req,
                                                         ConnRef conn, bool& created) {
  auto tx = serverTransactions_.getOrAdd(
      key,
      [&] {
        // Runs only when the key is missing; otherwise conn is not moved from and is released on
        // return. Init is called before the transaction is in the store, so other threads do not
        // find it uninitialised.
        auto t = ServerTx::NewServerTx(key, req, std::move(conn), env());
        (void)t->Init();
        return t;
      },
      created);
  if (created) {
    // Counted before the callback is registered, because that callback subtracts: in the other
    // order the unsigned counter could drop below zero and wrap.
    liveServer_.fetch_add(1, std::memory_order_relaxed);
    std::weak_ptr<TransactionLayer> w = weak_from_this();
    tx->OnTerminate([w](const std::string& k, const base::Error&) {
      if (auto l = w.lock()) l->serverTxTerminate(k);
    });
  }
  return tx;
}

void TransactionLayer::startHandler(std::shared_ptr<sip::Request> req,
                                    std::shared_ptr<ServerTx> tx) {
  // The handler runs here; only the part that waits becomes the request's task. The entry
  // counts the work until that task is filed in the scope (or the handler is done).
  base::TaskScope::Entry in = scope_->Enter();
  // The scope is closed. A request that arrives after Close is still filed, and is terminated here
  // without its handler being called.
  if (!in) {
    tx->Terminate();
    return;
  }
  std::optional<asio::awaitable<void>> rest;
  try {
    // tx is copied, not moved, because it is needed below when the rest cannot be spawned.
    rest = reqHandler_(std::move(req), tx);
  } catch (...) {
    // Caught so that a handler's exception does not unwind into the thread that reads messages.
    base::ReportEscapedException(std::current_exception(), "task failed with an exception");
    return;
  }
  // A refused spawn means that the rest of the handler will never run, so the transaction is ended
  // rather than left waiting for an answer.
  if (rest && !scope_->Spawn(ex_, std::move(*rest))) tx->Terminate();
}

// Probes the key's lock without keeping it: what TryLock returns is a temporary that goes at the
// end of the return statement. The counter spares ordinary traffic the mutex when no slow creation
// runs.
bool TransactionLayer::creatingSlowly(const std::string& key) {
  if (slowCreations_.load() == 0) return false;
  return !creating_.TryLock(key);
}

asio::awaitable<void> TransactionLayer::createSlow(std::string key,
                                                   std::shared_ptr<sip::Request> req) {
  // Keeps the layer alive across the waits below.
  auto self = shared_from_this();
  slowCreations_.fetch_add(1);
  // Takes the count back on every way out, the early returns and exceptions included.
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } countDown{slowCreations_};
  base::Error err;
  if (req->Method == CANCEL) {
    auto ikey = makeServerTxKey(*req, INVITE);
    // The INVITE's lock is taken and given back at once, only to wait until its creation has
    // ended. The transaction is then in the store, or the creation failed and the CANCEL goes on
    // as a request of its own.
    if (ikey) {
      { auto g = co_await creating_.Lock(scope_->ctx(), *ikey); }
      if (auto tx = serverTransactions_.get(*ikey)) {
        auto res = NewResponseFromRequest(*req, 200, "OK", std::nullopt);
        if (base::Error e = tx->Connection()->Send(*res)) {
          err = base::Errorf("Failed to respond 200 for CANCEL: %w", e);
        } else if (base::Error e = tx->Receive(req)) {
          err = base::Errorf("failed to receive req: %w", e);
        }
        if (err) requestFailed(log, err, *req);
        co_return;
      }
    }
    // For a CANCEL the caller may have passed the INVITE's key, so the CANCEL's own key is built
    // here before the lock is taken.
    key = makeServerTxKey(*req, "").value_or(key);
  }
  auto g = co_await creating_.Lock(scope_->ctx(), key);
  if (!g) co_return;
  // Looked up again under the lock, since an earlier holder may have filed the transaction. In
  // that case no connection is sought and created stays false, so the request goes to Receive as a
  // copy.
  std::shared_ptr<ServerTx> tx = serverTransactions_.get(key);
  bool created = false;
  if (!tx) {
    auto [ctx, cancel] = base::WithTimeout(scope_->ctx(), std::chrono::seconds(10));
    auto conn = co_await tpl_->serverRequestConnection(ctx, *req);
    // The guard is released with this frame. The next waiting copy then finds no transaction and
    // tries for a connection itself.
    if (!conn) {
      requestFailed(log, base::Errorf("server tx get connection failed: %w", conn.error()), *req);
      co_return;
    }
    tx = serverTxFile(key, req, std::move(*conn), created);
  }
  // Unlocked before the handler runs, which may take long; copies and a CANCEL would otherwise
  // wait for all of it.
  g->Unlock();
  if (!created) {
    if (base::Error e = tx->Receive(req)) {
      requestFailed(log, base::Errorf("failed to receive req: %w", e), *req);
    }
    co_return;
  }
  // This already is a task, so the rest is awaited in place instead of being spawned. The count in
  // slowCreations_ stays raised until it ends.
  std::optional<asio::awaitable<void>> rest = reqHandler_(req, tx);
  if (rest) co_await std::move(*rest);
}

void TransactionLayer::rejectMalformedRequest(std::shared_ptr<sip::Request> req,
                                              base::Error reason) {
  rejectRequest(std::move(req), 400, "Bad Request", std::move(reason));
}

void TransactionLayer::rejectRequest(std::shared_ptr<sip::Request> req, int code,
                                     const char* phrase, base::Error reason, int retryAfter) {
  auto res = NewResponseFromRequest(*req, code, phrase, std::nullopt);
  res->SipVersion = "SIP/2.0";  // also toward a peer of another version (505)
  // A CSeq whose number is out of range is echoed as the peer wrote it.
  if (!req->CSeq()) CopyHeaders("CSeq", *req, *res);
  // Zero, the default, adds no header. The refusal at the cap passes RetryAfter, so with its
  // default the peer reads "Retry-After: 5".
  if (retryAfter > 0) res->AppendHeader(NewHeader("Retry-After", std::to_string(retryAfter)));
  sendStateless(*req, *res, reason);
}

// Sends once, without a wait or a retransmission. A failure is only logged, so callers cannot tell
// whether the answer went out.
void TransactionLayer::sendStateless(const sip::Request& req, const Response& res,
                                     const base::Error& reason) {
  base::Error err;
  if (auto c = tpl_->GetConnection(res.Transport(), res.Destination())) {
    err = (*c)->Send(res);
  } else {
    err = c.error();
  }
  if (!err) return;
  // The peer chose where the answer goes (its Via): bounded, a line per failure is a peer's.
  static log::LineLimit failures(5, std::chrono::seconds(1));
  if (auto n = failures.Take(); n >= 0) {
    log.Error(res.StatusCode == 400
                  ? std::string("Failed to send stateless 400 for malformed request")
                  : base::Sprintf("Failed to send stateless %d", res.StatusCode),
              {log::Err("error", err), log::String("reason", reason.Text()),
               log::String("req", req.StartLine()), log::Suppressed(n)});
  }
}

void TransactionLayer::handleResponse(std::shared_ptr<Response> res) {
  auto key = makeClientTxKey(*res, "");
  if (!key) {
    if (auto n = responseFailures.Take(); n >= 0) {
      log.Error("Client tx failed to handle response",
                {log::Err("error", base::Errorf("make key failed: %w", key.error())),
                 log::Suppressed(n)});
    }
    return;
  }
  if (auto tx = clientTransactions_.get(*key)) {
    tx->Receive(std::move(res));
    return;
  }
  // Late copies land here too: once a client transaction has terminated, its callback has dropped
  // it from the store and its key matches nothing.
  scope_->Spawn(ex_, unRespHandler_(std::move(res)));
}

// ---- Client transactions ----

base::Result<std::shared_ptr<ClientTx>> TransactionLayer::clientTxFile(
    const std::string& key, std::shared_ptr<sip::Request> req, ConnRef conn) {
  bool created = false;
  auto tx = clientTransactions_.getOrAdd(
      key, [&] { return std::make_shared<ClientTx>(key, req, std::move(conn), env()); }, created);
  // Unlike on the server side, a key in use is an error: responses are matched by key alone, so
  // two requests under one key could not be told apart.
  if (!created) return base::Unexpected(base::Errorf("client transaction %q already exists", key));
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  // Registered before the caller starts the transaction, so that one whose Init fails at once is
  // still removed from the store.
  tx->OnTerminate([w](const std::string& k, const base::Error&) {
    if (auto l = w.lock()) l->clientTxTerminate(k);
  });
  return tx;
}

// There are three outcomes: a transaction, a final error inside the optional, or nullopt when the
// caller has to wait for a connection.
std::optional<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::clientTxNow(
    const std::shared_ptr<sip::Request>& req, bool start, FnTxResponse onResponse) {
  if (req->Method == ACK) {
    return base::Unexpected(
        base::Error::New("ACK request must be sent directly through transport"));
  }
  auto key = makeClientTxKey(*req, "");
  if (!key) return base::Unexpected(key.error());
  ConnRef conn = tpl_->clientRequestConnectionPooled(*req);
  // Nothing has been filed at this point, so the slow path can file the same key without meeting
  // its own entry.
  if (!conn) return std::nullopt;
  auto tx = clientTxFile(*key, req, std::move(conn));
  // Set before Init sends the request, so that even the first response finds the callback.
  if (tx && onResponse) (*tx)->OnResponse(std::move(onResponse));
  if (tx && start) {
    // On failure, Terminate runs the callback that drops the entry, and the key is free for
    // another attempt.
    if (base::Error err = (*tx)->Init()) {
      (*tx)->Terminate();
      return base::Unexpected(err);
    }
  }
  return tx;
}

std::optional<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::RequestNow(
    const std::shared_ptr<sip::Request>& req) {
  return clientTxNow(req, true);
}

std::optional<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::RequestNow(
    const std::shared_ptr<sip::Request>& req, FnTxResponse onResponse) {
  return clientTxNow(req, true, std::move(onResponse));
}

asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::NewClientTransaction(
    base::Context ctx, std::shared_ptr<sip::Request> req) {
  auto self = shared_from_this();
  // An error ends the call here as well. Only nullopt goes on, so an ACK never reaches the wait
  // below.
  if (auto now = clientTxNow(req, false)) co_return std::move(*now);
  auto key = makeClientTxKey(*req, "");
  if (!key) co_return base::Unexpected(key.error());
  auto conn = co_await tpl_->ClientRequestConnection(ctx, *req);
  if (!conn) {
    co_return base::Unexpected(
        base::Errorf("client transcation failed to request connection: %w", conn.error()));
  }
  // The key may have been taken during the wait; the result is then the "already exists" error.
  co_return clientTxFile(*key, req, std::move(*conn));
}

asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::Request(
    base::Context ctx, std::shared_ptr<sip::Request> req) {
  if (auto now = RequestNow(req)) co_return std::move(*now);
  // This tries the pool again, as the connection may have arrived meanwhile, and gives back an
  // unstarted transaction either way. Init below is thus called exactly once.
  auto tx = co_await NewClientTransaction(std::move(ctx), std::move(req));
  if (!tx) co_return tx;
  if (base::Error err = (*tx)->Init()) {
    (*tx)->Terminate();
    co_return base::Unexpected(err);
  }
  co_return tx;
}

asio::awaitable<base::Result<std::shared_ptr<ServerTx>>> TransactionLayer::Respond(
    std::shared_ptr<Response> res) {
  // The key comes from the response itself, and nothing here waits, although the method is a
  // coroutine.
  auto key = makeServerTxKey(*res, "");
  if (!key) co_return base::Unexpected(key.error());
  auto tx = serverTransactions_.get(*key);
  if (!tx) co_return base::Unexpected(ErrTransactionDoesNotExist);
  if (base::Error err = tx->RespondNow(std::move(res))) co_return base::Unexpected(err);
  co_return tx;
}

void TransactionLayer::clientTxTerminate(const std::string& key) {
  if (!clientTransactions_.drop(key)) {
    log.Info("Non existing client tx was removed", {log::String("tx", key)});
  }
}

void TransactionLayer::serverTxTerminate(const std::string& key) {
  // Subtracts only when the entry was really removed, so a second termination of the same key does
  // not lower the count twice.
  if (serverTransactions_.drop(key)) {
    liveServer_.fetch_sub(1, std::memory_order_relaxed);
  } else {
    log.Info("Non existing server tx was removed", {log::String("tx", key)});
  }
}

// ---- Connections and the end ----

void TransactionLayer::OnConnectionClose(const Connection& c) {
  if (!terminateOnConnClose) return;
  base::Error err = base::Errorf("connection closed: %w", ErrTransactionTransportError);
  // Loops over a snapshot, because the error input can terminate a transaction, and its callback
  // then drops it from the store.
  for (const auto& tx : clientTransactions_.snapshot()) {
    if (tx->Connection() == &c) {
      tx->spinFsmWithError(client_input_transport_err, err);
    }
  }
  for (const auto& tx : serverTransactions_.snapshot()) {
    if (tx->Connection() == &c) {
      tx->spinFsmWithError(server_input_transport_err, err);
    }
  }
}

void TransactionLayer::Close() {
  // Tasks that are already running are not waited for here; Wait does that.
  clientTransactions_.terminateAll();
  serverTransactions_.terminateAll();
  scope_->Close();
  ZUV_LOG_DEBUG(log, "transaction layer closed");
}

asio::awaitable<base::Error> TransactionLayer::Wait(base::Context ctx) {
  co_return co_await scope_->Wait(ctx);
}

}  // namespace lumek::sip

#include "lumek/sip/transaction_layer.h"

#include <optional>

#include "base/fmt.h"

namespace lumek::sip {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

asio::awaitable<void> defaultRequestHandler(std::shared_ptr<Request> req,
                                            std::shared_ptr<ServerTx>) {
  log::Default().Info(
      "Unhandled sip request. OnRequest handler not added",
      {log::String("caller", "transactionLayer"), log::String("msg", req->Short())});
  co_return;
}

asio::awaitable<void> defaultUnhandledRespHandler(std::shared_ptr<Response> res) {
  log::Default().Info(
      "TransactionLayer: Unhandled sip response. Possible retransmissions. Set "
      "UnhandledResponseHandler",
      {log::String("caller", "transactionLayer"), log::String("msg", res->Short())});
  co_return;
}

}  // namespace

TransactionLayerOption WithTransactionLayerLogger(base::log::Logger l) {
  return [l = std::move(l)](TransactionLayer& tl) {
    if (l.handler()) tl.log = l.With({log::String("caller", "TransactionLayer")});
  };
}

TransactionLayerOption WithTransactionLayerUnhandledResponseHandler(UnhandledResponseHandler h) {
  return [h = std::move(h)](TransactionLayer& tl) { tl.unRespHandler_ = h; };
}

TransactionLayer::TransactionLayer(std::shared_ptr<TransportLayer> tpl, base::Executor ex)
    : log(log::Default().With({log::String("caller", "TransactionLayer")})),
      tpl_(std::move(tpl)),
      ex_(std::move(ex)),
      reqHandler_(defaultRequestHandler),
      unRespHandler_(defaultUnhandledRespHandler),
      scope_(std::make_shared<base::TaskScope>()) {}

TransactionLayer::~TransactionLayer() { scope_->Close(); }

std::shared_ptr<TransactionLayer> NewTransactionLayer(std::shared_ptr<TransportLayer> tpl,
                                                      base::Executor ex,
                                                      std::vector<TransactionLayerOption> options) {
  auto tl = std::make_shared<TransactionLayer>(tpl, std::move(ex));
  for (auto& opt : options) opt(*tl);
  std::weak_ptr<TransactionLayer> w = tl;
  tpl->OnMessage([w](std::shared_ptr<Message> msg) {
    if (auto l = w.lock()) l->handleMessage(std::move(msg));
  });
  auto onClose = [w](const ConnectionPtr& c) {
    if (auto l = w.lock()) l->OnConnectionClose(c);
  };
  tpl->tcp().onConnClose = onClose;
  tpl->tls().onConnClose = onClose;
  tpl->ws().onConnClose = onClose;
  tpl->wss().onConnClose = onClose;
  return tl;
}

void TransactionLayer::OnRequest(TransactionRequestHandler h) { reqHandler_ = std::move(h); }

// ---- Received messages ----

void TransactionLayer::handleMessage(std::shared_ptr<Message> msg) {
  if (auto req = AsRequest(msg)) {
    scope_->Spawn(base::NewStrand(ex_), handleRequestBackground(std::move(req)));
  } else if (auto res = AsResponse(msg)) {
    scope_->Spawn(base::NewStrand(ex_), handleResponseBackground(std::move(res)));
  } else {
    log.Error("unsupported message, skip it", {log::String("msg", messageShortString(msg.get()))});
  }
}

asio::awaitable<void> TransactionLayer::handleRequestBackground(std::shared_ptr<sip::Request> req) {
  auto self = shared_from_this();
  if (base::Error err = co_await handleRequest(req)) {
    log.Error("Server tx failed to handle request",
              {log::Err("error", err), log::String("req", req->StartLine())});
  }
}

asio::awaitable<base::Error> TransactionLayer::handleRequest(std::shared_ptr<sip::Request> req) {
  if (req->Method == CANCEL) {
    auto key = makeServerTxKey(*req, INVITE);
    if (!key) {
      co_await rejectMalformedRequest(req, key.error());
      co_return base::Errorf("make key failed: %w", key.error());
    }
    auto tx = serverTransactions_.get(*key);
    if (!tx) {
      // The INVITE may be being created: wait for that, then look again.
      auto g = co_await creating_.Lock(base::Context(), *key);
      tx = serverTransactions_.get(*key);
    }
    if (tx) {
      auto res = NewResponseFromRequest(*req, 200, "OK", std::nullopt);
      if (base::Error err = co_await tx->Connection()->WriteMsg(*res)) {
        co_return base::Errorf("Failed to respond 200 for CANCEL: %w", err);
      }
      if (base::Error err = co_await tx->Receive(req)) {
        co_return base::Errorf("failed to receive req: %w", err);
      }
      co_return base::Error();
    }
  }

  auto key = makeServerTxKey(*req, "");
  if (!key) {
    co_await rejectMalformedRequest(req, key.error());
    co_return base::Errorf("make key failed: %w", key.error());
  }
  auto tx = serverTransactions_.get(*key);
  std::optional<base::KeyedGuard> creation;
  if (!tx) {
    auto g = co_await creating_.Lock(base::Context(), *key);
    creation.emplace(std::move(*g));
    tx = serverTransactions_.get(*key);
  }
  if (tx) {
    creation.reset();
    if (base::Error err = co_await tx->Receive(req)) {
      co_return base::Errorf("failed to receive req: %w", err);
    }
    co_return base::Error();
  }
  auto created = co_await serverTxCreate(*key, req);
  creation.reset();
  if (!created) co_return created.error();
  co_await reqHandler_(req, *created);
  co_return base::Error();
}

asio::awaitable<base::Result<std::shared_ptr<ServerTx>>> TransactionLayer::serverTxCreate(
    const std::string& key, std::shared_ptr<sip::Request> req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  auto conn = co_await tpl_->serverRequestConnection(ctx, *req);
  if (!conn) {
    co_return base::Unexpected(base::Errorf("server tx get connection failed: %w", conn.error()));
  }
  auto tx = ServerTx::NewServerTx(key, req, *conn, env());
  if (base::Error err = tx->Init()) {
    (void)(*conn)->TryClose();
    co_return base::Unexpected(err);
  }
  serverTransactions_.lock();
  serverTransactions_.putLocked(key, tx);
  serverTransactions_.unlock();
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  tx->OnTerminate([w](const std::string& k, const base::Error&) {
    if (auto l = w.lock()) l->serverTxTerminate(k);
  });
  co_return tx;
}

asio::awaitable<void> TransactionLayer::rejectMalformedRequest(std::shared_ptr<sip::Request> req,
                                                               base::Error reason) {
  auto res = NewResponseFromRequest(*req, 400, "Bad Request", std::nullopt);
  if (base::Error err = co_await tpl_->WriteMsg(res)) {
    log.Error("Failed to send stateless 400 for malformed request",
              {log::Err("error", err), log::String("reason", reason.Text()),
               log::String("req", req->StartLine())});
  }
}

asio::awaitable<void> TransactionLayer::handleResponseBackground(std::shared_ptr<Response> res) {
  auto self = shared_from_this();
  auto key = makeClientTxKey(*res, "");
  if (!key) {
    log.Error("Client tx failed to handle response",
              {log::Err("error", base::Errorf("make key failed: %w", key.error()))});
    co_return;
  }
  if (auto tx = clientTransactions_.get(*key)) {
    co_await tx->Receive(std::move(res));
    co_return;
  }
  co_await unRespHandler_(std::move(res));
}

// ---- Client transactions ----

asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::NewClientTransaction(
    base::Context ctx, std::shared_ptr<sip::Request> req) {
  auto self = shared_from_this();
  if (req->Method == ACK) {
    co_return base::Unexpected(
        base::Error::New("ACK request must be sent directly through transport"));
  }
  auto key = makeClientTxKey(*req, "");
  if (!key) co_return base::Unexpected(key.error());
  auto conn = co_await tpl_->ClientRequestConnection(ctx, *req);
  if (!conn) {
    co_return base::Unexpected(
        base::Errorf("client transcation failed to request connection: %w", conn.error()));
  }
  std::shared_ptr<ClientTx> tx;
  {
    std::lock_guard lk(clientTransactions_);
    if (clientTransactions_.getLocked(*key)) {
      (void)(*conn)->TryClose();
      co_return base::Unexpected(base::Errorf("client transaction %q already exists", *key));
    }
    tx = std::make_shared<ClientTx>(*key, req, *conn, env());
    clientTransactions_.putLocked(*key, tx);
    std::weak_ptr<TransactionLayer> w = weak_from_this();
    tx->OnTerminate([w](const std::string& k, const base::Error&) {
      if (auto l = w.lock()) l->clientTxTerminate(k);
    });
  }
  co_return tx;
}

asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> TransactionLayer::Request(
    base::Context ctx, std::shared_ptr<sip::Request> req) {
  auto tx = co_await NewClientTransaction(std::move(ctx), std::move(req));
  if (!tx) co_return tx;
  if (base::Error err = co_await (*tx)->Init()) {
    (*tx)->Terminate();
    co_return base::Unexpected(err);
  }
  co_return tx;
}

asio::awaitable<base::Result<std::shared_ptr<ServerTx>>> TransactionLayer::Respond(
    std::shared_ptr<Response> res) {
  auto key = makeServerTxKey(*res, "");
  if (!key) co_return base::Unexpected(key.error());
  auto tx = serverTransactions_.get(*key);
  if (!tx) co_return base::Unexpected(ErrTransactionDoesNotExist);
  if (base::Error err = co_await tx->Respond(std::move(res))) co_return base::Unexpected(err);
  co_return tx;
}

void TransactionLayer::clientTxTerminate(const std::string& key) {
  if (!clientTransactions_.drop(key)) {
    log.Info("Non existing client tx was removed", {log::String("tx", key)});
  }
}

void TransactionLayer::serverTxTerminate(const std::string& key) {
  if (!serverTransactions_.drop(key)) {
    log.Info("Non existing server tx was removed", {log::String("tx", key)});
  }
}

// ---- Connections and the end ----

void TransactionLayer::OnConnectionClose(const ConnectionPtr& c) {
  if (!terminateOnConnClose) return;
  base::Error err = base::Errorf("connection closed: %w", ErrTransactionTransportError);
  for (const auto& tx : clientTransactions_.snapshot()) {
    if (tx->Connection() == c) {
      scope_->Spawn(base::NewStrand(ex_), tx->spinFsmWithError(client_input_transport_err, err));
    }
  }
  for (const auto& tx : serverTransactions_.snapshot()) {
    if (tx->Connection() == c) {
      scope_->Spawn(base::NewStrand(ex_), tx->spinFsmWithError(server_input_transport_err, err));
    }
  }
}

void TransactionLayer::Close() {
  clientTransactions_.terminateAll();
  serverTransactions_.terminateAll();
  scope_->Close();
  log.Debug("transaction layer closed");
}

asio::awaitable<base::Error> TransactionLayer::Wait(base::Context ctx) {
  co_return co_await scope_->Wait(ctx);
}

}  // namespace lumek::sip

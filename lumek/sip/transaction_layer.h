#pragma once

// TransactionLayer: between the transport layer and the user agent. It matches requests to
// server transactions and responses to client transactions, answers a CANCEL of a live INVITE
// server transaction itself (200, then the INVITE's 487), rejects a request without a
// transaction key with a stateless 400, creates a server transaction for each new request and
// hands both to the request handler, passes unmatched responses to the unhandled-response
// handler, and creates and starts client transactions.
//
// A received message is handled to completion on the thread that read it (see
// transaction.h): a retransmission, an ACK, a CANCEL or a response steps its transaction
// there; a new request files its server transaction in the table under the shard's lock and
// calls the request handler there too: a handler that needs no wait finishes on that thread,
// and only what must wait becomes a task (see TransactionRequestHandlerNow). Only when the
// answering connection is not pooled (a name to resolve, a connection to dial) does a task find it
// first, under a creation lock of the key (at most 10 s), so that retransmissions and a CANCEL of
// that request wait for the new transaction rather than make another.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/mutex.h"
#include "base/error.h"
#include "base/log/log.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/sip/server_transaction.h"
#include "lumek/sip/transaction.h"
#include "lumek/sip/transport_layer.h"

namespace lumek::sip {

// Called once for each new server transaction, in the task of its request.
using TransactionRequestHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Request> req, std::shared_ptr<ServerTx> tx)>;
// Called once for each new server transaction on the thread that has its request; it must not
// block. It either finishes there (nullopt) or gives the rest of its work, which the layer runs
// as the request's task. Either way the work counts in the layer's scope, so Wait waits for it.
using TransactionRequestHandlerNow = std::function<std::optional<boost::asio::awaitable<void>>(
    std::shared_ptr<Request> req, std::shared_ptr<ServerTx> tx)>;
// Called for each response that matches no client transaction, in the task of the response.
using UnhandledResponseHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Response> res)>;

class TransactionLayer;
using TransactionLayerOption = std::function<void(TransactionLayer&)>;

// What a screen decides about a new request, before any transaction exists for it.
struct ScreenVerdict {
  bool pass = true;                  // go on: a server transaction and the request handler
  std::shared_ptr<Response> answer;  // else sent once, statelessly; none: the request is dropped
};
// Looks at each request that matches no transaction, on the thread that read it (it must not
// wait). A request it stops costs no transaction, no timer and no task: what a flood of
// requests that would be refused anyway may cost.
using RequestScreen = std::function<ScreenVerdict(const Request& req)>;

// The layer's logger becomes l with "caller" = "TransactionLayer"; an empty logger changes
// nothing.
TransactionLayerOption WithTransactionLayerLogger(base::log::Logger l);
TransactionLayerOption WithTransactionLayerUnhandledResponseHandler(UnhandledResponseHandler h);
TransactionLayerOption WithTransactionLayerScreen(RequestScreen s);

inline const base::Error ErrTransactionDoesNotExist =
    base::Error::New("transaction does not exists");

class TransactionLayer : public std::enable_shared_from_this<TransactionLayer> {
 public:
  // Use NewTransactionLayer.
  TransactionLayer(std::shared_ptr<TransportLayer> tpl, base::Executor ex);
  ~TransactionLayer();
  TransactionLayer(const TransactionLayer&) = delete;
  TransactionLayer& operator=(const TransactionLayer&) = delete;

  // Replaces the request handler (h runs as the task of each new request).
  void OnRequest(TransactionRequestHandler h);
  // Replaces the request handler with one that may finish without a task.
  void OnRequestNow(TransactionRequestHandlerNow h);

  // Makes, stores and starts a client transaction for req (sends it).
  boost::asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> Request(
      base::Context ctx, std::shared_ptr<sip::Request> req);
  // Request without a wait when the request's connection is pooled (an address with its
  // connection in the pool, the usual case); nullopt when the connection must be resolved
  // or dialed first (Request does that).
  std::optional<base::Result<std::shared_ptr<ClientTx>>> RequestNow(
      const std::shared_ptr<sip::Request>& req);
  // The same with every response handed to onResponse (ClientTx::OnResponse) from the start.
  std::optional<base::Result<std::shared_ptr<ClientTx>>> RequestNow(
      const std::shared_ptr<sip::Request>& req, FnTxResponse onResponse);
  // Makes and stores a client transaction, not yet started.
  boost::asio::awaitable<base::Result<std::shared_ptr<ClientTx>>> NewClientTransaction(
      base::Context ctx, std::shared_ptr<sip::Request> req);
  // Answers through the server transaction that res belongs to.
  boost::asio::awaitable<base::Result<std::shared_ptr<ServerTx>>> Respond(
      std::shared_ptr<Response> res);

  // The close of a connection: with terminateOnConnClose, its transactions get the
  // transport-error input.
  void OnConnectionClose(const sip::Connection& c);

  TransportLayer& Transport() { return *tpl_; }

  // Terminates every client, then every server transaction, and stops taking messages.
  void Close();
  // Waits until every task of the layer and of its transactions has ended.
  boost::asio::awaitable<base::Error> Wait(base::Context ctx = base::Context());

  // Live transactions.
  size_t ClientTransactions() const { return clientTransactions_.size(); }
  size_t ServerTransactions() const { return serverTransactions_.size(); }

  bool terminateOnConnClose = false;
  // Live server transactions at most: a new request above it is answered 503 with
  // Retry-After (seconds) statelessly. A completed non-INVITE transaction over UDP lingers
  // for Timer J (32 s), so the cap bounds the memory that a flood of requests can pin: about
  // 2 KB each (bench/lumek_tx_memory.sh), some 400 MB at the cap. A relayed call over UDP
  // keeps two server transactions for 32 s, so the cap also bounds a relay's steady rate, at
  // about 3,000 calls/s.
  size_t MaxServerTransactions = 200000;
  size_t LiveServerTransactions() const { return liveServer_.load(std::memory_order_relaxed); }
  int RetryAfter = 5;
  base::log::Logger log;

 private:
  friend std::shared_ptr<TransactionLayer> NewTransactionLayer(std::shared_ptr<TransportLayer>,
                                                               base::Executor,
                                                               std::vector<TransactionLayerOption>);
  friend TransactionLayerOption WithTransactionLayerUnhandledResponseHandler(
      UnhandledResponseHandler h);
  friend TransactionLayerOption WithTransactionLayerScreen(RequestScreen s);

  void handleMessage(std::shared_ptr<Message> msg);
  base::Error handleRequest(std::shared_ptr<sip::Request> req);
  void handleResponse(std::shared_ptr<Response> res);
  // A new server transaction over conn, filed under key unless one is there: the one filed.
  std::shared_ptr<ServerTx> serverTxFile(const std::string& key, std::shared_ptr<sip::Request> req,
                                         ConnRef conn, bool& created);
  void startHandler(std::shared_ptr<sip::Request> req, std::shared_ptr<ServerTx> tx);
  boost::asio::awaitable<void> createSlow(std::string key, std::shared_ptr<sip::Request> req);
  void rejectMalformedRequest(std::shared_ptr<sip::Request> req, base::Error reason);
  // A stateless answer (400, 505, 503) toward where the request came from.
  void rejectRequest(std::shared_ptr<sip::Request> req, int code, const char* phrase,
                     base::Error reason, int retryAfter = 0);
  // Sends res toward where req came from, outside any transaction.
  void sendStateless(const sip::Request& req, const Response& res, const base::Error& reason);
  std::atomic<size_t> liveServer_{0};  // filed server transactions
  bool creatingSlowly(const std::string& key);
  TxEnv env() const { return TxEnv{ex_, scope_, log}; }
  void clientTxTerminate(const std::string& key);
  // Files a new client transaction under key (an error when one is there).
  base::Result<std::shared_ptr<ClientTx>> clientTxFile(const std::string& key,
                                                       std::shared_ptr<sip::Request> req,
                                                       ConnRef conn);
  // The client transaction of req over its pooled connection (started when start), or
  // nullopt when the connection must be awaited.
  std::optional<base::Result<std::shared_ptr<ClientTx>>> clientTxNow(
      const std::shared_ptr<sip::Request>& req, bool start, FnTxResponse onResponse = nullptr);
  void serverTxTerminate(const std::string& key);

  std::shared_ptr<TransportLayer> tpl_;
  base::Executor ex_;
  TransactionRequestHandlerNow reqHandler_;
  UnhandledResponseHandler unRespHandler_;
  RequestScreen screen_;  // set at construction only
  TransactionStore<ClientTx> clientTransactions_;
  TransactionStore<ServerTx> serverTransactions_;
  base::KeyedMutex<std::string> creating_;  // server transactions being created, by key
  std::atomic<int> slowCreations_{0};       // tasks in createSlow
  std::shared_ptr<base::TaskScope> scope_;
};

// Builds the layer, applies the options in order and registers it with the transport layer
// (messages, connection closes).
std::shared_ptr<TransactionLayer> NewTransactionLayer(
    std::shared_ptr<TransportLayer> tpl, base::Executor ex,
    std::vector<TransactionLayerOption> options = {});

}  // namespace lumek::sip

#pragma once

// Client: sends requests in a new client transaction (TransactionRequest) or without one
// (WriteRequest, for ACK and CANCEL). Request options, when given, run in order and replace
// the fill of missing headers entirely; without options the client fills in what a request
// must carry and lacks (Via, From, To, Call-ID, CSeq, Max-Forwards, Content-Length). The
// client holds no state that changes after construction; it changes the request in place.
// TransactionRequest makes and starts the transaction on the caller's thread when the
// request's connection is pooled (an address whose connection the transport holds: a relay's
// usual case); only a name to resolve or a connection to dial makes it wait.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/user_agent.h"

namespace lumek {

class Client;
using ClientRequestOption = std::function<base::Error(Client&, sip::Request&)>;
using ClientOption = std::function<base::Error(Client&)>;

ClientOption WithClientLogger(base::log::Logger l);
ClientOption WithClientHostname(std::string host);
ClientOption WithClientPort(int port);
ClientOption WithClientNAT();

// Puts a new Via built by this client in front of the request's headers.
base::Error ClientRequestAddVia(Client& c, sip::Request& req);

struct DigestAuth {
  std::string Username;
  std::string Password;
};

// Sends requests instead of the transaction layer, when set.
class ClientTransactionRequester {
 public:
  virtual ~ClientTransactionRequester() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> Request(
      base::Context ctx, std::shared_ptr<sip::Request> req) = 0;
};

class Client {
 public:
  explicit Client(std::shared_ptr<UserAgent> ua) : ua_(std::move(ua)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>> TransactionRequest(
      base::Context ctx, std::shared_ptr<sip::Request> req,
      std::vector<ClientRequestOption> options = {});
  // TransactionRequest without a wait when the request's connection is pooled, every
  // response handed to onResponse on the thread that has it (sip::ClientTx::OnResponse); nullopt
  // when it would have to wait (nothing sent; req is spent, as the options may have changed it).
  std::optional<base::Result<std::shared_ptr<sip::ClientTransaction>>> TransactionRequestNow(
      const std::shared_ptr<sip::Request>& req, std::vector<ClientRequestOption> options,
      sip::FnTxResponse onResponse);
  boost::asio::awaitable<base::Error> WriteRequest(std::shared_ptr<sip::Request> req,
                                                   std::vector<ClientRequestOption> options = {});
  // WriteRequest without a wait when the request's connection is pooled: the write's error,
  // or nullopt when it would have to wait (nothing sent; req is spent, as the options may
  // have changed it).
  std::optional<base::Error> WriteRequestNow(const std::shared_ptr<sip::Request>& req,
                                             std::vector<ClientRequestOption> options = {});
  // The first final response (provisional ones skipped), the transaction's error, or ctx's.
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> Do(
      base::Context ctx, std::shared_ptr<sip::Request> req,
      std::vector<ClientRequestOption> options = {});
  // Answers the challenge of res and sends req again (CSeq raised, a new Via).
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::ClientTransaction>>>
  TransactionDigestAuth(base::Context ctx, std::shared_ptr<sip::Request> req,
                        const sip::Response& res, DigestAuth auth);
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> DoDigestAuth(
      base::Context ctx, std::shared_ptr<sip::Request> req, const sip::Response& res,
      DigestAuth auth);

  const std::string& Hostname() const { return host_; }
  UserAgent& UA() { return *ua_; }
  base::Error Close() { return {}; }

  // The new Via this client puts on req (not yet added).
  std::shared_ptr<sip::ViaHeader> newVia(const sip::Request& req) const;
  // Fills the headers req lacks.
  void fill(sip::Request& req) const;

  std::unique_ptr<ClientTransactionRequester> TxRequester;

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<UserAgent> ua,
                                                         std::vector<ClientOption> options);
  friend ClientOption WithClientLogger(base::log::Logger l);
  friend ClientOption WithClientHostname(std::string host);
  friend ClientOption WithClientPort(int port);
  friend ClientOption WithClientNAT();

  base::Error prepare(sip::Request& req, std::vector<ClientRequestOption>& options);
  boost::asio::awaitable<base::Result<std::shared_ptr<sip::Response>>> wait(
      base::Context ctx, base::Result<std::shared_ptr<sip::ClientTransaction>> tx);

  std::shared_ptr<UserAgent> ua_;
  std::string host_;
  int port_ = 0;
  bool rport_ = false;
  base::log::Logger log_;
  sip::Addr connAddr_;
};

base::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<UserAgent> ua,
                                                std::vector<ClientOption> options = {});

}  // namespace lumek

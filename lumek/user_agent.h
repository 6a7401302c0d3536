#pragma once

// The front of the SIP stack: UserAgent owns one transport layer and one transaction layer and
// carries the identity that generated requests use (its name and hostname). Server and Client
// are built on it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/tls/config.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/resolver.h"
#include "lumek/sip/transaction_layer.h"
#include "lumek/sip/transport_layer.h"

namespace lumek {

class UserAgent;
using UserAgentOption = std::function<base::Error(UserAgent&)>;

// The TLS configuration of a user agent: the server side, which its server's TLS and secure
// WebSocket listeners present when they are given no settings of their own, and the client
// side of the transport layer's TLS and WSS dials (none: an empty default there).
struct UserAgentTLS {
  base::tls::ServerContext Server;
  base::tls::ClientContext Client;
};

UserAgentOption WithUserAgent(std::string name);
UserAgentOption WithUserAgentHostname(std::string hostname);
UserAgentOption WithUserAgenTLSConfig(UserAgentTLS tls);
UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption> opts);
UserAgentOption WithUserAgentTransactionLayerOptions(std::vector<sip::TransactionLayerOption> opts);
// The name resolver (default: the system's).
UserAgentOption WithUserAgentResolver(std::shared_ptr<sip::Resolver> r);

class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Hostname() const { return hostname_; }
  const UserAgentTLS& TLSConfig() const { return tlsConfig_; }
  sip::TransportLayer& TransportLayer() { return *tp_; }
  sip::TransactionLayer& TransactionLayer() { return *tx_; }
  const base::Executor& Executor() const { return ex_; }

  // Ends every transaction, then closes the transport layer (its error is the result), then
  // waits until the tasks of both layers have ended.
  boost::asio::awaitable<base::Error> Close();

 private:
  friend base::Result<std::shared_ptr<UserAgent>> NewUA(base::Executor ex,
                                                        std::vector<UserAgentOption> options);
  friend UserAgentOption WithUserAgent(std::string);
  friend UserAgentOption WithUserAgentHostname(std::string);
  friend UserAgentOption WithUserAgenTLSConfig(UserAgentTLS);
  friend UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption>);
  friend UserAgentOption WithUserAgentTransactionLayerOptions(
      std::vector<sip::TransactionLayerOption>);
  friend UserAgentOption WithUserAgentResolver(std::shared_ptr<sip::Resolver>);

  std::string name_ = "lumek";
  std::string hostname_ = "localhost";
  std::shared_ptr<sip::Resolver> dnsResolver_;
  UserAgentTLS tlsConfig_;
  std::shared_ptr<const sip::Parser> parser_;
  std::vector<sip::TransactionLayerOption> txOptions_;
  std::vector<sip::TransportLayerOption> tpOptions_;
  base::Executor ex_;
  std::shared_ptr<sip::TransportLayer> tp_;
  std::shared_ptr<sip::TransactionLayer> tx_;
};

// The user agent on the io executor ex: a parser, the defaults, the options in order (the
// first failing one ends it), then the transport layer and the transaction layer.
base::Result<std::shared_ptr<UserAgent>> NewUA(base::Executor ex,
                                               std::vector<UserAgentOption> options = {});

}  // namespace lumek

/*
 * Collects settings through option closures, then builds the layers from them. Each closure only
 * stores a value in the agent's fields, and NewUA runs them before creating the layers, which are
 * built from those fields.
 */
#include "lumek/user_agent.h"

namespace lumek {

UserAgentOption WithUserAgent(std::string name) {
  // The call copies the captured name and leaves it intact, so one option can configure several
  // agents.
  return [name = std::move(name)](UserAgent& ua) {
    ua.name_ = name;
    return base::Error();
  };
}

UserAgentOption WithUserAgentHostname(std::string hostname) {
  return [hostname = std::move(hostname)](UserAgent& ua) {
    ua.hostname_ = hostname;
    return base::Error();
  };
}

UserAgentOption WithUserAgenTLSConfig(UserAgentTLS tls) {
  return [tls = std::move(tls)](UserAgent& ua) {
    ua.tlsConfig_ = tls;
    return base::Error();
  };
}

UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption> opts) {
  return [opts = std::move(opts)](UserAgent& ua) {
    // Replaces the whole list: given twice, with two entries and then one, the agent keeps just
    // the one.
    ua.tpOptions_ = opts;
    return base::Error();
  };
}

UserAgentOption WithUserAgentTransactionLayerOptions(
    std::vector<sip::TransactionLayerOption> opts) {
  return [opts = std::move(opts)](UserAgent& ua) {
    ua.txOptions_ = opts;
    return base::Error();
  };
}

UserAgentOption WithUserAgentResolver(std::shared_ptr<sip::Resolver> r) {
  return [r = std::move(r)](UserAgent& ua) {
    ua.dnsResolver_ = r;
    return base::Error();
  };
}

base::Result<std::shared_ptr<UserAgent>> NewUA(base::Executor ex,
                                               std::vector<UserAgentOption> options) {
  auto ua = std::make_shared<UserAgent>();
  ua->parser_ = sip::NewParser();
  // Set before the options run, so that WithUserAgentResolver can override it.
  ua->dnsResolver_ = sip::DefaultResolver();
  ua->ex_ = std::move(ex);
  for (auto& opt : options) {
    if (base::Error err = opt(*ua)) return base::Unexpected(err);
  }
  // Only the client side of the TLS settings goes in here; the server side stays readable through
  // TLSConfig().
  auto tp =
      sip::NewTransportLayer(ua->dnsResolver_, ua->parser_, ua->tlsConfig_.Client, ua->tpOptions_);
  if (!tp) return base::Unexpected(tp.error());
  ua->tp_ = *tp;
  ua->tx_ = sip::NewTransactionLayer(ua->tp_, ua->ex_, ua->txOptions_);
  return ua;
}

boost::asio::awaitable<base::Error> UserAgent::Close() {
  tx_->Close();
  // Kept across both waits, whose own results are dropped.
  base::Error err = tp_->Close();
  (void)co_await tx_->Wait();
  (void)co_await tp_->Wait();
  co_return err;
}

}  // namespace lumek

#pragma once

// What the upstream client needs of the gateway's SIP core: sending a request toward a PBX in
// a client transaction, and the gateway's own URIs (the Path and Contact it hands to PBXs, the
// test for its own URIs, the flow token they carry). The assembly passes the SIP core; tests
// pass a fake.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/context.h"
#include "base/error.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/sip/message.h"
#include "lumek/sip/uri.h"

namespace zuv::upstream {

class Core {
 public:
  virtual ~Core() = default;

  // Sends req toward dest ("host:port") over transport ("UDP" or "TCP") in a new client
  // transaction: strips the push parameters, adds the gateway's Via, lowers Max-Forwards. A
  // request too large for UDP goes over TCP instead (tcpWhenTooLarge): req's transport tells.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<lumek::sip::ClientTransaction>>>
  Relay(base::Context ctx, std::shared_ptr<lumek::sip::Request> req, std::string dest,
        std::string transport) = 0;

  // The URI is one of the gateway's own (host and port).
  virtual bool IsOwnURI(const lumek::sip::Uri& uri) const = 0;
  // The flow token of an own URI (its first non-empty ft parameter); none otherwise.
  virtual std::optional<std::string> BindingKey(const lumek::sip::Uri& uri) const = 0;
  // The PBX-side Path URI carrying the token; outbound appends ob.
  virtual lumek::sip::Uri PathURI(std::string_view token, std::string_view transport,
                                  bool outbound) const = 0;
  // The PBX-side Contact URI carrying the token, with the user set.
  virtual lumek::sip::Uri MasqueradeURI(std::string_view user, std::string_view token,
                                        std::string_view transport) const = 0;
  // The gateway's SIP host name.
  virtual std::string Hostname() const = 0;
};

}  // namespace zuv::upstream

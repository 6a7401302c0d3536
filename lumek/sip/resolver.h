#pragma once

// Name resolution for the transport layer: the addresses of both families for a name, and
// SRV records. The default resolver runs the system's resolver on a blocking pool of its own
// (several threads, so that one slow lookup does not hold up the others).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/netip/netip.h"

namespace lumek::sip {

struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host, both families, in the resolver's order.
  virtual boost::asio::awaitable<base::Result<std::vector<base::netip::Addr>>> LookupIPAddr(
      base::Context ctx, std::string host) = 0;
  // The SRV records of _service._proto.name, by priority and, within one, shuffled by weight.
  virtual boost::asio::awaitable<base::Result<std::vector<SRV>>> LookupSRV(base::Context ctx,
                                                                           std::string service,
                                                                           std::string proto,
                                                                           std::string name) = 0;
};

// The system resolver (process-wide).
std::shared_ptr<Resolver> DefaultResolver();

// Orders SRV records by priority and, within one priority, by a weighted random draw
// (RFC 2782).
void sortSRV(std::vector<SRV>& records);

}  // namespace lumek::sip

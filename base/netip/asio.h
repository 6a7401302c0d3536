#pragma once

// Conversions between netip addresses and Boost.Asio addresses and endpoints. Kept apart
// from netip.h so that address handling does not pull Asio into every file.

#include <net/if.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/netip/netip.h"
#include "base/panic.h"

namespace base::netip {

namespace asio_internal {

// An interface name for a scope id, or the id in decimal when no interface has it.
inline std::string ZoneOfScope(boost::asio::ip::scope_id_type scope) {
  char name[IF_NAMESIZE];
  if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return name;
  return std::to_string(scope);
}

// The scope id of a zone: a decimal number as it is, else the index of the named interface
// (0 when there is none).
inline boost::asio::ip::scope_id_type ScopeOfZone(const std::string& zone) {
  if (zone.empty()) return 0;
  boost::asio::ip::scope_id_type v = 0;
  bool number = zone.size() <= 9;
  for (char c : zone) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    v = v * 10 + static_cast<boost::asio::ip::scope_id_type>(c - '0');
  }
  if (number) return v;
  return if_nametoindex(zone.c_str());
}

}  // namespace asio_internal

// The Asio address of a valid address (a programmer error, base::Panic, for the invalid one). An
// IPv6 address stays IPv6, its zone becoming the scope id.
inline boost::asio::ip::address ToAsio(const Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  if (a.Is6()) {
    return boost::asio::ip::address_v6(a.As16(), asio_internal::ScopeOfZone(a.Zone()));
  }
  Panic("netip: ToAsio of an invalid address");
}

// The address of an Asio address; a non-zero scope id becomes the zone.
inline Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return AddrFrom4(a.to_v4().to_bytes());
  boost::asio::ip::address_v6 v6 = a.to_v6();
  Addr out = AddrFrom16(v6.to_bytes());
  if (v6.scope_id() != 0) out = out.WithZone(asio_internal::ZoneOfScope(v6.scope_id()));
  return out;
}

// An endpoint (tcp, udp) of a valid address and a port.
template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> ToEndpoint(const Addr& a, uint16_t port) {
  return boost::asio::ip::basic_endpoint<Protocol>(ToAsio(a), port);
}

// The address of an endpoint; its port is ep.port().
template <class Protocol>
Addr FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return FromAsio(ep.address());
}

}  // namespace base::netip

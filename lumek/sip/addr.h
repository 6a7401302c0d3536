#pragma once

// Addr: one end of a connection (a resolved IP, the port, the host as named, the IPv6 zone),
// with its text form, the key of the connection pools.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip/netip.h"

namespace lumek::sip {

struct Addr {
  std::optional<base::netip::Addr> IP;  // absent when not resolved
  int Port = 0;                         // 0 when not given
  std::string Hostname;                 // the host as named (a DNS name or the IP text)
  std::string Zone;                     // IPv6 zone of IP

  // Host, ":" and port: the printed IP when there is one, else Hostname; a host containing
  // ":" in brackets; the zone is not printed. An empty Addr prints ":0".
  std::string String() const;
  // Copies Hostname, Port and IP into dst.
  void Copy(Addr& dst) const;
};

struct HostAndPort {
  std::string Host;
  int Port = 0;
};

// Splits "host:port" ("[v6]:port" too; brackets removed) and reads the port.
[[nodiscard]] base::Result<HostAndPort> ParseAddr(std::string_view hostport);

// The port of a transport when none is given: ws 80, wss 443, tls 5061, anything else 5060
// (names compared ignoring case).
int DefaultPort(std::string_view network);

}  // namespace lumek::sip

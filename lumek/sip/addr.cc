#include "lumek/sip/addr.h"

#include "base/netip/hostport.h"
#include "base/strconv.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

std::string Addr::String() const {
  std::string host;
  if (IP && IP->IsValid()) {
    host = IP->WithZone("").String();
  } else {
    host = Hostname;
  }
  std::string out;  // no reserve: an IPv4 address and port fit in the short buffer
  if (host.find(':') != std::string::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  appendInt(out, Port);
  return out;
}

void Addr::Copy(Addr& dst) const {
  dst.Hostname = Hostname;
  dst.Port = Port;
  dst.IP = IP;
}

base::Result<HostAndPort> ParseAddr(std::string_view hostport) {
  // The common form, a host without brackets or colons and a port of digits, read directly
  // (every send and every response's return address comes through here); anything else, and
  // every error, through the general splitter.
  std::size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = hostport.substr(0, colon);
    uint32_t port;
    static constexpr ByteSet kBracketOrColon{':', '[', ']'};
    if (smallDecimal(hostport.substr(colon + 1), port) &&
        findAny(host, kBracketOrColon) == std::string_view::npos) {
      return HostAndPort{std::string(host), int(port)};
    }
  }
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Unexpected(hp.error());
  auto port = base::Atoi(hp->port);
  if (!port) return base::Unexpected(port.error());
  return HostAndPort{std::move(hp->host), int(*port)};
}

int DefaultPort(std::string_view network) {
  if (asciiEqualFold(network, "ws")) return 80;
  if (asciiEqualFold(network, "wss")) return 443;
  if (asciiEqualFold(network, "tls")) return 5061;
  return 5060;
}

}  // namespace lumek::sip

/*
 * Splits a host and port text at its last colon and joins the two again. Neither direction checks
 * that the host is an address or the port a number. Splitting finds the host first, bracketed or
 * bare, then looks for stray brackets in the rest, so the order of the checks decides which error
 * a text with several faults gets.
 */
#include "base/netip/hostport.h"

namespace base {

namespace {

Error SplitError(std::string_view addr, std::string_view why) {
  std::string text;
  if (!addr.empty()) {
    text = "address ";
    text += addr;
    text += ": ";
  }
  text += why;
  return Error::WithDetail(std::move(text), AddrError{std::string(why), std::string(addr)});
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr auto npos = std::string_view::npos;
  size_t colon = hp.rfind(':');
  if (colon == npos) return Unexpected(SplitError(hp, kMissingPort));

  std::string_view host;
  size_t no_open_from = 0, no_close_from = 0;  // where a stray '[' or ']' would start
  if (hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == npos) return Unexpected(SplitError(hp, "missing ']' in address"));
    if (close + 1 == hp.size()) return Unexpected(SplitError(hp, kMissingPort));
    // The check above makes hp[close + 1] a valid index.
    if (close + 1 != colon) {
      // "]" not followed by the last colon: by another colon, or by something else.
      return Unexpected(SplitError(hp, hp[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hp.substr(1, close - 1);
    // Skips the opening bracket and the matched closing one: in "[foo]:b]ar" the search for ']'
    // starts at 5 and finds the one at 7.
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != npos) return Unexpected(SplitError(hp, kTooManyColons));
  }
  if (hp.find('[', no_open_from) != npos) {
    return Unexpected(SplitError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', no_close_from) != npos) {
    return Unexpected(SplitError(hp, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool bracket = host.find(':') != std::string_view::npos;
  // Two brackets and the colon, or the colon alone.
  out.reserve(host.size() + port.size() + (bracket ? 3 : 1));
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace base

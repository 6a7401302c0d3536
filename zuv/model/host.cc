#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "zuv/model/model.h"

namespace zuv::model {

namespace {

bool isAlphaNum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Re-escapes a decoded user part: letters, digits and "-_.!~*'()&=+$,;?/" stay (a "/" in
// the first position is escaped), every other byte becomes "%XX".
std::string escapeUser(std::string_view u) {
  static constexpr std::string_view kKept = "-_.!~*'()&=+$,;?/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    auto c = static_cast<unsigned char>(u[i]);
    if (isAlphaNum(c) ||
        (kKept.find(static_cast<char>(c)) != std::string_view::npos && !(c == '/' && i == 0))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Whether h may be an IP literal: before any zone, only hex digits, dots and colons. A name
// with any other letter is none, and is not handed to the address parser, whose refusal builds
// an error (every REGISTER canonicalises its Request-URI host and its AOR's).
bool mayBeIP(std::string_view h) {
  for (char c : h.substr(0, h.find('%'))) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHost(std::string_view h) {
  std::string_view candidate = h;
  bool bracketed = false;
  if (h.starts_with('[')) {
    if (!h.ends_with(']') || h.size() < 2) return std::string(h);
    candidate = h.substr(1, h.size() - 2);
    bracketed = true;
  }
  base::Result<base::netip::Addr> addr = base::Unexpected(base::Error());
  if (mayBeIP(candidate)) addr = base::netip::ParseAddr(candidate);
  if (!addr) {
    if (bracketed) return std::string(h);
    std::string out(h);
    for (char c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::string(h);
    }
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (out.ends_with('.')) out.pop_back();
    return out;
  }
  if (!addr->Zone().empty() || (bracketed && addr->Is4())) return std::string(h);
  return addr->Unmap().String();
}

std::string URIHost(std::string_view h) {
  if (h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]";
  return std::string(h);
}

base::Result<std::string> AOR(std::string_view user, std::string_view host) {
  auto decoded = base::PathUnescape(user);
  if (!decoded)
    return base::Unexpected(base::Errorf("%w: user: %w", ErrInvalidAOR, decoded.error()));
  std::string canon = CanonicalHost(host);
  if (decoded->empty() || canon.empty()) {
    return base::Unexpected(base::Errorf("%w: empty user or host", ErrInvalidAOR));
  }
  return "sip:" + escapeUser(*decoded) + "@" + URIHost(canon);
}

}  // namespace zuv::model

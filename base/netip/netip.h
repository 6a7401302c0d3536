#pragma once

// IP addresses and prefixes as values: parsing of the standard literal forms and one printer
// for every address text (RFC 5952 for IPv6, an IPv4-mapped address printed as IPv4).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::netip {

// An IPv4 or IPv6 address, an IPv6 one with an optional zone; the default value is the
// invalid (zero) address. IPv4 and IPv6 are distinct: 1.2.3.4 is not ::ffff:1.2.3.4, though
// both print as "1.2.3.4" (Unmap makes them equal).
class Addr {
 public:
  Addr() = default;

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 one (its zone dropped); any other unchanged.
  Addr Unmap() const;

  // 127.0.0.0/8 and ::1, also in IPv4-mapped form.
  bool IsLoopback() const;
  // 0.0.0.0 or :: (without a zone).
  bool IsUnspecified() const;

  // 0, 32 or 128.
  int BitLen() const;

  const std::string& Zone() const { return zone_; }
  // The address with the given zone (empty: none); IPv4 and invalid addresses have no zone
  // and come back unchanged.
  Addr WithZone(std::string_view zone) const;

  // The 16-byte form; an IPv4 address as its IPv4-mapped IPv6 address, the invalid one zeros.
  std::array<uint8_t, 16> As16() const { return b_; }
  // The 4 bytes of an IPv4 or IPv4-mapped address; std::logic_error for any other.
  std::array<uint8_t, 4> As4() const;

  // "10.0.0.5", "2001:db8::1", "fe80::1%eth0"; "invalid IP" for the invalid address.
  // An IPv4-mapped address prints as IPv4 (with a zone it prints in hexadecimal IPv6 form,
  // "::ffff:a00:5%eth0", so that the text parses back to it).
  std::string String() const;
  // Appends String() to out.
  void AppendTo(std::string& out) const;

  // Invalid before IPv4 before IPv6, then by bytes, then by zone.
  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  friend Addr AddrFrom4(std::array<uint8_t, 4> b);
  friend Addr AddrFrom16(std::array<uint8_t, 16> b);

  // Writes the address without its zone into buf (at least 46 bytes); returns the length.
  size_t Format(char* buf) const;

  std::array<uint8_t, 16> b_{};  // IPv4 held in IPv4-mapped form
  Kind kind_ = Kind::kInvalid;
  std::string zone_;
};

Addr AddrFrom4(std::array<uint8_t, 4> b);
Addr AddrFrom16(std::array<uint8_t, 16> b);
// An IPv4 address from 4 bytes, an IPv6 one from 16 (an IPv4-mapped one stays IPv6);
// nothing from any other length.
std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b);

// Parses "1.2.3.4" (exactly four decimal fields, each 0 to 255 without leading zeros),
// "2001:db8::1", "::ffff:1.2.3.4" (an IPv4 tail as the last 32 bits) and "fe80::1%eth0".
// Errors read `ParseAddr("300.1.1.1"): IPv4 field has value >255`, some with the part where
// parsing stopped: `ParseAddr("1.2.3.x"): unexpected character (at "x")`.
[[nodiscard]] Result<Addr> ParseAddr(std::string_view s);

// An address with a prefix length: the network of its first Bits() bits. The default value
// is invalid.
class Prefix {
 public:
  Prefix() = default;

  netip::Addr Addr() const { return addr_; }
  // -1 for the invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }

  // The prefix with the bits after Bits() cleared; invalid stays invalid.
  Prefix Masked() const;

  // Whether a lies in the prefix. Families never mix: an IPv4 prefix does not contain an
  // IPv4-mapped IPv6 address nor an IPv6 prefix an IPv4 address (Unmap first where wanted);
  // a zoned address is in no prefix.
  bool Contains(const netip::Addr& a) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" for the invalid prefix. An IPv6 prefix
  // always prints in IPv6 form ("::ffff:0:0/96"), so that its text parses back to it.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  friend Prefix PrefixFrom(netip::Addr a, int bits);

  netip::Addr addr_;
  int16_t bits_ = -1;
};

// The prefix of a's first bits bits, a not masked and its zone dropped; invalid when a is
// invalid or bits is not within 0..a.BitLen().
Prefix PrefixFrom(Addr a, int bits);

// Parses "addr/bits" and masks it ("10.1.2.3/8" gives 10.0.0.0/8). Errors read
// `netip.ParsePrefix("10.0.0.0/33"): prefix length out of range`; zones, a missing "/",
// and lengths with a sign or a leading zero are refused.
[[nodiscard]] Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace base::netip

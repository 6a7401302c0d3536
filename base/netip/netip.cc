/*
 * Parses, formats, compares and masks IP addresses and prefixes. Every valid address is held as 16
 * bytes in network order, with IPv4 in the last four behind the mapped prefix, so kind_ and not
 * the bytes says which family it is. ParseAddr picks a family parser, which fills a byte array and
 * hands it to AddrFrom4 or AddrFrom16. Prefix code works on the same 16 bytes and skips the first
 * 12 for IPv4.
 */
#include "base/netip/netip.h"

#include <cstring>
#include <stdexcept>

#include "base/strconv.h"

namespace base::netip {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Returns the number of characters written, one to three, and adds no terminator.
size_t PutDecimal(char* p, unsigned v) {  // v <= 255
  if (v >= 100) {
    p[0] = static_cast<char>('0' + v / 100);
    p[1] = static_cast<char>('0' + v / 10 % 10);
    p[2] = static_cast<char>('0' + v % 10);
    return 3;
  }
  if (v >= 10) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return 2;
  }
  p[0] = static_cast<char>('0' + v);
  return 1;
}

size_t FormatV4(const uint8_t* b, char* buf) {
  size_t n = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) buf[n++] = '.';
    n += PutDecimal(buf + n, b[i]);
  }
  return n;
}

// RFC 5952: lower-case hex groups without leading zeros; the longest run of two or more zero
// groups (the first of equally long ones) written as "::".
size_t FormatV6(const uint8_t* b, char* buf) {
  constexpr char kHex[] = "0123456789abcdef";
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 keeps a single zero group from being shortened, and the strict comparison
  // below keeps the first of equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  size_t n = 0;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      buf[n++] = ':';
      buf[n++] = ':';
      // The loop's own i++ takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // The "::" already separates the group after it. For 2001:db8::1, best is 2 and best_len 5, so
    // group 7 gets no colon of its own.
    if (i > 0 && i != best + best_len) buf[n++] = ':';
    uint16_t v = g[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = v >> shift & 0xf;
      // The last digit is written even when zero, so a zero group outside the run gives "0".
      if (d != 0 || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
  }
  return n;
}

// Whether the first bits bits of x and y agree.
bool SameBits(const uint8_t* x, const uint8_t* y, int bits) {
  int whole = bits / 8;
  if (std::memcmp(x, y, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Must return before x[whole] is read: with 128 equal bits whole is 16, one past the end.
  if (rest == 0) return true;
  // For 20 bits, whole is 2 and rest is 4, so the mask is 0xf0 and the high half of the third byte
  // counts.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((x[whole] ^ y[whole]) & mask) == 0;
}

// The error of ParseAddr for input in; at (when not empty) is where parsing stopped.
Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text += msg;
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error::New(std::move(text));
}

// The common form of dotted IPv4 text: four fields of one to three digits, none with a leading
// zero or above 255, separated by single dots. Gives false for any other text (out then
// undefined), which ParseV4Fields reads again for its error.
bool plainV4Fields(std::string_view s, uint8_t* out) {
  const size_t n = s.size();
  size_t i = 0;
  // Characters below '0' wrap round to large values, so one test against 9 rejects all that are
  // not digits; 10 stands for the end of the text.
  auto digit = [&](size_t at) { return at < n ? unsigned(s[at]) - unsigned('0') : 10u; };
  for (int field = 0; field < 4; ++field) {
    unsigned v = digit(i);
    if (v > 9) return false;
    ++i;
    if (unsigned d = digit(i); d <= 9) {
      if (v == 0) return false;
      v = v * 10 + d;
      ++i;
      if (unsigned d3 = digit(i); d3 <= 9) {
        v = v * 10 + d3;
        ++i;
        // Only three digits can pass 255, as two reach 99 at most.
        if (v > 255) return false;
      }
    }
    out[field] = static_cast<uint8_t>(v);
    if (field < 3) {
      if (i >= n || s[i] != '.') return false;
      ++i;
    }
  }
  return i == n;
}

// Reads the dotted IPv4 text in[off, end) into out[0..4).
Error ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  if (plainV4Fields(s, out)) return Error();
  // Reached only for text that is not a valid address; the loop finds which error to report.
  int val = 0, digits = 0, field = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return AddrError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      digits++;
      // Checked after each digit, so val cannot overflow however long the field is.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches an empty field at the start, at the end and between two dots.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (field == 3) return AddrError(in, "IPv4 address too long");
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (field < 3) return AddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> ParseV4(std::string_view in) {
  std::array<uint8_t, 4> b;
  if (Error err = ParseV4Fields(in, 0, in.size(), b.data())) return Unexpected(std::move(err));
  return AddrFrom4(b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off first, so it may hold dots and colons without disturbing the address.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Unexpected(AddrError(in, "zone must be a non-empty string"));
  }
  // s only loses characters from its front below, so addr_end - s.size() is where the current
  // field starts in the input.
  const size_t addr_end = s.size();  // end of the address part within in

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  // A leading "::" is taken here because the loop expects each field to start with a digit; a
  // single leading colon fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return AddrFrom16(ip).WithZone(zone);
  }

  int i = 0;  // bytes filled
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int d = HexDigit(s[off]);
      if (d < 0) break;
      if (off > 3) {
        return Unexpected(
            AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
      acc = acc << 4 | static_cast<uint32_t>(d);
    }
    if (off == 0) {
      return Unexpected(
          AddrError(in, "each colon-separated field must have at least one digit", s));
    }

    // The digits read so far were taken as hex, so acc is dropped and the field is read again from
    // its start as decimal.
    if (off < s.size() && s[off] == '.') {  // the IPv4 tail
      // Without "::" the tail must fill bytes 12 to 15 exactly. With it, fewer bytes may come
      // before, and the gap is filled at the end.
      if (ellipsis < 0 && i != 12) {
        return Unexpected(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Unexpected(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      if (Error err = ParseV4Fields(in, addr_end - s.size(), addr_end, ip.data() + i)) {
        return Unexpected(std::move(err));
      }
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      return Unexpected(AddrError(in, "unexpected character, want colon", s));
    }
    if (s.size() == 1) {
      return Unexpected(AddrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Unexpected(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      // The address may end in "::", as "fe80::" does; another round would complain of a field
      // without digits.
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return Unexpected(AddrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Unexpected(AddrError(in, "address string too short"));
    // Moves the bytes read after "::" to the end and zeroes the gap. For 2001:db8::1, i is 6 and
    // ellipsis 4, so gap is 10: bytes 4 and 5 go to 14 and 15, and bytes 4 to 13 become zero.
    int gap = 16 - i;
    // Runs from the top down, since source and target can overlap and an upward copy would
    // overwrite bytes not yet moved.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + gap] = ip[j];
    for (int j = ellipsis; j < ellipsis + gap; j++) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Unexpected(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return AddrFrom16(ip).WithZone(zone);
}

}  // namespace

Addr AddrFrom4(std::array<uint8_t, 4> b) {
  Addr a;
  std::memcpy(a.b_.data(), kMappedPrefix, 12);
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  a.kind_ = Addr::Kind::kV4;
  return a;
}

// Mapped addresses are kept as IPv6; Unmap is the step that turns them into IPv4.
Addr AddrFrom16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.kind_ = Addr::Kind::kV6;
  return a;
}

// The length alone picks the family; any other length, zero included, gives nullopt.
std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return AddrFrom16(a);
  }
  return std::nullopt;
}

bool Addr::Is4In6() const {
  return kind_ == Kind::kV6 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0;
}

// The IPv4 result is built afresh, so a zone on the mapped address is lost.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return AddrFrom4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::IsLoopback() const {
  if (Is4() || Is4In6()) return b_[12] == 127;
  if (Is6()) {
    static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return b_ == kLoopback;
  }
  return false;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  if (Is6()) return zone_.empty() && b_ == std::array<uint8_t, 16>{};
  return false;
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    default:
      return 0;
  }
}

// Replaces any zone already there, and an empty one removes it. Addresses that are not IPv6 come
// back unchanged, without an error.
Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_.assign(zone);
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) throw std::logic_error("netip: As4 of an address that is not IPv4");
  return {b_[12], b_[13], b_[14], b_[15]};
}

// Writes neither zone nor terminator and returns the length. At most 39 characters are written,
// eight groups of four digits and seven colons, so buf must have room for that.
size_t Addr::Format(char* buf) const {
  switch (kind_) {
    case Kind::kV4:
      return FormatV4(b_.data() + 12, buf);
    case Kind::kV6:
      // A mapped address without a zone prints as plain IPv4, so parsing its text gives an IPv4
      // address. With a zone it keeps the hex form.
      if (zone_.empty() && Is4In6()) return FormatV4(b_.data() + 12, buf);
      return FormatV6(b_.data(), buf);
    default:
      std::memcpy(buf, "invalid IP", 10);
      return 10;
  }
}

std::string Addr::String() const {
  char buf[48];
  size_t n = Format(buf);
  if (zone_.empty()) return std::string(buf, n);
  std::string out;
  out.reserve(n + 1 + zone_.size());
  out.append(buf, n);
  out += '%';
  out += zone_;
  return out;
}

void Addr::AppendTo(std::string& out) const {
  char buf[48];
  out.append(buf, Format(buf));
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
}

// Kind goes first because the bytes of an IPv4 address and its mapped form are equal. Network byte
// order makes memcmp agree with numeric order, and the zone breaks ties.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  if (int c = std::memcmp(a.b_.data(), b.b_.data(), 16); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.zone_.compare(b.zone_) <=> 0;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseV4(s);
      case ':':
        return ParseV6(s);
      case '%':
        return Unexpected(AddrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Unexpected(AddrError(s, "unable to parse IP"));
}

// Bad arguments give a default Prefix, not an error, so callers that need a reason must check the
// range first. The zone is dropped, but host bits stay until Masked.
Prefix PrefixFrom(Addr a, int bits) {
  Prefix p;
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) return p;
  p.addr_ = a.WithZone("");
  p.bits_ = static_cast<int16_t>(bits);
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.As16();
  int first = addr_.Is4() ? 12 : 0;  // byte where the address bits start
  int keep = first * 8 + bits_;
  for (int i = keep / 8; i < 16; i++) {
    int bit_in = keep - i * 8;  // bits of byte i to keep (can be <= 0)
    b[i] = bit_in > 0 ? static_cast<uint8_t>(b[i] & (0xff << (8 - bit_in))) : 0;
  }
  netip::Addr a = addr_.Is4() ? AddrFrom4({b[12], b[13], b[14], b[15]}) : AddrFrom16(b);
  return PrefixFrom(a, bits_);
}

bool Prefix::Contains(const netip::Addr& a) const {
  // Comparing lengths keeps the families apart, so an IPv4 prefix never contains a mapped address.
  // An address with a zone is in no prefix.
  if (!IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  std::array<uint8_t, 16> x = addr_.As16(), y = a.As16();
  int first = addr_.Is4() ? 12 : 0;
  return SameBits(x.data() + first, y.data() + first, bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  char buf[64];
  std::array<uint8_t, 16> b = addr_.As16();
  size_t n = addr_.Is4() ? FormatV4(b.data() + 12, buf) : FormatV6(b.data(), buf);
  buf[n++] = '/';
  n += PutDecimal(buf + n, static_cast<unsigned>(bits_));
  return std::string(buf, n);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string msg, std::vector<Error> causes = {}) {
    return Unexpected(
        Error::Wrap("netip.ParsePrefix(" + Quote(s) + "): " + msg, std::move(causes)));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = ParseAddr(s.substr(0, slash));
  // The cause is kept beside the text, so callers can still reach the ParseAddr error itself.
  if (!a) return fail(a.error().Text(), {a.error()});
  if (!a->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bits_text = s.substr(slash + 1);
  // Nine digits at most keep bits within an int. "0" is fine, but "08" and "+8" are refused for
  // their first character.
  bool ok = !bits_text.empty() && bits_text.size() <= 9 &&
            (bits_text.size() == 1 || (bits_text[0] >= '1' && bits_text[0] <= '9'));
  int bits = 0;
  for (size_t i = 0; ok && i < bits_text.size(); i++) {
    if (bits_text[i] < '0' || bits_text[i] > '9') ok = false;
    bits = bits * 10 + (bits_text[i] - '0');
  }
  if (!ok) {
    // A long number is out of range, unless it does not even fit in 64 bits.
    constexpr std::string_view kMaxInt64 = "9223372036854775807";
    bool number = bits_text.size() > 9 && bits_text[0] >= '1' && bits_text[0] <= '9' &&
                  bits_text.find_first_not_of("0123456789") == std::string_view::npos &&
                  (bits_text.size() < kMaxInt64.size() ||
                   (bits_text.size() == kMaxInt64.size() && bits_text <= kMaxInt64));
    if (!number) return fail("bad bits after slash: " + Quote(bits_text));
    return fail("prefix length out of range");
  }
  if (bits > a->BitLen()) return fail("prefix length out of range");
  return PrefixFrom(*a, bits).Masked();
}

}  // namespace base::netip

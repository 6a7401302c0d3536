/*
 * Reads and writes Digest header values, computes and checks responses, and issues and accepts
 * nonces. Both public parsers run one tokenizer that yields a map of lower-cased parameter names,
 * then test the scheme and the algorithm before they fill their struct. Answering and verifying
 * end in the same response computation, so the two sides hash the same text. A nonce carries its
 * own issue time and MAC, which are checked before the table of used nonces is consulted under its
 * mutex. The response check says nothing about a nonce's age or origin, so a server needs both
 * Verify and Nonces::Use.
 */
#include "zuv/digest/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <initializer_list>
#include <optional>

#include "base/encoding/base64.h"
#include "base/fmt.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/sync.h"

namespace zuv::digest {

namespace {

using namespace std::chrono_literals;

// Changes the letters A to Z and leaves other bytes alone, whatever the locale. It serves
// parameter names and hexadecimal text, where case carries no meaning.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lower-case hex of the algorithm's hash of the parts joined by ":".
std::string sum(std::string_view algorithm, std::initializer_list<std::string_view> parts) {
  std::string joined;
  // A flag, not a test of joined.empty(), decides on the colon: an empty first part must still be
  // followed by one, so {"", "r"} is hashed as ":r".
  bool first = true;
  for (auto p : parts) {
    if (!first) joined.push_back(':');
    first = false;
    joined.append(p);
  }
  // The comparison is exact, so the algorithm must already have the spelling that readAlgorithm
  // returns; "sha-256" would select MD5 here.
  return base::HexHash(algorithm == SHA256 ? EVP_sha256() : EVP_md5(), joined);
}

// Works from HA1 so that a password and a stored HA1 share one path. ha1 enters the hash as text,
// so its letters must be lower-case.
std::string responseFromHA1(std::string_view algorithm, std::string_view ha1,
                            std::string_view method, std::string_view uri, std::string_view nonce,
                            std::string_view nc, std::string_view cnonce, std::string_view qop) {
  std::string ha2 = sum(algorithm, {method, uri});
  // An empty qop selects the short form, in which nc and cnonce take no part whatever they hold.
  if (qop.empty()) return sum(algorithm, {ha1, nonce, ha2});
  return sum(algorithm, {ha1, nonce, nc, cnonce, qop, ha2});
}

struct Parsed {
  // A view into the header text given to parse, so it is valid only as long as that text.
  std::string_view scheme;
  std::unordered_map<std::string, std::string> params;

  // Gives an empty view both for an absent parameter and for an empty one; has() tells them apart.
  // The view points into params, so callers copy what must outlive the Parsed.
  std::string_view get(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
  bool has(const std::string& name) const { return params.contains(name); }
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads a quoted value after its opening quote; the position after the closing quote.
std::optional<size_t> readQuoted(std::string_view s, size_t i, std::string& value) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      // A backslash at the very end escapes nothing and leaves the quote open, so the value is
      // refused.
      if (i + 1 >= s.size()) return std::nullopt;
      value.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    value.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// Splits a header into its scheme and parameters without judging either, so a syntax error is
// reported before a wrong scheme. Unknown parameters stay in the map, where callers simply don't
// ask for them.
base::Result<Parsed> parse(std::string_view value) {
  Parsed out;
  value = base::TrimSpace(value);
  size_t blank = value.find(' ');
  out.scheme = value.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? "" : value.substr(blank + 1);
  while (true) {
    while (!rest.empty() && (isBlank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return base::Unexpected(base::Errorf("%w: parameter without value", errMalformed));
    }
    // Lower-casing here lets lookups use lower-case names and makes "realm" and "REALM" collide in
    // the duplicate test below.
    std::string name = asciiLower(base::TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    std::string v;
    if (rest.starts_with('"')) {
      auto end = readQuoted(rest, 1, v);
      if (!end) return base::Unexpected(base::Errorf("%w: unclosed quote", errMalformed));
      rest.remove_prefix(*end);
    } else {
      // An unquoted value runs to the next comma or the end. The comma itself is left for the skip
      // at the top of the loop.
      size_t comma = rest.find(',');
      v = std::string(base::TrimSpace(rest.substr(0, comma)));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    // A repeated name is an error, so the result doesn't depend on whether the first or the last
    // value would win.
    if (out.params.contains(name)) {
      return base::Unexpected(base::Errorf("%w: %s twice", errMalformed, name));
    }
    out.params.emplace(std::move(name), std::move(v));
  }
  return out;
}

// Returns the canonical spelling, "md5" becoming "MD5", because sum and VerifyHA1 compare it
// exactly. An absent parameter means MD5, while a present but empty one is refused as unsupported.
base::Result<Algorithm> readAlgorithm(const Parsed& p) {
  std::string_view a = p.get("algorithm");
  if (a.empty() && !p.has("algorithm")) return Algorithm(MD5);
  if (base::EqualFold(a, MD5)) return Algorithm(MD5);
  if (base::EqualFold(a, SHA256)) return Algorithm(SHA256);
  return base::Unexpected(base::Errorf("%w: unsupported algorithm", errMalformed));
}

base::Error checkScheme(const Parsed& p) {
  if (base::EqualFold(p.scheme, "Digest")) return {};
  return base::Errorf("%w: not digest", errMalformed);
}

// Eight hexadecimal digits: a count of at most 32 bits.
std::optional<uint64_t> readCount(std::string_view nc) {
  if (nc.size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (char c : nc) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "0000010a" passes through 1 and 16 to
    // 266. Eight digits reach at most 0xffffffff.
    n = n << 4 | static_cast<uint64_t>(d);
  }
  return n;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as CRYPTO_memcmp reads a.size() bytes from both. Its running
  // time doesn't depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Fills everything but Response, which the callers compute from the fields set here.
Credentials answerFields(const Challenge& c, std::string_view uri, std::string_view username,
                         std::string_view cnonce, uint32_t nc) {
  Credentials cr;
  cr.Username = std::string(username);
  cr.Realm = c.Realm;
  cr.Nonce = c.Nonce;
  cr.Opaque = c.Opaque;
  cr.Algorithm = c.Algorithm;
  cr.URI = std::string(uri);
  // QOP, Cnonce and NC are set together or stay empty together, and an empty QOP later selects the
  // short response form. A count of 1 is written "00000001".
  for (const auto& q : c.QOP) {
    if (base::EqualFold(q, "auth")) {
      cr.QOP = "auth";
      cr.Cnonce = std::string(cnonce);
      cr.NC = base::Sprintf("%08x", nc);
      break;
    }
  }
  return cr;
}

// The checks before the response: realm, qop "auth", a client nonce, an eight-digit count.
bool acceptable(const Credentials& cr, std::string_view realm) {
  // Realm and qop are compared exactly, case included. The count is tested for its form only:
  // "00000000" passes here and is refused by Nonces::Use.
  return cr.Realm == realm && cr.QOP == "auth" && !cr.Cnonce.empty() && readCount(cr.NC);
}

// Layout of a nonce: bytes 0 to 7 hold the issue time, 8 to 15 are random, 16 to 31 hold the MAC.
// The first 16 form the stamp that the MAC covers.
constexpr size_t kNonceBytes = 32;
constexpr size_t kStampBytes = 16;

std::array<uint8_t, 16> nonceMAC(const std::vector<uint8_t>& key, std::span<const uint8_t> stamp,
                                 std::string_view context) {
  // The stamp has a fixed length, so stamp and context can be joined without a separator and still
  // be told apart.
  std::string msg(reinterpret_cast<const char*>(stamp.data()), stamp.size());
  msg.append(context);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac.data(), &n);
  std::array<uint8_t, 16> out{};
  // Half of the 32-byte HMAC is kept, which fills the nonce up to kNonceBytes.
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    // The backslash goes in front of the character it escapes, as readQuoted expects: a"b is
    // written "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

base::Result<Challenge> ParseChallenge(std::string_view value) {
  auto p = parse(value);
  if (!p) return base::Unexpected(p.error());
  if (auto err = checkScheme(*p)) return base::Unexpected(err);
  auto alg = readAlgorithm(*p);
  if (!alg) return base::Unexpected(alg.error());
  Challenge c;
  c.Algorithm = std::move(*alg);
  c.Stale = base::EqualFold(p->get("stale"), "true");
  c.Realm = std::string(p->get("realm"));
  c.Nonce = std::string(p->get("nonce"));
  c.Opaque = std::string(p->get("opaque"));
  // An absent and an empty nonce are refused alike. A missing realm is accepted as an empty one.
  if (c.Nonce.empty()) return base::Unexpected(base::Errorf("%w: no nonce", errMalformed));
  std::string_view qop = p->get("qop");
  while (true) {
    size_t comma = qop.find(',');
    std::string_view one = base::TrimSpace(qop.substr(0, comma));
    // Empty list items are dropped, so an absent qop and one such as ",, ," both leave QOP empty.
    if (!one.empty()) c.QOP.emplace_back(one);
    if (comma == std::string_view::npos) break;
    qop.remove_prefix(comma + 1);
  }
  return c;
}

base::Result<Credentials> ParseCredentials(std::string_view value) {
  auto p = parse(value);
  if (!p) return base::Unexpected(p.error());
  if (auto err = checkScheme(*p)) return base::Unexpected(err);
  // Tested before the algorithm, so a header with both faults reports this one.
  if (p->has("username*")) return base::Unexpected(base::Errorf("%w: username*", errMalformed));
  auto alg = readAlgorithm(*p);
  if (!alg) return base::Unexpected(alg.error());
  Credentials c;
  c.Algorithm = std::move(*alg);
  c.Username = std::string(p->get("username"));
  c.Realm = std::string(p->get("realm"));
  c.Nonce = std::string(p->get("nonce"));
  c.URI = std::string(p->get("uri"));
  c.Response = std::string(p->get("response"));
  c.Cnonce = std::string(p->get("cnonce"));
  c.NC = std::string(p->get("nc"));
  c.QOP = std::string(p->get("qop"));
  c.Opaque = std::string(p->get("opaque"));
  // has() is used, so an empty value counts as present. Realm, cnonce, nc and qop may be missing
  // here; without the last three, acceptable refuses the credentials.
  for (const char* name : {"username", "nonce", "uri", "response"}) {
    if (!p->has(name)) {
      return base::Unexpected(base::Errorf("%w: no %s", errMalformed, std::string_view(name)));
    }
  }
  return c;
}

std::string Challenge::String() const {
  std::string s = "Digest realm=";
  AppendQuoted(s, Realm);
  s += ", nonce=";
  AppendQuoted(s, Nonce);
  if (!Opaque.empty()) {
    s += ", opaque=";
    AppendQuoted(s, Opaque);
  }
  s += ", algorithm=";
  s += Algorithm;
  if (!QOP.empty()) {
    std::string joined;
    for (const auto& q : QOP) {
      if (!joined.empty()) joined.push_back(',');
      joined += q;
    }
    s += ", qop=";
    AppendQuoted(s, joined);
  }
  if (Stale) s += ", stale=true";
  return s;
}

std::string Credentials::String() const {
  std::string s = "Digest username=";
  AppendQuoted(s, Username);
  s += ", realm=";
  AppendQuoted(s, Realm);
  s += ", nonce=";
  AppendQuoted(s, Nonce);
  s += ", uri=";
  AppendQuoted(s, URI);
  s += ", response=";
  AppendQuoted(s, Response);
  s += ", algorithm=";
  s += Algorithm;
  // The three fields belong to the response form with qop, so they are written or left out
  // together. The count goes out as the same text that was hashed.
  if (!QOP.empty()) {
    s += ", cnonce=";
    AppendQuoted(s, Cnonce);
    s += ", nc=" + NC + ", qop=" + QOP;
  }
  if (!Opaque.empty()) {
    s += ", opaque=";
    AppendQuoted(s, Opaque);
  }
  return s;
}

std::string Response(std::string_view algorithm, std::string_view username, std::string_view realm,
                     std::string_view password, std::string_view method, std::string_view uri,
                     std::string_view nonce, std::string_view nc, std::string_view cnonce,
                     std::string_view qop) {
  // The inner sum is HA1, the hash of username:realm:password.
  return responseFromHA1(algorithm, sum(algorithm, {username, realm, password}), method, uri, nonce,
                         nc, cnonce, qop);
}

Credentials Answer(const Challenge& c, std::string_view method, std::string_view uri,
                   std::string_view username, std::string_view password, std::string_view cnonce,
                   uint32_t nc) {
  Credentials cr = answerFields(c, uri, username, cnonce, nc);
  // The count, client nonce and qop come from cr, not from the arguments: they are empty when
  // "auth" wasn't offered, and the hash must match the fields that are sent.
  cr.Response = Response(c.Algorithm, username, c.Realm, password, method, uri, c.Nonce, cr.NC,
                         cr.Cnonce, cr.QOP);
  return cr;
}

Credentials AnswerHA1(const Challenge& c, std::string_view method, std::string_view uri,
                      std::string_view username, std::string_view ha1, std::string_view cnonce,
                      uint32_t nc) {
  Credentials cr = answerFields(c, uri, username, cnonce, nc);
  cr.Response =
      responseFromHA1(MD5, asciiLower(ha1), method, uri, c.Nonce, cr.NC, cr.Cnonce, cr.QOP);
  return cr;
}

bool Verify(const Credentials& creds, std::string_view method, std::string_view realm,
            std::string_view password) {
  if (!acceptable(creds, realm)) return false;
  // Recomputes the response from the fields the client sent. The count enters as written, since
  // "0000000A" and "0000000a" hash differently.
  std::string want = Response(creds.Algorithm, creds.Username, creds.Realm, password, method,
                              creds.URI, creds.Nonce, creds.NC, creds.Cnonce, creds.QOP);
  return constantTimeEqual(asciiLower(creds.Response), want);
}

bool VerifyHA1(const Credentials& creds, std::string_view method, std::string_view realm,
               std::string_view ha1) {
  if (creds.Algorithm != MD5 || !acceptable(creds, realm)) return false;
  std::string want = responseFromHA1(MD5, asciiLower(ha1), method, creds.URI, creds.Nonce, creds.NC,
                                     creds.Cnonce, creds.QOP);
  return constantTimeEqual(asciiLower(creds.Response), want);
}

// Clock, key and lifetime stay fixed after construction, so Issue runs without the mutex. The
// clock must therefore allow concurrent calls of Now.
Nonces::Nonces(std::shared_ptr<clock::Clock> clk, std::vector<uint8_t> key,
               clock::Duration lifetime)
    : clock_(std::move(clk)), key_(std::move(key)), lifetime_(lifetime) {}

std::unique_ptr<Nonces> NewNonces(std::shared_ptr<clock::Clock> clk, std::vector<uint8_t> key,
                                  clock::Duration lifetime) {
  return std::make_unique<Nonces>(std::move(clk), std::move(key), lifetime);
}

std::string Nonces::Issue(std::string_view context) {
  std::array<uint8_t, kNonceBytes> b{};
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().Wall().time_since_epoch())
          .count();
  auto u = static_cast<uint64_t>(ns);
  // The time is stored with its highest byte first; Use rebuilds it in the same order.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  // The random bytes keep nonces apart that are issued at the same clock reading.
  base::RandomBytes(std::span(b).subspan(8, 8));
  auto mac = nonceMAC(key_, std::span(b).first(kStampBytes), context);
  std::copy(mac.begin(), mac.end(), b.begin() + kStampBytes);
  return base::base64::RawURLEncoding.EncodeToString(b);
}

bool Nonces::Use(std::string_view nonce, std::string_view context, std::string_view nc) {
  auto count = readCount(nc);
  if (!count || *count == 0) return false;
  // The decoder skips line breaks: only the one text of the 32 bytes is a nonce, or the
  // same nonce written twice would be two entries of the replay table.
  if (nonce.size() != base::base64::RawURLEncoding.EncodedLen(kNonceBytes)) return false;
  static constexpr auto kStrict = base::base64::RawURLEncoding.Strict();
  auto b = kStrict.DecodeString(nonce);
  if (!b || b->size() != kNonceBytes) return false;
  // Checked before the time is read, so the issue time used below comes from a stamp signed with
  // this key for this context.
  auto mac = nonceMAC(key_, std::span(*b).first(kStampBytes), context);
  if (CRYPTO_memcmp(mac.data(), b->data() + kStampBytes, mac.size()) != 0) return false;

  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | (*b)[i];
  clock::Time issued = clock::Time::FromWall(
      clock::Time::WallTime(std::chrono::nanoseconds(static_cast<int64_t>(u))));
  clock::Time now = clock_->Now();
  // With a lifetime of 300s, an age of 300s less 1ns passes and exactly 300s is refused. An issue
  // time after now is refused too.
  if (issued > now || now - issued >= lifetime_) return false;

  // Lookup and update share one lock, so two threads bringing the same count for one nonce can't
  // both be accepted.
  base::MutexLock lock(mu_);
  auto it = used_.find(std::string(nonce));
  if (it != used_.end()) {
    // Gaps are allowed, repeats and steps back are not: after 5, a count of 3 or 5 is refused and
    // 10 is accepted.
    if (*count <= it->second.nc) return false;
    it->second.nc = *count;
    return true;
  }
  if (used_.size() >= kMaxUsed) {
    // Pruning walks the whole table, so a full table is scanned at most once a second. Entries go
    // by the same age test that refuses a nonce above.
    if (now - pruned_ >= 1s) {
      pruned_ = now;
      std::erase_if(used_, [&](const auto& e) { return now - e.second.issued >= lifetime_; });
    }
    // With no room left a new nonce is refused rather than a remembered one dropped, since a
    // dropped entry would let its old counts pass again.
    if (used_.size() >= kMaxUsed) return false;
  }
  used_.emplace(std::string(nonce), UsedNonce{*count, issued});
  return true;
}

}  // namespace zuv::digest

#pragma once

// HTTP Digest authentication as SIP uses it (RFC 2617, RFC 7616): MD5 and SHA-256, quality
// of protection "auth" only. The registrar challenges apps and checks their answers
// (Challenge::String, ParseCredentials, Verify, VerifyHA1, Nonces); the gateway's own
// registrations answer a PBX's challenges (ParseChallenge, Answer, AnswerHA1,
// Credentials::String).
//
//   auto creds = digest::ParseCredentials(req.GetHeader("Authorization")->Value());
//   if (creds && digest::Verify(*creds, "REGISTER", realm, password) &&
//       nonces->Use(creds->Nonce, realm, creds->NC)) ...

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"

namespace zuv::digest {

// Every parse error wraps it.
inline const base::Error errMalformed = base::Error::New("digest: malformed header");

// "MD5" or "SHA-256"; the hash is SHA-256 for exactly "SHA-256", MD5 for anything else.
using Algorithm = std::string;
inline constexpr std::string_view MD5 = "MD5";
inline constexpr std::string_view SHA256 = "SHA-256";

// One WWW-Authenticate or Proxy-Authenticate value.
struct Challenge {
  std::string Realm;
  std::string Nonce;  // never empty after parsing
  std::string Opaque;
  digest::Algorithm Algorithm;
  std::vector<std::string> QOP;  // the offered qualities of protection, in order
  bool Stale = false;

  // Digest realm="...", nonce="...", [opaque="...", ]algorithm=..., [qop="...", ][stale=true]
  std::string String() const;
};

// One Authorization or Proxy-Authorization value.
struct Credentials {
  std::string Username;
  std::string Realm;
  std::string Nonce;
  std::string URI;
  std::string Response;
  digest::Algorithm Algorithm;
  std::string Cnonce;
  std::string NC;  // the nonce count as written
  std::string QOP;
  std::string Opaque;

  std::string String() const;
};

// Appends v as a quoted string, a backslash before each backslash and double quote.
void AppendQuoted(std::string& out, std::string_view v);

[[nodiscard]] base::Result<Challenge> ParseChallenge(std::string_view value);
[[nodiscard]] base::Result<Credentials> ParseCredentials(std::string_view value);

// The response value (lower-case hexadecimal) for the password; without qop the RFC 2069 form.
std::string Response(std::string_view algorithm, std::string_view username, std::string_view realm,
                     std::string_view password, std::string_view method, std::string_view uri,
                     std::string_view nonce, std::string_view nc, std::string_view cnonce,
                     std::string_view qop);

// The credentials answering c; with qop "auth" when c offers it, nc as eight hex digits.
Credentials Answer(const Challenge& c, std::string_view method, std::string_view uri,
                   std::string_view username, std::string_view password, std::string_view cnonce,
                   uint32_t nc);
// As Answer from a stored HA1 (hexadecimal MD5 of user:realm:password); always MD5.
Credentials AnswerHA1(const Challenge& c, std::string_view method, std::string_view uri,
                      std::string_view username, std::string_view ha1, std::string_view cnonce,
                      uint32_t nc);

// True when creds are in realm, use qop "auth" with a client nonce and an eight-digit count,
// and carry the right response (any hex case) for method and the password. The nonce, the
// user name and the URI are the caller's to check.
bool Verify(const Credentials& creds, std::string_view method, std::string_view realm,
            std::string_view password);
// As Verify from a stored HA1; refuses every algorithm but MD5.
bool VerifyHA1(const Credentials& creds, std::string_view method, std::string_view realm,
               std::string_view ha1);

// Signed nonces: a nonce carries its issue time and a MAC over it and the context (the
// realm), so issuing stores nothing; the nonces used are remembered, at most 65536 of them,
// with the highest count accepted, against replays. Safe for concurrent use.
class Nonces {
 public:
  Nonces(std::shared_ptr<clock::Clock> clk, std::vector<uint8_t> key, clock::Duration lifetime);

  // A new nonce for the context: 43 characters of unpadded URL-safe base64.
  std::string Issue(std::string_view context);
  // True when the nonce was issued for context, is younger than the lifetime and the count
  // (eight hex digits, not 0) is above every count accepted for it before; records the use.
  bool Use(std::string_view nonce, std::string_view context, std::string_view nc);

  // The most nonces remembered.
  static constexpr size_t kMaxUsed = 65536;

 private:
  struct UsedNonce {
    uint64_t nc = 0;
    clock::Time issued;
  };

  std::shared_ptr<clock::Clock> clock_;
  const std::vector<uint8_t> key_;
  const clock::Duration lifetime_;
  base::Mutex mu_;
  std::unordered_map<std::string, UsedNonce> used_ GUARDED_BY(mu_);
  clock::Time pruned_ GUARDED_BY(mu_);
};

std::unique_ptr<Nonces> NewNonces(std::shared_ptr<clock::Clock> clk, std::vector<uint8_t> key,
                                  clock::Duration lifetime);

}  // namespace zuv::digest

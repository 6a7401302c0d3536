// Fuzzes the digest readers. Whatever a challenge holds, the answer to it prints to a value
// that reads back to the same fields, so an odd realm or nonce cannot change what the PBX is
// told; credentials that parse can be checked without harm.
#include "zuv/digest/digest.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace digest = zuv::digest;

  if (auto cr = digest::ParseCredentials(in)) {
    (void)digest::Verify(*cr, "REGISTER", cr->Realm, "secret");
    (void)digest::VerifyHA1(*cr, "REGISTER", cr->Realm, "939e7578ed9e3c518a452acee763bce9");
    (void)cr->String();
  }

  auto ch = digest::ParseChallenge(in);
  if (!ch) return 0;
  auto again = digest::ParseChallenge(ch->String());
  if (!again || again->Realm != ch->Realm || again->Nonce != ch->Nonce ||
      again->Opaque != ch->Opaque || again->Algorithm != ch->Algorithm || again->QOP != ch->QOP ||
      again->Stale != ch->Stale) {
    std::abort();
  }
  auto answer =
      digest::Answer(*ch, "REGISTER", "sip:pbx.example.com", "alice", "secret", "0a4f113b", 1);
  auto back = digest::ParseCredentials(answer.String());
  if (!back || back->Username != answer.Username || back->Realm != answer.Realm ||
      back->Nonce != answer.Nonce || back->URI != answer.URI || back->Response != answer.Response ||
      back->Algorithm != answer.Algorithm || back->Cnonce != answer.Cnonce ||
      back->NC != answer.NC || back->QOP != answer.QOP || back->Opaque != answer.Opaque) {
    std::abort();
  }
  if (!answer.QOP.empty() && !digest::Verify(*back, "REGISTER", ch->Realm, "secret")) {
    std::abort();
  }
  return 0;
}

#pragma once

// Shared by config.cc and stream.cc only: the context's state and OpenSSL helpers.

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/tls/config.h"

namespace base::tls::internal {

struct ContextRep {
  ContextRep() = default;
  ContextRep(const ContextRep&) = delete;
  ContextRep& operator=(const ContextRep&) = delete;
  ~ContextRep() { SSL_CTX_free(ctx); }

  SSL_CTX* ctx = nullptr;
  bool server = false;
  // Server side.
  std::function<CertificatePtr()> getCertificate;
  // Client side.
  std::string serverName;
  bool verify = true;
};

// The IP of a host text that is an IP literal, as a TLS client takes it: brackets and a zone
// dropped, an IPv4-mapped address as IPv4.
std::optional<netip::Addr> HostIP(std::string_view host);

// The reason of OpenSSL's last queued error ("unknown error" when there is none), clearing
// the thread's error queue.
std::string TakeOpenSSLError();

// An error "<what>: <OpenSSL's reason>", clearing the thread's error queue.
Error OpenSSLError(std::string_view what);

}  // namespace base::tls::internal

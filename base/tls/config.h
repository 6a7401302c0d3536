#pragma once

// TLS settings and certificates, without OpenSSL or Asio in the interface: key pairs loaded
// from PEM, a self-signed certificate maker, a store whose certificate can be swapped while
// handshakes run, and the server and client contexts that tls::Stream (stream.h) uses.
//
//   auto cert = base::tls::LoadX509KeyPairFiles("app.crt", "app.key");
//   if (!cert) return cert.error();
//   auto store = std::make_shared<base::tls::CertStore>(*cert);
//   auto server = base::tls::NewServerContext({.GetCertificate = store->Getter()});
//   ...
//   store->Set(newCert);  // later handshakes present the new certificate

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// OpenSSL's types, declared so that this header needs none of OpenSSL's.
struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace base::tls {

// A certificate chain (leaf first) and the private key of its leaf. Immutable; shared by
// every handshake that presents it.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The leaf's validity.
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;

  // Empty when the leaf is valid for host as a TLS client checks a server name: an IP
  // literal against the IP entries of its subject alternative names, a name against the DNS
  // entries (a wildcard for one whole left-most label only; the subject's common name does
  // not count).
  Error VerifyHostname(std::string_view host) const;

  // The leaf in DER.
  std::string LeafDER() const;

  // For the TLS code: the leaf, the intermediates (may be null) and the key.
  x509_st* leaf() const { return leaf_; }
  stack_st_X509* chain() const { return chain_; }
  evp_pkey_st* key() const { return key_; }

 private:
  friend struct CertificateMaker;
  Certificate(x509_st* leaf, stack_st_X509* chain, evp_pkey_st* key)
      : leaf_(leaf), chain_(chain), key_(key) {}
  x509_st* leaf_;
  stack_st_X509* chain_;
  evp_pkey_st* key_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses a key pair: every CERTIFICATE block of certPEM (leaf first, other block types
// skipped) and the first block of keyPEM whose type is "PRIVATE KEY" or ends in
// " PRIVATE KEY" (PKCS #8, PKCS #1 or SEC 1). The key must belong to the leaf. Errors read
// like "tls: failed to find any PEM data in certificate input" or "tls: private key does not
// match public key"; nothing is kept of a pair that fails.
[[nodiscard]] Result<CertificatePtr> LoadX509KeyPair(std::string_view certPEM,
                                                     std::string_view keyPEM);
// The same from two files; a file that cannot be read gives "open <path>: <reason>".
[[nodiscard]] Result<CertificatePtr> LoadX509KeyPairFiles(const std::string& certFile,
                                                          const std::string& keyFile);

// What GenerateSelfSigned makes.
struct SelfSignedOptions {
  std::string CommonName{};
  // Each IP literal becomes an IP address entry of the subject alternative names, anything
  // else a DNS name entry, in this order.
  std::vector<std::string> Hosts{};
  std::chrono::system_clock::time_point NotBefore{};
  std::chrono::system_clock::time_point NotAfter{};
};

struct PEMPair {
  std::string CertPEM{};  // one "CERTIFICATE" block
  std::string KeyPEM{};   // one "PRIVATE KEY" block (PKCS #8, unencrypted)
};

// A self-signed certificate for a new ECDSA P-256 key: a random serial below 2^128, the
// common name as subject and issuer, key usage digital signature, extended key usage server
// authentication, basic constraints "not a CA", signed with ECDSA SHA-256. Failures name the
// step: "generate key: ...", "serial number: ...", "create certificate: ...",
// "marshal key: ..." (a caller adds its own prefix).
[[nodiscard]] Result<PEMPair> GenerateSelfSigned(const SelfSignedOptions& opts);

// The certificate that handshakes present, replaceable at any time from any thread: each
// handshake sees the old or the new one whole.
class CertStore : public std::enable_shared_from_this<CertStore> {
 public:
  explicit CertStore(CertificatePtr initial = nullptr) : cur_(std::move(initial)) {}
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  CertificatePtr Get() const { return cur_.load(std::memory_order_acquire); }
  void Set(CertificatePtr c) { cur_.store(std::move(c), std::memory_order_release); }

  // A GetCertificate function over this store, which must be owned by a shared_ptr (the
  // function keeps it alive).
  std::function<CertificatePtr()> Getter() const;

 private:
  std::atomic<std::shared_ptr<const Certificate>> cur_;
};

struct ServerConfig {
  // Called in every handshake, on the thread that runs it, for the certificate to present;
  // must be thread-safe. A null result fails that handshake. Required.
  std::function<CertificatePtr()> GetCertificate{};
};

struct ClientConfig {
  // PEM certificates trusted as anchors (any certificate of the set, self-signed or not);
  // empty: the system's trusted roots.
  std::string RootCAsPEM{};
  // The name to send and verify; empty: the host given to Client.
  std::string ServerName{};
  // Accept any certificate, unverified. Only where a caller asks for it explicitly.
  bool InsecureSkipVerify = false;
};

namespace internal {
struct ContextRep;
}

// An SSL_CTX with this package's settings, shared by many streams and threads. Copies share
// one context; streams keep it alive.
//
// Settings, both sides: TLS 1.2 or 1.3; for TLS 1.2 only ECDHE key exchange with AEAD
// ciphers (AES-GCM, ChaCha20-Poly1305); TLS 1.3 with its default suites; groups X25519,
// P-256, P-384, P-521; no renegotiation; no compression. Server: the certificate chosen per
// handshake through GetCertificate; session tickets on (no server-side session cache).
class ServerContext {
 public:
  ServerContext() = default;
  explicit operator bool() const { return rep_ != nullptr; }
  const std::shared_ptr<const internal::ContextRep>& rep() const { return rep_; }

 private:
  friend struct ContextMaker;
  explicit ServerContext(std::shared_ptr<const internal::ContextRep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const internal::ContextRep> rep_;
};

// The client side's context (settings as above), with its trusted roots and verification.
class ClientContext {
 public:
  ClientContext() = default;
  explicit operator bool() const { return rep_ != nullptr; }
  const std::shared_ptr<const internal::ContextRep>& rep() const { return rep_; }

 private:
  friend struct ContextMaker;
  explicit ClientContext(std::shared_ptr<const internal::ContextRep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const internal::ContextRep> rep_;
};

[[nodiscard]] Result<ServerContext> NewServerContext(ServerConfig cfg);
[[nodiscard]] Result<ClientContext> NewClientContext(const ClientConfig& cfg);

}  // namespace base::tls

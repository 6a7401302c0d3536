/*
 * Turns PEM text and settings into OpenSSL objects: checked key pairs, self-signed certificates,
 * and server and client contexts. Key pairs pass through DecodePEM and ParseDER and are matched
 * before a Certificate takes ownership of them. Both kinds of context start from Configure; a
 * server then asks its getter for a certificate during the handshake, through CertCallback, so a
 * new one needs no new context. OpenSSL keeps errors in a per-thread queue, which the helpers here
 * drain into messages or clear where a failure is expected.
 */
#include "base/tls/config.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/spawn.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/tls/internal.h"

namespace base::tls {

namespace internal {

// Empties the calling thread's error queue, so that what is left from this failure cannot be
// blamed on a later one. Gives OpenSSL's reason text, its generic formatted code when it has no
// text, or "unknown error" when nothing was queued.
std::string TakeOpenSSLError() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {  // the last queued error is the most specific one
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Reads host as an IP address, or gives nullopt for a name. GenerateSelfSigned and VerifyHostname
// both use it, so a host is classed the same way when written into a certificate and when checked
// against one.
std::optional<netip::Addr> HostIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The zone is cut after the brackets: in "[fe80::1%eth0]" cutting at '%' first would lose the
  // closing bracket and leave the opening one in place.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  auto a = netip::ParseAddr(host);
  if (!a) return std::nullopt;
  return a->Unmap();
}

// Call this straight after the failing OpenSSL call, before anything else touches the thread's
// error queue; it empties that queue.
Error OpenSSLError(std::string_view what) {
  return Error::New(std::string(what) + ": " + TakeOpenSSLError());
}

}  // namespace internal

using internal::ContextRep;
using internal::OpenSSLError;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The label from the BEGIN line and the decoded body. The body is binary and may hold zero bytes,
// so it is built with an explicit length.
struct PEMBlock {
  std::string type;
  std::string der;
};

// Every well-formed PEM block of text, in order; decoding stops at the first that is not.
std::vector<PEMBlock> DecodePEM(std::string_view text) {
  std::vector<PEMBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // These owners free OpenSSL's buffers on each pass. The header is dropped unread, so a key in
    // the old encrypted PEM form yields bytes that are still encrypted.
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
  }
  // Reaching the end of the text queues an error too, and the next OpenSSLError would report it as
  // its own.
  ERR_clear_error();
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) s += ' ';
    s += types[i];
  }
  return s + "]";
}

// d2i_X509 moves p past what it consumed, so a p short of the end means trailing bytes, and the
// certificate is refused.
X509Ptr ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

// ASN.1 times are in UTC, hence timegm: mktime would shift them by the local zone. A missing or
// unreadable time gives the clock's epoch, not an error.
std::chrono::system_clock::time_point FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) {
    // errno is read before any other call can change it. The first letter is lowered to suit the
    // middle of a message: "No such file" becomes "no such file".
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Unexpected(Error::New("open " + path + ": " + reason));
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  // fread gives 0 both at the end and on failure, and only ferror tells them apart. On Linux a
  // directory can be opened for reading but fails here.
  if (std::ferror(f.get())) {
    return Unexpected(Error::New("read " + path + ": " + std::strerror(errno)));
  }
  return data;
}

}  // namespace

// Hands the three OpenSSL objects over to a new Certificate, whose destructor frees them. The
// chain may be null, which means that there is only a leaf.
struct CertificateMaker {
  static CertificatePtr Make(X509Ptr leaf, STACK_OF(X509) * chain, PkeyPtr key) {
    return CertificatePtr(new Certificate(leaf.release(), chain, key.release()));
  }
};

// Wraps a finished ContextRep as either kind of context; the caller gives up its shared pointer.
struct ContextMaker {
  template <class C>
  static C Make(std::shared_ptr<const ContextRep> rep) {
    return C(std::move(rep));
  }
};

Certificate::~Certificate() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return FromASN1Time(X509_get0_notBefore(leaf_));
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return FromASN1Time(X509_get0_notAfter(leaf_));
}

// Matches an address against the certificate's IP entries and anything else against its DNS names,
// so an address is never compared with a DNS name.
Error Certificate::VerifyHostname(std::string_view host) const {
  int ok;
  if (auto ip = internal::HostIP(host)) {
    ok = X509_check_ip_asc(leaf_, ip->String().c_str(), 0);
  } else {
    std::string_view name = host;
    // "example.com." is the absolute form of a name that certificates carry without the final dot.
    if (EndsWith(name, ".")) name.remove_suffix(1);
    // The flags leave the common name out of it, so names count only as alternative names, and
    // refuse wildcards inside a label: "*.example.com" can match, "w*.example.com" cannot.
    ok = X509_check_host(leaf_, name.data(), name.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr);
  }
  ERR_clear_error();
  // OpenSSL gives 0 for a mismatch and a negative value for an internal or input error; both end
  // as "not valid".
  if (ok == 1) return Error();
  return Error::New(Sprintf("x509: certificate is not valid for %s", host));
}

std::string Certificate::LeafDER() const {
  // A null der makes i2d_X509 allocate the buffer, which is copied and then freed with OpenSSL's
  // own function.
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf_, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The first CERTIFICATE block becomes the leaf and the others the chain, in input order; the key
// is the first block labelled as a private key. Blocks of other types are passed over and
// remembered only for error messages, so one text holding both certificate and key can be given
// for both arguments.
Result<CertificatePtr> LoadX509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::vector<std::string> certs;
  std::vector<std::string> skipped;
  for (auto& b : DecodePEM(certPEM)) {
    if (b.type == "CERTIFICATE") {
      certs.push_back(std::move(b.der));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (certs.empty()) {
    if (skipped.empty()) {
      return Unexpected(Error::New("tls: failed to find any PEM data in certificate input"));
    }
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return Unexpected(
          Error::New("tls: failed to find certificate PEM data in certificate input, but did "
                     "find a private key; PEM inputs may have been switched"));
    }
    return Unexpected(Error::New(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        TypeList(skipped)));
  }

  // The list is used again for the key input; labels left from the certificate input would turn up
  // in the key's errors.
  skipped.clear();
  std::vector<PEMBlock> keyBlocks = DecodePEM(keyPEM);
  const PEMBlock* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    // The space in the suffix requires a whole word: "EC PRIVATE KEY" fits, and an "EC PARAMETERS"
    // block before it is skipped. keyBlock points into keyBlocks, which must not change while it
    // is used.
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (keyBlock == nullptr) {
    if (skipped.empty()) {
      return Unexpected(Error::New("tls: failed to find any PEM data in key input"));
    }
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Unexpected(
          Error::New("tls: found a certificate rather than a key in the PEM for the private key"));
    }
    return Unexpected(Error::New(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        TypeList(skipped)));
  }

  X509Ptr leaf = ParseDER(certs[0]);
  if (!leaf) return Unexpected(OpenSSLError("tls: failed to parse certificate"));
  // Stays null for a lone leaf. Until release() below, an early return frees the stack along with
  // the certificates in it.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      nullptr, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (certs.size() > 1) {
    chain.reset(sk_X509_new_null());
    if (!chain) return Unexpected(OpenSSLError("tls: load certificate chain"));
    for (size_t i = 1; i < certs.size(); ++i) {
      X509Ptr x = ParseDER(certs[i]);
      if (!x) return Unexpected(OpenSSLError("tls: failed to parse certificate"));
      if (sk_X509_push(chain.get(), x.get()) <= 0) {
        return Unexpected(OpenSSLError("tls: load certificate chain"));
      }
      // Only a successful push passes ownership to the stack; releasing earlier would leak x on
      // failure, and not releasing would free it twice.
      x.release();
    }
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  // The key's type is worked out from the DER itself, not from its PEM label.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  // Trying several formats can leave errors queued even when one of them fits, so the queue is
  // cleared on success as well.
  ERR_clear_error();
  if (!key) return Unexpected(Error::New("tls: failed to parse private key"));

  // pub is borrowed from leaf and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  if (pub == nullptr) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: unknown public key algorithm"));
  }
  int pubType = EVP_PKEY_get_base_id(pub);
  if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC && pubType != EVP_PKEY_ED25519) {
    return Unexpected(Error::New("tls: unknown public key algorithm"));
  }
  // Comparing types first gives an RSA key beside an EC certificate its own message; the check
  // below then finds keys of the same type that do not belong together.
  if (EVP_PKEY_get_base_id(key.get()) != pubType) {
    return Unexpected(Error::New("tls: private key type does not match public key type"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: private key does not match public key"));
  }
  return CertificateMaker::Make(std::move(leaf), chain.release(), std::move(key));
}

Result<CertificatePtr> LoadX509KeyPairFiles(const std::string& certFile,
                                            const std::string& keyFile) {
  auto cert = ReadFile(certFile);
  if (!cert) return Unexpected(cert.error());
  auto key = ReadFile(keyFile);
  if (!key) return Unexpected(key.error());
  auto pair = LoadX509KeyPair(*cert, *key);
  // The wipe waits until the key is parsed, since LoadX509KeyPair reads this very text. A plain
  // memset just before the string is freed could be optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

// Makes a new P-256 key and a certificate signed with that same key, and gives both as PEM. The
// steps build up one X509 object, so the signature must come after the last of them.
Result<PEMPair> GenerateSelfSigned(const SelfSignedOptions& opts) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Unexpected(OpenSSLError("generate key"));

  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return Unexpected(OpenSSLError("serial number"));
  }

  auto fail = [](std::string_view why) {
    return Unexpected(OpenSSLError("create certificate: " + std::string(why)));
  };
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return fail("serial");
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!opts.CommonName.empty() &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(opts.CommonName.data()),
                                 static_cast<int>(opts.CommonName.size()), -1, 0) != 1) {
    return fail("subject");
  }
  // name points into x, so the entry added above is already in the certificate. The issuer is a
  // copy of it, which is why it is set only now: subject and issuer must be equal in a self-signed
  // certificate.
  if (X509_set_issuer_name(x.get(), name) != 1) return fail("issuer");
  time_t nb = std::chrono::system_clock::to_time_t(opts.NotBefore);
  time_t na = std::chrono::system_clock::to_time_t(opts.NotAfter);
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), nb) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), na) == nullptr) {
    return fail("validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("public key");

  // Extensions, built as values (never from configuration text, so no host can inject
  // entries).
  {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    if (bc == nullptr) return fail("basic constraints");
    bc->ca = 0;
    // The extension holds an encoded copy, so bc is still ours to free. The 1 after it marks the
    // extension critical: a verifier that does not understand it must reject the certificate.
    int ok = X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
    if (ok != 1) return fail("basic constraints");
  }
  {
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    // Signing is the only use needed, because the key exchange is ephemeral and the certificate's
    // key never encrypts a secret.
    int ok = ku != nullptr && ASN1_BIT_STRING_set_bit(ku, 0, 1) == 1 &&  // digitalSignature
             X509_add1_ext_i2d(x.get(), NID_key_usage, ku, 1, X509V3_ADD_DEFAULT) == 1;
    ASN1_BIT_STRING_free(ku);
    if (!ok) return fail("key usage");
  }
  {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    int ok = eku != nullptr && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
             X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!ok) return fail("extended key usage");
  }
  // With no hosts the extension is left out, and VerifyHostname then refuses any host, since it
  // does not fall back to the common name.
  if (!opts.Hosts.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    bool ok = names != nullptr;
    for (const auto& h : opts.Hosts) {
      if (!ok) break;
      GENERAL_NAME* gn = GENERAL_NAME_new();
      ASN1_STRING* value = nullptr;
      int type;
      if (auto ip = internal::HostIP(h)) {
        type = GEN_IPADD;
        value = ASN1_OCTET_STRING_new();
        if (ip->Is4()) {
          auto b = ip->As4();
          ok = value != nullptr && ASN1_OCTET_STRING_set(value, b.data(), 4) == 1;
        } else {
          auto b = ip->As16();
          ok = value != nullptr && ASN1_OCTET_STRING_set(value, b.data(), 16) == 1;
        }
      } else {
        type = GEN_DNS;
        value = ASN1_IA5STRING_new();
        ok = value != nullptr && ASN1_STRING_set(value, h.data(), static_cast<int>(h.size())) == 1;
      }
      if (ok && gn != nullptr) {
        // value now belongs to gn, and after the push gn belongs to names. Each pointer is set to
        // null as it changes owner, so the two frees at the end of the loop release only what was
        // not handed on.
        GENERAL_NAME_set0_value(gn, type, value);
        value = nullptr;
        ok = sk_GENERAL_NAME_push(names, gn) > 0;
        if (ok) gn = nullptr;
      } else {
        ok = false;
      }
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gn);
    }
    ok = ok && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!ok) return fail("subject alternative names");
  }
  // The signature covers the fields set above, so changing one afterwards would invalidate it.
  // X509_sign gives the signature's length, hence the test against 0.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign");

  PEMPair out;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return fail("encode");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so it must be copied before bio goes.
    out.CertPEM.assign(data, static_cast<size_t>(n));
  }
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher the key is written unencrypted, under the label "PRIVATE KEY", which
    // LoadX509KeyPair accepts.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
      return Unexpected(OpenSSLError("marshal key"));
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    out.KeyPEM.assign(data, static_cast<size_t>(n));
    // Clears the BIO's copy of the key, which must wait until KeyPEM holds its own.
    OPENSSL_cleanse(data, static_cast<size_t>(n));
  }
  return out;
}

// The function holds a shared pointer to the store and keeps it alive after its other owners let
// go. The store must already be owned by a shared_ptr, or shared_from_this throws.
std::function<CertificatePtr()> CertStore::Getter() const {
  return [self = shared_from_this()] { return self->Get(); };
}

namespace {

// The TLS 1.2 suites: ECDHE key exchange with AEAD ciphers only.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Settings common to servers and clients. The cipher list governs TLS 1.2 only; TLS 1.3 has a
// separate list, left at its default. On failure ctx may be partly configured, and the callers
// give it up.
Error Configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) {
    return OpenSSLError("tls: settings");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Buffers are freed as soon as they are empty: an idle connection holds none. Writes
  // complete record by record, and a retried write may come from another buffer holding the
  // same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return Error();
}

// OpenSSL calls this during a server handshake: 1 lets it go on, 0 ends it. An exception must not
// unwind through OpenSSL's C frames, so a throwing getter is reported and fails just this
// handshake.
int CertCallback(SSL* ssl, void* arg) {
  const auto* rep = static_cast<const ContextRep*>(arg);
  CertificatePtr c;
  try {
    c = rep->getCertificate();
  } catch (...) {
    ReportEscapedException(std::current_exception(), "tls: GetCertificate");
    return 0;
  }
  if (!c) return 0;
  // The connection takes its own references to the leaf, key and chain, so they outlast c even if
  // the getter gives another certificate next time. The final 1 replaces a certificate set
  // earlier.
  return SSL_use_cert_and_key(ssl, c->leaf(), c->key(), c->chain(), 1) == 1 ? 1 : 0;
}

}  // namespace

Result<ServerContext> NewServerContext(ServerConfig cfg) {
  if (!cfg.GetCertificate)
    return Unexpected(Error::New("tls: server config without GetCertificate"));
  auto rep = std::make_shared<ContextRep>();
  rep->server = true;
  rep->getCertificate = std::move(cfg.GetCertificate);
  rep->ctx = SSL_CTX_new(TLS_server_method());
  if (rep->ctx == nullptr) return Unexpected(OpenSSLError("tls: new context"));
  if (Error err = Configure(rep->ctx)) return Unexpected(err);
  // Resumption by session tickets only: no per-session state kept on the server.
  SSL_CTX_set_session_cache_mode(rep->ctx, SSL_SESS_CACHE_OFF);
  // The callback gets a bare pointer, so rep must outlive handshakes on this ctx. Moving the
  // shared pointer below does not move the object it points to.
  SSL_CTX_set_cert_cb(rep->ctx, CertCallback, rep.get());
  return ContextMaker::Make<ServerContext>(std::move(rep));
}

// Sets up how the server's chain is judged: against the system roots when RootCAsPEM is empty,
// otherwise against the given certificates alone. The server name is only stored in rep here; the
// settings made on ctx concern the chain, not the host.
Result<ClientContext> NewClientContext(const ClientConfig& cfg) {
  auto rep = std::make_shared<ContextRep>();
  rep->serverName = cfg.ServerName;
  rep->verify = !cfg.InsecureSkipVerify;
  rep->ctx = SSL_CTX_new(TLS_client_method());
  if (rep->ctx == nullptr) return Unexpected(OpenSSLError("tls: new context"));
  if (Error err = Configure(rep->ctx)) return Unexpected(err);
  if (rep->verify) {
    SSL_CTX_set_verify(rep->ctx, SSL_VERIFY_PEER, nullptr);
    if (cfg.RootCAsPEM.empty()) {
      if (SSL_CTX_set_default_verify_paths(rep->ctx) != 1) {
        return Unexpected(OpenSSLError("tls: system roots"));
      }
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(rep->ctx);
      int added = 0;
      for (const auto& b : DecodePEM(cfg.RootCAsPEM)) {
        if (b.type != "CERTIFICATE") continue;
        X509Ptr x = ParseDER(b.der);
        // One unreadable certificate fails the whole set, while blocks of other types are passed
        // over.
        if (!x) return Unexpected(OpenSSLError("tls: failed to parse root certificate"));
        // The store takes its own reference, so x can release ours at the end of each pass.
        if (X509_STORE_add_cert(store, x.get()) != 1) {
          return Unexpected(OpenSSLError("tls: add root certificate"));
        }
        ++added;
      }
      // Text without a certificate is an error, not a return to the system roots; accepting it
      // would leave a client that trusts no server.
      if (added == 0) return Unexpected(Error::New("tls: no PEM certificate in RootCAsPEM"));
    }
    // Every certificate of the set is an anchor, whether self-signed or not.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(rep->ctx), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    // A client in this mode completes the handshake whatever the server's chain is worth.
    SSL_CTX_set_verify(rep->ctx, SSL_VERIFY_NONE, nullptr);
  }
  return ContextMaker::Make<ClientContext>(std::move(rep));
}

}  // namespace base::tls

// The app listeners' certificate: the configured pair or the data directory's self-signed
// one, in a store that handshakes read and that a reload replaces whole.

#include <chrono>

#include "base/fmt.h"
#include "zuv/server/internal.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::server {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point CertStore::NotAfter() const {
  auto c = cur_->Get();
  return c ? c->NotAfter() : std::chrono::system_clock::time_point{};
}

base::Result<std::chrono::system_clock::time_point> CertStore::Reload() {
  auto c = base::tls::LoadX509KeyPairFiles(certFile_, keyFile_);
  if (!c) return base::Unexpected(base::Errorf("server: load certificate: %w", c.error()));
  auto notAfter = (*c)->NotAfter();
  cur_->Set(std::move(*c));
  return notAfter;
}

base::Result<std::shared_ptr<CertStore>> newCertStore(std::string certFile, std::string keyFile) {
  auto s = std::make_shared<CertStore>(std::move(certFile), std::move(keyFile));
  auto r = s->Reload();
  if (!r) return base::Unexpected(r.error());
  return s;
}

base::Error ensureSelfSigned(const std::string& certPath, const std::string& keyPath,
                             const std::string& hostname,
                             std::chrono::system_clock::time_point now) {
  // A fully qualified name's final dot is no part of the name a TLS client checks (nor of
  // the SNI it sends): the certificate names the host without it, as the check below reads it.
  std::string host = hostname;
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (auto c = base::tls::LoadX509KeyPairFiles(certPath, keyPath)) {
    if ((*c)->NotAfter() - now > 30 * 24h && !(*c)->VerifyHostname(host)) return {};
  }
  auto pem = sipcore::SelfSignedCert(now, 365 * 24h, {host});
  if (!pem) return base::Errorf("server: %w", pem.error());
  if (base::Error err = writePrivate(keyPath, pem->Key)) return err;
  return writePrivate(certPath, pem->Cert);
}

base::Result<LoadedTLS> loadTLS(clock::Clock& clk, const base::log::Logger& log,
                                const Config& cfg) {
  std::string certFile = cfg.TLSCertFile;
  std::string keyFile = cfg.TLSKeyFile;
  if (certFile.empty()) {
    std::string dir = cfg.DataDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    certFile = dir + "selfsigned.crt";
    keyFile = dir + "selfsigned.key";
    if (base::Error err = ensureSelfSigned(certFile, keyFile, cfg.Hostname, clk.Now().Wall())) {
      return base::Unexpected(err);
    }
    log.Warn(
        "serving a self-signed certificate, which apps reject; set tls_cert_file and "
        "tls_key_file",
        {base::log::String("cert_file", certFile)});
  }
  auto store = newCertStore(certFile, keyFile);
  if (!store) return base::Unexpected(store.error());
  // The stream's settings start at TLS 1.2.
  auto ctx = base::tls::NewServerContext({.GetCertificate = (*store)->Getter()});
  if (!ctx) return base::Unexpected(base::Errorf("server: %w", ctx.error()));
  return LoadedTLS{std::move(*ctx), std::move(*store)};
}

}  // namespace zuv::server

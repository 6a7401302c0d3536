/*
 * Builds the push senders, and the HTTP clients beneath them when an extra CA file is configured.
 * pushSenders first calls pushClients, so a bad CA file is an error even if every sender is
 * overridden, and then fills only the senders the overrides left empty. Without a CA file the
 * client set stays empty and is passed on as such.
 */
#include "zuv/server/push_clients.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "base/fmt.h"
#include "base/oserror.h"
#include "zuv/push/apns/apns.h"
#include "zuv/push/fcm/fcm.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::server {

using namespace std::chrono_literals;

namespace {

// The number of PEM certificates in pem that parse.
int countCertificates(const std::string& pem) {
  // The BIO reads the string's memory in place, so pem must stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Ends at the first read that gives no certificate, be it the end of the data or a broken block.
  // The caller only asks whether the count is zero.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  return n;
}

}  // namespace

// "a" and "a/" both give "a/token", while "a//" keeps one slash and gives "a//token".
std::string fcmTokenURL(const std::string& endpoint) {
  if (endpoint.empty()) return "";
  std::string e = endpoint;
  if (e.ends_with('/')) e.pop_back();
  return e + "/token";
}

base::Result<PushClientSet> pushClients(const Config& cfg) {
  if (cfg.PushCAFile.empty()) return PushClientSet{};
  std::ifstream in(cfg.PushCAFile, std::ios::binary);
  if (!in) {
    return base::Unexpected(base::Errorf("server: ZUV_PUSH_CA_FILE: %w",
                                         base::NewPathError("open", cfg.PushCAFile, errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return base::Unexpected(base::Errorf("server: ZUV_PUSH_CA_FILE: %w",
                                         base::NewPathError("read", cfg.PushCAFile, EIO)));
  }
  // Refused here, since a file without certificates would otherwise add no trust and show up only
  // as failed handshakes later.
  if (countCertificates(ss.str()) == 0) {
    return base::Unexpected(base::Error::New("server: ZUV_PUSH_CA_FILE holds no PEM certificate"));
  }
  PushClientSet out;
  // The slot's address tells which provider is being built, as APNs takes its own transport
  // options. A failure on any slot discards the clients already made.
  for (auto* slot : {&out.apns, &out.fcm, &out.web}) {
    base::http::Options o = slot == &out.apns ? push::apns::Transport(cfg.PushCAFile)
                                              : push::NewTransport(cfg.PushCAFile);
    o.SystemRoots = true;  // the file's certificates are added to the system's
    o.Timeout = 10s;
    auto c = base::http::NewClient(o);
    if (!c) return base::Unexpected(base::Errorf("server: ZUV_PUSH_CA_FILE: %w", c.error()));
    *slot = std::move(*c);
  }
  return out;
}

base::Result<PushSenderSet> pushSenders(const PushSenderSet& overrides,
                                        std::shared_ptr<clock::Clock> clk, const Config& cfg) {
  auto clients = pushClients(cfg);
  if (!clients) return base::Unexpected(clients.error());
  PushSenderSet out = overrides;
  if (!out.ios) out.ios = push::apns::New(clients->apns, cfg.APNsHost, cfg.APNsHost, clk);
  if (!out.android) {
    auto f = fcm::New(clients->fcm, cfg.FCMEndpoint, fcmTokenURL(cfg.FCMEndpoint), nullptr, clk);
    if (!f) return base::Unexpected(base::Errorf("server: %w", f.error()));
    out.android = *f;
  }
  if (!out.web) out.web = push::webpush::New(clients->web, cfg.WebPushHosts, clk);
  return out;
}

}  // namespace zuv::server

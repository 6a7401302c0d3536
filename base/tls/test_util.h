#pragma once

// Helpers of this package's tests (header-only; only tests include it).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/async/spawn.h"
#include "base/tls/config.h"

namespace base::tls::testing {

struct TestCert {
  PEMPair pem;
  CertificatePtr cert;
};

// A self-signed certificate for hosts, valid from an hour ago for a day.
inline TestCert MakeCert(std::vector<std::string> hosts, std::string cn = "zuv") {
  auto now = std::chrono::system_clock::now();
  auto pem = GenerateSelfSigned({.CommonName = std::move(cn),
                                 .Hosts = std::move(hosts),
                                 .NotBefore = now - std::chrono::hours(1),
                                 .NotAfter = now + std::chrono::hours(24)});
  if (!pem) {
    ADD_FAILURE() << pem.error().Text();
    return {};
  }
  auto cert = LoadX509KeyPair(pem->CertPEM, pem->KeyPEM);
  if (!cert) {
    ADD_FAILURE() << cert.error().Text();
    return {};
  }
  return {std::move(*pem), std::move(*cert)};
}

// A connected pair of loopback TCP sockets (server side, client side) on ex.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> TcpPair(
    const Executor& ex) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(ex, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  client.connect(acc.local_endpoint());  // completes at once on loopback
  tcp::socket server(ex);
  acc.accept(server);
  return {std::move(server), std::move(client)};
}

}  // namespace base::tls::testing

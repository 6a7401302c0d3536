// A TLS listener of the SIP transports for measuring the memory of idle connections: it serves
// SIP over TLS on 127.0.0.1 with a self-signed certificate, prints "port N", then once a
// second "conns N rss_kib R" (the open TLS connections and its resident memory).
// bench/tls_idle_memory.sh drives it.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "base/async/await.h"
#include "base/async/spawn.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/tls/config.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transport_layer.h"

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  namespace sip = lumek::sip;
  base::log::SetDefault(base::log::Logger());  // quiet
  boost::asio::io_context io;
  auto now = std::chrono::system_clock::now();
  auto pem = base::tls::GenerateSelfSigned({.CommonName = "bench",
                                            .Hosts = {"127.0.0.1"},
                                            .NotBefore = now - 1h,
                                            .NotAfter = now + 24h});
  auto cert = base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM);
  auto store = std::make_shared<base::tls::CertStore>(*cert);
  auto server = base::tls::NewServerContext({.GetCertificate = store->Getter()});
  auto tl = *sip::NewTransportLayer(nullptr, sip::NewParser(), {});
  sip::Addr local;
  local.IP = *base::netip::ParseAddr("127.0.0.1");
  auto tcp = sip::ListenTCP(io.get_executor(), "tcp", local);
  if (!tcp) {
    std::fprintf(stderr, "%s\n", tcp.error().Text().c_str());
    return 1;
  }
  auto l = *sip::NewTLSListener(*tcp, *server);
  std::printf("port %d\n", l->LocalAddr().Port);
  std::fflush(stdout);
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sip::TransportLayer> tl, sip::StreamListenerPtr l)
                  -> boost::asio::awaitable<void> { (void)co_await tl->ServeTLS(l); }(tl, l));
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sip::TransportLayer> tl) -> boost::asio::awaitable<void> {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                for (;;) {
                  t.expires_after(1s);
                  co_await t.async_wait(base::use_nothrow);
                  size_t keys = tl->tls().pool.Size();
                  std::printf("conns %zu rss_kib %ld\n", keys > 0 ? keys - 1 : 0, rssKiB());
                  std::fflush(stdout);
                }
              }(tl));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

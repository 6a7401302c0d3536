// TLS and secure WebSocket listeners of the SIP transports for measuring what connections cost
// in each state: they serve SIP over TLS and over WSS on 127.0.0.1 with a self-signed
// certificate, print "ports TLS WSS", then once a second "conns N rss_kib R heap_kib H free_kib
// F" (the connections open, counted by the process's descriptors beyond those it had before
// serving, its resident memory, the heap in use and the heap the allocator holds free). The streams
// carry the time limits the gateway gives its app listeners (only the one of a message under way),
// so stalled handshakes stay for the measurement. bench/tls_idle_memory.sh drives it.

#include <dirent.h>
#include <malloc.h>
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
#include "lumek/sip/listener_limits.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/transport_layer.h"

extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap in use and the heap the allocator holds free, mapped (both in KiB): what resident
// memory beyond the in-use figure is made of. tcmalloc's figures when it is linked.
std::pair<long, long> heapKiB() {
  if (MallocExtension_GetNumericProperty) {
    size_t used = 0, heap = 0, unmapped = 0;
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &used);
    MallocExtension_GetNumericProperty("generic.heap_size", &heap);
    MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
    return {long(used / 1024), long((heap - unmapped - used) / 1024)};
  }
  struct mallinfo2 mi = mallinfo2();
  return {long((mi.uordblks + mi.hblkhd) / 1024), long(mi.fordblks / 1024)};
}

long openFiles() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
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
  sip::StreamLimits lim;
  lim.Message = sip::DefaultStreamLimits().Message;
  std::vector<sip::StreamListenerPtr> ls;
  for (int i = 0; i < 2; ++i) {
    auto tcp = sip::ListenTCP(io.get_executor(), "tcp", local);
    if (!tcp) {
      std::fprintf(stderr, "%s\n", tcp.error().Text().c_str());
      return 1;
    }
    (void)sip::SetStreamLimits(*tcp, lim);
    ls.push_back(*sip::NewTLSListener(*tcp, *server));
  }
  // Descriptors of the process itself (listeners, the io_context's, the standard ones).
  const long base = openFiles();
  std::printf("ports %d %d\n", ls[0]->LocalAddr().Port, ls[1]->LocalAddr().Port);
  std::fflush(stdout);
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sip::TransportLayer> tl, sip::StreamListenerPtr l)
                  -> boost::asio::awaitable<void> { (void)co_await tl->ServeTLS(l); }(tl, ls[0]));
  base::Spawn(io.get_executor(),
              [](std::shared_ptr<sip::TransportLayer> tl, sip::StreamListenerPtr l)
                  -> boost::asio::awaitable<void> { (void)co_await tl->ServeWSS(l); }(tl, ls[1]));
  base::Spawn(io.get_executor(), [](long base) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (;;) {
      t.expires_after(1s);
      co_await t.async_wait(base::use_nothrow);
      auto [used, held] = heapKiB();
      std::printf("conns %ld rss_kib %ld heap_kib %ld free_kib %ld\n",
                  std::max(0L, openFiles() - base), rssKiB(), used, held);
      std::fflush(stdout);
    }
  }(base));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

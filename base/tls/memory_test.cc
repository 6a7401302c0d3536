// What an idle server-side TLS connection costs: ~1000 connections whose handshake is done
// and whose read waits, the clients in a child process so that only the server's heap is
// counted. Prints the heap (and resident memory) per connection.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "base/tls/stream.h"
#include "base/tls/test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUV_TLS_SANITIZED 1
#include <sanitizer/allocator_interface.h>
#endif
#if __has_feature(thread_sanitizer)
#define ZUV_TLS_TSAN 1
#endif
#endif

namespace base::tls {
namespace {

using boost::asio::ip::tcp;

// Bytes allocated and not freed.
size_t HeapInUse() {
#ifdef ZUV_TLS_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// Resident memory, after handing freed memory back (the handshakes' buffers, freed since, would
// otherwise count: all the connections here handshake at once).
size_t ResidentBytes() {
#ifndef ZUV_TLS_SANITIZED
  malloc_trim(0);
#endif
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr int kWarm = 20;  // connections made before the first reading (warms caches)
constexpr int kConns = 1000;
constexpr int kBatch = 50;  // handshakes under way at once, as when connections trickle in

// The child: connects `n` clients and handshakes them, kBatch at a time, then reports on
// `ready`.
void RunClients(boost::asio::io_context& io, uint16_t port, const ClientContext& ctx, int n,
                int ready, std::vector<Stream>& keep) {
  int done = 0;
  for (int left = n; left > 0; left -= kBatch) {
    size_t first = keep.size();
    for (int i = 0; i < std::min(left, kBatch); ++i) {
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
      keep.push_back(*Client(std::move(s), ctx, "gw.test"));
    }
    for (size_t i = first; i < keep.size(); ++i) {
      keep[i].async_handshake([&](boost::system::error_code ec) {
        if (ec) std::fprintf(stderr, "client handshake: %s\n", ec.message().c_str());
        ++done;
      });
    }
    io.restart();
    io.run();
  }
  char c = done == n ? 'y' : 'n';
  if (::write(ready, &c, 1) != 1) _exit(3);
}

TEST(Memory, IdleServerConnections) {
#ifdef ZUV_TLS_TSAN
  GTEST_SKIP() << "no meaningful figure under ThreadSanitizer";
#endif
  auto cert = testing::MakeCert({"gw.test"});
  auto store = std::make_shared<CertStore>(cert.cert);
  auto serverCtx = *NewServerContext({.GetCertificate = store->Getter()});
  auto clientCtx = *NewClientContext({.ServerName = "", .InsecureSkipVerify = true});

  boost::asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acc.listen(4096);
  uint16_t port = acc.local_endpoint().port();

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the clients
    ::close(ready[0]);
    ::close(go[1]);
    boost::asio::io_context cio;
    std::vector<Stream> keep;
    keep.reserve(kConns);
    for (int n : {kWarm, kConns - kWarm}) {
      RunClients(cio, port, clientCtx, n, ready[1], keep);
      char c;
      if (::read(go[0], &c, 1) != 1) break;  // the server has measured
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);

  // Every accepted connection gets a read-side wait (the state of an idle connection).
  std::vector<std::unique_ptr<Stream>> conns;
  conns.reserve(kConns);
  int waitsEnded = 0;
  std::function<void()> acceptNext = [&] {
    acc.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      conns.push_back(std::make_unique<Stream>(Server(std::move(s), serverCtx)));
      conns.back()->async_wait_readable([&](boost::system::error_code) { ++waitsEnded; });
      acceptNext();
    });
  };
  acceptNext();
  // Runs until the clients report and every handshake so far has completed.
  auto accept = [&](size_t n) {
    char c = 0;
    for (;;) {
      io.run_for(std::chrono::milliseconds(5));
      pollfd p{ready[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        break;
      }
    }
    EXPECT_EQ(c, 'y') << "client handshakes failed";
    for (int i = 0; i < 200; ++i) {
      bool all = conns.size() == n;
      for (auto& s : conns) all = all && s->HandshakeComplete();
      if (all) break;
      io.run_for(std::chrono::milliseconds(5));
    }
  };

  accept(kWarm);
  size_t heap0 = HeapInUse(), rss0 = ResidentBytes();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  accept(kConns);
  size_t heap1 = HeapInUse(), rss1 = ResidentBytes();
  ASSERT_EQ(::write(go[1], "g", 1), 1);

  int complete = 0;
  for (auto& s : conns) complete += s->HandshakeComplete() ? 1 : 0;
  EXPECT_EQ(complete, kConns);
  EXPECT_EQ(waitsEnded, 0) << "an idle connection's wait ended";

  double heapPer = static_cast<double>(heap1 - heap0) / (kConns - kWarm);
  double rssPer = static_cast<double>(rss1 - rss0) / (kConns - kWarm);
#ifdef ZUV_TLS_SANITIZED
  std::printf(
      "idle server TLS connections: %d; heap %.0f B (%.1f KiB) per connection "
      "(sanitizer build: the allocator's count of bytes in use)\n",
      kConns, heapPer, heapPer / 1024);
  (void)rssPer;
#else
  std::printf(
      "idle server TLS connections: %d; heap %.0f B (%.1f KiB), resident %.1f KiB per "
      "connection\n",
      kConns, heapPer, heapPer / 1024, rssPer / 1024);
#endif
  RecordProperty("heap_bytes_per_connection", static_cast<int>(heapPer));
  // No record buffer (16 KiB and more) may stay with an idle connection.
  EXPECT_LT(heapPer, 16 * 1024);

  acc.close();
  for (auto& s : conns) s->Close();
  io.run();
  EXPECT_EQ(waitsEnded, kConns);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A connection whose ClientHello has not all arrived holds no TLS state (an OpenSSL object
// with its 16 KiB handshake buffer, made at once for every stream before): peers that connect
// and stall, or send part of a ClientHello and stall, cost the socket and its read wait.
TEST(Memory, StalledHandshakesHoldNoTLSState) {
#ifdef ZUV_TLS_TSAN
  GTEST_SKIP() << "no meaningful figure under ThreadSanitizer";
#endif
  constexpr int kStalled = 400;
  auto cert = testing::MakeCert({"gw.test"});
  auto store = std::make_shared<CertStore>(cert.cert);
  auto serverCtx = *NewServerContext({.GetCertificate = store->Getter()});

  boost::asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acc.listen(4096);
  const auto ep = acc.local_endpoint();
  // The clients: half send nothing, half the first bytes of a ClientHello of 512 bytes.
  std::vector<tcp::socket> clients;
  auto connect = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(io).connect(ep);
      if (i % 2 == 1) {
        static const char part[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
        boost::asio::write(clients.back(), boost::asio::buffer(part, sizeof part - 1));
      }
    }
  };
  std::vector<std::unique_ptr<Stream>> conns;
  int waitsEnded = 0;
  auto accept = [&](size_t n) {
    while (conns.size() < n) {
      tcp::socket s(io);
      acc.accept(s);
      conns.push_back(std::make_unique<Stream>(Server(std::move(s), serverCtx)));
      conns.back()->async_wait_readable([&](boost::system::error_code) { ++waitsEnded; });
    }
    io.run_for(std::chrono::milliseconds(200));  // every wait looks at what arrived
  };
  connect(kWarm);
  accept(kWarm);
  size_t heap0 = HeapInUse();
  connect(kStalled);
  accept(kWarm + kStalled);
  size_t heap1 = HeapInUse();
  EXPECT_EQ(waitsEnded, 0);
  // The clients' sockets are counted too; they are small beside what is looked for.
  double per = static_cast<double>(heap1 - heap0) / kStalled;
  std::printf("stalled server TLS handshakes: %d; heap %.0f B per connection\n", kStalled, per);
  EXPECT_LT(per, 4096);

  for (auto& s : conns) s->Close();
  io.run();
  EXPECT_EQ(waitsEnded, kWarm + kStalled);
}

}  // namespace
}  // namespace base::tls

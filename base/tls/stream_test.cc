#include "base/tls/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/async/await.h"
#include "base/async/context.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/tls/test_util.h"

namespace base::tls {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs task on StrandOf(ex) (the same strand when ex is one); the event is set when it has
// ended.
Event SpawnEvent(const Executor& ex, awaitable<void> task) {
  Event done;
  Spawn(ex, std::move(task), [done](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "task ended with an exception";
    done.Set();
  });
  return done;
}

// Runs task on a fresh strand.
Event Go(const Executor& ex, awaitable<void> task) {
  return SpawnEvent(NewStrand(ex), std::move(task));
}

struct Contexts {
  testing::TestCert cert;
  std::shared_ptr<CertStore> store;
  ServerContext server;
  ClientContext client;
};

Contexts MakeContexts() {
  Contexts c;
  c.cert = testing::MakeCert({"gw.test", "127.0.0.1"});
  c.store = std::make_shared<CertStore>(c.cert.cert);
  c.server = *NewServerContext({.GetCertificate = c.store->Getter()});
  ClientConfig cc;
  cc.RootCAsPEM = c.cert.pem.CertPEM;
  c.client = *NewClientContext(cc);
  return c;
}

uint8_t PatternByte(uint32_t seed, size_t k) {
  return static_cast<uint8_t>(k * 131 + seed * 7 + (k >> 9));
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = PatternByte(seed, from + i);
  return v;
}

constexpr size_t kBig = 1 << 20;
constexpr int kSmalls = 1000;

size_t StreamLength() {
  size_t n = kBig;
  for (int i = 0; i < kSmalls; ++i) n += static_cast<size_t>(i % 61 + 1);
  return n;
}

// Whether the n bytes read at offset got are the peer's pattern; a failure names the first
// byte that differs.
bool MatchesPattern(const std::vector<uint8_t>& buf, size_t n, uint32_t peerSeed, size_t got) {
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != PatternByte(peerSeed, got + i)) {
      ADD_FAILURE() << "byte " << got + i << " differs";
      return false;
    }
  }
  return true;
}

// Reads until `want` bytes have come, checking them against the peer's pattern.
awaitable<void> ReadAll(Stream& s, uint32_t peerSeed, size_t want) {
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < want) {
    auto [ec, n] = co_await s.Read(Context(), buf);
    if (ec) {
      ADD_FAILURE() << "read after " << got << " bytes: " << ec.message();
      co_return;
    }
    if (!MatchesPattern(buf, n, peerSeed, got)) co_return;
    got += n;
  }
}

// Writes one large block and many small ones while a reader on the same strand takes in
// what the peer writes.
awaitable<void> Pump(Stream& s, uint32_t seed, uint32_t peerSeed) {
  Event readDone =
      SpawnEvent(co_await boost::asio::this_coro::executor, ReadAll(s, peerSeed, StreamLength()));
  size_t off = 0;
  auto big = Pattern(seed, off, kBig);
  auto [ec, n] = co_await s.Write(Context(), big);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, kBig);
  off += kBig;
  for (int i = 0; i < kSmalls; ++i) {
    auto msg = Pattern(seed, off, static_cast<size_t>(i % 61 + 1));
    auto [ec2, n2] = co_await s.Write(Context(), msg);
    if (ec2 || n2 != msg.size()) {
      ADD_FAILURE() << "small write " << i << ": " << ec2.message();
      break;
    }
    off += msg.size();
  }
  co_await readDone.Wait(Context());
}

awaitable<void> ServerPump(Stream& s) { co_await Pump(s, 1, 2); }

TEST(Stream, ExchangesDataBothWays) {
  base::testing::RunCoro(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Contexts c = MakeContexts();
        auto [ss, cs] = testing::TcpPair(ex);
        Stream server = Server(std::move(ss), c.server);
        auto client = Client(std::move(cs), c.client, "gw.test");
        EXPECT_TRUE(client);
        if (!client) co_return;

        // The server's handshake runs within its first read (and write).
        Event serverDone = Go(ex, ServerPump(server));
        co_await Pump(*client, 2, 1);
        co_await serverDone.Wait(Context());
        EXPECT_TRUE(server.HandshakeComplete());
        EXPECT_EQ(server.State().Version, "TLSv1.3");

        // A close sends the close_notify: the peer reads the end of the stream.
        client->Close();
        std::vector<uint8_t> buf(16);
        auto [ec, n] = co_await server.Read(Context(), buf);
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        server.Close();
      }(),
      {.threads = 4});
}

struct HandshakeResult {
  Error server, client;
  ConnectionState serverState, clientState;
};

awaitable<void> ServerHandshake(Stream& s, Context ctx, HandshakeResult& r) {
  r.server = co_await s.Handshake(ctx);
  r.serverState = s.State();
}

// Handshakes both sides at once and closes the client.
awaitable<HandshakeResult> HandshakeBoth(Stream& server, Stream& client) {
  HandshakeResult r;
  Event done = Go(co_await boost::asio::this_coro::executor, ServerHandshake(server, Context(), r));
  r.client = co_await client.Handshake(Context());
  r.clientState = client.State();
  if (r.client) client.Close();
  co_await done.Wait(Context());
  co_return r;
}

TEST(Stream, PicksTheCertificatePerHandshake) {
  base::testing::RunCoro([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = testing::MakeCert({"gw.test"}, "a");
    auto b = testing::MakeCert({"gw.test"}, "b");
    auto store = std::make_shared<CertStore>(a.cert);
    int calls = 0;
    auto server = *NewServerContext({.GetCertificate = [&] {
      ++calls;
      return store->Get();
    }});
    ClientConfig cc;
    cc.RootCAsPEM = a.pem.CertPEM + b.pem.CertPEM;
    auto client = *NewClientContext(cc);

    for (const auto* want : {&a, &b}) {
      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), server);
      Stream c = *Client(std::move(cs), client, "gw.test");
      HandshakeResult r = co_await HandshakeBoth(s, c);
      EXPECT_EQ(r.client, Error()) << r.client.Text();
      EXPECT_EQ(r.clientState.PeerCertificateDER, want->cert->LeafDER());
      store->Set(b.cert);  // the next handshake presents b
    }
    EXPECT_EQ(calls, 2);
  }());
}

TEST(Stream, ClientVerification) {
  struct Case {
    const char* name = "";
    std::vector<std::string> certHosts{};
    const char* host = "";  // given to Client
    ClientConfig cfg{};     // RootCAsPEM filled with the server's certificate unless untrusted
    bool untrusted = false;
    int wantVerifyError = X509_V_OK;
    const char* wantSNI = "";
  } cases[] = {
      {.name = "name", .certHosts = {"gw.test"}, .host = "gw.test", .wantSNI = "gw.test"},
      {.name = "name in other case, trailing dot",
       .certHosts = {"gw.test"},
       .host = "GW.Test.",
       .wantSNI = "GW.Test"},
      {.name = "wrong name",
       .certHosts = {"gw.test"},
       .host = "other.test",
       .wantVerifyError = X509_V_ERR_HOSTNAME_MISMATCH},
      {.name = "IPv4 literal in SAN", .certHosts = {"gw.test", "127.0.0.1"}, .host = "127.0.0.1"},
      {.name = "IPv6 literal in SAN", .certHosts = {"2001:db8::7"}, .host = "2001:db8:0:0::7"},
      {.name = "bracketed IPv6 literal", .certHosts = {"2001:db8::7"}, .host = "[2001:db8::7]"},
      {.name = "IP literal not in SAN",
       .certHosts = {"gw.test", "127.0.0.2"},
       .host = "127.0.0.1",
       .wantVerifyError = X509_V_ERR_IP_ADDRESS_MISMATCH},
      {.name = "IP literal against a DNS name",
       .certHosts = {"127.0.0.1.nip.test"},
       .host = "127.0.0.1",
       .wantVerifyError = X509_V_ERR_IP_ADDRESS_MISMATCH},
      {.name = "configured name over the host",
       .certHosts = {"gw.test"},
       .host = "10.0.0.1",
       .cfg = {.ServerName = "gw.test"},
       .wantSNI = "gw.test"},
      {.name = "untrusted",
       .certHosts = {"gw.test"},
       .host = "gw.test",
       .untrusted = true,
       .wantVerifyError = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       .wantSNI = "gw.test"},
      {.name = "untrusted, verification skipped",
       .certHosts = {"gw.test"},
       .host = "other.test",
       .cfg = {.InsecureSkipVerify = true},
       .untrusted = true,
       .wantSNI = "other.test"},
  };
  base::testing::RunCoro([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto other = testing::MakeCert({"gw.test"});
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto cert = testing::MakeCert(tc.certHosts);
      auto store = std::make_shared<CertStore>(cert.cert);
      auto server = *NewServerContext({.GetCertificate = store->Getter()});
      ClientConfig cfg = tc.cfg;
      if (!cfg.InsecureSkipVerify)
        cfg.RootCAsPEM = tc.untrusted ? other.pem.CertPEM : cert.pem.CertPEM;
      auto client = NewClientContext(cfg);
      EXPECT_TRUE(client) << client.error().Text();
      if (!client) continue;

      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), server);
      Stream c = *Client(std::move(cs), *client, tc.host);
      HandshakeResult r = co_await HandshakeBoth(s, c);
      if (tc.wantVerifyError == X509_V_OK) {
        EXPECT_EQ(r.client, Error()) << r.client.Text();
        EXPECT_EQ(r.server, Error()) << r.server.Text();
        EXPECT_EQ(r.serverState.ServerName, tc.wantSNI);
      } else {
        const auto* code = As<error_code>(r.client);
        EXPECT_NE(code, nullptr) << r.client.Text();
        if (code == nullptr) continue;
        EXPECT_EQ(code->category(), VerifyErrorCategory());
        EXPECT_EQ(code->value(), tc.wantVerifyError) << r.client.Text();
        EXPECT_THAT(r.client.Text(), HasSubstr("tls: failed to verify certificate: "));
        EXPECT_FALSE(c.HandshakeComplete());
        EXPECT_TRUE(r.server) << "the server hears of the refusal";
      }
    }
  }());
}

TEST(Stream, ClientNeedsANameToVerify) {
  boost::asio::io_context io;
  auto client = *NewClientContext({.RootCAsPEM = testing::MakeCert({"gw.test"}).pem.CertPEM});
  auto c = Client(tcp::socket(io), client, "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tls: a server name or InsecureSkipVerify is required");
}

awaitable<void> WriteRaw(tcp::socket& s, std::string text) {
  co_await boost::asio::async_write(s, boost::asio::buffer(text), use_nothrow);
}

TEST(Stream, FailedHandshakesAreErrorValues) {
  base::testing::RunCoro([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Contexts c = MakeContexts();
    std::vector<uint8_t> buf(64);

    {  // A peer that speaks plain SIP: the first read fails with a TLS error.
      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), c.server);
      co_await WriteRaw(cs, "OPTIONS sip:gw.test SIP/2.0\r\nContent-Length: 0\r\n\r\n");
      auto [ec, n] = co_await s.Read(Context(), buf);
      EXPECT_EQ(ec.category(), ErrorCategory()) << ec.message();
      EXPECT_THAT(ec.message(), HasSubstr("tls: "));
      EXPECT_FALSE(s.HandshakeComplete());
    }
    {  // A peer that closes before the handshake: the end of the stream.
      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), c.server);
      cs.close();
      auto [ec, n] = co_await s.Read(Context(), buf);
      EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
      Error err = co_await s.Handshake(Context());
      EXPECT_EQ(err.Text(), "EOF");
    }
    {  // A peer that sends part of a ClientHello and leaves: the end of the stream.
      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), c.server);
      co_await WriteRaw(cs, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
      cs.shutdown(tcp::socket::shutdown_send);
      auto [ec, n] = co_await s.Read(Context(), buf);
      EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    }
    {  // A silent peer: the handshake ends with its context.
      auto [ss, cs] = testing::TcpPair(ex);
      Stream s = Server(std::move(ss), c.server);
      auto [ctx, cancel] = WithTimeout(Context(), 100ms);
      Error err = co_await s.Handshake(ctx);
      EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
    }
  }());
}

// Copies from `from` to `to` in pieces of `piece` bytes, a pause between them, until either
// side ends.
awaitable<void> Trickle(tcp::socket& from, tcp::socket& to, size_t piece) {
  std::vector<char> buf(4096);
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), use_nothrow);
    if (ec) break;
    for (size_t at = 0; at < n; at += piece) {
      size_t k = std::min(piece, n - at);
      auto [wec, wn] = co_await boost::asio::async_write(
          to, boost::asio::buffer(buf.data() + at, k), use_nothrow);
      if (wec) co_return;
      t.expires_after(1ms);
      (void)co_await t.async_wait(use_nothrow);
    }
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// A ClientHello that arrives in small pieces is waited for whole: the handshake completes,
// whatever the pieces.
TEST(Stream, HandshakeOverATricklingClientHello) {
  base::testing::RunCoro([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Contexts c = MakeContexts();
    for (size_t piece : {1, 7, 300}) {
      auto [ss, toServer] = testing::TcpPair(ex);
      auto [fromClient, cs] = testing::TcpPair(ex);
      Stream server = Server(std::move(ss), c.server);
      auto client = Client(std::move(cs), c.client, "gw.test");
      EXPECT_TRUE(client);
      if (!client) co_return;
      Event up = Go(ex, Trickle(fromClient, toServer, piece));
      Event down = Go(ex, Trickle(toServer, fromClient, 4096));
      HandshakeResult r = co_await HandshakeBoth(server, *client);
      EXPECT_FALSE(r.server) << piece << ": " << r.server.Text();
      EXPECT_FALSE(r.client) << piece << ": " << r.client.Text();
      server.Close();
      error_code ignored;
      fromClient.close(ignored);
      toServer.close(ignored);
      co_await up.Wait(Context());
      co_await down.Wait(Context());
    }
  }());
}

awaitable<void> ReadInto(Stream& s, error_code& ec, std::string& got) {
  std::vector<uint8_t> buf(64);
  auto [e, n] = co_await s.Read(Context(), buf);
  ec = e;
  got.assign(buf.begin(), buf.begin() + static_cast<long>(n));
}

TEST(Stream, CancelAndClose) {
  base::testing::RunCoro(
      []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Contexts c = MakeContexts();
        auto [ss, cs] = testing::TcpPair(ex);
        Stream s = Server(std::move(ss), c.server);
        Stream cl = *Client(std::move(cs), c.client, "gw.test");
        HandshakeResult r = co_await HandshakeBoth(s, cl);
        EXPECT_EQ(r.client, Error()) << r.client.Text();
        std::vector<uint8_t> buf(64);

        // A read ended by its context leaves the stream usable.
        {
          auto [ctx, cancel] = WithTimeout(Context(), 50ms);
          auto [ec, n] = co_await s.Read(ctx, buf);
          EXPECT_EQ(ec, boost::asio::error::operation_aborted) << ec.message();
        }
        auto [wec, wn] = co_await cl.Write(Context(), std::vector<uint8_t>{'h', 'i'});
        EXPECT_FALSE(wec) << wec.message();
        {
          auto [ec, n] = co_await s.Read(Context(), buf);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), "hi");
        }

        // The client waits for data: session tickets and other records do not wake it.
        {
          auto [ctx, cancel] = WithTimeout(Context(), 100ms);
          EXPECT_EQ(co_await cl.WaitReadable(ctx), boost::asio::error::operation_aborted);
          auto [ec, n] = co_await s.Write(Context(), std::vector<uint8_t>{'x'});
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(co_await cl.WaitReadable(Context()), error_code());
          auto [ec2, n2] = co_await cl.Read(Context(), buf);
          EXPECT_EQ(n2, 1u) << ec2.message();
        }

        // Close ends a read in progress on the same strand; the peer reads the end.
        error_code readErr;
        std::string got;
        Event done = SpawnEvent(ex, ReadInto(s, readErr, got));
        co_await boost::asio::post(ex, boost::asio::use_awaitable);  // the read is waiting
        s.Close();
        co_await done.Wait(Context());
        EXPECT_EQ(readErr, boost::asio::error::operation_aborted) << readErr.message();
        auto [ec, n] = co_await cl.Read(Context(), buf);
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
      }(),
      {.threads = 2});
}

TEST(Stream, WriteAfterACutWriteFails) {
  base::testing::RunCoro([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Contexts c = MakeContexts();
    auto [ss, cs] = testing::TcpPair(ex);
    ss.set_option(tcp::socket::receive_buffer_size(4096));
    cs.set_option(tcp::socket::send_buffer_size(4096));
    Stream s = Server(std::move(ss), c.server);
    Stream cl = *Client(std::move(cs), c.client, "gw.test");
    HandshakeResult r = co_await HandshakeBoth(s, cl);
    EXPECT_EQ(r.client, Error()) << r.client.Text();

    // The server reads nothing: the write stalls within a record and its context ends it.
    std::vector<uint8_t> big(8 << 20, 'a');
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto [ec, n] = co_await cl.Write(ctx, big);
    EXPECT_EQ(ec, boost::asio::error::operation_aborted) << ec.message();
    EXPECT_LT(n, big.size());

    auto [ec2, n2] = co_await cl.Write(Context(), std::vector<uint8_t>{'b'});
    EXPECT_EQ(ec2, error_code(kErrWriteAfterFailure, ErrorCategory())) << ec2.message();
  }());
}

// A reader of the non-waiting kind: wait for bytes, take what OpenSSL makes of them, wait
// again when they carried no data yet. Checks the peer's pattern up to want bytes.
// Counts in *empty the reads that found no data.
// The two waits for bytes: the operation, and the plain callback form (WaitBytes).
enum class BytesWait { kOperation, kCallback };

awaitable<error_code> WaitForBytes(Stream& s, BytesWait how) {
  if (how == BytesWait::kOperation) {
    auto [ec] = co_await s.async_wait_bytes(use_nothrow);
    co_return ec;
  }
  auto [ec] = co_await boost::asio::async_initiate<decltype(use_nothrow), void(error_code)>(
      [&s](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        s.WaitBytes(
            [h](error_code ec) { boost::asio::dispatch(boost::asio::append(std::move(*h), ec)); });
      },
      use_nothrow);
  co_return ec;
}

awaitable<void> TryReadAll(Stream& s, uint32_t peerSeed, size_t want, size_t* empty = nullptr,
                           BytesWait how = BytesWait::kOperation) {
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < want) {
    error_code wec = co_await WaitForBytes(s, how);
    if (wec) {
      ADD_FAILURE() << "wait after " << got << " bytes: " << wec.message();
      co_return;
    }
    auto [ec, n] = s.TryRead(buf);
    if (ec == boost::asio::error::would_block) {
      if (empty) ++*empty;
      continue;
    }
    if (ec) {
      ADD_FAILURE() << "read after " << got << " bytes: " << ec.message();
      co_return;
    }
    if (!MatchesPattern(buf, n, peerSeed, got)) co_return;
    got += n;
  }
}

// TryWrite from other threads beside the stream's own reads, and a TryWrite that the socket
// cuts short finished by a write of what follows: the peer reads every byte in order. The
// reader waits for bytes either way (the writes' waits nudge the reader's).
TEST(Stream, TryReadAndTryWrite) {
  for (BytesWait how : {BytesWait::kOperation, BytesWait::kCallback}) {
    SCOPED_TRACE(how == BytesWait::kOperation ? "operation" : "callback");
    base::testing::RunCoro(
        [](BytesWait how) -> awaitable<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          Contexts c = MakeContexts();
          auto [ss, cs] = testing::TcpPair(ex);
          ss.set_option(tcp::socket::send_buffer_size(8192));
          cs.set_option(tcp::socket::receive_buffer_size(8192));
          Stream s = Server(std::move(ss), c.server);
          Stream cl = *Client(std::move(cs), c.client, "gw.test");

          // Before the handshake there is nothing to do without waiting.
          std::vector<uint8_t> one{'x'};
          EXPECT_EQ(std::get<0>(s.TryWrite(one)), boost::asio::error::would_block);
          EXPECT_EQ(std::get<0>(s.TryRead(one)), boost::asio::error::would_block);
          HandshakeResult r = co_await HandshakeBoth(s, cl);
          EXPECT_EQ(r.server, Error()) << r.server.Text();

          // The server takes the client's stream in with TryRead on its strand while other
          // threads write to the client with TryWrite (one write at a time), each write whole
          // or finished by a Write on the strand.
          auto strand = NewStrand(ex), cstrand = NewStrand(ex), other = NewStrand(ex);
          Event readDone = SpawnEvent(strand, TryReadAll(s, 2, StreamLength(), nullptr, how));
          Event clientReadDone = SpawnEvent(cstrand, ReadAll(cl, 1, StreamLength()));
          Event clientWriteDone = SpawnEvent(cstrand, [](Stream& cl) -> awaitable<void> {
            size_t off = 0;
            for (int i = 0; i < kSmalls; ++i) {
              auto msg = Pattern(2, off, static_cast<size_t>(i % 61 + 1));
              auto [ec, n] = co_await cl.Write(Context(), msg);
              EXPECT_FALSE(ec) << ec.message();
              off += msg.size();
            }
            auto big = Pattern(2, off, kBig);
            auto [ec, n] = co_await cl.Write(Context(), big);
            EXPECT_FALSE(ec) << ec.message();
          }(cl));
          size_t off = 0, cut = 0;
          auto tryWrite = [&](std::vector<uint8_t> msg) -> awaitable<void> {
            co_await boost::asio::post(other, boost::asio::use_awaitable);
            auto [ec, n] = s.TryWrite(msg);
            if (ec == boost::asio::error::would_block) {
              ++cut;
              co_await boost::asio::post(strand, boost::asio::use_awaitable);
              auto rest = std::span<const uint8_t>(msg).subspan(n);
              auto [wec, wn] = co_await s.Write(Context(), rest);
              EXPECT_FALSE(wec) << wec.message();
            } else {
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_EQ(n, msg.size());
            }
            off += msg.size();
          };
          co_await tryWrite(Pattern(1, off, kBig));  // far more than the socket takes at once
          EXPECT_EQ(cut, 1u);
          for (int i = 0; i < kSmalls; ++i) {
            co_await tryWrite(Pattern(1, off, static_cast<size_t>(i % 61 + 1)));
          }
          co_await clientWriteDone.Wait(Context());
          co_await readDone.Wait(Context());
          co_await clientReadDone.Wait(Context());
          s.Close();
          cl.Close();
        }(how),
        {.threads = 4});
  }
}

// A record that arrives in pieces: the wait for bytes ends about once per piece, not over
// and over on the part OpenSSL holds while the rest is on its way.
TEST(Stream, WaitForBytesOverATricklingRecord) {
  for (BytesWait how : {BytesWait::kOperation, BytesWait::kCallback}) {
    SCOPED_TRACE(how == BytesWait::kOperation ? "operation" : "callback");
    base::testing::RunCoro([](BytesWait how) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Contexts c = MakeContexts();
      auto [ss, toServer] = testing::TcpPair(ex);
      auto [fromClient, cs] = testing::TcpPair(ex);
      Stream server = Server(std::move(ss), c.server);
      Stream client = *Client(std::move(cs), c.client, "gw.test");
      constexpr size_t kPiece = 100, kRecord = 2000;
      Event up = Go(ex, Trickle(fromClient, toServer, kPiece));
      Event down = Go(ex, Trickle(toServer, fromClient, 4096));
      HandshakeResult r = co_await HandshakeBoth(server, client);
      EXPECT_FALSE(r.server) << r.server.Text();
      size_t empty = 0;
      Event read = Go(ex, TryReadAll(server, 3, kRecord, &empty, how));
      auto [ec, n] = co_await client.Write(Context(), Pattern(3, 0, kRecord));
      EXPECT_FALSE(ec) << ec.message();
      co_await read.Wait(Context());
      EXPECT_LE(empty, 3 * (kRecord / kPiece + 2));
      server.Close();
      client.Close();
      error_code ignored;
      fromClient.close(ignored);
      toServer.close(ignored);
      co_await up.Wait(Context());
      co_await down.Wait(Context());
    }(how));
  }
}

// The bytes the socket holds for s.
size_t Queued(Stream& s) {
  int n = 0;
  if (::ioctl(static_cast<int>(s.next_layer().native_handle()), FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

// Records that came together: one recv takes them all in, one wait and one TryRead hand them
// over; and whole records that OpenSSL holds beyond a read's buffer are read without the
// socket (a wait that needed it would wait for ever: a guard closes the stream then).
TEST(Stream, RecordsThatCameTogether) {
  for (BytesWait how : {BytesWait::kOperation, BytesWait::kCallback}) {
    SCOPED_TRACE(how == BytesWait::kOperation ? "operation" : "callback");
    base::testing::RunCoro([](BytesWait how) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Contexts c = MakeContexts();
      auto [ss, cs] = testing::TcpPair(ex);
      Stream server = Server(std::move(ss), c.server);
      Stream client = *Client(std::move(cs), c.client, "gw.test");
      HandshakeResult r = co_await HandshakeBoth(server, client);
      EXPECT_FALSE(r.server) << r.server.Text();
      constexpr size_t kRecord = 300, kRecords = 5, kBatch = kRecord * kRecords;
      boost::asio::steady_timer pause(ex);
      // kRecords records from the client, in the server's socket before it reads.
      auto sendBatch = [&](size_t from) -> awaitable<void> {
        for (size_t i = 0; i < kRecords; ++i) {
          auto [ec, n] = co_await client.Write(Context(), Pattern(4, from + i * kRecord, kRecord));
          EXPECT_FALSE(ec) << ec.message();
        }
        for (int i = 0; i < 400 && Queued(server) < kBatch; ++i) {
          pause.expires_after(5ms);
          co_await pause.async_wait(use_nothrow);
        }
      };

      co_await sendBatch(0);
      EXPECT_FALSE(co_await WaitForBytes(server, how));
      std::vector<uint8_t> buf(2 * kBatch);
      auto [ec, n] = server.TryRead(buf);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, kBatch);
      MatchesPattern(buf, n, 4, 0);
      EXPECT_EQ(Queued(server), 0u);

      co_await sendBatch(kBatch);
      boost::asio::steady_timer guard(ex);
      guard.expires_after(5s);
      guard.async_wait([&server](error_code ec) {
        if (!ec) server.Close();
      });
      std::vector<uint8_t> small(128);
      size_t got = 0;
      while (got < kBatch) {
        error_code wec = co_await WaitForBytes(server, how);
        if (wec) {
          ADD_FAILURE() << "wait after " << got << " bytes: " << wec.message();
          break;
        }
        auto [rec, rn] = server.TryRead(small);
        if (rec) {
          ADD_FAILURE() << "read after " << got << " bytes: " << rec.message();
          break;
        }
        EXPECT_EQ(Queued(server), 0u);  // the first recv took the batch
        if (!MatchesPattern(small, rn, 4, kBatch + got)) break;
        got += rn;
      }
      guard.cancel();
      server.Close();
      client.Close();
    }(how));
  }
}

}  // namespace
}  // namespace base::tls

// Parsing and writing back typical SIP messages: a REGISTER from an app with RFC 8599 push
// parameters (about 700 bytes) and an INVITE with SDP; and a hostile Via of 12,000 distinct
// parameters (59 KB), whose cost must stay linear.
//
// BM_TLSReceive takes REGISTERs in over a TLS connection to the TLS transport, on one io
// thread (the benchmark's own), each handed to a handler that counts it: range(0) messages,
// each its own record, are written at once and read before the next ones (1: a connection that
// carries a message now and then, an app's REGISTER; 8: a busy flow). The work per message
// lies in receiveBatch, so that an instruction count takes it alone:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*receiveBatch*' \
//     build/release/bench/sip_bench --benchmark_filter=BM_TLSReceive/1
//
// BM_ParseRegister parses and reads the typed Via, From, To, CSeq and Contact. Parameter lists
// are split when first read, so BM_ParseRegisterParams also reads what the transaction layer
// and the registrar read of every REGISTER: the Via branch, the From tag, the To tag, the
// Contact's expires and its pn-prid URI parameter.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/async/spawn.h"
#include "base/netip/netip.h"
#include "base/tls/config.h"
#include "base/tls/stream.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/stream.h"
#include "lumek/sip/transport_layer.h"

namespace {

const std::string kRegister =
    "REGISTER sip:pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS 192.0.2.57:51234;branch=z9hG4bK.Tn8p1Vq6aLm3xR0e;rport;alias\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice Example\" <sip:alice@pbx.example.com>;tag=Hq3uFQGJc2\r\n"
    "To: \"Alice Example\" <sip:alice@pbx.example.com>\r\n"
    "Call-ID: 8yVYhGz2RkWq0cXbJm5sAw..\r\n"
    "CSeq: 20 REGISTER\r\n"
    "Supported: replaces, outbound, gruu, path\r\n"
    "Contact: <sip:alice@192.0.2.57:51234;transport=tls;pn-provider=apns;"
    "pn-param=ABCD1234EF.com.example.phone.voip;"
    "pn-prid=4d0b5c6a9f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbc;ob>;"
    "+sip.instance=\"<urn:uuid:5d1b9c3e-77a2-4f0e-9b1d-2c6a8e4f0a91>\";reg-id=1;"
    "+sip.ice;expires=600\r\n"
    "Expires: 600\r\n"
    "User-Agent: ExamplePhone/4.2.1 (iOS 17.5)\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string kSDP =
    "v=0\r\n"
    "o=- 3914163852 3914163852 IN IP4 198.51.100.7\r\n"
    "s=-\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "t=0 0\r\n"
    "m=audio 40002 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

const std::string kInvite =
    "INVITE sip:alice@192.0.2.57:51234;transport=tls SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK.3b4c5d6e7f;rport\r\n"
    "Record-Route: <sip:198.51.100.7;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "From: \"Bob\" <sip:bob@pbx.example.com>;tag=as5f3e2a1b\r\n"
    "To: <sip:alice@pbx.example.com>\r\n"
    "Contact: <sip:bob@198.51.100.7:5060>\r\n"
    "Call-ID: 2c8f0d1e3a4b5c6d7e8f9a0b1c2d3e4f@198.51.100.7\r\n"
    "CSeq: 102 INVITE\r\n"
    "User-Agent: ExamplePBX 20.1\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO, MESSAGE\r\n"
    "Supported: replaces, timer\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " +
    std::to_string(kSDP.size()) + "\r\n\r\n" + kSDP;

void readTyped(benchmark::State& state, const lumek::sip::Message& m) {
  benchmark::DoNotOptimize(m.Via());
  benchmark::DoNotOptimize(m.From());
  benchmark::DoNotOptimize(m.To());
  benchmark::DoNotOptimize(m.CSeq());
  benchmark::DoNotOptimize(m.Contact());
  if (!m.Via() || !m.Contact()) state.SkipWithError("typed headers missing");
}

void readParams(benchmark::State& state, const lumek::sip::Message& m) {
  benchmark::DoNotOptimize(m.Via()->Params.Get("branch"));
  benchmark::DoNotOptimize(m.From()->Params.Get("tag"));
  benchmark::DoNotOptimize(m.To()->Params.Get("tag"));
  benchmark::DoNotOptimize(m.Contact()->Params.Get("expires"));
  if (!m.Contact()->Address.UriParams.Has("pn-prid")) state.SkipWithError("pn-prid missing");
}

void parse(benchmark::State& state, const std::string& text, bool params = false) {
  auto parser = lumek::sip::NewParser();
  for (auto _ : state) {
    auto m = parser->ParseSIP(text);
    if (!m) {
      state.SkipWithError(m.error().Text().c_str());
      break;
    }
    readTyped(state, **m);
    if (params) readParams(state, **m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

void write(benchmark::State& state, const std::string& text) {
  auto m = lumek::sip::NewParser()->ParseSIP(text);
  if (!m) {
    state.SkipWithError(m.error().Text().c_str());
    return;
  }
  std::string buf;
  for (auto _ : state) {
    buf.clear();  // the connection's write buffer keeps its storage
    (*m)->StringWrite(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  if (buf != text) state.SkipWithError("written text differs");
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseRegister(benchmark::State& state) { parse(state, kRegister); }
void BM_ParseRegisterParams(benchmark::State& state) { parse(state, kRegister, true); }

// A Via of 12,000 distinct parameters, half of them with a value: 59 KB.
std::string manyParamsMessage() {
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK.many";
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 12000; ++i) {
    via.push_back(';');
    via.push_back(alphabet[i / (62 * 62)]);
    via.push_back(alphabet[i / 62 % 62]);
    via.push_back(alphabet[i % 62]);
    if (i % 2 == 0) via.append("=v");
  }
  return "OPTIONS sip:pbx.example.com SIP/2.0\r\n" + via +
         "\r\nFrom: <sip:a@example.com>;tag=1\r\nTo: <sip:pbx.example.com>\r\n"
         "Call-ID: many\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// Parses the message and reads the Via's last parameter; bytes_per_second shows the cost per
// kilobyte.
void BM_ParseViaManyParams(benchmark::State& state) {
  const std::string text = manyParamsMessage();
  auto parser = lumek::sip::NewParser();
  for (auto _ : state) {
    auto m = parser->ParseSIP(text);
    if (!m || (*m)->Via()->Params.Length() != 12001) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize((*m)->Via()->Params.Get("dbJ"));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
void BM_WriteRegister(benchmark::State& state) { write(state, kRegister); }
void BM_ParseInvite(benchmark::State& state) { parse(state, kInvite); }
void BM_WriteInvite(benchmark::State& state) { write(state, kInvite); }

// A stream read holding several REGISTERs.
void BM_StreamRegister(benchmark::State& state) {
  auto parser = lumek::sip::NewParser();
  auto stream = parser->NewSIPStream();
  std::string read;
  for (int i = 0; i < 8; ++i) read += kRegister;
  int64_t n = 0;
  for (auto _ : state) {
    base::Error err = stream->ParseSIPStream(read, [&](std::shared_ptr<lumek::sip::Message> m) {
      benchmark::DoNotOptimize(m);
      ++n;
    });
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(n);
}

// Parse, clone (as the relaying does) and write back.
void BM_RelayInvite(benchmark::State& state) {
  auto parser = lumek::sip::NewParser();
  std::string buf;
  for (auto _ : state) {
    auto m = parser->ParseSIP(kInvite);
    auto c = (*m)->CloneMessage();
    buf.clear();
    c->StringWrite(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Writes n REGISTERs, one record each, and runs io until the handler has counted them.
[[gnu::noinline]] bool receiveBatch(boost::asio::io_context& io, base::tls::Stream& c, int n,
                                    const int64_t& got, int64_t want) {
  auto msg = std::span(reinterpret_cast<const uint8_t*>(kRegister.data()), kRegister.size());
  for (int k = 0; k < n; ++k) {
    auto [ec, w] = c.TryWrite(msg);
    if (ec || w != msg.size()) return false;
  }
  while (got < want) {
    if (io.run_one() == 0) return false;
  }
  return true;
}

void BM_TLSReceive(benchmark::State& state) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  const int n = int(state.range(0));
  asio::io_context io(1);
  auto ex = io.get_executor();
  auto now = std::chrono::system_clock::now();
  auto pem = base::tls::GenerateSelfSigned(
      {.CommonName = "bench", .Hosts = {"127.0.0.1"}, .NotBefore = now - 1h, .NotAfter = now + 1h});
  auto cert = base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM);
  auto store = std::make_shared<base::tls::CertStore>(*cert);
  auto server = *base::tls::NewServerContext({.GetCertificate = store->Getter()});
  auto client = *base::tls::NewClientContext({.RootCAsPEM = pem->CertPEM});

  auto tl = *lumek::sip::NewTransportLayer(nullptr, lumek::sip::NewParser(), {});
  int64_t got = 0;
  tl->OnMessage([&got](std::shared_ptr<lumek::sip::Message> m) {
    benchmark::DoNotOptimize(m);
    ++got;
  });
  lumek::sip::Addr local;
  local.IP = *base::netip::ParseAddr("127.0.0.1");
  auto l = *lumek::sip::NewTLSListener(*lumek::sip::ListenTCP(ex, "tcp", local), server);
  bool served = false;
  base::Spawn(ex,
              [](std::shared_ptr<lumek::sip::TransportLayer> tl, lumek::sip::StreamListenerPtr l,
                 bool* served) -> asio::awaitable<void> {
                (void)co_await tl->ServeTLS(l);
                *served = true;
              }(tl, l, &served));
  asio::ip::tcp::socket sock(ex);
  sock.connect({asio::ip::make_address("127.0.0.1"), uint16_t(l->LocalAddr().Port)});
  sock.set_option(asio::ip::tcp::no_delay(true));  // each record leaves at once
  auto c = *base::tls::Client(std::move(sock), client, "127.0.0.1");
  bool shook = false;
  base::Error herr;
  base::Spawn(ex, [](base::tls::Stream* c, base::Error* err, bool* done) -> asio::awaitable<void> {
    *err = co_await c->Handshake(base::Context());
    *done = true;
  }(&c, &herr, &shook));
  while (!shook && io.run_one() > 0) {
  }
  if (herr) state.SkipWithError(herr.Text().c_str());
  // A first message outside receiveBatch, so that what is left of the handshake (the server's
  // side of it, its tickets) is not counted there.
  auto first = std::span(reinterpret_cast<const uint8_t*>(kRegister.data()), kRegister.size());
  (void)c.TryWrite(first);
  while (got < 1 && io.run_one() > 0) {
  }
  io.poll();

  int64_t want = got;
  for (auto _ : state) {
    want += n;
    if (!receiveBatch(io, c, n, got, want)) {
      state.SkipWithError("the messages did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(want - 1);

  c.Close();
  (void)l->Close();
  (void)tl->Close();
  bool closed = false;
  base::Spawn(
      ex,
      [](std::shared_ptr<lumek::sip::TransportLayer> tl, bool* closed) -> asio::awaitable<void> {
        (void)co_await tl->Wait();
        *closed = true;
      }(tl, &closed));
  while (!(closed && served) && io.run_one() > 0) {
  }
}

BENCHMARK(BM_ParseRegister);
BENCHMARK(BM_ParseRegisterParams);
BENCHMARK(BM_ParseViaManyParams);
BENCHMARK(BM_WriteRegister);
BENCHMARK(BM_ParseInvite);
BENCHMARK(BM_WriteInvite);
BENCHMARK(BM_StreamRegister);
BENCHMARK(BM_RelayInvite);
BENCHMARK(BM_TLSReceive)->Arg(1)->Arg(8);

}  // namespace

// lumek_testua: a small user agent built on lumek for the black-box tests with SIPp.
//
//   lumek_testua [-udp host:port] [-tcp host:port] [-answer-delay ms] [-no-options]
//                [-relay host:port] [-threads n] [-min-threads n] [-max-server-tx n]
//
// As a server it answers INVITE with 180 and, after the answer delay, 200 (a CANCEL first
// ends it with 487), ACK with nothing, and BYE, OPTIONS and REGISTER with 200. With -relay it
// forwards every request to that address over UDP through a client (a new Via with rport on
// top) and relays the responses back. It prints "listening <network> <addr>" for each
// listener and stops on SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/async/await.h"
#include "base/async/context.h"
#include "base/async/io_threads.h"
#include "base/async/spawn.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "lumek/client.h"
#include "lumek/server.h"

namespace asio = boost::asio;

namespace {

struct Options {
  std::string udp, tcp, relay;
  int answerDelayMs = 0;
  bool noOptions = false;
  int threads = 2;     // io threads at most
  int minThreads = 1;  // io threads always running (the rest join under load)
  long maxServerTx = 0;  // the transaction layer's cap on live server transactions (0: its own)
};

// The ACKs awaited for 2xx responses, by Call-ID: the user agent core retransmits a 2xx
// until its ACK comes (RFC 3261 13.3.1.4); the transaction never does.
class AckWaits {
 public:
  base::Event Add(const std::string& callID) {
    base::MutexLock lk(mu_);
    return m_[callID];
  }
  void Remove(const std::string& callID) {
    base::MutexLock lk(mu_);
    m_.erase(callID);
  }
  void Ack(const std::string& callID) {
    base::MutexLock lk(mu_);
    if (auto it = m_.find(callID); it != m_.end()) it->second.Set();
  }

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, base::Event> m_ GUARDED_BY(mu_);
};

std::string callIDOf(const lumek::sip::Request& req) {
  const auto* c = req.CallID();
  return c ? std::string(c->Text()) : std::string();
}

asio::awaitable<void> answer(std::shared_ptr<lumek::sip::Request> req,
                             std::shared_ptr<lumek::sip::ServerTransaction> tx, int status) {
  (void)co_await tx->Respond(lumek::sip::NewResponseFromRequest(*req, status, "OK", {}));
}

// Relays req to the target and the responses back until the final one.
asio::awaitable<void> relay(std::shared_ptr<lumek::Client> cli, std::string target,
                            std::shared_ptr<lumek::sip::Request> req,
                            std::shared_ptr<lumek::sip::ServerTransaction> tx) {
  auto out = req->Clone();
  out->SetDestination(target);
  out->SetTransport("UDP");
  if (auto* mf = out->MaxForwards()) out->ReplaceHeader(mf->Dec());
  std::vector<lumek::ClientRequestOption> opts{lumek::ClientRequestAddVia};
  if (req->Method == lumek::sip::ACK) {
    (void)co_await cli->WriteRequest(out, opts);
    co_return;
  }
  auto ctx = base::Context();
  auto ctx2 = co_await cli->TransactionRequest(ctx, out, opts);
  if (!ctx2) {
    (void)co_await tx->Respond(
        lumek::sip::NewResponseFromRequest(*req, 503, "Service Unavailable", {}));
    co_return;
  }
  auto ctxTx = *ctx2;
  tx->OnCancel([cli, out, target](const std::shared_ptr<lumek::sip::Request>&) {
    auto cancel = lumek::sip::NewRequest(lumek::sip::CANCEL, out->Recipient);
    for (const char* h : {"Via", "From", "To", "Call-ID", "Max-Forwards"}) {
      if (auto v = out->GetHeader(h)) cancel->AppendHeader(lumek::sip::HeaderClone(v));
    }
    cancel->AppendHeader(
        std::make_shared<lumek::sip::CSeqHeader>(out->CSeq()->SeqNo, lumek::sip::CANCEL));
    cancel->SetBody("");
    cancel->SetDestination(target);
    cancel->SetTransport("UDP");
    base::Spawn(cli->UA().Executor(),
                [](std::shared_ptr<lumek::Client> cli,
                   std::shared_ptr<lumek::sip::Request> c) -> asio::awaitable<void> {
                  (void)co_await cli->WriteRequest(
                      c, {[](lumek::Client&, lumek::sip::Request&) { return base::Error(); }});
                }(cli, cancel));
  });
  for (;;) {
    auto res = co_await ctxTx->Responses().Receive(base::AnyOf(ctx, ctxTx->Done()));
    if (!res) break;
    auto back = *res;           // handed over: ours to change
    back->RemoveHeader("Via");  // ours; the destination follows the next Via
    (void)co_await tx->Respond(back);
    if (back->StatusCode >= 200) break;
  }
}

asio::awaitable<int> run(Options o, base::Executor io) {
  auto ex = co_await asio::this_coro::executor;
  auto ua = lumek::NewUA(io, {lumek::WithUserAgent("lumek-testua")});
  if (!ua) {
    std::cerr << ua.error().Text() << "\n";
    co_return 1;
  }
  if (o.maxServerTx > 0) (*ua)->TransactionLayer().MaxServerTransactions = size_t(o.maxServerTx);
  auto srv = *lumek::NewServer(*ua);
  std::shared_ptr<lumek::Client> cli;
  if (!o.relay.empty()) {
    cli = *lumek::NewClient(*ua, {lumek::WithClientNAT()});
    auto h = [cli, target = o.relay](auto req, auto tx) { return relay(cli, target, req, tx); };
    for (const auto& m : {lumek::sip::INVITE, lumek::sip::ACK, lumek::sip::BYE, lumek::sip::OPTIONS,
                          lumek::sip::REGISTER}) {
      srv->OnRequest(m, h);
    }
  } else {
    int delay = o.answerDelayMs;
    auto acks = std::make_shared<AckWaits>();
    srv->OnInvite([delay, acks](auto req, auto tx) -> asio::awaitable<void> {
      base::Event canceled;
      tx->OnCancel([canceled](auto&) { canceled.Set(); });
      (void)co_await tx->Respond(lumek::sip::NewResponseFromRequest(*req, 180, "Ringing", {}));
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(delay));
      if (!co_await canceled.Wait(ctx)) co_return;  // the transaction answered 487
      auto ok = lumek::sip::NewResponseFromRequest(*req, 200, "OK", {});
      std::string callID = callIDOf(*req);
      base::Event acked = acks->Add(callID);
      (void)co_await tx->Respond(ok);
      if (lumek::sip::isUnreliable(req->Transport())) {
        auto interval = lumek::sip::T1.Get();
        for (auto waited = interval * 0; waited < 64 * lumek::sip::T1.Get();) {
          auto [w, c] = base::WithTimeout(base::Context(), interval);
          if (!co_await acked.Wait(w)) break;
          waited += interval;
          (void)co_await tx->Respond(ok);
          interval = std::min<lumek::sip::Duration>(2 * interval, lumek::sip::T2.Get());
        }
      }
      acks->Remove(callID);
    });
    srv->OnAck([acks](auto req, auto) -> asio::awaitable<void> {
      acks->Ack(callIDOf(*req));
      co_return;
    });
    srv->OnBye([](auto req, auto tx) { return answer(req, tx, 200); });
    srv->OnRegister([](auto req, auto tx) { return answer(req, tx, 200); });
    if (!o.noOptions) srv->OnOptions([](auto req, auto tx) { return answer(req, tx, 200); });
  }

  auto [ctx, cancel] = base::WithCancel(base::Context());
  asio::signal_set sigs(ex, SIGINT, SIGTERM);
  sigs.async_wait([&cancel](auto, int) { cancel(); });

  base::WaitGroup wg;
  auto listen = [&](std::string network, std::string addr) {
    wg.Add(1);
    base::Spawn(io,
                [](std::shared_ptr<lumek::Server> srv, base::Context ctx, std::string network,
                   std::string addr, base::WaitGroup& wg,
                   base::CancelFunc& cancel) -> asio::awaitable<void> {
                  base::Error err = co_await srv->ListenAndServe(
                      ctx, network, addr, [](std::string n, std::string a) {
                        std::printf("listening %s %s\n", n.c_str(), a.c_str());
                        std::fflush(stdout);
                      });
                  if (err && !ctx.Err()) {
                    std::fprintf(stderr, "%s: %s\n", network.c_str(), err.Text().c_str());
                    cancel();
                  }
                  wg.Done();
                }(srv, ctx, network, addr, wg, cancel));
  };
  if (!o.udp.empty()) listen("udp", o.udp);
  if (!o.tcp.empty()) listen("tcp", o.tcp);
  (void)co_await wg.Wait(base::Context());
  sigs.cancel();
  (void)co_await (*ua)->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "-no-options") == 0); ++i) {
    std::string a = argv[i];
    if (a == "-no-options") {
      o.noOptions = true;
      continue;
    }
    std::string v = argv[++i];
    if (a == "-udp") {
      o.udp = v;
    } else if (a == "-tcp") {
      o.tcp = v;
    } else if (a == "-relay") {
      o.relay = v;
    } else if (a == "-answer-delay") {
      o.answerDelayMs = std::atoi(v.c_str());
    } else if (a == "-threads") {
      o.threads = std::atoi(v.c_str());
    } else if (a == "-min-threads") {
      o.minThreads = std::atoi(v.c_str());
    } else if (a == "-max-server-tx") {
      o.maxServerTx = std::atol(v.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  if (o.udp.empty() && o.tcp.empty()) o.udp = "127.0.0.1:5060";
  const char* lv = std::getenv("LUMEK_TESTUA_LOG");
  if (!lv || !*lv) base::log::SetDefault(base::log::Logger());  // quiet unless asked

  asio::io_context io(o.threads);
  int rc = 0;
  base::Spawn(io.get_executor(),
              [](Options o, int& rc, base::Executor io) -> asio::awaitable<void> {
                rc = co_await run(std::move(o), io);
              }(o, rc, io.get_executor()));
  base::RunIoThreads(io, {.min = o.minThreads, .max = o.threads});
  return rc;
}

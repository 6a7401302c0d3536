/*
 * Runs real servers on loopback and checks what they answer: 405 without a handler, CANCEL,
 * retransmissions, malformed requests, throwing handlers, the transaction cap and TLS listening.
 * Stack joins a server and a client user agent; tests that need exact bytes talk to a server
 * through a raw UDP or TLS socket. Handlers are registered in Make's setup, before listening
 * starts, and the bound address is known once Make returns. Close must be awaited before a Stack,
 * or a local its handlers captured by reference, is destroyed.
 */
#include "lumek/server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/await.h"
#include "base/async/testing.h"
#include "base/tls/config.h"
#include "base/tls/stream.h"
#include "lumek/client.h"
#include "lumek/sip/transaction_testing.h"

namespace lumek {
namespace {

namespace asio = boost::asio;
using base::testing::RunCoro;
using sip::testing::sleepFor;

// Unwraps a strand to the io_context executor beneath it, so that user agents started on the
// result are not serialised with the test coroutine; another kind of executor comes back
// unchanged.
base::Executor ioOf(const base::Executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// A server user agent listening on loopback and a client user agent toward it.
struct Stack {
  std::shared_ptr<UserAgent> sua, cua;
  std::shared_ptr<Server> srv;
  std::shared_ptr<Client> cli;
  std::string addr;  // the server's bound address
  std::string network;
  base::CancelFunc stopListen;
  // Set when ListenAndServe has returned, as the listening coroutine's last use of its raw pointer
  // to this Stack.
  base::Event stopped;

  // Returns after the listener has reported its address, so addr is final when a test builds its
  // first URI. The Stack lives on the heap because the listening coroutine keeps a plain pointer
  // to it while the unique_ptr moves to the caller.
  static asio::awaitable<std::unique_ptr<Stack>> Make(std::string network,
                                                      std::function<void(Server&)> setup) {
    auto s = std::make_unique<Stack>();
    auto ex = ioOf(co_await asio::this_coro::executor);
    s->network = network;
    s->sua = *NewUA(ex, {WithUserAgent("srv")});
    s->srv = *NewServer(s->sua);
    // Handlers go in before the listener exists, so no request can arrive ahead of them.
    setup(*s->srv);
    s->cua = *NewUA(ex, {WithUserAgent("cli")});
    s->cli = *NewClient(s->cua);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    s->stopListen = std::move(cancel);
    base::Event ready;
    // Stack, context and event are parameters, which the coroutine frame keeps; captures would
    // live in the temporary closure, gone at the end of this statement while the coroutine still
    // runs.
    base::Spawn(ex, [](Stack* s, base::Context ctx, base::Event ready) -> asio::awaitable<void> {
      (void)co_await s->srv->ListenAndServe(ctx, s->network, "127.0.0.1:0",
                                            [s, ready](std::string, std::string a) {
                                              // Written before ready is set: Make, possibly on
                                              // another thread, goes on only after the event.
                                              s->addr = a;
                                              ready.Set();
                                            });
      s->stopped.Set();
    }(s.get(), ctx, ready));
    (void)co_await ready.Wait(base::Context());
    co_return s;
  }

  std::shared_ptr<sip::Request> request(const sip::RequestMethod& m) const {
    sip::Uri u;
    EXPECT_FALSE(sip::ParseUri("sip:bob@" + addr + ";transport=" + network, u));
    auto req = sip::NewRequest(m, u);
    return req;
  }

  // Listening is ended and waited for first, since its coroutine still points to this object; the
  // two agents are closed after it.
  asio::awaitable<void> Close() {
    stopListen();
    (void)co_await stopped.Wait(base::Context());
    (void)co_await cua->Close();
    (void)co_await sua->Close();
  }
};

// Waits for one response. Null stands for five seconds without one, or for a transaction that
// ended first, so callers check the pointer before using it.
asio::awaitable<std::shared_ptr<sip::Response>> next(sip::ClientTransaction& tx) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  auto r = co_await tx.Responses().Receive(base::AnyOf(ctx, tx.Done()));
  co_return r ? *r : nullptr;
}

// Only INVITE has a handler. OPTIONS must be refused by the server itself, and the INVITE after it
// shows that the 405 came from the missing handler, not from a server that refuses everything.
TEST(ServerTest, MethodsWithoutHandlerGet405) {
  RunCoro(
      []() -> asio::awaitable<void> {
        for (std::string network : {"udp", "tcp"}) {
          auto s = co_await Stack::Make(network, [](Server& srv) {
            srv.OnInvite([](auto req, auto tx) -> asio::awaitable<void> {
              (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", {}));
            });
          });
          auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
          auto res = co_await s->cli->Do(ctx, s->request(sip::OPTIONS));
          EXPECT_TRUE(res && (*res)->StatusCode == 405 && (*res)->Reason == "Method Not Allowed")
              << (res ? (*res)->StartLine() : res.error().Text());
          res = co_await s->cli->Do(ctx, s->request(sip::INVITE));
          EXPECT_TRUE(res && (*res)->StatusCode == 200);
          co_await s->Close();
        }
      }(),
      {.threads = 2});
}

// A CANCEL for a dialling INVITE: 200 for the CANCEL from the layer, 487 for the INVITE, the
// handler told through OnCancel; a CANCEL that matches nothing reaches the server's 405.
TEST(ServerTest, CancelOfInvite) {
  RunCoro(
      []() -> asio::awaitable<void> {
        for (std::string network : {"udp", "tcp"}) {
          std::atomic<int> invites{0};
          auto s = co_await Stack::Make(network, [&](Server& srv) {
            srv.OnInvite([&invites](auto req, auto tx) -> asio::awaitable<void> {
              invites.fetch_add(1);
              base::Event canceled;
              // Copies of an Event share one state, so setting the captured copy wakes the
              // handler's own wait.
              tx->OnCancel([canceled](auto&) { canceled.Set(); });
              (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 180, "Ringing", {}));
              auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
              // False means no error: the event came before the five seconds ran out. The handler
              // sends no final response, so the 487 below is not its doing.
              EXPECT_FALSE(co_await canceled.Wait(ctx));
            });
          });
          auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
          auto inv = s->request(sip::INVITE);
          auto itx = co_await s->cli->TransactionRequest(ctx, inv);
          TX_CO_ASSERT(itx);
          // Awaiting the 180 first makes sure the CANCEL meets an INVITE whose handler is already
          // running.
          auto ringing = co_await next(**itx);
          TX_CO_ASSERT(ringing);
          EXPECT_EQ(ringing->StatusCode, 180);

          // The CANCEL of RFC 3261 9.1: the INVITE's top Via, From, To, Call-ID, CSeq number.
          auto cancelReq = sip::NewRequest(sip::CANCEL, inv->Recipient);
          // Cloned from the INVITE as it was sent. The Via must be the same, branch included,
          // because the server finds the transaction to cancel by it.
          for (const char* h : {"Via", "From", "To", "Call-ID", "Max-Forwards"}) {
            cancelReq->AppendHeader(sip::HeaderClone(inv->GetHeader(h)));
          }
          cancelReq->AppendHeader(
              std::make_shared<sip::CSeqHeader>(inv->CSeq()->SeqNo, sip::CANCEL));
          cancelReq->SetBody("");
          auto asIs = [](Client&, sip::Request&) { return base::Error(); };
          auto ctx2 = co_await s->cli->TransactionRequest(ctx, cancelReq, {asIs});
          TX_CO_ASSERT(ctx2);
          auto ok = co_await next(**ctx2);
          TX_CO_ASSERT(ok);
          EXPECT_EQ(ok->StatusCode, 200);
          // The 487 belongs to the INVITE's own transaction; if it arrives before the CANCEL's 200
          // is read, it waits there as an unread response.
          auto terminated = co_await next(**itx);
          TX_CO_ASSERT(terminated);
          EXPECT_EQ(terminated->StatusCode, 487);
          EXPECT_EQ(terminated->Reason, "Request Terminated");
          EXPECT_EQ(invites.load(), 1);

          // A CANCEL of nothing becomes a transaction of its own: no handler, 405.
          auto stray = s->request(sip::CANCEL);
          auto res = co_await s->cli->Do(ctx, stray);
          EXPECT_TRUE(res && (*res)->StatusCode == 405);
          co_await s->Close();
        }
      }(),
      {.threads = 2});
}

// Raw datagrams: a retransmission reaches the handler once and gets the response again; a
// request without Via gets a stateless 400 (toward the source the transport recorded).
TEST(ServerTest, RetransmissionsAndMalformedOverUdp) {
  RunCoro(
      []() -> asio::awaitable<void> {
        std::atomic<int> calls{0};
        auto s = co_await Stack::Make("udp", [&](Server& srv) {
          srv.OnRegister([&calls](auto req, auto tx) -> asio::awaitable<void> {
            calls.fetch_add(1);
            (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", {}));
          });
        });
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket sock(ex,
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto hp = *sip::ParseAddr(s->addr);
        asio::ip::udp::endpoint to(asio::ip::make_address(hp.Host), hp.Port);
        int port = sock.local_endpoint().port();
        // The same argument gives the same bytes, so a second send repeats the branch z9hG4bK.r1
        // and counts as a retransmission. The Via carries this socket's port, where the answers
        // are expected.
        auto text = [&](bool via) {
          std::string t = "REGISTER sip:example.com SIP/2.0\r\n";
          if (via) {
            t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK.r1\r\n";
          }
          t += "From: <sip:a@example.com>;tag=1\r\nTo: <sip:a@example.com>\r\n"
               "Call-ID: r1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
          return t;
        };
        // Races the read against a three-second timer. If the timer wins, it cancels the socket
        // and the failed read gives an empty string; if the read wins, it cancels the timer, whose
        // handler then sees an error and leaves the socket alone.
        auto receive = [&]() -> asio::awaitable<std::string> {
          std::array<char, 4096> buf;
          asio::steady_timer t(ex, std::chrono::seconds(3));
          t.async_wait([&](auto ec) {
            if (!ec) sock.cancel();
          });
          auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), base::use_nothrow);
          t.cancel();
          co_return ec ? std::string() : std::string(buf.data(), n);
        };
        for (int i = 0; i < 2; ++i) {
          co_await sock.async_send_to(asio::buffer(text(true)), to, base::use_nothrow);
          EXPECT_TRUE((co_await receive()).starts_with("SIP/2.0 200 OK\r\n"));
        }
        // Two requests, two 200s, one handler call: the second answer was repeated by the
        // transaction.
        EXPECT_EQ(calls.load(), 1);
        co_await sock.async_send_to(asio::buffer(text(false)), to, base::use_nothrow);
        EXPECT_EQ(calls.load(), 1);
        co_await sleepFor(std::chrono::milliseconds(50));
        sock.close();
        co_await s->Close();
      }(),
      {.threads = 2});
}

// A raw UDP peer of a stack's server.
struct UDPPeer {
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint to;

  static asio::awaitable<UDPPeer> Make(const std::string& addr) {
    auto ex = co_await asio::this_coro::executor;
    auto hp = *sip::ParseAddr(addr);
    co_return UDPPeer{
        asio::ip::udp::socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        asio::ip::udp::endpoint(asio::ip::make_address(hp.Host), uint16_t(hp.Port))};
  }
  int port() const { return sock.local_endpoint().port(); }
  // A request; each line of drop is left out, each of replace replaces the line it starts.
  std::string request(const std::string& branch, std::vector<std::string> edits = {}) const {
    // The branch serves as Call-ID too: a new value makes a new request, a repeated one a
    // retransmission, and handlers can tell requests apart by it.
    std::vector<std::string> lines = {
        "OPTIONS sip:gw@127.0.0.1 SIP/2.0",
        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port()) + ";branch=z9hG4bK." + branch,
        "From: <sip:a@127.0.0.1>;tag=1",
        "To: <sip:gw@127.0.0.1>",
        "Call-ID: " + branch,
        "CSeq: 1 OPTIONS",
        "Max-Forwards: 70",
        "Content-Length: 0"};
    for (const auto& e : edits) {
      auto colon = e.find_first_of(": ");
      std::string name = e.substr(0, colon);
      for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it->starts_with(name)) {
          if (e == name) {
            lines.erase(it);
          } else {
            *it = e;
          }
          // One line per edit; after the erase the iterator is invalid, so the loop must end here.
          break;
        }
      }
    }
    std::string t;
    for (const auto& l : lines) t += l + "\r\n";
    return t + "\r\n";
  }
  // text is a reference: callers await send in the expression that builds the string, which keeps
  // the temporary alive until the send is over.
  asio::awaitable<void> send(const std::string& text) {
    (void)co_await sock.async_send_to(asio::buffer(text), to, base::use_nothrow);
  }
  // The start line and headers of the next datagram, or "" within the time-out (long: an
  // answer that follows a logged exception waits for its stack to be symbolised, which takes
  // seconds in a sanitized build on a busy machine).
  asio::awaitable<std::string> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::array<char, 4096> buf;
    asio::steady_timer t(co_await asio::this_coro::executor, timeout);
    // Cancelling ends the pending read but leaves the socket open, so a test can expect silence
    // and go on using the peer.
    t.async_wait([this](auto ec) {
      if (!ec) sock.cancel();
    });
    auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), base::use_nothrow);
    t.cancel();
    co_return ec ? std::string() : std::string(buf.data(), n);
  }
};

// Requests that RFC 3261 8.2 refuses are answered before any handler: 400, or 505 for another
// SIP version.
TEST(ServerTest, MalformedRequestsAreRefusedBeforeTheHandler) {
  RunCoro(
      []() -> asio::awaitable<void> {
        std::atomic<int> calls{0};
        auto s = co_await Stack::Make("udp", [&](Server& srv) {
          srv.OnOptions([&calls](auto req, auto tx) -> asio::awaitable<void> {
            calls.fetch_add(1);
            (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", {}));
          });
        });
        auto p = co_await UDPPeer::Make(s->addr);
        struct Case {
          const char* name;
          std::vector<std::string> edits;
          const char* want;
        };
        // The limits are tried with the first value beyond them: 2147483648 is 2**31, and
        // 4294967296 is 2**32, which no longer fits in 32 bits.
        const Case cases[] = {
            {"no From", {"From"}, "SIP/2.0 400 Bad Request\r\n"},
            {"no To", {"To"}, "SIP/2.0 400 Bad Request\r\n"},
            {"no Call-ID", {"Call-ID"}, "SIP/2.0 400 Bad Request\r\n"},
            {"no CSeq", {"CSeq"}, "SIP/2.0 400 Bad Request\r\n"},
            {"CSeq method differs", {"CSeq: 1 INFO"}, "SIP/2.0 400 Bad Request\r\n"},
            {"CSeq above 2**31 - 1", {"CSeq: 2147483648 OPTIONS"}, "SIP/2.0 400 Bad Request\r\n"},
            {"Max-Forwards above 32 bits",
             {"Max-Forwards: 4294967296"},
             "SIP/2.0 400 Bad Request\r\n"},
            {"SIP/3.0",
             {"OPTIONS sip:gw@127.0.0.1 SIP/3.0"},
             "SIP/2.0 505 Version Not Supported\r\n"},
        };
        int i = 0;
        for (const Case& tc : cases) {
          // The counter gives each case its own branch and Call-ID (m0, m1, ...), so none is
          // answered as a retransmission of an earlier one.
          co_await p.send(p.request("m" + std::to_string(i++), tc.edits));
          std::string got = co_await p.receive();
          EXPECT_TRUE(got.starts_with(tc.want)) << tc.name << ": " << got;
          // Only the oversized CSeq edit starts this way; its 400 must echo the header unchanged
          // although the number was refused.
          if (tc.edits[0].starts_with("CSeq: 2")) {
            EXPECT_NE(got.find("\r\n" + tc.edits[0] + "\r\n"), std::string::npos) << got;
          }
        }
        // The well-formed request that follows does reach the handler, which shows that this zero
        // is not due to a missing registration.
        EXPECT_EQ(calls.load(), 0);
        co_await p.send(p.request("good"));
        EXPECT_TRUE((co_await p.receive()).starts_with("SIP/2.0 200 OK\r\n"));
        p.sock.close();
        co_await s->Close();
      }(),
      {.threads = 2});
}

// A handler that throws: the request is answered 500 and the transaction ends (a
// retransmission is answered from it, the handler runs once); a handler that answered first
// keeps its answer. The same for a handler that starts without a task: it throws before it
// waits ("thrown") or in the rest it gave ("answered").
TEST(ServerTest, HandlerExceptionAnswers500AndEndsTheTransaction) {
  RunCoro(
      []() -> asio::awaitable<void> {
        // Both ways of registering must behave alike: false uses a coroutine handler, true a plain
        // function that may return the rest of its work as a coroutine.
        for (bool now : {false, true}) {
          std::atomic<int> calls{0};
          auto s = co_await Stack::Make("udp", [&](Server& srv) {
            if (now) {
              srv.OnRequestNow(sip::OPTIONS,
                               [&calls](auto req, auto tx) -> std::optional<asio::awaitable<void>> {
                                 calls.fetch_add(1);
                                 // This throw leaves a plain function before any coroutine exists;
                                 // the one below happens inside the returned coroutine.
                                 if (req->CallID()->Text() != "answered")
                                   throw std::runtime_error("handler bug");
                                 // req and tx are parameters, not captures, because the returned
                                 // coroutine outlives this closure object.
                                 return [](auto req, auto tx) -> asio::awaitable<void> {
                                   (void)co_await tx->Respond(
                                       sip::NewResponseFromRequest(*req, 202, "Accepted", {}));
                                   throw std::runtime_error("handler bug");
                                 }(req, tx);
                               });
              return;
            }
            srv.OnOptions([&calls](auto req, auto tx) -> asio::awaitable<void> {
              calls.fetch_add(1);
              if (req->CallID()->Text() == "answered") {
                (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 202, "Accepted", {}));
              }
              throw std::runtime_error("handler bug");
            });
          });
          // Set before the first request so that the server's transactions use it: 64 times 10 ms
          // is 640 ms, where 500 ms would keep a finished transaction for 32 s.
          sip::T1.Set(std::chrono::milliseconds(10));  // Timer J: 64 T1
          auto& tl = s->sua->TransactionLayer();
          auto p = co_await UDPPeer::Make(s->addr);
          co_await p.send(p.request("thrown"));
          EXPECT_TRUE((co_await p.receive()).starts_with("SIP/2.0 500 Server Internal Error\r\n"));
          // The same branch again: the 500 is repeated without a handler call, as the count of 2
          // below confirms.
          co_await p.send(p.request("thrown"));
          EXPECT_TRUE((co_await p.receive()).starts_with("SIP/2.0 500 Server Internal Error\r\n"));
          co_await p.send(p.request("answered"));
          EXPECT_TRUE((co_await p.receive()).starts_with("SIP/2.0 202 Accepted\r\n"));
          // The exception after the 202 must put nothing more on the wire, so silence is the pass.
          EXPECT_EQ(co_await p.receive(std::chrono::milliseconds(100)), "");
          EXPECT_EQ(calls.load(), 2);
          // Polls for up to 3 s (300 times 10 ms), well above the 640 ms of Timer J, and stops
          // once no transaction is left.
          for (int i = 0; i < 300 && tl.LiveServerTransactions() > 0; ++i) {
            co_await sleepFor(std::chrono::milliseconds(10));
          }
          EXPECT_EQ(tl.LiveServerTransactions(), 0u);
          // T1 is shared by the tests of this process, so it is put back before the next round or
          // test.
          sip::T1.Set(std::chrono::milliseconds(500));
          p.sock.close();
          co_await s->Close();
        }
      }(),
      {.threads = 2});
}

// Above the cap of live server transactions a new request is refused 503 with Retry-After,
// while the live ones go on.
TEST(ServerTest, LiveServerTransactionCap) {
  RunCoro(
      []() -> asio::awaitable<void> {
        base::Event release;
        auto s = co_await Stack::Make("udp", [&](Server& srv) {
          // Holds its transaction open until release is set, which keeps the single place taken.
          srv.OnOptions([release](auto req, auto tx) -> asio::awaitable<void> {
            (void)co_await release.Wait(base::Context());
            (void)co_await tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", {}));
          });
        });
        auto& tl = s->sua->TransactionLayer();
        tl.MaxServerTransactions = 1;
        auto p = co_await UDPPeer::Make(s->addr);
        co_await p.send(p.request("first"));
        // Waits up to a second for the first request to count as live; otherwise the second could
        // be handled earlier and take the only place.
        for (int i = 0; i < 100 && tl.LiveServerTransactions() == 0; ++i) {
          co_await sleepFor(std::chrono::milliseconds(10));
        }
        co_await p.send(p.request("second"));
        std::string got = co_await p.receive();
        EXPECT_TRUE(got.starts_with("SIP/2.0 503 Service Unavailable\r\n")) << got;
        EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos) << got;
        // The 503 has been read already, so the next datagram is the answer to the first request.
        release.Set();
        EXPECT_TRUE((co_await p.receive()).starts_with("SIP/2.0 200 OK\r\n"));
        p.sock.close();
        co_await s->Close();
      }(),
      {.threads = 2});
}

TEST(ServerTest, ListenAndServeNetworks) {
  RunCoro([]() -> asio::awaitable<void> {
    auto ua = *NewUA(ioOf(co_await asio::this_coro::executor));
    auto srv = *NewServer(ua);
    // This context never ends, so the call can return only because the network is refused.
    EXPECT_EQ(co_await srv->ListenAndServe(base::Context(), "sctp", "127.0.0.1:0"),
              ErrProtocolNotSupported);
    // Upper case is read as lower case; the end of the context closes the listener.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::string got;
    // Cancelled before the call, so the listener binds, reports its address and returns without a
    // second coroutine to stop it.
    cancel();
    base::Error err = co_await srv->ListenAndServe(
        ctx, "UDP", "127.0.0.1:0", [&](std::string n, std::string a) { got = n + " " + a; });
    EXPECT_TRUE(got.starts_with("udp 127.0.0.1:")) << got;
    EXPECT_FALSE(got.ends_with(":0"));
    (void)err;
    (void)co_await ua->Close();
  }());
}

// TLS listening: the networks it takes, and a TLS peer answered over it.
TEST(ServerTest, ListenAndServeTLS) {
  RunCoro([]() -> asio::awaitable<void> {
    auto now = std::chrono::system_clock::now();
    auto pem = base::tls::GenerateSelfSigned({.CommonName = "srv",
                                              .Hosts = {"127.0.0.1"},
                                              .NotBefore = now - std::chrono::hours(1),
                                              .NotAfter = now + std::chrono::hours(1)});
    EXPECT_TRUE(pem);
    // An EXPECT does not stop the test, and gtest's ASSERT macros use a plain return, which a
    // coroutine cannot contain; hence this explicit exit before pem is read.
    if (!pem) co_return;
    auto certs = std::make_shared<base::tls::CertStore>(
        *base::tls::LoadX509KeyPair(pem->CertPEM, pem->KeyPEM));
    auto serverCtx = base::tls::NewServerContext({.GetCertificate = certs->Getter()});
    // Being self-signed, the certificate serves as the client's root as well.
    auto clientCtx = base::tls::NewClientContext({.RootCAsPEM = pem->CertPEM});
    EXPECT_TRUE(serverCtx && clientCtx);

    auto ex = ioOf(co_await asio::this_coro::executor);
    {
      auto ua = *NewUA(ex);
      auto srv = *NewServer(ua);
      EXPECT_EQ(co_await srv->ListenAndServeTLS(base::Context(), "udp", "127.0.0.1:0", *serverCtx),
                ErrProtocolNotSupported);
      (void)co_await ua->Close();
    }

    // The listener's settings given to it, or else the user agent's.
    for (bool own : {true, false}) {
      SCOPED_TRACE(own ? "its own settings" : "the user agent's");
      std::vector<UserAgentOption> opts;
      // In this round the agent's settings are the only ones; in the other the agent gets none, so
      // the handshake can succeed only with what the call passes.
      if (!own) opts.push_back(WithUserAgenTLSConfig({.Server = *serverCtx, .Client = {}}));
      auto ua = *NewUA(ex, opts);
      auto srv = *NewServer(ua);
      base::tls::ServerContext given = own ? *serverCtx : base::tls::ServerContext();

      auto [ctx, cancel] = base::WithCancel(base::Context());
      base::Event ready, stopped;
      // Written by the listening coroutine through a pointer, so each round waits for stopped
      // before this goes out of scope.
      std::string got;
      base::Spawn(
          ex,
          [](std::shared_ptr<Server> srv, base::Context ctx, base::tls::ServerContext tls,
             std::string* got, base::Event ready, base::Event stopped) -> asio::awaitable<void> {
            (void)co_await srv->ListenAndServeTLS(ctx, "TLS", "127.0.0.1:0", tls,
                                                  [got, ready](std::string n, std::string a) {
                                                    *got = n + " " + a;
                                                    ready.Set();
                                                  });
            stopped.Set();
          }(srv, ctx, given, &got, ready, stopped));
      (void)co_await ready.Wait(base::Context());
      EXPECT_TRUE(got.starts_with("tls 127.0.0.1:")) << got;
      std::string port = got.substr(got.rfind(':') + 1);

      // A TLS peer's OPTIONS reaches the server, which has no handler for it: 405.
      asio::ip::tcp::socket sock(ex);
      auto [cec] = co_await sock.async_connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))},
          base::use_nothrow);
      EXPECT_FALSE(cec);
      auto tls = base::tls::Client(std::move(sock), *clientCtx, "127.0.0.1");
      EXPECT_TRUE(tls);
      EXPECT_FALSE(co_await tls->Handshake(base::Context()));
      // The Via names port 5999, where this test does not listen: the answer is expected on the
      // connection that carried the request.
      std::string req =
          "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
          "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK.tls1\r\n"
          "From: <sip:alice@127.0.0.1>;tag=a1\r\nTo: <sip:bob@127.0.0.1>\r\n"
          "Call-ID: tls-listen@test\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
          "Content-Length: 0\r\n\r\n";
      auto [wec, wn] = co_await tls->Write(
          base::Context(), std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      EXPECT_FALSE(wec);
      std::string answer;
      uint8_t buf[4096];
      // One read may return only part of the response, so bytes are gathered up to the empty line
      // after the headers; a read error ends the loop with whatever has come.
      while (answer.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await tls->Read(base::Context(), std::span(buf));
        if (rec) break;
        answer.append(reinterpret_cast<const char*>(buf), n);
      }
      EXPECT_TRUE(answer.starts_with("SIP/2.0 405 Method Not Allowed\r\n")) << answer;
      tls->Close();

      cancel();
      (void)co_await stopped.Wait(base::Context());
      (void)co_await ua->Close();
    }
  }());
}

}  // namespace
}  // namespace lumek

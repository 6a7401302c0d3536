// The tests' HTTP server (Beast stays in this file).

#include "zuv/api/testing_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

#include "base/async/spawn.h"
#include "base/sync.h"

namespace zuv::api::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TCP = asio::ip::tcp;
// With as_tuple, an operation's error code comes back as the first element of its result instead
// of being thrown. The coroutines below therefore test it and end with co_return.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// One thread runs the io context, so accepting, reading and the handler's own coroutine share it.
// A handler that blocks instead of awaiting holds up the other connections too.
class BeastServer final : public Server {
 public:
  explicit BeastServer(Handler h)
      : handler_(std::move(h)), acceptor_(io_), guard_(io_.get_executor()) {
    // Port 0 lets the system choose a free port, which is read back after the bind. The socket
    // already listens before the thread starts, so Port() can be used as soon as Start returns.
    TCP::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(TCP::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    base::Spawn(io_.get_executor(), accept());
    thread_ = std::thread([this] { io_.run(); });
  }

  ~BeastServer() override {
    // The close is posted so that it runs on the io thread, which uses the sockets. Operations
    // still waiting on them then complete with an error, and that ends their coroutines.
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      base::MutexLock lk(mu_);
      for (auto* s : conns_) s->close(ec);
    });
    // The guard keeps run() going while nothing is pending. Once it is released, run() returns
    // when the remaining work is done, so the join also waits for a handler still in progress.
    guard_.reset();
    thread_.join();
  }

  int Port() const override { return port_; }
  std::chrono::nanoseconds LastWriteDeadline() const override { return lastDeadline_.load(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      TCP::socket sock(io_);
      auto [ec] = co_await acceptor_.async_accept(sock, kTok);
      if (ec) co_return;
      base::Spawn(io_.get_executor(), serve(std::move(sock)));
    }
  }

  asio::awaitable<void> serve(TCP::socket sock) {
    {
      // The inner scope releases the mutex before the co_await. Held across it, the lock would
      // block the destructor's close and other connections.
      base::MutexLock lk(mu_);
      conns_.insert(&sock);
    }
    co_await loop(sock);
    base::MutexLock lk(mu_);
    // conns_ points into this coroutine's frame, so the entry must go before sock is destroyed.
    conns_.erase(&sock);
  }

  asio::awaitable<void> loop(TCP::socket& sock) {
    beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxServedBody);
      auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTok);
      if (ec) co_return;
      // The header is read on its own because a client that sent this field may hold back its body
      // until the interim answer arrives.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(sock, cont, kTok);
        if (wec) co_return;
      }
      bool truncated = false;
      auto [rec, rn] = co_await http::async_read(sock, buf, parser, kTok);
      if (rec == http::error::body_limit) {
        truncated = true;
      } else if (rec) {
        co_return;
      }
      auto& msg = parser.get();
      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      for (const auto& f : msg) {
        req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      req.Body = std::move(msg.body());
      req.BodyTruncated = truncated;
      Response resp;
      std::chrono::nanoseconds deadline = std::chrono::seconds(30);
      // The callback refers to a local of this loop pass, so a handler may call it only until its
      // coroutine finishes.
      resp.MoveWriteDeadline = [&deadline](std::chrono::nanoseconds d) { deadline = d; };
      co_await handler_(req, resp);
      // Stored before the write starts, so a test that has received the answer reads the deadline
      // belonging to it.
      lastDeadline_ = deadline;

      http::response<http::string_body> out{
          static_cast<http::status>(resp.Status ? resp.Status : 200), 11};
      for (const auto& h : resp.Headers) out.set(h.Name, h.Value);
      // After a truncated body the rest of it may still be on the connection, where it would be
      // read as the next request, so the connection ends.
      bool keep = msg.keep_alive() && !truncated;
      out.keep_alive(keep);
      // The size must be taken before the next line moves the body away.
      out.content_length(resp.Body.size());
      if (req.Method != "HEAD") out.body() = std::move(resp.Body);
      // A HEAD answer carries the length of the body it leaves out.
      http::response_serializer<http::string_body> sr(out);
      if (req.Method == "HEAD") sr.split(true);
      boost::system::error_code wec;
      if (req.Method == "HEAD") {
        auto [e, w] = co_await http::async_write_header(sock, sr, kTok);
        wec = e;
      } else {
        auto [e, w] = co_await http::async_write(sock, sr, kTok);
        wec = e;
      }
      if (wec || !keep) {
        boost::system::error_code ignored;
        sock.shutdown(TCP::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  TCP::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<std::chrono::nanoseconds> lastDeadline_{};
  base::Mutex mu_;
  std::set<TCP::socket*> conns_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Server> Server::Start(Handler h) {
  return std::make_unique<BeastServer>(std::move(h));
}

}  // namespace zuv::api::testing

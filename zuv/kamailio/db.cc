// The connection pool shared by the drivers, connect, and the error classes.

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "base/async/blocking_pool.h"
#include "base/async/group.h"
#include "base/fmt.h"
#include "zuv/kamailio/driver.h"
#include "zuv/kamailio/kamailio.h"

namespace asio = boost::asio;

namespace zuv::kamailio {
namespace driver {

Secret::~Secret() { explicit_bzero(s_.data(), s_.capacity()); }

base::Error Failure(std::string text, DBFailure f) {
  return base::Error::WithDetail(std::move(text), std::move(f));
}

bool SocketIdle(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// What one statement's caller and its pool thread share: the connection to interrupt while it
// runs, and whether the caller's context ended.
struct Call {
  std::mutex mu;
  Conn* conn = nullptr;
  bool interrupted = false;
  base::Error why;

  void interrupt(const base::Error& w) {
    std::lock_guard l(mu);
    if (interrupted) return;
    interrupted = true;
    why = w ? w : base::ErrCanceled;
    if (conn) conn->Interrupt();
  }
  // False when the caller has given up already.
  bool arm(Conn* c) {
    std::lock_guard l(mu);
    if (interrupted) return false;
    conn = c;
    return true;
  }
  // True when an interrupt came while armed (or before).
  bool disarm() {
    std::lock_guard l(mu);
    conn = nullptr;
    return interrupted;
  }
  base::Error error() {
    std::lock_guard l(mu);
    return base::Errorf("kamailio: statement interrupted: %w", why);
  }
  bool ended() {
    std::lock_guard l(mu);
    return interrupted;
  }
};

class Pool final : public DB, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::unique_ptr<Driver> d) : driver_(std::move(d)) {}

  asio::awaitable<base::Result<Rows>> Query(base::Context ctx, std::string sql,
                                            std::vector<std::string> params,
                                            size_t maxRows) override {
    base::Result<Rows> out = base::Unexpected(ErrDBClosed);
    base::Error err = co_await run(ctx, [&](Conn& c) {
      out = c.Query(sql, params, maxRows);
      return out ? base::Error() : out.error();
    });
    if (err) co_return base::Unexpected(err);
    co_return out;
  }

  asio::awaitable<base::Error> Ping(base::Context ctx) override {
    co_return co_await run(ctx, [](Conn& c) { return c.Ping(); });
  }

  asio::awaitable<void> Close() override {
    auto self = shared_from_this();
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
      closed_ = true;
    }
    // Running statements end first (each within its 2 s); their connections are dropped.
    (void)co_await running_.Wait(base::Context());
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard l(mu_);
      idle.swap(idle_);
    }
    // Closing a connection writes to its socket: not on the caller's thread.
    (void)co_await threads_.RunBlocking(base::Context(), [&] { idle.clear(); });
    threads_.Stop();  // every thread is idle by now
  }

 private:
  template <class F>
  asio::awaitable<base::Error> run(base::Context ctx, F fn) {
    auto self = shared_from_this();
    {
      std::lock_guard l(mu_);
      if (closed_) co_return ErrDBClosed;
      running_.Add(1);
    }
    auto call = std::make_shared<Call>();
    base::Error result;
    base::Error err = co_await threads_.RunBlocking(
        ctx, [&] { result = onThread(*call, fn); },
        [call](const base::Error& why) { call->interrupt(why); });
    running_.Done();
    if (base::Is(err, base::ErrPoolStopped)) co_return ErrDBClosed;
    if (err) co_return err;  // ended while waiting for a connection
    co_return result;
  }

  template <class F>
  base::Error onThread(Call& call, F& fn) {
    {
      std::lock_guard l(mu_);
      if (closed_) return ErrDBClosed;  // queued before Close: no new connection for it
    }
    std::unique_ptr<Conn> conn = takeIdle();
    if (!conn) {
      if (call.ended()) return call.error();
      auto opened = driver_->Open();
      if (!opened) return opened.error();
      conn = std::move(*opened);
    }
    if (!call.arm(conn.get())) {
      giveBack(std::move(conn));
      return call.error();
    }
    base::Error err = fn(*conn);
    bool interrupted = call.disarm();
    if (interrupted) {
      conn.reset();  // its socket is shut down
      if (err) return call.error();
      return err;
    }
    if (conn->Broken()) {
      conn.reset();
    } else {
      giveBack(std::move(conn));
    }
    return err;
  }

  // An idle connection that is still alive; dead ones are dropped.
  std::unique_ptr<Conn> takeIdle() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard l(mu_);
        if (idle_.empty()) return nullptr;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      if (c->Alive()) return c;
    }
  }

  void giveBack(std::unique_ptr<Conn> c) {
    std::lock_guard l(mu_);
    if (closed_) return;  // closed under the lock: c goes when this returns
    idle_.push_back(std::move(c));
  }

  const std::unique_ptr<Driver> driver_;
  base::BlockingPool threads_{kMaxOpen};
  base::WaitGroup running_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<DB> NewPool(std::unique_ptr<Driver> d) {
  return std::make_shared<Pool>(std::move(d));
}

}  // namespace driver

namespace {

// A host the clients would take for a socket path, a pipe or a list of hosts.
bool networkHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (c == '/' || c == '\\' || c == ',' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<DB>> connect(std::string_view password,
                                          const model::Kamailio& settings) {
  if (!networkHost(settings.Host)) {
    return base::Unexpected(base::Error::New("kamailio host isn't a network host"));
  }
  auto d = settings.Driver == model::KamailioDriver::kPostgres
               ? driver::NewPostgres(password, settings)
               : driver::NewMySQL(password, settings);
  if (!d) return base::Unexpected(d.error());
  return driver::NewPool(std::move(*d));
}

std::string class_(const base::Error& err) {
  const DBFailure* f = base::As<DBFailure>(err);
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
      (f && f->kind == DBFailure::Kind::kTimeout)) {
    return "timeout";
  }
  if (!f) return "query";
  if (f->kind == DBFailure::Kind::kRefused) return "refused";
  if (f->mysqlErrno == 1044 || f->mysqlErrno == 1045 || f->mysqlErrno == 1142) {
    return "authentication";
  }
  if (f->sqlstate.size() == 5 && f->sqlstate.starts_with("28")) return "authentication";
  return "query";
}

base::Error unavailable(const base::Error& err) {
  return base::Errorf("%w: kamailio database: %s", usersource::ErrUserUnavailable, class_(err));
}

}  // namespace zuv::kamailio

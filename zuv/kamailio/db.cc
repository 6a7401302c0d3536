// The connection pool shared by the drivers, connect, and the error classes.

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/async/blocking_pool.h"
#include "base/async/group.h"
#include "base/fmt.h"
#include "base/sync.h"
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

Abort::~Abort() {
  if (fd_ >= 0) ::close(fd_);
}

void Abort::Set() {
  base::MutexLock l(mu_);
  if (set_) return;
  set_ = true;
  if (fd_ >= 0) (void)::eventfd_write(fd_, 1);
}

bool Abort::IsSet() const {
  base::MutexLock l(mu_);
  return set_;
}

int Abort::Fd() {
  base::MutexLock l(mu_);
  // Made on first use: most statements find an idle connection and never wait on one.
  if (fd_ < 0) fd_ = ::eventfd(set_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_;
}

int WaitReady(int fd, short events, Deadline deadline, Abort& abort) {
  int stop = abort.Fd();
  for (;;) {
    if (abort.IsSet()) return 0;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = stop, .events = POLLIN, .revents = 0}};
    int n = ::poll(p, stop >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0 || p[1].revents) continue;  // the loop sees the deadline or the abort
    return n;
  }
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int SystemLookup(const std::string& host, std::vector<std::string>* addrs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* at =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, at, text, sizeof text)) {
      std::string t = text;
      if (std::find(addrs->begin(), addrs->end(), t) == addrs->end()) addrs->push_back(t);
    }
  }
  ::freeaddrinfo(res);
  return addrs->empty() ? EAI_NONAME : 0;
}

namespace {

// What a lookup thread and its waiter share; whoever leaves last frees it.
struct LookupState {
  base::Mutex mu;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  std::vector<std::string> addrs GUARDED_BY(mu);
  int fd = -1;  // readable once done; set before the lookup thread starts
  ~LookupState() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error lookupTimeout() {
  DBFailure f;
  f.kind = DBFailure::Kind::kTimeout;
  return Failure("kamailio: name lookup timed out", f);
}

}  // namespace

base::Result<std::vector<std::string>> Resolve(const std::string& host, Deadline deadline,
                                               Abort& abort, const LookupFunc& lookup) {
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  auto st = std::make_shared<LookupState>();
  st->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->fd < 0) return base::Unexpected(Failure("kamailio: name lookup: no eventfd", {}));
  try {
    // The resolver cannot be interrupted: the lookup owns what it uses and may outlive the
    // wait for it.
    std::thread([st, host, lookup] {
      std::vector<std::string> addrs;
      int rc = lookup(host, &addrs);
      base::MutexLock l(st->mu);
      st->rc = rc;
      st->addrs = std::move(addrs);
      st->done = true;
      (void)::eventfd_write(st->fd, 1);
    }).detach();
  } catch (const std::system_error&) {
    return base::Unexpected(Failure("kamailio: name lookup: no thread", {}));
  }
  (void)WaitReady(st->fd, POLLIN, deadline, abort);
  base::MutexLock l(st->mu);
  if (!st->done) return base::Unexpected(lookupTimeout());
  if (st->rc != 0) {
    return base::Unexpected(
        Failure(std::string("kamailio: name lookup failed: ") + ::gai_strerror(st->rc), {}));
  }
  return std::move(st->addrs);
}

namespace {

// What one statement's caller and its pool thread share: the connection to interrupt while it
// runs, and whether the caller's context ended.
struct Call {
  base::Mutex mu;
  Conn* conn GUARDED_BY(mu) = nullptr;
  bool interrupted GUARDED_BY(mu) = false;
  base::Error why GUARDED_BY(mu);
  Abort opening;  // ends a connection attempt made for the statement

  void interrupt(const base::Error& w) {
    base::MutexLock l(mu);
    if (interrupted) return;
    interrupted = true;
    why = w ? w : base::ErrCanceled;
    opening.Set();
    if (conn) conn->Interrupt();
  }
  // False when the caller has given up already.
  bool arm(Conn* c) {
    base::MutexLock l(mu);
    if (interrupted) return false;
    conn = c;
    return true;
  }
  // True when an interrupt came while armed (or before).
  bool disarm() {
    base::MutexLock l(mu);
    conn = nullptr;
    return interrupted;
  }
  base::Error error() {
    base::MutexLock l(mu);
    return base::Errorf("kamailio: statement interrupted: %w", why);
  }
  bool ended() {
    base::MutexLock l(mu);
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
      base::MutexLock l(mu_);
      if (closed_) co_return;
      closed_ = true;
    }
    // Running statements end first (each within its 2 s); their connections are dropped.
    (void)co_await running_.Wait(base::Context());
    std::vector<std::unique_ptr<Conn>> idle;
    {
      base::MutexLock l(mu_);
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
      base::MutexLock l(mu_);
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
      base::MutexLock l(mu_);
      if (closed_) return ErrDBClosed;  // queued before Close: no new connection for it
    }
    std::unique_ptr<Conn> conn = takeIdle();
    if (!conn) {
      if (call.ended()) return call.error();
      auto opened = driver_->Open(call.opening);
      if (!opened) return call.ended() ? call.error() : opened.error();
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
        base::MutexLock l(mu_);
        if (idle_.empty()) return nullptr;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      if (c->Alive()) return c;
    }
  }

  void giveBack(std::unique_ptr<Conn> c) {
    base::MutexLock l(mu_);
    if (closed_) return;  // closed under the lock: c goes when this returns
    idle_.push_back(std::move(c));
  }

  const std::unique_ptr<Driver> driver_;
  base::BlockingPool threads_{kMaxOpen};
  base::WaitGroup running_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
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

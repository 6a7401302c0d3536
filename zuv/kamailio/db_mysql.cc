// The MySQL and MariaDB driver over MariaDB Connector/C. Options are set one by one (never
// from a DSN), statements are prepared on the server with their parameters bound, local files
// are never sent, and the cleartext password plugin is refused.

#include <mysql.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "zuv/kamailio/driver.h"

namespace zuv::kamailio::driver {
namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
// Every authentication plugin but mysql_clear_password (and the old pre-4.1 hash).
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Connector/C waits for its socket through this hook (connecting, TLS, reads and writes).
// While a connection attempt runs on this thread, the wait also ends at the attempt's
// deadline or abort; otherwise it is the plain wait the library would do.
thread_local Abort* attemptAbort = nullptr;
thread_local Deadline attemptDeadline;

int ioWait(my_socket fd, my_bool isRead, int timeoutMs) {
  short events = isRead ? POLLIN : POLLOUT;
  if (!attemptAbort) {
    pollfd p{.fd = static_cast<int>(fd), .events = events, .revents = 0};
    for (;;) {
      int n = ::poll(&p, 1, timeoutMs);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  Deadline d = attemptDeadline;
  if (timeoutMs >= 0) {
    d = std::min(d, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  }
  return WaitReady(static_cast<int>(fd), events, d, *attemptAbort);
}

// Marks this thread's connection attempt for ioWait while it lives.
struct Attempt {
  Attempt(Abort& a, Deadline d) {
    attemptAbort = &a;
    attemptDeadline = d;
  }
  ~Attempt() { attemptAbort = nullptr; }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
};

// Connector/C connects without blocking and then reports the errno of the connect call, so a
// refused connection shows as EINPROGRESS (115) as often as ECONNREFUSED (111); a connection
// that never answers fails in the handshake read with ETIMEDOUT (110).
DBFailure failureOf(unsigned no, const char* msg) {
  DBFailure f;
  f.mysqlErrno = no;
  std::string_view m = msg ? msg : "";
  if (no == 2002 || no == 2003) {  // CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR
    if (m.find("(111)") != m.npos || m.find("(115)") != m.npos) f.kind = DBFailure::Kind::kRefused;
    if (m.find("(110)") != m.npos) f.kind = DBFailure::Kind::kTimeout;
  }
  if (no == 2013 && (m.find("110") != m.npos || m.find("timeout") != m.npos)) {
    f.kind = DBFailure::Kind::kTimeout;  // CR_SERVER_LOST
  }
  return f;
}

base::Error failure(MYSQL* m) {
  unsigned no = mysql_errno(m);
  const char* msg = mysql_error(m);
  return Failure("mysql: " + std::to_string(no) + ": " + msg, failureOf(no, msg));
}

base::Error failure(MYSQL_STMT* st) {
  unsigned no = mysql_stmt_errno(st);
  const char* msg = mysql_stmt_error(st);
  return Failure("mysql: " + std::to_string(no) + ": " + msg, failureOf(no, msg));
}

class MyConn final : public Conn {
 public:
  explicit MyConn(MYSQL* m) : m_(m), fd_(static_cast<int>(mysql_get_socket(m))) {}
  ~MyConn() override { mysql_close(m_); }

  bool Alive() override { return !broken_ && SocketIdle(fd_.load()); }

  base::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& params,
                           size_t maxRows) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return base::Unexpected(fail(failure(m_)));
    auto r = run(st, sql, params, maxRows);
    mysql_stmt_close(st);
    return r;
  }

  base::Error Ping() override {
    if (mysql_ping(m_) != 0) return fail(failure(m_));
    return {};
  }

  void Interrupt() override { ShutdownSocket(fd_.load()); }
  bool Broken() const override { return broken_; }

 private:
  // Client errors (2000 and up) leave the connection in an unknown state.
  base::Error fail(base::Error err) {
    if (const auto* f = base::As<DBFailure>(err); f && f->mysqlErrno >= 2000) broken_ = true;
    return err;
  }

  base::Result<Rows> run(MYSQL_STMT* st, const std::string& sql,
                         const std::vector<std::string>& params, size_t maxRows) {
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      return base::Unexpected(fail(failure(st)));
    }
    if (mysql_stmt_param_count(st) != params.size()) {
      return base::Unexpected(Failure("mysql: parameter count does not match", {}));
    }
    std::vector<MYSQL_BIND> in(params.size());
    std::vector<unsigned long> inLen(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      std::memset(&in[i], 0, sizeof(MYSQL_BIND));
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(params[i].data());
      in[i].buffer_length = params[i].size();
      inLen[i] = params[i].size();
      in[i].length = &inLen[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(st, in.data()) != 0) {
      return base::Unexpected(fail(failure(st)));
    }
    if (mysql_stmt_execute(st) != 0) return base::Unexpected(fail(failure(st)));

    Rows rows;
    unsigned cols = mysql_stmt_field_count(st);
    if (cols == 0) return rows;
    constexpr size_t kBuf = 256;
    std::vector<MYSQL_BIND> out(cols);
    std::vector<std::string> bufs(cols, std::string(kBuf, '\0'));
    std::vector<unsigned long> lens(cols);
    std::vector<my_bool> nulls(cols), errs(cols);
    for (unsigned j = 0; j < cols; ++j) {
      std::memset(&out[j], 0, sizeof(MYSQL_BIND));
      out[j].buffer_type = MYSQL_TYPE_STRING;
      out[j].buffer = bufs[j].data();
      out[j].buffer_length = kBuf;
      out[j].length = &lens[j];
      out[j].is_null = &nulls[j];
      out[j].error = &errs[j];
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) return base::Unexpected(fail(failure(st)));
    for (;;) {
      if (maxRows != 0 && rows.size() >= maxRows) break;
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return base::Unexpected(fail(failure(st)));
      Row row;
      row.reserve(cols);
      for (unsigned j = 0; j < cols; ++j) {
        if (nulls[j]) {
          row.emplace_back(std::nullopt);
          continue;
        }
        std::string v(lens[j], '\0');
        if (lens[j] <= kBuf) {
          std::memcpy(v.data(), bufs[j].data(), lens[j]);
        } else {  // truncated: read the whole column
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof(b));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = v.data();
          b.buffer_length = v.size();
          if (mysql_stmt_fetch_column(st, &b, j, 0) != 0) {
            return base::Unexpected(fail(failure(st)));
          }
        }
        row.emplace_back(std::move(v));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  MYSQL* const m_;
  const std::atomic<int> fd_;
  bool broken_ = false;
};

class MyDriver final : public Driver {
 public:
  MyDriver(std::string_view password, const model::Kamailio& s, LookupFunc lookup)
      : password_(password),
        host_(s.Host),
        port_(static_cast<unsigned>(s.Port)),
        user_(s.User),
        database_(s.Database),
        tls_(s.TLS),
        lookup_(std::move(lookup)) {}

  // Connector/C's connect resolves the host in a blocking call: the addresses are looked up
  // first (bounded) and each is tried as a literal, the socket waits watching the deadline and
  // the abort through ioWait. A certificate that must be verified is verified against the
  // name, so that name is what the library is given then: it resolves it again, normally
  // from a warm cache, since the bounded lookup has just answered.
  base::Result<std::unique_ptr<Conn>> Open(Abort& abort) override {
    Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    auto addrs = Resolve(host_, deadline, abort, lookup_);
    if (!addrs) return base::Unexpected(addrs.error());
    if (tls_ == model::KamailioTLS::kVerify && !IsIPLiteral(host_)) *addrs = {host_};
    base::Error err;
    for (const auto& addr : *addrs) {
      auto c = connectTo(addr, deadline, abort);
      if (c) return c;
      err = c.error();
      const auto* f = base::As<DBFailure>(err);
      if (!f || f->kind != DBFailure::Kind::kRefused) break;  // only a refusal tries the next
    }
    return base::Unexpected(err);
  }

 private:
  base::Result<std::unique_ptr<Conn>> connectTo(const std::string& addr, Deadline deadline,
                                                Abort& abort) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return base::Unexpected(Failure("mysql: out of memory", {}));
    if (base::Error err = options(m)) {
      mysql_close(m);
      return base::Unexpected(err);
    }
    bool connected;
    {
      Attempt a(abort, deadline);
      connected = mysql_real_connect(m, addr.c_str(), user_.c_str(), password_.c_str(),
                                     database_.c_str(), port_, nullptr, 0) != nullptr;
    }
    if (!connected) {
      base::Error err = failure(m);
      mysql_close(m);
      if (abort.IsSet() || std::chrono::steady_clock::now() >= deadline) {
        DBFailure f;
        f.kind = DBFailure::Kind::kTimeout;
        return base::Unexpected(Failure("mysql: connect timed out", f));
      }
      return base::Unexpected(err);
    }
    // Without certificate verification, Connector/C 3.3 logs in without TLS to a server that
    // offers none, MYSQL_OPT_SSL_ENFORCE or not. Such a connection never runs a statement.
    if (tlsWanted() && !mysql_get_ssl_cipher(m)) {
      mysql_close(m);
      return base::Unexpected(Failure("mysql: the server did not start TLS", {}));
    }
    // The handle keeps a copy of the password for reconnecting, which is off: the pool's copy
    // is the only one left.
    if (m->passwd) explicit_bzero(m->passwd, std::strlen(m->passwd));
    return std::make_unique<MyConn>(m);
  }

  bool tlsWanted() const {
    return tls_ == model::KamailioTLS::kRequire || tls_ == model::KamailioTLS::kVerify;
  }

  base::Error options(MYSQL* m) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the socket
    unsigned timeout = 2;  // whole seconds; the statement's own deadline is the finer bound
    unsigned localInfile = 0;
    my_bool yes = 1, no = 0;
    bool ok = mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
              mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) == 0 &&
              mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout) == 0 &&
              mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout) == 0 &&
              mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile) == 0 &&
              mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth) == 0 &&
              mysql_optionsv(m, MARIADB_OPT_IO_WAIT, ioWait) == 0 &&
              mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0;
    if (ok && tlsWanted()) {
      bool verify = tls_ == model::KamailioTLS::kVerify;
      ok = mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes) == 0 &&
           mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3") == 0 &&
           mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verify ? &yes : &no) == 0 &&
           (!verify || mysql_optionsv(m, MYSQL_OPT_SSL_CA, kSystemRoots) == 0);
    }
    if (!ok) return base::Error::New("mysql config isn't valid");
    return {};
  }

  const Secret password_;
  const std::string host_;
  const unsigned port_;
  const std::string user_, database_;
  const model::KamailioTLS tls_;
  const LookupFunc lookup_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> NewMySQL(std::string_view password, const model::Kamailio& s,
                                               LookupFunc lookup) {
  if (!model::ValidPort(s.Port)) {
    return base::Unexpected(base::Error::New("mysql config isn't valid"));
  }
  libraryInit();
  return std::make_unique<MyDriver>(password, s, std::move(lookup));
}

}  // namespace zuv::kamailio::driver

// The PostgreSQL driver over libpq. Connections are made from keyword arrays (never from a
// connection string, so no value can add options), text parameters are bound, never spliced.

#include <libpq-fe.h>
#include <poll.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <string>

#include "zuv/kamailio/driver.h"

namespace zuv::kamailio::driver {
namespace {

// libpq 15 has no system-roots keyword (its default is a file in the user's home), so
// verify-full is given the system bundle.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// What a failed connection attempt says, as class_ reads it. libpq 15 keeps no SQLSTATE of
// a refused login, so the server's authentication failures are told by their messages.
DBFailure connectFailure(const std::string& msg) {
  DBFailure f;
  if (msg.find("Connection refused") != std::string::npos) {
    f.kind = DBFailure::Kind::kRefused;
  } else if (msg.find("timeout expired") != std::string::npos ||
             msg.find("Connection timed out") != std::string::npos) {
    f.kind = DBFailure::Kind::kTimeout;
  } else if (msg.find("password authentication failed") != std::string::npos ||
             msg.find("authentication failed for user") != std::string::npos) {
    f.sqlstate = "28P01";
  } else if (msg.find("no pg_hba.conf entry") != std::string::npos ||
             msg.find("password is required") != std::string::npos) {
    f.sqlstate = "28000";
  }
  return f;
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c), fd_(PQsocket(c)) {}
  ~PgConn() override { PQfinish(c_); }

  bool Alive() override { return PQstatus(c_) == CONNECTION_OK && SocketIdle(fd_.load()); }

  base::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& params,
                           size_t maxRows) override {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    Rows rows;
    base::Error err = check(r);
    if (!err && PQresultStatus(r) == PGRES_TUPLES_OK) {
      int n = PQntuples(r), cols = PQnfields(r);
      for (int i = 0; i < n && (maxRows == 0 || rows.size() < maxRows); ++i) {
        Row row;
        row.reserve(cols);
        for (int j = 0; j < cols; ++j) {
          if (PQgetisnull(r, i, j)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
          }
        }
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
    if (err) return base::Unexpected(err);
    return rows;
  }

  base::Error Ping() override {
    PGresult* r = PQexec(c_, "");
    base::Error err = check(r);
    PQclear(r);
    return err;
  }

  void Interrupt() override { ShutdownSocket(fd_.load()); }
  bool Broken() const override { return PQstatus(c_) != CONNECTION_OK; }

 private:
  base::Error check(PGresult* r) {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) return {};
    DBFailure f;
    if (const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr) {
      f.sqlstate = code;
    }
    std::string msg = PQerrorMessage(c_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Failure("postgres: " + msg, std::move(f));
  }

  PGconn* const c_;
  const std::atomic<int> fd_;
};

base::Error connectError(PGconn* c) {
  std::string msg = PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Failure("postgres: " + msg, connectFailure(msg));
}

class PgDriver final : public Driver {
 public:
  PgDriver(std::string_view password, const model::Kamailio& s, LookupFunc lookup)
      : password_(password),
        host_(s.Host),
        port_(std::to_string(s.Port)),
        user_(s.User),
        database_(s.Database),
        tls_(s.TLS),
        lookup_(std::move(lookup)) {}

  // libpq's own connect resolves the host and waits in blocking calls that nothing but its
  // time-out ends. So the addresses are looked up first (bounded), handed over as hostaddr
  // (the host name stays the name that TLS verifies), and the attempt runs without blocking,
  // each wait watching the deadline and the abort.
  base::Result<std::unique_ptr<Conn>> Open(Abort& abort) override {
    Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    auto addrs = Resolve(host_, deadline, abort, lookup_);
    if (!addrs) return base::Unexpected(addrs.error());
    // One host entry for each address: libpq tries them in turn.
    std::string hosts, hostaddrs;
    for (const auto& a : *addrs) {
      hosts += (hosts.empty() ? "" : ",") + host_;
      hostaddrs += (hostaddrs.empty() ? "" : ",") + a;
    }
    std::vector<const char*> k, v;
    auto set = [&](const char* key, const char* value) {
      k.push_back(key);
      v.push_back(value);
    };
    set("host", hosts.c_str());
    set("hostaddr", hostaddrs.c_str());
    set("port", port_.c_str());
    set("user", user_.c_str());
    set("password", password_.c_str());
    set("dbname", database_.c_str());
    set("gssencmode", "disable");  // no second attempt of another kind
    set("client_encoding", "UTF8");
    switch (tls_) {
      case model::KamailioTLS::kVerify:
        set("sslmode", "verify-full");
        set("sslrootcert", kSystemRoots);
        set("ssl_min_protocol_version", "TLSv1.2");
        break;
      case model::KamailioTLS::kRequire:
        set("sslmode", "require");
        set("ssl_min_protocol_version", "TLSv1.2");
        break;
      default:
        set("sslmode", "disable");
        break;
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    // expand_dbname 0: the database name is only a name, never a connection string.
    PGconn* c = PQconnectStartParams(k.data(), v.data(), 0);
    if (!c) return base::Unexpected(Failure("postgres: out of memory", {}));
    PostgresPollingStatusType st =
        PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        base::Error err = connectError(c);
        PQfinish(c);
        return base::Unexpected(err);
      }
      // The socket can change from one address to the next: asked for at each step.
      int n =
          WaitReady(PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, abort);
      if (n <= 0) {
        PQfinish(c);
        DBFailure f;
        if (n == 0) f.kind = DBFailure::Kind::kTimeout;
        return base::Unexpected(
            Failure(n == 0 ? "postgres: timeout expired" : "postgres: poll failed", f));
      }
      st = PQconnectPoll(c);
    }
    // The connection keeps its own copy of the password, which it never needs again (no
    // reset, and cancels need none): the pool's copy is the only one left.
    if (char* p = PQpass(c)) explicit_bzero(p, std::strlen(p));
    return std::make_unique<PgConn>(c);
  }

 private:
  const Secret password_;
  const std::string host_, port_, user_, database_;
  const model::KamailioTLS tls_;
  const LookupFunc lookup_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> NewPostgres(std::string_view password,
                                                  const model::Kamailio& s, LookupFunc lookup) {
  if (!model::ValidPort(s.Port)) {
    return base::Unexpected(base::Error::New("postgres config isn't valid"));
  }
  return std::make_unique<PgDriver>(password, s, std::move(lookup));
}

}  // namespace zuv::kamailio::driver

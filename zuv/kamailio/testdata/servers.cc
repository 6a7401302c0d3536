/*
 * Runs real PostgreSQL and MariaDB servers for tests, each in its own temporary directory and on a
 * loopback port. The first call to Postgres() or MariaDB() initialises a data directory, starts
 * the server and seeds a database with a login that may only read it. Setup errors travel as
 * strings, empty meaning success, and end up in failure_. Child processes are forked on one
 * long-lived thread, so that they die with the test program and not with a passing thread.
 * StopAll, run after the last test, stops the servers and deletes their directories.
 */
#include "zuv/kamailio/testdata/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/sync.h"

namespace zuv::kamailio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Superuser of the PostgreSQL cluster, created by initdb and used by PgServer::execIn. MariaDB is
// administered as root over its socket instead.
constexpr const char* kAdminUser = "zuv_admin";
constexpr const char* kAdminPassword = "admin secret";

// A file that can't be opened reads as an empty string, so error messages built from logs still
// work.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string tail(const std::string& s, size_t n = 2000) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reports. Returns
// 0 if either call fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The user a server runs as: its package's service user when we are root, else ourselves.
struct RunAs {
  // While this is false the child keeps our own ids, and uid and gid below mean nothing.
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // Non-empty when no suitable user exists; firstStart then gives up with this text.
  std::string failure;
};

// The PostgreSQL tools refuse to run as root, so a root test run has to switch to the package's
// user. Any other caller gets the default RunAs, which changes nothing.
RunAs runAs(const char* serviceUser) {
  RunAs r;
  if (::geteuid() != 0) return r;
  passwd* pw = ::getpwnam(serviceUser);
  if (!pw) {
    r.failure = std::string("running as root, and the user ") + serviceUser +
                " of the server's package does not exist (scripts/install-deps installs it)";
    return r;
  }
  r.change = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

// A thread that lives as long as the process and forks every child: a child's parent-death
// signal follows the thread that forked it, and tests call Restart from passing io threads.
class Spawner {
 public:
  // The object is never deleted, so the detached thread's pointer to it stays valid while the
  // process exits.
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  // Hands fn to the thread and blocks until it has run there. Waiting releases mu_, which lets the
  // thread take the job; pid_ and done_ are set under the same lock before the caller wakes.
  pid_t Run(std::function<pid_t()> fn) {
    base::MutexLock l(mu_);
    job_ = std::move(fn);
    done_ = false;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return done_; });
    return pid_;
  }

 private:
  Spawner() {
    std::thread([this] {
      base::MutexLock l(mu_);
      for (;;) {
        cv_.Wait(l, [&]() REQUIRES(mu_) { return job_ != nullptr; });
        pid_ = job_();
        // Clearing the job sends the thread back to waiting; otherwise the loop would fork the
        // same command again.
        job_ = nullptr;
        done_ = true;
        cv_.NotifyAll();
      }
    }).detach();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::function<pid_t()> job_ GUARDED_BY(mu_);
  pid_t pid_ GUARDED_BY(mu_) = -1;
  bool done_ GUARDED_BY(mu_) = false;
};

pid_t forkExec(const std::vector<std::string>& argv, const RunAs& as, const std::string& out);

// Starts argv with its output appended to out, as the given user; the child dies with us.
pid_t spawn(const std::vector<std::string>& argv, const RunAs& as, const std::string& out) {
  // The lambda may capture by reference because Run doesn't return before the job is done.
  return Spawner::Get().Run([&] { return forkExec(argv, as, out); });
}

pid_t forkExec(const std::vector<std::string>& argv, const RunAs& as, const std::string& out) {
  // The argument array is built before the fork. In a process with several threads the child must
  // not allocate, since another thread may have held the heap lock at that moment. The pointers
  // refer into argv, and execv wants a null pointer at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent leaves here, with -1 if the fork failed. Everything below runs in the child and
  // must end in execv or _exit.
  if (pid != 0) return pid;
  // Opened before the user changes, so the log is created with our own rights. O_APPEND keeps the
  // output of earlier runs when a server is restarted.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  if (as.change) {
    // Groups go first, because after setuid the process no longer has the right to change them.
    // The parent-death signal is set after this step, since Linux clears it when the effective ids
    // change.
    if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) _exit(126);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::execv(args[0], args.data());
  // Reached only if execv failed. _exit skips the exit handlers and stream flushing inherited from
  // the test program.
  _exit(127);
}

// Waits for pid; its exit status, or -1 after the time-out (the process is then killed).
int waitFor(pid_t pid, std::chrono::seconds timeout) {
  // Polls every 20 ms, so the time-out can be enforced without signals. A child ended by a signal
  // gives 128 plus its number, for example 137 for SIGKILL. A pid that is not our child, or was
  // already reaped, gives -1.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Runs a command to its end, for at most 120 seconds. Returns an empty string on success, else the
// status and the end of the output file.
std::string run(const std::vector<std::string>& argv, const RunAs& as, const std::string& out) {
  int rc = waitFor(spawn(argv, as, out), std::chrono::seconds(120));
  if (rc == 0) return "";
  return argv[0] + " failed (status " + std::to_string(rc) + "):\n" + tail(readFile(out));
}

std::string tempDir(const char* prefix, const RunAs& as) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return "";
  // The directory is made by us with access for its owner only, so the server's user must own it
  // to get in.
  if (as.change && ::chown(tmpl.c_str(), as.uid, as.gid) != 0) return "";
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

// waitpid gives 0 only while the child is still running. If it has exited, this call also reaps
// it, and later calls get an error, which counts as not alive too.
bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// ---- PostgreSQL

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";

class PgServer final : public Server {
 public:
  // A constructor can't return the error text, so it is kept in failure_.
  PgServer() { failure_ = firstStart(); }

  std::string Exec(const std::vector<std::string>& sql) override { return execIn(kDatabase, sql); }

 private:
  std::string execIn(const char* db, const std::vector<std::string>& sql) {
    std::string port = std::to_string(port_);
    const char* k[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* v[] = {"127.0.0.1", port.c_str(), kAdminUser, kAdminPassword,
                       db,          "disable",    nullptr};
    PGconn* c = PQconnectdbParams(k, v, 0);
    std::string err;
    // A failed connection still yields an object that holds the message and must be released with
    // PQfinish. The loop below is then skipped, because err is set.
    if (PQstatus(c) != CONNECTION_OK) err = PQerrorMessage(c);
    for (size_t i = 0; err.empty() && i < sql.size(); ++i) {
      // Each statement is sent by itself. In one combined string they would share an implicit
      // transaction, in which CREATE DATABASE is not allowed.
      PGresult* r = PQexec(c, sql[i].c_str());
      auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = sql[i] + ": " + PQerrorMessage(c);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  std::string firstStart() {
    RunAs as = runAs("postgres");
    if (!as.failure.empty()) return as.failure;
    as_ = as;
    if (!fs::exists(std::string(kPgBin) + "initdb")) {
      return "PostgreSQL 15 is not installed (scripts/install-deps installs postgresql)";
    }
    dir_ = tempDir("zuv-postgres-", as);
    if (dir_.empty()) return "no temporary directory for PostgreSQL";
    logPath_ = dir_ + "/server.log";
    std::string pw = dir_ + "/pw";
    {
      // The inner block closes the file, so the password is on disk before initdb reads it.
      std::ofstream f(pw);
      f << kAdminPassword << "\n";
    }
    if (as.change && ::chown(pw.c_str(), as.uid, as.gid) != 0) return "chown " + pw;
    if (auto e = run({std::string(kPgBin) + "initdb", "-D", dir_ + "/data", "-U", kAdminUser,
                      "--pwfile=" + pw, "--auth-host=scram-sha-256", "--auth-local=trust", "-E",
                      "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                     as, dir_ + "/initdb.log");
        !e.empty()) {
      return e;
    }
    port_ = freePort();
    {
      // Appended after the settings initdb wrote, because PostgreSQL uses the last value given for
      // a name. log_statement = 'all' puts the text of each statement in the file that Log()
      // returns; the sync settings trade durability for speed.
      std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
      conf << "listen_addresses = '127.0.0.1'\nport = " << port_ << "\nunix_socket_directories = '"
           << dir_ << "'\n"
           << "log_statement = 'all'\nfsync = off\nsynchronous_commit = off\n"
           << "full_page_writes = off\nmax_connections = 30\nshared_buffers = 16MB\n";
    }
    stopSignal_ = SIGINT;  // fast shutdown
    if (auto e = start(); !e.empty()) return e;
    // Goes through the built-in postgres database, since kDatabase doesn't exist yet. The role is
    // created here because the grants below refer to it.
    if (auto e = execIn("postgres", {std::string("CREATE ROLE ") + kUser + " LOGIN PASSWORD '" +
                                         kPassword + "'",
                                     std::string("CREATE DATABASE ") + kDatabase});
        !e.empty()) {
      return "seeding PostgreSQL: " + e;
    }
    // The GRANT covers only tables that exist when it runs. The default privileges extend it to
    // tables the admin creates later through Exec.
    if (auto e = Exec({
            "CREATE TABLE subscriber (id serial PRIMARY KEY, username varchar(64) NOT NULL, "
            "domain varchar(190) NOT NULL DEFAULT '', password varchar(64) NOT NULL DEFAULT '', "
            "ha1 varchar(128) NOT NULL DEFAULT '')",
            "CREATE TABLE domain (id serial PRIMARY KEY, domain varchar(190) NOT NULL)",
            std::string("GRANT SELECT ON ALL TABLES IN SCHEMA public TO ") + kUser,
            std::string("ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO ") +
                kUser,
        });
        !e.empty()) {
      return "seeding PostgreSQL: " + e;
    }
    return "";
  }

  std::string start() override {
    // Reuses the directory and port chosen by firstStart, so Restart brings back the same data at
    // the same address.
    pid_ = spawn({std::string(kPgBin) + "postgres", "-D", dir_ + "/data"}, as_, logPath_);
    std::string port = std::to_string(port_);
    const char* k[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* v[] = {"127.0.0.1", port.c_str(), "postgres", "2", nullptr};
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      // Checked before each ping, so a server that dies at start is reported at once with its log,
      // not after 60 seconds.
      if (!alive(pid_)) return "PostgreSQL exited at start:\n" + tail(readFile(logPath_));
      if (PQpingParams(k, v, 0) == PQPING_OK) return "";
      std::this_thread::sleep_for(50ms);
    }
    return "PostgreSQL did not accept connections within 60 s:\n" + tail(readFile(logPath_));
  }

  RunAs as_;
};

// ---- MariaDB

class MyServer final : public Server {
 public:
  MyServer() { failure_ = firstStart(); }

  std::string Exec(const std::vector<std::string>& sql) override { return execIn(kDatabase, sql); }

 private:
  std::string execIn(const char* db, const std::vector<std::string>& sql) {
    MYSQL* m = mysql_init(nullptr);
    std::string sock = dir_ + "/sock", err;
    // Connects over the Unix socket as root with an empty password. This works for any system user
    // because the install step chose normal password authentication for root.
    if (!mysql_real_connect(m, nullptr, "root", "", db, 0, sock.c_str(), 0)) {
      err = mysql_error(m);
    }
    for (size_t i = 0; err.empty() && i < sql.size(); ++i) {
      if (mysql_query(m, sql[i].c_str()) != 0) {
        err = sql[i] + ": " + mysql_error(m);
      } else if (MYSQL_RES* r = mysql_store_result(m)) {
        mysql_free_result(r);
      }
    }
    mysql_close(m);
    return err;
  }

  std::string firstStart() {
    RunAs as = runAs("mysql");
    if (!as.failure.empty()) return as.failure;
    as_ = as;
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) {
      return "MariaDB is not installed (scripts/install-deps installs mariadb-server)";
    }
    dir_ = tempDir("zuv-mariadb-", as);
    if (dir_.empty()) return "no temporary directory for MariaDB";
    logPath_ = dir_ + "/general.log";
    if (auto e = run(
            {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + dir_ + "/data",
             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"},
            as, dir_ + "/install.log");
        !e.empty()) {
      return e;
    }
    port_ = freePort();
    if (auto e = start(); !e.empty()) return e;
    // Uses the mysql system database because kDatabase is only now being created. The grant on the
    // whole database also covers tables added later, so no default privileges are needed.
    if (auto e = execIn(
            "mysql",
            {std::string("CREATE DATABASE ") + kDatabase,
             std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "'",
             std::string("GRANT SELECT ON ") + kDatabase + ".* TO '" + kUser + "'@'%'"});
        !e.empty()) {
      return "seeding MariaDB: " + e;
    }
    if (auto e = Exec({
            "CREATE TABLE subscriber (id int AUTO_INCREMENT PRIMARY KEY, username varchar(64) "
            "NOT NULL, domain varchar(190) NOT NULL DEFAULT '', password varchar(64) NOT NULL "
            "DEFAULT '', ha1 varchar(128) NOT NULL DEFAULT '')",
            "CREATE TABLE domain (id int AUTO_INCREMENT PRIMARY KEY, domain varchar(190) NOT "
            "NULL)",
        });
        !e.empty()) {
      return "seeding MariaDB: " + e;
    }
    return "";
  }

  std::string start() override {
    // MariaDB accepts --no-defaults only as the first option. The general log, which records
    // statements, is what Log() returns; start failures are described in error.log, which the
    // messages below quote.
    pid_ = spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data",
                  "--socket=" + dir_ + "/sock", "--port=" + std::to_string(port_),
                  "--bind-address=127.0.0.1", "--pid-file=" + dir_ + "/pid", "--general-log=1",
                  "--general-log-file=" + logPath_, "--log-error=" + dir_ + "/error.log",
                  "--skip-log-bin", "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
                  "--innodb-log-file-size=8M", "--max-connections=50"},
                 as_, dir_ + "/stdout.log");
    std::string sock = dir_ + "/sock";
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (!alive(pid_)) return "MariaDB exited at start:\n" + tail(readFile(dir_ + "/error.log"));
      MYSQL* m = mysql_init(nullptr);
      bool ok = mysql_real_connect(m, nullptr, "root", "", nullptr, 0, sock.c_str(), 0);
      mysql_close(m);
      if (ok) return "";
      std::this_thread::sleep_for(50ms);
    }
    return "MariaDB did not accept connections within 60 s:\n" +
           tail(readFile(dir_ + "/error.log"));
  }

  RunAs as_;
};

PgServer* pg = nullptr;
MyServer* my = nullptr;

// Stops whatever servers the test program started, once its tests are done.
class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { StopAll(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object.
[[maybe_unused]] const auto* stopAtEnd = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

}  // namespace

// Reads the file anew on each call, so a test can compare the log before and after an action.
std::string Server::Log() const { return readFile(logPath_); }

// Does nothing if no server runs. waitFor kills a server that hasn't ended after 30 seconds, and
// resetting pid_ keeps a second Stop from signalling a pid the system may have reused.
void Server::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, stopSignal_);
  waitFor(pid_, std::chrono::seconds(30));
  pid_ = -1;
}

std::string Server::Restart() {
  Stop();
  return start();
}

// Starts the server on first use and returns the same object afterwards, even if its start failed;
// only StopAll makes room for a new one.
Server& MariaDB() {
  if (!my) my = new MyServer();
  return *my;
}

Server& Postgres() {
  if (!pg) pg = new PgServer();
  return *pg;
}

// Each server is stopped before its directory is removed, so it isn't still writing there. Removal
// errors land in ec and are ignored. The pointers are cleared at the end, so a later call can
// start new servers.
void StopAll() {
  std::error_code ec;
  for (Server* s : std::initializer_list<Server*>{my, pg}) {
    if (!s) continue;
    s->Stop();
    if (!s->Dir().empty()) fs::remove_all(s->Dir(), ec);
    delete s;
  }
  my = nullptr;
  pg = nullptr;
}

}  // namespace zuv::kamailio::testing

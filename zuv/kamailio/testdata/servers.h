#pragma once

// Real MariaDB and PostgreSQL servers for the tests, each in a temporary directory on a free
// loopback port, started once per test process on first use and stopped when its tests end
// (linking this fixture registers the stop with GoogleTest). Run as root (as CI may),
// each server runs as the service user its package creates (mysql, postgres); otherwise as the
// test's own user. Each server logs every statement it receives.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zuv::kamailio::testing {

class Server {
 public:
  virtual ~Server() = default;
  // Empty once running; else why it could not start.
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // The seeded database, its user and password.
  static constexpr const char* kDatabase = "kamailio";
  static constexpr const char* kUser = "kam";
  static constexpr const char* kPassword = "kam secret";

  // Runs statements as the administrator in the seeded database; the first failure's text.
  virtual std::string Exec(const std::vector<std::string>& sql) = 0;
  // The statement log as written so far.
  std::string Log() const;
  // Stops the server and starts it again on the same port and data; the failure, if any.
  std::string Restart();
  void Stop();

 protected:
  virtual std::string start() = 0;
  std::string dir_;
  std::string logPath_;
  std::string failure_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stopSignal_ = 15;
};

// The shared instances; started on first use.
Server& MariaDB();
Server& Postgres();
// Stops both and removes their directories (at the end of the test process).
void StopAll();

}  // namespace zuv::kamailio::testing

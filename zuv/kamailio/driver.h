#pragma once

// The driver side of the pools: one connection of a client library, used by one pool thread at
// a time, and what opens connections. Only the pool (db.cc) and the two drivers include this.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zuv/kamailio/kamailio.h"

namespace zuv::kamailio::driver {

class Conn {
 public:
  virtual ~Conn() = default;
  // False when the server has closed the connection or sent something unasked while it was
  // idle (a server that shut down); checked before a statement is sent.
  virtual bool Alive() = 0;
  virtual base::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& params,
                                   size_t maxRows) = 0;
  virtual base::Error Ping() = 0;
  // From another thread while Query or Ping runs: shuts the socket down so that the running
  // call returns at once. Never blocks.
  virtual void Interrupt() = 0;
  // The connection is unusable after the last failure.
  virtual bool Broken() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Connects (blocking, at most the 2 s connect time-out).
  virtual base::Result<std::unique_ptr<Conn>> Open() = 0;
};

// A failure with the driver's detail for class_.
base::Error Failure(std::string text, DBFailure f);

// The pool over a driver.
std::shared_ptr<DB> NewPool(std::unique_ptr<Driver> d);

// The drivers; both validate the settings without connecting.
base::Result<std::unique_ptr<Driver>> NewPostgres(std::string_view password,
                                                  const model::Kamailio& s);
base::Result<std::unique_ptr<Driver>> NewMySQL(std::string_view password, const model::Kamailio& s);

// True when the idle socket fd has nothing to read and is not closed.
bool SocketIdle(int fd);
// shutdown(fd, SHUT_RDWR), ignoring errors.
void ShutdownSocket(int fd);

// A text that is overwritten with zeros when destroyed: the database password.
class Secret {
 public:
  explicit Secret(std::string_view s) : s_(s) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  const char* c_str() const { return s_.c_str(); }

 private:
  std::string s_;
};

}  // namespace zuv::kamailio::driver

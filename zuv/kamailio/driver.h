#pragma once

// The driver side of the pools: one connection of a client library, used by one pool thread at
// a time, and what opens connections. Only the pool (db.cc) and the two drivers include this.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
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

// What ends a connection attempt from another thread: the end of the caller's context. Set
// once; a descriptor that polls readable once set lets the attempt's waits see it.
class Abort {
 public:
  Abort() = default;
  ~Abort();
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;
  void Set();
  bool IsSet() const;
  // Readable once Set; -1 when none could be made (then the waits see the deadline only).
  int Fd();

 private:
  mutable base::Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is ready for events (POLLIN, POLLOUT), the attempt is aborted or the
// deadline passes: above 0 ready, 0 aborted or too late, below 0 failed.
int WaitReady(int fd, short events, Deadline deadline, Abort& abort);

// A name lookup: 0 and the host's addresses as IP literals, or a getaddrinfo error code.
using LookupFunc = std::function<int(const std::string& host, std::vector<std::string>* addrs)>;
// The system resolver (getaddrinfo, TCP addresses).
int SystemLookup(const std::string& host, std::vector<std::string>* addrs);

// The addresses to connect to: an IP literal as itself; a name through lookup, which runs on
// a thread of its own, so that the abort or the deadline ends the wait however long the
// resolver takes (a lookup still running then finishes unobserved). Errors: a time-out
// (DBFailure kTimeout), or the lookup's failure.
base::Result<std::vector<std::string>> Resolve(const std::string& host, Deadline deadline,
                                               Abort& abort, const LookupFunc& lookup);
bool IsIPLiteral(const std::string& host);

class Driver {
 public:
  virtual ~Driver() = default;
  // Connects within the 2 s connect time-out, the name lookup included; returns early, with a
  // time-out, once abort is set.
  virtual base::Result<std::unique_ptr<Conn>> Open(Abort& abort) = 0;
};

// The connect time-out of one attempt: name lookup, connection, TLS and login.
inline constexpr std::chrono::seconds kConnectTimeout{2};

// A failure with the driver's detail for class_.
base::Error Failure(std::string text, DBFailure f);

// The pool over a driver.
std::shared_ptr<DB> NewPool(std::unique_ptr<Driver> d);

// The drivers; both validate the settings without connecting. lookup resolves host names
// (tests give their own).
base::Result<std::unique_ptr<Driver>> NewPostgres(std::string_view password,
                                                  const model::Kamailio& s,
                                                  LookupFunc lookup = SystemLookup);
base::Result<std::unique_ptr<Driver>> NewMySQL(std::string_view password, const model::Kamailio& s,
                                               LookupFunc lookup = SystemLookup);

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

#pragma once

// A small HTTP/1.1 server of the API tests: serves an api::Handler on a loopback port, with
// its own io thread. It answers "Expect: 100-continue", hands on bodies of up to
// kMaxServedBody bytes (marking longer ones), writes HEAD answers without their body, and
// bounds each answer's write by 30 s unless the handler moved the deadline (the last one
// set is kept for the tests to read).

#include <atomic>
#include <chrono>
#include <memory>

#include "zuv/api/http.h"

namespace zuv::api::testing {

class Server {
 public:
  static std::unique_ptr<Server> Start(Handler h);
  virtual ~Server() = default;
  virtual int Port() const = 0;
  // The write deadline of the latest answer.
  virtual std::chrono::nanoseconds LastWriteDeadline() const = 0;
};

}  // namespace zuv::api::testing

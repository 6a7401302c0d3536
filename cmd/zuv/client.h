#pragma once

// The command line's client of the admin API: one JSON request at a time, every answer outside
// 2xx an error naming the request and carrying the API's own message.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"

namespace zuv::cmd {

// An answer outside 200 to 299 (base::As<StatusError>).
struct StatusError {
  std::string method;
  std::string path;    // as the command built it, without the base
  std::string status;  // "404 Not Found"
  int code = 0;
  std::string message;  // the error member of the API's answer, or empty
};

// The most of an answer body that is read.
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

struct AnswerBody {
  std::string body;
  bool truncated = false;  // longer than kMaxAnswerBytes: body holds the first part
};

class Client {
 public:
  std::string base;    // less one trailing slash
  std::string key;     // may be empty
  std::string scheme;  // empty: Bearer

  // A copy whose exchanges are bounded by d instead of 30 s.
  Client withTimeout(std::chrono::milliseconds d) const;

  // Sends one request (body: JSON text, or none) and gives the answer body of a 2xx answer.
  // The path begins with "/api/v1/" and holds its escaped segments and query.
  [[nodiscard]] base::Result<AnswerBody> do_(base::Context ctx, std::string_view method,
                                         std::string_view path,
                                         const std::optional<std::string>& body) const;
  // do_, then the body must be JSON ("decode response: ...").
  [[nodiscard]] base::Result<std::string> call(base::Context ctx, std::string_view method,
                                               std::string_view path,
                                               const std::optional<std::string>& body) const;

  // Every binding of every page, as the JSON texts of the items; none at all when no page held
  // one.
  [[nodiscard]] base::Result<std::optional<std::vector<std::string>>> listBindings(
      base::Context ctx) const;

  // Bounds each exchange: connection, request, answer headers and body.
  std::chrono::milliseconds timeout{30000};
};

Client newClient(std::string base, std::string key);

// An answer body's JSON, checked: "<method> <path>: decode response: <cause>".
[[nodiscard]] base::Error checkJSON(std::string_view method, std::string_view path,
                                    std::string_view body);

}  // namespace zuv::cmd

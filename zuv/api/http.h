#pragma once

// The HTTP shape the admin API is written against: a request as the server read it, the
// answer a handler fills, and the handler itself. The admin HTTP server turns its wire
// requests into these (Beast stays inside the server), runs the handler and writes the answer.
//
//   api::Handler h = server->Handler();
//   api::Request req{.Method = "GET", .Target = "/api/v1/tenant", .Headers = {...}};
//   api::Response resp;
//   co_await h(req, resp);        // resp.Status, resp.Headers, resp.Body

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"

namespace zuv::api {

struct Header {
  std::string Name;
  std::string Value;
};

// The most a handler may ask ReadBody for: the largest body limit of the API (16 MiB) and the
// one byte past it that tells a longer body.
inline constexpr size_t kMaxServedBody = (16 << 20) + 1;

struct Request;
// Reads at most max bytes of the request's body into Body (BodyTruncated when there was more);
// false when the body could not be read (the client left or was too slow): the server then
// closes the connection without an answer.
using BodyReader = std::function<boost::asio::awaitable<bool>(Request&, size_t max)>;

struct Request {
  base::Context Ctx;
  std::string Method;
  // The request target as sent: the escaped path, then "?" and the query when there is one.
  std::string Target;
  std::vector<Header> Headers;
  // The body, once ReadBody has read it (or as a test built the request).
  std::string Body;
  bool BodyTruncated = false;

  // The server reads no body until the handler asks for it, so that a request answered on its
  // header (an unknown path, a missing credential) costs nothing of its body. Without a reader
  // (a request built whole) Body is what was given.
  BodyReader Reader;
  // Reads the body, at most limit + 1 bytes of it (a negative limit counts as 0; the most is
  // kMaxServedBody), so that a body over the limit shows as longer than it. The reader reads
  // once; later calls give its first result.
  boost::asio::awaitable<bool> ReadBody(int64_t limit);

  // Set by the router: the matched pattern ("GET /api/v1/apps") and the decoded path values.
  std::string Pattern;
  std::map<std::string, std::string, std::less<>> PathValues;

  // The first value of the header (any case of its name); empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // Whether a header of that name is present.
  bool HasHeader(std::string_view name) const;
  // The escaped path (the target without its query).
  std::string_view EscapedPath() const;
  // The first value of the query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  // The path value of the segment named in braces in the pattern; empty when none.
  std::string_view PathValue(std::string_view name) const;
};

// The answer a handler writes. Status 0 means nothing was written (the server answers 200
// with an empty body, as a handler that wrote nothing does over HTTP).
struct Response {
  int Status = 0;
  std::vector<Header> Headers;
  std::string Body;

  // Replaces every header of that name (any case) by one with the value.
  void SetHeader(std::string_view name, std::string value);
  // The first value of the header (any case); empty when absent.
  std::string_view HeaderValue(std::string_view name) const;

  // Moves the deadline for writing this answer to d from now. The server sets the hook
  // (its writes are bounded by 30 s unless moved); without a hook this does nothing.
  std::function<void(std::chrono::nanoseconds)> MoveWriteDeadline;
  void SetWriteDeadline(std::chrono::nanoseconds d) const {
    if (MoveWriteDeadline) MoveWriteDeadline(d);
  }
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// True when a and b are equal regardless of ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zuv::api

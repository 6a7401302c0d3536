#pragma once

// A method-and-path request router. Patterns are "METHOD /path" or a bare "/path" (any
// method); a path segment written "{name}" matches one non-empty segment, whose decoded text
// the handler reads with Request::PathValue. The path "/" alone matches every path. The
// escaped path is split on "/" and each segment is decoded on its own, so "%2F" stays inside
// one value. A GET pattern also serves HEAD. Among the patterns whose path matches, one
// that names the request's method wins over a bare one; more literal segments win over
// fewer.

#include <string>
#include <vector>

#include "zuv/api/http.h"

namespace zuv::api {

class Router {
 public:
  // Registers the pattern; a malformed pattern is a programmer error.
  void Handle(std::string_view pattern, Handler h);
  // Routes the request: sets its Pattern and PathValues and runs the handler. A path that
  // nothing matches, or that does not decode, is answered 404 with an empty body.
  boost::asio::awaitable<void> Serve(Request& req, Response& resp) const;

 private:
  struct Entry {
    std::string pattern;
    std::string method;  // empty: any
    bool catchAll = false;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// The decoded segments of an escaped path ("/a/b%2Fc" gives "a", "b/c"); nullopt when the
// path does not begin with "/" or holds a bad escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view escaped);

}  // namespace zuv::api

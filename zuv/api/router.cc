/*
 * Implements the request and response helpers and sends each request to the handler of its
 * best-matching pattern. Handle breaks a pattern into a method and path segments once; Serve
 * splits the request path in the same way, scores the patterns that fit, and falls back to a
 * catch-all or a 404. Handle must not run while a request is being served, since the running
 * handler lives in entries_, whose elements may move as it grows.
 */
#include "zuv/api/router.h"

#include <algorithm>

#include "base/async/panic.h"
#include "base/encoding/url.h"

namespace zuv::api {

// Folds A to Z alone; other bytes, including those of UTF-8 text, must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& h : Headers) {
    // The view points into Headers, so it must not be kept past a change to them.
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualFold(h.Name, name)) return true;
  }
  return false;
}

std::string_view Request::EscapedPath() const {
  std::string_view t = Target;
  return t.substr(0, t.find('?'));
}

std::string Request::Query(std::string_view name) const {
  std::string_view t = Target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    // A bare key ends the search with an empty value: for "a&a=1" the result is empty, not 1.
    if (eq == std::string_view::npos) return {};
    // A pair whose value does not decode is skipped, as if it were not there.
    auto value = base::QueryUnescape(pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

boost::asio::awaitable<bool> Request::ReadBody(int64_t limit) {
  if (!Reader) co_return true;
  // The extra byte is what shows a body as over the limit: limit 10 asks for 11 bytes, and a
  // negative limit asks for 1, as 0 does.
  size_t max = limit < 0 ? 1 : std::min(static_cast<size_t>(limit) + 1, kMaxServedBody);
  co_return co_await Reader(*this, max);
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string_view{} : std::string_view(it->second);
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(Headers, [&](const Header& h) { return EqualFold(h.Name, name); });
  Headers.push_back({std::string(name), std::move(value)});
}

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

std::optional<std::vector<std::string>> SplitPath(std::string_view escaped) {
  if (escaped.empty() || escaped[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = escaped.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    // Decoding comes after the split, so an escaped slash cannot create a segment. A trailing
    // slash gives a final empty segment: "/a/" becomes "a" and "".
    auto seg = base::PathUnescape(rest.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

void Router::Handle(std::string_view pattern, Handler h) {
  Entry e;
  e.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    e.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path.empty() || path[0] != '/') base::Panic("api: bad route pattern " + e.pattern);
  // A catch-all keeps no segments and is left out of the scoring in Serve.
  if (path == "/") {
    e.catchAll = true;
  } else {
    std::string_view rest = path.substr(1);
    while (true) {
      size_t slash = rest.find('/');
      e.segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
}

namespace {

bool isWildcard(const std::string& seg) {
  // More than two characters are needed, so "{}" is matched literally.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

boost::asio::awaitable<void> Router::Serve(Request& req, Response& resp) const {
  auto segments = SplitPath(req.EscapedPath());
  const Entry* best = nullptr;
  int bestScore = -1;
  if (segments) {
    for (const auto& e : entries_) {
      if (e.catchAll) continue;
      if (e.segments.size() != segments->size()) continue;
      int literals = 0;
      bool match = true;
      for (size_t i = 0; i < e.segments.size() && match; ++i) {
        if (isWildcard(e.segments[i])) {
          match = !(*segments)[i].empty();
        } else {
          match = e.segments[i] == (*segments)[i];
          ++literals;
        }
      }
      if (!match) continue;
      bool methodMatch =
          e.method.empty() || e.method == req.Method || (e.method == "GET" && req.Method == "HEAD");
      if (!methodMatch) continue;
      // A named method beats a bare path of the same shape; literals beat wildcards.
      int score = literals * 2 + (e.method.empty() ? 0 : 1);
      // Literals weigh double, so the method only breaks ties: for GET /a/b, the bare "/a/b"
      // scores 4 and beats "GET /a/{id}" with 3, while "GET /a/b" scores 5. On equal scores the
      // earlier registration stays.
      if (score > bestScore) {
        best = &e;
        bestScore = score;
      }
    }
  }
  if (!best) {
    for (const auto& e : entries_) {
      // Catch-alls are taken in registration order, and a named method must match exactly: unlike
      // above, GET does not serve HEAD here.
      if (e.catchAll && (e.method.empty() || e.method == req.Method)) {
        best = &e;
        break;
      }
    }
  }
  if (!best) {
    resp.Status = 404;
    co_return;
  }
  req.Pattern = best->pattern;
  req.PathValues.clear();
  if (!best->catchAll) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const auto& seg = best->segments[i];
      // A segment pattern can only have won if the path decoded into the same number of segments,
      // so segments is set and i is in range.
      if (isWildcard(seg)) req.PathValues[seg.substr(1, seg.size() - 2)] = (*segments)[i];
    }
  }
  co_await best->handler(req, resp);
}

}  // namespace zuv::api

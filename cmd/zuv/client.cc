/*
 * Sends requests to the admin API, blocking the caller until each one is answered or fails. do_
 * builds the request and sorts the answers by status, call adds the demand for a complete JSON
 * body, and listBindings repeats call until the pages end. Each exchange has its own HTTP client
 * and event loop, so calls share no connection. Failures name method and path, and a StatusError
 * detail tells an answer outside 2xx from an exchange that failed.
 */
#include "cmd/zuv/client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/async/spawn.h"
#include "base/encoding/url.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/parse.h"

namespace zuv::cmd {

namespace {

// Runs one exchange to its end on a private io_context.
base::Result<base::http::Response> exchange(base::Context ctx, std::chrono::milliseconds timeout,
                                            base::http::Request req) {
  auto hc = base::http::NewClient(
      {.Protocols = "http,https", .Timeout = timeout, .MaxBodyBytes = kMaxAnswerBytes});
  if (!hc) return base::Unexpected(hc.error());
  boost::asio::io_context io;
  std::optional<base::Result<base::http::Response>> got;
  // The lambda captures nothing because it is a temporary, gone before the coroutine ends. ctx and
  // req live in the coroutine's frame; the client and got are references that stay valid because
  // io.run() below finishes first.
  base::Spawn(
      io.get_executor(),
      [](base::Context ctx, const base::http::Client& c, base::http::Request req,
         std::optional<base::Result<base::http::Response>>& got) -> boost::asio::awaitable<void> {
        got.emplace(co_await c.Do(ctx, std::move(req)));
      }(ctx, *hc, std::move(req), got));
  io.run();
  hc->Close();
  // Keeps an empty optional from being dereferenced if the loop runs out of work without a result.
  if (!got) return base::Unexpected(base::Error::New("the exchange did not end"));
  return std::move(*got);
}

}  // namespace

Client newClient(std::string base, std::string key) {
  Client c;
  c.base = std::move(base);
  c.key = std::move(key);
  return c;
}

Client Client::withTimeout(std::chrono::milliseconds d) const {
  Client c = *this;
  c.timeout = d;
  return c;
}

base::Result<AnswerBody> Client::do_(base::Context ctx, std::string_view method,
                                     std::string_view path,
                                     const std::optional<std::string>& body) const {
  base::http::Request req;
  req.Method = std::string(method);
  req.URL = base + std::string(path);
  // An empty string still counts as a body and gets the Content-Type; only nullopt leaves it out.
  if (body) {
    req.Body = *body;
    req.Headers.push_back({"Content-Type", "application/json"});
  }
  if (!key.empty()) {
    req.Headers.push_back({"Authorization", (scheme.empty() ? "Bearer" : scheme) + " " + key});
  }
  auto resp = exchange(ctx, timeout, std::move(req));
  // %w keeps the cause, so base::Is can still find a passed deadline behind the added text.
  if (!resp) return base::Unexpected(base::Errorf("%s %s: %w", method, path, resp.error()));
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    StatusError se{.method = std::string(method),
                   .path = std::string(path),
                   .status = base::http::StatusText(resp->StatusCode),
                   .code = resp->StatusCode,
                   .message = {}};
    // The message is optional detail: a body that is cut off, is not JSON or has no string "error"
    // leaves it empty, and the text ends with the status, as in "GET /api/v1/apps/a: 502 Bad
    // Gateway".
    if (!resp->Truncated) {
      auto j = base::json::Parse(resp->Body);
      if (j && j->is_object()) {
        auto it = j->find("error");
        if (it != j->end() && it->is_string()) se.message = it->get<std::string>();
      }
    }
    std::string text =
        se.message.empty()
            ? base::Sprintf("%s %s: %s", se.method, se.path, se.status)
            : base::Sprintf("%s %s: %s: %s", se.method, se.path, se.status, se.message);
    return base::Unexpected(base::Error::WithDetail(std::move(text), std::move(se)));
  }
  // Truncation is no error here; the caller decides whether a partial body is of use.
  return AnswerBody{std::move(resp->Body), resp->Truncated};
}

base::Error checkJSON(std::string_view method, std::string_view path, std::string_view body) {
  auto j = base::json::Parse(body);
  if (!j) return base::Errorf("%s %s: decode response: %w", method, path, j.error());
  return {};
}

base::Result<std::string> Client::call(base::Context ctx, std::string_view method,
                                       std::string_view path,
                                       const std::optional<std::string>& body) const {
  auto got = do_(ctx, method, path, body);
  if (!got) return base::Unexpected(got.error());
  if (got->truncated) {
    // The rest of the body was not read, so what there is cannot be decoded.
    return base::Unexpected(
        base::Errorf("%s %s: decode response: the answer is larger than %d bytes", method, path,
                     kMaxAnswerBytes));
  }
  if (base::Error e = checkJSON(method, path, got->body)) return base::Unexpected(e);
  return std::move(got->body);
}

base::Result<std::optional<std::vector<std::string>>> Client::listBindings(
    base::Context ctx) const {
  std::optional<std::vector<std::string>> all;
  std::string path = "/api/v1/bindings?limit=1000";
  for (;;) {
    auto page = call(ctx, "GET", path, std::nullopt);
    if (!page) return base::Unexpected(page.error());
    nlohmann::ordered_json j;
    try {
      // ordered_json keeps members in the order received, so the dumped items keep it too.
      j = nlohmann::ordered_json::parse(base::json::Sanitize(*page));
    } catch (const nlohmann::json::exception& e) {
      return base::Unexpected(base::Errorf("GET %s: decode response: %s", path, e.what()));
    }
    if (!j.is_object()) {
      return base::Unexpected(
          base::Errorf("GET %s: decode response: the answer is not an object", path));
    }
    if (auto it = j.find("items"); it != j.end() && it->is_array()) {
      for (const auto& item : *it) {
        // The list comes into being with the first item, which keeps "no bindings" apart from a
        // list.
        if (!all) all.emplace();
        all->push_back(item.dump());
      }
    }
    std::string next;
    if (auto it = j.find("next"); it != j.end() && it->is_string()) next = it->get<std::string>();
    // A missing or non-string next ends the listing just as an empty one does.
    if (next.empty()) return all;
    // The cursor is escaped for the query: "c/1 +" becomes "c%2F1+%2B". Later errors name this
    // page's path.
    path = "/api/v1/bindings?limit=1000&after=" + base::QueryEscape(next);
  }
}

}  // namespace zuv::cmd

// The admin server's routes: the API's subtree, the metrics and the health answers. Apart
// from the server's Beast code (admin.cc, admin_read.cc, admin_write.cc), whose compile time is its
// own.

#include <boost/beast/core/string.hpp>

#include "zuv/server/admin.h"

namespace zuv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// ---- routes
//
// (api::Request and api::Response are used as plain records here: their member functions
// belong to the API's library, which this package does not link.)

std::string_view escapedPath(const api::Request& req) {
  std::string_view t = req.Target;
  return t.substr(0, t.find('?'));
}

void setHeader(api::Response& resp, std::string_view name, std::string value) {
  std::erase_if(resp.Headers, [&](const api::Header& h) { return beast::iequals(h.Name, name); });
  resp.Headers.push_back({std::string(name), std::move(value)});
}

void stockText(api::Response& resp, int status, std::string body) {
  resp.Status = status;
  setHeader(resp, "Content-Type", "text/plain; charset=utf-8");
  setHeader(resp, "X-Content-Type-Options", "nosniff");
  resp.Body = std::move(body);
}

void fromTelemetry(api::Response& resp, telemetry::HTTPResponse r) {
  resp.Status = r.Status;
  if (!r.ContentType.empty()) setHeader(resp, "Content-Type", std::move(r.ContentType));
  resp.Body = std::move(r.Body);
}

}  // namespace

api::Handler newAdminHandler(api::Handler apiHandler,
                             std::function<telemetry::HTTPResponse()> metrics,
                             std::shared_ptr<telemetry::Health> health) {
  return [apiHandler = std::move(apiHandler), metrics = std::move(metrics),
          health = std::move(health)](api::Request& req,
                                      api::Response& resp) -> asio::awaitable<void> {
    std::string_view path = escapedPath(req);
    if (path.starts_with("/api/")) {
      if (apiHandler) {
        co_await apiHandler(req, resp);
      } else {
        stockText(resp, 404, "404 page not found\n");
      }
      co_return;
    }
    if (path == "/api") {
      // The subtree pattern's redirect to its canonical path.
      std::string loc = "/api/";
      if (auto q = req.Target.find('?'); q != std::string::npos) loc += req.Target.substr(q);
      resp.Status = 301;
      setHeader(resp, "Location", loc);
      if (req.Method == "GET" || req.Method == "HEAD") {
        setHeader(resp, "Content-Type", "text/html; charset=utf-8");
        resp.Body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    }
    if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
      stockText(resp, 404, "404 page not found\n");
      co_return;
    }
    if (req.Method != "GET" && req.Method != "HEAD") {
      setHeader(resp, "Allow", "GET, HEAD");
      stockText(resp, 405, "Method Not Allowed\n");
      co_return;
    }
    if (path == "/metrics") {
      if (metrics) {
        fromTelemetry(resp, metrics());
      } else {
        stockText(resp, 404, "404 page not found\n");
      }
    } else if (path == "/healthz") {
      fromTelemetry(resp, health->Healthz());
    } else {
      fromTelemetry(resp, co_await health->Readyz(req.Ctx));
    }
  };
}

}  // namespace zuv::server

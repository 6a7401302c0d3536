/*
 * Runs the API end to end in one process: each request goes as HTTP over loopback to the handler
 * of the Server under test, which works on a real SQLite file and on a fake registrar. SetUp opens
 * the store and client once, and Start then builds the Server and its listener, so a test may call
 * Start again with other options and keep the stored data. The request helpers differ only in the
 * Authorization header and all end in Call, which blocks until the answer is there. Tests arrange
 * and inspect the registrar through its fields, which server code may touch at the same time, so
 * they must hold its mutex.
 */
#pragma once

// The fixture of the API tests: a SQLite store in a temporary folder, a vault, the Server
// behind the tests' HTTP server on a loopback port, and a client that sends real HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/async/testing.h"
#include "base/http/client.h"
#include "base/sync.h"
#include "zuv/api/api.h"
#include "zuv/api/testing_server.h"
#include "zuv/clock/fake.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::api::testing {

// The registrar's side: a ban table the test fills, and the evictions it saw.
class FakeRegistrar final : public Registrar {
 public:
  std::vector<Ban> Bans() override {
    base::MutexLock lk(mu);
    return bans;
  }
  bool LiftBan(std::string_view source) override {
    base::MutexLock lk(mu);
    // Recorded before the search, so a source that has no ban shows up here too, though the result
    // is then false.
    lifted.emplace_back(source);
    return std::erase_if(bans, [&](const Ban& b) { return b.Source == source; }) > 0;
  }
  Awaitable<void> EvictUpstream(std::string id) override {
    base::MutexLock lk(mu);
    evicted.push_back(std::move(id));
    co_return;
  }
  // Pages in map order, starting after the given key. Each binding must be stored under its own
  // Key, because Next is taken from the item and then looked up in the map. limit must be at least
  // 1.
  BindingPage BindingsFor(std::string_view tenantID, std::string_view after,
                          int64_t limit) override {
    base::MutexLock lk(mu);
    BindingPage page;
    for (auto it = bindings.upper_bound(std::string(after)); it != bindings.end(); ++it) {
      if (it->second.TenantID != tenantID) continue;
      // Runs only on a further binding of this tenant, so Next stays unset when the page ends
      // exactly at the last one. With a, b, c and limit 2, c finds two items and sets Next to b;
      // the next call returns c alone.
      if (static_cast<int64_t>(page.Items.size()) == limit) {
        page.Next = page.Items.back().Key;
        break;
      }
      page.Items.push_back(it->second);
    }
    return page;
  }
  Awaitable<base::Result<bool>> Delete(base::Context, std::string_view tenantID,
                                       std::string_view key) override {
    base::MutexLock lk(mu);
    auto it = bindings.find(std::string(key));
    // Another tenant's binding counts as absent and stays in the map.
    if (it == bindings.end() || it->second.TenantID != tenantID) co_return false;
    bindings.erase(it);
    co_return true;
  }
  // Only records the call as "upstream user domain" and returns the count the test has set;
  // bindings stay as they are.
  Awaitable<int64_t> RevokeUser(base::Context, std::string_view upstreamID,
                                std::string_view username, std::string_view domain) override {
    base::MutexLock lk(mu);
    revoked.push_back(std::string(upstreamID) + " " + std::string(username) + " " +
                      std::string(domain));
    co_return revokeCount;
  }
  Awaitable<void> EvictApp(std::string id) override {
    base::MutexLock lk(mu);
    evictedApps.push_back(std::move(id));
    co_return;
  }
  // Revokes as the registrar does for managed bindings: those of the user's upstream whose
  // address-of-record user is the user name.
  struct FakeRevocation final : Revocation {
    std::vector<model::User> users;
    bool Empty() const override { return users.empty(); }
  };
  Awaitable<std::unique_ptr<Revocation>> PrepareRevocation(
      base::Context, const std::vector<model::User>& users) override {
    auto r = std::make_unique<FakeRevocation>();
    r->users = users;
    co_return r;
  }
  Awaitable<int64_t> Revoke(base::Context, const Revocation& r) override {
    base::MutexLock lk(mu);
    int64_t n = 0;
    // The cast requires a Revocation that came from PrepareRevocation of this class.
    for (const auto& u : static_cast<const FakeRevocation&>(r).users) {
      // Keeps the three-part form of RevokeUser with an empty domain, so the entry ends in a
      // space: "up1 alice ".
      revoked.push_back(u.UpstreamID + " " + u.Username + " ");
      n += std::erase_if(bindings, [&](const auto& kv) {
        const model::Binding& b = kv.second;
        return b.UpstreamID == u.UpstreamID && b.AOR.starts_with("sip:" + u.Username + "@");
      });
    }
    co_return n;
  }
  Awaitable<int64_t> RevokeUsers(base::Context ctx,
                                 const std::vector<model::User>& users) override {
    auto r = co_await PrepareRevocation(ctx, users);
    co_return co_await Revoke(ctx, *r);
  }
  base::Mutex mu;
  std::map<std::string, model::Binding> bindings GUARDED_BY(mu);
  std::vector<std::string> evictedApps GUARDED_BY(mu);
  std::vector<std::string> revoked GUARDED_BY(mu);
  int64_t revokeCount GUARDED_BY(mu) = 0;
  std::vector<Ban> bans GUARDED_BY(mu);
  std::vector<std::string> lifted GUARDED_BY(mu);
  std::vector<std::string> evicted GUARDED_BY(mu);
};

struct Answer {
  int status = 0;
  std::vector<base::http::Header> headers;
  std::string body;
  nlohmann::json json;  // null unless the body is JSON
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      // Header names compare without regard to case, and the first match wins.
      if (EqualFold(h.Name, name)) return h.Value;
    }
    return {};
  }
  // The object check comes first because value() throws on any other kind of JSON.
  std::string error() const { return json.is_object() ? json.value("error", "") : ""; }
};

inline std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-api-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class APITest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "operator-token-0123456789";

  void SetUp() override {
    dir_ = tempDir();
    clk_ = std::make_shared<clock::FakeClock>(io_.get_executor());
    auto db = store::sqlite::DB::Open(dir_ + "/zuv.db", clk_);
    // A failed assertion here skips the test body but TearDown still runs, which is why that
    // checks client_ and db_ before closing them.
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    reg_ = std::make_shared<FakeRegistrar>();
    auto client = base::http::NewClient({.Protocols = "http"});
    ASSERT_TRUE(client.has_value());
    client_.emplace(*client);
    Start({});
  }

  void TearDown() override {
    // The listener goes first, so that no request reaches the store while it closes; the folder
    // goes last, once the database file is closed.
    http_.reset();
    if (client_) client_->Close();
    if (db_) (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)starts the server with these options over the fixture's store, vault and registrar.
  void Start(Options o) {
    // Stops the old listener before server_ is replaced, since its handler came from the old
    // Server.
    http_.reset();
    o.Store = db_;
    o.Vault = vault_;
    if (!o.Registrar) o.Registrar = reg_;
    o.Clock = clk_;
    if (!o.Logger.handler()) o.Logger = base::log::Discard();
    // "-" asks for a server without an operator token, because an empty one already means the
    // default that Op sends.
    if (o.OperatorToken == "-") {
      o.OperatorToken.clear();
    } else if (o.OperatorToken.empty()) {
      o.OperatorToken = std::string(kToken);
    }
    server_ = New(std::move(o));
    http_ = Server::Start(server_->Handler());
  }

  Answer Call(std::string method, std::string path, std::string body = {},
              std::vector<base::http::Header> headers = {}) {
    base::http::Request r{.Method = std::move(method),
                          .URL = "http://127.0.0.1:" + std::to_string(http_->Port()) + path,
                          .Headers = std::move(headers),
                          .Body = std::move(body)};
    auto resp = base::testing::RunCoro(client_->Do({}, r));
    Answer a;
    if (!resp) {
      ADD_FAILURE() << "request failed: " << resp.error().Text();
      // Status 0 marks a request that got no answer; the test has already been failed.
      return a;
    }
    a.status = resp->StatusCode;
    a.headers = resp->Headers;
    a.body = resp->Body;
    // Parses without exceptions: text that isn't JSON gives a discarded value, for which error()
    // returns an empty string.
    if (!a.body.empty()) a.json = nlohmann::json::parse(a.body, nullptr, false);
    return a;
  }

  // A tenant request with key.
  Answer As(const std::string& key, std::string method, std::string path, std::string body = {}) {
    return Call(std::move(method), std::move(path), std::move(body),
                {{"Authorization", "Bearer " + key}});
  }
  // An operator request. It sends kToken whatever token Start was given.
  Answer Op(std::string method, std::string path, std::string body = {}) {
    return Call(std::move(method), std::move(path), std::move(body),
                {{"Authorization", "Bootstrap " + std::string(kToken)}});
  }

  // Bootstraps through the API; the tenant's key.
  std::string Bootstrap() {
    Answer a = Op("POST", "/api/v1/bootstrap", "{\"name\":\"acme\"}");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("api_key", "");
  }

  // A second tenant, written through the store (bootstrap works once).
  std::string SeedTenant(const std::string& id) {
    model::Tenant t;
    t.ID = id;
    t.Name = id;
    // The data key is made for this tenant ID, so the ID must be settled first.
    t.DataKey = *vault_.NewDataKey(id);
    std::string key = "key-of-" + id;
    // The store receives only the hash; the caller gets the plain key, such as key-of-t2 for t2,
    // to use with As.
    auto err = base::testing::RunCoro(db_->CreateTenantWithAPIKey({}, t, hashAPIKey(key)));
    EXPECT_FALSE(err) << err.Text();
    return key;
  }

  model::Tenant TenantOf(const std::string& key) {
    auto t = base::testing::RunCoro(db_->FindTenantByAPIKeyHash({}, hashAPIKey(key)));
    EXPECT_TRUE(t.has_value());
    return t ? *t : model::Tenant{};
  }

  // Declared before clk_, which holds its executor, so it is destroyed after the fixture's own
  // members that use the clock.
  boost::asio::io_context io_;  // the fake clock's; never run
  std::string dir_;
  std::shared_ptr<clock::FakeClock> clk_;
  std::shared_ptr<store::sqlite::DB> db_;
  secrets::Vault vault_ = secrets::NewVault(std::array<uint8_t, 32>{9});
  std::shared_ptr<FakeRegistrar> reg_;
  std::optional<base::http::Client> client_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<Server> http_;
};

}  // namespace zuv::api::testing

/*
 * Each test starts on its own in-memory database whose timestamps come from a fake clock, and
 * store calls are run to completion one at a time, so tests read as straight-line code. The
 * helpers that create records write through the public store methods and report an unexpected
 * failure without ending the test. Those ending in Record only build a value, for tests that want
 * to change it before storing it. Records name their parents by ID, so a tenant comes first, then
 * its upstreams and apps, then users and bindings.
 */
#pragma once

// Shared fixture of the store's tests: a fresh database with a fake clock, and a runner
// that awaits one store call on a private io_context.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/testing.h"
#include "zuv/clock/fake.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite::testutil {

// Awaits a on a private io_context.
template <class T>
T await(boost::asio::awaitable<T> a) {
  // An awaitable can only be moved and runs once, so it is taken by value and handed on.
  return base::testing::RunCoro(std::move(a));
}

// Owns a fresh directory for its lifetime; the destructor removes it with all its contents, so a
// store using a file inside should be closed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so it needs a named, writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only joins the path; no file is created.
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline model::Time unixTime(int64_t s) { return model::Time(std::chrono::seconds(s)); }

// The fake clock starts at 2024-01-01T00:00:00.7Z: stamped times are cut to whole seconds.
constexpr int64_t kStart = 1704067200;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(":memory:"); }

  // A test may call this again, for instance with a file path, to reopen a store. The clock then
  // starts afresh at kStart plus 700 ms, and the old db_ is let go only after the new one has
  // opened.
  void Open(const std::string& path) {
    clk_ = std::make_shared<clock::FakeClock>(
        io_.get_executor(), clock::Time::WallTime(std::chrono::milliseconds(kStart * 1000 + 700)));
    auto d = DB::Open(path, clk_);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
  }

  // A tenant, with an API key of hash {id bytes}.
  model::Tenant Tenant(const std::string& id) {
    model::Tenant t{.ID = id, .Name = "tenant " + id, .DataKey = {1, 2, 3}};
    base::Error err = await(db_->CreateTenantWithAPIKey({}, t, model::Bytes(id.begin(), id.end())));
    EXPECT_FALSE(err) << err.Text();
    return t;
  }

  model::Upstream UpstreamRecord(const std::string& id, const std::string& tenant) {
    return model::Upstream{.ID = id,
                           .TenantID = tenant,
                           .Name = "pbx " + id,
                           .Host = id + ".example",
                           .Port = 5060,
                           .Transport = model::Transport::kUDP,
                           .Mode = model::Mode::kPassthrough,
                           .ContactStrategy = model::ContactStrategy::kPath,
                           .MaxExpires = 3600};
  }

  // EXPECT is used in these helpers because ASSERT works only in functions returning void.
  model::Upstream Upstream(const std::string& id, const std::string& tenant) {
    model::Upstream u = UpstreamRecord(id, tenant);
    base::Error err = await(db_->CreateUpstream({}, u));
    EXPECT_FALSE(err) << err.Text();
    return u;
  }

  // The bundle is derived from the ID, so apps with different IDs do not clash by identity: "ios"
  // gets "com.example.ios".
  model::App App(const std::string& id, const std::string& tenant,
                 model::Platform p = model::Platform::kIOS) {
    model::App a{.ID = id, .TenantID = tenant, .Platform = p, .BundleID = "com.example." + id};
    base::Error err = await(db_->CreateApp({}, a));
    EXPECT_FALSE(err) << err.Text();
    return a;
  }

  model::User User(const std::string& id, const std::string& tenant, const std::string& upstream,
                   const std::string& username) {
    model::User u{.ID = id,
                  .TenantID = tenant,
                  .UpstreamID = upstream,
                  .Username = username,
                  .PasswordEnc = {9, 9},
                  .Enabled = true};
    base::Error err = await(db_->CreateUser({}, u));
    EXPECT_FALSE(err) << err.Text();
    return u;
  }

  model::Binding BindingRecord(const std::string& key, const std::string& tenant,
                               const std::string& app, const std::string& upstream) {
    return model::Binding{.Key = key,
                          .TenantID = tenant,
                          .AppID = app,
                          .UpstreamID = upstream,
                          .AOR = "sip:alice@" + upstream + ".example",
                          .ContactURI = "sip:alice@192.0.2.1:5061;transport=tls",
                          .Platform = model::Platform::kIOS,
                          .Provider = model::Provider::kAPNs,
                          .CallToken = "token-" + key,
                          .Transport = "TLS",
                          .RemoteAddr = "192.0.2.1:5061",
                          .AppExpires = unixTime(kStart + 3600)};
  }

  void Binding(const std::string& key, const std::string& tenant, const std::string& app,
               const std::string& upstream) {
    base::Error err = await(db_->PutBinding({}, BindingRecord(key, tenant, app, upstream)));
    EXPECT_FALSE(err) << err.Text();
  }

  // Members are destroyed in reverse order, so the store goes first, then the clock, and last the
  // io_context whose executor the clock was given.
  boost::asio::io_context io_;
  std::shared_ptr<clock::FakeClock> clk_;
  std::shared_ptr<DB> db_;
};

}  // namespace zuv::store::sqlite::testutil

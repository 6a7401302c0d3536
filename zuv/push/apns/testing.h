#pragma once

// Test helpers for the push senders (header-only: only tests include it): a fake push provider
// (testdata/provider_fake.py) on loopback with a test CA, the client that trusts it, and
// readers of what it received.
//
//   auto fake = apns::testing::ProviderFake::Start();   // fails the test when it cannot
//   fake->Answer({{.status = 410}});                    // the next answers, in order
//   ... push to fake->Host() ...
//   auto reqs = fake->Requests(mark);
//
// A sender's test suite derives from ProviderTest: one fake for the suite, a fake clock for
// each test.
//
// The tests define BASE_HTTP_TESTDATA and PUSH_FAKE_TESTDATA (zuv/push/apns/testdata).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/http/testing.h"
#include "zuv/clock/fake.h"
#include "zuv/push/push.h"

#ifndef PUSH_FAKE_TESTDATA
#error "define PUSH_FAKE_TESTDATA as the path of zuv/push/apns/testdata"
#endif

namespace zuv::push::apns::testing {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// One request as the fake received it.
struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, pseudo-headers too
  std::string body;
  size_t size = 0;

  // The first value of the header (lower-case name), or nothing.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

class ProviderFake {
 public:
  static std::unique_ptr<ProviderFake> Start() {
    auto f = std::unique_ptr<ProviderFake>(new ProviderFake());
    f->ca_ = base::http::testing::MakeLoopbackCA(f->dir_);
    f->srv_ = base::http::testing::FakeServer::Start(
        f->ca_, f->dir_, std::string(PUSH_FAKE_TESTDATA) + "/provider_fake.py");
    if (!f->srv_) return nullptr;
    auto client = base::http::NewClient(NewTransport(f->ca_.CertFile));
    if (!client) {
      ADD_FAILURE() << "push test client: " << client.error().Text();
      return nullptr;
    }
    f->client_ = std::move(*client);
    return f;
  }

  // "127.0.0.1:PORT" (or another loopback name the certificate holds).
  std::string Host(const std::string& name = "127.0.0.1") const {
    return name + ":" + std::to_string(srv_->Port());
  }
  int Port() const { return srv_->Port(); }
  const base::http::Client& Client() const { return *client_; }

  // The answers to the next requests, in order; later requests get 200.
  void Answer(const std::vector<testing::Answer>& answers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : answers) {
      nlohmann::json hs = nlohmann::json::array();
      for (const auto& [k, v] : a.headers) hs.push_back({k, v});
      list.push_back({{"status", a.status}, {"headers", hs}, {"body", a.body}});
    }
    base::http::testing::WriteFile(dir_.File("answers.json"), list.dump());
  }

  size_t Mark() const { return srv_->Mark(); }
  std::vector<Received> Requests(size_t mark = 0) const {
    std::vector<Received> out;
    for (const auto& e : srv_->EventsSince(mark)) {
      if (e.value("ev", "") != "request") continue;
      Received r{e["method"], e["path"], {}, e["body"], e["size"]};
      for (const auto& kv : e["headers"]) r.headers.emplace_back(kv[0], kv[1]);
      out.push_back(std::move(r));
    }
    return out;
  }
  size_t Connections() const {
    size_t n = 0;
    for (const auto& e : srv_->Events()) n += e.value("ev", "") == "conn";
    return n;
  }

 private:
  ProviderFake() = default;
  base::http::testing::TempDir dir_;
  base::http::testing::CA ca_;
  std::unique_ptr<base::http::testing::FakeServer> srv_;
  std::optional<base::http::Client> client_;
};

// The fixture of a sender's test suite: the fake, started once for the suite (its answers
// reset before each test), and a fake clock on the test's io_context. A derived SetUp calls
// this one first and returns when it failed.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = ProviderFake::Start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr) << "the fake push provider did not start";
    clk_ = std::make_shared<clock::FakeClock>(io_.get_executor());
    fake_->Answer({});
  }

  // The fake clock's wall time in Unix seconds.
  int64_t nowUnix() {
    return std::chrono::floor<std::chrono::seconds>(clk_->Now().Wall().time_since_epoch()).count();
  }

  static inline ProviderFake* fake_ = nullptr;
  boost::asio::io_context io_;
  std::shared_ptr<clock::FakeClock> clk_;
};

// The bytes of a text.
inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zuv::push::apns::testing

#pragma once

// Test helpers for HTTP clients (header-only: only tests include it): a temporary folder, a
// certificate for the loopback names that serves as its own CA, and the HTTP/2 test server
// (testdata/h2_server.py, run with the system's python3) with its log of events.
//
//   auto ca = base::http::testing::MakeLoopbackCA(dir);        // ca.CertFile, ca.KeyFile
//   auto srv = base::http::testing::FakeServer::Start(ca, dir);  // fails the test when it cannot
//   ... "https://127.0.0.1:" + std::to_string(srv->Port()) + "/echo" ...
//   auto events = srv->EventsSince(mark);
//
// A suite that shares one server derives from ServerTest and starts it in SetUpTestSuite.
//
// The tests define BASE_HTTP_TESTDATA as the path of base/http/testdata.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tls/config.h"

#ifndef BASE_HTTP_TESTDATA
#error "define BASE_HTTP_TESTDATA as the path of base/http/testdata"
#endif

extern char** environ;

namespace base::http::testing {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-http-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

struct CA {
  std::string CertFile;  // PEM; trust it as a root
  std::string KeyFile;
};

// A self-signed certificate for 127.0.0.1, ::1 and localhost: the server's certificate and,
// trusted as a root, its own CA.
inline CA MakeLoopbackCA(const TempDir& dir) {
  auto now = std::chrono::system_clock::now();
  auto pair = base::tls::GenerateSelfSigned({.CommonName = "zuv test",
                                             .Hosts = {"127.0.0.1", "::1", "localhost"},
                                             .NotBefore = now - std::chrono::hours(1),
                                             .NotAfter = now + std::chrono::hours(24)});
  if (!pair) throw std::runtime_error("test certificate: " + pair.error().Text());
  CA ca{dir.File("ca.pem"), dir.File("ca.key")};
  WriteFile(ca.CertFile, pair->CertPEM);
  WriteFile(ca.KeyFile, pair->KeyPEM);
  return ca;
}

// The HTTP/2 test server, a child process of the test.
class FakeServer {
 public:
  // Starts the server with the CA's certificate, serving /file/ from dir. A server that does
  // not come up within 15 s fails the test (never a silent pass) and gives null.
  //
  // fake, when given, is a server of its own that imports h2_server (found through
  // PYTHONPATH) and adds routes to h2_server.ROUTES; it gets the same arguments, then extra.
  static std::unique_ptr<FakeServer> Start(const CA& ca, const TempDir& dir,
                                           const std::string& fake = "",
                                           const std::vector<std::string>& extra = {}) {
    std::string script = fake.empty() ? std::string(BASE_HTTP_TESTDATA) + "/h2_server.py" : fake;
    std::string log = dir.File("server.log");
    std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "cannot start the HTTP/2 test server: " << python
                    << " is missing (install python3 and python3-h2: scripts/install-deps)";
      return nullptr;
    }
    int out[2];
    if (pipe(out) != 0) {
      ADD_FAILURE() << "cannot start the HTTP/2 test server: pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {python,     script, ca.CertFile,
                                     ca.KeyFile, log,    dir.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PYTHONPATH=" + std::string(BASE_HTTP_TESTDATA)};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("PYTHONPATH=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      ADD_FAILURE() << "cannot start the HTTP/2 test server: posix_spawn: " << std::strerror(rc);
      return nullptr;
    }
    auto srv = std::unique_ptr<FakeServer>(new FakeServer(pid, log));
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      ADD_FAILURE() << "the HTTP/2 test server (" << script
                    << ") did not start: is python3-h2 installed? It printed: " << line;
      return nullptr;
    }
    srv->port_ = std::atoi(line.c_str() + 5);
    return srv;
  }

  ~FakeServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // Every event logged so far, in order.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> evs;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      try {
        evs.push_back(nlohmann::json::parse(line));
      } catch (const nlohmann::json::parse_error&) {
        break;  // a line still being written
      }
    }
    return evs;
  }
  size_t Mark() const { return Events().size(); }
  std::vector<nlohmann::json> EventsSince(size_t mark) const {
    auto all = Events();
    return std::vector<nlohmann::json>(all.begin() + std::min(mark, all.size()), all.end());
  }
  // Waits up to timeout for an event since mark that has pred; gives it, or nothing.
  std::optional<nlohmann::json> WaitEvent(size_t mark,
                                          const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto& e : EventsSince(mark)) {
        if (pred(e)) return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  FakeServer(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::string log_;
  int port_ = 0;
};

// The fixture of a test suite that shares one server: its folder, its CA and the server,
// started by the suite's SetUpTestSuite through StartServer and stopped after the suite.
class ServerTest : public ::testing::Test {
 protected:
  // fake: as FakeServer::Start. systemRoots: the CA also stands for the system roots (through
  // SSL_CERT_FILE, as an operator's override would name them). A server that did not start
  // leaves srv_ null (and the suite failed).
  static void StartServer(const std::string& fake = "", bool systemRoots = true) {
    dir_ = new TempDir();
    ca_ = new CA(MakeLoopbackCA(*dir_));
    if (systemRoots) setenv("SSL_CERT_FILE", ca_->CertFile.c_str(), 1);
    srv_ = FakeServer::Start(*ca_, *dir_, fake).release();
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete ca_;
    delete dir_;
    srv_ = nullptr;
    ca_ = nullptr;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline CA* ca_ = nullptr;
  static inline FakeServer* srv_ = nullptr;
};

}  // namespace base::http::testing

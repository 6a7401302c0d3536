/*
 * Lets a test hold a scripted HTTP conversation. The constructor binds a port and starts the
 * thread; loop accepts a connection, and serveConn parses its requests, stores them under the
 * mutex, calls the handler and writes the Answer. The test thread gets copies through Requests,
 * and the destructor raises stop_, which the waits check, before it joins. TempDir is independent
 * of the server.
 */
#pragma once

// A fake admin API for the command line's tests: an HTTP/1.1 server on a loopback port, on its
// own thread, one connection at a time, that records every request and answers it with what
// the test's handler returns. Only tests include it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace zuv::cmd::testing {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match, ignoring case. A missing header and an empty one both give "";
  // hasHeader tells them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

struct Answer {
  int status = 200;
  std::string body{};
  std::string reason{};  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers{};
  bool silent = false;  // never answer (the client's time-out)
};

inline Answer JSON(int status, std::string body) { return Answer{status, std::move(body), ""}; }

class FakeAPI {
 public:
  using Handler = std::function<Answer(const Request&)>;

  // The handler runs on the server thread, so state it shares with the test needs its own
  // synchronization. The thread starts last, once fd_ and port_ are set.
  explicit FakeAPI(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "fake API: bind/listen failed";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag ends a wait within about 50 ms, the join lets the thread leave,
  // and only then is the listening socket it polls closed.
  ~FakeAPI() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() const {
    base::MutexLock lk(mu_);
    return reqs_;
  }

 private:
  static std::string phrase(int s) {
    switch (s) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 204:
        return "No Content";
      case 301:
        return "Moved Permanently";
      case 307:
        return "Temporary Redirect";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 409:
        return "Conflict";
      case 502:
        return "Bad Gateway";
      default:
        return "Status";
    }
  }

  // Polls in 50 ms slices so that stop_ is noticed while nothing arrives; a time-out or an
  // interrupted poll goes round again. False means that the server is stopping.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
    }
    return false;
  }

  void loop() {
    while (!stop_) {
      if (!waitReadable(fd_)) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serveConn(c);
      ::close(c);
    }
  }

  // Serves one request after another on the connection. buf outlives each round, since a read may
  // bring bytes of the next request along with this one.
  void serveConn(int c) {
    std::string buf;
    for (;;) {
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(c, buf)) return;
      }
      Request r;
      std::istringstream head(buf.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> r.method >> r.target;
      size_t length = 0;
      bool chunkedOrClose = false;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
        // A client that sends Expect may hold its body back until it sees this interim reply, so
        // it goes out before the body is read.
        if (strcasecmp(k.c_str(), "Expect") == 0) {
          std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!::write(c, cont.data(), cont.size());
        }
        r.headers.emplace_back(k, v);
      }
      // Drops the head and its blank line, which leaves the body in front. For "POST /x HTTP/1.1",
      // "Content-Length: 2" and the body {}, headEnd is 35, so 39 bytes go and {} stays.
      buf.erase(0, headEnd + 4);
      while (buf.size() < length) {
        if (!readMore(c, buf)) return;
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      (void)chunkedOrClose;
      {
        // Recorded before the handler runs, so even a request left unanswered shows up in
        // Requests. The lock is released by then, so a handler may call Requests itself.
        base::MutexLock lk(mu_);
        reqs_.push_back(r);
      }
      Answer a = handler_(r);
      // Keeps the connection open until the client gives up or the server stops; returning at once
      // would close it, and the client would see that instead of a time-out.
      if (a.silent) {
        while (!stop_ && readMore(c, buf)) {
        }
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                        (a.reason.empty() ? phrase(a.status) : a.reason) + "\r\n";
      bool hasType = false;
      for (const auto& [k, v] : a.headers) {
        out += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
      }
      if (!hasType && !a.body.empty()) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      size_t done = 0;
      // write may take only part of a large answer; the rest is sent from where it stopped.
      while (done < out.size()) {
        ssize_t n = ::write(c, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  }

  bool readMore(int c, std::string& buf) {
    if (!waitReadable(c)) return false;
    char tmp[65536];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable base::Mutex mu_;
  std::vector<Request> reqs_ GUARDED_BY(mu_);
};

// A fresh folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-cli-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the real name is read back from tmpl.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code form reports a file system error without throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zuv::cmd::testing

#pragma once

// What the benchmarks that drive the gateway's tasks set up alike: an io_context run by a few
// threads, a temporary folder for the run's files, and a way to run tasks and wait for them.

#include <stdlib.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/spawn.h"
#include "base/encoding/base64.h"

namespace bench {

// An io_context run by `threads` threads, and a temporary folder that goes with it.
class IO {
 public:
  explicit IO(int threads) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
  }
  ~IO() {
    join();
    std::filesystem::remove_all(dir_);
  }
  IO(const IO&) = delete;
  IO& operator=(const IO&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs body(i) for i in [0, tasks) as tasks at once, each on a strand of its own; returns
  // when all have ended.
  template <class Body>
  void run(int tasks, Body body) {
    std::promise<void> done;
    std::atomic<int> left{tasks};
    for (int i = 0; i < tasks; ++i) {
      base::Spawn(base::NewStrand(io_.get_executor()), body(i), [&](std::exception_ptr) {
        if (--left == 0) done.set_value();
      });
    }
    done.get_future().wait();
  }

  // Lets the threads end once their work is done and waits for them.
  void join() {
    work_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
};

// n characters of the URL-safe base64 alphabet, as keys and tokens are made of.
inline std::string RandomText(std::mt19937_64& rng, size_t n) {
  std::string s(n, 'x');
  for (char& c : s) c = base::base64::kURLAlphabet[rng() % 64];
  return s;
}

}  // namespace bench

/*
 * Gives tests a scratch directory that removes itself, whole-file read and write helpers, and a
 * logger whose output stays in memory. The logger writes to an anonymous memory file and text()
 * reads the same descriptor back, so a test can log, read and log again. The directory and the
 * descriptor both last only as long as the object that owns them.
 */
#pragma once

// Helpers of the package's tests: a temporary folder and a logger whose lines can be read back.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/log/json_handler.h"
#include "base/log/locked_writer.h"
#include "base/log/log.h"

namespace zuv::server::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zuv-server-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  {
    // The inner block flushes and closes the stream before chmod changes the mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

inline mode_t modeOf(const std::string& path) {
  struct stat st;
  // A file that cannot be examined gives 0, the same as one without permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A logger at debug level writing JSON lines into memory.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", 0)) {
    writer_ = std::make_shared<base::log::LockedWriter>(fd_);
    auto level = std::make_shared<base::log::LevelVar>(base::log::Level::Debug);
    logger_ = base::log::Logger(std::make_shared<base::log::JSONHandler>(
        writer_, base::log::HandlerOptions{.level = level}));
  }
  ~LogCapture() { ::close(fd_); }
  const base::log::Logger& logger() const { return logger_; }
  std::string text() const {
    off_t n = ::lseek(fd_, 0, SEEK_END);
    std::string s(static_cast<size_t>(n), '\0');
    // pread leaves the file position at the end, where lseek put it, so a later write through fd_
    // still appends.
    if (n > 0) (void)::pread(fd_, s.data(), s.size(), 0);
    return s;
  }

 private:
  int fd_;
  std::shared_ptr<base::log::LockedWriter> writer_;
  base::log::Logger logger_;
};

}  // namespace zuv::server::testing

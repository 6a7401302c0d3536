/*
 * Puts string streams in place of the terminal and a map in place of the environment, so a test
 * can compare output as text.
 */
#pragma once

// Runs the command line in a test, as the program would, and keeps what it printed.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zuv/cli.h"

namespace zuv::cmd::testing {

// A file that cannot be opened reads as empty text.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Ran {
  // Stays -1 until run returns a code.
  int code = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string, std::less<>>;

inline Getenv Lookup(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(name);
    // An unset variable and an empty one look the same to the caller.
    return it == env.end() ? std::string() : it->second;
  };
}

inline Ran RunZuv(const std::string& dir, std::vector<std::string> args, Env shell = {}) {
  std::ostringstream out, err;
  Ran r;
  r.code = run(base::Background(), dir, args, out, err, Lookup(std::move(shell)));
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace zuv::cmd::testing

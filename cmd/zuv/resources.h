#pragma once

// Pieces of the resource commands that the configuration commands and the tests share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/flag/flag.h"
#include "base/json/json.h"
#include "cmd/zuv/cli.h"

namespace zuv::cmd {

// The Kamailio database flags; each member is sent only when its flag was given.
struct KamailioFlags {
  std::string* driver = nullptr;
  std::string* host = nullptr;
  int64_t* port = nullptr;
  std::string* user = nullptr;
  std::string* database = nullptr;
  std::string* tls = nullptr;
  bool* useDomain = nullptr;        // create only
  std::vector<std::string*> names;  // the seven table and column flags, in their fixed order

  // The kamailio member, or none when no flag was given and no password found.
  std::optional<base::json::Value> request(const base::flag::FlagSet& fs,
                                           const std::string& password) const;
};
KamailioFlags addKamailioFlags(base::flag::FlagSet& fs, bool useDomain);

// The app authentication flags: app_auth, and the bearer member.
struct BearerFlags {
  std::string* appAuth = nullptr;
  std::string* issuer = nullptr;
  std::string* audience = nullptr;
  std::string* jwksURL = nullptr;

  std::pair<std::optional<std::string>, std::optional<base::json::Value>> request(
      const base::flag::FlagSet& fs) const;
};
BearerFlags addBearerFlags(base::flag::FlagSet& fs);

// No list for an empty text; else the pieces between commas, trimmed, empty ones kept.
std::optional<std::vector<std::string>> splitCIDRs(std::string_view text);
// Writes all of data to fd (the file at path).
[[nodiscard]] base::Error writeAll(int fd, const std::string& path, std::string_view data);
// Opens path for writing with O_CREAT and flags (a new file gets mode 0600), writes, closes.
[[nodiscard]] base::Error writeFile(const std::string& path, std::string_view data, int flags);
// Creates path (which must not exist) with mode 0600 and writes data; a failed write leaves
// the file behind.
[[nodiscard]] base::Error writeNewFile(const std::string& path, std::string_view data);
// "user" or "user@domain", split at the last "@".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> splitUser(std::string_view arg);
// The JSON text of one member of an answer object ("null" when absent).
[[nodiscard]] base::Result<std::string> member(std::string_view method, std::string_view path,
                                               std::string_view body, std::string_view key);
// Saves the new tenant key into .env.
[[nodiscard]] base::Error saveAPIKey(const Environ& env, const std::string& key, std::ostream& err);

}  // namespace zuv::cmd

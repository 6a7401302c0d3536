#pragma once

// The tenant snapshot file: the YAML file in which an operator keeps a tenant's apps, upstreams
// and users for `config sync` and `config export`. It never holds a secret: each secret is a
// `*_file` key naming a file or a `*_env` key naming an environment variable. Parse reads the
// file strictly, Resolve follows the references into the admin API's Snapshot, FromExport turns
// an exported Snapshot back into file records, and Format writes the one canonical form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zuv/api/sync_plan.h"

namespace zuv::snapshot {

struct App {
  std::string platform;
  std::string bundle_id;
  std::string apns_team_id;
  std::string apns_key_id;
  std::string apns_key_pem_file;
  std::string apns_key_pem_env;
  std::string apns_environment;
  std::string fcm_project_id;
  std::string fcm_project_number;
  std::string fcm_service_account_json_file;
  std::string fcm_service_account_json_env;
  std::string vapid_subject;
  std::string vapid_private_key_pem_file;
  std::string vapid_private_key_pem_env;
  std::string delivery_mode;
  std::string managed_refresh_push;
};

struct Kamailio {
  std::string driver;
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<std::string> user;
  std::string password_file;
  std::string password_env;
  std::optional<std::string> database;
  std::optional<std::string> tls;
  std::optional<bool> use_domain;
  std::optional<std::string> subscriber_table;
  std::optional<std::string> username_column;
  std::optional<std::string> domain_column;
  std::optional<std::string> password_column;
  std::optional<std::string> ha1_column;
  std::optional<std::string> domain_table;
  std::optional<std::string> domain_table_column;
};

struct Bearer {
  std::optional<std::string> issuer;
  std::optional<std::string> audience;
  std::optional<std::string> jwks_url;
};

struct User {
  std::string username;
  std::string auth_username;
  std::string password_file;
  std::string password_env;
  std::optional<bool> enabled;
};

struct Upstream {
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string transport;
  int64_t max_expires = 0;
  std::optional<std::vector<std::string>> invite_source_cidrs;
  std::optional<bool> strict_path;
  std::string contact_strategy;
  std::optional<int64_t> keepalive_seconds;
  std::string realm;
  std::string mode;
  std::string managed_registration;
  std::string user_source;
  std::optional<Kamailio> kamailio;
  std::string app_auth;
  std::optional<Bearer> bearer;
  std::optional<std::vector<User>> users;
};

// The whole file. A list that is present, even empty, names its section for pruning.
struct File {
  std::optional<std::vector<App>> apps;
  std::optional<std::vector<Upstream>> upstreams;
};

// The value of an environment variable; empty when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;
// The whole content of a file, or the failure without the operation and path.
using ReadFile = std::function<base::Result<std::string>(const std::string& path)>;

// The most that a `*_file` reference reads.
inline constexpr size_t kMaxSecretFileBytes = 1 << 20;

// Reads the file strictly: one YAML document, no inline secret, no key outside the records.
base::Result<File> Parse(std::string_view bytes);
// Follows the secret references; relative paths are taken from folder.
base::Result<api::Snapshot> Resolve(const File& f, std::string_view folder, const Getenv& getenv,
                                    const ReadFile& readFile);
// The file records of an exported snapshot, without any reference.
File FromExport(const api::Snapshot& s);
// The canonical text: records sorted, block style, indented by 2.
base::Result<std::string> Format(const File& f);

// Reads a file from the file system, at most kMaxSecretFileBytes (a larger one is refused);
// works on pipes such as /dev/stdin.
base::Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace zuv::snapshot

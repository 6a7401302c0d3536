/*
 * Guards what the command line sends as a credential. A path is compared with the protected files
 * by name and then by device and inode, and readCredentialFile does this before it reads.
 * checkCredential picks a parser or a length limit by credential name, and
 * checkSnapshotCredentials applies it to the apps and then the upstreams. No state is kept between
 * calls; an empty error means accepted.
 */
#include "cmd/zuv/credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>

#include "base/fmt.h"
#include "zuv/push/apns/apns.h"
#include "zuv/push/fcm/fcm.h"
#include "zuv/push/webpush/webpush.h"
#include "zuv/snapshot/snapshot.h"

namespace zuv::cmd {

namespace {

constexpr size_t kMaxPasswordBytes = 256;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Identifies a file whatever path reaches it: a hard link or symlink to a protected file gives the
// same pair.
struct FileID {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileID&) const = default;
};

// stat follows links, so the id is the target's. An empty path, as when ZUV_MASTER_KEY_FILE is
// unset, yields no id.
std::optional<FileID> idOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

}  // namespace

base::Error refuseOwnSecrets(const std::string& path, const Getenv& getenv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // Both names count: a link called .env is refused for its own name, and a link called key.pem
  // that leads to a .env is refused for its target's.
  if (fs::path(path).filename() == ".env" || (!ec && real.filename() == ".env")) {
    return errOwnSecrets;
  }
  auto id = idOf(path);
  // Must come before the loop: without an id here, a protected file that is also absent would
  // compare equal, nullopt to nullopt.
  if (!id) return {};
  std::string keyFile = getenv ? getenv("ZUV_MASTER_KEY_FILE") : std::string();
  for (const std::string& own : {std::string(".env"), keyFile}) {
    if (idOf(own) == id) return errOwnSecrets;
  }
  return {};
}

base::Result<std::string> readCredentialFile(const std::string& path, const Getenv& getenv) {
  if (base::Error err = refuseOwnSecrets(path, getenv)) return base::Unexpected(err);
  return snapshot::ReadSecretFile(path);
}

base::Error checkCredential(std::string_view name, std::string_view value) {
  if (name == "apns_key_pem") {
    if (push::apns::ValidateKey(bytes(value))) {
      return base::Error::New("apns_key_pem must be a .p8 key: a PKCS #8 P-256 private key in PEM");
    }
  } else if (name == "fcm_service_account_json") {
    if (fcm::ValidateServiceAccount(bytes(value))) {
      return base::Error::New("fcm_service_account_json must be a service account key");
    }
  } else if (name == "vapid_private_key_pem") {
    if (!push::webpush::ParsePEM(bytes(value))) {
      return base::Error::New(
          "vapid_private_key_pem must be a P-256 private key in PEM, PKCS #8 or SEC 1");
    }
  } else if (name == "kamailio.password" || name == "password") {
    // Only the length is checked, in bytes and not characters: 256 passes, 0 and 257 are refused.
    if (value.empty() || value.size() > kMaxPasswordBytes) {
      return base::Error::New(
          base::Sprintf("%s must be 1 to %d bytes", std::string(name), kMaxPasswordBytes));
    }
  }
  return {};
}

base::Error checkSnapshotCredentials(const api::Snapshot& s) {
  auto check = [](const std::string& record, std::string_view name,
                  std::string_view value) -> base::Error {
    // A secret the file does not give is left to the gateway (it keeps the stored one).
    if (value.empty()) return {};
    if (base::Error err = checkCredential(name, value)) {
      return base::Errorf("snapshot: %s: %w", record, err);
    }
    return {};
  };
  for (const auto& a : s.Apps.value_or(std::vector<api::CreateAppRequest>{})) {
    std::string record = "app " + a.Platform + "/" + a.BundleID;
    for (auto [name, value] :
         {std::pair<std::string_view, const std::string&>{"apns_key_pem", a.APNsKeyPEM},
          {"fcm_service_account_json", a.FCMServiceAccountJSON},
          {"vapid_private_key_pem", a.VAPIDPrivateKeyPEM}}) {
      if (base::Error err = check(record, name, value)) return err;
    }
  }
  for (const auto& u : s.Upstreams.value_or(std::vector<api::SnapshotUpstream>{})) {
    // A Kamailio password is there only when a reference gave one, even an empty one.
    if (u.Kamailio && u.Kamailio->Password) {
      // Goes straight to checkCredential, not through check, so an empty password that is present
      // is refused here, while an empty user password below is passed over.
      if (base::Error err = checkCredential("kamailio.password", *u.Kamailio->Password)) {
        return base::Errorf("snapshot: upstream %s: %w", u.Host, err);
      }
    }
    for (const auto& user : u.Users.value_or(std::vector<api::CreateUserRequest>{})) {
      if (base::Error err =
              check("user " + u.Host + "/" + user.Username, "password", user.Password)) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace zuv::cmd

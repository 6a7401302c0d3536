#pragma once

// The credentials that the command line sends to the gateway: key files, service accounts and
// passwords, from files or variables. Each is read only as the credential it names and must
// parse as one before it is sent, and the command line's own secrets (the .env file, the
// master-key file) are never sent, whatever a flag or a tenant file names.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/zuv/cli.h"
#include "zuv/api/sync_plan.h"

namespace zuv::cmd {

// The command line's own secrets: a file named .env, the working folder's .env, and the file
// that ZUV_MASTER_KEY_FILE names (followed through links).
inline const base::Error errOwnSecrets =
    base::Error::New("holds the command line's own secrets, which are never sent");

// errOwnSecrets for a path to one of those files, else nothing.
[[nodiscard]] base::Error refuseOwnSecrets(const std::string& path, const Getenv& getenv);

// Reads a credential file: refused when it holds the command line's own secrets, at most
// 1 MiB otherwise.
[[nodiscard]] base::Result<std::string> readCredentialFile(const std::string& path,
                                                           const Getenv& getenv);

// Whether value parses as the credential of that name ("apns_key_pem",
// "fcm_service_account_json", "vapid_private_key_pem", "kamailio.password", "password"); the
// refusal says what it must be, as the gateway says it.
[[nodiscard]] base::Error checkCredential(std::string_view name, std::string_view value);

// checkCredential of every secret of a resolved snapshot, in file order; a refusal names its
// record as the snapshot's own messages do ("snapshot: app ios/com.example: ...").
[[nodiscard]] base::Error checkSnapshotCredentials(const api::Snapshot& s);

}  // namespace zuv::cmd

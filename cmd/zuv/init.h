#pragma once

// Pieces of zuv init, for its tests.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/encoding/base64.h"
#include "base/error.h"
#include "cmd/zuv/cli.h"

namespace zuv::cmd {

// The built-in starter folder: starter/env.tmpl, starter/config.yaml.tmpl, starter/tenant.yaml.
std::span<const base::EmbeddedFile> starterFiles();

bool validHostname(std::string_view text);
// n secure random bytes in the encoding.
std::string randomString(size_t n, const base::base64::Encoding& enc);
// The data_dir of the folder's config.yaml, read leniently; "" when there is none.
std::string configuredDataDir(const std::string& folder);
[[nodiscard]] base::Error checkFolder(const std::string& folder,
                                      const std::vector<std::string>& names, bool force,
                                      const Getenv& getenv);
// Through a temporary file beside it, flushed to disk with its folder.
[[nodiscard]] base::Error writeAtomic(const std::string& folder, const std::string& name,
                                      std::string_view data, mode_t mode);

}  // namespace zuv::cmd

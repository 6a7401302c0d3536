#pragma once

// zuv config export and zuv config sync, with the pieces their tests drive.

#include <istream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/zuv/cli.h"
#include "zuv/api/sync_plan.h"

namespace zuv::cmd {

class Client;

// Where answers to questions come from.
struct Prompter {
  std::istream* in = nullptr;
  bool interactive = false;  // a terminal

  // Asks question on out; true for "y" or "yes" in any case.
  [[nodiscard]] base::Result<bool> confirm(std::ostream& out, std::string_view question) const;
  [[nodiscard]] base::Error confirmDeletes(std::ostream& out,
                                           const std::vector<api::Change>& changes, bool yes) const;
};
// Standard input; interactive when it is a character device.
Prompter stdinPrompter();

[[nodiscard]] base::Error configSyncWith(const Prompter& p, base::Context ctx,
                                         const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err, const Getenv& getenv);
[[nodiscard]] base::Result<api::Snapshot> readSnapshot(const std::string& path,
                                                       const Getenv& getenv);
[[nodiscard]] base::Error writePlan(std::ostream& out, const std::vector<api::Change>& changes);
// An exported snapshot, as the admin API writes it.
[[nodiscard]] base::Result<api::Snapshot> decodeSnapshot(std::string_view json);

struct SyncResult {
  std::vector<api::Change> changes;
  std::string digest;
  bool applied = false;
};
[[nodiscard]] base::Result<SyncResult> syncConfig(const Client& c, base::Context ctx,
                                                  const api::Snapshot& s, bool prune, bool dryRun,
                                                  const std::string& digest);
[[nodiscard]] base::Error applySync(const Client& c, base::Context ctx, const api::Snapshot& s,
                                    bool prune, const std::string& digest);

}  // namespace zuv::cmd

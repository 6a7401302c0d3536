#pragma once

// The command line of zuv: the dispatch from words to commands, the .env-aware environment,
// the flag conventions, the exit codes and the JSON printer that every command shares.
//
// Standard output carries only results; every message goes to standard error after "zuv: ".
// A misuse of the command line exits with 2, a failure of the work with 1, success and help
// with 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/flag/flag.h"
#include "zuv/dotenv/dotenv.h"

namespace zuv::cmd {

class Client;

// A variable's value; "" means unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The shape of every subcommand.
using Command =
    std::function<base::Error(base::Context ctx, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err, const Getenv& getenv)>;

// Detail of a usage error: the error's text is shown after "zuv: " and the exit code is 2.
struct UsageError {};
base::Error newUsageError(std::string text);

// The parser has printed its complaint and the usage already.
inline const base::Error errInvalidFlags = base::Error::New("invalid flags");

// What the command line knows of its environment.
struct Environ {
  std::string dir = ".";
  Getenv shell;
  dotenv::Values vars;
  std::string dotenvPath;  // empty when the file was not found
  uint32_t dotenvMode = 0;

  std::string getenv(std::string_view name) const;
  // The .env names the shell overrides, in byte order.
  std::vector<std::string> hidden() const;
  bool inShell(std::string_view name) const;
  Getenv lookup() const;
};

[[nodiscard]] base::Result<Environ> loadEnviron(const std::string& dir, Getenv shell);

// Finds the LAN address (see init.cc).
using LANAddrFinder = std::function<std::optional<std::string>()>;

// The whole program after the process entry: the exit code.
int run(base::Context ctx, const std::string& dir, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err, Getenv shell);
// Dispatches args (from the command word on) to its command.
[[nodiscard]] base::Error runCommand(base::Context ctx, const Environ& env,
                                     const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
// Prints the error when there is one to print; the exit code.
int exitCode(std::ostream& err, const base::Error& e);

// A flag set named "zuv " and the words, printing on err.
std::unique_ptr<base::flag::FlagSet> newFlagSet(std::string_view words, std::ostream& err);
[[nodiscard]] base::Error parseFlags(base::flag::FlagSet& fs, const std::vector<std::string>& args);
// parseFlags, then a leftover argument is the usage error "unexpected argument %q".
[[nodiscard]] base::Error parse(base::flag::FlagSet& fs, const std::vector<std::string>& args);
// Exactly one positional argument, which flags may precede and follow.
[[nodiscard]] base::Result<std::string> parseOne(base::flag::FlagSet& fs,
                                                 const std::vector<std::string>& args,
                                                 std::string_view usage);

// --admin and --key of one flag set.
struct APIFlags {
  std::string* admin = nullptr;
  std::string* key = nullptr;
  std::ostream* err = nullptr;

  // The API client; a missing key is the usage error unless keyOptional.
  [[nodiscard]] base::Result<Client> makeClient(const Getenv& getenv,
                                                bool keyOptional = false) const;
};
APIFlags addAPIFlags(base::flag::FlagSet& fs);
std::string& addTokenFlag(base::flag::FlagSet& fs);
[[nodiscard]] base::Result<Client> operatorClient(const APIFlags& f, const std::string& token,
                                                  const Getenv& getenv);
// http to a host that is neither localhost nor a loopback address.
bool cleartextRemote(std::string_view scheme, std::string_view hostport);

// value (JSON text) indented by two spaces, < > & escaped, and LF.
[[nodiscard]] base::Error printJSON(std::ostream& out, std::string_view json);
// A failed write to out.
[[nodiscard]] base::Error writeOut(std::ostream& out, std::string_view text);

// The gateway's run as the serve command calls it. The server package sets it; until then
// serve fails with errServerNotBuilt.
struct ServeCall;
using ServerRun = std::function<base::Error(base::Context ctx, const ServeCall& call)>;
void SetServerRun(ServerRun run);
inline const base::Error errServerNotBuilt =
    base::Error::New("serve: this zuv was built without the gateway server");

// The commands.
base::Error serve(base::Context ctx, const Environ& env, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err);
base::Error bootstrap(base::Context ctx, const Environ& env, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);
// getenv is the process environment: its ZUV_DATA_DIR names a data directory to protect too.
base::Error initFolder(const std::string& folder, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err, const LANAddrFinder& lanAddr,
                       const Getenv& getenv);
std::optional<std::string> detectLANAddr();

// The subcommand tables of the API words (resources.cc, config_cmd.cc).
struct Subcommand {
  std::string_view name;
  Command fn;
};
const std::vector<Subcommand>& appCommands();
const std::vector<Subcommand>& upstreamCommands();
const std::vector<Subcommand>& userCommands();
const std::vector<Subcommand>& bindingCommands();
const std::vector<Subcommand>& certCommands();
const std::vector<Subcommand>& banCommands();
const std::vector<Subcommand>& configCommands();

}  // namespace zuv::cmd

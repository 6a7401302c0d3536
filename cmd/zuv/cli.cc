/*
 * Turns the words of a command line into one command's run and its exit status. The run function
 * answers version and init itself; for the other known words it first merges the shell with the
 * folder's .env into an Environ, then lets runCommand pick the function by word and subcommand.
 * Commands report failure as a base::Error, and exitCode alone decides what is printed for it and
 * whether the status is 0, 1 or 2. The flag helpers serve the commands: they parse arguments, then
 * build an API client from the parsed flags and the environment, so parsing has to come first.
 */
#include "cmd/zuv/cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/json/parse.h"
#include "base/netip/netip.h"
#include "cmd/zuv/client.h"
#include "cmd/zuv/version.h"

namespace zuv::cmd {

namespace {

// Ends in a newline because run prints it as it is; runCommand cuts that last character, since
// exitCode adds its own.
constexpr std::string_view kUsage =
    "usage: zuv <version|init|serve|bootstrap|app|upstream|user|binding|cert|ban|config> "
    "[flags]\n";

struct Word {
  std::string_view name;
  std::string_view usage;
  // A function and not the table itself, so a table is asked for only once its word has matched.
  const std::vector<Subcommand>& (*table)();
};

// The words that take a subcommand. Both run and runCommand read this list, so an entry added here
// is dispatched without further changes, but kUsage names the words separately and must be kept in
// step.
const std::vector<Word>& words() {
  static const std::vector<Word> w = {
      {"app",
       "usage: zuv app <create|list|set-delivery-mode|set-managed-refresh-push|export-vapid-key> "
       "[flags]",
       appCommands},
      {"upstream", "usage: zuv upstream <create|update|delete> [flags]", upstreamCommands},
      {"user", "usage: zuv user <create|list|set|delete|revoke> [flags]", userCommands},
      {"binding", "usage: zuv binding <list|delete|test-push> [flags]", bindingCommands},
      {"cert", "usage: zuv cert reload [flags]", certCommands},
      {"ban", "usage: zuv ban <list|lift> [flags]", banCommands},
      {"config", "usage: zuv config <export|sync> [flags]", configCommands},
  };
  return w;
}

bool isMasterKeyName(std::string_view name) {
  return name == "ZUV_MASTER_KEY" || name == "ZUV_MASTER_KEY_FILE";
}

}  // namespace

// The UsageError detail is what exitCode looks for to return 2 instead of 1.
base::Error newUsageError(std::string text) {
  return base::Error::WithDetail(std::move(text), UsageError{});
}

// ---- environment ----

std::string Environ::getenv(std::string_view name) const {
  // If the shell sets only ZUV_MASTER_KEY_FILE and .env has ZUV_MASTER_KEY, asking for the latter
  // gives an empty string and not the value from .env. Otherwise a caller would see two keys from
  // two sources.
  if (isMasterKeyName(name) &&
      (!shell("ZUV_MASTER_KEY").empty() || !shell("ZUV_MASTER_KEY_FILE").empty())) {
    // The pair comes whole from the shell or whole from .env.
    return shell(name);
  }
  // An empty shell variable counts as unset, so the shell can replace a value from .env but cannot
  // blank it.
  if (std::string v = shell(name); !v.empty()) return v;
  if (auto it = vars.find(name); it != vars.end()) return it->second;
  return "";
}

// Names in .env whose value is not the one getenv gives. A shell variable with the same value is
// not listed, while a master key in .env is listed even when the shell sets only the other name of
// the pair.
std::vector<std::string> Environ::hidden() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    if (getenv(name) != value) out.push_back(name);
  }
  return out;  // the map keeps byte order
}

bool Environ::inShell(std::string_view name) const { return !shell(name).empty(); }

Getenv Environ::lookup() const {
  // Captures a copy of the whole Environ, so the returned function stays valid after the original
  // is gone and does not see later changes to it.
  return [self = *this](std::string_view name) { return self.getenv(name); };
}

base::Result<Environ> loadEnviron(const std::string& dir, Getenv shell) {
  Environ env;
  env.dir = dir;
  env.shell = std::move(shell);
  std::string path = dir == "." ? ".env" : dir + "/.env";
  dotenv::LoadResult got = dotenv::Load(path);
  // A load error ends the command before it starts. When no file is found, vars stays empty and
  // the shell alone supplies values.
  if (got.Err) return base::Unexpected(base::Errorf(".env: %w", got.Err));
  if (got.Found) {
    env.vars = std::move(got.Vars);
    env.dotenvPath = path;
    env.dotenvMode = got.Mode;
  }
  return env;
}

// ---- entry and dispatch ----

base::Error writeOut(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings out a failure that buffering would hide, such as a full disk,
  // so the command does not exit with 0 after losing its output.
  out.flush();
  if (!out) return base::Error::New("write: failed to write the output");
  return {};
}

int run(base::Context ctx, const std::string& dir, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err, Getenv shell) {
  if (args.empty()) {
    err << kUsage << std::flush;
    return 2;
  }
  const std::string& w = args[0];
  if (w == "version") return exitCode(err, writeOut(out, version::String() + "\n"));
  // Comes before loadEnviron, so a .env that fails to load does not stop the dispatch, and
  // initFolder receives the plain shell lookup.
  if (w == "init") {
    return exitCode(
        err, initFolder(dir, {args.begin() + 1, args.end()}, out, err, detectLANAddr, shell));
  }
  bool known =
      w == "serve" || w == "bootstrap" ||
      std::any_of(words().begin(), words().end(), [&](const Word& x) { return x.name == w; });
  // Unknown words are refused before .env is read, so a typing mistake gets the usage text and not
  // a complaint about the file.
  if (!known) {
    err << kUsage << std::flush;
    return 2;
  }
  auto env = loadEnviron(dir, std::move(shell));
  if (!env) return exitCode(err, env.error());
  // Prints names only, since the values may be secrets.
  for (const auto& name : env->hidden()) {
    err << "zuv: warning: your shell overrides " << name << " from .env\n";
  }
  err.flush();
  return exitCode(err, runCommand(ctx, *env, args, out, err));
}

// Needs at least one argument, which run has checked; at(0) throws on an empty list. The
// subcommand's function gets the arguments after both words, so for "app list --key K" it sees
// "--key K".
base::Error runCommand(base::Context ctx, const Environ& env, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
  const std::string& w = args.at(0);
  if (w == "serve") return serve(ctx, env, {args.begin() + 1, args.end()}, out, err);
  if (w == "bootstrap") return bootstrap(ctx, env, {args.begin() + 1, args.end()}, out, err);
  for (const auto& x : words()) {
    if (x.name != w) continue;
    if (args.size() >= 2) {
      for (const auto& sub : x.table()) {
        if (sub.name == args[1]) {
          return sub.fn(ctx, {args.begin() + 2, args.end()}, out, err, env.lookup());
        }
      }
    }
    // Reached when the word is known but its subcommand is absent or not in the table.
    return newUsageError(std::string(x.usage));
  }
  return newUsageError(std::string(kUsage.substr(0, kUsage.size() - 1)));
}

// Asking for help is a success. Invalid flags give 2 without a message here, because the flag set
// has its own output, which newFlagSet points at the same stream.
int exitCode(std::ostream& err, const base::Error& e) {
  if (!e) return 0;
  if (base::Is(e, base::flag::ErrHelp)) return 0;
  if (base::Is(e, errInvalidFlags)) return 2;
  int code = base::As<UsageError>(e) ? 2 : 1;
  err << "zuv: " << e.Text() << "\n" << std::flush;
  return code;
}

// ---- flags ----

std::unique_ptr<base::flag::FlagSet> newFlagSet(std::string_view words, std::ostream& err) {
  auto fs = std::make_unique<base::flag::FlagSet>("zuv " + std::string(words));
  fs->SetOutput(&err);
  return fs;
}

base::Error parseFlags(base::flag::FlagSet& fs, const std::vector<std::string>& args) {
  base::Error e = fs.Parse(args);
  if (!e) return {};
  if (base::Is(e, base::flag::ErrHelp)) return e;
  return errInvalidFlags;
}

base::Error parse(base::flag::FlagSet& fs, const std::vector<std::string>& args) {
  if (base::Error e = parseFlags(fs, args)) return e;
  if (fs.NArg() > 0) return newUsageError(base::Sprintf("unexpected argument %q", fs.Args()[0]));
  return {};
}

// Accepts one positional argument before, between or after flags. For "--upstream U 1001 --admin
// A" the first pass stops at 1001, which is taken off, and the second pass parses the rest. Flag
// values from earlier passes remain, and a second positional argument ends the loop and yields the
// usage error.
base::Result<std::string> parseOne(base::flag::FlagSet& fs, const std::vector<std::string>& args,
                                   std::string_view usage) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  for (;;) {
    if (base::Error e = parseFlags(fs, rest)) return base::Unexpected(e);
    if (fs.NArg() == 0) break;
    rest = fs.Args();
    positional.push_back(rest.front());
    rest.erase(rest.begin());
    if (positional.size() > 1) break;
  }
  if (positional.size() != 1) return base::Unexpected(newUsageError(std::string(usage)));
  return positional.front();
}

// The members point at values that belong to the flag set, so it must outlive the result, and they
// hold the user's input only after parsing.
APIFlags addAPIFlags(base::flag::FlagSet& fs) {
  APIFlags f;
  f.admin = &fs.String("admin", "http://127.0.0.1:8080", "admin API base URL");
  f.key = &fs.String("key", "", "tenant API key; ZUV_API_KEY keeps it out of the process list");
  f.err = &fs.Output();
  return f;
}

std::string& addTokenFlag(base::flag::FlagSet& fs) {
  return fs.String("token", "",
                   "the server's ZUV_BOOTSTRAP_TOKEN; ZUV_BOOTSTRAP_TOKEN keeps it out of the "
                   "process list");
}

// True when plain http would leave this machine. Names are not resolved: apart from localhost, any
// host that does not parse as an address counts as remote.
bool cleartextRemote(std::string_view scheme, std::string_view hostport) {
  if (scheme != "http") return false;
  std::string_view host = hostport;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // The length leaves out both brackets: in "[::1]:8080" the closing one is at index 4, so three
    // characters from index 1 give "::1".
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost") return false;
  auto addr = base::netip::ParseAddr(host);
  return !(addr && addr->IsLoopback());
}

base::Result<Client> APIFlags::makeClient(const Getenv& getenv, bool keyOptional) const {
  auto u = base::http::ParseURL(*admin);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() ||
      admin->find("://") == std::string::npos) {
    return base::Unexpected(newUsageError("--admin must be an http or https URL"));
  }
  if (cleartextRemote(u->Scheme, u->Host)) {
    *err << "zuv: warning: --admin uses http to a remote host, so the API key and credentials "
            "cross the network unencrypted\n"
         << std::flush;
  }
  std::string k = *key;
  // The flag wins over the environment, and an empty flag counts as not given.
  if (k.empty()) k = getenv("ZUV_API_KEY");
  if (k.empty() && !keyOptional) {
    return base::Unexpected(newUsageError("--key or ZUV_API_KEY is required"));
  }
  std::string b = *admin;
  // Request paths start with a slash, so one kept here would be doubled. Only a single trailing
  // slash is removed.
  if (!b.empty() && b.back() == '/') b.pop_back();
  return newClient(std::move(b), std::move(k));
}

base::Result<Client> operatorClient(const APIFlags& f, const std::string& token,
                                    const Getenv& getenv) {
  // The empty lookup keeps ZUV_API_KEY out of operator requests, and the key is optional because
  // the next line replaces it with the token, even if --key was passed.
  auto c = f.makeClient([](std::string_view) { return std::string(); }, true);
  if (!c) return c;
  c->key = token.empty() ? getenv("ZUV_BOOTSTRAP_TOKEN") : token;
  c->scheme = "Bootstrap";
  if (c->key.empty()) {
    return base::Unexpected(newUsageError(
        "set ZUV_BOOTSTRAP_TOKEN, or pass --token, to the token the server was started with"));
  }
  return c;
}

base::Error printJSON(std::ostream& out, std::string_view json) {
  // The JSON is written anew with indentation, and if the writer reports an error nothing reaches
  // the output.
  base::json::Writer w({.escape_html = true, .indent = true});
  w.Raw(json);
  auto text = w.Take();
  if (!text) return text.error();
  return writeOut(out, *text + "\n");
}

}  // namespace zuv::cmd

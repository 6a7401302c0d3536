/*
 * Runs the gateway command and handles the process's signals. serve loads the configuration,
 * builds the logger and passes both to the function installed through SetServerRun. catchSignals
 * starts one thread that turns an interrupt or terminate into cancellation of the context and a
 * hang-up into a reload request. The two halves meet in gReload and gServing, both under gSigMu.
 */
#include "cmd/zuv/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "zuv/secrets/vault.h"

namespace zuv::cmd {

namespace {

base::Mutex gServerRunMu;
// Empty until SetServerRun is called; serve then returns errServerNotBuilt.
ServerRun gServerRun GUARDED_BY(gServerRunMu);

base::Mutex gSigMu;
std::shared_ptr<base::Chan<std::monostate>> gReload GUARDED_BY(gSigMu);
// While serve runs, a hang-up signal never ends the process: after the reload queue has
// closed (the gateway is shutting down) it is ignored, so queued work still drains.
int gServing GUARDED_BY(gSigMu) = 0;

// Counts a running serve for its whole scope, so every early return lowers the count again.
struct ServingScope {
  ServingScope() {
    base::MutexLock lk(gSigMu);
    gServing++;
  }
  ~ServingScope() {
    base::MutexLock lk(gSigMu);
    gServing--;
  }
};

// The mode of .env matters only when the master key in use equals the one the file holds; with no
// file, no key in it or a different value in force, nothing is checked.
base::Error checkDotenvMode(const Environ& env) {
  if (env.dotenvPath.empty()) return {};
  auto it = env.vars.find("ZUV_MASTER_KEY");
  if (it == env.vars.end() || it->second.empty()) return {};
  if (env.getenv("ZUV_MASTER_KEY") != it->second) return {};
  return secrets::CheckKeyFileMode(env.dotenvPath, env.dotenvMode);
}

// A path given by flag is returned without a look at the disk. Otherwise config.yaml in dir is
// used if present; a missing one gives an empty path, meaning no file, and other stat failures are
// errors.
base::Result<std::string> configPath(const std::string& dir, const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string path = dir == "." ? "config.yaml" : dir + "/config.yaml";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  if (errno == ENOENT) return std::string();
  return base::Unexpected(base::NewPathError("stat", path, errno));
}

}  // namespace

void SetServerRun(ServerRun run) {
  base::MutexLock lk(gServerRunMu);
  gServerRun = std::move(run);
}

std::shared_ptr<base::Chan<std::monostate>> reloadSignals(base::Context ctx) {
  auto ch = std::make_shared<base::Chan<std::monostate>>(1);
  {
    base::MutexLock lk(gSigMu);
    gReload = ch;
  }
  base::AfterFunc(ctx, [ch] {
    base::MutexLock lk(gSigMu);
    // The comparison keeps the end of an older context from removing a queue that a later call has
    // installed.
    if (gReload == ch) gReload.reset();
  });
  return ch;
}

base::Error serve(base::Context ctx, const Environ& env, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err) {
  // Comes first, so that a hang-up during configuration loading, before the reload queue exists,
  // is ignored and does not end the process.
  ServingScope serving;
  auto fs = newFlagSet("serve", err);
  std::string& config =
      fs->String("config", "", "YAML configuration file; ZUV_* variables override it");
  if (base::Error e = parse(*fs, args)) return e;
  if (base::Error e = checkDotenvMode(env)) return e;
  auto path = configPath(env.dir, config);
  if (!path) return path.error();
  Getenv getenv = env.lookup();
  auto cfg = server::Load(*path, getenv);
  if (!cfg) return cfg.error();

  auto writer = telemetry::NewLockedWriter(STDOUT_FILENO);
  base::log::Logger logger = telemetry::NewLogger(writer, cfg->Level());
  logger.Info("configuration", {base::log::String("file", path->empty() ? "none" : *path)});
  base::log::SetDefault(logger);

  ServerRun runFn;
  {
    base::MutexLock lk(gServerRunMu);
    // Copied out so that the mutex is not held while the gateway runs.
    runFn = gServerRun;
  }
  if (!runFn) return errServerNotBuilt;
  // config points into the local cfg, so it is valid only until runFn returns.
  ServeCall call{.logger = logger,
                 .config = &*cfg,
                 .getenv = getenv,
                 .reload = reloadSignals(ctx),
                 .sipLog = writer};
  return runFn(ctx, call);
}

// ---- signals ----

namespace {

struct SignalState {
  base::Mutex mu;
  base::CancelFunc cancel GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
};

SignalState& sigState() {
  static SignalState* s = new SignalState;  // lives as long as the signal thread
  return *s;
}

void signalLoop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  for (;;) {
    int sig = 0;
    // A failed wait delivers no signal, so just wait again.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      std::shared_ptr<base::Chan<std::monostate>> ch;
      bool serving;
      {
        base::MutexLock lk(gSigMu);
        // Queue and count are read under one lock, so they describe the same moment.
        ch = gReload;
        serving = gServing > 0;
      }
      if (ch) {
        (void)ch->TrySend({});  // one pending reload is enough
        continue;
      }
      if (serving) continue;
      // No reload wanted: the default effect, which ends the process.
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      // The thread inherited a mask that blocks SIGHUP; raise targets the calling thread, so
      // without this the signal would only stay pending.
      pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
      raise(SIGHUP);
      continue;
    }
    {
      base::MutexLock lk(sigState().mu);
      sigState().cancel();
    }
    // From now on an interrupt or terminate reaches this thread, unblocked, with its default
    // effect: the process ends at once.
    sigdelset(&set, SIGINT);
    sigdelset(&set, SIGTERM);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  }
}

}  // namespace

base::Context catchSignals() {
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here, before any other thread exists, so that every thread inherits the mask and
  // only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    base::MutexLock lk(sigState().mu);
    sigState().cancel = std::move(cancel);
    // A repeated call replaces the cancel function but keeps the one signal thread.
    if (!sigState().started) {
      sigState().started = true;
      std::thread(signalLoop).detach();
    }
  }
  return ctx;
}

// Changes the mask of the calling thread only, and leaves SIGHUP blocked for the signal thread to
// take.
void stopCatchingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace zuv::cmd

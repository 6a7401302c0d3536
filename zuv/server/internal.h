#pragma once

// The pieces of Run, visible to the package's tests: the options record, the master key, the
// data directory (lock, database file, private writes), the app certificate and its store,
// and the open-file check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log/locked_writer.h"
#include "base/log/log.h"
#include "base/tls/config.h"
#include "zuv/clock/clock.h"
#include "zuv/secrets/vault.h"
#include "zuv/server/config.h"
#include "zuv/server/push_clients.h"
#include "zuv/server/server.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::server {

struct Options {
  PushSenderSet senders;                // each set one replaces the provider's own (tests)
  std::shared_ptr<clock::Clock> clock;  // null: the real clock over Run's io context
  Getenv getenv;
  ReloadQueue reload;
  std::optional<base::http::Client> bearerClient;  // none: the registrar makes its own
  std::shared_ptr<base::log::LockedWriter> sipLog;
  // The labels of zuv_build_info.
  std::string buildVersion = "unknown";
  std::string buildRevision = "unknown";

  // The SIP log writer the core gets: sipLog for the text form, none for JSON.
  std::shared_ptr<base::log::LockedWriter> sipLogWriter(const Config& cfg) const;
};

Options newOptions(const std::vector<Option>& opts);

// The master key from ZUV_MASTER_KEY or ZUV_MASTER_KEY_FILE (exactly one of them). A key
// file that group or others may read is used, with a warning on log.
[[nodiscard]] base::Result<secrets::MasterKey> loadMasterKey(const Getenv& getenv,
                                                             const base::log::Logger& log = {});
[[nodiscard]] base::Result<secrets::MasterKey> readMasterKeyFile(const std::string& path,
                                                                 const base::log::Logger& log = {});

// Closes what it opened; the errors joined.
using CloseFunc = std::function<base::Error()>;

inline const base::Error errDataDirInUse =
    base::Error::New("data_dir is in use by another zuv process");
inline const base::Error errLocked = base::Error::New("locked");

struct OpenedStore {
  std::shared_ptr<store::sqlite::DB> db;
  CloseFunc close;  // Close of the DB, then the unlock
};
// Creates the folder (0700), locks it, makes zuv.db private and opens the store on it.
[[nodiscard]] base::Result<OpenedStore> openStore(const std::string& folder,
                                                  std::shared_ptr<clock::Clock> clk);
// Takes zuv.lock in the folder; the unlock function releases it and closes the file.
[[nodiscard]] base::Result<CloseFunc> lockDataDir(const std::string& folder);
// An exclusive lock that fails at once (errLocked) when another holder has it.
[[nodiscard]] base::Error lockFile(int fd);
[[nodiscard]] base::Error unlockFile(int fd);
// Creates the file with mode 0600 when absent and forces its mode to 0600.
[[nodiscard]] base::Error makePrivate(const std::string& path);
// Writes bytes to path through a private temporary file beside it, flushed, then renamed.
[[nodiscard]] base::Error writePrivate(const std::string& path, std::string_view bytes);
// Flushes the folder's entries to stable storage; failures are ignored.
void syncDir(const std::string& folder);

// The certificate of the app listeners: read by every handshake, replaced whole by Reload.
class CertStore {
 public:
  CertStore(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  // The current certificate; never fails.
  base::tls::CertificatePtr Get() const { return cur_->Get(); }
  std::chrono::system_clock::time_point NotAfter() const;
  // Loads the pair again; on failure "server: load certificate: %w" and the current one stays.
  [[nodiscard]] base::Result<std::chrono::system_clock::time_point> Reload();
  // The per-handshake certificate function of the TLS settings (keeps the store alive).
  std::function<base::tls::CertificatePtr()> Getter() const { return cur_->Getter(); }

 private:
  std::string certFile_;
  std::string keyFile_;
  std::shared_ptr<base::tls::CertStore> cur_ = std::make_shared<base::tls::CertStore>();
};

[[nodiscard]] base::Result<std::shared_ptr<CertStore>> newCertStore(std::string certFile,
                                                                    std::string keyFile);

// Keeps a loadable pair with more than 30 days left that is valid for host; otherwise writes
// a new self-signed pair for 365 days (the key first).
[[nodiscard]] base::Error ensureSelfSigned(const std::string& certPath, const std::string& keyPath,
                                           const std::string& host,
                                           std::chrono::system_clock::time_point now);

struct LoadedTLS {
  base::tls::ServerContext settings;
  std::shared_ptr<CertStore> certs;
};
[[nodiscard]] base::Result<LoadedTLS> loadTLS(clock::Clock& clk, const base::log::Logger& log,
                                              const Config& cfg);

// The soft open-file limit, and whether it is known.
std::pair<uint64_t, bool> openFileLimit();
// Raises the soft open-file limit to the hard one; failures are ignored.
void raiseFileLimit();
// The descriptors kept beside the app connections, for the PBX side, the admin API, the store
// and the push clients.
inline constexpr uint64_t kFileLimitHeadroom = 1000;
// The cap on app connections to run with: app_max_connections, or, when the known limit is below
// it plus the headroom, what the limit leaves after the headroom (at least half the limit), with
// a warning that gives both.
int64_t checkFileLimit(const std::function<std::pair<uint64_t, bool>()>& limit,
                       int64_t appMaxConnections, const base::log::Logger& log);

// What tcmalloc's thread caches may keep in all: its default (32 MiB) is reached only after
// many minutes of steady traffic, so resident memory went on rising long after a warm-up. The
// environment's TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES, when set, is the operator's and wins.
inline constexpr size_t kThreadCacheBytes = 8u << 20;
inline constexpr std::string_view kThreadCacheEnv = "TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES";
// Caps the allocator's thread caches at kThreadCacheBytes unless the environment sets the cap;
// true when the cap was set here (false without tcmalloc, or when the environment has its own).
bool capThreadCaches(const Getenv& getenv);

}  // namespace zuv::server

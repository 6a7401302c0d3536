#pragma once

// Kamailio user sources: the subscriber and domain tables of a federated upstream's Kamailio
// database (MySQL, MariaDB or PostgreSQL), read only.
//
// Source answers the user-source lookup from the subscriber table through a 60 s cache;
// Registry keeps one Source and one in-memory domain table per federated upstream and tells
// which upstream claims a domain; Check is the live test of settings before they are stored.
//
// Every database operation runs on the pool's own threads (never on an io thread) within 2 s,
// the wait for a free connection included.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/mutex.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/sync.h"
#include "zuv/clock/clock.h"
#include "zuv/model/model.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/views.h"
#include "zuv/telemetry/metrics.h"
#include "zuv/usersource/usersource.h"

namespace zuv::kamailio {

// Every query, the wait for a connection included, and every connection attempt.
inline constexpr clock::Duration kQueryTimeout = std::chrono::seconds(2);
// Open connections of one pool, shared by an upstream's user source and domain table.
inline constexpr size_t kMaxOpen = 4;

// ---- database pools

// One row: every column as text, or nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// What a driver says about a failure; class reads it.
struct DBFailure {
  enum class Kind { kOther, kTimeout, kRefused };
  Kind kind = Kind::kOther;
  unsigned mysqlErrno = 0;  // a MySQL server or client error number
  std::string sqlstate;     // a PostgreSQL SQLSTATE
};

// A pool of at most kMaxOpen connections to one database. Statements run on threads of the
// pool; a caller waits (under its context) for a free connection. A connection that died while
// idle is dropped and the statement goes to a fresh one; nothing else is retried. When the
// caller's context ends while a statement runs, the connection's socket is shut down, which
// ends the statement at once (the connection is then dropped).
class DB {
 public:
  virtual ~DB() = default;
  // Runs sql with params bound as text parameters; reads at most maxRows rows (0: all).
  virtual boost::asio::awaitable<base::Result<Rows>> Query(base::Context ctx, std::string sql,
                                                           std::vector<std::string> params,
                                                           size_t maxRows = 0) = 0;
  // Takes (or opens) a connection and checks that the server answers.
  virtual boost::asio::awaitable<base::Error> Ping(base::Context ctx) = 0;
  // Refuses new statements, lets running ones end, and closes every connection. Later calls
  // of Query and Ping fail with ErrDBClosed.
  virtual boost::asio::awaitable<void> Close() = 0;
};

inline const base::Error ErrDBClosed = base::Error::New("kamailio: database is closed");

// Builds the pool for the settings' driver without connecting. Fails with "kamailio host isn't
// a network host" for a host that is empty or names a socket path, a pipe or several hosts,
// and "<driver> config isn't valid" for settings the client refuses. The password is kept
// only by the pool, for its connections, and wiped when the pool goes.
base::Result<std::shared_ptr<DB>> connect(std::string_view password,
                                          const model::Kamailio& settings);
using ConnectFunc = std::function<base::Result<std::shared_ptr<DB>>(const model::Kamailio& settings,
                                                                    std::string_view password)>;

// "timeout", "refused", "authentication" or "query".
std::string class_(const base::Error& err);
// ErrUserUnavailable wrapped as "%w: kamailio database: %s" with the class.
base::Error unavailable(const base::Error& err);

// ---- SQL dialects

struct Dialect {
  std::string (*quote)(std::string_view identifier);
  std::string (*placeholder)(int n);  // n from 1
};
using DialectFunc = std::function<Dialect(model::KamailioDriver)>;
// PostgreSQL's for "postgres", MySQL's for every other driver.
Dialect dialectFor(model::KamailioDriver driver);
// The subscriber table and its user name and domain columns are identifiers; the password and
// HA1 columns are each empty or an identifier.
bool validIdentifiers(const model::Kamailio& s);
// SELECT <password>, <ha1> FROM <subscriber> WHERE <username> = $1 [AND <domain> = $2] LIMIT 2
std::string subscriberQuery(const Dialect& d, const model::Kamailio& s);

// A user name or domain holding a NUL or a control character: no such user, never asked.
bool unusableName(std::string_view s);

// ---- warnings

// Allows one warning per interval (10 min); the first is always allowed.
class WarnEvery {
 public:
  WarnEvery(clock::Clock& clk, clock::Duration interval = std::chrono::minutes(10))
      : clock_(clk), interval_(interval) {}
  bool allow();

 private:
  clock::Clock& clock_;
  const clock::Duration interval_;
  base::Mutex mu_;
  clock::Time last_ GUARDED_BY(mu_);
  bool warned_ GUARDED_BY(mu_) = false;
};

// ---- the user source

// The credential of one subscriber row: the password when set, else a well-formed HA1 (32 hex
// digits, kept in lower case) with the realm; nullopt otherwise.
std::optional<usersource::Credential> credentialFrom(std::string_view username,
                                                     const std::optional<std::string>& password,
                                                     const std::optional<std::string>& ha1,
                                                     std::string_view realm);

// Recent credentials by user name and domain: used for 60 s, at most max entries.
class Cache {
 public:
  static constexpr clock::Duration kTTL = std::chrono::seconds(60);
  Cache(clock::Clock& clk, size_t max = 65536) : clock_(clk), max_(max) {}
  std::optional<usersource::Credential> get(const std::string& username, const std::string& domain);
  void put(const std::string& username, const std::string& domain, usersource::Credential c);
  void remove(const std::string& username, const std::string& domain);
  void clear();
  size_t size();

 private:
  struct Cached {
    usersource::Credential cred;
    clock::Time at;
  };
  using Key = std::pair<std::string, std::string>;
  void evictLocked(const clock::Time& now) REQUIRES(mu_);

  clock::Clock& clock_;
  const size_t max_;
  base::Mutex mu_;
  std::map<Key, Cached> entries_ GUARDED_BY(mu_);
};

// The realm of an HA1 credential, given the lookup's domain.
using RealmFunc = std::function<std::string(std::string_view domain)>;

// The subscriber table of one federated upstream as a user source.
class Source final : public usersource::Source, public std::enable_shared_from_this<Source> {
 public:
  // Lookup never gives a user record; the query's UpstreamID is not read. A lookup that
  // reaches the database takes at most 2 s.
  boost::asio::awaitable<usersource::LookupResult> Lookup(base::Context ctx,
                                                          usersource::Query q) override;
  // Empties the cache.
  void Clear();

  const std::string& query() const { return query_; }

 private:
  friend std::shared_ptr<Source> newSourceWith(std::shared_ptr<DB>, const Dialect&, std::string,
                                               RealmFunc, clock::Clock&, base::log::Logger,
                                               const model::Kamailio&, telemetry::Metrics);
  Source(std::shared_ptr<DB> db, std::string upstreamID, RealmFunc realm, clock::Clock& clk,
         base::log::Logger log, bool useDomain, std::string query, telemetry::Metrics metrics);
  boost::asio::awaitable<usersource::LookupResult> read(base::Context ctx,
                                                        const std::string& username,
                                                        const std::string& domain);

  const std::shared_ptr<DB> db_;
  const std::string upstreamID_;
  const bool useDomain_;
  const std::string query_;
  const RealmFunc realm_;
  clock::Clock& clock_;
  const base::log::Logger log_;
  Cache cache_;
  WarnEvery duplicates_;
  const telemetry::Metrics metrics_;
};

// A user source over db (built by connect, so at most kMaxOpen connections). query stays
// empty, and every lookup fails, when validIdentifiers does not hold.
std::shared_ptr<Source> newSourceWith(std::shared_ptr<DB> db, const Dialect& d,
                                      std::string upstreamID, RealmFunc realm, clock::Clock& clk,
                                      base::log::Logger log, const model::Kamailio& settings,
                                      telemetry::Metrics metrics);

// ---- the registry of federated upstreams

// Two or more federated upstreams claim a host.
struct TiedError {
  std::string Host;
  std::vector<std::string> UpstreamIDs;  // ascending
};
base::Error NewTiedError(std::string host, std::vector<std::string> ids);

// The live check failed at Step: "connect", "domain table" or "subscriber table".
struct CheckError {
  std::string Step;
};
base::Error NewCheckError(std::string step);

inline const base::Error ErrUnclaimed =
    base::Error::New("kamailio: no federated upstream claims the host");
inline const base::Error errDomainsNeverLoaded =
    base::Error::New("kamailio: a domain set has never loaded");
inline const base::Error errBadColumns =
    base::Error::New("kamailio table or column name not valid");
inline const base::Error errBadDomainColumns =
    base::Error::New("kamailio domain table or column name not valid");

// One federated upstream's domain table, read in full every 60 s (5 s until a first load
// succeeded).
class DomainSet {
 public:
  DomainSet(std::shared_ptr<DB> db, const Dialect& d, std::string upstreamID, clock::Clock& clk,
            base::log::Logger log, telemetry::Metrics metrics, const model::Kamailio& settings);

  // The table's domains by canonical host, mapped to their text in the table.
  using Map = std::map<std::string, std::string, std::less<>>;
  boost::asio::awaitable<base::Result<Map>> read(base::Context ctx);
  // One read; on success the set is replaced. False on failure (the last set stays).
  boost::asio::awaitable<bool> load(base::Context ctx);
  // Loads until ctx ends.
  boost::asio::awaitable<void> run(base::Context ctx);

  struct Found {
    std::string text;
    bool found = false;
    bool loaded = false;
  };
  Found stored(std::string_view canonicalHost) const;
  bool isLoaded() const;

 private:
  const std::shared_ptr<DB> db_;
  const std::string upstreamID_;
  const std::string query_;
  clock::Clock& clock_;
  const base::log::Logger log_;
  WarnEvery failures_;
  WarnEvery duplicates_;
  const telemetry::Metrics metrics_;
  mutable base::Mutex mu_;
  std::shared_ptr<const Map> byCanonical_ GUARDED_BY(mu_);  // null until a load succeeded
};

// The open Kamailio user sources and domain tables of the federated upstreams: the
// registrar's Federation. Claim, StoredDomain and Source never wait for a database or the
// store: Sync builds entries outside the lock that guards them and swaps them in.
class Registry {
 public:
  Registry(const secrets::Vault* vault, store::TenantReader& tenants, clock::Clock& clk,
           base::log::Logger log, telemetry::Metrics metrics, ConnectFunc open, DialectFunc d);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Run must have ended (or never started); pools still open are closed as they go.
  ~Registry();

  // Brings the open entries in line with all upstreams: opens the federated upstreams that
  // are new or changed, keeps the rest and retires the others. Failures are joined, one per
  // upstream ("kamailio: upstream %s: %w"). Syncs run one at a time; after Run has ended,
  // nothing.
  boost::asio::awaitable<base::Error> Sync(base::Context ctx,
                                           std::vector<model::Upstream> upstreams);
  // Runs the domain-table loops until ctx ends, then retires every entry and waits until the
  // loops have ended and the pools are closed.
  boost::asio::awaitable<void> Run(base::Context ctx);

  // The upstream claiming the canonical host; ErrUnclaimed, errDomainsNeverLoaded or a
  // TiedError otherwise.
  base::Result<std::string> Claim(std::string_view host) const;
  // The open upstream's user source; it stays usable while held, even once retired.
  std::shared_ptr<usersource::Source> Source(std::string_view upstreamID) const;
  // The canonical domain as the upstream's domain table spells it.
  base::Result<std::string> StoredDomain(std::string_view upstreamID,
                                         std::string_view domain) const;

 private:
  struct Entry;
  static bool sameSettings(const model::Upstream& a, const model::Upstream& b);
  boost::asio::awaitable<base::Result<std::shared_ptr<Entry>>> openEntry(base::Context ctx,
                                                                         const model::Upstream& u);
  void startLocked(const std::shared_ptr<Entry>& e) REQUIRES(mu_);
  void retireLocked(const std::shared_ptr<Entry>& e) REQUIRES(mu_);
  void warnCleartext(const model::Upstream& u);

  const secrets::Vault* vault_;
  store::TenantReader& tenants_;
  clock::Clock& clock_;
  const base::log::Logger log_;
  const telemetry::Metrics metrics_;
  const ConnectFunc open_;
  const DialectFunc dialect_;

  base::AsyncMutex syncMu_;  // one Sync at a time
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> byID_ GUARDED_BY(mu_);
  std::optional<base::Context> runCtx_ GUARDED_BY(mu_);
  std::optional<base::Executor> runEx_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<std::string> warnedCleartext_ GUARDED_BY(mu_);
  // Domain loops and pool closings; shared with them, so a closing started by a Sync before
  // Run never outlives its counter.
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
};

// NewRegistry with connect and dialectFor unless other functions are given.
std::unique_ptr<Registry> NewRegistry(const secrets::Vault* vault, store::TenantReader& tenants,
                                      clock::Clock& clk, base::log::Logger log,
                                      telemetry::Metrics metrics, ConnectFunc open = nullptr,
                                      DialectFunc d = nullptr);

// The live check of settings: connects and pings, probes the domain table (with use_domain)
// and the subscriber table, each step within 2 s; the first failing step as a CheckError.
boost::asio::awaitable<base::Error> Check(base::Context ctx, clock::Clock& clk,
                                          std::string_view password,
                                          const model::Kamailio& settings,
                                          ConnectFunc open = nullptr);

}  // namespace zuv::kamailio

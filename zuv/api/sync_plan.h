#pragma once

// The sync planner: compares the configuration a tenant wants (a Snapshot) with the one stored
// for it, and gives the ordered changes an operator reads and the store writes that apply them
// in one transaction. It writes nothing itself and never calls the store, so it can run on the
// store's writer thread inside the sync transaction. The same source turns a stored
// configuration back into a Snapshot for the export.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zuv/api/sync_plan_requests.h"
#include "zuv/model/model.h"
#include "zuv/secrets/vault.h"
#include "zuv/store/store.h"

namespace base::json {
class Writer;
}

namespace zuv::api {

// The records a snapshot may hold: far more than any real tenant has, and few enough that a sync
// body of the largest size, however small its records, costs a few times its size to decode.
inline constexpr size_t kMaxSnapshotApps = 1000;
inline constexpr size_t kMaxSnapshotUpstreams = 10000;
inline constexpr size_t kMaxSnapshotUsers = 100000;  // under each upstream

// An upstream of a snapshot: the upstream's own settings and, when the list is present, its
// users. A present list, even an empty one, names the section for pruning.
struct SnapshotUpstream : CreateUpstreamRequest {
  std::optional<std::vector<CreateUserRequest>> Users;
  void Describe(Fields& f);
};

// A tenant's wanted configuration. A present list, even an empty one, names its section for
// pruning; an absent one does not.
struct Snapshot {
  std::optional<std::vector<CreateAppRequest>> Apps;
  std::optional<std::vector<SnapshotUpstream>> Upstreams;
  void Describe(Fields& f);
};

// One planned change.
struct Change {
  std::string Op;                   // "create", "update" or "delete"
  std::string Kind;                 // "app", "upstream" or "user"
  std::string Key;                  // appKey, the canonical host, or userKey
  std::vector<std::string> Fields;  // updates: the changed settings
  int64_t Devices = 0;              // deletes of apps and upstreams: their bindings

  friend bool operator==(const Change&, const Change&) = default;
};

// What the planner uses of the admin API server: the record builders and checks that the single
// record endpoints share with it, and the vault. Calls are plain: they wait for nothing.
class PlanServer {
 public:
  virtual ~PlanServer() = default;

  virtual const secrets::Vault& vault() const = 0;
  // Validates a new app, makes the VAPID key of a web app that brings none, takes a new ID and
  // seals the credentials.
  virtual base::Result<model::App> newApp(const model::Tenant& tenant,
                                          CreateAppRequest req) const = 0;
  // Validates the request and builds the app under the given ID with its credentials sealed.
  virtual base::Result<model::App> appFrom(const model::Tenant& tenant, std::string_view appID,
                                           const CreateAppRequest& req) const = 0;
  // Builds a new upstream with its defaults and checks it; the Kamailio password is not sealed.
  virtual base::Result<model::Upstream> newUpstream(std::string_view tenantID,
                                                    const CreateUpstreamRequest& req) const = 0;
  virtual base::Result<model::Bytes> sealKamailioPassword(const model::Tenant& tenant,
                                                          std::string_view upstreamID,
                                                          std::string_view password) const = 0;
  virtual base::Result<std::string> storedDatabasePassword(const model::Tenant& tenant,
                                                           const model::Upstream& up) const = 0;
  virtual base::Result<model::Bytes> sealPassword(const model::Tenant& tenant,
                                                  std::string_view userID,
                                                  std::string_view password) const = 0;
  virtual base::Error checkUsername(std::string_view name) const = 0;
  virtual base::Error checkAuthUsername(std::string_view name) const = 0;
};

// The stored secrets of a configuration, opened, by record ID; a missing entry reads as empty.
struct OpenedSecrets {
  std::map<std::string, std::string> APNsKeys;
  std::map<std::string, std::string> FCMServiceAccounts;
  std::map<std::string, std::string> KamailioPasswords;
  std::map<std::string, std::string> SIPPasswords;
};

// The changes (sorted by kind, key, op) and the writes (in planning order) of one run.
struct Plan {
  std::vector<Change> Changes;
  store::TenantWrites Writes;
};

// Opens every non-empty sealed secret of the stored records (VAPID keys excepted). Failures are
// collected as "decrypt <label> of <record ID>: <cause>" and returned joined.
base::Result<OpenedSecrets> openSecrets(const secrets::Vault& vault, const model::Tenant& tenant,
                                        const std::vector<model::App>& apps,
                                        const std::vector<model::Upstream>& upstreams,
                                        const std::vector<model::User>& users);

// Plans the snapshot against the stored configuration. Refusals are invalid-request errors.
base::Result<Plan> planSync(const PlanServer& srv, const model::Tenant& tenant,
                            const OpenedSecrets& opened, bool prune,
                            const store::TenantConfig& stored, const Snapshot& want);

// The stored configuration as a Snapshot, without secrets; both lists present.
Snapshot snapshotOf(const store::TenantConfig& cfg);

// Names the record in an error: an invalid-request error keeps its prefix and gets
// "<kind> <key>: " before its reason; any other error becomes "<kind> <key>: <cause>".
base::Error inRecord(std::string_view kind, std::string_view key, const base::Error& err);

// The desired upstream with the stored app authentication and bearer settings filled in where
// the snapshot leaves them out.
CreateUpstreamRequest keepCurrentAuth(const model::Upstream& stored,
                                      const CreateUpstreamRequest& want);

// Refuses settings that would send the stored database password to another database: a
// change of driver, host, port or TLS mode needs the password given again. Shared with the
// upstream endpoints.
base::Error refuseStoredPasswordElsewhere(const model::Kamailio& stored,
                                          const model::Kamailio& next);

// Names of the settings that differ between a stored and a planned record, in the fixed orders.
std::vector<std::string> appFields(const model::App& stored, const model::App& planned);
std::vector<std::string> upstreamFields(const model::Upstream& stored,
                                        const model::Upstream& planned);
std::vector<std::string> kamailioFields(const model::Upstream& stored,
                                        const model::Upstream& planned);

// The text a plan is confirmed by: SHA-256, in lower-case hexadecimal, of the JSON array of the
// changes without their device counts, sorted by kind rank, key, op and encoding.
std::string planDigest(const std::vector<Change>& changes);

// The stored users (in the configuration's order) that the writes delete, directly or with
// their upstream.
std::vector<model::User> deletedUsers(const store::TenantConfig& cfg,
                                      const store::TenantWrites& writes);

// A plan with deletes whose digest is not the one the operator confirmed.
inline const base::Error errPlanChanged = base::Error::New("plan changed; run sync again");
// A created upstream whose host another tenant's upstream has.
inline const base::Error errForeignHost = base::Error::New("the host belongs to another tenant");

// The body of a configuration sync.
struct SyncRequest {
  api::Snapshot Snapshot;
  bool Prune = false;
  bool DryRun = false;
  std::optional<std::string> PlanDigest;
  void Describe(Fields& f);
};

// One Kamailio database to check live before a sync writes its settings.
struct SyncCheck {
  std::string host;  // the upstream's canonical host
  model::Kamailio k;
  std::string password;
};

// One planned sync.
struct SyncRun {
  std::vector<Change> changes;
  std::string digest;
  store::TenantWrites writes;
  std::vector<SyncCheck> checks;
  std::vector<model::User> revoke;   // stored users the sync deletes
  std::vector<model::User> disable;  // users the sync turns from enabled to disabled
};

// Opens the stored secrets, plans, and derives the digest and the users to revoke and disable.
base::Result<SyncRun> planRun(const PlanServer& srv, const model::Tenant& tenant,
                              const store::TenantConfig& cfg, const SyncRequest& req);

// True when any change deletes a record.
bool hasDeletes(const std::vector<Change>& changes);

// The plan function of an applied sync, which the store calls inside its write transaction with
// the configuration read there: it plans again, refuses a plan with deletes whose digest is not
// req.PlanDigest (errPlanChanged), and gives the writes. run receives the last run, also when it
// fails; the caller reads it after the store's call has returned.
store::SyncPlanner applyPlanner(const PlanServer& srv, const model::Tenant& tenant,
                                const SyncRequest& req, SyncRun& run);

// The live checks of the Kamailio databases that the plan creates or changes, by host.
base::Result<std::vector<SyncCheck>> kamailioChecks(const PlanServer& srv,
                                                    const model::Tenant& tenant,
                                                    const std::vector<Change>& changes,
                                                    const store::TenantWrites& writes);

// Refuses a created upstream whose host belongs to another tenant ("upstream <host>: " and
// errForeignHost); a failure of the store is returned as it is.
store::Awaitable<base::Error> checkForeignHosts(store::Store& st, base::Context ctx,
                                                const model::Tenant& tenant,
                                                const store::TenantWrites& writes);

// JSON forms of the records: a change with its device count, and a snapshot (an absent list is
// written as null, a present one as an array).
void WriteJSON(base::json::Writer& w, const Change& c);
void WriteJSON(base::json::Writer& w, const Snapshot& s);

}  // namespace zuv::api

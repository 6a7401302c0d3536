/*
 * Declares the records that carry values into and out of SQLite, and the stateless Queries struct
 * that runs the statements on a Conn given by the caller. The runners in run.h prepare the SQL,
 * bind the arguments, step, and scan columns into fresh records. A field's C++ type picks how its
 * column is read: text for std::string, blob for Bytes, integer for int64_t, and bool for bool.
 * Columns and placeholders are matched by position, so a change to a record must be made together
 * with its SQL and its bind or scan list.
 */
#pragma once

// The query layer under sqlite::DB: one function per named SQL statement, run on a
// connection (in or out of a transaction). Row records mirror the table columns in table
// order; argument records list the arguments in the order of the placeholders.
//
// Kinds: :one gives the row or ErrNoRows; :many the rows (empty when none); :exec an error;
// :execrows the number of rows changed; :execlastid the new row's ID.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite::queries {

using Bytes = std::vector<uint8_t>;

// A :one query found no row.
inline const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");

// ---- rows

struct Tenant {
  std::string ID;
  std::string Name;
  Bytes DataKey;
  int64_t CreatedAt = 0;
};

// InsertAppParams holds the same 17 fields in another order: here CreatedAt comes before the VAPID
// fields, there it is last. Values must be carried across by name, since most neighbours are
// strings and a swap would still compile.
struct App {
  std::string ID;
  std::string TenantID;
  std::string Platform;
  std::string BundleID;
  std::string APNsTeamID;
  std::string APNsKeyID;
  Bytes APNsKeyEnc;
  std::string APNsEnvironment;
  std::string FCMProjectID;
  std::string FCMProjectNumber;
  Bytes FCMServiceAccEnc;
  std::string DeliveryMode;
  int64_t CreatedAt = 0;
  Bytes VAPIDPublicKey;
  Bytes VAPIDPrivateKeyEnc;
  std::string VAPIDSubject;
  std::string ManagedRefreshPush;
};

// These 35 fields are written by three argument records: InsertUpstreamParams carries 16,
// SetUpstreamAppAuthParams 4 and SetUpstreamKamailioParams 15, the last two not counting the ID
// that selects the row.
struct Upstream {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Transport;
  std::string Mode;
  std::string ContactStrategy;
  int64_t MaxExpires = 0;
  std::string InviteSourceCIDRs;
  int64_t CreatedAt = 0;
  bool StrictPath = false;
  int64_t KeepaliveSeconds = 0;
  std::string Realm;
  std::string UserSource;
  std::string KamailioDriver;
  std::string KamailioHost;
  int64_t KamailioPort = 0;
  std::string KamailioUser;
  std::string KamailioDatabase;
  std::string KamailioTls;
  Bytes KamailioPasswordEnc;
  // An integer rather than a bool, so the stored number is read as it is and not reduced to true
  // or false.
  int64_t KamailioUseDomain = 0;
  std::string KamailioSubscriberTable;
  std::string KamailioUsernameColumn;
  std::string KamailioDomainColumn;
  std::string KamailioPasswordColumn;
  std::string KamailioHa1Column;
  std::string KamailioDomainTable;
  std::string KamailioDomainTableColumn;
  std::string AppAuth;
  std::string BearerIssuer;
  std::string BearerAudience;
  std::string BearerJwksUrl;
  std::string ManagedRegistration;
};

// AuthUsername is last here but follows Username in InsertUserParams, so the two records are not
// interchangeable by position.
struct User {
  std::string ID;
  std::string TenantID;
  std::string UpstreamID;
  std::string Username;
  Bytes PasswordEnc;
  bool Enabled = false;
  int64_t LastSeenAt = 0;
  int64_t CreatedAt = 0;
  std::string AuthUsername;
};

// Serves both as the row read back and as the argument of PutBinding and PutRenewal. A new column
// must be added to the column list, the placeholders, both bind lists, scanBinding and
// PutBinding's SET. It must also go into either PutRenewal's SET or its WHERE comparison. Today
// the 24 columns split there into the key, 7 that are rewritten and 16 that are compared.
struct Binding {
  // The conflict target of both writes: storing a binding under a key already present updates that
  // row and keeps its rowid, rather than adding a second row.
  std::string Key;
  std::string TenantID;
  // Empty means the binding has no app. Such a row passes the app guard of both writes, and
  // CountBindings leaves it out of its per-app counts.
  std::string AppID;
  std::string UpstreamID;
  std::string AOR;
  std::string ContactURI;
  std::string Platform;
  std::string Provider;
  bool Sandbox = false;
  std::string Param;
  std::string CallToken;
  std::string RemoteToken;
  std::string PURR;
  // This field and the six after it, through DeadReason, are the ones PutRenewal may change. If
  // any field outside this run differs from the stored row, PutRenewal writes nothing and the full
  // PutBinding is needed.
  std::string Transport;
  std::string RemoteAddr;
  int64_t AppExpires = 0;
  int64_t UpstreamExpires = 0;
  int64_t LastRegisterAt = 0;
  int64_t RefreshPushAt = 0;
  std::string DeadReason;
  bool Managed = false;
  std::string CallStr;
  std::string FeatureTags;
  std::string Instance;
};

struct PushEvent {
  // Given by the database on insert, which is why InsertPushEventParams has no such field.
  // ListPushEvents also sorts by it when times are equal.
  int64_t ID = 0;
  std::string TenantID;
  std::string BindingKey;
  std::string Type;
  std::string Provider;
  std::string PushType;
  int64_t StatusCode = 0;
  int64_t LatencyMS = 0;
  std::string Error;
  std::string CallID;
  int64_t CreatedAt = 0;
};

// One count for one app or one upstream; nothing in the row says which, so the caller must match
// RecordID against its own IDs. A binding with an app is counted twice, once under each. For
// example, three bindings on upstream u1, two of them with app a1, give (a1, 2) and (u1, 3). An ID
// without bindings has no row at all, not a row with 0.
struct CountBindingsRow {
  std::string RecordID;
  int64_t Bindings = 0;
};

struct UpstreamUseRow {
  int64_t Found = 0;
  int64_t Bound = 0;
};

// ---- arguments

struct InsertTenantParams {
  std::string ID;
  std::string Name;
  Bytes DataKey;
  int64_t CreatedAt = 0;
};

struct InsertAPIKeyParams {
  Bytes Hash;
  std::string TenantID;
  int64_t CreatedAt = 0;
};

struct InsertAppParams {
  std::string ID;
  std::string TenantID;
  std::string Platform;
  std::string BundleID;
  std::string APNsTeamID;
  std::string APNsKeyID;
  Bytes APNsKeyEnc;
  std::string APNsEnvironment;
  std::string FCMProjectID;
  std::string FCMProjectNumber;
  Bytes FCMServiceAccEnc;
  Bytes VAPIDPublicKey;
  Bytes VAPIDPrivateKeyEnc;
  std::string VAPIDSubject;
  std::string DeliveryMode;
  std::string ManagedRefreshPush;
  int64_t CreatedAt = 0;
};

struct FindAppParams {
  std::string TenantID;
  std::string Platform;
  std::string BundleID;
};

// As in the other update records, the new value comes first and the selecting IDs last, following
// the usual SET before WHERE order of the placeholders.
struct SetAppDeliveryModeParams {
  std::string DeliveryMode;
  std::string ID;
  std::string TenantID;
};

struct SetAppManagedRefreshPushParams {
  std::string ManagedRefreshPush;
  std::string ID;
  std::string TenantID;
};

struct SetAppVAPIDSubjectParams {
  std::string VAPIDSubject;
  std::string ID;
  std::string TenantID;
};

struct GetTenantAppParams {
  std::string ID;
  std::string TenantID;
};

// Platform, BundleID and CreatedAt are absent, so this update cannot carry new values for them.
struct UpdateAppParams {
  std::string APNsTeamID;
  std::string APNsKeyID;
  Bytes APNsKeyEnc;
  std::string APNsEnvironment;
  std::string FCMProjectID;
  std::string FCMProjectNumber;
  Bytes FCMServiceAccEnc;
  Bytes VAPIDPublicKey;
  Bytes VAPIDPrivateKeyEnc;
  std::string VAPIDSubject;
  std::string DeliveryMode;
  std::string ManagedRefreshPush;
  std::string ID;
  std::string TenantID;
};

struct DeleteAppParams {
  std::string ID;
  std::string TenantID;
};

struct DeleteAppBindingsParams {
  std::string AppID;
  std::string TenantID;
};

// The 24 columns of bindings in table order.
using PutBindingParams = Binding;

// Bounds for splitting the table into BindingsInRange calls. Max is inclusive while the range's hi
// is not, so the last range must end at Max + 1: with Min 1 and Max 10, the ranges [1, 6) and [6,
// 11) cover every row. Deleted rows leave gaps, so Count can be less than Max - Min + 1. Test
// Count, not Min or Max, to tell whether the table is empty.
struct BindingRowIDsRow {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Count = 0;
};

struct InsertPushEventParams {
  std::string TenantID;
  std::string BindingKey;
  std::string Type;
  std::string Provider;
  std::string PushType;
  int64_t StatusCode = 0;
  int64_t LatencyMS = 0;
  std::string Error;
  std::string CallID;
  int64_t CreatedAt = 0;
};

// MaxEvents goes straight into LIMIT: the default 0 gives an empty list, and SQLite takes a
// negative value as no limit.
struct ListPushEventsParams {
  std::string TenantID;
  int64_t MaxEvents = 0;
};

// Before is exclusive: an event created at exactly that time stays. MaxEvents caps one call, so a
// full trim repeats the call until it gives less than the cap. With 2500 old events and a cap of
// 1000, the calls give 1000, 1000 and 500. A cap of 0 deletes nothing and would never make
// progress.
struct DeletePushEventsBeforeParams {
  int64_t Before = 0;
  int64_t MaxEvents = 0;
};

struct InsertUpstreamParams {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Transport;
  std::string Mode;
  std::string ContactStrategy;
  int64_t MaxExpires = 0;
  std::string InviteSourceCIDRs;
  bool StrictPath = false;
  int64_t KeepaliveSeconds = 0;
  std::string Realm;
  std::string UserSource;
  std::string ManagedRegistration;
  int64_t CreatedAt = 0;
};

// Host, UserSource and CreatedAt are absent, so an upstream's values for them cannot be changed
// through this record.
struct UpdateUpstreamParams {
  std::string Name;
  int64_t Port = 0;
  std::string Transport;
  int64_t MaxExpires = 0;
  std::string InviteSourceCIDRs;
  bool StrictPath = false;
  std::string Mode;
  std::string ContactStrategy;
  int64_t KeepaliveSeconds = 0;
  std::string Realm;
  std::string ManagedRegistration;
  std::string ID;
  std::string TenantID;
};

// The row is selected by ID alone; unlike UpdateUpstreamParams, this record carries no tenant.
struct SetUpstreamAppAuthParams {
  std::string AppAuth;
  std::string BearerIssuer;
  std::string BearerAudience;
  std::string BearerJwksUrl;
  std::string ID;
};

struct SetUpstreamKamailioParams {
  std::string KamailioDriver;
  std::string KamailioHost;
  int64_t KamailioPort = 0;
  std::string KamailioUser;
  std::string KamailioDatabase;
  std::string KamailioTls;
  Bytes KamailioPasswordEnc;
  int64_t KamailioUseDomain = 0;
  std::string KamailioSubscriberTable;
  std::string KamailioUsernameColumn;
  std::string KamailioDomainColumn;
  std::string KamailioPasswordColumn;
  std::string KamailioHa1Column;
  std::string KamailioDomainTable;
  std::string KamailioDomainTableColumn;
  std::string ID;
};

struct GetTenantUpstreamParams {
  std::string ID;
  std::string TenantID;
};

struct UpstreamUseParams {
  std::string ID;
  std::string TenantID;
};

struct InsertUserParams {
  std::string ID;
  std::string TenantID;
  std::string UpstreamID;
  std::string Username;
  std::string AuthUsername;
  Bytes PasswordEnc;
  bool Enabled = false;
  int64_t LastSeenAt = 0;
  int64_t CreatedAt = 0;
};

// Username and UpstreamID, the pair GetUser looks up by, are not among the values, so an update
// cannot move a user to another login or upstream.
struct UpdateUserParams {
  Bytes PasswordEnc;
  bool Enabled = false;
  std::string AuthUsername;
  std::string ID;
  std::string TenantID;
};

struct GetUserParams {
  std::string UpstreamID;
  std::string Username;
};

struct GetTenantUserParams {
  std::string ID;
  std::string TenantID;
};

struct DeleteUserParams {
  std::string ID;
  std::string TenantID;
};

struct ListUsersParams {
  std::string TenantID;
  std::string UpstreamID;
};

struct TouchUserParams {
  int64_t LastSeenAt = 0;
  std::string ID;
};

// ---- statements

struct Queries {
  // tenants and API keys
  base::Error InsertTenant(Conn& db, const InsertTenantParams& p) const;
  base::Error InsertAPIKey(Conn& db, const InsertAPIKeyParams& p) const;
  base::Result<Tenant> GetTenant(Conn& db, const std::string& id) const;
  // Every tenant, in no defined order (the store's in-memory copy).
  base::Result<std::vector<Tenant>> AllTenants(Conn& db) const;
  base::Result<int64_t> CountTenants(Conn& db) const;
  base::Result<std::string> GetAPIKeyTenantID(Conn& db, const Bytes& hash) const;

  // apps
  base::Error InsertApp(Conn& db, const InsertAppParams& p) const;
  base::Result<App> GetApp(Conn& db, const std::string& id) const;
  base::Result<App> FindApp(Conn& db, const FindAppParams& p) const;
  base::Result<App> FindWebApp(Conn& db, const std::string& tenantID) const;
  base::Result<std::vector<App>> ListApps(Conn& db, const std::string& tenantID) const;
  // Every app, in the order of ListApps (the store's in-memory copy).
  base::Result<std::vector<App>> AllApps(Conn& db) const;
  base::Result<int64_t> SetAppDeliveryMode(Conn& db, const SetAppDeliveryModeParams& p) const;
  base::Result<int64_t> SetAppManagedRefreshPush(Conn& db,
                                                 const SetAppManagedRefreshPushParams& p) const;
  base::Result<int64_t> SetAppVAPIDSubject(Conn& db, const SetAppVAPIDSubjectParams& p) const;
  base::Result<App> GetTenantApp(Conn& db, const GetTenantAppParams& p) const;
  base::Error UpdateApp(Conn& db, const UpdateAppParams& p) const;
  base::Error DeleteAppBindings(Conn& db, const DeleteAppBindingsParams& p) const;
  // PutBinding and PutRenewal look the app up in apps as they write, so once its row is gone they
  // refuse bindings that name it and give 0.
  base::Result<int64_t> DeleteApp(Conn& db, const DeleteAppParams& p) const;

  // bindings
  base::Result<int64_t> PutBinding(Conn& db, const PutBindingParams& p) const;
  // PutBinding when p's key is not stored, or when its stored row differs from p at most in
  // its flow, times and dead reason (a renewal, a refresh push's time): then only those
  // columns are written, and the indexes on the others are left alone. Otherwise, and when the
  // app guard fails, nothing changes and 0 is given.
  base::Result<int64_t> PutRenewal(Conn& db, const PutBindingParams& p) const;
  // A key that is not stored gives ErrNoRows as the error, so callers must tell that apart from a
  // failed query.
  base::Result<Binding> GetBinding(Conn& db, const std::string& key) const;
  // Every row, handed one by one to each.
  base::Error AllBindings(Conn& db, const std::function<void(Binding&&)>& each) const;
  // An empty table gives 0 and not ErrNoRows, because COUNT(*) without GROUP BY yields one row in
  // every case.
  base::Result<int64_t> CountAllBindings(Conn& db) const;
  // The rows of AllBindings with lo <= rowid < hi, in the same order.
  base::Error BindingsInRange(Conn& db, int64_t lo, int64_t hi,
                              const std::function<void(Binding&&)>& each) const;
  // The smallest and largest rowid of the bindings (0 and 0 when there are none) and their count.
  base::Result<BindingRowIDsRow> BindingRowIDs(Conn& db) const;
  // Gives 1 when the row was deleted and 0 when the key was not stored; a missing key is not an
  // error.
  base::Result<int64_t> DeleteBinding(Conn& db, const std::string& key) const;
  base::Result<std::vector<CountBindingsRow>> CountBindings(Conn& db,
                                                            const std::string& tenantID) const;

  // push events
  base::Result<int64_t> InsertPushEvent(Conn& db, const InsertPushEventParams& p) const;
  base::Result<std::vector<PushEvent>> ListPushEvents(Conn& db,
                                                      const ListPushEventsParams& p) const;
  base::Result<int64_t> DeletePushEventsBefore(Conn& db,
                                               const DeletePushEventsBeforeParams& p) const;

  // upstreams
  base::Error InsertUpstream(Conn& db, const InsertUpstreamParams& p) const;
  base::Error UpdateUpstream(Conn& db, const UpdateUpstreamParams& p) const;
  base::Error SetUpstreamAppAuth(Conn& db, const SetUpstreamAppAuthParams& p) const;
  base::Error SetUpstreamKamailio(Conn& db, const SetUpstreamKamailioParams& p) const;
  base::Result<Upstream> GetUpstreamByID(Conn& db, const std::string& id) const;
  // No tenant is passed, so the host alone has to identify the upstream across all tenants.
  base::Result<Upstream> GetUpstreamByHost(Conn& db, const std::string& host) const;
  base::Result<Upstream> GetTenantUpstream(Conn& db, const GetTenantUpstreamParams& p) const;
  base::Result<std::vector<Upstream>> ListUpstreams(Conn& db, const std::string& tenantID) const;
  base::Result<std::vector<Upstream>> AllUpstreams(Conn& db) const;
  base::Result<UpstreamUseRow> UpstreamUse(Conn& db, const UpstreamUseParams& p) const;
  base::Result<std::string> UpstreamUserSource(Conn& db, const std::string& id) const;
  base::Error DeleteUpstream(Conn& db, const std::string& id) const;

  // users
  base::Error InsertUser(Conn& db, const InsertUserParams& p) const;
  base::Result<User> GetUser(Conn& db, const GetUserParams& p) const;
  base::Result<User> GetTenantUser(Conn& db, const GetTenantUserParams& p) const;
  base::Result<std::vector<User>> ListUsers(Conn& db, const ListUsersParams& p) const;
  base::Error UpdateUser(Conn& db, const UpdateUserParams& p) const;
  base::Result<int64_t> DeleteUser(Conn& db, const DeleteUserParams& p) const;
  base::Result<int64_t> TouchUser(Conn& db, const TouchUserParams& p) const;
  base::Result<std::vector<User>> ListZuvUsers(Conn& db, const std::string& tenantID) const;
};

}  // namespace zuv::store::sqlite::queries

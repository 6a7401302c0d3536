#pragma once

// The handling of one app REGISTER (inside the package): the record, its answer functions,
// the entry checks, and the plan of one Contact with its passthrough registration.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumek/sip/header.h"
#include "lumek/sip/server_transaction.h"
#include "zuv/registrar/registrar.h"

namespace zuv::registrar {

// One AOR at one upstream.
struct UpstreamAOR {
  std::string upstreamID;
  std::string uri;
};

// The plan of one Contact.
struct Registration {
  model::Upstream up;
  UpstreamAOR aor;
  pn::Params params;
  bool hasPush = false;
  std::optional<model::App> app;
  std::vector<uint8_t> vapid;
  std::shared_ptr<const lumek::sip::ContactHeader> sent;
  lumek::sip::Uri contact;
  std::string contactURI;  // the text form of contact, made once
  lumek::sip::HeaderParams contactParams;
  std::string instance;
  std::string key;
  std::string purr;
  std::string leaseKey;
  std::optional<lumek::sip::Uri> replaces;
  std::optional<model::Binding> evicts;
  bool evicted = false;
  bool duplicate = false;
  int64_t requested = 0;
  int64_t forwarded = 0;
  // The AOR's change counter when the plan read its bindings.
  Cache::AORVersion version;
};

// The revocation counters of an AOR read when its managed REGISTER began.
using RevocationSnapshot = std::pair<uint64_t, uint64_t>;

// The gateway's current registration at the PBX for a managed REGISTER, when there is one.
struct CurrentLease {
  std::optional<model::Time> expires;
  std::string tags;
};

struct LeaseOutcome {
  int64_t granted = 0;
  bool leased = false;  // a REGISTER went to the PBX
};

// Which binding a Contact renews: its key, PURR and stored Contact (empty for a new key).
struct Identified {
  std::string key, purr, stored;
};

// ---- binding identity, eviction and Contact expiry ----

Identified identity(const Registrar& r, std::string_view tenantID, std::string_view upstreamID,
                    std::string_view aor, std::string_view instance, const pn::Params& params,
                    std::string_view contact);
bool contactInUse(const Registrar& r, std::string_view tenantID, std::string_view upstreamID,
                  std::string_view aor, std::string_view skip, std::string_view contact);
std::optional<model::Binding> sameContact(const Registrar& r, std::string_view tenantID,
                                          std::string_view upstreamID, std::string_view aor,
                                          std::string_view skip, std::string_view contact,
                                          std::string_view instance);
// The same over bindings already read (one AOR's at one upstream, in key order).
Identified identity(std::span<const model::Binding> bs, std::string_view instance,
                    const pn::Params& params, std::string_view contact);
bool contactInUse(std::span<const model::Binding> bs, std::string_view skip,
                  std::string_view contact);
std::optional<model::Binding> sameContact(std::span<const model::Binding> bs, std::string_view skip,
                                          std::string_view contact, std::string_view instance);
std::optional<model::Binding> evictee(const std::vector<model::Binding>& bs, int limit);
std::optional<upstream::Evicted> evicted(const Registrar& r, const Registration& p);
// The first header of that name as a decimal integer of 0 or more.
std::optional<int64_t> headerInt(const lumek::sip::MessageData& m, std::string_view name);
int64_t requestedExpires(const lumek::sip::Request& req, const lumek::sip::ContactHeader& c);
lumek::sip::HeaderParams withExpires(const lumek::sip::HeaderParams& params,
                                     std::string_view value);
void setExpires(lumek::sip::Response& res, const lumek::sip::ContactHeader& sent, int64_t seconds,
                const lumek::sip::Uri& contact);
std::string featureTags(const lumek::sip::HeaderParams& params);
// An earlier install of the device of b: another key, the same tenant, app and call token,
// and a non-empty remote token other than b's.
bool reinstalledBefore(const model::Binding& b, const model::Binding& other);
boost::asio::awaitable<base::Result<model::App>> findApp(base::Context ctx, Store& st,
                                                         std::string_view tenantID,
                                                         const pn::Params& params);

class RegisterHandling final : public Handling {
 public:
  RegisterHandling(Registrar& r, std::shared_ptr<lumek::sip::Request> req,
                   std::shared_ptr<lumek::sip::ServerTransaction> tx);

  Registrar& r;
  std::shared_ptr<lumek::sip::ServerTransaction> tx;

  // ---- answers ----
  void respond(std::shared_ptr<lumek::sip::Response> res) override;
  std::shared_ptr<lumek::sip::Response> own(int status, std::string_view reason) override;
  void reply(int status, std::string_view reason) override;
  void unavailable() override;
  void accept(std::shared_ptr<lumek::sip::Response> res);
  void rejectRateLimited();
  void rejectStopping();
  void replyPushNotSupported();
  void replySubscriptionRefused();
  void upstreamFailed(const base::Error& err);
  void relayRefusal(std::shared_ptr<lumek::sip::Response> res);
  // Sends the REGISTER to its PBX and counts the answer: a failure or a refusal is answered
  // here and gives nothing, a 2xx is handed back.
  boost::asio::awaitable<std::optional<upstream::RegisterResult>> relayed(
      base::Context ctx, upstream::RegisterInput in);
  void removeFailed(std::string_view key, const base::Error& err);
  void retryLater(const base::Error& err);

  // ---- the entry ----
  boost::asio::awaitable<void> run(base::Context ctx);
  bool refuseUnrelayable();
  boost::asio::awaitable<std::optional<model::Upstream>> findUpstream(base::Context ctx);
  boost::asio::awaitable<std::optional<model::Upstream>> claimedUpstream(base::Context ctx,
                                                                         std::string host);
  std::optional<std::vector<std::shared_ptr<lumek::sip::ContactHeader>>> contacts();
  std::optional<UpstreamAOR> upstreamAORof(const model::Upstream& up);
  boost::asio::awaitable<void> unregisterAll(base::Context ctx, const model::Upstream& up,
                                             const UpstreamAOR& a, size_t n);
  boost::asio::awaitable<void> query(base::Context ctx, const model::Upstream& up);
  boost::asio::awaitable<void> passthrough(base::Context ctx, model::Upstream up,
                                           const UpstreamAOR& a,
                                           std::shared_ptr<lumek::sip::ContactHeader> c);
  // ---- managed upstreams ----
  boost::asio::awaitable<void> managed(base::Context ctx, const model::Upstream& up,
                                       const UpstreamAOR& a,
                                       std::vector<std::shared_ptr<lumek::sip::ContactHeader>> cs);
  void managedQuery(const model::Upstream& up, const UpstreamAOR& a);
  boost::asio::awaitable<void> managedUnregisterAll(base::Context ctx, const model::Upstream& up,
                                                    const UpstreamAOR& a, size_t n,
                                                    const upstream::LeaseInput& in);
  boost::asio::awaitable<void> managedRegister(base::Context ctx, const model::Upstream& up,
                                               const UpstreamAOR& a,
                                               std::shared_ptr<lumek::sip::ContactHeader> c,
                                               RevocationSnapshot snap, upstream::LeaseInput in);
  // True when the PBX holds a registration that the gateway did not keep.
  boost::asio::awaitable<bool> leaseAndKeep(base::Context ctx, const model::Upstream& up,
                                            Registration& p,
                                            const std::optional<model::Binding>& existing,
                                            uint64_t version, upstream::LeaseInput& in,
                                            RevocationSnapshot snap);
  boost::asio::awaitable<base::Result<CurrentLease>> userLease(base::Context ctx,
                                                               const model::Upstream& up,
                                                               const Registration& p,
                                                               upstream::LeaseInput& in);
  boost::asio::awaitable<std::optional<LeaseOutcome>> leaseUnlessCurrent(base::Context ctx,
                                                                         Registration& p,
                                                                         upstream::LeaseInput& in,
                                                                         const CurrentLease& cur);
  void leaseFailed(const Registration& p, const base::Error& err);
  boost::asio::awaitable<bool> finishManaged(base::Context ctx, Registration& p, uint64_t version,
                                             int64_t granted, bool leased, RevocationSnapshot snap);
  // True when the PBX may hold a registration under the lease key that no kept binding
  // stands for (the binding was not stored).
  boost::asio::awaitable<bool> keepManaged(base::Context ctx, Registration& p, int64_t granted,
                                           bool leased);
  void answerKeyRequest(const Registration& p);
  boost::asio::awaitable<void> managedUnregister(base::Context ctx, Registration& p,
                                                 const upstream::LeaseInput& in);
  boost::asio::awaitable<void> release(base::Context ctx, std::vector<model::Binding> bs,
                                       const upstream::LeaseInput& in);

  // ---- passthrough registration ----
  // Makes the plan in p, a fresh one that the caller keeps (a plan is large: handing it out of
  // the coroutine's frame moved it twice); false when it was refused and the request answered.
  boost::asio::awaitable<bool> newRegistration(base::Context ctx, Registration& p,
                                               model::Upstream up, const UpstreamAOR& a,
                                               std::shared_ptr<lumek::sip::ContactHeader> c);
  boost::asio::awaitable<bool> pushAllowed(base::Context ctx, Registration& p);
  boost::asio::awaitable<std::optional<model::App>> lookupApp(base::Context ctx,
                                                              std::string_view tenantID,
                                                              const pn::Params& params);
  boost::asio::awaitable<void> answerQuery(base::Context ctx, Registration& p);
  boost::asio::awaitable<bool> registerAt(base::Context ctx, Registration& p, uint64_t version);
  boost::asio::awaitable<bool> keep(base::Context ctx, Registration& p,
                                    std::shared_ptr<lumek::sip::Response> res, int64_t granted,
                                    bool grantedFlag);
  model::Binding newBinding(const Registration& p, int64_t pbxExpiry, int64_t appExpiry);
  // Answers a registration whose binding the store did not take: 404 when its upstream is
  // gone, 555 when its app is, else 500 with Retry-After.
  void notStored(const Registration& p, const base::Error& err);
  std::string featureCaps(const Registration& p, int64_t lead) const;
  void onIntervalTooBrief(const Registration& p, const lumek::sip::Response& res);
  void pathMissing(const Registration& p);
  boost::asio::awaitable<bool> refusePath(base::Context ctx, Registration& p);
  boost::asio::awaitable<void> notKept(base::Context ctx, Registration& p,
                                       std::shared_ptr<lumek::sip::Response> res);
  boost::asio::awaitable<void> undoAtPBX(const Registration& p);
  boost::asio::awaitable<void> dropEvicted(base::Context ctx, Registration& p);
  void dropReinstalled(const model::Binding& b);
};

bool upstreamDeleted(const base::Error& err);

}  // namespace zuv::registrar

#pragma once

// The gateway's SIP client toward PBXs. Forwarder relays an app's REGISTER to its upstream
// (passthrough) and keeps the gateway's own registrations there (leases, managed mode); the
// keepalive (keepalive.h) watches upstreams with OPTIONS. Everything goes through the SIP core
// (core.h).
//
//   auto fwd = upstream::New(core);
//   auto res = co_await fwd->Register(ctx, {.Request = req, .Upstream = up, ...});
//   auto granted = co_await fwd->Lease(ctx, {.Upstream = up, .Key = key, ...});
//
// Every final answer of a relayed REGISTER is a result, not an error; a lease maps the
// answer onto the errors below.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/key_text.h"
#include "base/sharded_map.h"
#include "base/sync.h"
#include "lumek/sip/message.h"
#include "lumek/sip/params.h"
#include "lumek/sip/uri.h"
#include "zuv/model/model.h"
#include "zuv/upstream/core.h"
#include "zuv/usersource/usersource.h"

namespace zuv::sipcore {
class Core;
}

namespace zuv::upstream {

// The request was not sent, or its transaction failed in the transport.
inline const base::Error ErrTransport = base::Error::New("upstream: transport error");
// A lease's credentials were refused by the PBX, or could not answer its challenge.
inline const base::Error ErrCredentialsRefused =
    base::Error::New("upstream: the PBX refused the credentials");
// A lease holding only an HA1 found no MD5 challenge in the HA1's realm.
inline const base::Error ErrNoRealmChallenge =
    base::Errorf("%w: no MD5 challenge in the ha1's realm", ErrCredentialsRefused);

// Detail (base::As) of a lease's final non-2xx answer that is no refusal of the credentials:
// "upstream: lease register: <status> <reason>".
struct RejectedError {
  int Status = 0;
  std::string Reason;
};

// Detail (base::As) of a 423 answer to a lease with a usable Min-Expires:
// "upstream: lease register: 423, Min-Expires <n>".
struct IntervalTooBriefError {
  int64_t MinExpires = 0;
};

// Another binding that a registration replaces.
struct Evicted {
  std::string BindingKey;
  lumek::sip::Uri Contact;
};

struct RegisterInput {
  std::shared_ptr<const lumek::sip::Request> Request;  // the app's REGISTER, never modified
  model::Upstream Upstream;
  std::string BindingKey;                   // the flow token of the Path URI or masquerade Contact
  lumek::sip::Uri Contact;                  // the URI of the app's Contact
  lumek::sip::HeaderParams ContactParams;   // the app Contact's header parameters
  int64_t Expires = 0;                      // the expiry to ask the PBX for, in seconds
  bool Wildcard = false;                    // Contact "*"
  bool Query = false;                       // no Contact
  std::optional<lumek::sip::Uri> Replaces;  // a contact of this binding the PBX is to drop
  std::optional<upstream::Evicted> Evicts;  // another binding this one replaces
  uint32_t CSeq = 0;                        // the CSeq number to send; 0 keeps the app's
};

struct RegisterResult {
  std::shared_ptr<lumek::sip::Response> Response;  // the PBX's final answer, cleaned
  int64_t GrantedExpires = 0;  // granted to the contact sent; never above what was asked
  bool Granted = false;
  bool PathKept = false;  // the 2xx kept a Path of the gateway; always for masquerade
};

struct LeaseInput {
  model::Upstream Upstream;
  std::string Key;          // the lease's key, and the flow token of its Contact
  std::string AOR;          // the address of record, a SIP URI
  std::string Domain;       // when set, the host registered under
  std::string FeatureTags;  // Contact header parameters, separated by ";"
  usersource::Credential Credential;
  int64_t Expires = 0;
};

// The next hop toward an upstream: "host:port" (an IPv6 host in brackets) and the
// transport in upper case.
struct Hop {
  std::string Dest;
  std::string Transport;
};
Hop Addr(const model::Upstream& up);

// The request's CSeq number plus one; none when it has no CSeq or its number is 2^31 - 1 or
// more (the result never exceeds the largest number SIP allows).
std::optional<uint32_t> NextCSeq(const lumek::sip::Request& req);

class Forwarder {
 public:
  explicit Forwarder(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Relays the app's REGISTER to its upstream and waits for the final answer; the caller's
  // context and the transaction's timers bound the wait. The client transaction is ended
  // before it returns.
  boost::asio::awaitable<base::Result<RegisterResult>> Register(base::Context ctx,
                                                                RegisterInput in);

  // One registration of the lease with in.Expires, answering at most one digest challenge;
  // gives the expiry granted (never above what was asked).
  boost::asio::awaitable<base::Result<int64_t>> Lease(base::Context ctx, LeaseInput in);
  // The same registration with expiry 0; then the lease is forgotten, whatever the outcome.
  boost::asio::awaitable<base::Error> Unlease(base::Context ctx, LeaseInput in);
  // A lease is held under key.
  bool Leased(std::string_view key) const;
  // Forgets, without a request to the PBX, every lease whose key keep rejects. The table is
  // walked a slice at a time: each slice's keys are copied out under the table's lock (into
  // buffers the walk reuses) and judged by keep without it, so keep may take locks of its
  // own or read this Forwarder, and a walk of a million leases never holds the lock for
  // long. A lease made while the walk runs may be missed or judged twice.
  void RetainLeases(const std::function<bool(std::string_view)>& keep);
  // The keys of the leases keep rejects, in no particular order; nothing is forgotten. The
  // walk is the one of RetainLeases.
  std::vector<std::string> StaleLeases(const std::function<bool(std::string_view)>& keep) const;
  // How many lease records were ever made: a caller that pruned the table learns whether a
  // key it has not judged may have come since.
  uint64_t LeasesMade() const {
    base::MutexLock lk(mu_);
    return made_;
  }

  // ---- used inside the package and by its tests ----

  // The REGISTER that Register sends (before the core adds its Via).
  std::shared_ptr<lumek::sip::Request> rewrite(const RegisterInput& in) const;
  // Cleans the PBX's final answer for the app and reads what it granted.
  RegisterResult clean(const RegisterInput& in, std::shared_ptr<lumek::sip::Response> res) const;

  struct LeaseRecord {
    std::string callID;
    std::string fromTag;
    uint32_t cseq = 0;
  };
  // The lease of key (made when there is none) with its CSeq raised.
  LeaseRecord next(const std::string& key);

 private:
  lumek::sip::Uri contactURI(const RegisterInput& in) const;
  boost::asio::awaitable<base::Result<int64_t>> send(base::Context ctx, const LeaseInput& in,
                                                     int64_t expires);

  std::shared_ptr<Core> core_;
  // Calls judge(keys) for each slice of the leases' keys, copied out under mu_; judge runs
  // without it.
  void eachLeaseSlice(const std::function<void(std::span<const std::string>)>& judge) const;

  // A lease as the table keeps it (a million leases keep one each): its Call-ID and From tag
  // as the random numbers they are written from (as NewTag writes them), its CSeq.
  struct StoredLease {
    uint64_t callID[2] = {};
    uint64_t fromTag = 0;
    uint32_t cseq = 0;
  };
  using LeaseTable =
      std::unordered_map<base::KeyText, StoredLease, base::KeyTextHash, base::KeyTextEq>;

  mutable base::Mutex mu_;
  // Sharded: a million leases never rehash at once under the lock.
  base::ShardedMap<LeaseTable, 4096> leases_ GUARDED_BY(mu_);
  uint64_t made_ GUARDED_BY(mu_) = 0;
};

// The Forwarder over the SIP core, with an empty lease table.
std::shared_ptr<Forwarder> New(std::shared_ptr<sipcore::Core> core);
// The same over any Core (tests pass a fake).
std::shared_ptr<Forwarder> New(std::shared_ptr<Core> core);
// The gateway's SIP core seen through the calls this package makes.
std::shared_ptr<Core> CoreOf(std::shared_ptr<sipcore::Core> core);

}  // namespace zuv::upstream

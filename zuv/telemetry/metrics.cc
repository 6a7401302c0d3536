/*
 * Creates the gateway's metric families and turns events into updates of them. NewMetrics
 * registers the families with a Registry and keeps their handles in a MetricsState, where the
 * event methods of Metrics pick a series by its label values and change it. Numbers that are kept
 * elsewhere, such as open connections, come in as callbacks instead and have no event method.
 * MetricsHandler renders a Registry as text on request. Four event methods also note the upstream
 * ID in a shared IDSet, from which KeepUserSources learns whose series to delete.
 */
#include "zuv/telemetry/metrics.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/sync.h"

namespace zuv::telemetry {

namespace {

// Splits off the whole seconds before going to floating point, so that they stay exact: 1500000000
// ns gives 1 + 0.5. For a negative duration both parts are negative, and the sum still holds.
double seconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The upstream IDs that appeared in a user-source family since they were last forgotten.
class IDSet {
 public:
  void add(std::string_view id) {
    base::MutexLock lock(mu_);
    // The set's transparent comparison looks up the string_view directly, so a string is built
    // only for an ID not seen before. This runs on each user-source event, and nearly all of those
    // repeat a known ID.
    if (ids_.find(id) == ids_.end()) ids_.emplace(id);
  }
  // Removes the IDs not in keep and returns them, so the caller can delete their series after the
  // lock is released. With {a, b} stored and keep {b, c}, it returns {a}; c is not added. An empty
  // keep clears the set.
  std::vector<std::string> removeExcept(const std::vector<std::string>& keep) {
    base::MutexLock lock(mu_);
    std::vector<std::string> removed;
    for (auto it = ids_.begin(); it != ids_.end();) {
      if (std::find(keep.begin(), keep.end(), *it) == keep.end()) {
        // Copied before the erase, which destroys the string that the iterator points to.
        removed.push_back(*it);
        it = ids_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

 private:
  base::Mutex mu_;
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mu_);
};

}  // namespace

// The handles that the event methods use, one for each family NewMetrics registers. The Registry
// gets the same shared pointers, so an update made here shows in its next output.
struct MetricsState {
  std::shared_ptr<FuncSeries> Bindings;
  std::shared_ptr<Single<Counter>> Panics;
  std::shared_ptr<Single<Gauge>> CertNotAfter;
  std::shared_ptr<CounterVec> Registrations;
  std::shared_ptr<CounterVec> AuthFailures;
  std::shared_ptr<Single<Counter>> AuthBans;
  std::shared_ptr<Single<Counter>> BannedRegister;
  std::shared_ptr<Single<Counter>> AuthFailuresDropped;
  std::shared_ptr<FuncSeries> BucketDepth;
  std::shared_ptr<HistogramVec> HoldSeconds;
  std::shared_ptr<CounterVec> RefusedInvites;
  std::shared_ptr<CounterVec> InviteOutcomes;
  std::shared_ptr<CounterVec> AppRequests;
  std::shared_ptr<CounterVec> Pushes;
  std::shared_ptr<HistogramVec> PushLatency;
  std::shared_ptr<GaugeVec> QueueDepth;
  std::shared_ptr<CounterVec> QueueSkipped;
  std::shared_ptr<CounterVec> EventsDropped;
  std::shared_ptr<CounterVec> UpstreamRequests;
  std::shared_ptr<Single<Histogram>> UpstreamRegisterTime;
  std::shared_ptr<CounterVec> PathMissing;
  std::shared_ptr<GaugeVec> UpstreamUp;
  std::shared_ptr<CounterVec> KeepaliveFailures;
  std::shared_ptr<CounterVec> UpstreamAuthFailures;
  std::shared_ptr<CounterVec> BearerVerifications;
  std::shared_ptr<CounterVec> BearerKeyFetchFailures;
  std::shared_ptr<CounterVec> UserSourceLookups;
  std::shared_ptr<HistogramVec> UserSourceLookupTime;
  std::shared_ptr<GaugeVec> KamailioDomains;
  std::shared_ptr<CounterVec> KamailioDomainLoadFailures;
  // Covers the UserSource and Kamailio families. Mutable, so that IDs can be added through a const
  // state, as the event methods are const.
  mutable IDSet userSourceIDs;
};

// The two callbacks supply the values of zuv_bindings and zuv_bucket_depth. The label names given
// to each family here fix the order in which the event methods must pass their label values.
Metrics NewMetrics(Registry& reg, std::function<double()> bindings, std::function<double()> held) {
  auto m = std::make_shared<MetricsState>();
  // Registers a family and returns the same pointer, so that a field cannot be filled with a
  // family that was left unregistered.
  auto must = [&reg](auto c) {
    reg.MustRegister(c);
    return c;
  };

  m->Bindings = must(NewGaugeFunc("zuv_bindings", "Live bindings.", std::move(bindings)));
  m->Panics = must(NewCounter(
      "zuv_panics_total",
      "Failures caught and survived in SIP handlers, router tasks, and push and refresh workers."));
  m->CertNotAfter = must(NewGauge("zuv_tls_cert_not_after_timestamp_seconds",
                                  "When the app listener's certificate expires, in Unix seconds."));

  m->Registrations = must(NewCounterVec("zuv_registrations_total",
                                        "REGISTER requests from apps by result.", {"result"}));
  m->AuthFailures = must(NewCounterVec(
      "zuv_register_auth_failures_total",
      "Refused credentials that count toward a ban of their source, by reason.", {"reason"}));
  m->AuthBans = must(NewCounter("zuv_register_bans_total",
                                "Sources banned for failing authentication too often."));
  m->BannedRegister = must(NewCounter("zuv_register_banned_total",
                                      "REGISTERs refused because their source was banned."));
  m->AuthFailuresDropped = must(NewCounter(
      "zuv_register_auth_failures_dropped_total",
      "Failed authentications not counted toward a ban because the table of sources was full."));
  // With is called for its side effect alone: it creates the series at zero, so that a result is
  // visible before it first happens and its first event shows as a step from 0 to 1.
  for (auto r : {"ok", "rejected", "upstream_error"}) m->Registrations->With({r});
  for (auto r :
       {"wrong_password", "unknown_user", "disabled_user", "username_mismatch",
        "ambiguous_credentials", "pbx_refused", "bearer_invalid", "bearer_subject_mismatch"}) {
    // A reason outside this list can still be counted, but its series appears only with its first
    // event.
    m->AuthFailures->With({r});
  }

  m->BucketDepth = must(
      NewGaugeFunc("zuv_bucket_depth", "INVITEs held while their apps wake.", std::move(held)));
  // Ten buckets that double from 0.25 s: 0.25, 0.5, 1 and so on up to 128 s.
  m->HoldSeconds =
      must(NewHistogramVec("zuv_hold_seconds", "Time an INVITE was held, by how the hold ended.",
                           {"outcome"}, ExponentialBuckets(0.25, 2, 10)));
  m->RefusedInvites = must(NewCounterVec(
      "zuv_invites_refused_total",
      "INVITEs that zuv refused because it held its maximum, per device or in total.", {"reason"}));
  m->InviteOutcomes = must(NewCounterVec(
      "zuv_invite_outcomes_total", "INVITEs from PBXs by how zuv answered them.", {"result"}));
  m->AppRequests = must(NewCounterVec(
      "zuv_app_requests_total",
      "Requests that apps started toward their PBX, by method and result.", {"method", "result"}));

  m->Pushes =
      must(NewCounterVec("zuv_pushes_total", "Push attempts by provider, event type, and result.",
                         {"provider", "type", "result"}));
  // Eleven doubling buckets, from 10 ms up to 10.24 s.
  m->PushLatency =
      must(NewHistogramVec("zuv_push_latency_seconds", "Time to get a push provider's answer.",
                           {"provider"}, ExponentialBuckets(0.01, 2, 11)));
  m->QueueDepth =
      must(NewGaugeVec("zuv_push_queue_depth", "Pushes waiting for a worker, by provider and lane.",
                       {"provider", "lane"}));
  m->QueueSkipped = must(NewCounterVec(
      "zuv_push_queue_skipped_total",
      "Queued pushes that a worker skipped because the caller had given up, by provider and lane.",
      {"provider", "lane"}));
  m->EventsDropped = must(NewCounterVec(
      "zuv_push_events_dropped_total",
      "Push events not stored, by reason: the queue was full, the store failed, or zuv stopped "
      "first.",
      {"reason"}));
  // These labels have a fixed set of values and can be created now. Families labelled by upstream
  // cannot, as the IDs are not known here; their series begin with the first event.
  for (auto r : {"queue_full", "store_error", "shutdown"}) m->EventsDropped->With({r});

  m->UpstreamRequests = must(NewCounterVec(
      "zuv_upstream_requests_total", "Requests zuv sent upstream, by method and response class.",
      {"method", "class"}));
  // Fourteen doubling buckets, from 5 ms up to 40.96 s.
  m->UpstreamRegisterTime = must(NewHistogram(
      "zuv_upstream_register_seconds", "Time the PBX took to answer a REGISTER that zuv forwarded.",
      ExponentialBuckets(0.005, 2, 14)));
  m->PathMissing = must(NewCounterVec(
      "zuv_upstream_path_missing_total",
      "Registrations whose 2xx from the PBX didn't keep zuv's Path, by upstream.", {"upstream"}));
  m->UpstreamUp = must(NewGaugeVec(
      "zuv_upstream_up",
      "Whether the upstream answered zuv's recent OPTIONS: 1 when it did, 0 after 3 missed in a "
      "row.",
      {"upstream"}));
  m->KeepaliveFailures =
      must(NewCounterVec("zuv_upstream_keepalive_failures_total",
                         "OPTIONS to the upstream that got no response in time.", {"upstream"}));
  m->UpstreamAuthFailures = must(
      NewCounterVec("zuv_upstream_auth_failures_total",
                    "Managed registrations whose stored credentials the PBX refused, by upstream.",
                    {"upstream"}));

  m->UserSourceLookups = must(NewCounterVec(
      "zuv_user_source_lookups_total",
      "Lookups of a managed upstream's users, by upstream and result: found, missing, "
      "unavailable, or cached.",
      {"upstream", "result"}));
  // The bounds are listed by hand and end at 2 s; a slower query is counted only in the total and
  // the sum, above the last bound.
  m->UserSourceLookupTime =
      must(NewHistogramVec("zuv_user_source_lookup_seconds",
                           "Time a Kamailio database took to answer a subscriber query.",
                           {"upstream"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2}));
  m->KamailioDomains =
      must(NewGaugeVec("zuv_kamailio_domains",
                       "Domains in the upstream's last loaded Kamailio domain set.", {"upstream"}));
  m->KamailioDomainLoadFailures =
      must(NewCounterVec("zuv_kamailio_domain_load_failures_total",
                         "Loads of the upstream's Kamailio domain set that failed.", {"upstream"}));

  m->BearerVerifications = must(NewCounterVec(
      "zuv_bearer_verifications_total", "Bearer tokens on app REGISTERs, by upstream and result.",
      {"upstream", "result"}));
  m->BearerKeyFetchFailures =
      must(NewCounterVec("zuv_bearer_key_fetch_failures_total",
                         "Failed fetches of an upstream's token issuer keys.", {"upstream"}));

  // The state moves into the returned Metrics. A Metrics without one ignores events, which lets
  // callers run with metrics switched off.
  return Metrics(std::move(m));
}

void RegisterAppConnectionGauges(Registry& reg, std::function<double(std::string_view)> open,
                                 std::function<double()> refused) {
  // A std::string, so that the callback captures its own copy of the name and can still use it
  // after the loop has ended.
  for (std::string t : {"tls", "wss"}) {
    // Both rounds register the same family name; the constant label "transport" keeps the two
    // series apart. Without an open callback the gauge reads 0.
    reg.MustRegister(NewGaugeFunc("zuv_app_connections", "App connections open now.",
                                  [open, t] { return open ? open(t) : 0; }, {{"transport", t}}));
  }
  reg.MustRegister(
      NewCounterFunc("zuv_app_connections_refused_total",
                     "App connections closed at accept because app_max_connections were open.",
                     std::move(refused)));
}

void RegisterSIPLogDropped(Registry& reg, std::function<double()> dropped) {
  reg.MustRegister(
      NewCounterFunc("zuv_sip_log_dropped_total",
                     "SIP messages that the SIP log dropped because writing the log fell behind.",
                     std::move(dropped)));
}

void RegisterGatewayGauges(Registry& reg, std::function<double()> queued,
                           std::function<double(std::string_view)> open) {
  reg.MustRegister(NewGaugeFunc("zuv_push_event_queue_depth", "Push events waiting to be stored.",
                                std::move(queued)));
  for (std::string p : {"apns", "fcm"}) {
    // As with the connection gauges, one name is registered per provider and told apart by its
    // label. The callback holds copies of open and p, since it outlives this function.
    reg.MustRegister(NewGaugeFunc(
        "zuv_push_breakers_open",
        "Apps whose circuit breaker is open or waiting for its trial, by push provider.",
        [open, p] { return open ? open(p) : 0; }, {{"provider", p}}));
  }
}

std::function<HTTPResponse()> MetricsHandler(const Registry& reg) {
  // Holds the registry by reference, so the registry must outlive the returned handler. Gather
  // runs at each call, and nothing is cached between requests.
  return [&reg] {
    return HTTPResponse{200, "text/plain; version=0.0.4; charset=utf-8", reg.Gather()};
  };
}

// Event methods: each does nothing on an absent Metrics.

void Metrics::CountPanic() const {
  if (m_) m_->Panics->Get().Inc();
}

void Metrics::SetCertNotAfter(model::Time t) const {
  if (!m_) return;
  // Rounds down, also before the epoch, so the gauge never shows an expiry later than the real
  // one: 10.9 s becomes 10.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  m_->CertNotAfter->Get().Set(static_cast<double>(secs));
}

void Metrics::CountRegistration(std::string_view result) const {
  if (m_) m_->Registrations->With({result})->Inc();
}

void Metrics::CountAuthFailure(std::string_view reason) const {
  if (m_) m_->AuthFailures->With({reason})->Inc();
}

void Metrics::CountAuthBan() const {
  if (m_) m_->AuthBans->Get().Inc();
}

void Metrics::CountBannedRegister() const {
  if (m_) m_->BannedRegister->Get().Inc();
}

void Metrics::CountAuthFailureDropped() const {
  if (m_) m_->AuthFailuresDropped->Get().Inc();
}

void Metrics::ObserveHold(std::chrono::nanoseconds d, std::string_view outcome) const {
  if (m_) m_->HoldSeconds->With({outcome})->Observe(seconds(d));
}

void Metrics::CountRefusedInvite(std::string_view reason) const {
  if (m_) m_->RefusedInvites->With({reason})->Inc();
}

void Metrics::CountInviteOutcome(std::string_view result) const {
  if (m_) m_->InviteOutcomes->With({result})->Inc();
}

void Metrics::CountAppRequest(std::string_view method, std::string_view result) const {
  if (m_) m_->AppRequests->With({method, result})->Inc();
}

void Metrics::CountPush(std::string_view provider, std::string_view type,
                        std::string_view result) const {
  // Label values are matched by position to {"provider", "type", "result"} in NewMetrics. Swapped
  // arguments would still compile and would count under the wrong labels.
  if (m_) m_->Pushes->With({provider, type, result})->Inc();
}

void Metrics::ObservePushLatency(std::string_view provider, std::chrono::nanoseconds d) const {
  if (m_) m_->PushLatency->With({provider})->Observe(seconds(d));
}

void Metrics::SetPushQueueDepth(std::string_view provider, std::string_view lane, int64_t n) const {
  // Sets the depth outright, so callers pass the current length and not a change.
  if (m_) m_->QueueDepth->With({provider, lane})->Set(static_cast<double>(n));
}

void Metrics::CountPushQueueSkipped(std::string_view provider, std::string_view lane) const {
  if (m_) m_->QueueSkipped->With({provider, lane})->Inc();
}

void Metrics::CountDroppedPushEvents(std::string_view reason, uint64_t n) const {
  // Adds n in one step, for a batch of events lost for the same reason.
  if (m_) m_->EventsDropped->With({reason})->Add(n);
}

void Metrics::CountUpstreamResponse(std::string_view method, int status) const {
  if (!m_) return;
  static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "6xx"};
  // The range check keeps the index within the table: 200 / 100 - 1 is 1, "2xx", and 699 gives 5,
  // "6xx". A status such as 99 or 700 becomes "other", so odd codes cannot create new label
  // values.
  std::string_view cls = status >= 100 && status <= 699 ? kClasses[status / 100 - 1] : "other";
  m_->UpstreamRequests->With({method, cls})->Inc();
}

void Metrics::ObserveUpstreamRegister(std::chrono::nanoseconds d) const {
  if (m_) m_->UpstreamRegisterTime->Get().Observe(seconds(d));
}

void Metrics::CountPathMissing(std::string_view upstreamID) const {
  if (m_) m_->PathMissing->With({upstreamID})->Inc();
}

void Metrics::SetUpstreamUp(std::string_view upstreamID, bool up) const {
  if (m_) m_->UpstreamUp->With({upstreamID})->Set(up ? 1 : 0);
}

void Metrics::CountKeepaliveFailure(std::string_view upstreamID) const {
  if (m_) m_->KeepaliveFailures->With({upstreamID})->Inc();
}

void Metrics::CountUpstreamAuthFailure(std::string_view upstreamID) const {
  if (m_) m_->UpstreamAuthFailures->With({upstreamID})->Inc();
}

// Deletes the series that describe the upstream's answers to OPTIONS, so that a removed upstream
// does not go on showing its last state. Other families keep their series for this ID, and a later
// event for it starts these two anew.
void Metrics::ForgetUpstream(std::string_view upstreamID) const {
  if (!m_) return;
  m_->UpstreamUp->Delete({upstreamID});
  m_->KeepaliveFailures->Delete({upstreamID});
}

void Metrics::CountBearerVerification(std::string_view upstreamID, std::string_view result) const {
  if (m_) m_->BearerVerifications->With({upstreamID, result})->Inc();
}

void Metrics::CountBearerKeyFetchFailure(std::string_view upstreamID) const {
  if (m_) m_->BearerKeyFetchFailures->With({upstreamID})->Inc();
}

void Metrics::CountUserSourceLookup(std::string_view upstreamID, std::string_view result) const {
  if (!m_) return;
  // KeepUserSources deletes only what this set names. An event method that skipped this step could
  // leave series behind after the upstream is gone.
  m_->userSourceIDs.add(upstreamID);
  m_->UserSourceLookups->With({upstreamID, result})->Inc();
}

void Metrics::ObserveUserSourceLookup(std::string_view upstreamID,
                                      std::chrono::nanoseconds d) const {
  if (!m_) return;
  m_->userSourceIDs.add(upstreamID);
  m_->UserSourceLookupTime->With({upstreamID})->Observe(seconds(d));
}

void Metrics::SetKamailioDomains(std::string_view upstreamID, int64_t n) const {
  if (!m_) return;
  m_->userSourceIDs.add(upstreamID);
  m_->KamailioDomains->With({upstreamID})->Set(static_cast<double>(n));
}

void Metrics::CountKamailioDomainLoadFailure(std::string_view upstreamID) const {
  if (!m_) return;
  // Noted on failure too: an upstream whose domain set never loaded may have no other entry in the
  // set, and its failure count must still be removable.
  m_->userSourceIDs.add(upstreamID);
  m_->KamailioDomainLoadFailures->With({upstreamID})->Inc();
}

// Takes the IDs that remain, not those to drop, and deletes the series of the noted IDs absent
// from it. An upstream that comes back later is noted again by its next event and counts from
// zero.
void Metrics::KeepUserSources(const std::vector<std::string>& keep) const {
  if (!m_) return;
  for (const std::string& id : m_->userSourceIDs.removeExcept(keep)) {
    // This family has a second label, "result", so one ID may own several series, such as found
    // and missing. Matching on "upstream" alone removes them together; the families below have a
    // single label, and Delete needs just the ID.
    m_->UserSourceLookups->DeletePartialMatch("upstream", id);
    m_->UserSourceLookupTime->Delete({id});
    m_->KamailioDomains->Delete({id});
    m_->KamailioDomainLoadFailures->Delete({id});
  }
}

}  // namespace zuv::telemetry

#pragma once

// The gateway's metric families and one method per event that components report. Metrics
// is a handle: a default-constructed one is absent, and every method on it does nothing, so
// components built without metrics need no checks of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/model/model.h"
#include "zuv/telemetry/registry.h"

namespace zuv::telemetry {

struct MetricsState;

class Metrics {
 public:
  // An absent Metrics.
  Metrics() = default;

  explicit operator bool() const { return m_ != nullptr; }

  void CountPanic() const;
  void SetCertNotAfter(model::Time t) const;
  void CountRegistration(std::string_view result) const;
  void CountAuthFailure(std::string_view reason) const;
  void CountAuthBan() const;
  void CountBannedRegister() const;
  void CountAuthFailureDropped() const;
  void ObserveHold(std::chrono::nanoseconds d, std::string_view outcome) const;
  void CountRefusedInvite(std::string_view reason) const;
  void CountInviteOutcome(std::string_view result) const;
  void CountAppRequest(std::string_view method, std::string_view result) const;
  void CountPush(std::string_view provider, std::string_view type, std::string_view result) const;
  void ObservePushLatency(std::string_view provider, std::chrono::nanoseconds d) const;
  void SetPushQueueDepth(std::string_view provider, std::string_view lane, int64_t n) const;
  void CountPushQueueSkipped(std::string_view provider, std::string_view lane) const;
  void CountDroppedPushEvents(std::string_view reason, uint64_t n) const;
  // Counts under the response class: "1xx" to "6xx" for 100 to 699, else "other".
  void CountUpstreamResponse(std::string_view method, int status) const;
  void ObserveUpstreamRegister(std::chrono::nanoseconds d) const;
  void CountPathMissing(std::string_view upstreamID) const;
  void SetUpstreamUp(std::string_view upstreamID, bool up) const;
  void CountKeepaliveFailure(std::string_view upstreamID) const;
  void CountUpstreamAuthFailure(std::string_view upstreamID) const;
  // Deletes the upstream's series of zuv_upstream_up and zuv_upstream_keepalive_failures_total.
  void ForgetUpstream(std::string_view upstreamID) const;
  void CountBearerVerification(std::string_view upstreamID, std::string_view result) const;
  void CountBearerKeyFetchFailure(std::string_view upstreamID) const;
  void CountUserSourceLookup(std::string_view upstreamID, std::string_view result) const;
  void ObserveUserSourceLookup(std::string_view upstreamID, std::chrono::nanoseconds d) const;
  void SetKamailioDomains(std::string_view upstreamID, int64_t n) const;
  void CountKamailioDomainLoadFailure(std::string_view upstreamID) const;
  // Deletes the series of the four user-source families of every upstream remembered by the
  // user-source methods that is not in keep.
  void KeepUserSources(const std::vector<std::string>& keep) const;

 private:
  friend Metrics NewMetrics(Registry& reg, std::function<double()> bindings,
                            std::function<double()> held);
  explicit Metrics(std::shared_ptr<const MetricsState> m) : m_(std::move(m)) {}

  std::shared_ptr<const MetricsState> m_;
};

// Registers the gateway's families and gives the Metrics over them. bindings gives the
// number of cached bindings and held the number of held INVITEs, at each scrape. A failed
// registration stops the program.
Metrics NewMetrics(Registry& reg, std::function<double()> bindings, std::function<double()> held);

// zuv_app_connections{transport="tls"|"wss"} over open(transport), and the counter function
// zuv_app_connections_refused_total over refused.
void RegisterAppConnectionGauges(Registry& reg, std::function<double(std::string_view)> open,
                                 std::function<double()> refused);
// The counter function zuv_sip_log_dropped_total.
void RegisterSIPLogDropped(Registry& reg, std::function<double()> dropped);
// zuv_push_event_queue_depth over queued, and zuv_push_breakers_open{provider="apns"|"fcm"}
// over open(provider).
void RegisterGatewayGauges(Registry& reg, std::function<double()> queued,
                           std::function<double(std::string_view)> open);

// The answer of an HTTP handler of this package; the admin server writes it out.
struct HTTPResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// The handler of GET /metrics: the registry in the text format.
std::function<HTTPResponse()> MetricsHandler(const Registry& reg);

}  // namespace zuv::telemetry

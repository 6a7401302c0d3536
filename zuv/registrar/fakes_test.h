/*
 * Stands in for the registrar's store and for the answer side of a REGISTER, so that tests can
 * preset data, force failures and look at what came out. FakeStore answers from plain maps under
 * one mutex, and its counters go up before an injected error is returned. Register builds a parsed
 * request from text, which can be given to a FakeHandling; that one collects the responses in
 * sent, where last and header read the newest.
 */
#pragma once

// Test doubles of the registrar's collaborators.

#include <map>
#include <string>

#include "base/fmt.h"
#include "base/sync.h"
#include "lumek/sip/parser.h"
#include "zuv/registrar/handling.h"
#include "zuv/registrar/store.h"

namespace zuv::registrar::testing {

// An in-memory registrar store with failures that tests inject.
class FakeStore : public Store {
 public:
  template <class T>
  using Aw = boost::asio::awaitable<T>;

  // Held by the methods that use the maps, errors and counters. None of them awaits while holding
  // it, so a coroutine is never suspended with the lock taken.
  base::Mutex mu;
  std::map<std::string, model::Binding> bindings;
  // GetApp, GetTenant and GetUpstreamByID look up the map key, while FindApp and GetUpstreamByHost
  // compare fields. Tests therefore have to use the ID as the key for both ways to agree.
  std::map<std::string, model::App> apps;
  std::map<std::string, model::Tenant> tenants;
  std::map<std::string, model::Upstream> upstreams;
  std::map<std::string, model::User> users;  // by upstream ID + "/" + username
  // An error that is set fails each call it covers until the test clears it. appErr covers
  // FindApp, FindWebApp and GetApp, and upstreamErr covers both upstream lookups; ListApps and
  // DeleteUser have none.
  base::Error allErr, putErr, deleteErr, appErr, tenantErr, upstreamErr, userErr, touchErr;
  // Calls, failed ones included. appReads counts GetApp alone and upstreamReads counts
  // GetUpstreamByID alone; the searches by field are not counted.
  int puts = 0, deletes = 0, appReads = 0, tenantReads = 0, upstreamReads = 0, touches = 0;

  // The copies come out in key order, whatever the order they were put in.
  Aw<base::Result<std::vector<model::Binding>>> AllBindings(base::Context) override {
    base::MutexLock lk(mu);
    if (allErr) co_return base::Unexpected(allErr);
    std::vector<model::Binding> out;
    for (auto& [k, b] : bindings) out.push_back(b);
    co_return out;
  }
  // An unknown key gives ErrNotFound, and the call still adds to deletes.
  Aw<base::Error> DeleteBinding(base::Context, std::string_view key) override {
    base::MutexLock lk(mu);
    ++deletes;
    if (deleteErr) co_return deleteErr;
    if (!bindings.erase(std::string(key))) co_return store::ErrNotFound;
    co_return base::Error();
  }
  // Reports success and leaves users as it was.
  Aw<base::Error> DeleteUser(base::Context, std::string_view, std::string_view) override {
    co_return base::Error();
  }
  Aw<base::Result<model::App>> FindApp(base::Context, std::string_view tenantID,
                                       model::Platform platform,
                                       std::string_view bundleID) override {
    base::MutexLock lk(mu);
    if (appErr) co_return base::Unexpected(appErr);
    // With several matching apps the one with the lowest map key wins.
    for (auto& [k, a] : apps) {
      if (a.TenantID == tenantID && a.Platform == platform && a.BundleID == bundleID) co_return a;
    }
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> FindWebApp(base::Context, std::string_view tenantID) override {
    base::MutexLock lk(mu);
    if (appErr) co_return base::Unexpected(appErr);
    for (auto& [k, a] : apps) {
      if (a.TenantID == tenantID && a.Platform == model::Platform::kWeb) co_return a;
    }
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::App>> GetApp(base::Context, std::string_view id) override {
    base::MutexLock lk(mu);
    ++appReads;
    if (appErr) co_return base::Unexpected(appErr);
    auto it = apps.find(std::string(id));
    if (it == apps.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::Tenant>> GetTenant(base::Context, std::string_view id) override {
    base::MutexLock lk(mu);
    ++tenantReads;
    if (tenantErr) co_return base::Unexpected(tenantErr);
    auto it = tenants.find(std::string(id));
    if (it == tenants.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByHost(base::Context,
                                                      std::string_view host) override {
    base::MutexLock lk(mu);
    if (upstreamErr) co_return base::Unexpected(upstreamErr);
    for (auto& [k, u] : upstreams) {
      if (u.Host == host) co_return u;
    }
    co_return base::Unexpected(store::ErrNotFound);
  }
  Aw<base::Result<model::Upstream>> GetUpstreamByID(base::Context, std::string_view id) override {
    base::MutexLock lk(mu);
    ++upstreamReads;
    if (upstreamErr) co_return base::Unexpected(upstreamErr);
    auto it = upstreams.find(std::string(id));
    if (it == upstreams.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  Aw<base::Result<model::User>> GetUser(base::Context, std::string_view upstreamID,
                                        std::string_view username) override {
    base::MutexLock lk(mu);
    if (userErr) co_return base::Unexpected(userErr);
    auto it = users.find(std::string(upstreamID) + "/" + std::string(username));
    if (it == users.end()) co_return base::Unexpected(store::ErrNotFound);
    co_return it->second;
  }
  // A tenant without apps gives an empty list, not ErrNotFound.
  Aw<base::Result<std::vector<model::App>>> ListApps(base::Context,
                                                     std::string_view tenantID) override {
    base::MutexLock lk(mu);
    std::vector<model::App> out;
    for (auto& [k, a] : apps) {
      if (a.TenantID == tenantID) out.push_back(a);
    }
    co_return out;
  }
  // Replaces a binding with the same key. With putErr set the map keeps its old value, though puts
  // still goes up.
  Aw<base::Error> PutBinding(base::Context, const model::Binding& b) override {
    base::MutexLock lk(mu);
    ++puts;
    if (putErr) co_return putErr;
    bindings[b.Key] = b;
    co_return base::Error();
  }
  // Matches the user's ID field, since the map key holds the username instead. An unknown ID
  // changes nothing and is no error.
  Aw<base::Error> TouchUser(base::Context, std::string_view id, model::Time t) override {
    base::MutexLock lk(mu);
    ++touches;
    if (touchErr) co_return touchErr;
    for (auto& [k, u] : users) {
      if (u.ID == id) u.LastSeenAt = t;
    }
    co_return base::Error();
  }
};

// A REGISTER from an app over TLS with the extra header lines given.
inline std::shared_ptr<lumek::sip::Request> Register(const std::vector<std::string>& extra,
                                                     std::string source = "192.0.2.1:5061",
                                                     std::string to = "sip:alice@example.com") {
  // The same URI goes into From and To, while the request line stays at example.com whatever the
  // argument says.
  std::string text =
      "REGISTER sip:example.com SIP/2.0\r\n"
      "Via: SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bK1\r\n"
      "From: <" +
      to +
      ">;tag=a\r\n"
      "To: <" +
      to +
      ">\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 1 REGISTER\r\n";
  // Each entry is one header line without its line end; an entry that brought its own would leave
  // a blank line and end the headers early.
  for (const auto& h : extra) text += h + "\r\n";
  text += "Content-Length: 0\r\n\r\n";
  auto m = lumek::sip::NewParser()->ParseSIP(text);
  if (!m) throw std::runtime_error("test request does not parse: " + m.error().Text());
  auto req = lumek::sip::AsRequest(*m);
  // The text alone does not carry how the request arrived, so transport and source are set by
  // hand. Checks such as isBoundFlow read them from the request.
  req->SetTransport("TLS");
  req->SetSource(std::move(source));
  return req;
}

// The answer functions of a REGISTER, keeping what was sent.
class FakeHandling : public Handling {
 public:
  using Handling::Handling;
  std::vector<std::shared_ptr<lumek::sip::Response>> sent;
  int unavailables = 0;

  void respond(std::shared_ptr<lumek::sip::Response> res) override { sent.push_back(res); }
  // Only builds the response; sent does not grow until the caller passes it to respond.
  std::shared_ptr<lumek::sip::Response> own(int status, std::string_view reason) override {
    return lumek::sip::NewResponseFromRequest(*req, status, std::string(reason), std::nullopt);
  }
  void reply(int status, std::string_view reason) override {
    respond(lumek::sip::NewResponseFromRequest(*req, status, std::string(reason), std::nullopt));
  }
  // Adds both to unavailables and, through reply, one 500 to sent, so a test can tell it from a
  // plain reply of 500.
  void unavailable() override {
    ++unavailables;
    reply(500, "Server Internal Error");
  }
  // The last answer's status, 0 for none.
  int last() const { return sent.empty() ? 0 : sent.back()->StatusCode; }
  // No answer and an answer without the header both give an empty string; last tells them apart.
  std::string header(std::string_view name) const {
    auto h = sent.empty() ? nullptr : sent.back()->GetHeader(name);
    return h ? h->Value() : "";
  }
};

}  // namespace zuv::registrar::testing

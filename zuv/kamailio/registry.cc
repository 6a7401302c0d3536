// The registry of federated upstreams, their domain tables, and the live check of settings.

#include <string.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "zuv/kamailio/kamailio.h"

namespace asio = boost::asio;

namespace zuv::kamailio {

// The IDs are sorted so that the same tie gives the same text whatever order they come in: b and a
// read as "a, b".
base::Error NewTiedError(std::string host, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string text = "kamailio: upstreams ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ", ";
    text += ids[i];
  }
  text += " claim the same domain";
  return base::Error::WithDetail(std::move(text), TiedError{std::move(host), std::move(ids)});
}

base::Error NewCheckError(std::string step) {
  std::string text = "kamailio check failed: " + step;
  return base::Error::WithDetail(std::move(text), CheckError{std::move(step)});
}

// ---- DomainSet

DomainSet::DomainSet(std::shared_ptr<DB> db, const Dialect& d, std::string upstreamID,
                     clock::Clock& clk, base::log::Logger log, telemetry::Metrics metrics,
                     const model::Kamailio& s)
    : db_(std::move(db)),
      upstreamID_(std::move(upstreamID)),
      query_(model::ValidIdentifier(s.DomainTable) && model::ValidIdentifier(s.DomainTableColumn)
                 ? "SELECT " + d.quote(s.DomainTableColumn) + " FROM " + d.quote(s.DomainTable)
                 : ""),
      clock_(clk),
      log_(std::move(log)),
      failures_(clk),
      duplicates_(clk),
      metrics_(std::move(metrics)) {}

asio::awaitable<base::Result<DomainSet::Map>> DomainSet::read(base::Context ctx) {
  // An empty query_ means the constructor found the table or column name invalid, and such a name
  // is not sent to the server.
  if (query_.empty()) co_return base::Unexpected(errBadDomainColumns);
  auto [qctx, cancel] = clock::WithTimeout(ctx, clock_, kQueryTimeout);
  auto rows = co_await db_->Query(qctx, query_, {}, 0);
  if (!rows) co_return base::Unexpected(rows.error());
  Map m;
  bool duplicate = false;
  for (const Row& row : *rows) {
    if (row.empty() || !row[0] || row[0]->empty()) continue;
    // emplace leaves an existing entry alone, so of "Example.org" and then "example.org." the
    // first text stays under the shared key. The statement has no ORDER BY, so which row comes
    // first is up to the database.
    if (!m.emplace(model::CanonicalHost(*row[0]), *row[0]).second) duplicate = true;
  }
  if (duplicate && duplicates_.allow()) {
    log_.Warn("kamailio domains differ only in case or a trailing dot; zuv uses the first",
              {base::log::String("upstream", upstreamID_)});
  }
  co_return m;
}

asio::awaitable<bool> DomainSet::load(base::Context ctx) {
  auto m = co_await read(ctx);
  if (!m) {
    if (ctx.Err()) co_return false;  // stopping: not a failure of the table
    metrics_.CountKamailioDomainLoadFailure(upstreamID_);
    if (failures_.allow()) {
      std::string cls =
          base::Is(m.error(), errBadDomainColumns) ? "configuration" : class_(m.error());
      log_.Warn(
          "kamailio domains not loaded; zuv keeps the last ones",
          {base::log::String("upstream", upstreamID_), base::log::String("error_class", cls)});
    }
    co_return false;
  }
  // Counted here because the map is moved away below.
  auto n = static_cast<int64_t>(m->size());
  {
    // The new map replaces the old one as a whole after the read has ended, so stored() sees one
    // complete set or the other, and no lock is held across a co_await.
    base::MutexLock l(mu_);
    byCanonical_ = std::make_shared<const Map>(std::move(*m));
  }
  metrics_.SetKamailioDomains(upstreamID_, n);
  co_return true;
}

asio::awaitable<void> DomainSet::run(base::Context ctx) {
  // Not set back by a later failure: until the first success the table is tried again after 5 s,
  // and from then on after 60 s, whether loads succeed or fail.
  bool loadedOnce = false;
  for (;;) {
    if (co_await load(ctx)) loadedOnce = true;
    if (ctx.Err()) co_return;
    auto wait = loadedOnce ? std::chrono::seconds(60) : std::chrono::seconds(5);
    if (co_await clock::Sleep(ctx, clock_, wait)) co_return;
  }
}

// The host is looked up as given, so the caller has to bring it into canonical form first. loaded
// tells a host that is absent from a loaded table from a table that has not been read yet.
DomainSet::Found DomainSet::stored(std::string_view canonicalHost) const {
  base::MutexLock l(mu_);
  if (!byCanonical_) return {};
  auto it = byCanonical_->find(canonicalHost);
  if (it == byCanonical_->end()) return {.text = {}, .found = false, .loaded = true};
  return {.text = it->second, .found = true, .loaded = true};
}

bool DomainSet::isLoaded() const {
  base::MutexLock l(mu_);
  return byCanonical_ != nullptr;
}

// ---- Registry

struct Registry::Entry {
  // The settings the entry was opened with, which Sync compares with the new ones. Fields that
  // sameSettings ignores, such as Name, may be out of date here.
  model::Upstream settings;
  bool useDomain = false;
  std::shared_ptr<DB> db;
  std::shared_ptr<kamailio::Source> source;
  std::shared_ptr<DomainSet> domains;
  std::optional<base::CancelFunc> cancel;  // ends the domain loop
  base::Event stopped;                     // set once the pool is closed after retirement
};

Registry::Registry(const secrets::Vault* vault, store::TenantReader& tenants, clock::Clock& clk,
                   base::log::Logger log, telemetry::Metrics metrics, ConnectFunc open,
                   DialectFunc d)
    : vault_(vault),
      tenants_(tenants),
      clock_(clk),
      log_(std::move(log)),
      metrics_(std::move(metrics)),
      open_(open ? std::move(open) : ConnectFunc([](const model::Kamailio& s, std::string_view pw) {
        return connect(pw, s);
      })),
      dialect_(d ? std::move(d) : DialectFunc(dialectFor)) {}

Registry::~Registry() = default;

std::unique_ptr<Registry> NewRegistry(const secrets::Vault* vault, store::TenantReader& tenants,
                                      clock::Clock& clk, base::log::Logger log,
                                      telemetry::Metrics metrics, ConnectFunc open, DialectFunc d) {
  return std::make_unique<Registry>(vault, tenants, clk, std::move(log), std::move(metrics),
                                    std::move(open), std::move(d));
}

// Compares what openEntry builds an entry from. A setting that openEntry starts to use has to be
// added here too, or Sync would keep the old entry when it changes. Name and the SIP port are left
// out, since neither is used there.
bool Registry::sameSettings(const model::Upstream& a, const model::Upstream& b) {
  if (a.TenantID != b.TenantID || a.Host != b.Host || a.Realm != b.Realm) return false;
  if (a.Kamailio.has_value() != b.Kamailio.has_value()) return false;
  if (!a.Kamailio) return true;
  const model::Kamailio &x = *a.Kamailio, &y = *b.Kamailio;
  return x.Driver == y.Driver && x.Host == y.Host && x.Port == y.Port && x.User == y.User &&
         x.Database == y.Database && x.TLS == y.TLS && x.PasswordEnc == y.PasswordEnc &&
         x.UseDomain == y.UseDomain && x.SubscriberTable == y.SubscriberTable &&
         x.UsernameColumn == y.UsernameColumn && x.DomainColumn == y.DomainColumn &&
         x.PasswordColumn == y.PasswordColumn && x.HA1Column == y.HA1Column &&
         x.DomainTable == y.DomainTable && x.DomainTableColumn == y.DomainTableColumn;
}

void Registry::warnCleartext(const model::Upstream& u) {
  const model::Kamailio& k = *u.Kamailio;
  if (k.TLS == model::KamailioTLS::kRequire || k.TLS == model::KamailioTLS::kVerify) return;
  auto ip = base::netip::ParseAddr(k.Host);
  if (k.Host == "localhost" || (ip && ip->IsLoopback())) return;
  base::MutexLock l(mu_);
  if (!warnedCleartext_.insert(u.ID).second) return;
  log_.Warn(
      "kamailio database reached without tls; the server or the network can read the "
      "credentials, and ask for the password in clear text",
      {base::log::String("upstream", u.ID)});
}

asio::awaitable<base::Result<std::shared_ptr<Registry::Entry>>> Registry::openEntry(
    base::Context ctx, const model::Upstream& u) {
  if (!vault_)
    co_return base::Unexpected(base::Error::New("no vault to open the database password"));
  auto tenant = co_await tenants_.GetTenant(ctx, u.TenantID);
  if (!tenant) co_return base::Unexpected(base::Errorf("tenant: %w", tenant.error()));
  const model::Kamailio& k = *u.Kamailio;
  auto password = vault_->Decrypt(
      tenant->DataKey, k.PasswordEnc,
      secrets::Label{u.TenantID, u.ID, std::string(secrets::kFieldKamailioPassword)});
  if (!password) {
    co_return base::Unexpected(base::Error::New("database password doesn't open"));
  }
  auto db =
      open_(k, std::string_view(reinterpret_cast<const char*>(password->data()), password->size()));
  // Wiped as soon as open_ has returned and before its result is checked, so the failure path is
  // covered too. The view passed to open_ points into this buffer, so open_ must copy what it
  // needs later.
  explicit_bzero(password->data(), password->size());
  if (!db) co_return base::Unexpected(base::Error::New("database settings not valid"));
  warnCleartext(u);

  Dialect d = dialect_(k.Driver);
  RealmFunc realm;
  // A configured realm wins, then the domain of the lookup, then the upstream's host. With no
  // realm set, a lookup in example.org gets example.org if UseDomain is on, and u.Host if it is
  // off.
  if (!u.Realm.empty()) {
    realm = [r = u.Realm](std::string_view) { return r; };
  } else if (k.UseDomain) {
    realm = [](std::string_view domain) { return std::string(domain); };
  } else {
    realm = [h = u.Host](std::string_view) { return h; };
  }
  auto e = std::make_shared<Entry>();
  e->settings = u;
  e->useDomain = k.UseDomain;
  e->db = *db;
  e->source = newSourceWith(*db, d, u.ID, std::move(realm), clock_, log_, k, metrics_);
  e->domains = std::make_shared<DomainSet>(*db, d, u.ID, clock_, log_, metrics_, k);
  co_return e;
}

namespace {

// Done on the wait group however the task ends.
struct DoneOnExit {
  std::shared_ptr<base::WaitGroup> wg;
  ~DoneOnExit() { wg->Done(); }
};

// The parameters are taken by value and live in the coroutine's frame, so the set outlasts a
// retired entry until its loop has ended.
asio::awaitable<void> domainLoop(std::shared_ptr<DomainSet> d, base::Context ctx,
                                 std::shared_ptr<base::WaitGroup> wg) {
  DoneOnExit done{wg};
  co_await d->run(ctx);
}

asio::awaitable<void> closePool(std::shared_ptr<DB> db, base::Event stopped,
                                std::shared_ptr<base::WaitGroup> wg) {
  DoneOnExit done{wg};
  co_await db->Close();
  stopped.Set();
}

}  // namespace

void Registry::startLocked(const std::shared_ptr<Entry>& e) {
  // Before Run there is no context to start under. Run calls this again for the entries it finds.
  if (!runCtx_ || !e->useDomain) return;
  auto [ctx, cancel] = base::WithCancel(*runCtx_);
  e->cancel.emplace(std::move(cancel));
  // Added before the spawn, or the wait at the end of Run could see a count of zero and return
  // while the task is still to start.
  wg_->Add(1);
  base::Spawn(*runEx_, domainLoop(e->domains, ctx, wg_));
}

void Registry::retireLocked(const std::shared_ptr<Entry>& e) {
  e->cancel.reset();    // ends the domain loop
  if (!runEx_) return;  // no executor yet: the pool closes when its last holder lets it go
  wg_->Add(1);
  base::Spawn(*runEx_, closePool(e->db, e->stopped, wg_));
}

asio::awaitable<base::Error> Registry::Sync(base::Context ctx,
                                            std::vector<model::Upstream> upstreams) {
  // Held across the whole sync, waits included, so two syncs cannot overlap. Run takes it before
  // it closes, so byID_ stays unchanged between the copy below and the swap at the end.
  auto guard = co_await syncMu_.Lock(ctx);
  if (!guard) co_return guard.error();
  base::Executor ex = co_await asio::this_coro::executor;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> current;
  {
    base::MutexLock l(mu_);
    if (closed_) co_return base::Error();
    current = byID_;
    // Lets retireLocked close pools even if Run has not started yet.
    if (!runEx_) runEx_ = ex;
  }
  // Entries are opened outside mu_: Claim, Source and StoredDomain never wait for the store.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> next;
  std::vector<base::Error> errs;
  for (const model::Upstream& u : upstreams) {
    if (u.UserSource != model::UserSource::kKamailio || !u.Kamailio) continue;
    if (auto it = current.find(u.ID);
        it != current.end() && sameSettings(it->second->settings, u)) {
      next[u.ID] = it->second;
      continue;
    }
    auto e = co_await openEntry(ctx, u);
    // A failed upstream stays out of next, so an entry it had under earlier settings is retired
    // below. The others go on, and the next Sync tries this one again.
    if (!e) {
      errs.push_back(base::Errorf("kamailio: upstream %s: %w", u.ID, e.error()));
      continue;
    }
    next[u.ID] = std::move(*e);
  }
  {
    base::MutexLock l(mu_);
    // Entries are compared by pointer, so a reopened one counts as both gone and new. From {a: e1,
    // b: e2} to {a: e3, c: e4}, e1 and e2 are retired, then e3 and e4 started.
    for (auto& [id, e] : byID_) {
      auto it = next.find(id);
      if (it == next.end() || it->second != e) retireLocked(e);
    }
    for (auto& [id, e] : next) {
      auto it = byID_.find(id);
      if (it == byID_.end() || it->second != e) startLocked(e);
    }
    byID_ = std::move(next);
  }
  co_return base::Join(std::move(errs));
}

// Starts the loops of entries synced earlier, then waits for ctx to end and retires what is open.
// The waits after that use a fresh context, because ctx has ended and would cut them short before
// the loops and pools are done.
asio::awaitable<void> Registry::Run(base::Context ctx) {
  base::Executor ex = co_await asio::this_coro::executor;
  {
    base::MutexLock l(mu_);
    runCtx_ = ctx;
    runEx_ = ex;
    for (auto& [id, e] : byID_) startLocked(e);
  }
  (void)co_await ctx.Done().Wait(base::Context());
  {
    // A Sync in progress ends first, so nothing opens after this.
    auto guard = co_await syncMu_.Lock(base::Context());
    base::MutexLock l(mu_);
    closed_ = true;
    for (auto& [id, e] : byID_) retireLocked(e);
    byID_.clear();
  }
  (void)co_await wg_->Wait(base::Context());
}

base::Result<std::string> Registry::Claim(std::string_view host) const {
  std::vector<std::string> ids;
  bool neverLoaded = false;
  {
    base::MutexLock l(mu_);
    for (const auto& [id, e] : byID_) {
      if (!e->useDomain) continue;
      auto f = e->domains->stored(host);
      if (!f.loaded) neverLoaded = true;
      if (f.found) ids.push_back(id);
    }
  }
  // One match is enough, even while another table is still unread. Without a match, an unread
  // table gives errDomainsNeverLoaded, because it might hold the host, and ErrUnclaimed is kept
  // for when the tables have been read.
  if (ids.size() == 1) return ids.front();
  if (ids.size() > 1) return base::Unexpected(NewTiedError(std::string(host), std::move(ids)));
  if (neverLoaded) return base::Unexpected(errDomainsNeverLoaded);
  return base::Unexpected(ErrUnclaimed);
}

std::shared_ptr<usersource::Source> Registry::Source(std::string_view upstreamID) const {
  base::MutexLock l(mu_);
  auto it = byID_.find(upstreamID);
  if (it == byID_.end()) return nullptr;
  return it->second->source;
}

base::Result<std::string> Registry::StoredDomain(std::string_view upstreamID,
                                                 std::string_view domain) const {
  std::shared_ptr<Entry> e;
  {
    base::MutexLock l(mu_);
    auto it = byID_.find(upstreamID);
    if (it != byID_.end()) e = it->second;
  }
  if (!e) {
    return base::Unexpected(base::Errorf("%w: kamailio upstream %s not open",
                                         usersource::ErrUserUnavailable, upstreamID));
  }
  if (!e->useDomain) return std::string(domain);
  auto f = e->domains->stored(domain);
  // An unread table says nothing about the domain, so this is unavailable; missing is kept for a
  // loaded table without it.
  if (!f.loaded) {
    return base::Unexpected(base::Errorf("%w: kamailio domains of %s not loaded",
                                         usersource::ErrUserUnavailable, upstreamID));
  }
  if (!f.found) return base::Unexpected(usersource::ErrUserMissing);
  // The table's own spelling, so asking for example.org can return "Example.ORG.".
  return f.text;
}

// ---- Check

namespace {

// Returns the name of the first step that fails, or an empty string. The steps have a timeout
// each, so the whole can take up to three times kQueryTimeout.
asio::awaitable<std::string> checkSteps(base::Context ctx, clock::Clock& clk, DB& db,
                                        const Dialect& d, const model::Kamailio& s) {
  {
    auto [c, cancel] = clock::WithTimeout(ctx, clk, kQueryTimeout);
    if (co_await db.Ping(c)) co_return "connect";
  }
  if (s.UseDomain) {
    if (!model::ValidIdentifier(s.DomainTable) || !model::ValidIdentifier(s.DomainTableColumn)) {
      co_return "domain table";  // errBadColumns: never asked
    }
    auto [c, cancel] = clock::WithTimeout(ctx, clk, kQueryTimeout);
    // WHERE 1 = 0 matches no row, yet the server still has to resolve the table and column and
    // check the right to read them.
    auto r = co_await db.Query(c,
                               "SELECT " + d.quote(s.DomainTableColumn) + " FROM " +
                                   d.quote(s.DomainTable) + " WHERE 1 = 0",
                               {}, 1);
    if (!r) co_return "domain table";
  }
  if (!validIdentifiers(s)) co_return "subscriber table";
  std::string cols = d.quote(s.UsernameColumn);
  if (s.UseDomain) cols += ", " + d.quote(s.DomainColumn);
  // An empty column name means the column is not used, and quoting it would make the statement
  // fail.
  if (!s.PasswordColumn.empty()) cols += ", " + d.quote(s.PasswordColumn);
  if (!s.HA1Column.empty()) cols += ", " + d.quote(s.HA1Column);
  auto [c, cancel] = clock::WithTimeout(ctx, clk, kQueryTimeout);
  auto r = co_await db.Query(
      c, "SELECT " + cols + " FROM " + d.quote(s.SubscriberTable) + " WHERE 1 = 0", {}, 1);
  if (!r) co_return "subscriber table";
  co_return "";
}

}  // namespace

asio::awaitable<base::Error> Check(base::Context ctx, clock::Clock& clk, std::string_view password,
                                   const model::Kamailio& settings, ConnectFunc open) {
  Dialect d = dialectFor(settings.Driver);
  auto db = open ? open(settings, password) : connect(password, settings);
  if (!db) co_return NewCheckError("connect");
  std::string step = co_await checkSteps(ctx, clk, **db, d, settings);
  // Closed before the result is looked at, so the pool made for this check is closed after a
  // failed step too.
  co_await (*db)->Close();
  if (!step.empty()) co_return NewCheckError(std::move(step));
  co_return base::Error();
}

}  // namespace zuv::kamailio

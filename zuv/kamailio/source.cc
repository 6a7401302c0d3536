// The subscriber table as a user source: dialects, the query, the cache and Lookup.

#include <boost/asio/awaitable.hpp>
#include <cctype>

#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/kamailio/kamailio.h"

namespace asio = boost::asio;

namespace zuv::kamailio {
namespace {

// Looks up a user's credential in a Kamailio subscriber table. The SQL text is built once, from
// validated and quoted identifiers, when the source is made; user input travels only as bound
// parameters. Lookup rejects unusable names, tries the cache unless a fresh answer is asked for,
// then has read run the query and turn the single matching row into a credential. Only found
// credentials are cached, and a missing answer drops the cached one. The cache and the warning
// limiter each guard their state with their own mutex.
std::string backquote(std::string_view id) { return "`" + std::string(id) + "`"; }
std::string doubleQuote(std::string_view id) { return "\"" + std::string(id) + "\""; }
std::string question(int) { return "?"; }
std::string dollar(int n) { return "$" + std::to_string(n); }

constexpr Dialect kMySQL{backquote, question};
constexpr Dialect kPostgres{doubleQuote, dollar};

bool emptyOrIdentifier(std::string_view s) { return s.empty() || model::ValidIdentifier(s); }

usersource::LookupResult failed(base::Error err) {
  usersource::LookupResult r;
  r.Err = std::move(err);
  return r;
}

usersource::LookupResult found(usersource::Credential c) {
  usersource::LookupResult r;
  r.Cred = std::move(c);
  return r;
}

// Accepts exactly 32 hex digits of either case, the length of an MD5 digest in hex. A 64-digit
// value is refused, and so is a 32-character one with a single other character in it.
bool isHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

}  // namespace

// Any driver other than kPostgres gets the MySQL dialect, so a new driver value needs its own case
// here.
Dialect dialectFor(model::KamailioDriver driver) {
  return driver == model::KamailioDriver::kPostgres ? kPostgres : kMySQL;
}

// Identifiers can't be bound as parameters, so these checks must pass before subscriberQuery puts
// the names in SQL text. The domain column must be valid even when UseDomain is off. The password
// and HA1 columns may be empty, which means the table has no such column.
bool validIdentifiers(const model::Kamailio& s) {
  return model::ValidIdentifier(s.SubscriberTable) && model::ValidIdentifier(s.UsernameColumn) &&
         model::ValidIdentifier(s.DomainColumn) && emptyOrIdentifier(s.PasswordColumn) &&
         emptyOrIdentifier(s.HA1Column);
}

// With the Postgres dialect, columns password and ha1, and UseDomain set, this gives: SELECT
// "password", "ha1" FROM "subscriber" WHERE "username" = $1 AND "domain" = $2 LIMIT 2.
std::string subscriberQuery(const Dialect& d, const model::Kamailio& s) {
  std::string q = "SELECT ";
  // An unset column is selected as NULL so that the password stays at index 0 and HA1 at index 1,
  // where read expects them.
  q += s.PasswordColumn.empty() ? "NULL" : d.quote(s.PasswordColumn);
  q += ", ";
  q += s.HA1Column.empty() ? "NULL" : d.quote(s.HA1Column);
  q += " FROM " + d.quote(s.SubscriberTable) + " WHERE " + d.quote(s.UsernameColumn) + " = " +
       d.placeholder(1);
  if (s.UseDomain) q += " AND " + d.quote(s.DomainColumn) + " = " + d.placeholder(2);
  // Two rows are enough to tell a unique match from a duplicate; LIMIT 1 would hide the duplicate.
  q += " LIMIT 2";
  return q;
}

// Finds control characters: bytes below 0x20, 0x7f, and the two-byte UTF-8 forms of the C1 range.
// The bytes c2 85 are refused, while c2 a0 passes because a0 is above 9f. An empty string is
// usable.
bool unusableName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool WarnEvery::allow() {
  base::MutexLock l(mu_);
  clock::Time now = clock_.Now();
  // warned_ lets the first call through, when last_ holds no earlier warning. Refused calls leave
  // last_ alone, so a steady stream still gets one warning per interval.
  if (warned_ && now - last_ < interval_) return false;
  warned_ = true;
  last_ = now;
  return true;
}

// A non-empty password wins over HA1, and an empty one counts as absent. HA1 is used only if it is
// 32 hex digits; with neither, the result is nullopt, which read reports as a missing user.
std::optional<usersource::Credential> credentialFrom(std::string_view username,
                                                     const std::optional<std::string>& password,
                                                     const std::optional<std::string>& ha1,
                                                     std::string_view realm) {
  if (password && !password->empty()) {
    usersource::Credential c;
    c.Username = std::string(username);
    c.Password = *password;
    return c;
  }
  if (ha1 && isHex32(*ha1)) {
    std::string lower = *ha1;
    // The hash is stored in lower case, so "AB12..." and "ab12..." in the table give the same
    // credential. The cast to unsigned char keeps tolower defined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    usersource::Credential c;
    c.Username = std::string(username);
    c.HA1 = std::move(lower);
    // An HA1 hash is computed over a realm, so the realm goes along with it; the password branch
    // leaves Realm unset.
    c.Realm = std::string(realm);
    return c;
  }
  return std::nullopt;
}

// ---- cache

std::optional<usersource::Credential> Cache::get(const std::string& username,
                                                 const std::string& domain) {
  base::MutexLock l(mu_);
  auto it = entries_.find(Key{username, domain});
  // An entry aged exactly kTTL is still served. An expired one is only ignored here and stays in
  // the map, counted by size(), until it is replaced, removed or evicted.
  if (it == entries_.end() || clock_.Now() - it->second.at > kTTL) return std::nullopt;
  return it->second.cred;
}

void Cache::put(const std::string& username, const std::string& domain, usersource::Credential c) {
  base::MutexLock l(mu_);
  clock::Time now = clock_.Now();
  Key k{username, domain};
  // Replacing an existing key doesn't grow the map, so eviction runs only for a new key in a full
  // cache.
  if (!entries_.contains(k) && entries_.size() >= max_) evictLocked(now);
  entries_[std::move(k)] = Cached{std::move(c), now};
}

// Needs mu_ held. One pass erases the expired entries and remembers the oldest live one, which
// goes only if the map is still full. With max_ 3 and one of three entries expired, the size drops
// to 2 and both live entries stay.
void Cache::evictLocked(const clock::Time& now) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.at > kTTL) {
      it = entries_.erase(it);
      continue;
    }
    if (oldest == entries_.end() || it->second.at < oldest->second.at) oldest = it;
    ++it;
  }
  if (entries_.size() >= max_ && oldest != entries_.end()) entries_.erase(oldest);
}

void Cache::remove(const std::string& username, const std::string& domain) {
  base::MutexLock l(mu_);
  entries_.erase(Key{username, domain});
}

void Cache::clear() {
  base::MutexLock l(mu_);
  entries_.clear();
}

size_t Cache::size() {
  base::MutexLock l(mu_);
  return entries_.size();
}

// ---- Source

Source::Source(std::shared_ptr<DB> db, std::string upstreamID, RealmFunc realm, clock::Clock& clk,
               base::log::Logger log, bool useDomain, std::string query, telemetry::Metrics metrics)
    : db_(std::move(db)),
      upstreamID_(std::move(upstreamID)),
      useDomain_(useDomain),
      query_(std::move(query)),
      realm_(std::move(realm)),
      clock_(clk),
      log_(std::move(log)),
      cache_(clk),
      duplicates_(clk),
      metrics_(std::move(metrics)) {}

// The result must be owned by a shared_ptr, because Lookup calls shared_from_this. Invalid
// identifiers don't fail here: they leave the query empty, and read then answers each lookup that
// reaches it with ErrUserUnavailable.
std::shared_ptr<Source> newSourceWith(std::shared_ptr<DB> db, const Dialect& d,
                                      std::string upstreamID, RealmFunc realm, clock::Clock& clk,
                                      base::log::Logger log, const model::Kamailio& settings,
                                      telemetry::Metrics metrics) {
  std::string query = validIdentifiers(settings) ? subscriberQuery(d, settings) : "";
  return std::shared_ptr<Source>(new Source(std::move(db), std::move(upstreamID), std::move(realm),
                                            clk, std::move(log), settings.UseDomain,
                                            std::move(query), std::move(metrics)));
}

void Source::Clear() { cache_.clear(); }

asio::awaitable<usersource::LookupResult> Source::Lookup(base::Context ctx, usersource::Query q) {
  auto self = shared_from_this();  // a retired source lives until its last lookup ends
  // Without UseDomain the domain is blanked, so one username shares one cache entry whatever
  // domain was asked for.
  std::string domain = useDomain_ ? q.Domain : "";
  // Text parameters end at a NUL: "alice\0x" would be asked as "alice".
  if (unusableName(q.Username) || unusableName(domain)) {
    metrics_.CountUserSourceLookup(upstreamID_, "missing");
    co_return failed(usersource::ErrUserMissing);
  }
  // Fresh skips only the cache read; the answer still updates the cache below.
  if (!q.Fresh) {
    if (auto c = cache_.get(q.Username, domain)) {
      metrics_.CountUserSourceLookup(upstreamID_, "cached");
      co_return found(std::move(*c));
    }
  }
  usersource::LookupResult r = co_await read(ctx, q.Username, domain);
  bool missing = base::Is(r.Err, usersource::ErrUserMissing);
  metrics_.CountUserSourceLookup(upstreamID_, !r.Err    ? "found"
                                              : missing ? "missing"
                                                        : "unavailable");
  // A user who is gone or no longer unique must not be served from the cache afterwards. An
  // unavailable database leaves the cached entry in place.
  if (missing) cache_.remove(q.Username, domain);
  if (r.Err) {
    // Errors that are neither missing nor unavailable go through unavailable() before they are
    // returned.
    if (!missing && !base::Is(r.Err, usersource::ErrUserUnavailable)) r.Err = unavailable(r.Err);
    co_return r;
  }
  cache_.put(q.Username, domain, r.Cred);
  co_return r;
}

asio::awaitable<usersource::LookupResult> Source::read(base::Context ctx,
                                                       const std::string& username,
                                                       const std::string& domain) {
  if (query_.empty()) {
    co_return failed(base::Errorf("%w: kamailio table or column name not valid",
                                  usersource::ErrUserUnavailable));
  }
  auto [qctx, cancel] = clock::WithTimeout(ctx, clock_, kQueryTimeout);
  clock::Time start = clock_.Now();
  // The parameters must match the placeholders of subscriberQuery in number and order: username
  // first, then the domain only with UseDomain.
  std::vector<std::string> params{username};
  if (useDomain_) params.push_back(domain);
  auto rows = co_await db_->Query(qctx, query_, std::move(params), 2);
  // Observed before the error check, so failed queries are timed too.
  metrics_.ObserveUserSourceLookup(upstreamID_, clock::Since(clock_, start));
  if (!rows) co_return failed(unavailable(rows.error()));
  // Two matches are ambiguous, so neither is used. The result is the same as for no match, and
  // Lookup then also drops any cached entry.
  if (rows->size() >= 2) {
    if (duplicates_.allow()) {
      log_.Warn("kamailio subscriber is duplicate: more than one row matches, so zuv uses none",
                {base::log::String("upstream", upstreamID_)});
    }
    co_return failed(usersource::ErrUserMissing);
  }
  // The width check protects the reads of row[0] and row[1] below.
  if (rows->empty() || rows->front().size() < 2) {
    co_return failed(usersource::ErrUserMissing);
  }
  const Row& row = rows->front();
  auto cred = credentialFrom(username, row[0], row[1], realm_ ? realm_(domain) : "");
  if (!cred) co_return failed(usersource::ErrUserMissing);
  co_return found(std::move(*cred));
}

}  // namespace zuv::kamailio

// The user source, domain sets and registry over a scripted database and the fake clock.

#include "zuv/kamailio/kamailio.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <thread>

#include "base/async/group.h"
#include "base/async/spawn.h"
#include "base/async/testing.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "zuv/clock/fake.h"
#include "zuv/kamailio/driver.h"
#include "zuv/kamailio/testdata/helpers.h"
#include "zuv/model/kamailio.h"

namespace zuv::kamailio {
namespace {

namespace asio = boost::asio;
using model::KamailioDriver;
using namespace std::chrono_literals;

// Answers every statement from a function and records what was asked.
class FakeDB : public DB {
 public:
  struct Call {
    std::string sql;
    std::vector<std::string> params;
  };
  // A test replaces this to script the replies, as rows or as an error. Until then a statement
  // succeeds with zero rows, which a source reads as a missing user.
  std::function<base::Result<Rows>(const Call&)> answer = [](const Call&) { return Rows{}; };
  std::vector<Call> calls;
  bool closed = false;

  asio::awaitable<base::Result<Rows>> Query(base::Context, std::string sql,
                                            std::vector<std::string> params, size_t) override {
    // The call is recorded before the answer is computed, so a statement scripted to fail still
    // counts in calls.
    calls.push_back({std::move(sql), std::move(params)});
    co_return answer(calls.back());
  }
  asio::awaitable<base::Error> Ping(base::Context) override { co_return base::Error(); }
  asio::awaitable<void> Close() override {
    // This sets nothing but the flag, so a closed FakeDB still answers, which the registry test
    // relies on when it asks a retired source.
    closed = true;
    co_return;
  }
};

model::Kamailio settings(KamailioDriver d = KamailioDriver::kMySQL, bool useDomain = true) {
  model::Kamailio s = model::DefaultKamailio();
  s.Driver = d;
  s.Host = "db.example";
  s.Port = 3306;
  s.User = "kam";
  s.Database = "kamailio";
  s.UseDomain = useDomain;
  return s;
}

// Runs a coroutine to its end on the loop (the fake clock does not move meanwhile).
template <class T>
T await(base::testing::Loop& loop, asio::awaitable<T> aw) {
  // The optional stays empty if the coroutine is still suspended when the loop has nothing left to
  // run, which tells a stuck wait from a finished one. T has to be default constructible for the
  // fallback at the end.
  std::optional<T> out;
  asio::co_spawn(
      loop.executor(), [&]() -> asio::awaitable<void> { out = co_await std::move(aw); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Fake time moves by Advance alone, so a coroutine that sleeps on the clock does not finish here
  // and trips the check below.
  loop.RunUntilIdle();
  EXPECT_TRUE(out.has_value()) << "still waiting";
  return out ? std::move(*out) : T{};
}

usersource::Query q(std::string user, std::string domain = "example.org", bool fresh = false) {
  usersource::Query r;
  r.Username = std::move(user);
  r.Domain = std::move(domain);
  r.Fresh = fresh;
  return r;
}

// One row with its columns in the order the subscriber statement selects them: password, then ha1.
// An empty optional stands for SQL NULL, as distinct from an empty string.
Rows row(std::optional<std::string> password, std::optional<std::string> ha1) {
  return Rows{Row{std::move(password), std::move(ha1)}};
}

// The expected statements end in LIMIT 2, because two rows are enough to tell a duplicate from a
// single match without fetching the rest. kNone is expected to quote and number like MySQL.
TEST(Query, DialectsAndIdentifiers) {
  struct Case {
    KamailioDriver driver;
    bool useDomain;
    std::function<void(model::Kamailio&)> change;
    std::string want;
  };
  auto none = [](model::Kamailio&) {};
  const std::vector<Case> cases = {
      {KamailioDriver::kMySQL, true, none,
       "SELECT `password`, `ha1` FROM `subscriber` WHERE `username` = ? AND `domain` = ? LIMIT 2"},
      {KamailioDriver::kPostgres, true, none,
       "SELECT \"password\", \"ha1\" FROM \"subscriber\" WHERE \"username\" = $1 AND \"domain\" = "
       "$2 LIMIT 2"},
      {KamailioDriver::kNone, false, none,
       "SELECT `password`, `ha1` FROM `subscriber` WHERE `username` = ? LIMIT 2"},
      {KamailioDriver::kPostgres, false,
       [](model::Kamailio& s) {
         // An unset column is selected as NULL. That keeps the row at two columns, so the hash
         // stays in second place whichever column is configured.
         s.PasswordColumn = "";
         s.HA1Column = "";
       },
       "SELECT NULL, NULL FROM \"subscriber\" WHERE \"username\" = $1 LIMIT 2"},
  };
  for (const auto& c : cases) {
    model::Kamailio s = settings(c.driver, c.useDomain);
    c.change(s);
    EXPECT_TRUE(validIdentifiers(s));
    EXPECT_EQ(subscriberQuery(dialectFor(c.driver), s), c.want);
  }

  // One bad name per entry: a hyphen, a leading digit, an empty name, a backtick that would end
  // the MySQL quoting early, and a name of 65 characters. The other settings stay valid, so the
  // refusal comes from that name.
  const std::vector<std::function<void(model::Kamailio&)>> invalid = {
      [](model::Kamailio& s) { s.SubscriberTable = "sub-scriber"; },
      [](model::Kamailio& s) { s.UsernameColumn = "1user"; },
      [](model::Kamailio& s) { s.DomainColumn = ""; },  // checked even without use_domain
      [](model::Kamailio& s) { s.PasswordColumn = "pass`word"; },
      [](model::Kamailio& s) { s.HA1Column = std::string(65, 'h'); },
  };
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  for (const auto& change : invalid) {
    model::Kamailio s = settings(KamailioDriver::kMySQL, false);
    change(s);
    EXPECT_FALSE(validIdentifiers(s));
    // The source is still built with a bad name, but its statement is left empty, which marks that
    // there is nothing it may ask.
    auto src = newSourceWith(std::make_shared<FakeDB>(), dialectFor(s.Driver), "u", nullptr, clk,
                             {}, s, {});
    EXPECT_EQ(src->query(), "");
  }
}

TEST(Query, ErrorClasses) {
  auto with = [](DBFailure f) { return base::Error::WithDetail("driver", f); };
  struct Case {
    base::Error err;
    std::string want;
  };
  // The kinds kTimeout and kRefused give their own class. For kOther the codes decide: errno 1045,
  // 1044 and 1142 and SQLSTATE 28P01 mean authentication, while the two characters 28 alone, errno
  // 1146 and 42P01 end as query.
  const std::vector<Case> cases = {
      {base::ErrDeadlineExceeded, "timeout"},
      {base::Errorf("kamailio: statement interrupted: %w", base::ErrCanceled), "timeout"},
      {with({.kind = DBFailure::Kind::kTimeout, .mysqlErrno = 2013, .sqlstate = ""}), "timeout"},
      {with({.kind = DBFailure::Kind::kRefused, .mysqlErrno = 2002, .sqlstate = ""}), "refused"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 1045, .sqlstate = ""}),
       "authentication"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 1044, .sqlstate = ""}),
       "authentication"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 1142, .sqlstate = ""}),
       "authentication"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 0, .sqlstate = "28P01"}),
       "authentication"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 0, .sqlstate = "28"}), "query"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 1146, .sqlstate = "42S02"}), "query"},
      {with({.kind = DBFailure::Kind::kOther, .mysqlErrno = 0, .sqlstate = "42P01"}), "query"},
      {ErrDBClosed, "query"},
  };
  for (const auto& c : cases) EXPECT_EQ(class_(c.err), c.want) << c.err.Text();
  // Index 4 is the errno 1045 case, so a case inserted above it would change the text expected
  // below.
  base::Error u = unavailable(cases[4].err);
  EXPECT_TRUE(base::Is(u, usersource::ErrUserUnavailable));
  EXPECT_EQ(u.Text(), "usersource: user unavailable: kamailio database: authentication");
}

TEST(Connect, RefusesHostsThatAreNoNetworkHost) {
  // An empty name, a socket path, a Windows pipe, a list, a name with a space and one with a NUL.
  // The last needs its explicit length of 4, or the string would end at the NUL and read as plain
  // db.
  for (std::string host :
       std::vector<std::string>{"", "/var/run/mysqld/mysqld.sock", "\\\\.\\pipe\\mysql", "db1,db2",
                                "db host", std::string("db\0x", 4)}) {
    for (auto d : {KamailioDriver::kMySQL, KamailioDriver::kPostgres}) {
      model::Kamailio s = settings(d);
      s.Host = host;
      auto db = connect("pw", s);
      EXPECT_FALSE(db) << host;
      if (!db) EXPECT_EQ(db.error().Text(), "kamailio host isn't a network host");
    }
  }
  // Building a pool never connects: a host nobody answers at is fine here.
  auto db = connect("pw", settings(KamailioDriver::kPostgres));
  EXPECT_TRUE(db);
}

// A TCP listener on 127.0.0.1 that accepts every connection and never says a word: a database
// server that hangs, or anything else that keeps a connection open without answering.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is 0, so the kernel picks a free one, and getsockname then reads back which it
    // was.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread reads fd_ and stop_ without a lock and both must be set by
    // then.
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = stop_, .events = POLLIN, .revents = 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The accepted socket is kept open: closing it would give the client an end of file, and
        // the attempt would fail early rather than hang.
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    (void)::eventfd_write(stop_, 1);
    // The join stands between the stop event and the closes. Once the thread has ended, held_ can
    // be read without a lock and no descriptor is closed under a running poll.
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(stop_);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1, stop_ = -1, port_ = 0;
  std::vector<int> held_;  // the accept thread's own
  std::thread thread_;
};

model::Kamailio silentSettings(KamailioDriver d, int port) {
  model::Kamailio s = settings(d);
  s.Host = "127.0.0.1";
  s.Port = port;
  s.TLS = model::KamailioTLS::kOff;
  return s;
}

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

TEST(Connect, TheCallersEndStopsAConnectionAttempt) {
  // A server that never answers, and a host name whose lookup never answers: the caller's
  // deadline, or its cancellation, ends the attempt at once either way.
  SilentServer silent;
  // The lookups outlive the waits for them: what they use is theirs.
  struct Gate {
    base::Mutex mu;
    base::CondVar cv;
    bool open GUARDED_BY(mu) = false;
  };
  auto g = std::make_shared<Gate>();
  // Blocks the thread it runs on until the gate opens. Once released it reports an address and 0,
  // so a late lookup ends in the ordinary way.
  driver::LookupFunc hanging = [g](const std::string&, std::vector<std::string>* addrs) {
    base::MutexLock l(g->mu);
    g->cv.Wait(l, [&]() REQUIRES(g->mu) { return g->open; });
    addrs->push_back("127.0.0.1");
    return 0;
  };
  struct Case {
    std::string name;
    KamailioDriver driver;
    bool hangingLookup;
    bool cancel;  // else a deadline
  };
  const std::vector<Case> cases = {
      {"mysql, silent server, deadline", KamailioDriver::kMySQL, false, false},
      {"postgres, silent server, cancel", KamailioDriver::kPostgres, false, true},
      {"mysql, hanging lookup, cancel", KamailioDriver::kMySQL, true, true},
      {"postgres, hanging lookup, deadline", KamailioDriver::kPostgres, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Kamailio s = silentSettings(c.driver, silent.Port());
    std::shared_ptr<DB> db;
    if (c.hangingLookup) {
      s.Host = "db.example";
      auto d = c.driver == KamailioDriver::kPostgres ? driver::NewPostgres("pw", s, hanging)
                                                     : driver::NewMySQL("pw", s, hanging);
      ASSERT_TRUE(d);
      db = driver::NewPool(std::move(*d));
    } else {
      auto opened = connect("pw", s);
      ASSERT_TRUE(opened);
      db = *opened;
    }
    base::testing::RunCoro(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto clk = clock::NewRealClock(ex);
          auto [ctx, cancel] = c.cancel ? base::WithCancel(base::Context())
                                        : clock::WithTimeout(base::Context(), *clk, 300ms);
          if (c.cancel) {
            // The lambda captures nothing and gets its values as arguments, because a coroutine
            // keeps its parameters in its frame but not the captures of a lambda that is gone
            // after this statement.
            base::Spawn(
                ex, [](clock::Clock& clk, base::WeakCancelFunc cancel) -> asio::awaitable<void> {
                  (void)co_await clock::Sleep(base::Context(), clk, 300ms);
                  cancel();
                }(*clk, cancel.Weak()));
          }
          auto start = std::chrono::steady_clock::now();
          auto r = co_await db->Query(ctx, "SELECT 1", {});
          EXPECT_FALSE(r);
          if (!r) EXPECT_EQ(class_(r.error()), "timeout") << r.error().Text();
          // An attempt that ends before 250 ms failed for some reason other than the caller's end
          // at 300 ms, and one that takes 800 ms or more was held up by something else. The
          // margins leave room for scheduling.
          EXPECT_GE(since(start), 250ms);
          EXPECT_LT(since(start), 800ms);
          co_await db->Close();
        }(),
        {.threads = 2});
  }
  {
    // Releases the lookups still blocked from the hanging cases so that they can finish. The flag
    // changes under the mutex the waiters check it with, so no wakeup is lost.
    base::MutexLock l(g->mu);
    g->open = true;
  }
  g->cv.NotifyAll();
}

class SourceTest : public ::testing::Test {
 protected:
  // The realm function puts "realm:" before the domain it is given, so Cred.Realm shows which
  // domain the source passed on.
  std::shared_ptr<Source> make(model::Kamailio s = settings()) {
    return newSourceWith(db, dialectFor(s.Driver), "up1",
                         [](std::string_view d) { return "realm:" + std::string(d); }, clk,
                         cap.Logger(), s, {});
  }
  usersource::LookupResult lookup(Source& src, usersource::Query query) {
    return await(loop, src.Lookup(base::Context(), std::move(query)));
  }

  base::testing::Loop loop;
  // Must be declared after loop: members are initialised in the order of declaration, and this one
  // takes the loop's executor.
  clock::FakeClock clk{loop.executor()};
  std::shared_ptr<FakeDB> db = std::make_shared<FakeDB>();
  testing::Capture cap;
};

// A non-empty password wins over ha1. The realm is filled in just for ha1, because such a hash is
// computed over a realm and fits no other.
TEST_F(SourceTest, CredentialsFromTheRow) {
  const std::string ha1 = "0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::optional<std::string> password, ha1;
    bool missing;
    std::string wantPassword, wantHA1, wantRealm;
  };
  // The unusable rows have both columns NULL, both empty, a hash of 31 digits, one of 33, and one
  // of 32 characters starting with z, which is no hex digit. They end as a missing user, not an
  // unavailable one.
  const std::vector<Case> cases = {
      {"pw", std::nullopt, false, "pw", "", ""},
      {"pw", ha1, false, "pw", "", ""},
      {"", ha1, false, "", "0123456789abcdef0123456789abcdef", "realm:example.org"},
      {std::nullopt, ha1, false, "", "0123456789abcdef0123456789abcdef", "realm:example.org"},
      {std::nullopt, std::nullopt, true, "", "", ""},
      {"", "", true, "", "", ""},
      {std::nullopt, ha1.substr(1), true, "", "", ""},
      {std::nullopt, ha1 + "0", true, "", "", ""},
      {std::nullopt, "z" + ha1.substr(1), true, "", "", ""},
  };
  auto src = make();
  for (const auto& c : cases) {
    db->answer = [&](const FakeDB::Call&) { return row(c.password, c.ha1); };
    // Asked fresh, as the answer cached for alice in one round would otherwise hide the next row.
    auto r = lookup(*src, q("alice", "example.org", true));
    if (c.missing) {
      EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserMissing)) << r.Err.Text();
      continue;
    }
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Cred.Username, "alice");
    EXPECT_EQ(r.Cred.Password, c.wantPassword);
    EXPECT_EQ(r.Cred.HA1, c.wantHA1);
    EXPECT_EQ(r.Cred.Realm, c.wantRealm);
  }
  EXPECT_EQ(db->calls.back().params, (std::vector<std::string>{"alice", "example.org"}));
}

TEST_F(SourceTest, CacheLastsSixtySeconds) {
  db->answer = [](const FakeDB::Call&) { return row("pw", std::nullopt); };
  auto src = make();
  EXPECT_FALSE(lookup(*src, q("alice")).Err);
  clk.Advance(60s);
  EXPECT_EQ(lookup(*src, q("alice")).Cred.Password, "pw");
  EXPECT_EQ(db->calls.size(), 1u) << "an entry exactly 60 s old is used";
  clk.Advance(1ns);
  EXPECT_FALSE(lookup(*src, q("alice")).Err);
  EXPECT_EQ(db->calls.size(), 2u);

  // A fresh lookup asks and replaces the entry; a missing user removes it.
  db->answer = [](const FakeDB::Call&) { return row("new", std::nullopt); };
  EXPECT_EQ(lookup(*src, q("alice", "example.org", true)).Cred.Password, "new");
  EXPECT_EQ(lookup(*src, q("alice")).Cred.Password, "new");
  EXPECT_EQ(db->calls.size(), 3u);
  db->answer = [](const FakeDB::Call&) { return Rows{}; };
  // Call 4 finds no row and drops the entry. The plain lookup after it becomes call 5, which shows
  // that a missing user is not remembered either.
  EXPECT_TRUE(
      base::Is(lookup(*src, q("alice", "example.org", true)).Err, usersource::ErrUserMissing));
  EXPECT_TRUE(base::Is(lookup(*src, q("alice")).Err, usersource::ErrUserMissing));
  EXPECT_EQ(db->calls.size(), 5u);

  // Failures are not cached either, and reach the caller with their class.
  db->answer = [](const FakeDB::Call&) -> base::Result<Rows> {
    return base::Unexpected(base::Error::WithDetail(
        "driver", DBFailure{.kind = DBFailure::Kind::kRefused, .mysqlErrno = 0, .sqlstate = ""}));
  };
  auto r = lookup(*src, q("bob"));
  EXPECT_EQ(r.Err.Text(), "usersource: user unavailable: kamailio database: refused");
}

TEST_F(SourceTest, WithoutUseDomainTheDomainIsIgnored) {
  db->answer = [](const FakeDB::Call&) { return row(std::nullopt, std::string(32, 'a')); };
  // With use_domain off the statement has one placeholder, so the domain has to stay out of the
  // parameters and out of the cache key alike.
  auto src = make(settings(KamailioDriver::kPostgres, false));
  auto a = lookup(*src, q("alice", "one.example"));
  auto b = lookup(*src, q("alice", "two.example"));
  EXPECT_EQ(db->calls.size(), 1u) << "one cache entry for every domain";
  EXPECT_EQ(db->calls[0].params, std::vector<std::string>{"alice"});
  EXPECT_EQ(a.Cred.Realm, "realm:");
  EXPECT_EQ(b.Cred.HA1, std::string(32, 'a'));
}

TEST_F(SourceTest, NamesWithControlCharactersAreNeverAsked) {
  auto src = make();
  // A NUL, CR with LF, DEL, the control character U+0085 as the bytes c2 85, and a NUL inside the
  // domain. The explicit lengths 7 and 16 keep the NULs in the strings.
  for (auto [user, domain] : std::vector<std::pair<std::string, std::string>>{
           {std::string("alice\0x", 7), "example.org"},
           {"alice\r\n", "example.org"},
           {"alice\x7f", "example.org"},
           {"alice\xc2\x85", "example.org"},
           {"alice", std::string("example.org\0evil", 16)},
       }) {
    EXPECT_TRUE(base::Is(lookup(*src, q(user, domain, true)).Err, usersource::ErrUserMissing));
  }
  // The counterpart below has the bytes c3 af, which are valid UTF-8 and no control character. Its
  // literal is split in two because a hex escape runs on and would take in the ce that follows.
  EXPECT_TRUE(db->calls.empty());
  (void)lookup(*src, q("al\xc3\xaf"
                       "ce",
                       "example.org", true));
  EXPECT_EQ(db->calls.size(), 1u) << "UTF-8 is asked";
}

TEST_F(SourceTest, InvalidNamesAskNothing) {
  model::Kamailio s = settings();
  // Identifiers cannot be bound as parameters, so a name like this has to be stopped before it
  // becomes part of a statement.
  s.SubscriberTable = "subscriber; DROP TABLE subscriber";
  auto src = make(s);
  auto r = lookup(*src, q("alice"));
  EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserUnavailable));
  EXPECT_EQ(r.Err.Text(), "usersource: user unavailable: kamailio table or column name not valid");
  EXPECT_TRUE(db->calls.empty());
}

TEST_F(SourceTest, DuplicateRowsWarnOncePerTenMinutes) {
  db->answer = [](const FakeDB::Call&) {
    // Both rows match but their passwords differ. Choosing one would be a guess, so the lookup
    // ends as a missing user.
    return Rows{Row{"a", std::nullopt}, Row{"b", std::nullopt}};
  };
  auto src = make();
  const std::string msg =
      "kamailio subscriber is duplicate: more than one row matches, so zuv uses none";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        base::Is(lookup(*src, q("dup", "example.org", true)).Err, usersource::ErrUserMissing));
  }
  EXPECT_EQ(cap.With(msg).size(), 1u);
  // The limit counts from the first warning: 1 ns short of 10 min is still quiet, and at exactly
  // 10 min the second one is let through.
  clk.Advance(10min - 1ns);
  (void)lookup(*src, q("dup", "example.org", true));
  EXPECT_EQ(cap.With(msg).size(), 1u);
  clk.Advance(1ns);
  (void)lookup(*src, q("dup", "example.org", true));
  EXPECT_EQ(cap.With(msg).size(), 2u);
  EXPECT_EQ(cap.With(msg)[0].attrs["upstream"], "up1");
}

TEST(Cache, EvictsStaleEntriesFirstThenTheOldest) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  Cache c(clk, 3);
  usersource::Credential cred;
  cred.Password = "pw";
  c.put("old", "", cred);
  // The entry old is stored at 0 s, a at 61 s, b and c at 62 s. When c arrives, old has an age of
  // 62 s, past the limit of 60 s.
  clk.Advance(61s);
  c.put("a", "", cred);
  clk.Advance(1s);
  c.put("b", "", cred);
  c.put("c", "", cred);  // full: the stale entry goes, nothing else
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.get("a", "") && c.get("b", "") && c.get("c", ""));
  // At 63 s the ages are 2 s for a and 1 s for b and c, so a is the one to go.
  clk.Advance(1s);
  c.put("d", "", cred);  // none stale: the oldest goes
  EXPECT_FALSE(c.get("a", ""));
  EXPECT_TRUE(c.get("b", "") && c.get("c", "") && c.get("d", ""));
  // The cache is full here, so a put that made room before looking for its key would drop an entry
  // without need.
  c.put("d", "", cred);  // a known key never evicts
  EXPECT_EQ(c.size(), 3u);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
}

// ---- domain sets

TEST(DomainSet, RetriesEveryFiveSecondsUntilALoadThenEveryMinute) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  auto db = std::make_shared<FakeDB>();
  bool fail = true;
  db->answer = [&](const FakeDB::Call&) -> base::Result<Rows> {
    if (fail) return base::Unexpected(base::ErrDeadlineExceeded);
    // Two spellings of one canonical host, then a NULL and an empty string, which are skipped. The
    // set ends with one entry that holds the first spelling.
    return Rows{Row{"Example.org"}, Row{"example.org."}, Row{std::nullopt}, Row{""}};
  };
  testing::Capture cap;
  auto d = std::make_shared<DomainSet>(db, dialectFor(KamailioDriver::kPostgres), "up1", clk,
                                       cap.Logger(), telemetry::Metrics(), settings());
  auto [ctx, stop] = base::WithCancel(base::Context());
  loop.Spawn([](std::shared_ptr<DomainSet> d, base::Context c) -> asio::awaitable<void> {
    co_await d->run(c);
  }(d, ctx));
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 1u);
  EXPECT_EQ(db->calls[0].sql, "SELECT \"domain\" FROM \"domain\"");
  EXPECT_FALSE(d->isLoaded());
  clk.Advance(5s);
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 2u);
  auto warned = cap.With("kamailio domains not loaded; zuv keeps the last ones");
  ASSERT_EQ(warned.size(), 1u) << "one warning in 10 minutes";
  EXPECT_EQ(warned[0].attrs["error_class"], "timeout");

  fail = false;
  clk.Advance(5s);
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 3u);
  auto f = d->stored("example.org");
  EXPECT_TRUE(f.found && f.loaded);
  EXPECT_EQ(f.text, "Example.org");
  EXPECT_EQ(
      cap.With("kamailio domains differ only in case or a trailing dot; zuv uses the first").size(),
      1u);

  fail = true;  // a failing load keeps the last set, and the next try is a minute later
  // The load at 70 s fails, yet the next one comes at 130 s and not at 75 s: after one success the
  // short interval is not used again.
  clk.Advance(60s);
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 4u);
  EXPECT_TRUE(d->stored("example.org").found);
  clk.Advance(59s);
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 4u);
  clk.Advance(1s);
  loop.RunUntilIdle();
  EXPECT_EQ(db->calls.size(), 5u);
  stop();
  loop.RunUntilIdle();
}

TEST(DomainSet, InvalidNamesAreAConfigurationFault) {
  base::testing::Loop loop;
  clock::FakeClock clk(loop.executor());
  auto db = std::make_shared<FakeDB>();
  testing::Capture cap;
  model::Kamailio s = settings();
  // The space makes the column name invalid, so the set has no statement to send and load() fails
  // without reaching the database.
  s.DomainTableColumn = "domain name";
  DomainSet d(db, dialectFor(s.Driver), "up1", clk, cap.Logger(), {}, s);
  EXPECT_FALSE(await(loop, d.load(base::Context())));
  EXPECT_TRUE(db->calls.empty());
  auto w = cap.With("kamailio domains not loaded; zuv keeps the last ones");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].attrs["error_class"], "configuration");
}

// ---- the registry

class RegistryTest : public ::testing::Test {
 protected:
  // The vault that makes the tenant's data key is also the one handed to the registry, so Sync can
  // decrypt what upstream() encrypts. The tenants here hold t1 alone, and another ID is not found.
  RegistryTest() {
    std::array<uint8_t, 32> master{};
    master[1] = 9;
    vault = std::make_unique<secrets::Vault>(secrets::NewVault(master));
    tenant.ID = "t1";
    tenant.DataKey = *vault->NewDataKey("t1");
    tenants = std::make_unique<testing::Tenants>(tenant);
    reg = NewRegistry(
        vault.get(), *tenants, clk, cap.Logger(), {},
        [this](const model::Kamailio& s, std::string_view pw) -> base::Result<std::shared_ptr<DB>> {
          // Recorded before the refusal below, so opened counts attempts, while dbs holds the
          // pools that were made, in opening order.
          opened.push_back(std::string(pw) + "@" + s.Host);
          if (s.Database == "refused") return base::Unexpected(base::Error::New("bad"));
          auto db = std::make_shared<FakeDB>();
          // The rows are looked up when a statement runs, not when the pool opens, so a test can
          // fill domains later. Subscriber lookups get the same answer, and a host without an
          // entry gives zero rows.
          db->answer = [this, host = s.Host](const FakeDB::Call&) -> base::Result<Rows> {
            if (domainsFail) return base::Unexpected(base::ErrDeadlineExceeded);
            return domains[host];
          };
          dbs.push_back(db);
          return std::shared_ptr<DB>(db);
        });
  }

  model::Upstream upstream(std::string id, std::string dbHost, std::string password = "pw") {
    model::Upstream u;
    u.ID = id;
    u.TenantID = "t1";
    u.Name = "pbx " + id;
    u.Host = id + ".pbx.example";
    u.Port = 5060;
    u.Mode = model::Mode::kManaged;
    u.UserSource = model::UserSource::kKamailio;
    u.Kamailio = settings();
    u.Kamailio->Host = dbHost;
    u.Kamailio->TLS = model::KamailioTLS::kOff;
    // The label ties the ciphertext to tenant, upstream and field. It must equal the one openEntry
    // builds, or the password does not open.
    u.Kamailio->PasswordEnc =
        *vault->Encrypt(tenant.DataKey, std::string_view(password),
                        secrets::Label{"t1", id, std::string(secrets::kFieldKamailioPassword)});
    return u;
  }

  base::Error sync(std::vector<model::Upstream> ups) {
    return await(loop, reg->Sync(base::Context(), std::move(ups)));
  }

  void run() {
    auto [c, cancel] = base::WithCancel(base::Context());
    stopRun = std::move(cancel);
    loop.Spawn([](Registry& r, base::Context c, bool& ended) -> asio::awaitable<void> {
      co_await r.Run(c);
      ended = true;
    }(*reg, c, runEnded));
    loop.RunUntilIdle();
  }

  void TearDown() override {
    // Stops a Run that is still going and lets it close its pools while the members it uses still
    // exist.
    stopRun();
    loop.RunUntilIdle();
  }

  base::testing::Loop loop;
  clock::FakeClock clk{loop.executor()};
  testing::Capture cap;
  std::unique_ptr<secrets::Vault> vault;
  model::Tenant tenant;
  std::unique_ptr<testing::Tenants> tenants;
  std::unique_ptr<Registry> reg;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<FakeDB>> dbs;
  std::map<std::string, Rows> domains;
  bool domainsFail = false;
  base::CancelFunc stopRun;
  bool runEnded = false;
};

TEST_F(RegistryTest, SyncReopensOnlyWhatChanged) {
  model::Upstream a = upstream("a", "10.0.0.1");
  EXPECT_FALSE(sync({a}));
  EXPECT_EQ(opened, std::vector<std::string>{"pw@10.0.0.1"});
  auto first = reg->Source("a");
  EXPECT_NE(first, nullptr);

  // Neither field takes part in sameSettings, so Sync keeps the same entry, and with it the
  // source's cache and the loaded domains.
  model::Upstream renamed = a;
  renamed.Name = "other";
  renamed.Port = 5070;
  EXPECT_FALSE(sync({renamed}));
  EXPECT_EQ(opened.size(), 1u) << "name and SIP port never reopen";
  EXPECT_EQ(reg->Source("a"), first);

  std::vector<std::function<void(model::Upstream&)>> changes = {
      [](model::Upstream& u) { u.Host = "moved.pbx.example"; },
      [](model::Upstream& u) { u.Realm = "realm.example"; },
      [](model::Upstream& u) { u.Kamailio->HA1Column = "ha1b"; },
      [](model::Upstream& u) { u.Kamailio->PasswordEnc.back() ^= 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    model::Upstream changed = a;
    changes[i](changed);
    size_t before = opened.size();
    (void)sync({changed});
    // At index 3 the password no longer decrypts, and openEntry gives up before it calls the
    // connect function, so no attempt is recorded.
    EXPECT_EQ(opened.size(), before + (i == 3 ? 0 : 1)) << i;
    for (size_t j = 0; j + 1 < dbs.size(); ++j)
      EXPECT_TRUE(dbs[j]->closed) << "retired pools close";
    (void)sync({a});
  }

  model::Upstream zuv = a;
  zuv.UserSource = model::UserSource::kZuv;
  zuv.Kamailio.reset();
  EXPECT_FALSE(sync({zuv}));
  EXPECT_EQ(reg->Source("a"), nullptr);
  // A retired source still answers whoever holds it.
  auto r = await(loop, first->Lookup(base::Context(), q("alice", "example.org", true)));
  // domains has no rows for this host, so the closed FakeDB answers with none, which reads as
  // missing.
  EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserMissing));
}

TEST_F(RegistryTest, SyncFailuresAreJoinedPerUpstream) {
  model::Upstream noTenant = upstream("b", "10.0.0.2");
  noTenant.TenantID = "t2";
  model::Upstream badPassword = upstream("c", "10.0.0.3");
  badPassword.Kamailio->PasswordEnc.back() ^= 1;
  model::Upstream refused = upstream("d", "10.0.0.4");
  refused.Kamailio->Database = "refused";
  base::Error err = sync({upstream("a", "10.0.0.1"), noTenant, badPassword, refused});
  // One line per failed upstream, in the order of the list. The word "bad" from the connect
  // function is absent, because openEntry puts a fixed text in its place.
  EXPECT_EQ(err.Text(),
            "kamailio: upstream b: tenant: store: not found\n"
            "kamailio: upstream c: database password doesn't open\n"
            "kamailio: upstream d: database settings not valid");
  EXPECT_NE(reg->Source("a"), nullptr);
  EXPECT_EQ(reg->Source("b"), nullptr);
  auto missing = reg->StoredDomain("b", "example.org");
  EXPECT_TRUE(!missing && base::Is(missing.error(), usersource::ErrUserUnavailable));
  EXPECT_EQ(missing.error().Text(), "usersource: user unavailable: kamailio upstream b not open");

  Registry noVault(nullptr, *tenants, clk, {}, {}, nullptr, nullptr);
  EXPECT_EQ(await(loop, noVault.Sync(base::Context(), {upstream("a", "10.0.0.1")})).Text(),
            "kamailio: upstream a: no vault to open the database password");
}

TEST_F(RegistryTest, ClaimsAndStoredDomains) {
  domains["10.0.0.1"] = Rows{Row{"Example.ORG."}, Row{"a.example"}};
  domains["10.0.0.2"] = Rows{Row{"example.org"}};
  // Without use_domain this upstream gets no domain loop: Claim skips it, and StoredDomain needs
  // no table.
  model::Upstream plain = upstream("z", "10.0.0.9");
  plain.Kamailio->UseDomain = false;
  EXPECT_FALSE(sync({upstream("b", "10.0.0.2"), upstream("a", "10.0.0.1"), plain}));
  // No loop before Run: nothing is loaded yet.
  EXPECT_TRUE(base::Is(reg->Claim("nobody.example").error(), errDomainsNeverLoaded));
  auto notLoaded = reg->StoredDomain("a", "a.example");
  EXPECT_EQ(notLoaded.error().Text(),
            "usersource: user unavailable: kamailio domains of a not loaded");
  EXPECT_EQ(reg->StoredDomain("z", "Any.Example").value_or(""), "Any.Example");

  run();
  // The tables hold Example.ORG. and example.org, two spellings of one canonical host, hence the
  // tie.
  auto tie = reg->Claim("example.org");
  const TiedError* t = tie ? nullptr : base::As<TiedError>(tie.error());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->UpstreamIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tie.error().Text(), "kamailio: upstreams a, b claim the same domain");
  EXPECT_EQ(reg->Claim("a.example").value_or(""), "a");
  EXPECT_TRUE(base::Is(reg->Claim("nobody.example").error(), ErrUnclaimed));
  EXPECT_EQ(reg->StoredDomain("a", "example.org").value_or(""), "Example.ORG.");
  // a.example is in the table of a. The set of b is loaded and lacks it, so the answer is missing,
  // not unavailable.
  EXPECT_TRUE(base::Is(reg->StoredDomain("b", "a.example").error(), usersource::ErrUserMissing));

  // Upstreams on a database that is not loopback without TLS are warned about once each.
  EXPECT_EQ(cap.With("kamailio database reached without tls; the server or the network can read "
                     "the credentials, and ask for the password in clear text")
                .size(),
            3u);

  // A later sync of a new upstream starts its loop at once; a retired one's pool is closed.
  domains["10.0.0.3"] = Rows{Row{"c.example"}};
  EXPECT_FALSE(sync({upstream("a", "10.0.0.1"), upstream("c", "10.0.0.3")}));
  loop.RunUntilIdle();
  EXPECT_EQ(reg->Claim("c.example").value_or(""), "c");
  EXPECT_EQ(reg->Claim("example.org").value_or(""), "a");
  // The pools stand in the order of the first sync's list: b is 0, a is 1, z is 2.
  EXPECT_TRUE(dbs[0]->closed) << "b retired";
  EXPECT_TRUE(dbs[2]->closed) << "z retired";

  stopRun();
  loop.RunUntilIdle();
  EXPECT_TRUE(runEnded);
  for (auto& db : dbs) EXPECT_TRUE(db->closed);
  // After Run has ended, Sync reports no error and opens nothing.
  EXPECT_FALSE(sync({upstream("a", "10.0.0.1")}));
  EXPECT_EQ(reg->Source("a"), nullptr) << "closed for good";
}

}  // namespace
}  // namespace zuv::kamailio

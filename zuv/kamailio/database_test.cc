// The user source, the domain tables, the registry and the check against real MariaDB and
// PostgreSQL servers, started once for this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>

#include "base/async/testing.h"
#include "zuv/kamailio/kamailio.h"
#include "zuv/kamailio/testdata/helpers.h"
#include "zuv/kamailio/testdata/servers.h"
#include "zuv/model/kamailio.h"

namespace zuv::kamailio {
namespace {

namespace asio = boost::asio;
using model::KamailioDriver;
using ::testing::HasSubstr;
using testing::Server;

// The servers are shared by the tests of this process, and so are their rows and statement logs.
// Tests therefore use user and domain names of their own, and compare log text from a remembered
// offset or by such names.
Server& serverFor(KamailioDriver d) {
  return d == KamailioDriver::kPostgres ? testing::Postgres() : testing::MariaDB();
}

// Table and column names stay at the defaults, which the test servers' schema has to match; only
// the connection is replaced. The password is no part of the settings and goes separately to
// connect or Check.
model::Kamailio settingsFor(KamailioDriver d) {
  model::Kamailio s = model::DefaultKamailio();
  s.Driver = d;
  s.Host = "127.0.0.1";
  s.Port = serverFor(d).Port();
  s.User = Server::kUser;
  s.Database = Server::kDatabase;
  s.TLS = model::KamailioTLS::kOff;
  return s;
}

// Runs body on two io threads with the real clock.
void Async(std::function<asio::awaitable<void>(clock::Clock&)> body) {
  // RunCoro has to finish the coroutine before it returns: the closure that holds the reference to
  // body is a temporary and dies at the end of this statement. Tests also read what body captured
  // right after Async.
  base::testing::RunCoro(
      [&]() -> asio::awaitable<void> {
        // The clock lives in this coroutine's frame, so the reference given to body is good until
        // body ends, and no longer.
        auto clk = clock::NewRealClock(co_await asio::this_coro::executor);
        co_await body(*clk);
      }(),
      {.threads = 2});
}

struct Opened {
  std::shared_ptr<DB> db;
  std::shared_ptr<Source> source;
};

// Gives null pointers when connect fails, after recording a failure. A wrong password or a closed
// port does not show here: connect still succeeds, and the first statement carries the error.
// Callers close db themselves.
Opened openSource(clock::Clock& clk, const model::Kamailio& s, std::string_view password,
                  base::log::Logger log = {}) {
  auto db = connect(password, s);
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return {};
  auto src =
      newSourceWith(*db, dialectFor(s.Driver), "up-test",
                    [](std::string_view d) { return std::string(d); }, clk, std::move(log), s, {});
  return {*db, src};
}

// Takes std::string, so a NUL byte inside a name is kept; HostileInputNeverReachesTheServer
// depends on that.
usersource::Query query(std::string user, std::string domain) {
  usersource::Query q;
  q.Username = std::move(user);
  q.Domain = std::move(domain);
  q.Fresh = true;
  return q;
}

// The values are put between single quotes as they are, so callers must pass text that holds no
// single quote.
std::string insertSubscriber(const std::string& user, const std::string& domain,
                             const std::string& password, const std::string& ha1,
                             const std::string& table = "subscriber") {
  return "INSERT INTO " + table + " (username, domain, password, ha1) VALUES ('" + user + "', '" +
         domain + "', '" + password + "', '" + ha1 + "')";
}

class DatabaseTest : public ::testing::TestWithParam<KamailioDriver> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not start
    // gives this one message instead of a row of connection errors.
    ASSERT_EQ(server().Failure(), "") << "the database server for this test did not start";
  }
  Server& server() { return serverFor(GetParam()); }
  bool postgres() const { return GetParam() == KamailioDriver::kPostgres; }
};

INSTANTIATE_TEST_SUITE_P(Drivers, DatabaseTest,
                         ::testing::Values(KamailioDriver::kMySQL, KamailioDriver::kPostgres),
                         [](const auto& info) {
                           // The returned text becomes the end of the test's name, so it must be
                           // unique for each driver and use only letters, digits and underscores.
                           return info.param == KamailioDriver::kPostgres ? "postgres" : "mysql";
                         });

TEST_P(DatabaseTest, StatementLogShowsTheQueryWithBoundParameters) {
  ASSERT_EQ(server().Exec({insertSubscriber("qlog_user", "qlog.example", "pw", "")}), "");
  // Both forms of the query are checked: with the domain as second condition, and by user name
  // alone. The row seeded above matches either way.
  for (bool useDomain : {true, false}) {
    model::Kamailio s = settingsFor(GetParam());
    s.UseDomain = useDomain;
    Async([&](clock::Clock& clk) -> asio::awaitable<void> {
      auto o = openSource(clk, s, Server::kPassword);
      auto r = co_await o.source->Lookup(base::Context(), query("qlog_user", "qlog.example"));
      // EXPECT rather than ASSERT throughout these bodies: ASSERT leaves through a plain return
      // statement, which a coroutine may not contain.
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(r.Cred.Password, "pw");
      co_await o.db->Close();
    });
    // The log still holds the first round's statements in the second. The checks stay distinct
    // because the shorter query has LIMIT right after the user name and its parameter line ends
    // there, so neither text is part of the longer one.
    std::string log = server().Log();
    if (postgres()) {
      // PostgreSQL takes numbered placeholders and double-quoted names. LIMIT 2 is enough to tell
      // one matching row from several without fetching them all.
      std::string q = useDomain ? "SELECT \"password\", \"ha1\" FROM \"subscriber\" WHERE "
                                  "\"username\" = $1 AND \"domain\" = $2 LIMIT 2"
                                : "SELECT \"password\", \"ha1\" FROM \"subscriber\" WHERE "
                                  "\"username\" = $1 LIMIT 2";
      EXPECT_THAT(log, HasSubstr("execute <unnamed>: " + q + "\n"));
      // The values appear on a line of their own, apart from the statement, which shows that they
      // were bound and not pasted into its text.
      EXPECT_THAT(log, HasSubstr(useDomain ? "parameters: $1 = 'qlog_user', $2 = 'qlog.example'\n"
                                           : "parameters: $1 = 'qlog_user'\n"));
    } else {
      std::string q = useDomain ? "SELECT `password`, `ha1` FROM `subscriber` WHERE `username` "
                                  "= ? AND `domain` = ? LIMIT 2"
                                : "SELECT `password`, `ha1` FROM `subscriber` WHERE `username` "
                                  "= ? LIMIT 2";
      std::string bound = useDomain ? "SELECT `password`, `ha1` FROM `subscriber` WHERE "
                                      "`username` = 'qlog_user' AND `domain` = 'qlog.example' "
                                      "LIMIT 2"
                                    : "SELECT `password`, `ha1` FROM `subscriber` WHERE "
                                      "`username` = 'qlog_user' LIMIT 2";
      // MariaDB logs a prepared statement twice: Prepare with the question marks, then Execute
      // with the values filled in. Finding the first proves that the values were bound.
      EXPECT_THAT(log, HasSubstr("Prepare\t" + q + "\n"));
      EXPECT_THAT(log, HasSubstr("Execute\t" + bound + "\n"));
    }
  }
}

TEST_P(DatabaseTest, CredentialsFromRows) {
  // 32 hex digits in mixed case; the expected result below is all lower case, so the test also
  // covers the folding.
  const std::string ha1 = "0123456789ABCDEF0123456789abcdef";
  // The malformed hashes differ from the good one in a single way each: 31 digits, 33 digits, and
  // 32 characters of which the first is no hex digit. The last row repeats a user name under
  // another domain, to show that the domain takes part in the match.
  ASSERT_EQ(server().Exec({
                insertSubscriber("cr_password", "cr.example", "secret1", ""),
                insertSubscriber("cr_both", "cr.example", "secret2", ha1),
                insertSubscriber("cr_ha1", "cr.example", "", ha1),
                insertSubscriber("cr_ha1_short", "cr.example", "", ha1.substr(1)),
                insertSubscriber("cr_ha1_long", "cr.example", "", ha1 + "0"),
                insertSubscriber("cr_ha1_bad", "cr.example", "", "g" + ha1.substr(1)),
                insertSubscriber("cr_dup", "cr.example", "one", ""),
                insertSubscriber("cr_dup", "cr.example", "two", ""),
                insertSubscriber("cr_password", "other.example", "elsewhere", ""),
            }),
            "");
  struct Case {
    std::string user, domain;
    bool missing;
    std::string password, ha1, realm;
  };
  // A stored password wins over a hash: cr_both yields no HA1 and no realm. With a hash alone, the
  // realm is the domain. Unusable and duplicate rows give the same error as a user who does not
  // exist.
  const std::vector<Case> cases = {
      {"cr_password", "cr.example", false, "secret1", "", ""},
      {"cr_password", "other.example", false, "elsewhere", "", ""},
      {"cr_both", "cr.example", false, "secret2", "", ""},
      {"cr_ha1", "cr.example", false, "", "0123456789abcdef0123456789abcdef", "cr.example"},
      {"cr_ha1_short", "cr.example", true, "", "", ""},
      {"cr_ha1_long", "cr.example", true, "", "", ""},
      {"cr_ha1_bad", "cr.example", true, "", "", ""},
      {"cr_dup", "cr.example", true, "", "", ""},
      {"cr_nobody", "cr.example", true, "", "", ""},
      {"cr_password", "nowhere.example", true, "", "", ""},
  };
  testing::Capture cap;
  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    auto o = openSource(clk, settingsFor(GetParam()), Server::kPassword, cap.Logger());
    // The second round repeats the duplicate lookup, which gives the warning count after the run
    // something to limit.
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        auto r = co_await o.source->Lookup(base::Context(), query(c.user, c.domain));
        // Set after the co_await, with no other one in its scope: GoogleTest keeps traces per
        // thread, and with two io threads the coroutine may resume on a different one.
        SCOPED_TRACE(c.user + "@" + c.domain);
        if (c.missing) {
          EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserMissing)) << r.Err.Text();
          continue;
        }
        EXPECT_FALSE(r.Err) << r.Err.Text();
        EXPECT_EQ(r.Cred.Username, c.user);
        EXPECT_EQ(r.Cred.Password, c.password);
        EXPECT_EQ(r.Cred.HA1, c.ha1);
        EXPECT_EQ(r.Cred.Realm, c.realm);
        // The lookup yields only the credential, even when a row matched.
        EXPECT_FALSE(r.User.has_value());
      }
    }
    co_await o.db->Close();
  });
  auto dup =
      cap.With("kamailio subscriber is duplicate: more than one row matches, so zuv uses none");
  // cr_dup is looked up once in each of the two rounds, so two lookups must share one warning.
  ASSERT_EQ(dup.size(), 1u) << "one warning in 10 minutes, for two duplicate lookups";
  EXPECT_EQ(dup[0].attrs["upstream"], "up-test");
}

TEST_P(DatabaseTest, FailuresCarryTheirClass) {
  struct Case {
    std::string name;
    int port;  // 0: the server's
    std::string password;
    std::string cls;
  };
  int closed = 1;  // nothing listens on port 1 of loopback
  // The first case gets as far as the server's login, the second does not get a connection at all;
  // the class has to tell them apart.
  const std::vector<Case> cases = {
      {"wrong password", 0, "not the password", "authentication"},
      {"closed port", closed, Server::kPassword, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Kamailio s = settingsFor(GetParam());
    if (c.port) s.Port = c.port;
    testing::Capture cap;
    Async([&](clock::Clock& clk) -> asio::awaitable<void> {
      // Opened without the capturing logger, so that the count of warnings below covers the domain
      // load alone.
      auto o = openSource(clk, s, c.password);
      auto r = co_await o.source->Lookup(base::Context(), query("anyone", "x.example"));
      EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserUnavailable));
      // The whole text is compared, so it also shows that nothing beyond the class, such as a host
      // or a driver's message, gets into the error.
      EXPECT_EQ(r.Err.Text(), "usersource: user unavailable: kamailio database: " + c.cls);

      // Uses the same pool as the source, so the failed lookup and the failed load meet the same
      // settings. load reports failure through its result and the log, not through an error value.
      DomainSet domains(o.db, dialectFor(s.Driver), "up-test", clk, cap.Logger(), {}, s);
      EXPECT_FALSE(co_await domains.load(base::Context()));
      co_await o.db->Close();
    });
    auto warned = cap.With("kamailio domains not loaded; zuv keeps the last ones");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].attrs["error_class"], c.cls);
  }
}

TEST_P(DatabaseTest, TLSIsNeverDroppedForAServerWithout) {
  // The test servers have no certificate: asking for TLS must fail, never fall back.
  const size_t before = server().Log().size();
  // Both modes must refuse: kRequire as well as kVerify, though only a server without TLS is at
  // hand.
  for (auto tls : {model::KamailioTLS::kRequire, model::KamailioTLS::kVerify}) {
    model::Kamailio s = settingsFor(GetParam());
    s.TLS = tls;
    Async([&](clock::Clock& clk) -> asio::awaitable<void> {
      auto o = openSource(clk, s, Server::kPassword);
      auto r = co_await o.source->Lookup(base::Context(), query("anyone", "x.example"));
      EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserUnavailable)) << r.Err.Text();
      // Check opens its own connection from the settings and must stop at its first step, before
      // it looks at any table.
      base::Error err = co_await Check(base::Context(), clk, Server::kPassword, s);
      EXPECT_EQ(err.Text(), "kamailio check failed: connect");
      co_await o.db->Close();
    });
  }
  // Cut at the length taken before the loop, so that lookups of the same name by other tests do
  // not count.
  std::string log = server().Log().substr(before);
  EXPECT_EQ(log.find("'anyone'"), std::string::npos) << log;
}

TEST_P(DatabaseTest, RestartDoesNotFailTheNextLookup) {
  ASSERT_EQ(server().Exec({insertSubscriber("rs_user", "rs.example", "pw", "")}), "");
  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    auto o = openSource(clk, settingsFor(GetParam()), Server::kPassword);
    // This lookup is needed to put a live connection into the pool; without it the restart would
    // have nothing to break.
    auto before = co_await o.source->Lookup(base::Context(), query("rs_user", "rs.example"));
    EXPECT_FALSE(before.Err) << before.Err.Text();
    EXPECT_EQ(server().Restart(), "");  // the pool's idle connection dies with the server
    // The same source is used again with its old settings, so the server has to come back on the
    // same port with its rows. The pool must replace the dead connection without the caller seeing
    // an error.
    auto after = co_await o.source->Lookup(base::Context(), query("rs_user", "rs.example"));
    EXPECT_FALSE(after.Err) << after.Err.Text();
    EXPECT_EQ(after.Cred.Password, "pw");
    co_await o.db->Close();
  });
}

TEST_P(DatabaseTest, DeadlineReachesARunningStatementAndTheWaitForAConnection) {
  // Long enough that a statement that ran to its end would break the time limit checked below.
  std::string slow = postgres() ? "SELECT pg_sleep(3)" : "SELECT SLEEP(3)";
  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    auto db = connect(Server::kPassword, settingsFor(GetParam()));
    auto ex = co_await asio::this_coro::executor;
    // Every connection busy: the fifth statement waits, and its deadline ends the wait.
    base::WaitGroup wg;
    // Atomic because the statements finish on two io threads.
    std::atomic<int> interrupted = 0;
    // One context for all the slow statements, so a single stop ends them together.
    auto [busyCtx, stopBusy] = base::WithCancel(base::Context());
    for (size_t i = 0; i < kMaxOpen; ++i) {
      wg.Add(1);
      // The lambda captures nothing and gets all it needs as arguments: a coroutine keeps its
      // parameters, but not the closure it was called on. The pool, the group and the counter are
      // passed by reference and must live until the wait on wg is over.
      base::Spawn(ex,
                  [](DB& d, std::string q, base::Context c, base::WaitGroup& w,
                     std::atomic<int>& n) -> asio::awaitable<void> {
                    auto r = co_await d.Query(c, q, {});
                    // An ended context is reported with the class "timeout", for a cancel as much
                    // as for a passed deadline. A statement that completed is not counted.
                    if (!r && class_(r.error()) == "timeout") ++n;
                    w.Done();
                  }(**db, slow, busyCtx, wg, interrupted));
    }
    (void)co_await clock::Sleep(base::Context(), clk, std::chrono::milliseconds(300));
    auto start = clk.Now();
    {
      // The pool is full, so these 200 ms run out while the statement waits for a connection; it
      // never starts on the server.
      auto [c, cancel] = clock::WithTimeout(base::Context(), clk, std::chrono::milliseconds(200));
      auto r = co_await (*db)->Query(c, "SELECT 1", {});
      EXPECT_FALSE(r);
      if (!r) EXPECT_EQ(class_(r.error()), "timeout") << r.error().Text();
    }
    // The running statements end when their context does, long before their 3 s.
    stopBusy();
    (void)co_await wg.Wait(base::Context());
    // The slow statements began about 300 ms before start and would need some 2700 ms more. Ending
    // within 1500 ms is possible only if the cancel reached them.
    EXPECT_LT(clock::Since(clk, start), std::chrono::milliseconds(1500));
    // Equal to the pool size: each slow statement was cut off, and none failed for some other
    // reason or ran through.
    EXPECT_EQ(interrupted.load(), static_cast<int>(kMaxOpen));
    // The pool opens fresh connections for what comes next.
    auto r = co_await (*db)->Query(base::Context(), "SELECT 1", {});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    co_await (*db)->Close();
    // A closed pool must answer with its own error rather than open a connection again.
    auto closed = co_await (*db)->Query(base::Context(), "SELECT 1", {});
    EXPECT_TRUE(!closed && base::Is(closed.error(), ErrDBClosed));
  });
}

TEST_P(DatabaseTest, CheckNamesTheFailedStep) {
  struct Case {
    // Applied to fresh default settings for each case, so a case differs from the good one in just
    // what it changes.
    std::string name;
    std::function<void(model::Kamailio&)> change;
    std::string step;  // empty: passes
  };
  // A missing column and an invalid table name fail in the same step, so the caller learns where,
  // not why. With UseDomain off the wrong domain column must do no harm, because that table is not
  // probed.
  const std::vector<Case> cases = {
      {"good settings", [](model::Kamailio&) {}, ""},
      {"closed port", [](model::Kamailio& s) { s.Port = 1; }, "connect"},
      {"wrong domain column", [](model::Kamailio& s) { s.DomainTableColumn = "name"; },
       "domain table"},
      {"domain column not valid", [](model::Kamailio& s) { s.DomainTable = "domain d"; },
       "domain table"},
      {"no domain probe without use_domain",
       [](model::Kamailio& s) {
         s.UseDomain = false;
         s.DomainTableColumn = "name";
       },
       ""},
      {"missing HA1 column", [](model::Kamailio& s) { s.HA1Column = "ha1_md5"; },
       "subscriber table"},
      {"missing subscriber table", [](model::Kamailio& s) { s.SubscriberTable = "subscribers"; },
       "subscriber table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Kamailio s = settingsFor(GetParam());
    c.change(s);
    Async([&](clock::Clock& clk) -> asio::awaitable<void> {
      base::Error err = co_await Check(base::Context(), clk, Server::kPassword, s);
      // The co_return ends this coroutine only; the loop goes on with the next case.
      if (c.step.empty()) {
        EXPECT_FALSE(err) << err.Text();
        co_return;
      }
      const CheckError* ce = base::As<CheckError>(err);
      EXPECT_NE(ce, nullptr) << err.Text();
      // Guarded because a failed EXPECT does not stop the body, and ce would then be null.
      if (ce) EXPECT_EQ(ce->Step, c.step);
      EXPECT_EQ(err.Text(), "kamailio check failed: " + c.step);
    });
  }
}

TEST_P(DatabaseTest, HostileInputNeverReachesTheServer) {
  // A password that a connection string would read as a further option.
  const std::string quoted = "p' host=evil.invalid port=1 user='root";
  std::string sqlQuoted;
  // Doubles each single quote, the standard SQL way to write one inside a literal: p' becomes p''.
  // This is for the statement that creates the account; the client gets the plain text.
  for (char ch : quoted) sqlQuoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  // Each server has its own syntax for accounts, and the new one may only read the subscriber
  // table. That is enough for the lookup below.
  std::vector<std::string> create =
      postgres()
          ? std::vector<std::string>{"CREATE ROLE kam_quote LOGIN PASSWORD '" + sqlQuoted + "'",
                                     "GRANT SELECT ON subscriber TO kam_quote"}
          : std::vector<std::string>{
                "CREATE USER 'kam_quote'@'%' IDENTIFIED BY '" + sqlQuoted + "'",
                "GRANT SELECT ON kamailio.subscriber TO 'kam_quote'@'%'"};
  create.push_back(insertSubscriber("hi_user", "hi.example", "pw", ""));
  ASSERT_EQ(server().Exec(create), "");
  // Taken after the setup, because the statements that create the account hold the password, and
  // with it the host name that must not turn up later.
  const size_t seeded = server().Log().size();

  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    model::Kamailio s = settingsFor(GetParam());
    s.User = "kam_quote";
    // If the password were split into options, the connection would go to another host or user and
    // the lookup would fail.
    auto o = openSource(clk, s, quoted);
    auto r = co_await o.source->Lookup(base::Context(), query("hi_user", "hi.example"));
    EXPECT_FALSE(r.Err) << "the password is passed whole: " << r.Err.Text();

    // The length 11 is needed: built from the literal alone, the string would stop at the NUL and
    // become the harmless "hi_marker". The names hold a NUL, a line feed and a DEL byte.
    for (std::string user : {std::string("hi_marker\0x", 11), std::string("hi_marker\nx"),
                             std::string("hi_marker\x7f")}) {
      auto m = co_await o.source->Lookup(base::Context(), query(user, "hi.example"));
      // Answered as an unknown user, not as a database failure, since the fault lies in the name
      // asked for.
      EXPECT_TRUE(base::Is(m.Err, usersource::ErrUserMissing));
    }
    // The domain gets the same check as the user name; 12 bytes again include the NUL and the
    // letter after it.
    auto d = co_await o.source->Lookup(base::Context(),
                                       query("hi_user", std::string("hi.example\0x", 12)));
    EXPECT_TRUE(base::Is(d.Err, usersource::ErrUserMissing));
    co_await o.db->Close();

    model::Kamailio bad = settingsFor(GetParam());
    // More than a plain name. Names cannot be bound as parameters, so the text must be refused
    // before it becomes part of a statement.
    bad.SubscriberTable = "subscriber WHERE 1 = 1; DROP TABLE hi_marker_table";
    auto b = openSource(clk, bad, Server::kPassword);
    // The source can still be created, but has no statement to run; its lookups then fail with a
    // fixed text that does not repeat the name.
    EXPECT_EQ(b.source->query(), "");
    auto br = co_await b.source->Lookup(base::Context(), query("hi_user", "hi.example"));
    EXPECT_EQ(br.Err.Text(),
              "usersource: user unavailable: kamailio table or column name not valid");
    co_await b.db->Close();
    base::Error ce = co_await Check(base::Context(), clk, Server::kPassword, bad);
    EXPECT_EQ(ce.Text(), "kamailio check failed: subscriber table");
  });
  std::string log = server().Log().substr(seeded);
  // Checked first, because the absence of the other texts proves something only if the log really
  // records this test's statements.
  EXPECT_NE(log.find("'hi_user'"), std::string::npos) << "the statement log holds the lookups";
  EXPECT_EQ(log.find("hi_marker"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil.invalid"), std::string::npos) << log;
}

TEST_P(DatabaseTest, DuplicateDomainsInOneTableWarnOnce) {
  // The first two rows are the same domain once case and the trailing dot are ignored. The empty
  // and the NULL row are there to show that they neither break the load nor become entries.
  // PostgreSQL needs the grant; SELECT 1 fills its place on MariaDB.
  ASSERT_EQ(server().Exec({"CREATE TABLE domain_dup (domain varchar(190))",
                           "INSERT INTO domain_dup (domain) VALUES ('Example.org')",
                           "INSERT INTO domain_dup (domain) VALUES ('example.org.')",
                           "INSERT INTO domain_dup (domain) VALUES ('')",
                           "INSERT INTO domain_dup (domain) VALUES (NULL)",
                           "INSERT INTO domain_dup (domain) VALUES ('other.example')",
                           postgres() ? "GRANT SELECT ON domain_dup TO kam" : "SELECT 1"}),
            "");
  testing::Capture cap;
  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    model::Kamailio s = settingsFor(GetParam());
    s.DomainTable = "domain_dup";
    auto db = connect(Server::kPassword, s);
    DomainSet domains(*db, dialectFor(s.Driver), "up-dup", clk, cap.Logger(), {}, s);
    EXPECT_TRUE(co_await domains.load(base::Context()));
    // Loading again meets the same duplicate and must still succeed, without a second warning.
    EXPECT_TRUE(co_await domains.load(base::Context()));
    auto f = domains.stored("example.org");
    EXPECT_TRUE(f.found);
    // The text as the first row holds it, with its capital letter, though the question was in
    // lower case.
    EXPECT_EQ(f.text, "Example.org");
    EXPECT_TRUE(domains.stored("other.example").found);
    // An empty name must find nothing, even though the table has an empty row.
    EXPECT_FALSE(domains.stored("").found);
    co_await (*db)->Close();
  });
  auto w = cap.With("kamailio domains differ only in case or a trailing dot; zuv uses the first");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].attrs["upstream"], "up-dup");
}

// ---- the registry over both servers

TEST(RegistryTest, TwoUpstreamsClaimingOneDomainTie) {
  // This test needs both servers at once and does not use the fixture, so it checks for itself
  // that they started.
  ASSERT_EQ(testing::MariaDB().Failure(), "") << "MariaDB did not start";
  ASSERT_EQ(testing::Postgres().Failure(), "") << "PostgreSQL did not start";
  // Each server gets one domain that differs from the other's only in case and a trailing dot, and
  // one domain of its own. The latter shows when its table has been loaded.
  ASSERT_EQ(testing::Postgres().Exec({"INSERT INTO domain (domain) VALUES ('example.org')",
                                      "INSERT INTO domain (domain) VALUES ('pg-only.example')"}),
            "");
  ASSERT_EQ(testing::MariaDB().Exec({"INSERT INTO domain (domain) VALUES ('Example.ORG.')",
                                     "INSERT INTO domain (domain) VALUES ('my-only.example')"}),
            "");

  std::array<uint8_t, 32> master{};
  master[0] = 7;
  secrets::Vault vault = secrets::NewVault(master);
  model::Tenant tenant;
  tenant.ID = "t1";
  tenant.DataKey = *vault.NewDataKey("t1");
  testing::Tenants tenants(tenant);
  // Builds an upstream whose password is encrypted under the tenant's data key, with a label made
  // of the same tenant and upstream IDs as the record itself.
  auto upstream = [&](std::string id, KamailioDriver d) {
    model::Upstream u;
    u.ID = id;
    u.TenantID = "t1";
    u.Host = id + ".pbx.example";
    u.Mode = model::Mode::kManaged;
    u.UserSource = model::UserSource::kKamailio;
    u.Kamailio = settingsFor(d);
    u.Kamailio->PasswordEnc =
        *vault.Encrypt(tenant.DataKey, std::string_view(Server::kPassword),
                       secrets::Label{"t1", id, std::string(secrets::kFieldKamailioPassword)});
    return u;
  };
  // Listed with up-pg first, so the order expected in the tie below is not just the order of the
  // input.
  std::vector<model::Upstream> ups = {upstream("up-pg", KamailioDriver::kPostgres),
                                      upstream("up-my", KamailioDriver::kMySQL)};
  testing::Capture cap;
  Async([&](clock::Clock& clk) -> asio::awaitable<void> {
    auto reg = NewRegistry(&vault, tenants, clk, cap.Logger(), {});
    auto [runCtx, stop] = base::WithCancel(base::Context());
    // Set once Run has returned; the coroutine gets it by value, so setting the copy has to wake
    // whoever waits here.
    base::Event ran;
    // Run goes on until its context is stopped, so it needs a coroutine of its own beside the test
    // body.
    base::Spawn(co_await asio::this_coro::executor,
                [](Registry& r, base::Context c, base::Event done) -> asio::awaitable<void> {
                  co_await r.Run(c);
                  done.Set();
                }(*reg, runCtx, ran));
    base::Error err = co_await reg->Sync(base::Context(), ups);
    EXPECT_FALSE(err) << err.Text();
    // Both tables loaded: each claims a domain of its own.
    for (int i = 0; i < 100 && !(reg->Claim("pg-only.example") && reg->Claim("my-only.example"));
         ++i) {
      (void)co_await clock::Sleep(base::Context(), clk, std::chrono::milliseconds(50));
    }
    // The wait before this lasts at most 100 rounds of 50 ms, about 5 s. It must come first: with
    // only one table loaded, example.org would have a single owner and no tie.
    auto claim = reg->Claim("example.org");
    EXPECT_FALSE(claim);
    // The pointer leads into the error held by claim, so claim must outlive its use.
    const TiedError* tie = claim ? nullptr : base::As<TiedError>(claim.error());
    EXPECT_NE(tie, nullptr) << (claim ? *claim : claim.error().Text());
    if (tie) {
      EXPECT_EQ(tie->Host, "example.org");
      // The IDs come in sorted order, so the message does not depend on which table was loaded
      // first.
      EXPECT_EQ(tie->UpstreamIDs, (std::vector<std::string>{"up-my", "up-pg"}));
      EXPECT_EQ(claim.error().Text(), "kamailio: upstreams up-my, up-pg claim the same domain");
    }
    EXPECT_EQ(reg->Claim("pg-only.example").value_or(""), "up-pg");
    // Asked for one upstream by name, the tie does not matter; the answer is the text as that
    // server's table stores it.
    EXPECT_EQ(reg->StoredDomain("up-my", "example.org").value_or(""), "Example.ORG.");
    // A domain that nobody has is a different error from one that two upstreams have, and callers
    // can tell them apart.
    EXPECT_TRUE(base::Is(reg->Claim("nobody.example").error(), ErrUnclaimed));

    // A retired source stays usable by whoever holds it.
    auto held = reg->Source("up-pg");
    EXPECT_NE(held, nullptr);
    // Leaves up-pg out of the list, which retires it while held still points to its source.
    EXPECT_FALSE(co_await reg->Sync(base::Context(), {ups[1]}));
    EXPECT_EQ(reg->Source("up-pg"), nullptr);
    if (held) {
      auto r = co_await held->Lookup(base::Context(), query("nobody", "example.org"));
      // Either answer is right, as the database may or may not be closed by now. What counts is
      // that the lookup ends with a proper error.
      EXPECT_TRUE(base::Is(r.Err, usersource::ErrUserMissing) ||
                  base::Is(r.Err, usersource::ErrUserUnavailable));
    }

    // Run uses the registry by reference, so the test stops it and waits for its end before going
    // on; otherwise reg could be destroyed under it.
    stop();
    (void)co_await ran.Wait(base::Context());
    // Once Run has ended, Sync still reports no error but adds no sources, as the next check
    // confirms.
    EXPECT_FALSE(co_await reg->Sync(base::Context(), ups));  // after Run: nothing
    EXPECT_EQ(reg->Source("up-my"), nullptr);
  });
  // Both databases are on loopback: no warning about cleartext.
  EXPECT_TRUE(cap.Lines().empty()) << cap.Lines().front().msg;
}

}  // namespace
}  // namespace zuv::kamailio

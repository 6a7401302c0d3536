/*
 * Exercises the start-up helpers against real files in temporary folders: the master key, the data
 * directory with its lock and store, private writes, the app certificate, the open-file limit, the
 * allocator's cache cap and the address and expiry checks. Each test builds its own folder and
 * reads results back from disk, from captured log text or from the process's own limits. The calls
 * return an error object that is false on success, so EXPECT_FALSE around a call means it worked,
 * while a Result is checked with has_value. Within a test the order matters, since later steps
 * reuse the files, locks or certificates that earlier ones left.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/tls/config.h"
#include "zuv/server/checks.h"
#include "zuv/server/internal.h"
#include "zuv/server/test_util.h"
#include "zuv/sipcore/sipcore.h"

// Weak, so the test binary links without tcmalloc too; the address is then null and must be tested
// before a call.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value)
    __attribute__((weak));

namespace zuv::server {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 44 base64 characters with one pad: 11 groups of 3 bytes less 1 gives the 32 bytes a master key
// must have.
const std::string kKey = std::string(43, 'A') + "=";

// Fakes the environment from a map, which the lambda holds by value so that it may outlive the
// argument. A name not in the map gives an empty string, so code under test sees unset and empty
// variables alike.
Getenv env(std::map<std::string, std::string> m) {
  return [m](std::string_view name) {
    auto it = m.find(std::string(name));
    return it == m.end() ? std::string() : it->second;
  };
}

// Lists the names in dir itself, not in subfolders, that contain ".tmp" anywhere. An empty result
// after a write shows that no temporary file was left behind.
std::vector<std::string> tmpFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      out.push_back(e.path().filename());
    }
  }
  return out;
}

TEST(MasterKey, Sources) {
  TempDir dir;
  std::string file = dir.file("key");
  // The newline matters: a key file may end in one and still load, whereas the case below with a
  // space after the key in the variable is refused.
  writeFile(file, kKey + "\n");
  std::string longFile = dir.file("long");
  // Only the first 4096 bytes are read: what follows them never reaches the parser.
  writeFile(longFile, kKey + std::string(4096 - kKey.size(), ' ') + "not base64");
  struct Case {
    std::map<std::string, std::string> vars;
    std::string wantErr;  // empty: the key loads
  };
  // The cases cover each source alone, an empty variable giving way to the file, both set, neither
  // set, and malformed values. "AAAA" is valid base64 for 3 bytes, so it passes the decoder and
  // fails on length, which separates the two parser errors.
  std::vector<Case> cases = {
      {{{"ZUV_MASTER_KEY", kKey}}, ""},
      {{{"ZUV_MASTER_KEY", ""}, {"ZUV_MASTER_KEY_FILE", file}}, ""},
      {{{"ZUV_MASTER_KEY_FILE", longFile}}, ""},
      {{{"ZUV_MASTER_KEY", kKey}, {"ZUV_MASTER_KEY_FILE", file}},
       "server: ZUV_MASTER_KEY and ZUV_MASTER_KEY_FILE are both set; set only one"},
      {{}, "server: set ZUV_MASTER_KEY or ZUV_MASTER_KEY_FILE"},
      {{{"ZUV_MASTER_KEY", kKey + " "}}, "server: secrets: master key is not base64: "},
      {{{"ZUV_MASTER_KEY", "AAAA"}}, "server: secrets: master key must be 32 bytes, got 3"},
      {{{"ZUV_MASTER_KEY_FILE", dir.file("missing")}},
       "server: read master key file: open " + dir.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto k = loadMasterKey(env(c.vars));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(k.has_value()) << k.error().Text();
    } else {
      ASSERT_FALSE(k.has_value()) << c.wantErr;
      // Only the start is compared, because the base64 case ends in the decoder's own detail,
      // which is not pinned here.
      EXPECT_TRUE(k.error().Text().starts_with(c.wantErr)) << k.error().Text();
    }
  }
}

TEST(MasterKey, WideFileModeWarnsAndLoads) {
  TempDir dir;
  std::string file = dir.file("key");
  writeFile(file, kKey, 0644);
  LogCapture log;
  ASSERT_TRUE(readMasterKeyFile(file, log.logger()).has_value());
  EXPECT_NE(log.text().find("has mode 644"), std::string::npos) << log.text();

  // A fresh capture, so that the warning from the first read cannot show up in the check that a
  // 0600 file logs nothing.
  LogCapture quiet;
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(readMasterKeyFile(file, quiet.logger()).has_value());
  EXPECT_EQ(quiet.text(), "");
}

TEST(DataDir, LockIsExclusiveAndStays) {
  TempDir dir;
  auto unlock = lockDataDir(dir.path());
  ASSERT_TRUE(unlock.has_value()) << unlock.error().Text();
  // Both attempts come from one process, so the lock has to conflict between two separate opens of
  // the file. A classic POSIX fcntl record lock belongs to the process and would be granted twice,
  // which would fail this test.
  auto second = lockDataDir(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(),
            "server: " + dir.path() + ": data_dir is in use by another zuv process");
  EXPECT_TRUE(base::Is(second.error(), errDataDirInUse));
  EXPECT_FALSE((*unlock)());
  auto again = lockDataDir(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)());
  // The lock file outlives the unlock on purpose. If it were deleted, one process could hold a
  // lock on the removed file while another locked a new file of the same name, and both would
  // believe they own the folder.
  EXPECT_TRUE(std::filesystem::exists(dir.file("zuv.lock")));
}

TEST(DataDir, OpenStoreMakesItPrivateAndLocks) {
  TempDir root;
  // Neither "a" nor "a/data" exists yet, so the open has to create the parent as well.
  std::string folder = root.file("a/data");
  auto st = openStore(folder, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/zuv.db"), 0600u);
  auto second = openStore(folder, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), errDataDirInUse));
  // Closing must also give up the folder lock; the third open below would otherwise fail with
  // errDataDirInUse.
  EXPECT_FALSE(st->close());

  // A database file left with a wider mode is put back to 0600.
  ::chmod((folder + "/zuv.db").c_str(), 0644);
  auto third = openStore(folder, nullptr);
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(modeOf(folder + "/zuv.db"), 0600u);
  EXPECT_FALSE(third->close());
}

TEST(DataDir, OpenStoreFailureReleasesTheLock) {
  TempDir root;
  // zuv.db is a folder: the database file cannot be opened, and the lock is given back.
  std::filesystem::create_directories(root.file("zuv.db"));
  auto st = openStore(root.path(), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("server: database file: ")) << st.error().Text();
  // Taking the lock directly proves the failed open released it, as no close function was handed
  // out that could do so later.
  auto lock = lockDataDir(root.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE((*lock)());
}

TEST(WritePrivate, ReplacesWholeOrLeavesNothing) {
  TempDir dir;
  std::string path = dir.file("f");
  // Starts from a wider mode, so the 0600 check below shows that the old file's mode is not
  // carried over to the new content.
  writeFile(path, "old", 0644);
  ASSERT_FALSE(writePrivate(path, "new"));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(tmpFiles(dir.path()).empty());

  // A target that cannot be replaced (a non-empty folder): the error names it, the
  // temporary file is gone.
  std::string blocked = dir.file("d");
  // A rename cannot put a file over a folder, so the failure comes at the last step, when the
  // temporary file has already been written and has to be removed.
  std::filesystem::create_directories(blocked + "/x");
  base::Error err = writePrivate(blocked, "data");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("server: write " + blocked + ": ")) << err.Text();
  EXPECT_TRUE(tmpFiles(dir.path()).empty());
}

// Walks one pair of paths through the successive outcomes of ensureSelfSigned. The time is a
// parameter, so expiry is tested by passing a later now rather than by waiting, and each step
// compares the file bytes with those saved before it.
TEST(SelfSigned, KeptRenewedOrReplaced) {
  TempDir dir;
  std::string crt = dir.file("selfsigned.crt"), key = dir.file("selfsigned.key");
  auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(ensureSelfSigned(crt, key, "gw.example.com", now));
  EXPECT_EQ(modeOf(crt), 0600u);
  EXPECT_EQ(modeOf(key), 0600u);
  auto cert = base::tls::LoadX509KeyPairFiles(crt, key);
  ASSERT_TRUE(cert.has_value());
  EXPECT_FALSE((*cert)->VerifyHostname("gw.example.com"));
  auto notAfter = (*cert)->NotAfter();
  // Certificate times hold whole seconds while now has a fraction, hence the tolerance of one
  // second either way.
  EXPECT_LE(notAfter - now, 365 * 24h + 1s);
  EXPECT_GE(notAfter - now, 365 * 24h - 1s);

  // More than 30 days left and valid for the host: kept byte for byte.
  std::string pem = readFile(crt), keyPem = readFile(key);
  ASSERT_FALSE(ensureSelfSigned(crt, key, "gw.example.com", notAfter - 30 * 24h - 1s));
  EXPECT_EQ(readFile(crt), pem);
  EXPECT_EQ(readFile(key), keyPem);

  // Exactly 30 days left, or another host name: a new pair.
  ASSERT_FALSE(ensureSelfSigned(crt, key, "gw.example.com", notAfter - 30 * 24h));
  EXPECT_NE(readFile(crt), pem);
  pem = readFile(crt);
  ASSERT_FALSE(ensureSelfSigned(crt, key, "other.example.com", now));
  EXPECT_NE(readFile(crt), pem);
  auto renamed = base::tls::LoadX509KeyPairFiles(crt, key);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_FALSE((*renamed)->VerifyHostname("other.example.com"));

  // A host name with its final dot: the certificate names the host without it, and the next
  // start keeps it.
  ASSERT_FALSE(ensureSelfSigned(crt, key, "dot.example.com.", now));
  pem = readFile(crt);
  keyPem = readFile(key);
  auto dotted = base::tls::LoadX509KeyPairFiles(crt, key);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_FALSE((*dotted)->VerifyHostname("dot.example.com"));
  // An hour later stands for the next start. Were the final dot compared literally with the name
  // in the certificate, each start would issue a new pair.
  ASSERT_FALSE(ensureSelfSigned(crt, key, "dot.example.com.", now + 1h));
  EXPECT_EQ(readFile(crt), pem);
  EXPECT_EQ(readFile(key), keyPem);

  // A key that does not match the certificate: replaced as well.
  auto otherPair = sipcore::SelfSignedCert(now, 365 * 24h, {"other.example.com"});
  ASSERT_TRUE(otherPair.has_value());
  // Each file is valid by itself and only the pairing is wrong, so checking the certificate's
  // dates and host alone would not notice. The certificate must change too, not just the key.
  writeFile(key, otherPair->Key);
  pem = readFile(crt);
  ASSERT_FALSE(ensureSelfSigned(crt, key, "other.example.com", now));
  EXPECT_NE(readFile(crt), pem);
  EXPECT_TRUE(base::tls::LoadX509KeyPairFiles(crt, key).has_value());
}

TEST(CertStore, ReloadSwapsOrKeeps) {
  TempDir dir;
  std::string crt = dir.file("c.crt"), key = dir.file("c.key");
  auto missing = newCertStore(crt, key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("server: load certificate: open "))
      << missing.error().Text();

  auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(ensureSelfSigned(crt, key, "a.example.com", now));
  auto store = newCertStore(crt, key);
  ASSERT_TRUE(store.has_value());
  // Taken once and kept across both reloads: the getter has to look up the current certificate at
  // each call, as TLS settings built earlier go on using it.
  auto getter = (*store)->Getter();
  auto first = getter();
  ASSERT_TRUE(first);

  writeFile(crt, "garbage");
  auto bad = (*store)->Reload();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("server: load certificate: ")) << bad.error().Text();
  // Pointer equality: the failed reload left the very same certificate object in place, not an
  // equal copy.
  EXPECT_EQ(getter(), first);

  // The garbage written above no longer loads, so this call writes a new pair, now for another
  // host, which makes the swap visible.
  ASSERT_FALSE(ensureSelfSigned(crt, key, "b.example.com", now));
  auto na = (*store)->Reload();
  ASSERT_TRUE(na.has_value());
  EXPECT_NE(getter(), first);
  EXPECT_FALSE(getter()->VerifyHostname("b.example.com"));
  EXPECT_EQ((*store)->NotAfter(), *na);
}

TEST(LoadTLS, SelfSignedWarnsAndConfiguredPairMustLoad) {
  TempDir dir;
  // No certificate files are configured at this point, so loadTLS makes its own pair inside the
  // data directory and says so in the log.
  Config cfg = defaults();
  cfg.Hostname = "gw.example.com";
  cfg.DataDir = dir.path();
  auto clk = clock::NewRealClock(base::Executor());
  LogCapture log;
  auto tls = loadTLS(*clk, log.logger(), cfg);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  EXPECT_TRUE(tls->settings);
  EXPECT_NE(log.text().find("serving a self-signed certificate, which apps reject; set "
                            "tls_cert_file and tls_key_file"),
            std::string::npos);
  EXPECT_NE(log.text().find("\"cert_file\":\"" + dir.file("selfsigned.crt") + "\""),
            std::string::npos)
      << log.text();

  // The self-signed pair from the first call is still in the folder, yet a configured pair that is
  // missing must give an error and not fall back to it.
  cfg.TLSCertFile = dir.file("none.crt");
  cfg.TLSKeyFile = dir.file("none.key");
  auto bad = loadTLS(*clk, log.logger(), cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("server: load certificate: "));
}

TEST(FileLimit, WarnsBelowTheConnectionsAndHeadroom) {
  // Below the cap plus the headroom, the app connections get what the headroom leaves (half
  // the limit at least), so that they cannot take the descriptors of the PBX side and the
  // admin API.
  struct Case {
    uint64_t limit;
    bool known;
    int64_t conns;
    bool warn;
    int64_t cap;
  };
  // With 250000 connections wanted, 251000 is the lowest limit without a warning, and 250999
  // leaves 249999. At 1000 the headroom would leave nothing, so half the limit, 500, applies. At
  // 1024 with 100 wanted, 100 + 1000 exceeds the limit and warns, but half is 512 and the cap
  // stays at 100. A limit of 1 halves to 0 and still yields 1. An unknown limit is ignored,
  // whatever its number.
  for (const Case& c : std::vector<Case>{{1000, true, 250000, true, 500},
                                         {251000, true, 250000, false, 250000},
                                         {250999, true, 250000, true, 249999},
                                         {10, false, 250000, false, 250000},
                                         {65536, true, 250000, true, 64536},
                                         {1024, true, 100, true, 100},
                                         {1, true, 250000, true, 1}}) {
    LogCapture log;
    auto limit = [&] { return std::pair{c.limit, c.known}; };
    int64_t cap = checkFileLimit(limit, c.conns, log.logger());
    EXPECT_EQ(cap, c.cap) << c.limit;
    bool warned = log.text().find(
                      "open-file limit below app_max_connections; raise LimitNOFILE "
                      "or lower app_max_connections") != std::string::npos;
    EXPECT_EQ(warned, c.warn) << c.limit;
    if (c.warn) {
      EXPECT_NE(log.text().find("\"headroom\":1000"), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("\"app_connections_cap\":" + std::to_string(c.cap)),
                std::string::npos)
          << log.text();
    }
  }
  // Acts on the whole process, so the raised soft limit also holds for tests that run after this
  // one.
  raiseFileLimit();
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

TEST(ThreadCaches, CappedUnlessTheEnvironmentSetsTheCap) {
  constexpr const char* kProp = "tcmalloc.max_total_thread_cache_bytes";
  size_t before = 0;
  // The null test has to come first, since calling an absent weak function would crash. Without
  // the property the cap must report false, and the rest has nothing to measure.
  if (!MallocExtension_GetNumericProperty || !MallocExtension_GetNumericProperty(kProp, &before)) {
    EXPECT_FALSE(capThreadCaches(env({})));
    GTEST_SKIP() << "tcmalloc is not the allocator of this tree";
  }
  // The property is the one the linked allocator reads: a wrong name would be refused.
  ASSERT_NE(before, kThreadCacheBytes);
  // The value in this fake environment is not applied by the call; it only makes the call stand
  // back, so the property must still read as before.
  EXPECT_FALSE(capThreadCaches(env({{std::string(kThreadCacheEnv), "1048576"}})));
  size_t v = 0;
  ASSERT_TRUE(MallocExtension_GetNumericProperty(kProp, &v));
  EXPECT_EQ(v, before);
  EXPECT_TRUE(capThreadCaches(env({})));
  ASSERT_TRUE(MallocExtension_GetNumericProperty(kProp, &v));
  EXPECT_EQ(v, kThreadCacheBytes);
  // The property is global to the process, so the former value is put back for the other tests.
  MallocExtension_SetNumericProperty(kProp, before);
}

// A wildcard listen address cannot serve as a target, so dialAddr turns it into the loopback of
// the same family, and a bare port into the IPv4 one. Concrete hosts and text without a port come
// back unchanged.
TEST(Checks, DialAddrAndCertExpiry) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:5061", "127.0.0.1:5061"},
      {"[::]:5061", "[::1]:5061"},
      {":5061", "127.0.0.1:5061"},
      {"10.0.0.1:5061", "10.0.0.1:5061"},
      {"gw.example:5061", "gw.example:5061"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dialAddr(in), want) << in;

  auto notAfter = std::chrono::system_clock::time_point(std::chrono::seconds(1769903999));
  auto at = [](std::chrono::system_clock::time_point t) { return clock::Time::FromWall(t); };
  // The bound is inclusive: one second before notAfter passes, and notAfter itself already counts
  // as expired.
  EXPECT_FALSE(certExpired(at(notAfter - 1s), notAfter));
  base::Error err = certExpired(at(notAfter), notAfter);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "certificate expired at 2026-01-31T23:59:59Z");
}

}  // namespace
}  // namespace zuv::server

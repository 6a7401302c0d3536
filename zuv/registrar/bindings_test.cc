/*
 * Checks what the cache holds after store writes and deletes that succeed or fail, and that the
 * cache's indexes still agree after threads have changed it together. The first two tests run one
 * coroutine per case against a fake store set to return the case's error, then read the cache
 * directly. The last test uses the cache by itself, with four writing and four reading threads.
 */
#include "zuv/registrar/bindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/testing.h"
#include "base/fmt.h"
#include "zuv/registrar/fakes_test.h"
#include "zuv/store/store.h"

namespace zuv::registrar {
namespace {

using boost::asio::awaitable;

// The cases differ in the call made and the error the fake returns. An app or upstream gone drops
// the binding, also when the error comes wrapped. A full disk keeps it for updateOrCache, which
// caches first, but leaves nothing cached for Update, which caches after a good write.
TEST(BindingStore, StoreFailures) {
  struct {
    std::string name;
    base::Error putErr, deleteErr;
    bool update = false;  // Update instead of updateOrCache
    bool remove = false;  // Remove of a cached and stored binding
    bool wantErr, wantCached;
  } cases[] = {
      {"stored", {}, {}, false, false, false, true},
      {"the app was deleted meanwhile",
       base::Errorf("sqlite: put binding: %w", store::ErrAppNotExist),
       {},
       false,
       false,
       true,
       false},
      {"the upstream was deleted meanwhile",
       store::ErrUpstreamNotExist,
       {},
       false,
       false,
       true,
       false},
      {"any other failure keeps serving it from memory",
       base::Error::New("disk full"),
       {},
       false,
       false,
       true,
       true},
      {"Update writes the store first",
       base::Error::New("disk full"),
       {},
       true,
       false,
       true,
       false},
      {"a failed delete keeps it", {}, base::Error::New("disk full"), false, true, true, true},
      {"a row already gone is no failure", {}, store::ErrNotFound, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStore st;
    BindingStore reg(st, base::log::Logger());
    model::Binding b{.Key = "k", .TenantID = "t", .AOR = "sip:a@h"};
    base::testing::RunCoro([&]() -> awaitable<void> {
      base::Error err;
      if (c.remove) {
        // Cached as well as stored, so that Remove goes through the AOR lock and the delete has a
        // row to work on.
        reg.bindings().put(b);
        st.bindings["k"] = b;
        st.deleteErr = c.deleteErr;
        err = co_await reg.Remove({}, "k");
        EXPECT_TRUE(!err || base::Is(err, c.deleteErr));
      } else {
        st.putErr = c.putErr;
        err = c.update ? co_await reg.Update({}, b) : co_await reg.updateOrCache({}, b);
        // The cause has to survive the wrapping, or a caller could not tell the errors apart with
        // base::Is.
        EXPECT_TRUE(!err || base::Is(err, c.putErr)) << err.Text();
        if (err) EXPECT_TRUE(err.Text().starts_with("registrar: store binding: "));
      }
      EXPECT_EQ(bool(err), c.wantErr) << err.Text();
      EXPECT_EQ(bool(reg.bindings().get("k")), c.wantCached);
      // No AOR lock may be left behind, after a failure either.
      EXPECT_EQ(reg.aorLocks().size(), 0u);
    }());
  }
}

// A registration's binding goes to the store first: the cache never serves what the next
// start would not know.
TEST(BindingStore, RegistrationsAreStoredFirst) {
  struct {
    std::string name;
    base::Error putErr;
    std::string cached;  // the ContactURI then cached under the key, "" for none
  } cases[] = {
      {"stored", {}, "sip:a@192.0.2.1:6000"},
      {"a full disk keeps the earlier record, as the store does",
       base::Error::New("database or disk is full"), "sip:a@192.0.2.1:5061"},
      {"the app was deleted meanwhile", store::ErrAppNotExist, ""},
      {"the upstream was deleted meanwhile", store::ErrUpstreamNotExist, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStore st;
    BindingStore reg(st, base::log::Logger());
    model::Binding b{
        .Key = "k", .TenantID = "t", .AOR = "sip:a@h", .ContactURI = "sip:a@192.0.2.1:5061"};
    // The earlier record, on port 5061, goes straight into the cache. The registration then brings
    // port 6000, so the ContactURI tells which of the two is cached at the end.
    reg.bindings().put(b);
    b.ContactURI = "sip:a@192.0.2.1:6000";
    st.putErr = c.putErr;
    base::testing::RunCoro([&]() -> awaitable<void> {
      base::Error err = co_await reg.putRegistered({}, b);
      EXPECT_EQ(bool(err), bool(c.putErr));
      if (err) EXPECT_TRUE(base::Is(err, c.putErr));
      auto got = reg.bindings().get("k");
      EXPECT_EQ(got ? got->ContactURI : "", c.cached);
    }());
  }
}

// The writers share 16 keys, and a key's AOR and flow depend on the writer and the step, so puts
// keep moving keys between groups. Step 1 of writer 0 files k1 under sip:1@h and h:0; step 1 of
// writer 1 files it under sip:2@h and h:1.
TEST(Cache, ReadersAndWritersOnManyThreads) {
  Cache c;
  std::atomic<bool> stop = false;
  std::atomic<long> reads = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        model::Binding b{.Key = base::Sprintf("k%d", i % 16),
                         .TenantID = "t",
                         .AOR = base::Sprintf("sip:%d@h", (i + w) % 3),
                         .ContactURI = "sip:a@192.0.2.1:5061",
                         .CallToken = "tok",
                         .Transport = "TLS",
                         .RemoteAddr = base::Sprintf("h:%d", w)};
        // One step in five removes its key, so entries are erased and made anew while the readers
        // run.
        if (i % 5 == 4) {
          c.remove(b.Key);
        } else {
          c.put(b);
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (!stop) {
        // The transport is asked for in lower case though the bindings say TLS: both spellings
        // give the same flow key.
        c.getByFlow("tls", base::Sprintf("h:%d", r));
        for (const auto& b : c.byContact("sip:a@192.0.2.1:5061")) {
          if (b.Key.empty()) ADD_FAILURE() << "a torn record";
        }
        c.forAOR("t", "sip:1@h");
        c.withCallToken("tok");
        c.page("t", "", 5);
        ++reads;
      }
    });
  }
  // The first four threads are the writers. Readers loop until stop is set, so it is set once the
  // writers have ended, and the readers are joined after that.
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(reads.load(), 0);
  for (const auto& b : c.all()) {  // every index agrees with the records
    EXPECT_TRUE(c.getByFlow(b.Transport, b.RemoteAddr));
    EXPECT_EQ(c.forAOR("t", b.AOR).empty(), false);
  }
}

}  // namespace
}  // namespace zuv::registrar

// Bindings.

#include <algorithm>
#include <optional>
#include <thread>

#include "base/numcpu.h"
#include "base/sync.h"
#include "zuv/store/sqlite/call.h"
#include "zuv/store/sqlite/db.h"

namespace zuv::store::sqlite {

using internal::call;
using internal::fromUnix;
using internal::toUnix;
using internal::wrap;

namespace {

constexpr queries::Queries q;

// Copies the whole binding, so the write doesn't depend on the caller's object. PutBinding gives
// the same parameters to both of its statements.
queries::PutBindingParams bindingParams(const model::Binding& b) {
  return queries::PutBindingParams{
      .Key = b.Key,
      .TenantID = b.TenantID,
      .AppID = b.AppID,
      .UpstreamID = b.UpstreamID,
      .AOR = b.AOR,
      .ContactURI = b.ContactURI,
      .Platform = std::string(model::String(b.Platform)),
      .Provider = std::string(model::String(b.Provider)),
      .Sandbox = b.Sandbox,
      .Param = b.Param,
      .CallToken = b.CallToken,
      .RemoteToken = b.RemoteToken,
      .PURR = b.PURR,
      .Transport = b.Transport,
      .RemoteAddr = b.RemoteAddr,
      .AppExpires = toUnix(b.AppExpires),
      .UpstreamExpires = toUnix(b.UpstreamExpires),
      .LastRegisterAt = toUnix(b.LastRegisterAt),
      .RefreshPushAt = toUnix(b.RefreshPushAt),
      .DeadReason = b.DeadReason,
      .Managed = b.Managed,
      .CallStr = b.CallStr,
      .FeatureTags = b.FeatureTags,
      .Instance = b.Instance,
  };
}

}  // namespace

// Takes the row by value and moves its texts out, so a caller that hands over an rvalue pays for
// no string copy. Platform and provider are parsed from their text.
model::Binding internal::bindingFromRow(queries::Binding r) {
  return model::Binding{
      .Key = std::move(r.Key),
      .TenantID = std::move(r.TenantID),
      .AppID = std::move(r.AppID),
      .UpstreamID = std::move(r.UpstreamID),
      .AOR = std::move(r.AOR),
      .ContactURI = std::move(r.ContactURI),
      .Platform = parse(model::ParsePlatform, r.Platform),
      .Provider = parse(model::ParseProvider, r.Provider),
      .Sandbox = r.Sandbox,
      .Managed = r.Managed,
      .Param = std::move(r.Param),
      .CallToken = std::move(r.CallToken),
      .RemoteToken = std::move(r.RemoteToken),
      .PURR = std::move(r.PURR),
      .CallStr = std::move(r.CallStr),
      .FeatureTags = std::move(r.FeatureTags),
      .Instance = std::move(r.Instance),
      .Transport = std::move(r.Transport),
      .RemoteAddr = std::move(r.RemoteAddr),
      .AppExpires = fromUnix(r.AppExpires),
      .UpstreamExpires = fromUnix(r.UpstreamExpires),
      .LastRegisterAt = fromUnix(r.LastRegisterAt),
      .RefreshPushAt = fromUnix(r.RefreshPushAt),
      .DeadReason = std::move(r.DeadReason),
  };
}

// Both statements run inside one call on the writer, with the second tried only when the first
// didn't take the row.
Awaitable<base::Error> DB::PutBinding(base::Context ctx, const model::Binding& binding) {
  return call<base::Error>(
      *writer_, ctx, "put binding",
      [p = bindingParams(binding)](Conn& db) -> base::Error {
        // Most writes make a row or renew one; the full upsert is for the rest.
        auto renewed = q.PutRenewal(db, p);
        if (!renewed) return wrap("put binding", renewed.error());
        if (*renewed == 1) return {};
        auto n = q.PutBinding(db, p);
        if (!n) return wrap("put binding", n.error());
        // The full upsert writes no row when the app is missing, so a count of zero is reported as
        // ErrAppNotExist, which callers can test for.
        if (*n == 0) {
          return base::Error::Wrap("sqlite: put binding: " + ErrAppNotExist.Text(),
                                   {ErrAppNotExist});
        }
        return {};
      },
      nullptr, internal::Size::kSmall);
}

Awaitable<base::Error> DB::DeleteBinding(base::Context ctx, std::string_view key) {
  return call<base::Error>(
      *writer_, ctx, "delete binding",
      [key = std::string(key)](Conn& db) {
        return wrap("delete binding", internal::oneRow(q.DeleteBinding(db, key)));
      },
      nullptr, internal::Size::kSmall);
}

Awaitable<base::Result<std::vector<model::Binding>>> DB::AllBindings(base::Context ctx) {
  return call<base::Result<std::vector<model::Binding>>>(
      *reader_, ctx, "list bindings", [](Conn& db) -> base::Result<std::vector<model::Binding>> {
        // Row by row into bindings that take the rows' texts, room made for them all at once
        // (the count is only a hint): the list is the one copy, made in place.
        std::vector<model::Binding> out;
        // A failed count is ignored on purpose: the list then grows as it is filled, and a real
        // fault shows up in the read itself.
        if (auto n = q.CountAllBindings(db); n && *n > 0) out.reserve(static_cast<size_t>(*n));
        base::Error err = q.AllBindings(db, [&out](queries::Binding&& r) {
          out.push_back(internal::bindingFromRow(std::move(r)));
        });
        if (err) return base::Unexpected(wrap("list bindings", err));
        return out;
      });
}

// Shares the table out by rowid ranges. Workers, each on its own connection, claim ranges and put
// the rows in a ring of slots; the calling thread takes the slots in range order and is the only
// one to call each. An error can come after some rows were already handed over, so the caller must
// not take them for the whole table.
base::Error internal::eachBindingRanged(
    Conn& db, const std::function<base::Result<std::unique_ptr<Conn>>()>& open, unsigned threads,
    int64_t span, const std::function<void(model::Binding&&)>& each, int64_t minRows) {
  // The write lock keeps every commit out until the workers hold their snapshots.
  if (base::Error err = db.Exec("BEGIN IMMEDIATE")) return err;
  auto ids = q.BindingRowIDs(db);
  if (!ids || ids->Count == 0) {
    db.Rollback();
    return ids ? base::Error() : ids.error();
  }
  // Counts the ranges from the lowest to the highest rowid. With Min 1, Max 10000 and a span of
  // 4096, 9999 / 4096 + 1 gives 3.
  const uint64_t ranges = static_cast<uint64_t>(ids->Max - ids->Min) / span + 1;
  // For 20000 rows and a span of 4096 the limit is 4 * (4 + 1) = 20 ranges; with more, a single
  // pass is used.
  if (ids->Count < minRows || ranges > 4 * (static_cast<uint64_t>(ids->Count) / span + 1)) {
    // Too few rows to share out, or rowids far apart: most ranges would be empty.
    db.Rollback();
    return q.AllBindings(db, [&each](queries::Binding&& r) { each(bindingFromRow(std::move(r))); });
  }
  const int64_t first = ids->Min;
  // No more threads than ranges: 3 ranges and 8 threads give 3 workers. The inner max keeps the
  // upper bound from falling below 1, which std::clamp requires.
  threads = static_cast<unsigned>(std::clamp<uint64_t>(ranges, 1, std::max(threads, 1u)));
  // Bounds how many ranges can be in memory ahead of the consumer.
  const size_t window = 2 * threads;

  // Empty rows mean that the slot is free; a range without bindings still stores a present, empty
  // vector.
  struct Range {
    uint64_t index = 0;
    std::optional<std::vector<model::Binding>> rows;
  };
  base::Mutex mu;
  base::CondVar cv;
  std::vector<Range> slots(window);  // range i waits in slot i % window
  // taken is the next range to claim and handed counts those moved out by the consumer. Both are
  // guarded by mu.
  uint64_t taken = 0, handed = 0;
  unsigned begun = 0;
  bool stop = false;
  base::Error failed;
  // Keeps the first error and stops everyone. With an empty error it only stops them, which is how
  // the cleanup uses it.
  auto fail = [&](base::Error err) {
    base::MutexLock lk(mu);
    if (!failed) failed = std::move(err);
    stop = true;
    cv.NotifyAll();
  };

  auto work = [&] {
    std::unique_ptr<Conn> c;
    auto opened = open();
    base::Error err = opened ? base::Error() : opened.error();
    if (!err) {
      c = std::move(*opened);
      // A plain BEGIN takes no snapshot in SQLite; the first read does, hence the SELECT.
      err = c->Exec("BEGIN; SELECT 1 FROM bindings LIMIT 1");
    }
    {
      base::MutexLock lk(mu);
      // Counted even when opening failed, or the calling thread would wait forever for this
      // worker.
      ++begun;
      cv.NotifyAll();
    }
    if (err) return fail(err);
    for (;;) {
      uint64_t i;
      {
        base::MutexLock lk(mu);
        // Keeps slots from being overwritten. With a window of 6, range 6 shares slot 0 and can't
        // be claimed until range 0 has been handed over.
        cv.Wait(lk, [&]() REQUIRES(mu) { return stop || taken < handed + window; });
        if (stop || taken == ranges) break;
        i = taken++;
      }
      std::vector<model::Binding> rows;
      int64_t lo = first + static_cast<int64_t>(i) * span;
      // The upper end is exclusive. With Min 1, Max 10000 and a span of 4096 the ranges start at
      // 1, 4097 and 8193, and the last ends at 10001.
      int64_t hi = i + 1 == ranges ? ids->Max + 1 : lo + span;
      base::Error rerr = q.BindingsInRange(*c, lo, hi, [&rows](queries::Binding&& r) {
        rows.push_back(bindingFromRow(std::move(r)));
      });
      if (rerr) return fail(rerr);
      base::MutexLock lk(mu);
      slots[i % window] = Range{i, std::move(rows)};
      cv.NotifyAll();
    }
    c->Rollback();
  };

  std::vector<std::jthread> workers;
  // Runs on every way out, also when starting a thread throws. The stop has to come before the
  // clear, which joins: a worker waiting for a free slot would otherwise never end. Declared after
  // the shared state, it is destroyed before it.
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } join{[&] {
    fail({});
    workers.clear();
    db.Rollback();
  }};
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
  {
    base::MutexLock lk(mu);
    // Releasing the write lock earlier would let a commit fall between two workers' snapshots, and
    // the ranges would show different states of the table.
    cv.Wait(lk, [&]() REQUIRES(mu) { return begun == threads; });
  }
  db.Rollback();  // every worker has its snapshot: writes may go on

  for (uint64_t next = 0; next < ranges; ++next) {
    std::vector<model::Binding> rows;
    {
      base::MutexLock lk(mu);
      Range& slot = slots[next % window];
      cv.Wait(lk, [&]() REQUIRES(mu) { return stop || (slot.rows && slot.index == next); });
      if (failed) return failed;
      if (stop) break;
      // Rows are moved out under the lock, but handed to each after it is released, so a slow
      // callback doesn't hold up the workers.
      rows = std::move(*slot.rows);
      slot.rows.reset();
      ++handed;
      cv.NotifyAll();
    }
    // This connection runs no statement during the loop, so an interrupt has to be asked for, once
    // per range.
    if (base::Error err = db.Interrupted()) return err;
    for (auto& b : rows) each(std::move(b));
  }
  return {};
}

Awaitable<base::Error> DB::EachBinding(base::Context ctx,
                                       std::function<void(model::Binding&&)> each) {
  return call<base::Error>(
      *reader_, ctx, "list bindings",
      [each = std::move(each), open = open_](Conn& db) -> base::Error {
        // A large table is read in ranges on several connections at once; a small one, or
        // one in memory (whose connections do not share it), in one pass. The ranged read
        // counts the rows once, for both.
        constexpr int64_t kSpan = 4096;
        base::Error err;
        if (open) {
          // Half the processors, within 2 and 8: 12 give 6 threads, 32 give 8.
          unsigned threads = std::clamp(base::NumCPU() / 2, 2u, 8u);
          // With a minimum of 4 * 4096 = 16384 rows, smaller tables are read in one pass.
          err = internal::eachBindingRanged(db, open, threads, kSpan, each, 4 * kSpan);
        } else {
          err = q.AllBindings(
              db, [&each](queries::Binding&& r) { each(internal::bindingFromRow(std::move(r))); });
        }
        if (err) return wrap("list bindings", err);
        return {};
      });
}

Awaitable<base::Result<model::Binding>> DB::GetBinding(base::Context ctx, std::string_view key) {
  return call<base::Result<model::Binding>>(
      *reader_, ctx, "get binding", [key = std::string(key)](Conn& db) {
        return internal::fromRow("get binding", q.GetBinding(db, key), internal::bindingFromRow);
      });
}

}  // namespace zuv::store::sqlite

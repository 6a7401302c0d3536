/*
 * Does the arithmetic on clock readings and builds time-outs and sleeps from a Clock's timers, so
 * the same code runs on real and fake time. A time-out ties a cancellable child context to a
 * timer, and ending either one settles the other.
 */
#include "zuv/clock/clock.h"

namespace zuv::clock {

int64_t Time::Unix() const {
  // floor also rounds down before the epoch: -0.5 s gives -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(wall_.time_since_epoch()).count();
}

Duration Time::Sub(const Time& u) const {
  if (hasMono_ && u.hasMono_) return std::chrono::duration_cast<Duration>(mono_ - u.mono_);
  return std::chrono::duration_cast<Duration>(wall_ - u.wall_);
}

Time Time::Add(Duration d) const {
  Time t = *this;
  t.wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  t.mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  return t;
}

base::ContextWithCancel WithTimeoutCause(const base::Context& parent, Clock& clk, Duration d,
                                         base::Error cause) {
  auto child = base::WithCancelCause(parent);
  // Weak, because the cancel function keeps the timer through SetBeforeCancel; a strong one in the
  // timer's function would close a cycle.
  base::WeakCancelFunc cancel = child.cancel.Weak();
  std::shared_ptr<Timer> timer = clk.AfterFunc(d, [cancel, cause] { cancel(cause); });
  child.cancel.SetBeforeCancel([timer] { timer->Stop(); });
  return child;
}

base::ContextWithCancel WithTimeout(const base::Context& parent, Clock& clk, Duration d) {
  return WithTimeoutCause(parent, clk, d, base::ErrDeadlineExceeded);
}

boost::asio::awaitable<base::Error> Sleep(base::Context ctx, Clock& clk, Duration d) {
  std::shared_ptr<Timer> t = clk.NewTimer(d);
  auto fired = co_await t->C().Receive(ctx);
  if (!fired) {
    t->Stop();
    co_return fired.error();
  }
  co_return base::Error();
}

}  // namespace zuv::clock

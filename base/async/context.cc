/*
 * Implements contexts that end once, by cancellation, by deadline or because a parent or another
 * signal ended, and tell whoever registered for it. At the bottom is a signal with a linked list
 * of callbacks owned by their registrants; a context is such a signal plus an error, a cause and
 * links that are themselves callbacks on its sources. An end therefore travels from parent to
 * child through nested Set calls on the thread that caused it. Deadlines come from one shared
 * timer thread. The constructors build the state first and link it afterwards, since a source may
 * end it during linking.
 */
#include "base/async/context.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "base/async/context_state.h"

namespace base {
namespace async_internal {

// ---- SignalState

namespace {

// Where a Remove waits for a callback that Set runs on another thread.
CondVar& ranCallback() {
  static CondVar cv;
  return cv;
}

// Takes n out in constant time, under the signal's lock. Where n has no neighbour, head or tail
// moves instead; for a single node both become null.
void unlink(CallbackNode*& head, CallbackNode*& tail, size_t& count, CallbackNode* n) {
  --count;
  (n->prev ? n->prev->next : head) = n->next;
  (n->next ? n->next->prev : tail) = n->prev;
  n->prev = n->next = nullptr;
  n->linked = false;
}

}  // namespace

// Appends n, so callbacks run in order of registration. False means the signal is already set and
// n will not be called; the caller must then do the callback's work itself. The node stays the
// caller's and must keep its address while registered.
bool SignalState::Add(CallbackNode* n) {
  MutexLock lk(mu_);
  if (set_.load(std::memory_order_relaxed)) return false;
  n->prev = tail_;
  n->next = nullptr;
  (tail_ ? tail_->next : head_) = n;
  tail_ = n;
  n->linked = true;
  ++n_;
  return true;
}

// True means the callback will not run. False means it has run, is running on this very thread, or
// was not registered. A callback running on another thread is waited for, so the caller may free
// the node afterwards; on the running thread that wait would never end, hence the check of
// runner_.
bool SignalState::Remove(CallbackNode* n) {
  MutexLock lk(mu_);
  if (n->linked) {
    unlink(head_, tail_, n_, n);
    return true;
  }
  if (running_ == n && runner_ != std::this_thread::get_id()) {
    // Callbacks are short (a lock and a post), and a removal that meets one running is
    // rare: its waiters share one condition.
    ++removers_;
    ranCallback().Wait(lk, [&]() REQUIRES(mu_) { return running_ != n; });
    --removers_;
  }
  return false;
}

bool SignalState::Set(void (*before)(void*) noexcept, void* arg) {
  // A callback may drop the last reference to this state (a child context, an AfterFunc).
  auto keep = weak_from_this().lock();
  MutexLock lk(mu_);
  if (set_.load(std::memory_order_relaxed)) return false;
  // Runs under the lock and ahead of the store, so whoever sees the signal set also finds what
  // before wrote, such as a context's error.
  if (before) before(arg);
  // From here on Add refuses new nodes, so the list can only shrink and the loop ends.
  set_.store(true, std::memory_order_release);
  runner_ = std::this_thread::get_id();
  while (head_) {
    CallbackNode* n = head_;
    unlink(head_, tail_, n_, n);
    running_ = n;
    // The callback runs unlocked, so it may call Add or Remove on this signal. It may also free
    // its node, which is why n is not touched after the call.
    lk.Unlock();
    n->fn(n->arg);
    lk.Lock();
    running_ = nullptr;
    if (removers_ > 0) ranCallback().NotifyAll();
  }
  return true;
}

// ---- ContextState

namespace {

// A parent passes on its own error and cause, so a child of a timed-out context reports the
// deadline too; other signals carry no error and count as a cancellation.
void onSourceEnd(void* arg) noexcept {
  auto* l = static_cast<ContextState::Link*>(arg);
  if (l->parent) {
    l->owner->Cancel(l->parent->err(), l->parent->cause());
  } else {
    l->owner->Cancel(ErrCanceled, ErrCanceled);
  }
}

void initLink(ContextState::Link& l, ContextState* owner, std::shared_ptr<SignalState> source,
              ContextState* parent) {
  l.owner = owner;
  l.source = std::move(source);
  l.parent = parent;
  l.node.fn = onSourceEnd;
  l.node.arg = &l;
}

// A source that is already set refuses the node, so its end is applied here. A link without a
// source, as under a background parent, is skipped.
void addLink(ContextState::Link& l) {
  if (l.source && !l.source->Add(&l.node)) onSourceEnd(&l);
}

}  // namespace

// The link nodes are part of this object and must leave the sources' lists before its memory goes.
ContextState::~ContextState() { detach(); }

// The first call decides error and cause; later ones change nothing and return false. An empty
// cause is replaced by err.
bool ContextState::Cancel(const Error& err, const Error& cause) {
  // The callbacks may drop the last reference to this context (an AfterFunc holding it).
  auto keep = weak_from_this().lock();
  struct Arg {
    ContextState* s;
    const Error* err;
    const Error* cause;
  } a{this, &err, &cause};
  bool first = Set(
      [](void* p) noexcept {
        auto* a = static_cast<Arg*>(p);
        a->s->err_ = *a->err;
        a->s->cause_ = *a->cause ? *a->cause : *a->err;
      },
      &a);
  // When a parent's end brought us here, our node is the one running on this thread, so the Remove
  // in detach returns without waiting.
  if (first) detach();
  return first;
}

void ContextState::detach() {
  if (parent_link_.source) parent_link_.source->Remove(&parent_link_.node);
  for (size_t i = 0; i < n_extra_; ++i) extra_links_[i].source->Remove(&extra_links_[i].node);
  // Ids start at 1, so 0 stands for no timer. The exchange lets one of several racing callers
  // remove the deadline.
  if (uint64_t id = timer_id_.exchange(0)) RemoveDeadline(id);
}

// ---- Deadline timer

namespace {

// One thread that sleeps until the earliest deadline. The queue is sorted by time, and entries_
// finds a queue position by id for Remove; both change together under mu_. Contexts are held
// weakly, so a pending deadline does not keep one alive.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  uint64_t Add(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> s) {
    MutexLock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    uint64_t id = ++next_;
    // The id in the key keeps two equal deadlines apart, which a set of times alone would merge.
    auto [it, ok] = queue_.emplace(when, id);
    entries_.emplace(id, Entry{it, std::move(s)});
    // The thread needs waking only when its next deadline has moved forward.
    if (it == queue_.begin()) cv_.NotifyOne();
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lk(mu_);
    auto e = entries_.find(id);
    // Fired or removed already.
    if (e == entries_.end()) return;
    queue_.erase(e->second.it);
    entries_.erase(e);
  }

 private:
  using Queue = std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>>;
  struct Entry {
    Queue::iterator it;
    std::weak_ptr<ContextState> s;
  };

  void loop() {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // May wake early or after the first entry was removed, so the loop looks at the queue
        // again instead of firing.
        cv_.WaitUntil(lk, first->first);
        continue;
      }
      auto e = entries_.find(first->second);
      std::weak_ptr<ContextState> w = std::move(e->second.s);
      entries_.erase(e);
      queue_.erase(first);
      // Cancel runs callbacks, and both it and dropping the last reference can lead to Remove,
      // which takes mu_. The entry is already gone by then, so that Remove finds nothing.
      lk.Unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  Queue queue_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

uint64_t AddDeadline(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> s) {
  return DeadlineTimer::Get().Add(when, std::move(s));
}

void RemoveDeadline(uint64_t id) { DeadlineTimer::Get().Remove(id); }

// ---- Making contexts

struct ContextMaker {
  // A child of parent with room for n extra links; linked by Link().
  static std::shared_ptr<ContextState> Make(const Context& parent, size_t n_extra) {
    auto s = std::make_shared<ContextState>();
    if (const auto& p = parent.state()) {
      // The child reports its parent's deadline but gets no timer: the parent's end reaches it
      // through the link.
      s->deadline_ = p->deadline();
      initLink(s->parent_link_, s.get(), p, p.get());
    }
    if (n_extra) {
      s->extra_links_ = std::make_unique<ContextState::Link[]>(n_extra);
      s->n_extra_ = n_extra;
    }
    return s;
  }

  // Registers every link. A source that ends meanwhile may cancel s at once; links added
  // after that are dropped again.
  static void Link(ContextState& s) {
    addLink(s.parent_link_);
    for (size_t i = 0; i < s.n_extra_; ++i) addLink(s.extra_links_[i]);
    if (s.IsSet()) {
      if (s.parent_link_.source) s.parent_link_.source->Remove(&s.parent_link_.node);
      for (size_t i = 0; i < s.n_extra_; ++i) {
        s.extra_links_[i].source->Remove(&s.extra_links_[i].node);
      }
    }
  }

  static ContextWithCancel WithCancel(std::shared_ptr<ContextState> s) {
    return ContextWithCancel{Context(s), CancelFunc(s)};
  }
  static Context Ctx(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

}  // namespace async_internal

using async_internal::ContextMaker;
using async_internal::ContextState;

// ---- Registration, Signal, Event

namespace async_internal {

// Lives on the heap so that the node keeps its address when the Registration is moved.
class SignalRegistration {
 public:
  CallbackNode node;
  std::function<void()> fn;
  std::shared_ptr<SignalState> s;
};

}  // namespace async_internal

Registration::Registration(std::unique_ptr<async_internal::SignalRegistration> rep)
    : rep_(std::move(rep)) {}
Registration::Registration(Registration&&) noexcept = default;
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters the old callback before its node is freed by the assignment.
    Reset();
    rep_ = std::move(o.rep_);
  }
  return *this;
}
Registration::~Registration() { Reset(); }

// True when fn was kept from running. If it is running on another thread, Remove waits for it
// before rep_ is freed.
bool Registration::Reset() {
  if (!rep_) return false;
  bool removed = rep_->s->Remove(&rep_->node);
  rep_.reset();
  return removed;
}

Registration Signal::OnSet(std::function<void()> fn) const {
  if (!s_) return Registration();
  auto r = std::make_unique<async_internal::SignalRegistration>();
  r->fn = std::move(fn);
  r->s = s_;
  r->node.fn = [](void* a) noexcept { static_cast<async_internal::SignalRegistration*>(a)->fn(); };
  r->node.arg = r.get();
  // Already set: fn runs here, before OnSet returns, and there is nothing to unregister.
  if (!s_->Add(&r->node)) {
    r->fn();
    return Registration();
  }
  return Registration(std::move(r));
}

Event::Event() : s_(std::make_shared<async_internal::SignalState>()) {}

// ---- Context

Signal Context::Done() const {
  if (!s_) return Signal();
  return Signal(std::shared_ptr<async_internal::SignalState>(s_, s_.get()));
}

// The error is read only once the signal is set; earlier, another thread might be writing it.
Error Context::Err() const { return s_ && s_->IsSet() ? s_->err() : Error(); }

Error Context::Cause() const { return s_ && s_->IsSet() ? s_->cause() : Error(); }

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline() : std::nullopt;
}

// Does nothing once the context is gone, and does not run the SetBeforeCancel hook.
void WeakCancelFunc::operator()(Error cause) const {
  if (auto s = s_.lock()) s->Cancel(ErrCanceled, cause ? cause : ErrCanceled);
}

void CancelFunc::operator()(Error cause) {
  if (!s_) return;
  {
    MutexLock lk(s_->hook_mu_);
    if (!s_->hook_done_) {
      // The first call claims the hook and runs it unlocked before the context ends, so the hook
      // may itself call cancel. Ends by a parent or a deadline do not run it.
      s_->hook_done_ = true;
      auto hook = std::move(s_->before_cancel_);
      lk.Unlock();
      if (hook) hook();
    }
  }
  s_->Cancel(ErrCanceled, cause ? cause : ErrCanceled);
}

WeakCancelFunc CancelFunc::Weak() const {
  WeakCancelFunc w;
  w.s_ = s_;
  return w;
}

void CancelFunc::SetBeforeCancel(std::move_only_function<void()> fn) {
  if (!s_) return;
  MutexLock lk(s_->hook_mu_);
  if (!s_->hook_done_) s_->before_cancel_ = std::move(fn);
}

ContextWithCancel WithCancel(const Context& parent) {
  auto s = ContextMaker::Make(parent, 0);
  ContextMaker::Link(*s);
  return ContextMaker::WithCancel(std::move(s));
}

ContextWithCancel WithCancelCause(const Context& parent) { return WithCancel(parent); }

ContextWithCancel WithDeadline(const Context& parent,
                               std::chrono::steady_clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  auto s = ContextMaker::Make(parent, 0);
  s->deadline_ = deadline;
  // Already past: ended without links or a timer.
  if (deadline <= std::chrono::steady_clock::now()) {
    s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    return ContextMaker::WithCancel(std::move(s));
  }
  ContextMaker::Link(*s);
  if (!s->IsSet()) {
    s->timer_id_.store(async_internal::AddDeadline(deadline, s));
    // Ended meanwhile (by its parent): its detach may have run before the id was stored.
    if (s->IsSet()) {
      if (uint64_t id = s->timer_id_.exchange(0)) async_internal::RemoveDeadline(id);
    }
  }
  return ContextMaker::WithCancel(std::move(s));
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context AnyOfSignals(const Context& parent, std::initializer_list<Signal> signals) {
  size_t n = 0;
  // Counts only signals that have a state, so each extra link gets a source, which detach relies
  // on.
  for (const auto& sig : signals) n += sig.s_ != nullptr;
  auto s = ContextMaker::Make(parent, n);
  size_t i = 0;
  for (const auto& sig : signals) {
    if (sig.s_) async_internal::initLink(s->extra_links_[i++], s.get(), sig.s_, nullptr);
  }
  ContextMaker::Link(*s);
  return ContextMaker::Ctx(std::move(s));
}

// ---- AfterFunc

struct AfterFuncStop::Node {
  async_internal::CallbackNode node;
  std::function<void()> fn;
  std::shared_ptr<async_internal::SignalState> s;
  std::shared_ptr<Node> self;  // keeps the node alive while it is registered
  std::atomic<bool> never_ends_pending{false};
};

// True when this call kept fn from running. Dropping self breaks the cycle that kept the node
// alive.
bool AfterFuncStop::operator()() const {
  if (!n_) return false;
  if (!n_->s) return n_->never_ends_pending.exchange(false);
  if (!n_->s->Remove(&n_->node)) return false;
  n_->self.reset();
  return true;
}

AfterFuncStop AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto n = std::make_shared<AfterFuncStop::Node>();
  n->fn = std::move(fn);
  if (!ctx.state()) {
    n->never_ends_pending = true;  // never runs; Stop reports it stopped once
    return AfterFuncStop(n);
  }
  n->s = std::shared_ptr<async_internal::SignalState>(ctx.state(), ctx.state().get());
  n->node.fn = [](void* a) noexcept {
    auto* n = static_cast<AfterFuncStop::Node*>(a);
    // Takes over the self-reference, so the node outlives the call and is released after it.
    auto keep = std::move(n->self);
    auto f = std::move(n->fn);
    f();
  };
  n->node.arg = n.get();
  n->self = n;
  // Already ended: fn runs on the calling thread before AfterFunc returns.
  if (!n->s->Add(&n->node)) {
    n->self.reset();
    auto f = std::move(n->fn);
    f();
  }
  return AfterFuncStop(n);
}

}  // namespace base

/*
 * Keeps a transport's connections in a table under address text and counts the references that
 * decide when each socket closes. Lookups copy the pointer under the pool's reader lock, changes
 * to the table take the writer lock, and each connection guards its count and closed flag with its
 * own mutex. A reference goes in through Ref and comes back through TryClose, which closes the
 * socket when the count lands on 0, while Close forces the count to 0 at once. A small
 * process-wide list of reusable write buffers sits at the end.
 */
#include "lumek/sip/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/spawn.h"
#include "lumek/sip/message.h"

namespace lumek::sip {

void ConnectionPool::Add(const std::string& key, const ConnectionPtr& c) {
  // The baseline is counted once per connection, not once per key: a listener at 0 rises to 1
  // under its first key, and adding it under a second key finds 1 and leaves it.
  if (c->Ref(0) <= 0) c->Ref(1);
  base::WriterLock lk(mu_);
  m_.insert_or_assign(key, c);
}

ConnectionPtr ConnectionPool::getUnref(std::string_view key) {
  base::ReaderLock lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

ConnRef ConnectionPool::Get(std::string_view key) { return ConnRef::Take(getUnref(key)); }

base::Error ConnectionPool::CloseAndDelete(ConnRef own, std::string_view key) {
  base::WriterLock lk(mu_);
  // Erasing goes through the iterator because only find takes a string_view here; erase by such a
  // key needs C++23.
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
  ConnectionPtr c = own.c_;
  if (!c) return {};
  auto r = own.Drop();
  // An idle accepted stream stands at 2, so the drop leaves the baseline of 1 and Close has to end
  // it.
  if (r.refs > 0) return c->Close();
  return {};
}

void ConnectionPool::Delete(std::string_view key) {
  base::WriterLock lk(mu_);
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

void ConnectionPool::DeleteMultiple(const std::vector<std::string>& keys) {
  base::WriterLock lk(mu_);
  for (const auto& k : keys) m_.erase(k);
}

void ConnectionPool::deleteIf(std::string_view key, const Connection* c) {
  base::WriterLock lk(mu_);
  if (auto it = m_.find(key); it != m_.end() && it->second.get() == c) m_.erase(it);
}

base::Error ConnectionPool::Clear() {
  base::WriterLock lk(mu_);
  std::vector<base::Error> errs;
  for (auto& [k, c] : m_) {
    // A connection under two keys is closed once: Close sets its count to 0, so the second entry
    // is skipped.
    if (c->Ref(0) > 0) {
      if (base::Error e = c->Close()) errs.push_back(std::move(e));
    }
  }
  m_.clear();
  return base::Join(std::move(errs));
}

size_t ConnectionPool::Size() {
  base::ReaderLock lk(mu_);
  return m_.size();
}

boost::asio::awaitable<base::Result<ConnRef>> ConnectionPool::addSingleflight(const Addr& raddr,
                                                                              const Addr& laddr,
                                                                              bool reuse,
                                                                              CreateFn create) {
  // Without reuse and without a fixed local port, each call dials a new connection, which replaces
  // an earlier entry under the remote address.
  if (!reuse && laddr.Port <= 0) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c =
        co_await boost::asio::co_spawn(base::NewStrand(ex), create(), boost::asio::use_awaitable);
    if (!c) co_return base::Unexpected(c.error());
    if ((*c)->Ref(0) <= 0) (*c)->Ref(1);
    base::WriterLock lk(mu_);
    m_.insert_or_assign(raddr.String(), *c);
    m_.insert_or_assign((*c)->LocalAddr().String(), *c);
    // No reference is added: a dialed connection's starting count of 3 already includes this
    // caller's.
    co_return ConnRef::Adopt(*c);
  }
  std::string lkey = laddr.String();
  std::string rkey = raddr.String();
  // With a fixed local port the lookup goes by local address, whatever reuse says.
  const bool byRemote = laddr.Port <= 0;
  auto c = co_await sf_.Do(
      base::Context(), lkey + rkey,
      [this, lkey, rkey, byRemote,
       create = std::move(create)]() -> boost::asio::awaitable<base::Result<ConnectionPtr>> {
        // Looking inside the flight lets a call that starts after an earlier one finished find the
        // pooled connection instead of dialing again.
        if (ConnectionPtr found = getUnref(byRemote ? rkey : lkey)) {
          co_return found;
        }
        auto made = co_await create();
        if (!made) co_return made;
        (*made)->Ref(-1);
        base::WriterLock lk(mu_);
        m_.insert_or_assign(rkey, *made);
        m_.insert_or_assign((*made)->LocalAddr().String(), *made);
        co_return made;
      });
  if (!c) co_return base::Unexpected(c.error());
  // The flight gave up the first caller's reference, so each caller takes its own here: 3 falls to
  // 2, and three waiting callers bring it to 5.
  co_return ConnRef::Take(*c);
}

// Never closes the socket, even when delta brings the count to 0; only TryClose and Close do that.
int Connection::Ref(int delta) {
  int n;
  {
    base::MutexLock lk(refMu_);
    refs_ += delta;
    n = refs_;
  }
  logRef(RefEvent::kIncrement, n);
  return n;
}

int Connection::Refs() const {
  base::MutexLock lk(refMu_);
  return refs_;
}

Connection::TryCloseResult Connection::TryClose() {
  int n;
  bool wasClosed;
  {
    base::MutexLock lk(refMu_);
    n = --refs_;
    // Read before this call may set the flag, so that a give-back after a close can be told from
    // one reference too many. After Close a late holder takes the count from 0 to -1 with
    // wasClosed true, and no kNegative is logged.
    wasClosed = closed_;
    if (n == 0) closed_ = true;
  }
  if (ownerCloses()) return {n, {}};
  logRef(RefEvent::kDecrement, n);
  if (n < 0) {
    // Holders of references to a connection that is already closed (the peer ended it while a
    // transaction held it) give them back as usual: nothing went wrong.
    if (!wasClosed) logRef(RefEvent::kNegative, n);
    return {0, {}};
  }
  if (n == 0) {
    logRef(RefEvent::kClosing, 0);
    return {0, closeSocket()};
  }
  return {n, {}};
}

base::Error Connection::Close() {
  {
    base::MutexLock lk(refMu_);
    refs_ = 0;
    // Set together with the count, so a concurrent TryClose sees both changes or neither.
    closed_ = true;
  }
  if (ownerCloses()) return {};
  logRef(RefEvent::kHardClose, 0);
  return closeSocket();
}

base::Result<WireMessage> Connection::Wire(const Message& msg) const {
  WireMessage w;
  msg.StringWrite(w.bytes);
  return w;
}

// The coroutine starts only when awaited and keeps msg by reference, so msg must live until then.
boost::asio::awaitable<base::Error> Connection::WriteMsg(const Message& msg) {
  co_return Send(msg);
}

namespace messageBufferPool {

namespace {
constexpr size_t kKeepCapacity = 65536 + 1024;
constexpr size_t kMaxFree = 256;
base::Mutex mu;
// Only under mu.
std::vector<std::string>& freeList() REQUIRES(mu) {
  // Never deleted, so no static destructor takes the list away at exit.
  static auto* v = new std::vector<std::string>();
  return *v;
}
}  // namespace

std::string Get() {
  base::MutexLock lk(mu);
  auto& f = freeList();
  if (f.empty()) return std::string();
  std::string b = std::move(f.back());
  f.pop_back();
  // Empties the text but in practice keeps the capacity, which is the point of reusing it.
  b.clear();
  return b;
}

void Put(std::string b) {
  // Bounds what the list can hold: 256 buffers of at most 66560 bytes, about 16 MiB. Larger ones
  // are freed on return.
  if (b.capacity() > kKeepCapacity) return;
  base::MutexLock lk(mu);
  auto& f = freeList();
  if (f.size() < kMaxFree) f.push_back(std::move(b));
}

}  // namespace messageBufferPool

}  // namespace lumek::sip

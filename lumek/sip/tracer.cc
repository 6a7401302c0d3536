/*
 * Hands SIP messages to an installed tracer and raw bytes to a debug hook or standard error, and
 * builds branches and tags. The tracer, the debug flag and the hook are process-wide atomics, so
 * the sending and receiving paths read them without a lock. The mutex guards only the list that
 * owns the tracers.
 */
#include "lumek/sip/tracer.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

// Installed tracers are kept until the process ends, so a caller that read one may still be
// calling it after it was replaced; tracers are installed a handful of times per run.
struct TracerStore {
  // Null or the address of a function owned by the list below. The unique_ptr elements keep that
  // address fixed when the vector grows.
  std::atomic<const MessageTracer*> current{nullptr};
  base::Mutex mu;
  std::vector<std::unique_ptr<const MessageTracer>> all GUARDED_BY(mu);
};

TracerStore& tracers() {
  static TracerStore s;
  return s;
}

std::atomic<bool> debugOn{false};
std::atomic<RawTraceHook*> rawHook{nullptr};

}  // namespace

void SetMessageTracer(MessageTracer tracer) {
  TracerStore& s = tracers();
  // Calling an empty std::function would throw, so removal is stored as null, which readers test
  // for. Earlier tracers stay in the list.
  if (!tracer) {
    s.current.store(nullptr, std::memory_order_release);
    return;
  }
  auto owned = std::make_unique<const MessageTracer>(std::move(tracer));
  const MessageTracer* p = owned.get();
  {
    base::MutexLock lock(s.mu);
    s.all.push_back(std::move(owned));
  }
  // Published only once the list owns it. The release store pairs with the acquire loads, so a
  // reader that sees the pointer also sees the finished function.
  s.current.store(p, std::memory_order_release);
}

bool tracing() { return tracers().current.load(std::memory_order_acquire) != nullptr; }

void traceMessage(bool outgoing, std::string_view transport, std::string_view addr,
                  const Message& msg) {
  // Loaded once and kept: a second load could return null if the tracer were removed between the
  // test and the call.
  const MessageTracer* t = tracers().current.load(std::memory_order_acquire);
  if (t) (*t)(outgoing, transport, addr, msg);
}

void traceWire(std::string_view transport, std::string_view addr, std::string_view bytes,
               const Message* traced) {
  const MessageTracer* t = tracers().current.load(std::memory_order_acquire);
  if (!t) return;
  if (traced) {
    (*t)(true, transport, addr, *traced);
    return;
  }
  // Built on the first call that needs it, then shared by all later ones. Bytes that fail to parse
  // are not reported to the tracer.
  static const std::shared_ptr<Parser> parser = NewParser();
  if (auto m = parser->ParseSIP(bytes)) (*t)(true, transport, addr, **m);
}

void generateBranchStringWrite(std::string& out, std::size_t n) {
  // The 8 is the length of the prefix, so prefix and token need at most one reallocation.
  out.reserve(out.size() + n + 8);
  out.append("z9hG4bK.");
  RandStringBytesMask(out, n);
}

std::string GenerateBranchN(std::size_t n) {
  std::string s;
  generateBranchStringWrite(s, n);
  return s;
}

std::string GenerateTagN(std::size_t n) {
  std::string s;
  RandStringBytesMask(s, n);
  return s;
}

void SetDebug(bool on) { debugOn.store(on); }
// Relaxed order is enough because the flag publishes no other data.
bool debugEnabled() { return debugOn.load(std::memory_order_relaxed); }
// The hook is not owned here, and replacing it does not wait for calls already running on the old
// one.
void SetRawTraceHook(RawTraceHook* hook) { rawHook.store(hook); }

void logSIPRead(std::string_view transport, std::string_view laddr, std::string_view raddr,
                std::string_view bytes) {
  if (RawTraceHook* h = rawHook.load()) {
    h->Read(transport, laddr, raddr, bytes);
    return;
  }
  std::fprintf(stderr, "=== %.*s read from %.*s <- %.*s ===\n%.*s\n", int(transport.size()),
               transport.data(), int(laddr.size()), laddr.data(), int(raddr.size()), raddr.data(),
               int(bytes.size()), bytes.data());
}

void logSIPWrite(std::string_view transport, std::string_view laddr, std::string_view raddr,
                 std::string_view bytes) {
  if (RawTraceHook* h = rawHook.load()) {
    h->Write(transport, laddr, raddr, bytes);
    return;
  }
  std::fprintf(stderr, "=== %.*s write to %.*s -> %.*s ===\n%.*s\n", int(transport.size()),
               transport.data(), int(laddr.size()), laddr.data(), int(raddr.size()), raddr.data(),
               int(bytes.size()), bytes.data());
}

}  // namespace lumek::sip

/*
 * Reports a header that failed to parse lazily to an optional hook and, where logging is built in,
 * to the debug log.
 */
#include "lumek/sip/debug_log.h"

#include <atomic>

#if defined(LUMEK_SIP_HAVE_LOG)
#include "base/log/log.h"
#endif

namespace lumek::sip {

namespace {
std::atomic<LazyFailureHook> hook{nullptr};
}

void setLazyFailureHook(LazyFailureHook h) { hook.store(h); }

void logLazyParseFailure(std::string_view header, const base::Error& err) {
  // Loaded once, so a hook cleared meanwhile cannot turn the call into one through null.
  if (auto h = hook.load()) h(header, err);
#if defined(LUMEK_SIP_HAVE_LOG)
  ZUV_LOG_DEBUG(base::log::Default(), "Lazy header parsing failed",
                base::log::String("header", std::string(header)), base::log::Err("error", err));
#endif
}

}  // namespace lumek::sip

/*
 * Builds flat SIP parameter lists and searches them from front to back in linear time, which suits
 * the handful of parameters a header carries.
 */
#include "zuv/sipparam/sipparam.h"

#include "base/async/panic.h"
#include "base/strings.h"

namespace zuv::sipparam {

lumek::sip::HeaderParams New(std::initializer_list<std::string_view> kv) {
  if (kv.size() % 2 != 0) base::Panic("sipparam.New: odd number of arguments");
  lumek::sip::HeaderParams params;
  params.reserve(kv.size() / 2);
  // The step of two cannot run past the end because odd sizes were refused above.
  for (auto it = kv.begin(); it != kv.end(); it += 2) params.Add(it[0], it[1]);
  return params;
}

std::pair<std::string_view, bool> Get(const lumek::sip::HeaderParams& params,
                                      std::string_view name) {
  for (const auto& p : params) {
    if (base::EqualFold(p.K, name)) return {p.V, true};
  }
  return {{}, false};
}

}  // namespace zuv::sipparam

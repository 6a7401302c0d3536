#pragma once

// Parameter lists built from name/value pairs, and the one lookup of a parameter by name
// that the gateway uses: names compared ignoring ASCII case.
//
//   auto params = sipparam::New({"transport", "tcp", "lr", ""});
//   auto [v, ok] = sipparam::Get(uri.UriParams, "PN-PRID");

#include <initializer_list>
#include <string_view>
#include <utility>

#include "lumek/sip/params.h"

namespace zuv::sipparam {

// A list of the pairs name, value, name, value, ... in order; a name given again (compared
// exactly) has its value replaced in its first position. An odd number of texts is a
// programming error: base::Panic("sipparam.New: odd number of arguments").
lumek::sip::HeaderParams New(std::initializer_list<std::string_view> kv);

// The value of the first parameter whose name equals name ignoring ASCII case, and true;
// an empty value and false when there is none. The view lives as long as the list is
// unchanged.
std::pair<std::string_view, bool> Get(const lumek::sip::HeaderParams& params,
                                      std::string_view name);

}  // namespace zuv::sipparam

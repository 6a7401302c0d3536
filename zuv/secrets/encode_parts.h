#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zuv::secrets::internal {

// Netstring form: for each part, its length in decimal, ":", its bytes and ",".
// ["ab", "c"] -> "2:ab,1:c,".
std::string encodeParts(std::initializer_list<std::string_view> parts);

}  // namespace zuv::secrets::internal

/*
 * Supplies a ReadUpgradeHead that finishes at once with no head.
 */
#include "lumek/sip/netconn.h"

namespace lumek::sip {

boost::asio::awaitable<std::optional<std::string>> Stream::ReadUpgradeHead() {
  co_return std::nullopt;
}

}  // namespace lumek::sip

/*
 * Checks the conversions of asio.h by taking parsed addresses through Asio types and back. The
 * scope id cases ask the system for the index of the "lo" interface, so part of that test depends
 * on the machine it runs on.
 */
#include "base/netip/asio.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace base::netip {
namespace {

Addr MustParse(std::string_view s) { return ParseAddr(s).value(); }

TEST(NetipAsioTest, AddressesBothWays) {
  for (std::string_view text : {"10.0.0.5", "::1", "2001:db8::1", "::ffff:10.0.0.5"}) {
    SCOPED_TRACE(text);
    Addr a = MustParse(text);
    boost::asio::ip::address x = ToAsio(a);
    EXPECT_EQ(x.is_v4(), a.Is4());
    EXPECT_EQ(FromAsio(x), a);
  }
  EXPECT_EQ(ToAsio(MustParse("192.0.2.1")), boost::asio::ip::make_address("192.0.2.1"));
  // The mapped address stays IPv6 inside Addr; only its text is dotted.
  EXPECT_EQ(FromAsio(boost::asio::ip::make_address("::ffff:192.0.2.1")).String(), "192.0.2.1");
  EXPECT_THROW((void)ToAsio(Addr()), PanicError);
}

TEST(NetipAsioTest, ZonesAndScopeIds) {
  // No way back is checked here, as interface 7 may exist and give its name as the zone.
  EXPECT_EQ(ToAsio(MustParse("fe80::1%7")).to_v6().scope_id(), 7u);
  unsigned lo = if_nametoindex("lo");
  if (lo != 0) {
    boost::asio::ip::address x = ToAsio(MustParse("fe80::1%lo"));
    EXPECT_EQ(x.to_v6().scope_id(), lo);
    EXPECT_EQ(FromAsio(x), MustParse("fe80::1%lo"));
  }
  EXPECT_EQ(ToAsio(MustParse("fe80::1%no-such-if0")).to_v6().scope_id(), 0u);
}

TEST(NetipAsioTest, Endpoints) {
  auto ep = ToEndpoint<boost::asio::ip::udp>(MustParse("::1"), 5060);
  EXPECT_EQ(ep.port(), 5060);
  EXPECT_EQ(FromEndpoint(ep), MustParse("::1"));
  auto tcp = ToEndpoint<boost::asio::ip::tcp>(MustParse("10.0.0.5"), 5061);
  EXPECT_EQ(tcp, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 5061));
}

}  // namespace
}  // namespace base::netip

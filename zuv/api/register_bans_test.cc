// The operator's ban endpoints over the registrar's own ban table, filled by failures.

#include "zuv/api/api_test_fixture.h"
#include "zuv/registrar/bans.h"

namespace zuv::api::testing {
namespace {

// The registrar's table as the API sees it; the registrar itself does this once its core
// exists.
class TableBans final : public RegisterBans {
 public:
  explicit TableBans(registrar::AuthBans& t) : t_(t) {}
  std::vector<Ban> Bans() override {
    std::vector<Ban> out;
    for (auto& b : t_.active()) out.push_back({b.Source, b.Until, b.AOR});
    std::sort(out.begin(), out.end(),
              [](const Ban& a, const Ban& b) { return a.Source < b.Source; });
    return out;
  }
  bool LiftBan(std::string_view source) override { return t_.lift(registrar::banKey(source)); }

 private:
  registrar::AuthBans& t_;
};

TEST_F(APITest, RealBansListedAndLifted) {
  registrar::AuthBans table(clk_, 3, std::chrono::minutes(1), std::chrono::minutes(10));
  Start({.Bans = std::make_shared<TableBans>(table)});
  for (const char* src : {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7", "198.51.100.7",
                          "198.51.100.7", "198.51.100.7", "203.0.113.1"}) {
    (void)table.fail(registrar::banKey(src), "sip:alice@pbx.example");
  }
  Answer list = Op("GET", "/api/v1/register-bans");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["bans"].size(), 2u) << list.body;
  EXPECT_EQ(list.json["bans"][0]["source"], "198.51.100.7");
  EXPECT_EQ(list.json["bans"][1]["source"], "2001:db8:1:2::/64");
  EXPECT_EQ(list.json["bans"][1]["banned_until"], "2024-01-01T00:10:00Z");
  EXPECT_EQ(list.json["bans"][1]["aor"], "sip:alice@pbx.example");

  // Any address of the /64, in brackets, or the prefix itself escaped in one segment.
  EXPECT_EQ(Op("DELETE", "/api/v1/register-bans/%5B2001:db8:1:2::99%5D").status, 204);
  EXPECT_EQ(Op("DELETE", "/api/v1/register-bans/2001:db8:1:2::%2F64").error(),
            "the source is not banned");
  EXPECT_EQ(Op("DELETE", "/api/v1/register-bans/198.51.100.7%2F32").status, 204);
  EXPECT_EQ(Op("GET", "/api/v1/register-bans").body, "{\"bans\":[]}\n");

  // A ban that has run out is not lifted.
  for (int i = 0; i < 3; ++i) (void)table.fail("192.0.2.9", "sip:bob@pbx.example");
  clk_->Advance(std::chrono::minutes(11));
  EXPECT_EQ(Op("DELETE", "/api/v1/register-bans/192.0.2.9").status, 404);
}

}  // namespace
}  // namespace zuv::api::testing

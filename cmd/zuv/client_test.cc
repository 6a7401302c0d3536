/*
 * Runs the client against a FakeAPI on a real connection and checks both sides: the result or
 * error the caller gets, and the requests the server recorded. The cases cover answers outside
 * 2xx, headers, bodies that cannot be decoded, a timeout, a refused connection and paged bindings.
 * Error texts are compared from their start where the rest comes from the parser or the network.
 */
#include "cmd/zuv/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "cmd/zuv/fake_api_test.h"

namespace zuv::cmd {
namespace {

using testing::Answer;
using testing::FakeAPI;
using ::testing::HasSubstr;
using testing::JSON;
using testing::Request;

TEST(Client, AnswersOutside2xxNameTheRequest) {
  // The HTML row has no JSON to take a message from, so its error ends with the status. The two
  // redirects differ in target: following the 307 would reach this same server and show as a
  // second request, while following the 301 would lead elsewhere and change the error text.
  struct Case {
    Answer answer;
    std::string want;
    std::string message;
  } cases[] = {
      {JSON(404, R"({"error":"app not found"})"),
       "GET /api/v1/apps/a: 404 Not Found: app not found", "app not found"},
      {Answer{502, "<html>bad gateway</html>", "", {{"Content-Type", "text/html"}}},
       "GET /api/v1/apps/a: 502 Bad Gateway", ""},
      {Answer{301, "", "", {{"Location", "http://127.0.0.1:1/elsewhere"}}},
       "GET /api/v1/apps/a: 301 Moved Permanently", ""},
      {Answer{307, "", "", {{"Location", "/api/v1/apps/b"}}},
       "GET /api/v1/apps/a: 307 Temporary Redirect", ""},
  };
  for (const auto& c : cases) {
    FakeAPI api([&](const Request&) { return c.answer; });
    Client cl = newClient(api.URL(), "k");
    auto got = cl.call(base::Background(), "GET", "/api/v1/apps/a", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    const auto* se = base::As<StatusError>(got.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, c.answer.status);
    EXPECT_EQ(se->message, c.message);
    EXPECT_EQ(api.Requests().size(), 1u);  // no redirect followed
  }
}

TEST(Client, HeadersOfRequestsWithAndWithoutBody) {
  FakeAPI api([](const Request&) { return JSON(200, "{}"); });
  Client cl = newClient(api.URL(), "secret");
  ASSERT_TRUE(cl.call(base::Background(), "GET", "/api/v1/apps", std::nullopt));
  // scheme and key are read anew for each request, so changing them on the same client affects
  // just the calls that follow.
  cl.scheme = "Bootstrap";
  ASSERT_TRUE(cl.call(base::Background(), "POST", "/api/v1/bootstrap", R"({"name":""})"));
  cl.key = "";
  ASSERT_TRUE(cl.call(base::Background(), "GET", "/api/v1/apps", std::nullopt));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Bootstrap secret");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"name":""})");
  EXPECT_FALSE(reqs[2].hasHeader("Authorization"));
}

TEST(Client, BodiesThatDoNotDecode) {
  {
    // An empty body is not JSON, so even a 200 fails in call.
    FakeAPI api([](const Request&) { return Answer{200, ""}; });
    auto got =
        newClient(api.URL(), "k").call(base::Background(), "GET", "/api/v1/apps", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("GET /api/v1/apps: decode response: "));
  }
  {
    // Past 16 MiB the rest is not read and the body cannot decode.
    std::string big = "[\"" + std::string(kMaxAnswerBytes, 'x') + "\"]";
    // Two brackets and two quotes put the body 4 bytes over the limit: 16777220 against 16777216.
    FakeAPI api([&](const Request&) { return JSON(200, big); });
    auto got =
        newClient(api.URL(), "k").call(base::Background(), "GET", "/api/v1/apps", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("GET /api/v1/apps: decode response: "));
  }
}

TEST(Client, TimeoutNamesTheRequest) {
  FakeAPI api([](const Request&) { return Answer{.silent = true}; });
  // The server stays silent, so the test lasts as long as the timeout; 300 ms replaces the default
  // 30 s.
  Client cl = newClient(api.URL(), "k").withTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(cl.timeout, std::chrono::milliseconds(300));
  auto got = cl.call(base::Background(), "POST", "/api/v1/config/sync", "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("POST /api/v1/config/sync: "));
  // The deadline must be found through the wrapping that adds method and path. No answer came, so
  // there is no StatusError.
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Text();
  EXPECT_EQ(base::As<StatusError>(got.error()), nullptr);
}

TEST(Client, RefusedConnection) {
  // The URL outlives its server: the FakeAPI is destroyed at the end of the inner block, leaving
  // an address where nothing listens.
  std::string url;
  {
    FakeAPI gone([](const Request&) { return JSON(200, "{}"); });
    url = gone.URL();
  }
  auto got = newClient(url, "k").do_(base::Background(), "GET", "/api/v1/apps", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("GET /api/v1/apps: "));
}

TEST(Client, BindingPagesAreFollowed) {
  // Builds one page of n identical items, with a comma before each but the first, and next as the
  // cursor.
  auto page = [](int n, std::string next) {
    std::string items;
    for (int i = 0; i < n; i++) items += (i ? "," : "") + std::string(R"({"key":"k"})");
    return R"({"items":[)" + items + R"(],"next":")" + next + "\"}";
  };
  FakeAPI api([&](const Request& r) {
    if (r.target == "/api/v1/bindings?limit=1000") return JSON(200, page(1000, "c/1 +"));
    // Only the escaped cursor matches. A raw "c/1 +" in the target would fall through to the 404
    // and fail the whole listing.
    if (r.target == "/api/v1/bindings?limit=1000&after=c%2F1+%2B")
      return JSON(200, page(1000, "c2"));
    if (r.target == "/api/v1/bindings?limit=1000&after=c2") return JSON(200, page(5, ""));
    return JSON(404, R"({"error":"no such page"})");
  });
  auto got = newClient(api.URL(), "k").listBindings(base::Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // 1000 + 1000 + 5 items from three requests: the short last page ends the loop through its empty
  // next, not through its size.
  EXPECT_EQ((*got)->size(), 2005u);
  EXPECT_EQ(api.Requests().size(), 3u);

  FakeAPI none([](const Request&) { return JSON(200, R"({"items":[],"next":""})"); });
  auto empty = newClient(none.URL(), "k").listBindings(base::Background());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());  // no list at all, printed as null
}

}  // namespace
}  // namespace zuv::cmd

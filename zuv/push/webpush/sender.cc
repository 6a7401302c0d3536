// The Web Push request and the mapping of its answer.

#include "base/async/panic.h"
#include "base/fmt.h"
#include "zuv/push/webpush/webpush.h"

namespace zuv::push::webpush {
namespace {

using namespace std::chrono_literals;

// Upper limit for the answer's body, which result never looks at.
constexpr size_t kMaxDrain = 8192;
constexpr auto kDefaultTTL = 60s;

// A 404 or 410 marks TokenCall dead because the subscription URI travels in CallToken. Every
// status outside 2xx gets an Err, including a 3xx, but the wait hint is read only for 429 and from
// 500 up.
Result result(const base::http::Response& resp, model::Time now) {
  Result r{.StatusCode = resp.StatusCode, .PushType = "webpush"};
  int s = resp.StatusCode;
  if (s >= 200 && s <= 299) return r;
  if (s == 404 || s == 410) {
    r.DeadToken = TokenKind::TokenCall;
  } else if (s == 429) {
    r.DeviceThrottled = true;
    r.RetryAfter = ParseRetryAfter(resp.Header("Retry-After"), now);
  } else if (s >= 500) {
    r.RetryAfter = ParseRetryAfter(resp.Header("Retry-After"), now);
  }
  r.Err = base::Errorf("webpush: %d", s);
  return r;
}

}  // namespace

// signer_ copies clk before clock_ moves from it. Members are initialised in declaration order, so
// declaring clock_ first would leave the signer with a null clock.
Sender::Sender(base::http::Client client, pn::WebPushHosts hosts, std::shared_ptr<clock::Clock> clk)
    : client_(std::move(client)), hosts_(std::move(hosts)), signer_(clk), clock_(std::move(clk)) {}

std::shared_ptr<Sender> New(std::optional<base::http::Client> client, pn::WebPushHosts hosts,
                            std::shared_ptr<clock::Clock> clk) {
  // base::http never follows a redirect: the 3xx is the answer.
  if (!client) {
    base::http::Options opts = NewTransport();
    opts.Timeout = 10s;
    auto c = base::http::NewClient(opts);
    if (!c) base::Panic("webpush: http client: " + c.error().Text());
    client = std::move(*c);
  }
  return std::make_shared<Sender>(std::move(*client), std::move(hosts), std::move(clk));
}

// Everything that can be refused is checked before the request is built, so those results carry
// status 0.
boost::asio::awaitable<Result> Sender::Send(base::Context ctx, const Credentials& creds,
                                            const Target& target, const Event& e) {
  auto refused = [](base::Error err) { return Result{.PushType = "webpush", .Err = err}; };
  std::string urgency;
  if (e.Type == model::EventType::kCall) {
    urgency = "high";
  } else if (e.Type == model::EventType::kTest) {
    urgency = "normal";
  } else {
    co_return refused(ErrSkipped);
  }
  const std::string& uri = target.CallToken;
  if (uri.empty()) co_return refused(base::Errorf("webpush: no subscription URI: %w", ErrRefused));
  if (hosts_.Check(uri)) co_return refused(errHostRefused);
  auto key = ParsePKCS8(creds.VAPIDPrivateKeyDER);
  // Wrapping both errors keeps the key's problem in the text and lets Retryable recognise
  // ErrRefused.
  if (!key) co_return refused(base::Errorf("%w: %w", key.error(), ErrRefused));
  auto sub = checkSubscription(hosts_, uri);
  if (!sub) co_return refused(sub.error());
  auto auth = signer_.Authorization(*key, creds.VAPIDSubject, sub->audience);
  if (!auth) co_return refused(base::Errorf("%w: %w", auth.error(), ErrRefused));

  // An event expiring in 300.7 s gets a TTL of 300, an expired one 1, and one without a limit 60.
  auto ttl = e.Lifetime(clock_->Now()).value_or(kDefaultTTL);
  base::http::Request req{
      .Method = "POST",
      .URL = sub->url,
      // A blank Content-Type stops libcurl from adding its form type to the empty POST.
      .Headers = {{"TTL", std::to_string(ttl.count())},
                  {"Urgency", urgency},
                  {"Authorization", *auth},
                  {"Content-Type", " "}},
      .Body = {},
      .MaxBodyBytes = kMaxDrain,
  };
  auto resp = co_await client_.Do(ctx, std::move(req));
  if (!resp) co_return refused(NewTransportError("webpush", resp.error()));
  // Reads the clock again, so a Retry-After date is measured from the answer's arrival, not from
  // the start of the request.
  co_return result(*resp, clock_->Now());
}

}  // namespace zuv::push::webpush

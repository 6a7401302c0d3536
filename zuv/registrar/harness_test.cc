// The parts of the registrar's test harness, compiled once for every test that uses it.

#include "zuv/registrar/harness_test.h"

#include "zuv/digest/digest.h"

namespace zuv::registrar::testing {

namespace {

// A server transaction that keeps the responses sent on it.
class FakeServerTx final : public sip::ServerTransaction {
 public:
  // In sending order. Harness::send expects one at most.
  std::vector<std::shared_ptr<sip::Response>> sent;
  base::Chan<std::shared_ptr<sip::Request>>& Acks() override { return acks_; }
  base::Signal Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  // The callback is dropped, so this transaction never reports a cancel.
  bool OnCancel(sip::FnTxCancel) override { return false; }
  bool OnTerminate(sip::FnTxTerminate) override { return false; }
  // Keeps the response and reports success, so a failing send is not simulated.
  boost::asio::awaitable<base::Error> Respond(std::shared_ptr<sip::Response> res) override {
    sent.push_back(std::move(res));
    co_return base::Error();
  }
  void Terminate() override { done_.Set(); }

 private:
  base::Chan<std::shared_ptr<sip::Request>> acks_{1};
  base::Event done_;
};

}  // namespace

// ---- LogLines ----

struct LogLines::State {
  // Guards lines. The state is shared by the LogLines object and every handler derived from its
  // logger, so records from all of them end up in one list.
  base::Mutex mu;
  std::vector<Line> lines;
};

// Each handler has its own with_, the attributes bound to its logger, and shares st_ with the
// others.
class LogLines::Handler final : public base::log::Handler {
 public:
  Handler(std::shared_ptr<State> st, Line with) : st_(std::move(st)), with_(std::move(with)) {}
  // Takes every level, so that Debug lines such as "register challenged" can be tested too.
  bool Enabled(base::log::Level) const override { return true; }
  void Handle(const base::log::Record& r) override {
    // Starts from a copy of the bound attributes; an attribute of the record with the same key
    // then replaces the bound one. The lock is taken only for the append.
    Line line = with_;
    line.level = r.level;
    line.msg = std::string(r.message);
    for (const auto& a : r.attrs) add(line, a);
    base::MutexLock lk(st_->mu);
    st_->lines.push_back(std::move(line));
  }
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr> attrs) const override {
    Line with = with_;
    for (const auto& a : attrs) add(with, a);
    return std::make_shared<Handler>(st_, std::move(with));
  }
  // The group name is ignored, so attributes keep their plain keys and tests look them up without
  // a prefix.
  std::shared_ptr<base::log::Handler> WithGroup(std::string) const override {
    return std::make_shared<Handler>(st_, with_);
  }

 private:
  static void add(Line& line, const base::log::Attr& a) {
    using K = base::log::Value::Kind;
    switch (a.value.kind()) {
      case K::String:
        line.attrs[a.key] = a.value.AsString();
        break;
      case K::Error:
        line.attrs[a.key] = a.value.AsError().Text();
        break;
      case K::Int64:
        line.attrs[a.key] = std::to_string(a.value.AsInt64());
        break;
      // Other kinds keep their key with empty text, which still shows that the attribute was
      // there.
      default:
        line.attrs[a.key] = "";
    }
  }

  std::shared_ptr<State> st_;
  Line with_;
};

LogLines::LogLines() : st_(std::make_shared<State>()) {}

base::log::Logger LogLines::logger() const {
  return base::log::Logger(std::make_shared<Handler>(st_, Line{}));
}

// Matches the whole message exactly and returns copies, so the result stays valid while more lines
// are logged.
std::vector<LogLines::Line> LogLines::with(std::string_view msg) const {
  base::MutexLock lk(st_->mu);
  std::vector<Line> out;
  for (const auto& l : st_->lines) {
    if (l.msg == msg) out.push_back(l);
  }
  return out;
}

// ---- messages ----

std::string header(const sip::Message& m, std::string_view name) {
  auto h = m.GetHeader(name);
  return h ? h->Value() : "";
}

std::vector<std::string> values(const sip::Message& m, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : m.GetHeaders(name)) out.push_back(h->Value());
  return out;
}

// Passes over Contacts that have no ft parameter and gives the first one found. It looks among the
// URI parameters, not those after the closing bracket.
std::string contactToken(const sip::Request& r) {
  for (const auto& h : r.GetHeaders("Contact")) {
    auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h);
    if (!c) continue;
    auto [v, ok] = c->Address.UriParams.Get("ft");
    if (ok) return std::string(v);
  }
  return "";
}

Script granted(const sip::Request& r, int64_t grant, bool keepPath) {
  auto res = upstream::testing::Reply(r, 200, "OK");
  if (keepPath) {
    for (const auto& h : r.GetHeaders("Path")) res->AppendHeader(sip::HeaderClone(h));
  }
  for (const auto& h : r.GetHeaders("Contact")) {
    // Works on a clone, so the request's own Contact keeps the expiry it was sent with.
    auto c = std::dynamic_pointer_cast<sip::ContactHeader>(h)->Clone();
    auto [v, ok] = c->Params.Get("expires");
    // With a grant of 300, a Contact asking for 3600 gets 300, one asking for 60 gets 60, one
    // asking for 0 gets 0, and one without expires gets 300.
    int64_t e = ok ? std::stoll(std::string(v)) : grant;
    c->Params.Add("expires", std::to_string(std::min(e, grant)));
    res->AppendHeader(c);
  }
  return Script{{res}};
}

// Both strings must bring their own leading semicolon. uriParams lands inside the angle brackets
// and after lands outside, so ";expires=60" has to be passed as after for granted to see it.
std::string contact(std::string uriParams, int port, std::string after) {
  return "Contact: <sip:alice@192.0.2.1:" + std::to_string(port) + ";transport=tls" + uriParams +
         ">" + after;
}

std::string pushContact(std::string token, int port, std::string after) {
  return contact(";pn-provider=apns;pn-prid=" + token + ";pn-param=TEAM.com.example.app.voip", port,
                 after);
}

// ---- harness ----

Harness::Harness()
    : clk(std::make_shared<clock::FakeClock>(loop.executor())),
      st(std::make_shared<FakeStore>()),
      core(std::make_shared<FakeCore>()),
      vault(secrets::NewVault(std::array<uint8_t, 32>{7})) {}

// Does not stop the registrar. Whoever uses a Harness without RegistrarFixture has to call finish.
Harness::~Harness() = default;

// Comes first; managed and changes to opts follow, and start comes last because it builds the
// registrar from opts.
void Harness::init() {
  up = model::Upstream{.ID = "up1",
                       .TenantID = "t1",
                       .Host = "example.com",
                       .Port = 5060,
                       .Transport = model::Transport::kUDP,
                       .Mode = model::Mode::kPassthrough,
                       .ContactStrategy = model::ContactStrategy::kPath,
                       .MaxExpires = 3600};
  // The store gets a copy, so a later change to up has no effect there until it is stored again,
  // as managed does.
  st->upstreams["up1"] = up;
  st->apps["app1"] = model::App{.ID = "app1",
                                .TenantID = "t1",
                                .Platform = model::Platform::kIOS,
                                .BundleID = "com.example.app"};
  // Reads grant when a REGISTER is answered, not now, so a test can change it at any time, even
  // after start.
  core->answer = [this](const sip::Request& r) { return granted(r, grant); };
  opts.Store = st;
  opts.Clock = clk;
  opts.Executor = loop.executor();
  opts.Logger = logs.logger();
  opts.Forwarder = upstream::New(std::shared_ptr<upstream::Core>(core));
}

void Harness::managed(bool perUser) {
  up.Mode = model::Mode::kManaged;
  up.UserSource = model::UserSource::kZuv;
  up.AppAuth = model::AppAuth::kDigest;
  up.ManagedRegistration =
      perUser ? model::ManagedRegistration::kPerUser : model::ManagedRegistration::kPerDevice;
  up.MaxExpires = 300;
  st->upstreams["up1"] = up;
  // Must be in place before addUser, which encrypts the password with this tenant's data key.
  st->tenants["t1"] = {.ID = "t1", .DataKey = *vault.NewDataKey("t1")};
  addUser("up1", "alice");
  opts.Vault = &vault;
  grant = 300;
}

// For "up1" and "alice" the ID is "up1-alice" but the map key is "up1/alice", the form GetUser
// looks up.
void Harness::addUser(const std::string& upstreamID, const std::string& name, bool enabled) {
  model::User u{.ID = upstreamID + "-" + name,
                .TenantID = "t1",
                .UpstreamID = upstreamID,
                .Username = name,
                .Enabled = enabled};
  // The encryption is given the user's ID along with the tenant and field name, so u.ID has to be
  // set before this.
  u.PasswordEnc = *vault.Encrypt(st->tenants["t1"].DataKey, "secret",
                                 {"t1", u.ID, std::string(secrets::kFieldSIPPassword)});
  st->users[upstreamID + "/" + name] = u;
}

void Harness::start() {
  auto made = run(New(opts));
  // A failure leaves only this function; reg stays null and finish then skips the stop.
  ASSERT_TRUE(made) << made.error().Text();
  reg = *made;
}

// Needs a started registrar. reg is kept afterwards, so when a test stops it itself, finish calls
// Stop a second time.
base::Error Harness::stop() { return run(reg->Stop(base::Background())); }

void Harness::finish() {
  if (reg) stop();
}

// Returns when the loop is idle even if the task is still waiting, for instance on the fake clock.
// The template version throws in that case.
void Harness::run(boost::asio::awaitable<void> a) {
  loop.Spawn(std::move(a));
  loop.RunUntilIdle();
}

std::shared_ptr<sip::Response> Harness::send(std::shared_ptr<sip::Request> req) {
  auto tx = std::make_shared<FakeServerTx>();
  // tx is shared, so its responses can still be read here after the handler is done with it.
  run(reg->HandleRegister(std::move(req), tx));
  EXPECT_LE(tx->sent.size(), 1u);
  return tx->sent.empty() ? nullptr : tx->sent.back();
}

std::shared_ptr<sip::Response> Harness::send(std::vector<std::string> extra, std::string source) {
  return send(Register(extra, std::move(source)));
}

// Sends the same headers twice from the same source, the second time with the answer to the
// challenge. A missing 401 or an unreadable challenge fails the test, and where no answer can be
// built the result is null.
std::shared_ptr<sip::Response> Harness::authed(std::vector<std::string> extra, std::string source) {
  auto challenged = send(extra, source);
  EXPECT_EQ(challenged ? challenged->StatusCode : 0, 401);
  if (!challenged) return nullptr;
  auto c = digest::ParseChallenge(header(*challenged, "WWW-Authenticate"));
  EXPECT_TRUE(c);
  if (!c) return nullptr;
  // The method and URI match the request line that Register writes, and the name and password
  // match the user that managed adds.
  extra.push_back(
      "Authorization: " +
      digest::Answer(*c, "REGISTER", "sip:example.com", "alice", "secret", "cn", 1).String());
  return send(extra, source);
}

model::Binding Harness::managedBinding(std::string key, std::string aor, std::string upstreamID) {
  model::Binding b{.Key = key,
                   .TenantID = "t1",
                   .AppID = "app1",
                   .UpstreamID = std::move(upstreamID),
                   .AOR = std::move(aor),
                   .ContactURI = "sip:alice@192.0.2.1:5061;transport=tls",
                   .Platform = model::Platform::kIOS,
                   .Provider = model::Provider::kAPNs,
                   .Managed = true,
                   .CallToken = "tok-" + key,
                   .Transport = "TLS",
                   .RemoteAddr = "192.0.2.1:5061"};
  // Times come from the fake clock. The upstream expiry is 300 s away and the app's an hour, so
  // the upstream side runs out first.
  b.LastRegisterAt = clk->Now().Wall();
  b.AppExpires = b.LastRegisterAt + std::chrono::hours(1);
  b.UpstreamExpires = b.LastRegisterAt + std::chrono::seconds(300);
  return b;
}

// Goes through the registrar's Update and not straight into the store map, so start must have run.
void Harness::put(const model::Binding& b) {
  base::Error err = run(reg->Update(base::Background(), b));
  ASSERT_FALSE(err) << err.Text();
}

std::string Harness::lastRelayed(std::string_view name) const {
  return core->sent.empty() ? "" : header(*core->sent.back(), name);
}

// Looks at the Expires header alone: a Contact with expires=0 but no such header counts as a
// registration. A REGISTER without a token adds an empty string, so the size of the result is the
// number of matching requests.
std::vector<std::string> Harness::tokens(size_t from, bool unregisters) const {
  std::vector<std::string> out;
  for (size_t i = from; i < core->sent.size(); ++i) {
    if ((header(*core->sent[i], "Expires") == "0") == unregisters) {
      out.push_back(contactToken(*core->sent[i]));
    }
  }
  return out;
}

}  // namespace zuv::registrar::testing

// The handler wrapper, the table of ended INVITEs and the request checks and tools.

#include <openssl/evp.h>

#include <atomic>
#include <exception>
#include <memory>

#include "base/async/panic.h"
#include "base/netip/hostport.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "base/sync.h"
#include "lumek/sip/text.h"
#include "zuv/sipcore/internal.h"

namespace zuv::sipcore {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

asio::awaitable<void> respondWith(std::shared_ptr<sip::ServerTransaction> tx,
                                  std::shared_ptr<sip::Response> res) {
  (void)co_await tx->Respond(std::move(res));
}

// After a handler's exception: the line, the hook, and the 500 (the awaitable that sends it;
// none for an ACK).
std::optional<asio::awaitable<void>> panicked(Core::State& st, const std::exception_ptr& e,
                                              const sip::Request& req,
                                              std::shared_ptr<sip::ServerTransaction> tx) {
  st.log.Error("handler panic",
               {log::String("call_id", CallID(req)), log::String("method", req.Method),
                log::String("panic", base::ExceptionText(e)),
                log::String("stack", base::ExceptionStack(e))});
  st.runPanicHook();
  if (req.IsAck()) return std::nullopt;
  return respondWith(std::move(tx), ServerInternalError.To(req));
}

// The rest of a handler that had to wait, with its exceptions caught as the first part's.
asio::awaitable<void> wrappedRest(std::shared_ptr<Core::State> st, asio::awaitable<void> rest,
                                  std::shared_ptr<sip::Request> req,
                                  std::shared_ptr<sip::ServerTransaction> tx) {
  std::exception_ptr escaped;
  try {
    co_await std::move(rest);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  if (auto answer = panicked(*st, escaped, *req, tx)) co_await std::move(*answer);
}

// The checks before the handler, and the handler, on the thread that read the request; what
// must wait (the handler's rest, an answer) is given back as an awaitable.
std::optional<asio::awaitable<void>> wrapped(std::shared_ptr<Core::State> st,
                                             const RequestHandlerNow& h,
                                             std::shared_ptr<sip::Request> req,
                                             std::shared_ptr<sip::ServerTransaction> tx) {
  std::optional<asio::awaitable<void>> rest;
  try {
    if (!ViaWritable(*req)) {
      if (req->IsAck()) return std::nullopt;
      return respondWith(std::move(tx), BadRequest.To(*req));
    }
    std::string branch = internal::topBranch(*req);
    if (req->IsInvite() && !branch.empty()) {
      std::weak_ptr<internal::EndedInvites> w = st->ended;
      auto d = internal::EndedInvites::digestOf(branch);
      if (!tx->OnTerminate([w, d](const std::string&, const base::Error&) {
            if (auto e = w.lock()) e->add(d);
          })) {
        st->ended->add(d);
      }
    } else if (req->IsAck() && !branch.empty() && st->ended->has(branch)) {
      return std::nullopt;
    }
    rest = h(req, tx);
  } catch (...) {
    return panicked(*st, std::current_exception(), *req, std::move(tx));
  }
  if (!rest) return std::nullopt;
  return wrappedRest(std::move(st), std::move(*rest), std::move(req), std::move(tx));
}

}  // namespace

void Core::Handle(const sip::RequestMethod& method, RequestHandler h) {
  HandleNow(method, [h = std::move(h)](std::shared_ptr<sip::Request> req,
                                       std::shared_ptr<sip::ServerTransaction> tx) {
    return std::optional<asio::awaitable<void>>(h(std::move(req), std::move(tx)));
  });
}

void Core::HandleNow(const sip::RequestMethod& method, RequestHandlerNow h) {
  std::weak_ptr<State> w = st_;
  st_->server->OnRequestNow(
      method,
      [w, h = std::move(h)](
          std::shared_ptr<sip::Request> req,
          std::shared_ptr<sip::ServerTransaction> tx) -> std::optional<asio::awaitable<void>> {
        auto st = w.lock();
        if (!st) return h(std::move(req), std::move(tx));
        return wrapped(std::move(st), h, std::move(req), std::move(tx));
      });
}

namespace internal {

EndedInvites::Digest EndedInvites::digestOf(std::string_view branch) {
  // Every INVITE and every ACK pays for one: the method is fetched once, and each thread keeps
  // its context, instead of the fetch and the allocation that EVP_Digest makes each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), branch.data(), branch.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) {
    EVP_Digest(branch.data(), branch.size(), md, &n, EVP_sha256(), nullptr);
  }
  Digest d;
  std::memcpy(d.data(), md, d.size());
  return d;
}

void EndedInvites::add(const Digest& d) {
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto dropFront = [this]() REQUIRES(mu_) {
    auto it = until_.find(queue_.front().branch);
    if (it != until_.end() && it->second == queue_.front().until) until_.erase(it);
    queue_.pop_front();
  };
  while (!queue_.empty() && !(queue_.front().until > now)) dropFront();
  while (queue_.size() >= kMaxEntries) dropFront();
  clock::Time until = now + kEndedInviteMemory;
  until_[d] = until;
  queue_.push_back({d, until});
}

bool EndedInvites::has(std::string_view branch) {
  Digest d = digestOf(branch);
  clock::Time now = clock_->Now();
  base::MutexLock lk(mu_);
  auto it = until_.find(d);
  return it != until_.end() && now < it->second;
}

std::pair<size_t, size_t> EndedInvites::size() {
  base::MutexLock lk(mu_);
  return {until_.size(), queue_.size()};
}

std::string topBranch(const sip::Request& req) {
  const sip::ViaHeader* via = req.Via();
  if (!via) return {};
  auto [v, ok] = via->Params.Get("branch");
  return ok ? std::string(v) : std::string();
}

std::string requestSource(const sip::Request& req) { return req.Source(); }

namespace {

std::optional<base::netip::Addr> ipOf(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = base::netip::ParseAddr(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

}  // namespace

std::optional<sip::HeaderParams> receivedParams(const sip::HeaderParams& params,
                                                std::string_view viaHost, std::string_view source) {
  auto hp = base::SplitHostPort(source);
  if (!hp) return std::nullopt;
  // One pass over the pairs, and the list rebuilt at once: a Via may carry thousands of
  // parameters, and a lookup per parameter (Add) made this quadratic in their number.
  bool filled = false;
  std::vector<sip::HeaderKV> kept;
  kept.reserve(params.Length() + 1);
  for (const auto& kv : params) {
    if (kv.V.empty() && lumek::sip::asciiEqualFold(kv.K, "rport")) {
      kept.push_back({kv.K, hp->port});
      filled = true;
    } else if (!lumek::sip::asciiEqualFold(kv.K, "received")) {
      kept.push_back(kv);
    }
  }
  if (!filled) {
    auto a = ipOf(viaHost), b = ipOf(hp->host);
    if (a && b && *a == *b) return std::nullopt;
  }
  kept.push_back({"received", hp->host});
  sip::HeaderParams out = sip::NewParams();
  out.addPairs(kept, false);
  return out;
}

void markReceived(sip::ViaHeader& via, std::string_view source) {
  if (auto p = receivedParams(via.Params, via.Host, source)) via.Params = std::move(*p);
}

}  // namespace internal

// ---- checks ----

std::shared_ptr<sip::Response> CheckMaxForwards(const sip::Request& req) {
  const sip::MaxForwardsHeader* mf = req.MaxForwards();
  if (mf && mf->Val() == 0) return TooManyHops.To(req);
  return nullptr;
}

std::shared_ptr<sip::Response> CheckPushParamsInRequestURI(const sip::Request& req) {
  for (const auto& kv : req.Recipient.UriParams) {
    if (kv.K.size() > 2 && lumek::sip::asciiEqualFold(kv.K.substr(0, 3), "pn-")) {
      return PushParamsInRequestURI.To(req);
    }
  }
  return nullptr;
}

namespace {

// The comma-separated values of every header of that name, trimmed, empty ones skipped.
std::vector<std::string> listValues(const sip::HeaderList& m, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : m.GetHeaders(name)) {
    std::string v = h->Value();
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<sip::Response> CheckProxyRequire(const sip::Request& req) {
  std::vector<std::string> tags;
  for (auto& t : listValues(req, "Proxy-Require")) {
    bool seen = false;
    for (const auto& u : tags) seen = seen || base::EqualFold(u, t);
    if (!seen) tags.push_back(std::move(t));
  }
  if (tags.empty()) return nullptr;
  std::string joined;
  for (const auto& t : tags) {
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  auto res = BadExtension.To(req);
  res->AppendHeader(sip::NewHeader("Unsupported", joined));
  return res;
}

void RemoveHeaders(sip::HeaderList& m, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) m.RemoveHeadersFolded(name);
}

bool HasOptionTag(const sip::HeaderList& m, std::string_view name, std::string_view tag) {
  for (const auto& v : listValues(m, name)) {
    if (base::EqualFold(v, tag)) return true;
  }
  return false;
}

std::string SourceHost(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

std::optional<base::netip::Addr> SourceAddr(std::string_view addr) {
  auto ip = base::netip::ParseAddr(SourceHost(addr));
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

std::string CallID(const sip::Message& m) {
  const sip::CallIDHeader* h = m.CallID();
  return h ? std::string(h->Text()) : std::string();
}

namespace {

// A handler that gives its attributes to the inner handler only when the first record comes:
// most requests log nothing, and a JSON handler formats the attributes of With at once. Each
// With adds a batch, handed on in order as With would have, so the lines are the same.
class DeferredAttrs final : public log::Handler {
 public:
  DeferredAttrs(std::shared_ptr<log::Handler> inner, std::vector<std::vector<log::Attr>> batches)
      : inner_(std::move(inner)), batches_(std::move(batches)) {}

  bool Enabled(log::Level level) const override { return inner_->Enabled(level); }
  void Handle(const log::Record& r) override { made().Handle(r); }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    auto batches = batches_;
    if (!attrs.empty()) batches.push_back(std::move(attrs));
    return std::make_shared<DeferredAttrs>(inner_, std::move(batches));
  }
  std::shared_ptr<log::Handler> WithGroup(std::string name) const override {
    return made().WithGroup(std::move(name));
  }

 private:
  // Made once, under a plain lock: std::call_once wakes possible waiters with a system call
  // every time it has run, a few times per request.
  log::Handler& made() const {
    if (log::Handler* h = ready_.load(std::memory_order_acquire)) return *h;
    base::MutexLock lock(mu_);
    if (!made_) {
      std::shared_ptr<log::Handler> h = inner_;
      for (const auto& b : batches_) h = h->WithAttrs(b);
      made_ = std::move(h);
      ready_.store(made_.get(), std::memory_order_release);
    }
    return *made_;
  }

  const std::shared_ptr<log::Handler> inner_;
  const std::vector<std::vector<log::Attr>> batches_;
  mutable base::Mutex mu_;
  mutable std::atomic<log::Handler*> ready_{nullptr};
  mutable std::shared_ptr<log::Handler> made_ GUARDED_BY(mu_);
};

}  // namespace

base::log::Logger RequestLogger(const base::log::Logger& l, const sip::Request& req) {
  if (!l.handler()) return l;
  std::vector<std::vector<log::Attr>> batches(1);
  batches[0].reserve(2);
  batches[0].push_back(log::String("call_id", CallID(req)));
  batches[0].push_back(log::String("source", req.Source()));
  return log::Logger(std::make_shared<DeferredAttrs>(l.handler(), std::move(batches)));
}

bool TowardPBX(std::string_view transport) {
  return !base::EqualFold(transport, "TLS") && !base::EqualFold(transport, "WSS");
}

int SideOf(const sip::Request& req) { return TowardPBX(req.Transport()) ? SidePBX : SideApp; }

bool ViaWritable(const sip::Request& req) {
  for (const auto& h : req.Headers()) {
    if (h->kind() == sip::HeaderKind::Via) {
      if (static_cast<const sip::ViaHeader&>(*h).Host.empty()) return false;
    } else if (h->kind() == sip::HeaderKind::Generic &&
               (base::EqualFold(h->Name(), "via") || base::EqualFold(h->Name(), "v"))) {
      return false;
    }
  }
  return true;
}

}  // namespace zuv::sipcore

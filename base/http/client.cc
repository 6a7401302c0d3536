#include "base/http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/job.h"
#include "base/duration.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/sync.h"

namespace base::http {

namespace {

using std::chrono::milliseconds;

std::once_flag curlInit;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificates of a PEM file.
Result<std::vector<X509Ptr>> readCertificates(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Unexpected(Errorf("http: open %s: %s", path, std::strerror(errno)));
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.emplace_back(x);
  std::fclose(f);
  if (certs.empty()) return Unexpected(Errorf("http: %s holds no certificate", path));
  return certs;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (equalFold(h.Name, name)) return h.Value;
  }
  return {};
}

std::string StatusText(int code) {
  static const std::pair<int, const char*> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return Sprintf("%d %s", code, text);
  }
  return Sprintf("%d", code);
}

namespace {

// Whether every "%" of s begins an escape of two hex digits.
bool validEscapes(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
  }
  return true;
}

}  // namespace

Result<URL> ParseURL(const std::string& url) {
  if (!validEscapes(url)) return Unexpected(Error::New("http: invalid URL: malformed % escape"));
  CURLU* u = curl_url();
  if (!u) return Unexpected(Error::New("http: out of memory"));
  URL out;
  CURLUcode rc =
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  auto part = [&](CURLUPart p, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v) dst = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    std::string port;
    part(CURLUPART_SCHEME, out.Scheme);
    part(CURLUPART_HOST, out.Host);
    part(CURLUPART_PORT, port);
    part(CURLUPART_PATH, out.Path);
    part(CURLUPART_QUERY, out.Query);
    std::string user, password;
    part(CURLUPART_USER, user);
    part(CURLUPART_PASSWORD, password);
    out.HasUserInfo = !user.empty() || !password.empty();
    if (!port.empty()) out.Host += ":" + port;
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Unexpected(Errorf("http: invalid URL: %s", curl_url_strerror(rc)));
  if (size_t start = url.find("://"); start != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(start + 3);
    // libcurl reads the first segment of "scheme:///path" as the host.
    if (rest.starts_with('/')) return Unexpected(Error::New("http: invalid URL: no host"));
    // An empty user name ("https://@host/") is user information all the same.
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
      out.HasUserInfo = true;
    }
  }
  return out;
}

// ---- the engine: one multi handle and the thread that drives it

namespace {

// One exchange: the job that the caller awaits and the easy handle the engine drives.
struct Transfer : Job, async_internal::Interrupter {
  Client::Engine* engine = nullptr;
  Request req;
  milliseconds timeout{0};
  size_t cap = 0;

  // Owned by the engine's thread while running.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;
  Error failure;          // the exchange's failure
  bool notHTTP2 = false;  // refused before its request: the server offers no HTTP/2

  // Set once, by Interrupt (under the queue's lock), read by the engine's thread.
  std::atomic<bool> cancelled{false};
  Error why;

  void Interrupt(const Error& e) override;
};

}  // namespace

struct Client::Engine {
  explicit Engine(Options o) : opts(std::move(o)) {}
  ~Engine() { Close(); }

  Error Start();
  void Close();
  void loop();
  void start(Transfer* t);
  void finish(Transfer* t, CURLcode code, Error why);
  void checkHealth();
  void Wake() { curl_multi_wakeup(multi); }

  const Options opts;
  std::vector<X509Ptr> extraRoots;
  std::string caFile, caDir;  // the system roots

  JobQueue queue{ErrClientClosed};
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  Mutex closeMu;  // one Close at a time
  std::atomic<long> connections{0};

  // The engine thread's own.
  std::vector<Transfer*> inflight;
  std::chrono::steady_clock::time_point nextCheck{};

  // The open connections, for the health checks: since when each socket is known, and
  // whether the checks have shut it down already. Written by libcurl's socket callbacks (on
  // the engine's thread, and on the closing one once that thread is gone).
  struct SocketState {
    std::chrono::steady_clock::time_point since;
    ino_t inode = 0;  // the socket's, so that a descriptor number reused elsewhere is left alone
    bool shut = false;
  };
  Mutex socketsMu;
  std::map<curl_socket_t, SocketState> sockets GUARDED_BY(socketsMu);
};

void Transfer::Interrupt(const Error& e) {
  why = e;
  cancelled.store(true, std::memory_order_release);
  engine->Wake();
}

namespace {

ino_t socketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool healthChecks(const Options& o) {
  return o.HealthChecks && (o.PingInterval + o.DeadPeerTimeout).count() > 0;
}

// How often the health checks look at the connections: a tenth of the silence they allow,
// between 10 ms and 1 s.
milliseconds healthEvery(const Options& o) {
  return std::clamp((o.PingInterval + o.DeadPeerTimeout) / 10, milliseconds(10),
                    milliseconds(1000));
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->cap - std::min(t->cap, t->resp.Body.size());
  if (len > room) {
    t->resp.Body.append(data, room);
    t->resp.Truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading: the rest is not wanted
  }
  t->resp.Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.Headers.clear();  // a new answer (after a 1xx)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->resp.Headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return size * n;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  auto* e = static_cast<Client::Engine*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& x : e->extraRoots) X509_STORE_add_cert(store, x.get());
  return CURLE_OK;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* e = static_cast<Client::Engine*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  e->connections.fetch_add(1, std::memory_order_relaxed);
  if (healthChecks(e->opts)) {
    MutexLock lk(e->socketsMu);
    e->sockets[fd] = {std::chrono::steady_clock::now(), socketInode(fd)};
  }
  if (e->opts.DeadPeerTimeout.count() > 0) {
    unsigned int ms = static_cast<unsigned int>(e->opts.DeadPeerTimeout.count());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  if (e->opts.PingInterval.count() > 0) {
    int probes = 3;  // idle for the ping interval, then three probes across the dead-peer time
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* e = static_cast<Client::Engine*>(user);
  {
    MutexLock lk(e->socketsMu);
    e->sockets.erase(fd);
  }
  return ::close(fd);
}

// Before a request goes out on a connection, new or reused: an HTTP/2-only client sends it
// only where the TLS handshake selected HTTP/2.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
    const unsigned char* alpn = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &n);
    if (n == 2 && std::memcmp(alpn, "h2", 2) == 0) return CURL_PREREQFUNC_OK;
  }
  t->notHTTP2 = true;
  return CURL_PREREQFUNC_ABORT;
}

// The failure's text without the URL: libcurl's detail when it does not quote the URL or
// its path, else its generic text for the code.
std::string failureText(const Transfer& t, CURLcode code) {
  std::string_view detail(t.errbuf);
  std::string_view generic = curl_easy_strerror(code);
  if (detail.empty()) return std::string(generic);
  std::string_view url = t.req.URL;
  size_t scheme = url.find("://");
  size_t pathAt = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string_view path = pathAt == std::string_view::npos ? "" : url.substr(pathAt);
  bool quotes = detail.find(url) != std::string_view::npos ||
                (path.size() > 1 && detail.find(path) != std::string_view::npos);
  if (quotes) return std::string(generic);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
    detail.remove_suffix(1);
  return Sprintf("%s: %s", generic, detail);
}

long seconds(milliseconds d) { return std::max<long>(1, static_cast<long>(d.count() / 1000)); }

}  // namespace

Error Client::Engine::Start() {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!opts.CAFile.empty()) {
    auto certs = readCertificates(opts.CAFile);
    if (!certs) return certs.error();
    extraRoots = std::move(*certs);
  }
  if (opts.SystemRoots) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) caDir = d;
  }
  multi = curl_multi_init();
  if (!multi) return Error::New("http: cannot make a multi handle");
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  queue.OnQueued([this] { Wake(); });
  thread = std::thread([this] { loop(); });
  return {};
}

void Client::Engine::Close() {
  MutexLock lk(closeMu);
  if (!multi) return;
  queue.Close();
  stopping.store(true);
  Wake();
  if (thread.joinable()) thread.join();
  curl_multi_cleanup(multi);
  multi = nullptr;
}

void Client::Engine::start(Transfer* t) {
  CURL* h = curl_easy_init();
  t->easy = h;
  inflight.push_back(t);
  if (!h) return finish(t, CURLE_OUT_OF_MEMORY, {});
  const Request& r = t->req;
  curl_easy_setopt(h, CURLOPT_PRIVATE, t);
  curl_easy_setopt(h, CURLOPT_URL, r.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, opts.Protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, opts.Protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!opts.SystemRoots) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opts.CAFile.empty() ? nullptr : opts.CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    if (!extraRoots.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }
  }
  if (t->timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(t->timeout.count()));
  if (opts.PingInterval.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(opts.PingInterval));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds(opts.DeadPeerTimeout / 3));
  }
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
  if (healthChecks(opts)) {
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  }
  if (opts.HTTP2Only) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t);

  bool withBody = !r.Body.empty() || r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH";
  if (r.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
    if (r.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  } else if (r.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  }
  for (const auto& hd : r.Headers) {
    std::string line = hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // No "Expect: 100-continue" pause before an HTTP/1.1 body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);

  if (curl_multi_add_handle(multi, h) != CURLM_OK) finish(t, CURLE_FAILED_INIT, {});
}

void Client::Engine::finish(Transfer* t, CURLcode code, Error why) {
  if (CURL* h = t->easy) {
    if (!why) {
      long status = 0, version = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
      t->resp.StatusCode = static_cast<int>(status);
      t->resp.HTTPVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
      char* redirect = nullptr;
      if (status >= 300 && status < 400 &&
          curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        t->resp.RedirectURL = redirect;
      }
      if (code == CURLE_WRITE_ERROR && t->resp.Truncated) code = CURLE_OK;
      if (t->notHTTP2) {
        t->failure = ErrNotHTTP2;
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        t->failure = Errorf("%w (client time-out %v)", ErrDeadlineExceeded, t->timeout);
      } else if (code != CURLE_OK) {
        t->failure = Error::New(failureText(*t, code));
      }
    }
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
    t->easy = nullptr;
  } else if (!why) {
    t->failure = Error::New(curl_easy_strerror(code));
  }
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  std::erase(inflight, t);
  queue.Complete(*t, std::move(why));  // t may be gone from here on
}

// libcurl 7.88 has no way to send an HTTP/2 PING on the connections of a multi handle
// (curl_easy_upkeep only walks those of an easy handle's private one), and the nghttp2
// session beneath is its own. What stands in for the ping is the kernel's count of how long
// the socket has received nothing, which any frame from the peer resets. A connection silent
// past the ping interval and the ping time-out together is shut down: the time after which
// an unanswered ping would have closed it. libcurl then fails what waits on it and opens a
// new connection for the next request.
void Client::Engine::checkHealth() {
  if (!healthChecks(opts)) return;
  auto now = std::chrono::steady_clock::now();
  if (now < nextCheck) return;
  nextCheck = now + healthEvery(opts);
  const milliseconds limit = opts.PingInterval + opts.DeadPeerTimeout;
  MutexLock lk(socketsMu);
  for (auto& [fd, s] : sockets) {
    if (s.shut) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
    if (info.tcpi_state != TCP_ESTABLISHED) continue;  // still connecting, or closing
    // A socket that never received anything counts from when it was made.
    auto silent = std::min(milliseconds(info.tcpi_last_data_recv),
                           std::chrono::duration_cast<milliseconds>(now - s.since));
    if (silent < limit || socketInode(fd) != s.inode) continue;
    ::shutdown(fd, SHUT_RDWR);
    s.shut = true;
  }
}

void Client::Engine::loop() {
  auto any = [](const Job&) { return true; };
  // The loop also wakes for the health checks, at a tenth of their limit.
  const int pollMs = healthChecks(opts) ? static_cast<int>(healthEvery(opts).count()) : 1000;
  for (;;) {
    // Abandon the transfers whose callers have gone.
    for (size_t i = 0; i < inflight.size();) {
      Transfer* t = inflight[i];
      if (t->cancelled.load(std::memory_order_acquire)) {
        finish(t, CURLE_OK, t->why);
      } else {
        ++i;
      }
    }
    if (stopping.load()) break;
    while (inflight.size() < std::max<size_t>(1, opts.MaxInFlight)) {
      auto* t = static_cast<Transfer*>(queue.TakeIf(any));
      if (!t) break;
      start(t);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      finish(t, m->data.result, {});
    }
    checkHealth();
    curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
  }
  // Closing: the queue refuses new jobs and has ended the queued ones; end the running ones.
  while (!inflight.empty()) finish(inflight.back(), CURLE_OK, ErrClientClosed);
}

// ---- Client

namespace {

// The request's coroutine owns what it uses: the caller's Client may be a temporary.
boost::asio::awaitable<Result<Response>> doRequest(std::shared_ptr<Client::Engine> e,
                                                   milliseconds timeout, Context ctx, Request req) {
  Transfer t;
  t.engine = e.get();
  t.timeout = timeout;
  t.cap = req.MaxBodyBytes ? req.MaxBodyBytes : e->opts.MaxBodyBytes;
  t.req = std::move(req);
  t.interrupt = &t;
  if (Error err = co_await e->queue.Run(std::move(ctx), t)) co_return Unexpected(err);
  if (t.failure) co_return Unexpected(t.failure);
  co_return std::move(t.resp);
}

}  // namespace

boost::asio::awaitable<Result<Response>> Client::Do(Context ctx, Request req) const {
  return doRequest(engine_, timeout_, std::move(ctx), std::move(req));
}

Client Client::WithTimeout(std::chrono::milliseconds d) const { return Client(engine_, d); }

const Options& Client::options() const { return engine_->opts; }

void Client::Close() const { engine_->Close(); }

long Client::ConnectionsOpened() const {
  return engine_->connections.load(std::memory_order_relaxed);
}

Result<Client> NewClient(Options opts) {
  auto e = std::make_shared<Client::Engine>(std::move(opts));
  if (Error err = e->Start()) return Unexpected(err);
  milliseconds timeout = e->opts.Timeout;
  return Client(std::move(e), timeout);
}

}  // namespace base::http

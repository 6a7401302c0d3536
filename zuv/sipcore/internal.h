#pragma once

// Inside the SIP core: the app listeners' wrappers, the PBX-side source cap, the table of ended
// INVITEs, the message log's queue and the pieces the tests reach directly.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/async/group.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/client.h"
#include "lumek/server.h"
#include "lumek/sip/netconn.h"
#include "lumek/sip/transaction_layer.h"
#include "lumek/user_agent.h"
#include "zuv/clock/clock.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::sipcore {

inline const base::Error ErrUpgradeTooLarge =
    base::Error::New("sipcore: WebSocket upgrade request too large");

namespace internal {

// ---- app listeners ----

// The count shared by both app listeners.
struct ConnCount {
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> refused{0};
};

// At most one line per key per period, over a bounded table of keys (the keys come from peers:
// when the table is full and nothing in it has expired, a new key is not logged).
class WarnLimiter {
 public:
  WarnLimiter(std::shared_ptr<clock::Clock> clk, clock::Duration period, size_t maxKeys)
      : clk_(std::move(clk)), period_(period), maxKeys_(maxKeys) {}
  bool Allow(const std::string& key);

 private:
  std::shared_ptr<clock::Clock> clk_;
  clock::Duration period_;
  size_t maxKeys_;
  base::Mutex mu_;
  std::unordered_map<std::string, clock::Time> last_ GUARDED_BY(mu_);
};

// The key by which warnings about a peer are limited: the IPv4 address, the IPv6 /64 prefix,
// else the host text.
std::string sourcePrefix(std::string_view host);

struct AppListenerShared {
  ListenerLimits lim;
  std::shared_ptr<clock::Clock> clock;
  base::log::Logger log;
  std::shared_ptr<ConnCount> all;
  std::shared_ptr<WarnLimiter> handshakeWarn;
};

// Caps, times and counts the app connections of one listener (TLS or WSS).
class AppListener final : public sip::StreamListener,
                          public std::enable_shared_from_this<AppListener> {
 public:
  AppListener(sip::StreamListenerPtr inner, std::shared_ptr<const AppListenerShared> sh)
      : inner_(std::move(inner)),
        sh_(std::move(sh)),
        open_(std::make_shared<std::atomic<int64_t>>(0)) {}

  boost::asio::awaitable<base::Result<sip::StreamPtr>> Accept() override;
  sip::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

  int64_t Open() const { return open_->load(); }
  int64_t Refused() const { return sh_->all->refused.load(); }

 private:
  sip::StreamListenerPtr inner_;
  std::shared_ptr<const AppListenerShared> sh_;
  std::shared_ptr<std::atomic<int64_t>> open_;
};

// The WSS listener: each accepted app connection reads its upgrade request head ahead (within
// Handshake of the accept, at most 8192 bytes, no line over 4096) and replays it to the stack's
// upgrade; a head that is too large, late or unreadable closes the connection unanswered.
class UpgradeAhead final : public sip::StreamListener {
 public:
  explicit UpgradeAhead(std::shared_ptr<AppListener> inner, std::shared_ptr<clock::Clock> clk,
                        clock::Duration handshake)
      : inner_(std::move(inner)), clk_(std::move(clk)), handshake_(handshake) {}

  boost::asio::awaitable<base::Result<sip::StreamPtr>> Accept() override;
  sip::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<AppListener> inner_;
  std::shared_ptr<clock::Clock> clk_;
  clock::Duration handshake_;
};

// The progress of reading an upgrade request head from bytes as they arrive.
class UpgradeHeadReader {
 public:
  enum class Status { More, Done, TooLarge };
  // Appends bytes; Done once the head (its empty line included) is complete.
  Status Feed(std::string_view bytes);
  // Every byte fed so far (the head and whatever followed it).
  const std::string& Bytes() const { return buf_; }
  size_t HeadSize() const { return headEnd_; }

 private:
  std::string buf_;
  size_t lineStart_ = 0;
  size_t headEnd_ = 0;
  Status st_ = Status::More;
};

// Reads an upgrade request head from a whole text, as the listener does (for tests).
base::Result<std::string> readUpgradeRequest(std::string_view text);

// The PBX-side TCP listener: at most perSource open connections from one source key (the IPv4
// address or the IPv6 /64); a connection beyond that is closed at accept. The stack's stream
// limits of the inner listener stay on.
class SourceCapListener final : public sip::StreamListener {
 public:
  SourceCapListener(sip::StreamListenerPtr inner, int perSource);
  boost::asio::awaitable<base::Result<sip::StreamPtr>> Accept() override;
  sip::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

  struct Table;

 private:
  sip::StreamListenerPtr inner_;
  std::shared_ptr<Table> t_;
};

inline constexpr int kPBXConnsPerSource = 64;

// ---- handler wrapper ----

// The top-Via branches of INVITE transactions that ended, for 32 s: the ACK of a final non-2xx
// answer carries its INVITE's branch, and is absorbed. A branch is the peer's text of any
// length, so the table keeps a fixed-size digest of it, and it holds at most kMaxEntries
// entries (the oldest go first: an ACK whose entry was pushed out reaches its handler, which
// answers no ACK either).
class EndedInvites {
 public:
  using Digest = std::array<uint8_t, 16>;
  static constexpr size_t kMaxEntries = 65536;

  explicit EndedInvites(std::shared_ptr<clock::Clock> clk) : clock_(std::move(clk)) {}
  static Digest digestOf(std::string_view branch);
  void add(const Digest& d);
  void add(std::string_view branch) { add(digestOf(branch)); }
  bool has(std::string_view branch);
  // Branches kept, and the entries of the expiry queue.
  std::pair<size_t, size_t> size();

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct EndedInvite {
    Digest branch;
    clock::Time until;
  };
  std::shared_ptr<clock::Clock> clock_;
  base::Mutex mu_;
  std::unordered_map<Digest, clock::Time, DigestHash> until_ GUARDED_BY(mu_);
  std::deque<EndedInvite> queue_ GUARDED_BY(mu_);
};

inline constexpr std::chrono::seconds kEndedInviteMemory{32};

void markReceived(sip::ViaHeader& via, std::string_view source);
// The parameters of a Via with host viaHost, as markReceived leaves them; nullopt when they
// stay as they are.
std::optional<sip::HeaderParams> receivedParams(const sip::HeaderParams& params,
                                                std::string_view viaHost, std::string_view source);
std::string topBranch(const sip::Request& req);
std::string requestSource(const sip::Request& req);

// ---- routes ----

bool sameHost(std::string_view a, std::string_view b);

// One of the gateway's own host names, read once for the own-URI checks: compared as sameHost
// compares, with the text and the address of the name worked out in advance.
struct OwnHost {
  std::string name;                       // without brackets or a trailing dot
  std::optional<base::netip::Addr> addr;  // unmapped, when the name is an IP literal
  explicit OwnHost(std::string_view host);
  // host is unbracketed; addr is its parsed address, unmapped, if any.
  bool matches(std::string_view host, const std::optional<base::netip::Addr>& addr) const;
};
bool isUnspecified(std::string_view host);

// ---- relaying ----

base::Error decreaseMaxForwards(lumek::Client& c, sip::Request& req);
std::string responseDestination(const sip::Request& req);
// Deletes every push parameter from a header value (the unparsed headers' pattern).
std::string stripPushParamText(std::string_view value);

// ---- the SIP message log ----

struct SIPLogEntry {
  bool out = false;
  std::string transport;
  std::string remote;
  std::string callID;
  std::string text;
  clock::Time at;
};

std::string redactMessage(std::string_view wire);
std::string maskLine(std::string_view line);
std::string textBlock(const SIPLogEntry& e);

class SIPLogQueue : public std::enable_shared_from_this<SIPLogQueue> {
 public:
  static constexpr size_t kCapacity = 4096;
  SIPLogQueue(std::shared_ptr<clock::Clock> clk, base::log::Logger log,
              std::shared_ptr<base::log::LockedWriter> w);
  ~SIPLogQueue() { stop(); }

  // Starts the writer thread and installs the tracer.
  void start();
  // Removes the tracer and ends the writer once everything queued is written; stop waits on
  // the caller's thread, stopAsync without blocking it.
  void stop();
  boost::asio::awaitable<void> stopAsync();
  void trace(bool out, std::string_view transport, std::string_view remote,
             const sip::Message& msg);
  uint64_t Dropped() const { return dropped_.load(); }
  // Writes one entry (the writer's work).
  void write(const SIPLogEntry& e);

 private:
  void run();
  void signalStop();

  std::shared_ptr<clock::Clock> clock_;
  base::log::Logger log_;
  std::shared_ptr<base::log::LockedWriter> w_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<SIPLogEntry> entries_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::once_flag stopped_;
  base::Event done_;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace internal

struct Core::State {
  base::Executor ex;
  Config cfg;
  base::log::Logger log;
  std::string pbxHost;
  // Read from cfg once, for the own-URI checks of every request: the hosts of the listen
  // addresses that split and are specified, and the port of UpstreamListen (0: none).
  std::vector<std::string> listenHosts;
  // Hostname, pbxHost and listenHosts, in that order.
  std::vector<internal::OwnHost> ownHosts;
  int upstreamListenPort = 0;
  int appPort = 0;
  int wssPort = 0;
  std::shared_ptr<lumek::UserAgent> ua;
  std::shared_ptr<lumek::Server> server;
  std::shared_ptr<lumek::Client> appClient;
  std::shared_ptr<lumek::Client> pbxClient;
  std::atomic<std::shared_ptr<std::function<void(std::shared_ptr<sip::Response>)>>> stray;
  std::atomic<std::shared_ptr<std::function<void()>>> panicked;
  std::atomic<std::shared_ptr<std::function<sip::ScreenVerdict(const sip::Request&)>>> screen;
  std::atomic<std::shared_ptr<internal::AppListener>> app;
  std::atomic<std::shared_ptr<internal::AppListener>> wss;
  std::shared_ptr<internal::ConnCount> conns = std::make_shared<internal::ConnCount>();
  std::shared_ptr<internal::EndedInvites> ended;
  std::shared_ptr<internal::SIPLogQueue> sipLog;

  void runPanicHook();
  boost::asio::awaitable<void> onStray(std::shared_ptr<sip::Response> res);
};

}  // namespace zuv::sipcore

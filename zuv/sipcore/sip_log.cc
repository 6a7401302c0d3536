// The SIP message log: every message the transports read or write, queued without waiting,
// redacted and written by one writer thread.

#include <re2/re2.h>

#include <array>

#include "base/encoding/rfc3339.h"
#include "base/strings.h"
#include "lumek/sip/text.h"
#include "lumek/sip/tracer.h"
#include "zuv/sipcore/internal.h"
#include "zuv/telemetry/logging.h"

namespace zuv::sipcore::internal {

namespace log = base::log;

namespace {

// Latin-1, so that a byte that is not valid UTF-8 is a character like any other: in UTF-8 mode
// it matches no character class and a value would stop short of it, leaving the rest in clear.
const RE2& compile(const char* pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Never freed. Each caller keeps the result in a function-local static, so a pattern is compiled
  // once, on first use, even with several threads.
  return *new RE2(pattern, o);
}

const RE2& pushValueRE() {
  static const RE2& re = compile(
      R"re((?i)((?:p|%70|%50)(?:n|%6e|%4e)(?:-|%2d)[^=;,>\s]*\s*=\s*)("(?:[^"\\]|\\.)*"?|[^;>\s]*))re");
  return re;
}

const RE2& passwordRE() {
  // Needs both a second colon and an at sign: sip:bob:pw@host becomes sip:bob:[redacted]@host,
  // while the port in sip:host:5060 is left alone.
  static const RE2& re = compile(R"re((?i)(sips?:[^:@\s>]+:)[^@\s>]+@)re");
  return re;
}

const RE2& sdpKeyRE() {
  // Anchored to the line start. The group keeps the key, so the log still shows which kind of line
  // was masked.
  static const RE2& re = compile(R"re((?i)^(a=crypto:|a=ice-pwd:|k=))re");
  return re;
}

// Kept in lower case, because redactHead compares them with the lower-cased header name.
constexpr std::array<std::string_view, 6> kSecretHeaders = {
    "authorization", "proxy-authorization", "authentication-info", "proxy-authentication-info",
    "cookie",        "set-cookie"};

// Covers the C0 range without tab, DEL and the C1 range up to 0x9f, which some terminals obey like
// escape sequences.
bool isControl(char32_t r) { return r < 0x20 ? r != '\t' : (r == 0x7f || (r >= 0x80 && r < 0xa0)); }

// Writes one code point as one to four UTF-8 bytes. For 0xe9 the second branch gives 0xc3 (0xc0 |
// 3) and 0xa9 (0x80 | 0x29).
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xc0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(char(0xe0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(char(0x80 | (r & 0x3f)));
  } else {
    out.push_back(char(0xf0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(char(0x80 | (r & 0x3f)));
  }
}

// Each control character but tab as a backslash, "x" and two hexadecimal digits; bytes that
// are not valid UTF-8 become U+FFFD then. Text without such characters is kept byte for byte.
std::string escapeControls(std::string s) {
  // A first pass only looks for a control character, so ordinary text is returned without being
  // rebuilt.
  bool control = false;
  for (size_t i = 0; i < s.size() && !control;) {
    auto [r, w] = base::DecodeRune(std::string_view(s).substr(i));
    control = isControl(r) && !(r == 0xfffd && w == 1);
    i += w;
  }
  if (!control) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(std::string_view(s).substr(i));
    i += w;
    // Two digits are enough because isControl accepts nothing above 0x9f. Line feeds are escaped
    // too, so the result stays on one line.
    if (isControl(r)) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[(r >> 4) & 0xf]);
      out.push_back(hex[r & 0xf]);
    } else {
      appendRune(out, r);
    }
  }
  return out;
}

// Returns one piece more than there are separators, so an empty input gives one empty piece. The
// pieces are views into s and must not outlive its text.
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + sep.size());
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

struct RedactedHead {
  std::vector<std::string> lines;
  // True only when the head has exactly one Content-Type and it is application/sdp; redactMessage
  // shows the body in that case alone.
  bool sdp = false;
};

RedactedHead redactHead(std::string_view head) {
  RedactedHead r;
  bool lastSecret = false;
  int contentTypes = 0;
  auto lines = splitOn(head, "\r\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0) {
      r.lines.push_back(maskLine(line));
      continue;
    }
    // A folded line continues the header before it. After a secret header it is dropped, because
    // it holds more of the same value; lastSecret is left as it is, so further folded lines go the
    // same way.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!lastSecret) r.lines.push_back(maskLine(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      lastSecret = false;
      r.lines.push_back(maskLine(line));
      continue;
    }
    std::string_view name = line.substr(0, colon);
    std::string lname = lumek::sip::ASCIIToLower(base::TrimSpace(name));
    bool secret = telemetry::IsSecretKey(base::TrimSpace(name));
    for (auto s : kSecretHeaders) secret = secret || lname == s;
    lastSecret = secret;
    if (secret) {
      // The name as written, but never a raw control byte: a name may carry terminal escapes.
      r.lines.push_back(escapeControls(std::string(name)) + ": [redacted]");
      continue;
    }
    r.lines.push_back(maskLine(line));
    // "c" is the compact form of Content-Type. A second such header makes the type ambiguous, so
    // sdp goes back to false and the body is withheld.
    if (lname == "content-type" || lname == "c") {
      if (++contentTypes == 1) {
        std::string_view v = line.substr(colon + 1);
        v = base::TrimSpace(v.substr(0, v.find(';')));
        r.sdp = base::EqualFold(v, "application/sdp");
      } else {
        r.sdp = false;
      }
    }
  }
  return r;
}

std::vector<std::string> redactSDP(std::string_view body) {
  // Without this the final line break would produce an extra empty line at the end.
  if (body.ends_with('\n')) body.remove_suffix(1);
  std::vector<std::string> out;
  for (std::string_view line : splitOn(body, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string prefix;
    if (RE2::PartialMatch(line, sdpKeyRE(), &prefix)) {
      out.push_back(maskLine(prefix + "[redacted]"));
    } else {
      out.push_back(maskLine(line));
    }
  }
  return out;
}

}  // namespace

// Both patterns see the bytes as they arrived; escaping comes last, since an escaped line break
// would no longer end a value as whitespace does.
std::string maskLine(std::string_view line) {
  std::string s(line);
  RE2::GlobalReplace(&s, pushValueRE(), R"(\1[redacted])");
  RE2::GlobalReplace(&s, passwordRE(), R"(\1[redacted]@)");
  return escapeControls(std::move(s));
}

std::string redactMessage(std::string_view wire) {
  // Without an empty line the whole text is the head and the body is empty, so nothing follows the
  // blank line in the output. CRLF line ends come out as plain line feeds.
  size_t cut = wire.find("\r\n\r\n");
  std::string_view head = wire.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? std::string_view() : wire.substr(cut + 4);
  RedactedHead h = redactHead(head);
  std::string out = join(h.lines);
  out += "\n\n";
  if (body.empty()) return out;
  if (h.sdp) {
    out += join(redactSDP(body));
    out.push_back('\n');
  } else {
    out += "[body redacted]\n";
  }
  return out;
}

// Transport, remote and Call-ID are escaped as well, so none of them can start a new line and pass
// for another entry.
std::string textBlock(const SIPLogEntry& e) {
  std::string out = "--- sip ";
  out += e.out ? "out" : "in";
  out += ' ';
  out += escapeControls(e.transport);
  out += ' ';
  out += escapeControls(e.remote);
  out += ' ';
  out += base::FormatRFC3339Nano(e.at.Wall());
  out += " call-id=";
  out += maskLine(e.callID);
  out += '\n';
  out += redactMessage(e.text);
  return out;
}

SIPLogQueue::SIPLogQueue(std::shared_ptr<clock::Clock> clk, base::log::Logger log,
                         std::shared_ptr<base::log::LockedWriter> w)
    : clock_(std::move(clk)), log_(std::move(log)), w_(std::move(w)) {}

namespace {

// The tracer is the process's one: the queue whose tracer is installed, so that a queue that
// stops removes the tracer only while it is still its own, not a later core's.
base::Mutex tracerMu;
const SIPLogQueue* tracerOwner GUARDED_BY(tracerMu) = nullptr;

}  // namespace

void SIPLogQueue::start() {
  thread_ = std::thread([this] { run(); });
  // The tracer holds a weak pointer, so it does not keep the queue alive and does nothing once the
  // queue is gone. The queue has to be owned by a shared_ptr already, or the weak pointer is empty
  // and nothing is logged. The writer thread holds a plain this and relies on the join in stop().
  std::weak_ptr<SIPLogQueue> wq = weak_from_this();
  base::MutexLock lk(tracerMu);
  lumek::sip::SetMessageTracer([wq](bool out, std::string_view transport, std::string_view addr,
                                    const lumek::sip::Message& msg) {
    if (auto q = wq.lock()) q->trace(out, transport, addr, msg);
  });
  tracerOwner = this;
}

void SIPLogQueue::trace(bool out, std::string_view transport, std::string_view remote,
                        const sip::Message& msg) {
  SIPLogEntry e;
  e.out = out;
  e.transport = lumek::sip::ASCIIToLower(transport);
  e.remote = std::string(remote);
  e.callID = CallID(msg);
  // The message becomes text here, in the caller's thread and before the lock is taken, so msg is
  // not needed afterwards. The entry holds it unredacted; masking is left to the writer thread.
  e.text = msg.String();
  // Only textBlock reads the time, and it is used only when there is a writer.
  if (w_) e.at = clock_->Now();
  {
    base::MutexLock lk(mu_);
    // A full queue drops the new message and counts it rather than make a transport wait. Messages
    // that arrive after the stop are dropped uncounted.
    if (quit_ || entries_.size() >= kCapacity) {
      if (!quit_) dropped_.fetch_add(1);
      return;
    }
    entries_.push_back(std::move(e));
  }
  cv_.NotifyOne();
}

void SIPLogQueue::run() {
  base::MutexLock lk(mu_);
  for (;;) {
    cv_.Wait(lk, [&]() REQUIRES(mu_) { return quit_ || !entries_.empty(); });
    if (entries_.empty()) break;  // quit, and everything written
    SIPLogEntry e = std::move(entries_.front());
    entries_.pop_front();
    // The lock is released while writing, so slow output does not hold up trace().
    lk.Unlock();
    write(e);
    lk.Lock();
  }
  // Set when the loop has ended and the queue is drained; stopAsync waits for it.
  done_.Set();
}

void SIPLogQueue::signalStop() {
  std::call_once(stopped_, [&] {
    // Only once, and only the tracer this queue installed: a later core may have its own now.
    {
      // The tracer goes before quit_ is set, so new messages stop at the source. Entries already
      // queued are still written, because run() ends only on an empty queue.
      base::MutexLock lk(tracerMu);
      if (tracerOwner == this) {
        lumek::sip::SetMessageTracer(nullptr);
        tracerOwner = nullptr;
      }
    }
    {
      base::MutexLock lk(mu_);
      // Set under the lock, otherwise run() could test the condition, miss the change and sleep
      // through the notification.
      quit_ = true;
    }
    cv_.NotifyAll();
  });
}

void SIPLogQueue::stop() {
  signalStop();
  // A thread cannot join itself, so a call from the writer thread only signals.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

boost::asio::awaitable<void> SIPLogQueue::stopAsync() {
  // Waiting for done_ suspends the coroutine instead of blocking its thread. By the time stop()
  // joins, run() is at its end, and the second signalStop() does nothing.
  signalStop();
  (void)co_await done_.Wait(base::Context());
  stop();
}

void SIPLogQueue::write(const SIPLogEntry& e) {
  // With a writer the entry goes there as a text block and the logger is not used; otherwise it
  // becomes a debug record. Redaction happens on both ways, here in the writer thread.
  if (w_) {
    (void)w_->Write(textBlock(e));
    return;
  }
  ZUV_LOG_DEBUG(log_, "sip message", log::String("dir", e.out ? "out" : "in"),
                log::String("transport", e.transport), log::String("remote", e.remote),
                log::String("call_id", maskLine(e.callID)),
                log::String("sip", redactMessage(e.text)));
}

}  // namespace zuv::sipcore::internal

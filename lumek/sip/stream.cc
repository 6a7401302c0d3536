/*
 * Cuts a byte stream into SIP messages, however the reads happen to split them. Write appends to a
 * pooled buffer; parseStep, working from rpos_, drops leading CR LF pairs, finds the blank line,
 * learns the body length and gives the whole message to the parser. Progress on a partial message
 * is kept in the members, so the next call resumes it. A bad message whose end is known is
 * skipped; otherwise all buffered bytes are dropped. Feed loops over the steps and refuses input
 * after such a loss until Reset, while ParseNext takes one step per call.
 */
#include "lumek/sip/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/strconv.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

// The process-wide pool of stream buffers.
class BufferPool {
 public:
  // Hands out an emptied buffer that keeps its old capacity. The allocation for an empty pool
  // happens after the lock is released.
  std::unique_ptr<std::string> Get() {
    {
      base::MutexLock lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
      }
    }
    return std::make_unique<std::string>();
  }

  // Accepts null. A buffer that grew beyond kKeepCapacity is freed instead of pooled, so one burst
  // of data does not pin memory for good.
  void Put(std::unique_ptr<std::string> b) {
    if (!b || b->capacity() > kKeepCapacity) return;
    b->clear();
    base::MutexLock lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeepCapacity = 4 * 65536;
  static constexpr std::size_t kMaxFree = 1024;
  base::Mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_ GUARDED_BY(mu_);
};

BufferPool& pool() {
  static BufferPool p;
  return p;
}

// The body length that the Content-Length lines of a complete header block give, when they
// read plainly (one value, possibly repeated; no folding). found is false when there is none;
// doubt is set when the full parse must decide.
struct LengthScan {
  bool found = false;
  bool doubt = false;
  uint32_t n = 0;
};

// Walks the block line by line from the CR LF that ends the start line. "Content-Length: 5"
// followed by "l: 5" gives found with n 5; a second value of 6 sets doubt instead.
LengthScan scanContentLength(std::string_view block) {
  LengthScan r;
  std::size_t pos = block.find("\r\n");  // skip the start line
  while (pos != std::string_view::npos && pos + 2 < block.size()) {
    std::size_t begin = pos + 2;
    std::size_t end = block.find("\r\n", begin);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(begin, end - begin);
    pos = end;
    if (line.empty()) break;
    // A continuation line belongs to the header above it, so text in it that looks like a
    // Content-Length must not count.
    if (isLWS(line[0])) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimSpace(line.substr(0, colon));
    if (!asciiEqualFold(name, "content-length") && !asciiEqualFold(name, "l")) continue;
    if (end + 2 < block.size() && isLWS(block[end + 2])) {
      r.doubt = true;  // folded value
      return r;
    }
    auto v = base::ParseUint(trimSpace(line.substr(colon + 1)), 10, 32);
    if (!v || (r.found && r.n != *v)) {
      r.doubt = true;
      return r;
    }
    r.found = true;
    r.n = uint32_t(*v);
  }
  return r;
}

}  // namespace

ParserStream::ParserStream(std::shared_ptr<const Parser> p) : p_(std::move(p)) {
  if (!p_) p_ = NewParser();
}

ParserStream::~ParserStream() { Close(); }

// Consumed bytes are removed only here, before the append. The front is erased once it is at least
// 4096 bytes and half the buffer, so a move never copies more than it frees: with 10000 bytes and
// rpos_ at 6000, 4000 are moved.
std::size_t ParserStream::Write(std::string_view data) {
  if (!buf_) {
    buf_ = pool().Get();
    rpos_ = 0;
  }
  if (rpos_ > 0) {
    if (rpos_ == buf_->size()) {
      buf_->clear();
      rpos_ = 0;
    } else if (rpos_ >= 4096 && rpos_ * 2 >= buf_->size()) {
      buf_->erase(0, rpos_);
      rpos_ = 0;
    }
  }
  buf_->append(data);
  return data.size();
}

// The view points into buf_, so a later Write, Reset or Close can invalidate it.
std::string_view ParserStream::Buffer() const {
  if (!buf_) return {};
  return std::string_view(*buf_).substr(rpos_);
}

// Forgets the progress within the current message only; rpos_ and skip_ stay, as they describe the
// stream.
void ParserStream::resetMessage() {
  totalRead_ = 0;
  scanPos_ = 0;
  blockLen_ = 0;
  bodyLen_ = 0;
}

void ParserStream::consume(std::size_t n) {
  rpos_ += n;
  totalRead_ += n;
}

void ParserStream::Discard(std::size_t n) {
  resetMessage();
  if (!buf_) return;
  rpos_ += std::min(n, buf_->size() - rpos_);
}

void ParserStream::Reset() {
  resetMessage();
  skip_ = 0;
  lost_ = false;
  lostErr_ = {};
  if (buf_) buf_->clear();
  rpos_ = 0;
}

// Moving buf_ out leaves it null, so a second Close is harmless and the next Write takes a new
// buffer. lost_ is kept; only Reset clears it.
void ParserStream::Close() {
  resetMessage();
  skip_ = 0;
  rpos_ = 0;
  pool().Put(std::move(buf_));
}

// Looks for the blank line and sets blockLen_ to the length including it: in "A\r\n\r\n" the CR is
// at j = 1, so blockLen_ is 5. scanPos_ counts from rpos_, not from the buffer's start, and so
// stays right when Write moves the bytes.
ParserStream::Scan ParserStream::scanHeaderBlock(base::Error& err) {
  const char* p = buf_->data() + rpos_;
  const std::size_t n = buf_->size() - rpos_;
  std::size_t i = scanPos_;
  while (i < n) {
    const char* cr = static_cast<const char*>(std::memchr(p + i, '\r', n - i));
    std::size_t j = cr ? std::size_t(cr - p) : n;
    if (std::memchr(p + i, '\n', j - i) || std::memchr(p + i, '\0', j - i)) {
      err = ErrLineBadChar;
      return Scan::kError;
    }
    if (!cr || j + 1 >= n) {
      // Resume at the CR, not after it: the bytes that tell whether it ends a line or the block
      // may come with the next read.
      scanPos_ = j;
      return Scan::kPartial;
    }
    if (p[j + 1] != '\n') {
      err = ErrLineNoCRLF;
      return Scan::kError;
    }
    if (j + 2 >= n) {
      scanPos_ = j;
      return Scan::kPartial;
    }
    if (p[j + 2] == '\r') {
      if (j + 3 >= n) {
        scanPos_ = j;
        return Scan::kPartial;
      }
      if (p[j + 3] != '\n') {
        err = ErrLineNoCRLF;
        return Scan::kError;
      }
      blockLen_ = j + 4;
      return Scan::kFound;
    }
    i = j + 2;
  }
  scanPos_ = n;
  return Scan::kPartial;
}

ParserStream::Step ParserStream::parseStep() {
  if (!buf_) return {StepKind::partial, nullptr, 0, {}};
  const std::size_t max = std::size_t(p_->MaxMessageLength);
  std::size_t unread = buf_->size() - rpos_;
  auto lose = [&](base::Error err, std::size_t total) {
    rpos_ = buf_->size();  // where the bad message ends is not known: drop what is buffered
    skip_ = 0;
    resetMessage();
    return Step{StepKind::lost, nullptr, total, std::move(err)};
  };
  // The rest of an oversized message goes first; until it has all passed, nothing in the buffer
  // may be read as a start line.
  if (skip_ > 0) {
    std::size_t k = std::min(skip_, unread);
    rpos_ += k;
    skip_ -= k;
    unread -= k;
    if (skip_ > 0) return {StepKind::partial, nullptr, 0, {}};
  }

  // A nonzero blockLen_ means that an earlier call found the headers and the body length, and only
  // body bytes were lacking.
  if (blockLen_ == 0) {
    if (scanPos_ == 0) {
      // Keep-alives and stray CR LF pairs before a start line are consumed.
      const char* p = buf_->data() + rpos_;
      std::size_t k = 0;
      while (unread - k >= 2 && p[k] == '\r' && p[k + 1] == '\n') k += 2;
      consume(k);
      unread -= k;
      if (unread == 0 || (unread == 1 && buf_->back() == '\r')) {
        if (totalRead_ + unread > max) return lose(ErrMessageTooLarge, totalRead_ + unread);
        return {StepKind::partial, nullptr, totalRead_, {}};
      }
    }
    base::Error err;
    switch (scanHeaderBlock(err)) {
      case Scan::kError:
        return lose(std::move(err), totalRead_ + unread);
      case Scan::kPartial:
        if (totalRead_ + unread > max) return lose(ErrMessageTooLarge, totalRead_ + unread);
        return {StepKind::partial, nullptr, totalRead_, {}};
      case Scan::kFound:
        break;
    }
    std::string_view block(buf_->data() + rpos_, blockLen_);
    LengthScan ls = scanContentLength(block);
    if (ls.found && !ls.doubt) {
      bodyLen_ = ls.n;
    } else {
      // Let the parser decide: it reports a malformed start line or header first.
      Parser::Parsed hr = p_->ParseHeaders(block, true);
      const ContentLengthHeader* cl = hr.msg ? hr.msg->ContentLength() : nullptr;
      if (hr.err || !cl) {
        // With no usable Content-Length the start of the next message is unknown, so this ends in
        // a loss, not a skip.
        return lose(hr.err ? hr.err : ErrBodyIncomplete, totalRead_ + blockLen_);
      }
      bodyLen_ = cl->Val();
    }
    if (totalRead_ + blockLen_ + bodyLen_ > max) {
      // Too large, but its end is known: skipped whole, the part that has not arrived yet
      // dropped as it comes, so the buffer stays bounded and the stream in step.
      std::size_t total = totalRead_ + blockLen_ + bodyLen_;
      std::size_t bytes = blockLen_ + bodyLen_;
      // For a 300-byte block, a body of 70000 and 1000 bytes unread, k is 1000 and skip_ becomes
      // 69300.
      std::size_t k = std::min(bytes, unread);
      rpos_ += k;
      skip_ = bytes - k;
      resetMessage();
      return {StepKind::skipped, nullptr, total, ErrMessageTooLarge};
    }
  }

  std::size_t need = blockLen_ + bodyLen_;
  if (unread < need) return {StepKind::partial, nullptr, totalRead_, {}};

  // The parser reads straight from buf_, so the bytes are consumed only afterwards.
  Parser::Parsed r = p_->parseMessage(std::string_view(buf_->data() + rpos_, need), true, true);
  consume(need);
  // Taken before resetMessage clears the count.
  std::size_t total = totalRead_;
  resetMessage();
  // The message's end was known: a bad one is skipped and the stream goes on after it.
  if (r.err) return {StepKind::skipped, nullptr, total, std::move(r.err)};
  return {StepKind::message, std::move(r.msg), total, {}};
}

// Needs the data to be given through Write first. Unlike Feed it does not set lost_, so after a
// loss the next call simply starts on whatever is written next.
ParserStream::Next ParserStream::ParseNext() {
  Step st = parseStep();
  switch (st.kind) {
    case StepKind::partial:
      return {nullptr, st.total, ErrUnexpectedEnd};
    case StepKind::message:
      return {std::move(st.msg), st.total, {}};
    case StepKind::skipped:
    case StepKind::lost:
      break;
  }
  return {nullptr, st.total, std::move(st.err)};
}

// Either callback may be empty. They run inside the loop, which goes on using buf_, so a callback
// must not Close this stream.
StreamResult ParserStream::Feed(std::string_view data, const StreamMessageFn& onMessage,
                                const StreamSkipFn& onSkipped) {
  StreamResult res;
  if (lost_) {
    res.Status = StreamStatus::FramingLost;
    res.Err = lostErr_;
    return res;
  }
  Write(data);
  while (buf_->size() > rpos_) {
    Step st = parseStep();
    switch (st.kind) {
      case StepKind::partial:
        res.Status = StreamStatus::Partial;
        return res;
      case StepKind::message:
        if (onMessage) onMessage(std::move(st.msg));
        continue;
      case StepKind::skipped:
        ++res.Skipped;
        if (onSkipped) onSkipped(st.err);
        continue;
      case StepKind::lost:
        lost_ = true;
        lostErr_ = st.err;
        res.Status = StreamStatus::FramingLost;
        res.Err = std::move(st.err);
        return res;
    }
  }
  // An empty buffer is not always a message boundary: the tail of an oversized message may still
  // be on its way.
  res.Status = skip_ > 0 ? StreamStatus::Partial : StreamStatus::Idle;
  return res;
}

// One error stands for the whole call: a loss wins over a skipped message, and the first skipped
// message wins over partial data. Good messages still reach cb before the error is returned.
base::Error ParserStream::ParseSIPStream(std::string_view data,
                                         const std::function<void(std::shared_ptr<Message>)>& cb) {
  base::Error skipped;
  StreamResult r = Feed(data, cb, [&](const base::Error& err) {
    if (!skipped) skipped = err;
  });
  if (r.Status == StreamStatus::FramingLost) {
    Reset();  // the caller goes on reading: what arrives next starts afresh
    return r.Err;
  }
  if (skipped) return skipped;
  return r.Status == StreamStatus::Partial ? ErrSIPPartialData : base::Error{};
}

}  // namespace lumek::sip

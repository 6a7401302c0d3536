#include "lumek/sip/stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strconv.h"
#include "lumek/sip/parser.h"
#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

// The process-wide pool of stream buffers.
class BufferPool {
 public:
  std::unique_ptr<std::string> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
      }
    }
    return std::make_unique<std::string>();
  }

  void Put(std::unique_ptr<std::string> b) {
    if (!b || b->capacity() > kKeepCapacity) return;
    b->clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeepCapacity = 4 * 65536;
  static constexpr std::size_t kMaxFree = 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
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

std::string_view ParserStream::Buffer() const {
  if (!buf_) return {};
  return std::string_view(*buf_).substr(rpos_);
}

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
  if (buf_) buf_->clear();
  rpos_ = 0;
}

void ParserStream::Close() {
  resetMessage();
  skip_ = 0;
  rpos_ = 0;
  pool().Put(std::move(buf_));
}

void ParserStream::failDrop(std::size_t messageBytes) {
  std::size_t unread = buf_->size() - rpos_;
  if (messageBytes == 0) {
    rpos_ = buf_->size();  // the message's end is unknown: drop everything buffered
  } else {
    std::size_t k = std::min(messageBytes, unread);
    rpos_ += k;
    skip_ = messageBytes - k;
  }
  resetMessage();
}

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

ParserStream::Next ParserStream::ParseNext() {
  if (!buf_) return {nullptr, 0, ErrUnexpectedEnd};
  const std::size_t max = std::size_t(p_->MaxMessageLength);
  std::size_t unread = buf_->size() - rpos_;
  if (skip_ > 0) {
    std::size_t k = std::min(skip_, unread);
    rpos_ += k;
    skip_ -= k;
    unread -= k;
    if (skip_ > 0) return {nullptr, 0, ErrUnexpectedEnd};
  }

  if (blockLen_ == 0) {
    if (scanPos_ == 0) {
      // Keep-alives and stray CR LF pairs before a start line are consumed.
      const char* p = buf_->data() + rpos_;
      std::size_t k = 0;
      while (unread - k >= 2 && p[k] == '\r' && p[k + 1] == '\n') k += 2;
      consume(k);
      unread -= k;
      if (unread == 0 || (unread == 1 && buf_->back() == '\r')) {
        if (totalRead_ + unread > max) {
          std::size_t total = totalRead_ + unread;
          Discard(unread);
          return {nullptr, total, ErrMessageTooLarge};
        }
        return {nullptr, totalRead_, ErrUnexpectedEnd};
      }
    }
    base::Error err;
    switch (scanHeaderBlock(err)) {
      case Scan::kError: {
        std::size_t total = totalRead_ + unread;
        failDrop(0);
        return {nullptr, total, err};
      }
      case Scan::kPartial:
        if (totalRead_ + unread > max) {
          std::size_t total = totalRead_ + unread;
          Discard(unread);
          return {nullptr, total, ErrMessageTooLarge};
        }
        return {nullptr, totalRead_, ErrUnexpectedEnd};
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
        // Where the message ends is not known: drop what is buffered.
        std::size_t total = totalRead_ + blockLen_;
        base::Error e = hr.err ? hr.err : ErrBodyIncomplete;
        failDrop(0);
        return {nullptr, total, e};
      }
      bodyLen_ = cl->Val();
    }
    if (totalRead_ + blockLen_ + bodyLen_ > max) {
      std::size_t total = totalRead_ + blockLen_ + bodyLen_;
      failDrop(blockLen_ + bodyLen_);
      return {nullptr, total, ErrMessageTooLarge};
    }
  }

  std::size_t need = blockLen_ + bodyLen_;
  if (unread < need) return {nullptr, totalRead_, ErrUnexpectedEnd};

  auto bytes = std::make_shared_for_overwrite<char[]>(need);
  std::memcpy(bytes.get(), buf_->data() + rpos_, need);
  std::shared_ptr<const void> owner = bytes;
  Parser::Parsed r = p_->parseOwned(std::string_view(bytes.get(), need), owner, true, true);
  consume(need);
  std::size_t total = totalRead_;
  resetMessage();
  if (r.err) return {nullptr, total, r.err};
  return {std::move(r.msg), total, {}};
}

base::Error ParserStream::ParseSIPStream(std::string_view data,
                                         const std::function<void(std::shared_ptr<Message>)>& cb) {
  Write(data);
  while (buf_->size() > rpos_) {
    Next n = ParseNext();
    if (n.err == ErrUnexpectedEnd) return ErrSIPPartialData;
    if (n.err) return n.err;
    if (cb) cb(std::move(n.msg));
  }
  return {};
}

}  // namespace lumek::sip

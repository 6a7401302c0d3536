#pragma once

// ParserStream: SIP messages out of a byte stream (TCP, TLS) whose reads cut messages at any
// place. It keeps the bytes not yet consumed between calls and delivers every complete message
// once its last byte has arrived. A message is parsed only when its header block and body are
// all there, from one copy of its bytes, so folded lines and lines split across reads read as
// in a datagram. Every message needs Content-Length.
//
// A stream parser belongs to one connection and is not safe for concurrent use.
//
// A read loop calls Feed once with the bytes of each read:
//
//   StreamResult r = parser->Feed(data, deliver, [&](const base::Error& err) {
//     log "failed to parse" with err;  // a bad message, skipped: the stream goes on after it
//   });
//   if (r.Status == StreamStatus::FramingLost) { log r.Err; close the connection; }
//   if (r.Status == StreamStatus::Idle) parser->Close();  // an idle connection keeps no buffer
//
// Feed delivers every complete message of the bytes buffered so far, in stream order, before
// it returns, also those that follow a bad message in the same read. A bad message whose end
// is known (its header block is complete and a Content-Length tells where its body ends) is
// skipped and reported to onSkipped; the framing is kept. When the end cannot be known (no
// Content-Length, a bare LF or a CR without LF in the header block, a Content-Length that
// does not read plainly next to a malformed header, or a header block that grows past the
// size limit), the framing is lost: everything buffered is dropped and the caller must close
// the connection (RFC 3261 18.3). A message whose Content-Length takes it past the limit is
// skipped with ErrMessageTooLarge (the rest of its body dropped as it arrives); a transport
// that closes on it does so from onSkipped. The stream then stays lost: every later Feed answers
// FramingLost at once without parsing, until Reset.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lumek/sip/message.h"

namespace lumek::sip {

class Parser;

// The bytes buffered do not form a complete message yet; the transport reads again.
inline const base::Error ErrSIPPartialData = base::Error::New("SIP partial data");

enum class StreamStatus {
  Idle,         // nothing is buffered
  Partial,      // bytes of an incomplete message are buffered; read again
  FramingLost,  // where a message ends is unknown: close the connection
};

// What one Feed did, beyond the messages it delivered.
struct StreamResult {
  StreamStatus Status = StreamStatus::Idle;
  base::Error Err;  // FramingLost: the failure that lost the framing
  int Skipped = 0;  // bad messages skipped with the framing kept
};

using StreamMessageFn = std::function<void(std::shared_ptr<Message>)>;
using StreamSkipFn = std::function<void(const base::Error&)>;

class ParserStream {
 public:
  explicit ParserStream(std::shared_ptr<const Parser> p);
  ~ParserStream();
  ParserStream(const ParserStream&) = delete;
  ParserStream& operator=(const ParserStream&) = delete;

  // Appends data and delivers every message now complete to onMessage, in stream order; a bad
  // message whose end is known goes to onSkipped (may be null) and the stream goes on after
  // it. See the comment at the top of this file.
  StreamResult Feed(std::string_view data, const StreamMessageFn& onMessage,
                    const StreamSkipFn& onSkipped = nullptr);

  // Feed with one error for the whole call: ErrSIPPartialData when bytes of an incomplete
  // message remain buffered, nothing when the buffer is empty, else the first failure: of a
  // skipped message (the messages after it were still delivered), or the one that lost the
  // framing (ErrMessageTooLarge, a message without Content-Length, ...), after which the
  // buffer is emptied and the stream starts afresh with the next call. The buffer never grows
  // past the message limit.
  [[nodiscard]] base::Error ParseSIPStream(std::string_view data,
                                           const std::function<void(std::shared_ptr<Message>)>& cb);

  // Appends bytes to the buffer; returns their count.
  std::size_t Write(std::string_view data);
  // The unread bytes.
  std::string_view Buffer() const;

  struct Next {
    std::shared_ptr<Message> msg;
    std::size_t totalRead = 0;
    base::Error err;  // ErrUnexpectedEnd: more bytes are needed
  };
  // Parses at most one message from the buffer.
  Next ParseNext();
  // Resets the per-message state and drops up to n unread bytes.
  void Discard(std::size_t n);
  // Resets the per-message state and empties the buffer; a lost stream may be fed again.
  void Reset();
  // Resets and returns the buffer to the shared pool (a lost stream stays lost).
  void Close();

 private:
  enum class Scan { kFound, kPartial, kError };
  enum class StepKind { partial, message, skipped, lost };
  struct Step {
    StepKind kind;
    std::shared_ptr<Message> msg;
    std::size_t total = 0;
    base::Error err;
  };
  Step parseStep();
  Scan scanHeaderBlock(base::Error& err);
  void resetMessage();
  void consume(std::size_t n);

  std::shared_ptr<const Parser> p_;
  std::unique_ptr<std::string> buf_;
  std::size_t rpos_ = 0;       // start of the unread bytes in buf_
  std::size_t totalRead_ = 0;  // bytes consumed for the current message (skipped CR LF pairs)
  std::size_t scanPos_ = 0;    // where the search for the end of the header block resumes
  std::size_t blockLen_ = 0;   // length of the header block once found (0: not yet)
  std::size_t bodyLen_ = 0;
  std::size_t skip_ = 0;  // bytes of a failed message still to drop as they arrive
  bool lost_ = false;     // the framing was lost; nothing more is parsed until Reset
  base::Error lostErr_;
};

}  // namespace lumek::sip

#pragma once

// ParserStream: SIP messages out of a byte stream (TCP, TLS) whose reads cut messages at any
// place. It keeps the bytes not yet consumed between calls and delivers every complete message
// once its last byte has arrived. A message is parsed only when its header block and body are
// all there, from one copy of its bytes, so folded lines and lines split across reads read as
// in a datagram. Every message needs Content-Length.
//
// A stream parser belongs to one connection and is not safe for concurrent use.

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

class ParserStream {
 public:
  explicit ParserStream(std::shared_ptr<const Parser> p);
  ~ParserStream();
  ParserStream(const ParserStream&) = delete;
  ParserStream& operator=(const ParserStream&) = delete;

  // Appends data and delivers every message now complete to cb, in stream order. Returns
  // ErrSIPPartialData when bytes of an incomplete message remain buffered, nothing when the
  // buffer is empty, or the failure of a message (ErrMessageTooLarge, a malformed message, ...).
  // After a failure the bytes of the failed message (or, when its end is unknown, all the
  // bytes buffered) are dropped, so the buffer never grows past the message limit; bytes
  // after a failed message stay buffered, and a call with no data goes on with them.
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
  // Resets the per-message state and empties the buffer.
  void Reset();
  // Resets and returns the buffer to the shared pool.
  void Close();

 private:
  enum class Scan { kFound, kPartial, kError };
  Scan scanHeaderBlock(base::Error& err);
  void resetMessage();
  void consume(std::size_t n);
  void failDrop(std::size_t messageBytes);

  std::shared_ptr<const Parser> p_;
  std::unique_ptr<std::string> buf_;
  std::size_t rpos_ = 0;       // start of the unread bytes in buf_
  std::size_t totalRead_ = 0;  // bytes consumed for the current message (skipped CR LF pairs)
  std::size_t scanPos_ = 0;    // where the search for the end of the header block resumes
  std::size_t blockLen_ = 0;   // length of the header block once found (0: not yet)
  std::size_t bodyLen_ = 0;
  std::size_t skip_ = 0;  // bytes of a failed message still to drop as they arrive
};

}  // namespace lumek::sip

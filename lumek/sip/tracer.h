#pragma once

// The message tracer hook through which every SIP message received or sent by any transport
// can be observed, the raw byte dumps for debugging (off unless switched on), and the
// generators of Via branches and tags.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lumek::sip {

class Message;

// Called with outgoing = false for a received message, true for a sent one, the transport name
// and the remote address. It runs on the caller's thread, so it must be quick and safe to call
// from many threads at once.
using MessageTracer = std::function<void(bool outgoing, std::string_view transport,
                                         std::string_view addr, const Message& msg)>;

// Installs the tracer (an empty function removes it). Calls under way finish with the tracer
// they read.
void SetMessageTracer(MessageTracer tracer);

// A new Via branch: the RFC 3261 magic cookie "z9hG4bK", a full stop and n random characters.
std::string GenerateBranchN(std::size_t n);
void generateBranchStringWrite(std::string& out, std::size_t n);
// n random characters of [0-9a-zA-Z].
std::string GenerateTagN(std::size_t n);

// ---- used inside the SIP stack only ----

// Whether a tracer is installed (the callers below skip building their texts when not).
bool tracing();
// Calls the current tracer, when one is installed.
void traceMessage(bool outgoing, std::string_view transport, std::string_view addr,
                  const Message& msg);
// The same for a message sent in wire form: with traced (the message the bytes were made
// from) when given, else with the bytes parsed again (only when a tracer is installed).
void traceWire(std::string_view transport, std::string_view addr, std::string_view bytes,
               const Message* traced);

// Receiver of the raw dumps.
class RawTraceHook {
 public:
  virtual ~RawTraceHook() = default;
  virtual void Read(std::string_view transport, std::string_view laddr, std::string_view raddr,
                    std::string_view bytes) = 0;
  virtual void Write(std::string_view transport, std::string_view laddr, std::string_view raddr,
                     std::string_view bytes) = 0;
};

// Switches the raw dumps on or off (off by default).
void SetDebug(bool on);
bool debugEnabled();
// Installs the receiver of the raw dumps (null: standard error).
void SetRawTraceHook(RawTraceHook* hook);
// Dump one read or write; call only while debugEnabled().
void logSIPRead(std::string_view transport, std::string_view laddr, std::string_view raddr,
                std::string_view bytes);
void logSIPWrite(std::string_view transport, std::string_view laddr, std::string_view raddr,
                 std::string_view bytes);

}  // namespace lumek::sip

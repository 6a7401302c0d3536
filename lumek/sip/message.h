#pragma once

// SIP requests and responses: the common part (headers, version, body, transport, source and
// destination overrides), construction of requests and of responses from requests, deep
// copies, the rules that decide a message's transport, source and destination, and the wire
// text of a whole message.
//
// Messages are owned through shared pointers; nothing locks them. A message handed to another
// task is handed over as a Clone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumek/sip/addr.h"
#include "lumek/sip/header.h"
#include "lumek/sip/headers.h"
#include "lumek/sip/uri.h"

namespace lumek::sip {

class Request;
class Response;

// What requests and responses share.
class MessageData : public HeaderList {
 public:
  std::string SipVersion;  // "SIP/2.0" for built messages

  // The body bytes; empty when there is none.
  std::string_view Body() const { return body_; }
  bool HasBody() const { return hasBody_; }
  // Stores a copy of the body (nullopt: none) and keeps Content-Length equal to its length.
  void SetBody(std::optional<std::string_view> body);

  void SetTransport(std::string tp) { tp_ = std::move(tp); }
  void SetSource(std::string src) { src_ = std::move(src); }
  void SetDestination(std::string dest) { dest_ = std::move(dest); }

  // Used inside the SIP stack only: a body that views bytes kept alive by owner.
  void setBodyShared(std::string_view body, std::shared_ptr<const void> owner);
  // Used inside the SIP stack only: keeps the parsed message's arena alive as long as the
  // message, so the Request-URI and header values may view into its bytes.
  void keepBytes(std::shared_ptr<const void> arena) { bytes_ = std::move(arena); }
  // The Call-ID value itself (shared by copies), or null.
  std::shared_ptr<CallIDHeader> callIDShared() const;

 protected:
  MessageData() = default;
  const std::shared_ptr<const void>& bodyOwner() const { return bodyOwner_; }

  std::string tp_;
  std::string src_;
  std::string dest_;

 private:
  std::shared_ptr<const void> bytes_;
  std::string_view body_;
  std::shared_ptr<const void> bodyOwner_;
  bool hasBody_ = false;
};

class Message : public MessageData {
 public:
  virtual ~Message() = default;

  bool IsRequest() const { return isRequest_; }

  // Transport name, source ("host:port") and destination ("host:port") by the rules of each
  // kind; a set override always wins.
  virtual std::string Transport() const = 0;
  virtual std::string Source() const = 0;
  virtual std::string Destination() const = 0;
  // The remote address to send to.
  virtual Addr remoteAddress() const = 0;

  // The start line.
  virtual void StartLineWrite(std::string& sink) const = 0;
  std::string StartLine() const;
  // The whole message: start line, CR LF, header block, CR LF, body.
  void StringWrite(std::string& sink) const;
  std::string String() const;
  // One-line summary for logs.
  virtual std::string Short() const = 0;
  // A deep copy (see Request::Clone, Response::Clone).
  virtual std::shared_ptr<Message> CloneMessage() const = 0;

 protected:
  explicit Message(bool isRequest) : isRequest_(isRequest) {}

 private:
  const bool isRequest_;
};

class Request final : public Message {
 public:
  Request() : Message(true) {}

  RequestMethod Method;
  Uri Recipient;  // the Request-URI
  Addr Laddr;     // the local address to leave from

  std::string Transport() const override;
  std::string Source() const override;
  std::string Destination() const override;
  Addr remoteAddress() const override { return raddr_; }

  bool IsInvite() const { return Method == INVITE; }
  bool IsAck() const { return Method == ACK; }
  bool IsCancel() const { return Method == CANCEL; }

  void StartLineWrite(std::string& sink) const override;
  // "request method=%s Recipient=%s transport=%s source=%s".
  std::string Short() const override;
  // Deep copy: headers copied in order (immutable values shared), body, and transport, source
  // and destination frozen to what this request computes now; Laddr and the remote address.
  std::shared_ptr<Request> Clone() const;
  // As Clone, but every header value is shared with this request, mutable kinds included: a
  // copy made to be relayed, whose headers are only added, removed or replaced (ReplaceHeader
  // with an edited copy), never edited in place, since an edit would show in both messages.
  std::shared_ptr<Request> CloneShared() const;
  std::shared_ptr<Message> CloneMessage() const override { return Clone(); }

  // ---- used inside the SIP stack only ----
  // The top Via's address with received and rport applied, as "host:port".
  std::string sourceVia() const;
  // Host and port of the top Via with received and rport applied (empty host without Via).
  HostAndPort sourceViaHostPort() const;
  // The resolved remote address, set by the transport layer when it picks a connection.
  void setRemoteAddress(Addr a) { raddr_ = std::move(a); }

 private:
  std::shared_ptr<Request> cloneWith(bool shared) const;

  Addr raddr_;
};

class Response final : public Message {
 public:
  Response() : Message(false) {}

  std::string Reason;
  int StatusCode = 0;

  std::string Transport() const override;
  std::string Source() const override { return src_; }
  std::string Destination() const override;
  Addr remoteAddress() const override;

  bool IsProvisional() const { return StatusCode < 200; }
  bool IsSuccess() const { return StatusCode >= 200 && StatusCode < 300; }
  bool IsRedirection() const { return StatusCode >= 300 && StatusCode < 400; }
  bool IsClientError() const { return StatusCode >= 400 && StatusCode < 500; }
  bool IsServerError() const { return StatusCode >= 500 && StatusCode < 600; }
  bool IsGlobalError() const { return StatusCode >= 600; }
  // The CSeq method is exactly ACK / CANCEL.
  bool IsAck() const;
  bool IsCancel() const;

  void StartLineWrite(std::string& sink) const override;
  // "response status=%d reason=%s transport=%s source=%s".
  std::string Short() const override;
  std::shared_ptr<Response> Clone() const;
  // As Clone, with every header value shared (see Request::CloneShared).
  std::shared_ptr<Response> CloneShared() const;
  std::shared_ptr<Message> CloneMessage() const override { return Clone(); }

 private:
  std::shared_ptr<Response> cloneWith(bool shared) const;
};

// A new request: SIP/2.0, the method, a copy of the URI, no headers (room for 10), no body.
std::shared_ptr<Request> NewRequest(RequestMethod method, const Uri& recipient);
// A new response with SIP/2.0, the status and reason, no headers (room for 10), no body.
std::shared_ptr<Response> NewResponse(int statusCode, std::string reason);
// The response to req: Record-Route, Via, From, To, Call-ID and CSeq of the request (the top
// Via's bare rport filled in with the source), a To tag for all but 100 (which copies
// Timestamp instead), then Content-Length of the body. Transport and destination follow the
// request.
std::shared_ptr<Response> NewResponseFromRequest(const Request& req, int statusCode,
                                                 std::string reason,
                                                 std::optional<std::string_view> body);

// The request of a message, or null when it is a response (and the reverse).
std::shared_ptr<Request> AsRequest(const std::shared_ptr<Message>& m);
std::shared_ptr<Response> AsResponse(const std::shared_ptr<Message>& m);

// ---- used inside the SIP stack only ----

// The ACK of an INVITE client transaction for a non-2xx final response.
std::shared_ptr<Request> newAckRequestNon2xx(const Request& invite, const Response& res,
                                             std::optional<std::string_view> body);

// The Short text of a message; "Unknown message type" for none.
std::string messageShortString(const Message* m);

}  // namespace lumek::sip

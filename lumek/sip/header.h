#pragma once

// Header values. Thirteen kinds that the stack reads and writes itself have a typed value; every
// other header is a GenericHeader (name and raw value). A message holds its headers through
// shared pointers: the header list and the typed shortcuts point to the same value, so editing
// a Via parameter or a To tag changes what the message writes.
//
// A parsed message places its header values in one arena together with a copy of its bytes;
// texts and parameter lists view into those bytes. A HeaderPtr of such a value shares the
// arena, so a header taken from a message (GetHeaders) keeps it alive; a copy (HeaderClone,
// Clone, copying a Uri or a HeaderParams) owns its texts.
//
// Call-ID, Content-Type, Max-Forwards and Content-Length values (and generic headers) are
// immutable: a clone of a message shares them with the original, and a change replaces the
// header (ReplaceHeader) instead of editing a shared object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lumek/sip/params.h"
#include "lumek/sip/uri.h"

namespace lumek::sip {

// A SIP method name, compared exactly.
using RequestMethod = std::string;

inline const RequestMethod INVITE{"INVITE"};
inline const RequestMethod ACK{"ACK"};
inline const RequestMethod CANCEL{"CANCEL"};
inline const RequestMethod BYE{"BYE"};
inline const RequestMethod REGISTER{"REGISTER"};
inline const RequestMethod OPTIONS{"OPTIONS"};
inline const RequestMethod SUBSCRIBE{"SUBSCRIBE"};
inline const RequestMethod NOTIFY{"NOTIFY"};
inline const RequestMethod REFER{"REFER"};
inline const RequestMethod INFO{"INFO"};
inline const RequestMethod MESSAGE{"MESSAGE"};
inline const RequestMethod PRACK{"PRACK"};
inline const RequestMethod UPDATE{"UPDATE"};
inline const RequestMethod PUBLISH{"PUBLISH"};

// The kind of a header value; generic for every header without a typed value.
enum class HeaderKind : uint8_t {
  Generic,
  Via,
  From,
  To,
  CallID,
  Contact,
  CSeq,
  ContentLength,
  ContentType,
  Route,
  RecordRoute,
  MaxForwards,
  ReferTo,
  ReferredBy,
};

class Header;
using HeaderPtr = std::shared_ptr<Header>;

class Header {
 public:
  virtual ~Header() = default;
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // The header name: the canonical one of a typed kind, a generic header's name as given.
  virtual std::string_view Name() const = 0;
  // Name, ": " and the value text.
  std::string String() const;
  void StringWrite(std::string& sink) const;
  // The value text alone.
  std::string Value() const;
  virtual void valueStringWrite(std::string& sink) const = 0;

  HeaderKind kind() const { return kind_; }
  // Immutable values are shared by copies instead of copied.
  bool immutable() const {
    return kind_ == HeaderKind::Generic || kind_ == HeaderKind::CallID ||
           kind_ == HeaderKind::ContentType || kind_ == HeaderKind::MaxForwards ||
           kind_ == HeaderKind::ContentLength;
  }

 protected:
  explicit Header(HeaderKind k) : kind_(k) {}
  // A deep copy of a mutable kind.
  virtual HeaderPtr cloneValue() const = 0;
  friend HeaderPtr HeaderClone(const HeaderPtr& h);

 private:
  HeaderKind kind_;
};

// A copy of h for another message: immutable values are shared, the others deep-copied.
HeaderPtr HeaderClone(const HeaderPtr& h);
inline HeaderPtr headerClone(const HeaderPtr& h) { return HeaderClone(h); }

// Marks a constructor whose texts view into bytes that outlive the value (used inside the SIP
// stack only: the parser's arena).
struct BorrowText {};

// A header without a typed value.
class GenericHeader final : public Header {
 public:
  // Owns copies of both texts.
  GenericHeader(std::string_view name, std::string_view value);
  GenericHeader(std::string_view name, std::string_view value, BorrowText)
      : Header(HeaderKind::Generic), name_(name), contents_(value) {}

  std::string_view Name() const override { return name_; }
  std::string_view HeaderName() const { return name_; }
  std::string_view Contents() const { return contents_; }
  void valueStringWrite(std::string& sink) const override { sink.append(contents_); }

 protected:
  HeaderPtr cloneValue() const override;

 private:
  std::string own_;
  std::string_view name_;
  std::string_view contents_;
};

// A generic header holding name and value exactly as given.
HeaderPtr NewHeader(std::string_view name, std::string_view value);

// The fields shared by To, From, Contact and Referred-By.
struct NameAddrFields {
  std::string DisplayName;  // without quotes; empty when none
  Uri Address;
  HeaderParams Params;  // the parameters after the closing ">"
  void writeNameAddr(std::string& sink) const;
};

struct FromHeader;

struct ToHeader final : Header, NameAddrFields {
  ToHeader() : Header(HeaderKind::To) {}
  std::string_view Name() const override { return "To"; }
  void valueStringWrite(std::string& sink) const override { writeNameAddr(sink); }
  std::shared_ptr<ToHeader> Clone() const;
  std::shared_ptr<FromHeader> AsFrom() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct FromHeader final : Header, NameAddrFields {
  FromHeader() : Header(HeaderKind::From) {}
  std::string_view Name() const override { return "From"; }
  void valueStringWrite(std::string& sink) const override { writeNameAddr(sink); }
  std::shared_ptr<FromHeader> Clone() const;
  std::shared_ptr<ToHeader> AsTo() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct ContactHeader final : Header, NameAddrFields {
  ContactHeader() : Header(HeaderKind::Contact) {}
  std::string_view Name() const override { return "Contact"; }
  // "*" alone for the wildcard.
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<ContactHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct ReferredByHeader final : Header, NameAddrFields {
  ReferredByHeader() : Header(HeaderKind::ReferredBy) {}
  std::string_view Name() const override { return "Referred-By"; }
  void valueStringWrite(std::string& sink) const override { writeNameAddr(sink); }
  std::shared_ptr<ReferredByHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct ViaHeader final : Header {
  ViaHeader() : Header(HeaderKind::Via) {}
  std::string ProtocolName;     // "SIP"
  std::string ProtocolVersion;  // "2.0"
  std::string Transport;        // as written: UDP, TCP, TLS, WS, WSS
  std::string Host;             // an IPv6 literal without brackets
  int Port = 0;                 // 0 or less: none
  HeaderParams Params;          // branch, rport, received, ...

  std::string_view Name() const override { return "Via"; }
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<ViaHeader> Clone() const;
  // Host and, when Port is above 0, ":" and the port (no brackets).
  std::string SentBy() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

// Route, Record-Route and Refer-To keep only the URI.
struct RouteHeader final : Header {
  RouteHeader() : Header(HeaderKind::Route) {}
  Uri Address;
  std::string_view Name() const override { return "Route"; }
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<RouteHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct RecordRouteHeader final : Header {
  RecordRouteHeader() : Header(HeaderKind::RecordRoute) {}
  Uri Address;
  std::string_view Name() const override { return "Record-Route"; }
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<RecordRouteHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct ReferToHeader final : Header {
  ReferToHeader() : Header(HeaderKind::ReferTo) {}
  Uri Address;
  std::string_view Name() const override { return "Refer-To"; }
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<ReferToHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

struct CSeqHeader final : Header {
  CSeqHeader() : Header(HeaderKind::CSeq) {}
  CSeqHeader(uint32_t seq, RequestMethod method)
      : Header(HeaderKind::CSeq), SeqNo(seq), MethodName(std::move(method)) {}
  uint32_t SeqNo = 0;
  RequestMethod MethodName;
  std::string_view Name() const override { return "CSeq"; }
  void valueStringWrite(std::string& sink) const override;
  std::shared_ptr<CSeqHeader> Clone() const;

 protected:
  HeaderPtr cloneValue() const override { return Clone(); }
};

class CallIDHeader final : public Header {
 public:
  explicit CallIDHeader(std::string_view id) : Header(HeaderKind::CallID) { setText(id, false); }
  std::string_view Name() const override { return "Call-ID"; }
  std::string_view Text() const { return id_; }
  void valueStringWrite(std::string& sink) const override { sink.append(id_); }

  // ---- used inside the SIP stack only (the value parser) ----
  CallIDHeader() : Header(HeaderKind::CallID) {}
  void setText(std::string_view id, bool borrow) {
    if (borrow) {
      id_ = id;
    } else {
      own_.assign(id);
      id_ = own_;
    }
  }

 protected:
  HeaderPtr cloneValue() const override;

 private:
  std::string own_;
  std::string_view id_;
};

class ContentTypeHeader final : public Header {
 public:
  explicit ContentTypeHeader(std::string_view t) : Header(HeaderKind::ContentType) {
    setText(t, false);
  }
  std::string_view Name() const override { return "Content-Type"; }
  std::string_view Text() const { return text_; }
  void valueStringWrite(std::string& sink) const override { sink.append(text_); }

  // ---- used inside the SIP stack only (the value parser) ----
  ContentTypeHeader() : Header(HeaderKind::ContentType) {}
  void setText(std::string_view t, bool borrow) {
    if (borrow) {
      text_ = t;
    } else {
      own_.assign(t);
      text_ = own_;
    }
  }

 protected:
  HeaderPtr cloneValue() const override;

 private:
  std::string own_;
  std::string_view text_;
};

class MaxForwardsHeader final : public Header {
 public:
  explicit MaxForwardsHeader(uint32_t n) : Header(HeaderKind::MaxForwards), n_(n) {}
  MaxForwardsHeader() : Header(HeaderKind::MaxForwards) {}  // used by the value parser
  std::string_view Name() const override { return "Max-Forwards"; }
  uint32_t Val() const { return n_; }
  // A new value one lower (the value itself never changes; put the new one in its place).
  std::shared_ptr<MaxForwardsHeader> Dec() const {
    return std::make_shared<MaxForwardsHeader>(n_ - 1);
  }
  void valueStringWrite(std::string& sink) const override;
  void setVal(uint32_t n) { n_ = n; }  // used by the value parser

 protected:
  HeaderPtr cloneValue() const override;

 private:
  uint32_t n_ = 0;
};

class ContentLengthHeader final : public Header {
 public:
  explicit ContentLengthHeader(uint32_t n) : Header(HeaderKind::ContentLength), n_(n) {}
  ContentLengthHeader() : Header(HeaderKind::ContentLength) {}  // used by the value parser
  std::string_view Name() const override { return "Content-Length"; }
  uint32_t Val() const { return n_; }
  void valueStringWrite(std::string& sink) const override;
  void setVal(uint32_t n) { n_ = n; }  // used by the value parser

 protected:
  HeaderPtr cloneValue() const override;

 private:
  uint32_t n_ = 0;
};

// ---- used inside the SIP stack only ----

// The arena of one parsed message: a copy of its bytes and its header values, allocated by
// bumping a pointer through one block (more when a message needs them) and freed at once
// when the last HeaderPtr into it and the message let it go. Values are destroyed with the
// arena, in reverse order of making; removing a header from its list does not destroy it.
//
// The first block is sized by the caller (the parser sizes it from the message's length):
// a relayed call keeps several parsed messages until its transactions' last timers, so a
// fixed block of a few KiB per message was most of what a call kept.
class HeaderArena {
 public:
  // firstBlock: the bytes the first block holds (0: the first allocation makes it).
  explicit HeaderArena(std::size_t firstBlock = 0);
  ~HeaderArena();
  HeaderArena(const HeaderArena&) = delete;
  HeaderArena& operator=(const HeaderArena&) = delete;

  // n bytes aligned for any header value.
  void* allocate(std::size_t n);
  // A copy of s that lives as long as the arena.
  std::string_view copy(std::string_view s);
  // A new T; destroyed with the arena unless nothing of it needs destroying (dtor false:
  // the caller knows that the value owns no memory, as a value whose texts are borrowed).
  template <class T, class... A>
  T* make(bool dtor, A&&... args) {
    T* t = new (allocate(sizeof(T))) T(std::forward<A>(args)...);
    if (dtor && !std::is_trivially_destructible_v<T>) {
      addDtor(t, [](void* p) { static_cast<T*>(p)->~T(); });
    }
    return t;
  }
  // The blocks allocated so far, and the bytes handed out of them (padding included).
  std::size_t blocks() const { return nblocks_; }
  std::size_t used() const { return used_; }

 private:
  struct DtorNode {
    void (*fn)(void*);
    void* obj;
    DtorNode* next;
  };
  struct Block {
    Block* next;
  };
  void addDtor(void* obj, void (*fn)(void*));
  void grow(std::size_t n, std::size_t atLeast);

  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t used_ = 0;
  std::size_t nblocks_ = 0;
  DtorNode* dtors_ = nullptr;
  Block* blocks_ = nullptr;
};

}  // namespace lumek::sip

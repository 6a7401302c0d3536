#pragma once

// The header list of a SIP message with typed shortcuts for the kinds the stack reads often:
// the top Via, From, To, Call-ID, CSeq, Contact, Max-Forwards, Content-Length, Content-Type,
// the first Route and the first Record-Route. When a shortcut is empty but the list holds the
// header as generic text, the accessor parses it on first use and keeps the result.
//
// Changing a list is not synchronised: one task at a time changes a message. Reading (the
// accessors, lookups and writers) is safe from several threads at once, lazy parsing included
// (of typed values and of parameter lists).

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "lumek/sip/header.h"

namespace lumek::sip {

class Message;

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Appends h at the end.
  void AppendHeader(HeaderPtr h);
  // Inserts h after the last header named exactly name (appends when there is none).
  void AppendHeaderAfter(HeaderPtr h, std::string_view name);
  // Puts the headers, in their order, in front of all others.
  void PrependHeader(HeaderPtr h);
  void PrependHeader(std::vector<HeaderPtr> hs);
  // Replaces the first header named exactly as h; nothing when there is none.
  void ReplaceHeader(HeaderPtr h);
  // Puts h in place of the header at position i of Headers(), which must be of h's kind and
  // name (an edited copy of it); a typed shortcut that pointed at the old value points at h.
  void ReplaceHeaderAt(std::size_t i, HeaderPtr h);
  // Removes the first header named exactly name; true when one was removed.
  bool RemoveHeader(std::string_view name);
  // Removes every header whose name equals name ignoring ASCII case, in one pass; the number
  // removed. The list and the typed shortcuts end as after RemoveHeader(h->Name()) for each h
  // of GetHeaders(name) in turn: a kind of which a typed value went has no shortcut.
  std::size_t RemoveHeadersFolded(std::string_view name);

  // The list itself, in wire order.
  const std::vector<HeaderPtr>& Headers() const { return headerOrder_; }
  // The headers whose name equals name ignoring ASCII case, in wire order.
  std::vector<HeaderPtr> GetHeaders(std::string_view name) const;
  // The first such header, or null.
  HeaderPtr GetHeader(std::string_view name) const;
  // A copy of every header (immutable values shared), in order.
  std::vector<HeaderPtr> CloneHeaders() const;

  // The header block: every header line followed by CR LF (a single CR LF when empty).
  std::string String() const;
  void StringWrite(std::string& sink) const;

  // Typed accessors: the value, or null.
  //
  // The pointer is valid only until the message's header list changes: AppendHeader,
  // AppendHeaderAfter, PrependHeader, ReplaceHeader, RemoveHeader, and SetBody (which may
  // replace Content-Length) may each end it, and the message's end always does. Do not keep
  // one across such a call or beyond the message: hold a HeaderPtr (GetHeader, which keeps
  // the value and, for a parsed message, its arena alive) or a copy (Clone) instead. After a
  // change, ask the accessor again. A value of a parsed message lives in the message's arena,
  // so a stale pointer into it may still read the old value instead of failing: the sanitizer
  // builds do not catch that use for parsed messages, only for built ones.
  ViaHeader* Via() { return const_cast<ViaHeader*>(std::as_const(*this).Via()); }
  const ViaHeader* Via() const;
  FromHeader* From() { return const_cast<FromHeader*>(std::as_const(*this).From()); }
  const FromHeader* From() const;
  ToHeader* To() { return const_cast<ToHeader*>(std::as_const(*this).To()); }
  const ToHeader* To() const;
  const CallIDHeader* CallID() const;
  CSeqHeader* CSeq() { return const_cast<CSeqHeader*>(std::as_const(*this).CSeq()); }
  const CSeqHeader* CSeq() const;
  const ContentLengthHeader* ContentLength() const;
  const ContentTypeHeader* ContentType() const;
  ContactHeader* Contact() { return const_cast<ContactHeader*>(std::as_const(*this).Contact()); }
  const ContactHeader* Contact() const;
  const MaxForwardsHeader* MaxForwards() const;
  RouteHeader* Route() { return const_cast<RouteHeader*>(std::as_const(*this).Route()); }
  const RouteHeader* Route() const;
  RecordRouteHeader* RecordRoute() {
    return const_cast<RecordRouteHeader*>(std::as_const(*this).RecordRoute());
  }
  const RecordRouteHeader* RecordRoute() const;
  // Parsed anew from the first such header on every call.
  std::shared_ptr<ReferToHeader> ReferTo() const;
  std::shared_ptr<ReferredByHeader> ReferredBy() const;

  // Write compact header names.
  bool CompactHeaders = false;

  // Used inside the SIP stack only: room for n headers.
  void reserveHeaders(std::size_t n) { headerOrder_.reserve(n); }

 protected:
  // The Call-ID value object itself (lazy parse included), or null.
  std::shared_ptr<CallIDHeader> callIDOwner() const;

 private:
  // A shortcut points at a value of the list (which owns it), or owns a value that is not in
  // the list: one parsed lazily, or one a ReplaceHeader took out of the list.
  template <class T>
  struct Slot {
    std::shared_ptr<T> own;
    std::atomic<T*> ptr{nullptr};
    void point(T* v) {
      ptr.store(v, std::memory_order_release);
      own.reset();
    }
    void set(std::shared_ptr<T> v) {
      ptr.store(v.get(), std::memory_order_release);
      own = std::move(v);
    }
    void reset() {
      ptr.store(nullptr, std::memory_order_release);
      own.reset();
    }
    // Keeps h alive when the shortcut points at it and the list lets it go.
    void adopt(const HeaderPtr& h) {
      if (!own && ptr.load(std::memory_order_relaxed) == h.get()) {
        own = std::static_pointer_cast<T>(h);
      }
    }
    bool empty() const { return ptr.load(std::memory_order_relaxed) == nullptr; }
    // Points at v instead of old when it pointed at old.
    void repoint(const Header* old, const HeaderPtr& v) {
      if (static_cast<const Header*>(ptr.load(std::memory_order_relaxed)) == old) {
        point(static_cast<T*>(v.get()));
      }
    }
  };

  template <class T, class Parse>
  const T* lazy(Slot<T>& s, Parse parse, std::initializer_list<std::string_view> names) const;
  void setShortcut(const HeaderPtr& h, bool append);
  void clearShortcut(HeaderKind k);
  void repointShortcut(const Header* old, const HeaderPtr& h);
  void adoptShortcut(const HeaderPtr& h);

  std::vector<HeaderPtr> headerOrder_;
  mutable Slot<ViaHeader> via_;
  mutable Slot<FromHeader> from_;
  mutable Slot<ToHeader> to_;
  mutable Slot<CallIDHeader> callid_;
  mutable Slot<ContactHeader> contact_;
  mutable Slot<CSeqHeader> cseq_;
  mutable Slot<ContentLengthHeader> contentLength_;
  mutable Slot<ContentTypeHeader> contentType_;
  mutable Slot<RouteHeader> route_;
  mutable Slot<RecordRouteHeader> recordRoute_;
  mutable Slot<MaxForwardsHeader> maxForwards_;
  mutable base::Mutex lazyMu_;
};

// Appends to `to` a copy of every header of `from` named name (ignoring case), in order.
void CopyHeaders(std::string_view name, const Message& from, Message& to);

}  // namespace lumek::sip

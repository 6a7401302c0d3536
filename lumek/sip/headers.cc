/*
 * Keeps a message's headers in one ordered vector and, beside it, a slot for each kind that is
 * read often, so a typed read seldom has to search. A slot holds a raw pointer that would dangle
 * once the vector drops the header, so the methods that change the vector also update the slots in
 * the same call, through setShortcut, adoptShortcut, repointShortcut or clearShortcut. When a slot
 * is empty, lazy searches the vector, parses the value under lazyMu_ and stores the result in the
 * slot, not in the vector. Writing and cloning therefore work from the vector alone.
 */
#include "lumek/sip/headers.h"

#include "base/assert.h"
#include "lumek/sip/debug_log.h"
#include "lumek/sip/message.h"
#include "lumek/sip/text.h"
#include "lumek/sip/value_parsers.h"

namespace lumek::sip {

namespace {

// Turns a comma-separated list into a failure where a single value is wanted; the parser itself
// returns no error for it, just a position.
const base::Error kErrComma = base::Error::New("comma detected");

// Switching on the length first leaves at most three comparisons per name. The match is exact,
// case included: "Via" gives "v", while "via" comes back unchanged, as does a name without a short
// form. An unchanged result views the caller's text and lives no longer than that.
std::string_view compactName(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (name == "To") return "t";
      break;
    case 3:
      if (name == "Via") return "v";
      break;
    case 4:
      if (name == "From") return "f";
      break;
    case 5:
      if (name == "Event") return "o";
      break;
    case 7:
      if (name == "Call-ID") return "i";
      if (name == "Contact") return "m";
      if (name == "Subject") return "s";
      break;
    case 8:
      if (name == "Refer-To") return "r";
      break;
    case 9:
      if (name == "Supported") return "k";
      break;
    case 11:
      if (name == "Referred-By") return "b";
      break;
    case 12:
      if (name == "Allow-Events") return "u";
      if (name == "Content-Type") return "c";
      break;
    case 14:
      if (name == "Accept-Contact") return "a";
      if (name == "Content-Length") return "l";
      break;
    case 16:
      if (name == "Content-Encoding") return "e";
      break;
  }
  return name;
}

// Gives the value as text without a copy for a generic header; a typed one is written out into
// scratch. The view is good only while both h and scratch live and scratch is not changed.
std::string_view valueView(const Header& h, std::string& scratch) {
  if (h.kind() == HeaderKind::Generic) return static_cast<const GenericHeader&>(h).Contents();
  scratch.clear();
  h.valueStringWrite(scratch);
  return scratch;
}

}  // namespace

template <class T>
using LazyParser = base::Error (*)(std::string_view, T&, std::size_t&, bool);

// Finds the first header matching one of the lower-case names (in the order of the names) and
// parses its value; a failure (a comma-separated list included) is logged at debug level and
// gives null, without trying the other names.
template <class T>
std::shared_ptr<T> parseHeaderLazy(const HeaderList& hs, LazyParser<T> parse,
                                   std::initializer_list<std::string_view> names) {
  // The names form the outer loop, so a full name anywhere in the list wins over a compact one
  // before it: with "v: A" followed by "Via: B", the names {"via", "v"} pick B.
  for (std::string_view name : names) {
    for (const auto& h : hs.Headers()) {
      if (!asciiEqualFold(h->Name(), name)) continue;
      std::string scratch;
      auto v = std::make_shared<T>();
      // npos means that no comma was reported; 0 would not do, since it could be a position.
      std::size_t comma = std::string_view::npos;
      // scratch ends with this iteration, so a parser used here must leave nothing in v that views
      // it.
      base::Error err = parse(valueView(*h, scratch), *v, comma, false);
      if (!err && comma != std::string_view::npos) err = kErrComma;
      if (err) {
        logLazyParseFailure(h->Name(), err);
        return nullptr;
      }
      return v;
    }
  }
  return nullptr;
}

// Double-checked lookup: a filled slot is returned without the lock. The acquire load pairs with
// the release store in Slot::set, so a thread that sees the pointer also sees the fully parsed
// value behind it.
template <class T, class Parse>
const T* HeaderList::lazy(Slot<T>& s, Parse parse,
                       std::initializer_list<std::string_view> names) const {
  if (T* p = s.ptr.load(std::memory_order_acquire)) return p;
  base::MutexLock lock(lazyMu_);
  // Another thread may have filled the slot while this one waited for the lock; parsing again
  // would replace, and so free, a value already handed out.
  if (T* p = s.ptr.load(std::memory_order_acquire)) return p;
  std::shared_ptr<T> v = parseHeaderLazy<T>(*this, parse, names);
  // A failure is not remembered: the slot stays empty, and the next call searches, parses and logs
  // again.
  if (!v) return nullptr;
  s.set(std::move(v));
  // Relaxed is enough, as this thread has just stored the pointer itself.
  return s.ptr.load(std::memory_order_relaxed);
}

// The one-letter names in these accessors are the ones compactName writes, so headers written in
// compact form and read back as generic text are still found.
const ViaHeader* HeaderList::Via() const { return lazy(via_, &parseViaHeader, {"via", "v"}); }
const FromHeader* HeaderList::From() const { return lazy(from_, &parseFromHeader, {"from", "f"}); }
const ToHeader* HeaderList::To() const { return lazy(to_, &parseToHeader, {"to", "t"}); }
const CallIDHeader* HeaderList::CallID() const {
  return lazy(callid_, &parseCallIdHeader, {"call-id", "i"});
}
const CSeqHeader* HeaderList::CSeq() const { return lazy(cseq_, &parseCSeqHeader, {"cseq"}); }
const ContentLengthHeader* HeaderList::ContentLength() const {
  return lazy(contentLength_, &parseContentLengthHeader, {"content-length", "l"});
}
const ContentTypeHeader* HeaderList::ContentType() const {
  return lazy(contentType_, &parseContentTypeHeader, {"content-type", "c"});
}
const ContactHeader* HeaderList::Contact() const {
  return lazy(contact_, &parseContactHeader, {"contact", "m"});
}
const MaxForwardsHeader* HeaderList::MaxForwards() const {
  return lazy(maxForwards_, &parseMaxForwardsHeader, {"max-forwards"});
}
const RouteHeader* HeaderList::Route() const { return lazy(route_, &parseRouteHeader, {"route"}); }
const RecordRouteHeader* HeaderList::RecordRoute() const {
  return lazy(recordRoute_, &parseRecordRouteHeader, {"record-route"});
}
std::shared_ptr<CallIDHeader> HeaderList::callIDOwner() const {
  // CallID() takes lazyMu_ itself, so it has to run before the lock below is taken.
  const CallIDHeader* p = CallID();
  if (!p) return nullptr;
  {
    // Slot::set publishes ptr before it fills own, so another thread can get the pointer while own
    // is still being assigned. Reading own under the lock waits for that to finish.
    base::MutexLock lock(lazyMu_);
    if (callid_.own) return callid_.own;
  }
  // With no owned value the slot points into the list, so the entry with the same address supplies
  // the shared ownership.
  for (const auto& h : headerOrder_) {
    if (h.get() == p) return std::static_pointer_cast<CallIDHeader>(h);
  }
  return nullptr;
}

// Uses no slot and no lock. The caller owns the fresh object, so later changes to the list do not
// end it. A header already stored as typed is written to text and parsed again.
std::shared_ptr<ReferToHeader> HeaderList::ReferTo() const {
  return parseHeaderLazy<ReferToHeader>(*this, &parseReferToHeader, {"refer-to"});
}
std::shared_ptr<ReferredByHeader> HeaderList::ReferredBy() const {
  return parseHeaderLazy<ReferredByHeader>(*this, &parseReferredByHeader, {"referred-by"});
}

// Points the slot at h without owning it, so h must be in the list or about to enter it. With
// append set, Via, Route and Record-Route leave a filled slot alone: after appending Via A and
// then Via B, via_ still points at A. The other kinds follow the latest: after Contact A and then
// Contact B, contact_ points at B.
void HeaderList::setShortcut(const HeaderPtr& h, bool append) {
  switch (h->kind()) {
    case HeaderKind::Via:
      if (!append || via_.empty()) via_.point(static_cast<ViaHeader*>(h.get()));
      break;
    case HeaderKind::Route:
      if (!append || route_.empty()) route_.point(static_cast<RouteHeader*>(h.get()));
      break;
    case HeaderKind::RecordRoute:
      if (!append || recordRoute_.empty()) {
        recordRoute_.point(static_cast<RecordRouteHeader*>(h.get()));
      }
      break;
    case HeaderKind::From:
      from_.point(static_cast<FromHeader*>(h.get()));
      break;
    case HeaderKind::To:
      to_.point(static_cast<ToHeader*>(h.get()));
      break;
    case HeaderKind::CallID:
      callid_.point(static_cast<CallIDHeader*>(h.get()));
      break;
    case HeaderKind::Contact:
      contact_.point(static_cast<ContactHeader*>(h.get()));
      break;
    case HeaderKind::CSeq:
      cseq_.point(static_cast<CSeqHeader*>(h.get()));
      break;
    case HeaderKind::ContentLength:
      contentLength_.point(static_cast<ContentLengthHeader*>(h.get()));
      break;
    case HeaderKind::ContentType:
      contentType_.point(static_cast<ContentTypeHeader*>(h.get()));
      break;
    case HeaderKind::MaxForwards:
      maxForwards_.point(static_cast<MaxForwardsHeader*>(h.get()));
      break;
    // These kinds have no slot. A kind that gains one needs a case in all four of these switches,
    // or its slot could go on pointing at a header the list has dropped.
    case HeaderKind::Generic:
    case HeaderKind::ReferTo:
    case HeaderKind::ReferredBy:
      break;
  }
}

// Lets the slot share ownership of h if it points at h, so the value outlives its place in the
// list. It must run while the list still holds h.
void HeaderList::adoptShortcut(const HeaderPtr& h) {
  switch (h->kind()) {
    case HeaderKind::Via:
      via_.adopt(h);
      break;
    case HeaderKind::Route:
      route_.adopt(h);
      break;
    case HeaderKind::RecordRoute:
      recordRoute_.adopt(h);
      break;
    case HeaderKind::From:
      from_.adopt(h);
      break;
    case HeaderKind::To:
      to_.adopt(h);
      break;
    case HeaderKind::CallID:
      callid_.adopt(h);
      break;
    case HeaderKind::Contact:
      contact_.adopt(h);
      break;
    case HeaderKind::CSeq:
      cseq_.adopt(h);
      break;
    case HeaderKind::ContentLength:
      contentLength_.adopt(h);
      break;
    case HeaderKind::ContentType:
      contentType_.adopt(h);
      break;
    case HeaderKind::MaxForwards:
      maxForwards_.adopt(h);
      break;
    case HeaderKind::Generic:
    case HeaderKind::ReferTo:
    case HeaderKind::ReferredBy:
      break;
  }
}

// Empties the slot whichever header of the kind it pointed at, and lets go of a value it owned;
// the next accessor call searches the list again.
void HeaderList::clearShortcut(HeaderKind k) {
  switch (k) {
    case HeaderKind::Via:
      via_.reset();
      break;
    case HeaderKind::Route:
      route_.reset();
      break;
    case HeaderKind::RecordRoute:
      recordRoute_.reset();
      break;
    case HeaderKind::From:
      from_.reset();
      break;
    case HeaderKind::To:
      to_.reset();
      break;
    case HeaderKind::CallID:
      callid_.reset();
      break;
    case HeaderKind::Contact:
      contact_.reset();
      break;
    case HeaderKind::CSeq:
      cseq_.reset();
      break;
    case HeaderKind::ContentLength:
      contentLength_.reset();
      break;
    case HeaderKind::ContentType:
      contentType_.reset();
      break;
    case HeaderKind::MaxForwards:
      maxForwards_.reset();
      break;
    case HeaderKind::Generic:
    case HeaderKind::ReferTo:
    case HeaderKind::ReferredBy:
      break;
  }
}

void HeaderList::AppendHeader(HeaderPtr h) {
  if (!h) return;
  // This comes before the move, which leaves h null. The slot's pointer survives growth of the
  // vector, since only the shared pointers move, not the headers.
  setShortcut(h, true);
  headerOrder_.push_back(std::move(h));
}

void HeaderList::AppendHeaderAfter(HeaderPtr h, std::string_view name) {
  if (!h) return;
  std::size_t found = headerOrder_.size();
  for (std::size_t i = headerOrder_.size(); i-- > 0;) {
    if (headerOrder_[i]->Name() == name) {
      found = i;
      break;
    }
  }
  // Covers both a match in last place and no match at all. With three headers, a match at 2 gives
  // 3 >= 3, and no match leaves found at 3, giving 4 >= 3; either way h goes to the end.
  if (found + 1 >= headerOrder_.size()) {
    AppendHeader(std::move(h));
    return;
  }
  setShortcut(h, false);
  headerOrder_.insert(headerOrder_.begin() + std::ptrdiff_t(found + 1), std::move(h));
}

void HeaderList::PrependHeader(HeaderPtr h) {
  if (!h) return;
  setShortcut(h, false);
  headerOrder_.insert(headerOrder_.begin(), std::move(h));
}

void HeaderList::PrependHeader(std::vector<HeaderPtr> hs) {
  // setShortcut dereferences its header, so nulls have to go first.
  std::erase(hs, nullptr);
  for (const auto& h : hs) setShortcut(h, false);
  headerOrder_.insert(headerOrder_.begin(), std::make_move_iterator(hs.begin()),
                      std::make_move_iterator(hs.end()));
}

// Names are compared with case. When none matches, h is dropped and the slots stay as they were.
void HeaderList::ReplaceHeader(HeaderPtr h) {
  if (!h) return;
  for (auto& cur : headerOrder_) {
    if (cur->Name() == h->Name()) {
      adoptShortcut(cur);  // a generic value in its place leaves the shortcut at the old one
      setShortcut(h, false);
      cur = std::move(h);
      return;
    }
  }
}

// Unlike setShortcut, this moves the slot only if it pointed at old, so editing the second Via
// leaves via_ at the first.
void HeaderList::repointShortcut(const Header* old, const HeaderPtr& h) {
  switch (h->kind()) {
    case HeaderKind::Via:
      via_.repoint(old, h);
      break;
    case HeaderKind::Route:
      route_.repoint(old, h);
      break;
    case HeaderKind::RecordRoute:
      recordRoute_.repoint(old, h);
      break;
    case HeaderKind::From:
      from_.repoint(old, h);
      break;
    case HeaderKind::To:
      to_.repoint(old, h);
      break;
    case HeaderKind::CallID:
      callid_.repoint(old, h);
      break;
    case HeaderKind::Contact:
      contact_.repoint(old, h);
      break;
    case HeaderKind::CSeq:
      cseq_.repoint(old, h);
      break;
    case HeaderKind::ContentLength:
      contentLength_.repoint(old, h);
      break;
    case HeaderKind::ContentType:
      contentType_.repoint(old, h);
      break;
    case HeaderKind::MaxForwards:
      maxForwards_.repoint(old, h);
      break;
    case HeaderKind::Generic:
    case HeaderKind::ReferTo:
    case HeaderKind::ReferredBy:
      break;
  }
}

void HeaderList::ReplaceHeaderAt(std::size_t i, HeaderPtr h) {
  // A null header or a position past the end is ignored without a report.
  if (!h || i >= headerOrder_.size()) return;
  HeaderPtr& cur = headerOrder_[i];
  ZUV_ASSERT(cur->kind() == h->kind() && cur->Name() == h->Name());
  // This has to precede the assignment: afterwards cur.get() would be the new header, and a slot
  // still at the old one would not be recognised.
  repointShortcut(cur.get(), h);
  cur = std::move(h);
}

bool HeaderList::RemoveHeader(std::string_view name) {
  for (std::size_t i = 0; i < headerOrder_.size(); ++i) {
    if (headerOrder_[i]->Name() != name) continue;
    // Holds the header until the call returns, so a name that views the header's own text stays
    // readable in the second search.
    HeaderPtr removed = std::move(headerOrder_[i]);
    headerOrder_.erase(headerOrder_.begin() + std::ptrdiff_t(i));
    if (removed->kind() != HeaderKind::Generic) clearShortcut(removed->kind());
    // Entries before i did not match, so the search for a successor starts at i, where the next
    // header now sits. Removing "Via" from Via A, Via B, From clears via_ and then points it at B.
    // A generic successor leaves the slot empty, to be parsed on demand.
    for (std::size_t j = i; j < headerOrder_.size(); ++j) {
      if (headerOrder_[j]->Name() == name) {
        if (headerOrder_[j]->kind() != HeaderKind::Generic) setShortcut(headerOrder_[j], false);
        break;
      }
    }
    return true;
  }
  return false;
}

// Compacts in place: kept is where the next survivor goes and never runs ahead of i. For "via" in
// Via, From, via, To, the survivors move to 0 and 1, kept ends at 2, and 4 - 2 = 2 is returned. No
// survivor matches name, so no successor is looked for as in RemoveHeader.
std::size_t HeaderList::RemoveHeadersFolded(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < headerOrder_.size(); ++i) {
    HeaderPtr& h = headerOrder_[i];
    if (asciiEqualFold(h->Name(), name)) {
      if (h->kind() != HeaderKind::Generic) clearShortcut(h->kind());
      continue;
    }
    if (kept != i) headerOrder_[kept] = std::move(h);
    ++kept;
  }
  const std::size_t removed = headerOrder_.size() - kept;
  headerOrder_.erase(headerOrder_.begin() + std::ptrdiff_t(kept), headerOrder_.end());
  return removed;
}

std::vector<HeaderPtr> HeaderList::GetHeaders(std::string_view name) const {
  std::vector<HeaderPtr> out;
  for (const auto& h : headerOrder_) {
    if (!asciiEqualFold(h->Name(), name)) continue;
    // A message's Vias or routes: one allocation for the usual few, not one per growth.
    if (out.empty()) out.reserve(4);
    out.push_back(h);
  }
  return out;
}

// The result shares ownership, so it stays usable after the header leaves the list.
HeaderPtr HeaderList::GetHeader(std::string_view name) const {
  for (const auto& h : headerOrder_) {
    if (asciiEqualFold(h->Name(), name)) return h;
  }
  return nullptr;
}

std::vector<HeaderPtr> HeaderList::CloneHeaders() const {
  std::vector<HeaderPtr> out;
  out.reserve(headerOrder_.size());
  for (const auto& h : headerOrder_) out.push_back(HeaderClone(h));
  return out;
}

void HeaderList::StringWrite(std::string& sink) const {
  for (std::size_t i = 0; i < headerOrder_.size(); ++i) {
    if (i > 0) sink.append("\r\n");
    const Header& h = *headerOrder_[i];
    sink.append(CompactHeaders ? compactName(h.Name()) : h.Name());
    sink.append(": ");
    h.valueStringWrite(sink);
  }
  sink.append("\r\n");
}

std::string HeaderList::String() const {
  std::string s;
  StringWrite(s);
  return s;
}

// The loop walks the source list in place, so from and to must be different messages: an append to
// the same list could move its storage during the walk. Going through AppendHeader also keeps the
// slots of to up to date.
void CopyHeaders(std::string_view name, const Message& from, Message& to) {
  for (const auto& h : from.Headers()) {
    if (asciiEqualFold(h->Name(), name)) to.AppendHeader(HeaderClone(h));
  }
}

}  // namespace lumek::sip

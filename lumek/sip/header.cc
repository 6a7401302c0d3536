/*
 * Turns header values into wire text, copies them, and provides the arena that parsed messages are
 * stored in. The text functions all end in a kind's valueStringWrite, which appends to the
 * caller's string. Copies go through HeaderClone, which shares immutable values and asks the
 * others for a new object. The arena hands out memory from its newest block and releases nothing
 * before its own destructor runs.
 */
#include "lumek/sip/header.h"

#include <algorithm>
#include <cstring>

#include "lumek/sip/text.h"

namespace lumek::sip {

namespace {

// Header cannot be copied, so the fields are assigned one by one; a field added to NameAddrFields
// must be added here and in AsFrom and AsTo as well.
template <class T>
std::shared_ptr<T> cloneNameAddr(const T& src) {
  auto h = std::make_shared<T>();
  h->DisplayName = src.DisplayName;
  h->Address = src.Address;
  h->Params = src.Params;
  return h;
}

void writeBracketedUri(std::string& sink, const Uri& u) {
  sink.push_back('<');
  u.StringWrite(sink);
  sink.push_back('>');
}

}  // namespace

std::string Header::String() const {
  std::string s;
  StringWrite(s);
  return s;
}

void Header::StringWrite(std::string& sink) const {
  sink.append(Name());
  sink.append(": ");
  valueStringWrite(sink);
}

std::string Header::Value() const {
  std::string s;
  valueStringWrite(s);
  return s;
}

HeaderPtr HeaderClone(const HeaderPtr& h) {
  if (!h) return nullptr;
  // The same pointer goes back, so a shared value that views into an arena keeps that arena alive.
  if (h->immutable()) return h;
  return h->cloneValue();
}

GenericHeader::GenericHeader(std::string_view name, std::string_view value)
    : Header(HeaderKind::Generic) {
  own_.reserve(name.size() + value.size());
  own_.append(name).append(value);
  // Both texts share one buffer: "Subject" and "hi" become "Subjecthi", with name_ on the first 7
  // characters and contents_ on the rest. The views are taken after both appends, since an append
  // may move the buffer, and own_ must not change afterwards.
  name_ = std::string_view(own_).substr(0, name.size());
  contents_ = std::string_view(own_).substr(name.size());
}

HeaderPtr GenericHeader::cloneValue() const {
  return std::make_shared<GenericHeader>(name_, contents_);
}

HeaderPtr NewHeader(std::string_view name, std::string_view value) {
  return std::make_shared<GenericHeader>(name, value);
}

void NameAddrFields::writeNameAddr(std::string& sink) const {
  if (!DisplayName.empty()) {
    sink.push_back('"');
    sink.append(DisplayName);
    sink.append("\" ");
  }
  // The brackets are written even without a display name, which keeps the URI's own parameters
  // apart from the header's that follow.
  writeBracketedUri(sink, Address);
  Params.writeAfter(';', ';', sink, false);
}

std::shared_ptr<ToHeader> ToHeader::Clone() const { return cloneNameAddr(*this); }
std::shared_ptr<FromHeader> FromHeader::Clone() const { return cloneNameAddr(*this); }
std::shared_ptr<ContactHeader> ContactHeader::Clone() const { return cloneNameAddr(*this); }
std::shared_ptr<ReferredByHeader> ReferredByHeader::Clone() const { return cloneNameAddr(*this); }

std::shared_ptr<FromHeader> ToHeader::AsFrom() const {
  auto h = std::make_shared<FromHeader>();
  h->DisplayName = DisplayName;
  h->Address = Address;
  h->Params = Params;
  return h;
}

std::shared_ptr<ToHeader> FromHeader::AsTo() const {
  auto h = std::make_shared<ToHeader>();
  h->DisplayName = DisplayName;
  h->Address = Address;
  h->Params = Params;
  return h;
}

void ContactHeader::valueStringWrite(std::string& sink) const {
  // A wildcard drops any display name and parameters.
  if (Address.Wildcard) {
    sink.push_back('*');
    return;
  }
  writeNameAddr(sink);
}

void ViaHeader::valueStringWrite(std::string& sink) const {
  sink.append(ProtocolName);
  sink.push_back('/');
  sink.append(ProtocolVersion);
  sink.push_back('/');
  sink.append(Transport);
  sink.push_back(' ');
  writeHost(sink, Host);
  if (Port > 0) {
    sink.push_back(':');
    appendInt(sink, Port);
  }
  Params.writeAfter(';', ';', sink, false);
}

std::shared_ptr<ViaHeader> ViaHeader::Clone() const {
  auto h = std::make_shared<ViaHeader>();
  h->ProtocolName = ProtocolName;
  h->ProtocolVersion = ProtocolVersion;
  h->Transport = Transport;
  h->Host = Host;
  // Negative ports become 0; the text stays the same, since both writers print a port only above
  // 0.
  h->Port = Port > 0 ? Port : 0;
  h->Params = Params;
  return h;
}

// Host goes in as stored, so "::1" with port 5060 gives "::1:5060", unlike the Via line, which
// passes it through writeHost.
std::string ViaHeader::SentBy() const {
  std::string s(Host);
  if (Port > 0) {
    s.push_back(':');
    appendInt(s, Port);
  }
  return s;
}

void RouteHeader::valueStringWrite(std::string& sink) const { writeBracketedUri(sink, Address); }
void RecordRouteHeader::valueStringWrite(std::string& sink) const {
  writeBracketedUri(sink, Address);
}
void ReferToHeader::valueStringWrite(std::string& sink) const { writeBracketedUri(sink, Address); }

std::shared_ptr<RouteHeader> RouteHeader::Clone() const {
  auto h = std::make_shared<RouteHeader>();
  h->Address = Address;
  return h;
}

std::shared_ptr<RecordRouteHeader> RecordRouteHeader::Clone() const {
  auto h = std::make_shared<RecordRouteHeader>();
  h->Address = Address;
  return h;
}

std::shared_ptr<ReferToHeader> ReferToHeader::Clone() const {
  auto h = std::make_shared<ReferToHeader>();
  h->Address = Address;
  return h;
}

void CSeqHeader::valueStringWrite(std::string& sink) const {
  appendUint(sink, SeqNo);
  sink.push_back(' ');
  sink.append(MethodName);
}

std::shared_ptr<CSeqHeader> CSeqHeader::Clone() const {
  return std::make_shared<CSeqHeader>(SeqNo, MethodName);
}

HeaderPtr CallIDHeader::cloneValue() const { return std::make_shared<CallIDHeader>(id_); }

HeaderPtr ContentTypeHeader::cloneValue() const {
  return std::make_shared<ContentTypeHeader>(text_);
}

void MaxForwardsHeader::valueStringWrite(std::string& sink) const { appendUint(sink, n_); }
HeaderPtr MaxForwardsHeader::cloneValue() const { return std::make_shared<MaxForwardsHeader>(n_); }

void ContentLengthHeader::valueStringWrite(std::string& sink) const { appendUint(sink, n_); }
HeaderPtr ContentLengthHeader::cloneValue() const {
  return std::make_shared<ContentLengthHeader>(n_);
}

// ---- HeaderArena ----

HeaderArena::HeaderArena(std::size_t firstBlock) {
  // With 0 no block exists yet: left_ is 0, so the first allocation or non-empty copy calls grow.
  if (firstBlock > 0) grow(firstBlock, firstBlock);
}

HeaderArena::~HeaderArena() {
  // Destructors run before any block is freed, because the objects and the list nodes themselves
  // lie in the blocks.
  for (DtorNode* d = dtors_; d; d = d->next) d->fn(d->obj);
  while (blocks_) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

// A new block of at least n usable bytes (and at least atLeast).
void HeaderArena::grow(std::size_t n, std::size_t atLeast) {
  // The extra alignment bytes leave room for the padding allocate may need at the start of the
  // block. With an alignment of 16, a request for 100 gives max(116, 960) = 960 bytes and one for
  // 2000 gives 2016.
  std::size_t size = std::max(n + alignof(std::max_align_t), atLeast);
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->next = blocks_;
  blocks_ = b;
  // Whatever was left in the previous block is given up; used_ does not count it.
  cur_ = reinterpret_cast<char*>(b + 1);
  left_ = size;
  ++nblocks_;
}

// Blocks after the first: a message that outgrew its estimate is rare, so they are small.
constexpr std::size_t kNextBlock = 1024 - 64;

void* HeaderArena::allocate(std::size_t n) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Distance to the next aligned address: with an alignment of 16, a remainder of 8 gives 8. The
  // outer modulo turns the 16 of an already aligned address into 0.
  std::size_t pad = (kAlign - reinterpret_cast<std::uintptr_t>(cur_) % kAlign) % kAlign;
  if (pad + n > left_) {
    grow(n, kNextBlock);
    // The new block starts right after its Block header, so the padding must be worked out again.
    // With 8-byte pointers it is 8, and a request for 100 takes 108 of the 960 bytes.
    pad = (kAlign - reinterpret_cast<std::uintptr_t>(cur_) % kAlign) % kAlign;
  }
  char* p = cur_ + pad;
  cur_ = p + n;
  left_ -= pad + n;
  used_ += pad + n;
  return p;
}

std::string_view HeaderArena::copy(std::string_view s) {
  if (s.empty()) return {};
  // Text needs no alignment and is packed without padding; the next allocate realigns. The copy
  // always lies whole in one block, so a text that does not fit the rest starts a new one.
  if (s.size() > left_) grow(s.size(), kNextBlock);
  char* p = cur_;
  std::memcpy(p, s.data(), s.size());
  cur_ += s.size();
  left_ -= s.size();
  used_ += s.size();
  return std::string_view(p, s.size());
}

void HeaderArena::addDtor(void* obj, void (*fn)(void*)) {
  // The node comes from the arena too, so it needs no freeing of its own. Linking it at the head
  // is what makes destruction run from the newest value to the oldest.
  auto* d = new (allocate(sizeof(DtorNode))) DtorNode{fn, obj, dtors_};
  dtors_ = d;
}

}  // namespace lumek::sip

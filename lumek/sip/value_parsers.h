#pragma once

// The value parsers of the typed header kinds, used by the message parser's dispatch and by
// the lazy typed accessors. Each makes a new typed value from a value text. A parser of a kind
// that may hold several comma-separated values (Contact, Route, Record-Route, Refer-To, Via)
// reads the first one and sets comma to the position of the separating comma; comma stays npos
// otherwise. Used inside the SIP stack only.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "lumek/sip/header.h"

namespace lumek::sip {

// borrow: the value text outlives out (it lies in the arena that holds out), so out's texts
// and parameter lists may view into it; otherwise out owns copies.
base::Error parseToHeader(std::string_view v, ToHeader& out, std::size_t& comma, bool borrow);
base::Error parseFromHeader(std::string_view v, FromHeader& out, std::size_t& comma, bool borrow);
base::Error parseContactHeader(std::string_view v, ContactHeader& out, std::size_t& comma,
                               bool borrow);
base::Error parseRouteHeader(std::string_view v, RouteHeader& out, std::size_t& comma, bool borrow);
base::Error parseRecordRouteHeader(std::string_view v, RecordRouteHeader& out, std::size_t& comma,
                                   bool borrow);
base::Error parseReferToHeader(std::string_view v, ReferToHeader& out, std::size_t& comma,
                               bool borrow);
base::Error parseReferredByHeader(std::string_view v, ReferredByHeader& out, std::size_t& comma,
                                  bool borrow);
base::Error parseCallIdHeader(std::string_view v, CallIDHeader& out, std::size_t& comma,
                              bool borrow);
base::Error parseCSeqHeader(std::string_view v, CSeqHeader& out, std::size_t& comma, bool borrow);
base::Error parseMaxForwardsHeader(std::string_view v, MaxForwardsHeader& out, std::size_t& comma,
                                   bool borrow);
base::Error parseContentLengthHeader(std::string_view v, ContentLengthHeader& out,
                                     std::size_t& comma, bool borrow);
base::Error parseContentTypeHeader(std::string_view v, ContentTypeHeader& out, std::size_t& comma,
                                   bool borrow);
base::Error parseViaHeader(std::string_view v, ViaHeader& out, std::size_t& comma, bool borrow);

// The kind that the message parser gives a header of this name (compact letters included);
// Generic when the name has no typed value.
HeaderKind headerKindOf(std::string_view name);

// Parses value as a header of the given typed kind. With an arena, the value is made in it
// and views into value, which must lie in the arena too.
base::Error parseTypedValue(HeaderKind kind, std::string_view value, HeaderPtr& out,
                            std::size_t& comma,
                            const std::shared_ptr<HeaderArena>* arena = nullptr);

}  // namespace lumek::sip

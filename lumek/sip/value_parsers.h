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

base::Error parseToHeader(std::string_view v, std::shared_ptr<ToHeader>& out, std::size_t& comma);
base::Error parseFromHeader(std::string_view v, std::shared_ptr<FromHeader>& out,
                            std::size_t& comma);
base::Error parseContactHeader(std::string_view v, std::shared_ptr<ContactHeader>& out,
                               std::size_t& comma);
base::Error parseRouteHeader(std::string_view v, std::shared_ptr<RouteHeader>& out,
                             std::size_t& comma);
base::Error parseRecordRouteHeader(std::string_view v, std::shared_ptr<RecordRouteHeader>& out,
                                   std::size_t& comma);
base::Error parseReferToHeader(std::string_view v, std::shared_ptr<ReferToHeader>& out,
                               std::size_t& comma);
base::Error parseReferredByHeader(std::string_view v, std::shared_ptr<ReferredByHeader>& out,
                                  std::size_t& comma);
base::Error parseCallIdHeader(std::string_view v, std::shared_ptr<CallIDHeader>& out,
                              std::size_t& comma);
base::Error parseCSeqHeader(std::string_view v, std::shared_ptr<CSeqHeader>& out,
                            std::size_t& comma);
base::Error parseMaxForwardsHeader(std::string_view v, std::shared_ptr<MaxForwardsHeader>& out,
                                   std::size_t& comma);
base::Error parseContentLengthHeader(std::string_view v, std::shared_ptr<ContentLengthHeader>& out,
                                     std::size_t& comma);
base::Error parseContentTypeHeader(std::string_view v, std::shared_ptr<ContentTypeHeader>& out,
                                   std::size_t& comma);
base::Error parseViaHeader(std::string_view v, std::shared_ptr<ViaHeader>& out, std::size_t& comma);

// The kind that the message parser gives a header of this name (compact letters included);
// Generic when the name has no typed value.
HeaderKind headerKindOf(std::string_view name);

// Parses value as a header of the given typed kind.
base::Error parseTypedValue(HeaderKind kind, std::string_view value, HeaderPtr& out,
                            std::size_t& comma);

}  // namespace lumek::sip

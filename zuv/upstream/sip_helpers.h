#pragma once

// The SIP core's request helpers that the upstream client uses: copying an app's request for
// relaying, the gateway's own requests, tags, and header removal.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lumek/sip/message.h"

namespace zuv::upstream {

// A deep copy of req whose top Via records where req came from (received, rport) and whose
// Max-Forwards is copied, or 71 when req had none.
std::shared_ptr<lumek::sip::Request> CloneForRelay(const lumek::sip::Request& req);

// A request of the gateway's own: From (with a new tag), To, Call-ID (two tags), CSeq 1,
// Max-Forwards 70, Content-Length 0; no Via, no Contact.
std::shared_ptr<lumek::sip::Request> NewOwnRequest(const lumek::sip::RequestMethod& method,
                                                   const lumek::sip::Uri& recipient,
                                                   const lumek::sip::Uri& from,
                                                   const lumek::sip::Uri& to);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string NewTag();

// Removes every header of each name, whatever the case of its name.
void RemoveHeaders(lumek::sip::MessageData& m, std::initializer_list<std::string_view> names);

}  // namespace zuv::upstream

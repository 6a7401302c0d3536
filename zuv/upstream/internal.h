#pragma once

// The pure functions behind rewriting and cleaning REGISTERs and building leases, and the
// wait for a client transaction's final answer. Used inside the package and by its tests.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/context.h"
#include "base/error.h"
#include "lumek/sip/client_transaction.h"
#include "lumek/sip/message.h"
#include "lumek/sip/params.h"
#include "zuv/model/model.h"
#include "zuv/upstream/core.h"

namespace zuv::upstream {

// An expiry value (delta-seconds): decimal digits only, 0 to 2^32 - 1 (RFC 3261); none for
// anything else, so that a huge value can never overflow a time computed from it.
std::optional<int64_t> parseExpiry(std::string_view s);

// The expiry a 2xx grants to contact: the first "expires" parameter (any case) of a Contact
// with contact's address that holds a valid expiry, else the first Expires header's; none
// for other responses.
std::optional<int64_t> grantedExpires(const lumek::sip::Response& res,
                                      const lumek::sip::Uri& contact);

// A 2xx carries a Path entry that is an own URI with a flow token (any binding's).
bool pathKept(const lumek::sip::Response& res, const Core& core);
// The URIs of the parseable entries of every Path header, in order.
std::vector<lumek::sip::Uri> pathEntries(const lumek::sip::MessageData& m);

// The entries of a comma-separated header value: commas inside double quotes (where a
// backslash escapes) or angle brackets do not split; each entry is trimmed; the text after
// the last comma is always an entry.
std::vector<std::string> splitList(std::string_view s);

struct OptionTags {
  std::vector<std::string> tags;  // every Supported then every "k" header's pieces, trimmed
  bool path = false;              // one of them is "path" (any case)
};
OptionTags supportedOptions(const lumek::sip::MessageData& m);

// The new Contact's header parameters: params in order without push parameters and without
// "expires" (any case), then expires.
lumek::sip::HeaderParams contactParams(const lumek::sip::HeaderParams& params,
                                       std::string_view expires);

// Removes the typed Contacts that are own URIs, keeping the others in order at the end.
void removeOwnContacts(lumek::sip::Response& res, const Core& core);

// The header parameters of a lease's feature tags: split at ";" outside double quotes, empty
// pieces skipped, each cut at its first "="; nothing trimmed.
lumek::sip::HeaderParams tagParams(std::string_view tags);

// A request toward a PBX over UDP whose wire text is longer than the stack sends in one
// datagram (UDPMTUSize - 200 bytes) goes over TCP instead, as RFC 3261 18.1.1 asks: its
// transport and its top Via (the gateway's own, just added) become TCP. Run after the Via is
// added, when the request's size is final; other requests are left alone.
void tcpWhenTooLarge(lumek::sip::Request& req);

// How an exchange ended: a final response; the core refused to send (relayErr); the
// context's end (its cause); or the transaction's end without a final response (ended set,
// its error, which may be empty). overTCP: the request went over TCP because it was too large
// for the upstream's UDP.
struct FinalAnswer {
  std::shared_ptr<lumek::sip::Response> res;
  base::Error relayErr;
  base::Error ctxErr;
  bool ended = false;
  base::Error txErr;
  bool overTCP = false;
};
// Relays req toward the upstream (Addr) and waits for the first of ctx's end, the
// transaction's end and a final response, passing over provisional ones; the transaction is
// terminated before it returns.
boost::asio::awaitable<FinalAnswer> exchange(base::Context ctx, Core& core,
                                             std::shared_ptr<lumek::sip::Request> req,
                                             const model::Upstream& up);

// The error of a transaction that ended cleanly (the stack's ErrTransactionTerminated or
// none) as the plain "terminated"; any other unchanged.
base::Error endedErr(const base::Error& txErr);

}  // namespace zuv::upstream

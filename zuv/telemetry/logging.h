#pragma once

// The gateway's JSON logger and the filters that keep secrets and raw SIP messages out of it.
// Every line goes through one locked writer (base::log::LockedWriter), which the SIP message
// log shares, so lines and text blocks never interleave.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/json_handler.h"
#include "base/log/locked_writer.h"
#include "base/log/log.h"

namespace zuv::telemetry {

using LockedWriter = base::log::LockedWriter;

// A writer that performs each write whole under its own lock.
std::shared_ptr<LockedWriter> NewLockedWriter(int fd);

// The configured level name (debug, info, warn or error in any case, with an optional signed
// offset); a name that does not parse gives info.
base::log::Level LogLevel(std::string_view name);

// The gateway's logger: JSON lines on w at level and above, attributes that are secrets or
// opaque dropped (dropSecret), and raw SIP messages dropped (DropRawMessages) before that.
base::log::Logger NewLogger(std::shared_ptr<LockedWriter> w, base::log::Level level);

// Whether an attribute, header or parameter name denotes a secret: after lower-casing and
// turning "-" into "_", one of token, password, pn_prid, authorization, key; or ending in
// "_token"; or beginning with "pn_"; or containing secret, private_key, service_account, pem,
// cred, data_key, master_key or api_key.
bool IsSecretKey(std::string_view name);

// Wraps a handler so that attributes keyed "data" (in any case), strings that hold a raw SIP
// message, and errors whose text holds one, are dropped, inside groups too. The message
// itself is not filtered.
std::shared_ptr<base::log::Handler> DropRawMessages(std::shared_ptr<base::log::Handler> next);

namespace internal {

// The attribute rewrite of the JSON handler: drops an attribute whose key or enclosing group
// name is secret, or whose value is opaque (a record, map, list or array).
std::optional<base::log::Attr> dropSecret(std::span<const std::string_view> groups,
                                          const base::log::Attr& a);
// dropSecret as a predicate: true where it drops the attribute.
bool secretOrOpaque(std::span<const std::string_view> groups, const base::log::Attr& a);

}  // namespace internal

}  // namespace zuv::telemetry

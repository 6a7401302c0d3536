#pragma once

// An admin HTTP connection and the Beast reads and writes on it, for admin.cc alone. They are
// compiled apart from the server's loop, the reads in admin_read.cc and the writes in
// admin_write.cc: each of Beast's composed operations awaited through a coroutine costs seconds
// of compile time, and the one file that held them all with the server went over the build's
// limit per file.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>

#include "base/async/spawn.h"
#include "zuv/api/http.h"

namespace zuv::server::adminio {

using Steady = std::chrono::steady_clock;

struct Conn {
  explicit Conn(base::Executor ex) : strand(std::move(ex)), stream(strand) {}
  base::Executor strand;
  boost::beast::tcp_stream stream;
  // Guarded by the server's mutex:
  bool idle = true;
  Steady::time_point idleSince = Steady::now();
};

using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using ResponseSerializer = boost::beast::http::response_serializer<boost::beast::http::string_body>;
// What an operation gives: its error and the bytes it moved.
using IoResult = std::tuple<boost::system::error_code, size_t>;

// The body of one request, read when the handler asks for it.
struct BodyRead {
  bool asked = false;
  bool ok = true;
};

// The next bytes of the connection into buf, within the stream's time limit.
boost::asio::awaitable<IoResult> readSome(Conn& c, boost::asio::mutable_buffer buf);
// A request's header into parser, buf holding what was read ahead.
boost::asio::awaitable<IoResult> readHeader(Conn& c, boost::beast::flat_buffer& buf,
                                            BodyParser& parser);
// A whole response, or its header alone.
boost::asio::awaitable<IoResult> writeResponse(Conn& c, ResponseSerializer& sr);
boost::asio::awaitable<IoResult> writeResponseHeader(Conn& c, ResponseSerializer& sr);

// The interim answer to a client that expects 100-continue.
boost::asio::awaitable<IoResult> writeContinue(Conn& c);
// Writes a canned answer, within a second.
boost::asio::awaitable<void> writeRaw(Conn& c, std::string text);

// Reads at most max bytes of the body into req (once): within the request's read limit,
// after the 100 Continue the client may be waiting for. A body whose declared length is max
// or more is not read at all: it is marked truncated, which its handler refuses as too large.
boost::asio::awaitable<bool> readBody(Conn& c, boost::beast::flat_buffer& buf, BodyParser& parser,
                                      BodyRead& st, bool expectContinue,
                                      Steady::time_point readDeadline,
                                      Steady::time_point writeDeadline, api::Request& req,
                                      size_t max);

// Closes a connection whose client may still be sending a body that will never be read:
// the sending side first, then whatever arrives is dropped for a moment, so that the answer
// is read before the connection ends.
boost::asio::awaitable<void> lingerClose(Conn& c);

}  // namespace zuv::server::adminio

// The admin server's reads over Beast (see admin_conn.h).

#include <boost/beast/http/read.hpp>

#include "base/async/await.h"
#include "zuv/server/admin_conn.h"

namespace zuv::server::adminio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TCP = asio::ip::tcp;

namespace {

// After an answer given without reading the request's body, the bytes that may still come are
// taken and dropped for this long at most (and this many), so that the client reads the answer
// before the connection is reset under it.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

}  // namespace

asio::awaitable<IoResult> readSome(Conn& c, asio::mutable_buffer buf) {
  co_return co_await c.stream.async_read_some(buf, base::use_nothrow);
}

asio::awaitable<IoResult> readHeader(Conn& c, beast::flat_buffer& buf, BodyParser& parser) {
  co_return co_await http::async_read_header(c.stream, buf, parser, base::use_nothrow);
}

asio::awaitable<bool> readBody(Conn& c, beast::flat_buffer& buf, BodyParser& parser, BodyRead& st,
                               bool expectContinue, Steady::time_point readDeadline,
                               Steady::time_point writeDeadline, api::Request& req, size_t max) {
  if (st.asked) co_return st.ok;
  st.asked = true;
  if (parser.is_done()) co_return true;
  auto len = parser.content_length();
  if (len && *len >= max) {
    // Longer than the handler takes, as the header says: refused unread.
    req.BodyTruncated = true;
    co_return true;
  }
  if (expectContinue) {
    c.stream.expires_at(writeDeadline);
    auto [wec, wn] = co_await writeContinue(c);
    if (wec) co_return st.ok = false;
  }
  c.stream.expires_at(readDeadline);
  std::string body;
  if (len) body.reserve(static_cast<size_t>(*len));
  constexpr size_t kStep = 64 << 10;
  while (!parser.is_done() && body.size() < max) {
    size_t old = body.size();
    size_t room = std::min(max - old, kStep);
    body.resize(old + room);
    auto& b = parser.get().body();
    b.data = body.data() + old;
    b.size = room;
    b.more = true;
    auto [ec, n] = co_await http::async_read(c.stream, buf, parser, base::use_nothrow);
    body.resize(old + room - b.size);
    if (ec && ec != http::error::need_buffer) co_return st.ok = false;
  }
  parser.get().body().data = nullptr;
  req.Body = std::move(body);
  req.BodyTruncated = !parser.is_done();
  co_return true;
}

asio::awaitable<void> lingerClose(Conn& c) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(TCP::socket::shutdown_send, ec);
  c.stream.expires_after(kLinger);
  char scratch[4096];
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), base::use_nothrow);
    if (rec) break;
    dropped += n;
  }
}

}  // namespace zuv::server::adminio

// The admin server's writes over Beast (see admin_conn.h).

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/async/await.h"
#include "zuv/server/admin_conn.h"

namespace zuv::server::adminio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<IoResult> writeResponse(Conn& c, ResponseSerializer& sr) {
  co_return co_await http::async_write(c.stream, sr, base::use_nothrow);
}

asio::awaitable<IoResult> writeResponseHeader(Conn& c, ResponseSerializer& sr) {
  co_return co_await http::async_write_header(c.stream, sr, base::use_nothrow);
}

// The text is taken by value so that it lives in the coroutine's frame until the write ends; the
// buffer only points into it.
asio::awaitable<void> writeRaw(Conn& c, std::string text) {
  // A fresh second from now replaces the deadline set on the stream before. The result is dropped,
  // so the caller doesn't learn whether the text went out.
  c.stream.expires_after(std::chrono::seconds(1));
  (void)co_await asio::async_write(c.stream, asio::buffer(text), base::use_nothrow);
}

// Sets no deadline of its own: readBody puts the write deadline on the stream before the call and
// the read deadline after it.
asio::awaitable<IoResult> writeContinue(Conn& c) {
  http::response<http::empty_body> cont{http::status::continue_, 11};
  co_return co_await http::async_write(c.stream, cont, base::use_nothrow);
}

}  // namespace zuv::server::adminio

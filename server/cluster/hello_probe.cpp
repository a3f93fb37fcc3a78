/*
 * Checks whether a server at an address answers "/hello", by running one coroutine on a private
 * I/O context for a limited time. AnswersHello splits the address, starts ask and blocks until it
 * ends or the time is up. The result travels through a shared flag that starts as false and is set
 * only on a matching answer, so a failure at any step, or a timeout, reads as no.
 */
#include "server/cluster/hello_probe.hpp"

#include "websocket/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace server::cluster {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors are returned, not thrown, so each failed step can simply leave the coroutine.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> ask(std::string host, std::string port, asio::ssl::context* tls, std::shared_ptr<bool> answered) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tupleAwaitable);
  if (rec) co_return;
  tcp::socket socket(executor);
  auto [cec, connected] = co_await asio::async_connect(socket, endpoints, tupleAwaitable);
  if (cec) co_return;
  std::optional<websocket::Stream> stream;
  if (tls) {
    auto s = std::make_unique<websocket::TlsStream>(std::move(socket), *tls);
    auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::client, tupleAwaitable);
    if (hec) co_return;
    stream.emplace(std::move(s));
  } else {
    stream.emplace(std::move(socket));
  }
  const std::string request = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(request), tupleAwaitable);
  if (wec) co_return;
  // The answer is short; it counts once its head and "hello" are in.
  std::string reply(512, '\0');
  std::size_t have = 0;
  // The whole text so far is searched after each read, as the answer may come in pieces: "hel"
  // matches nothing, but with "lo" added it does. An answer whose "hello" does not end within the
  // first 512 bytes counts as none.
  while (have < reply.size()) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(reply.data() + have, reply.size() - have),
                                                    tupleAwaitable);
    // Counted before ec is checked, so bytes that come with the end of the connection are still
    // looked at.
    have += n;
    std::string_view got(reply.data(), have);
    if (got.starts_with("HTTP/1.1 200") && got.find("\r\n\r\nhello") != std::string_view::npos) {
      *answered = true;
      co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace

bool AnswersHello(const std::string& address, bool tls, std::chrono::milliseconds within) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // "[::1]:80" gives the host "::1", the form the resolver takes.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto answered = std::make_shared<bool>(false);
  std::optional<asio::ssl::context> context;
  if (tls) context.emplace(asio::ssl::context::tls_client);  // verify_none: only the answer counts
  // The I/O context goes first when this returns: whatever is still pending
  // is dropped with it.
  asio::io_context ioc(1);
  asio::co_spawn(ioc, ask(std::move(host), std::move(port), context ? &*context : nullptr, answered), asio::detached);
  // Returns early once ask has ended, as no work is left then. The limit spans resolving,
  // connecting, the handshake and the answer together.
  ioc.run_for(within);
  return *answered;
}

}  // namespace server::cluster

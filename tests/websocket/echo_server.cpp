// Echo server for checks against an independent WebSocket client: listens on
// 127.0.0.1 on a free port, prints the port on a line of its own, answers the
// opening handshake and echoes every message. Runs until killed.

#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> session(tcp::socket socket) {
  websocket::Stream stream(std::move(socket));
  // Beast may read past the end of the request, and whatever it took too much stays in this
  // buffer.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (rec) co_return;
  const auto& req = parser.get();
  // A refused request is answered as plain HTTP, and no Connection is ever made for it.
  if (auto refusal = websocket::checkHandshake(req)) {
    std::cerr << "upgrade failed: " << refusal->reason << "\n";
    auto res = websocket::refusalReply(refusal->status, req.version());
    co_await http::async_write(stream, res, kUseTuple);
    stream.close();
    co_return;
  }
  // Only the stream moves into the Connection, so frames left in this buffer would be lost and the
  // rest of the input misread. Such a client is dropped.
  if (buffer.size() != 0) {
    std::cerr << "upgrade failed: client sent data before handshake is complete\n";
    stream.close();
    co_return;
  }
  const std::string reply = websocket::switchingProtocolsReply(req[http::field::sec_websocket_key]);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply), kUseTuple);
  if (wec) co_return;

  // The stream is handed over only after the whole 101 reply is out, so no frame can precede it.
  auto conn = std::make_shared<websocket::Connection>(std::move(stream));
  while (true) {
    auto m = co_await conn->read();
    if (!m) break;
    if (co_await conn->write(m->type, m->data)) break;
  }
  conn->close();
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  while (true) {
    // A strand for each connection keeps its handlers from overlapping, though two threads run the
    // context.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec) co_return;
    asio::co_spawn(strand, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  // The acceptor is already listening, so a client may connect as soon as it sees the port. endl
  // flushes, which matters when the output is a pipe.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(ioc, listen(acceptor), asio::detached);
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
}

#pragma once
// Socket-level pieces both benchmark programs share: the echo loop and the
// raw-socket connection with its read-ahead buffer.
//
// A Conn belongs to one coroutine at a time; nothing here is thread-safe.

#include "bench/wire.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Read-ahead for the upgrade and the command connection: bytes that arrived
// after what has been consumed so far stay in buf[beg, end).
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(8192);
  std::size_t beg = 0;
  std::size_t end = 0;
};

// Reads frames, answers each through a Reframer and writes the result back,
// until the peer closes or an error ends it. Reading and writing alternate:
// the peer at the far end always drains its side, so this cannot deadlock,
// and a write of everything one read produced keeps the syscalls batched.
// `pending` holds bytes already read past the upgrade.
inline asio::awaitable<void> EchoLoop(tcp::socket& sock, bool outMasked, const std::uint8_t* pending,
                                      std::size_t pendingLen) {
  Reframer rf(outMasked);
  // Buffers are taken only once data flows, so idle connections stay small.
  if (pendingLen == 0) co_await sock.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  constexpr std::size_t kIn = 256 * 1024;
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[kIn]);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[Reframer::OutBound(kIn)]);
  if (pendingLen) {
    std::size_t m = rf.Feed(pending, pendingLen, out.get());
    if (m) co_await asio::async_write(sock, asio::buffer(out.get(), m), asio::use_awaitable);
  }
  while (!rf.Closed()) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in.get(), kIn), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::size_t m = rf.Feed(in.get(), n, out.get());
    if (m) {
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(out.get(), m), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

}  // namespace bench

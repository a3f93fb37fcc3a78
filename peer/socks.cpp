/*
 * Runs the server side of a SOCKS5 opening on a connected TCP socket. SocksAccept settles on the
 * no-authentication method, then reads one CONNECT request and returns its host and port. On
 * success that request is still unanswered, so the caller owes the client a SocksReply; the
 * refusals decided here send their own.
 */
#include "peer/socks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>

namespace peer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

error_code protocolError() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

}  // namespace

std::string SocksRequest::Destination() const {
  // A colon marks an IPv6 literal, bracketed to keep the port apart: "::1" with port 80 gives
  // "[::1]:80".
  bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

asio::awaitable<boost::system::result<SocksRequest>> SocksAccept(asio::ip::tcp::socket& s) {
  // Each read starts again at buf[0], so values needed later are copied out first. Length bytes
  // cap a read at 255.
  std::array<unsigned char, 262> buf{};
  auto readN = [&](std::size_t n) -> asio::awaitable<error_code> {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf.data(), n), nothrow);
    co_return ec;
  };
  if (auto ec = co_await readN(2)) co_return ec;
  if (buf[0] != 5) co_return protocolError();
  std::size_t methods = buf[1];
  if (auto ec = co_await readN(methods)) co_return ec;
  // The search stops at the bytes received, since the zero-filled rest of buf would pass for
  // method 0. With no methods offered it finds nothing, and 0xff goes out.
  bool noAuth = std::find(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(methods), 0) !=
                buf.begin() + static_cast<std::ptrdiff_t>(methods);
  std::array<unsigned char, 2> choice{5, static_cast<unsigned char>(noAuth ? 0x00 : 0xff)};
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(choice), nothrow);
  if (wec) co_return wec;
  if (!noAuth) co_return protocolError();

  if (auto ec = co_await readN(4)) co_return ec;
  if (buf[0] != 5) co_return protocolError();
  unsigned char cmd = buf[1], atyp = buf[3];
  SocksRequest r;
  if (atyp == 1) {
    if (auto ec = co_await readN(4)) co_return ec;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    r.Host = asio::ip::address_v4(b).to_string();
  } else if (atyp == 4) {
    if (auto ec = co_await readN(16)) co_return ec;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buf.begin(), 16, b.begin());
    r.Host = asio::ip::address_v6(b).to_string();
  } else if (atyp == 3) {
    if (auto ec = co_await readN(1)) co_return ec;
    std::size_t len = buf[0];
    if (auto ec = co_await readN(len)) co_return ec;
    r.Host.assign(reinterpret_cast<const char*>(buf.data()), len);
  } else {
    // The address length is unknown here, so the rest of the request cannot be read.
    co_await SocksReply(s, socks::addressTypeNotSupported);
    co_return protocolError();
  }
  if (auto ec = co_await readN(2)) co_return ec;
  // High byte first: 0x01 0xBB gives 443.
  r.Port = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
  // Checked only now, once the whole request has been consumed.
  if (cmd != 1) {
    co_await SocksReply(s, socks::commandNotSupported);
    co_return protocolError();
  }
  if (r.Host.empty() || r.Port == 0) {
    co_await SocksReply(s, socks::hostUnreachable);
    co_return protocolError();
  }
  co_return r;
}

asio::awaitable<error_code> SocksReply(asio::ip::tcp::socket& s, std::uint8_t code) {
  std::array<unsigned char, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), nothrow);
  co_return ec;
}

}  // namespace peer

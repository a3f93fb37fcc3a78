#pragma once
// The server side of SOCKS5 (RFC 1928) as far as a tunnel needs it: no
// authentication, CONNECT only, IPv4, IPv6 and domain-name destinations.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace peer {

struct SocksRequest {
  std::string Host;  // an address without brackets, or a name
  std::uint16_t Port = 0;
  // HOST:PORT, with brackets around an IPv6 address.
  std::string Destination() const;
};

// SOCKS5 reply codes.
namespace socks {
constexpr std::uint8_t succeeded = 0, generalFailure = 1, notAllowed = 2, networkUnreachable = 3, hostUnreachable = 4,
                       connectionRefused = 5, commandNotSupported = 7, addressTypeNotSupported = 8;
}

// Reads the client's greeting and request, answering the greeting. A request
// that cannot be served is answered with its reply code and fails.
boost::asio::awaitable<boost::system::result<SocksRequest>> SocksAccept(boost::asio::ip::tcp::socket& s);

// The reply to a CONNECT, with 0.0.0.0:0 as the bound address.
boost::asio::awaitable<boost::system::error_code> SocksReply(boost::asio::ip::tcp::socket& s, std::uint8_t code);

}  // namespace peer

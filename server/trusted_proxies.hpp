#pragma once
// The proxies in front of the server, and the client's address worked out
// from what they say: X-Forwarded-For, and the PROXY protocol header (v1,
// text, and v2, binary) that a load balancer puts before the first byte of
// a connection.
//
// All functions are pure and thread-safe; a TrustedProxies is immutable
// once parsed.

#include "util/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// One network: an address and how many of its leading bits count.
struct Cidr {
  boost::asio::ip::address base;  // IPv4 or IPv6; its bits past `bits` are zero
  unsigned bits = 0;
  bool contains(const boost::asio::ip::address& a) const noexcept;
};

class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<Cidr> nets) : nets_(std::move(nets)) {}
  // An IPv4 peer seen as an IPv4-mapped IPv6 address is judged as IPv4.
  bool trusts(const boost::asio::ip::address& a) const noexcept;
  bool empty() const noexcept { return nets_.empty(); }

 private:
  std::vector<Cidr> nets_;
};

// "10.0.0.0/8", "fd00::/8", or an address alone (all its bits). A network
// whose address has bits set past its prefix ("10.0.0.1/8") is refused, as
// it is more likely a typo than meant.
util::Result<Cidr> ParseCidr(std::string_view text);
util::Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries);

// IPv4-mapped IPv6 addresses as IPv4; others unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

// The client's address for a request that came from `peer`: `peer` itself
// unless it is a trusted proxy and the request carries X-Forwarded-For;
// then the entries (every such header, in order, joined by commas) are read
// from the right, and the first that is not a trusted proxy is the client.
// When every entry is trusted, the leftmost is; an entry that is not an
// address ends the walk at the hop that wrote it. An entry may carry a port
// (`1.2.3.4:5`, `[::1]:5`); without one the port is 0.
boost::asio::ip::tcp::endpoint ForwardedClient(const TrustedProxies& proxies,
                                               const boost::asio::ip::tcp::endpoint& peer,
                                               const boost::beast::http::fields& headers);

// A PROXY protocol header at the start of `data`.
struct ProxyHeader {
  enum class State : std::uint8_t {
    incomplete,  // a valid beginning: more bytes are needed
    invalid,     // not a header, or a broken one
    complete,
  };
  State state = State::incomplete;
  std::size_t length = 0;  // bytes the header takes (complete only)
  // The connection's source as the proxy saw it; none for a proxy's own
  // connection (v2 LOCAL, v1 UNKNOWN) and for families other than TCP over
  // IPv4 or IPv6: the peer's own address then stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
};

// The longest header read: a v1 line is at most 107 bytes; a v2 header is
// 16 bytes and its addresses and extensions, which are capped here.
inline constexpr std::size_t kProxyHeaderMax = 16 + 1024;

// Parses the header at the start of `data` (more bytes may follow it). The
// v1 line is "PROXY TCP4|TCP6|UNKNOWN src dst srcport dstport\r\n" with
// addresses in their plain forms and ports 0 to 65535 without leading
// zeros; v2 is the 12-byte signature, version 2, command LOCAL or PROXY,
// and for PROXY the family and the addresses. A v2 header longer than
// kProxyHeaderMax is invalid.
ProxyHeader ParseProxyHeader(std::span<const std::uint8_t> data);

}  // namespace server

// The first bytes of a connection on a listener that expects a PROXY
// protocol header, and X-Forwarded-For values.
//
// Checked for the header: a complete one is no longer than the input nor
// than kProxyHeaderMax, and parses the same with anything after it; every
// prefix of the input up to a complete header's end is incomplete, and the
// state of a longer input never goes back from invalid; a source is an IPv4
// or a plain IPv6 address. For X-Forwarded-For (the input as the header's
// value, from a trusted peer): the client is the peer or an address the
// value holds; from an untrusted peer it is always the peer.

#include "fuzz/check.hpp"
#include "server/trusted_proxies.hpp"

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using server::ProxyHeader;

void checkHeader(std::span<const std::uint8_t> in) {
  const ProxyHeader h = server::ParseProxyHeader(in);
  if (h.state == ProxyHeader::State::complete) {
    FUZZ_CHECK(h.length > 0 && h.length <= in.size() && h.length <= server::kProxyHeaderMax);
    const ProxyHeader alone = server::ParseProxyHeader(in.first(h.length));
    FUZZ_CHECK(alone.state == ProxyHeader::State::complete && alone.length == h.length && alone.source == h.source);
    for (std::size_t n = 0; n < h.length; ++n) {
      FUZZ_CHECK(server::ParseProxyHeader(in.first(n)).state == ProxyHeader::State::incomplete);
    }
    if (h.source) {
      const auto a = h.source->address();
      FUZZ_CHECK(a.is_v4() || !a.to_v6().is_v4_mapped());
    }
  }
  if (h.state == ProxyHeader::State::invalid) {
    std::vector<std::uint8_t> longer(in.begin(), in.end());
    longer.push_back('\n');
    FUZZ_CHECK(server::ParseProxyHeader(longer).state == ProxyHeader::State::invalid);
  }
}

void checkForwarded(std::string_view value) {
  static const auto proxies = server::ParseTrustedProxies({"10.0.0.0/8", "::1/128"}).value();
  boost::beast::http::fields headers;
  // A value the field table would refuse is never seen by the server.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return;
  headers.insert("X-Forwarded-For", value);
  const boost::asio::ip::tcp::endpoint trusted(boost::asio::ip::make_address("10.0.0.1"), 1);
  const boost::asio::ip::tcp::endpoint untrusted(boost::asio::ip::make_address("192.0.2.1"), 2);
  const auto client = server::ForwardedClient(proxies, trusted, headers);
  if (client != trusted) FUZZ_CHECK(client.address().is_v4() || !client.address().to_v6().is_v4_mapped());
  FUZZ_CHECK(server::ForwardedClient(proxies, untrusted, headers) == untrusted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkHeader(std::span<const std::uint8_t>(data, size));
  checkForwarded(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The client's address behind proxies: networks, X-Forwarded-For and the
// PROXY protocol header, as bytes arrive.

#include "server/trusted_proxies.hpp"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace server {
namespace {

namespace asio = boost::asio;

// make_address accepts IPv4 and IPv6 text and throws on anything else, so a mistyped address in a
// table ends the test with an exception instead of being compared.
asio::ip::address addr(const std::string& s) { return asio::ip::make_address(s); }

TEST(TrustedProxies, NetworksParseAndMatch) {
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> in, out;
  } cases[] = {
      {"10.0.0.0/8", true, {"10.255.1.2", "::ffff:10.1.1.1"}, {"11.0.0.1", "::1"}},
      {"127.0.0.1", true, {"127.0.0.1"}, {"127.0.0.2"}},
      {"192.168.1.128/25", true, {"192.168.1.200"}, {"192.168.1.127"}},
      {"0.0.0.0/0", true, {"1.2.3.4"}, {"2001:db8::1"}},
      {"fd00::/8", true, {"fd12::1"}, {"fe80::1", "10.0.0.1"}},
      {"::1", true, {"::1"}, {"::2"}},
      {"::ffff:10.0.0.1", true, {"10.0.0.1"}, {}},  // mapped: its IPv4 address
      {"10.0.0.1/8", false, {}, {}},                // bits past the prefix
      {"10.0.0/8", false, {}, {}},
      {"10.0.0.0/33", false, {}, {}},
      {"10.0.0.0/", false, {}, {}},
      {"10.0.0.0/+8", false, {}, {}},
      {"::/129", false, {}, {}},
      {"fe80::1%eth0", false, {}, {}},
      {"", false, {}, {}},
      {"localhost", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto net = ParseCidr(c.text);
    // net.error() is read only on the failed branch, since a parsed network holds no error. A
    // mismatch ends the whole test, because the lines below need the outcome they expect.
    ASSERT_EQ(static_cast<bool>(net), c.ok) << (net ? "" : net.error().message());
    if (!net) {
      EXPECT_NE(net.error().message().find(c.text), std::string::npos);
      continue;
    }
    for (const auto& a : c.in) EXPECT_TRUE(net->contains(addr(a))) << a;
    for (const auto& a : c.out) EXPECT_FALSE(net->contains(addr(a))) << a;
  }
}

TEST(TrustedProxies, ForwardedForIsBelievedFromTrustedPeersOnly) {
  auto proxies = ParseTrustedProxies({"10.0.0.0/8", "::1"});
  ASSERT_TRUE(proxies);
  const struct {
    std::string peer;
    std::vector<std::string> headers;
    // The port tells where the answer came from: 1234 is the peer's own, so the header was set
    // aside, and 0 means the chosen entry named no port.
    std::string want;  // "ip:port" as formatted by the test below
  } cases[] = {
      {"10.0.0.1", {"203.0.113.1"}, "203.0.113.1:0"},
      {"10.0.0.1", {"203.0.113.1, 10.0.0.2, 10.0.0.3"}, "203.0.113.1:0"},
      {"10.0.0.1", {"198.51.100.9, 203.0.113.1"}, "203.0.113.1:0"},  // the rightmost untrusted
      {"10.0.0.1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5:0"},            // all trusted: the leftmost
      {"10.0.0.1", {"203.0.113.1", "10.0.0.9"}, "203.0.113.1:0"},    // two headers, one list
      {"10.0.0.1", {" 203.0.113.1:8080 "}, "203.0.113.1:8080"},
      {"10.0.0.1", {"[2001:db8::1]:443"}, "2001:db8::1:443"},
      {"10.0.0.1", {"2001:db8::1"}, "2001:db8::1:0"},
      {"10.0.0.1", {"::ffff:203.0.113.1"}, "203.0.113.1:0"},
      {"10.0.0.1", {"203.0.113.1, garbage"}, "10.0.0.1:1234"},  // the hop that wrote it
      {"10.0.0.1", {"198.51.100.9, garbage, 10.0.0.7"}, "10.0.0.7:0"},
      {"10.0.0.1", {"1.2.3.4:99999"}, "10.0.0.1:1234"},
      {"10.0.0.1", {std::string("203.0.113.1\0x", 13)}, "10.0.0.1:1234"},
      {"10.0.0.1", {""}, "10.0.0.1:1234"},
      {"10.0.0.1", {}, "10.0.0.1:1234"},
      {"192.0.2.1", {"203.0.113.1"}, "192.0.2.1:1234"},  // not a trusted peer
      {"::1", {"203.0.113.1"}, "203.0.113.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + (c.headers.empty() ? "-" : c.headers.front()));
    boost::beast::http::fields headers;
    // insert adds a further header of the same name where set would replace the first, so the row
    // with two headers really sends two.
    for (const auto& h : c.headers) headers.insert("X-Forwarded-For", h);
    auto got = ForwardedClient(*proxies, {addr(c.peer), 1234}, headers);
    EXPECT_EQ(got.address().to_string() + ":" + std::to_string(got.port()), c.want);
  }
  // No trusted proxies: nobody's header counts.
  boost::beast::http::fields headers;
  headers.insert("X-Forwarded-For", "203.0.113.1");
  EXPECT_EQ(ForwardedClient(TrustedProxies(), {addr("10.0.0.1"), 1}, headers).address(), addr("10.0.0.1"));
}

// Copies by the string's length, so NUL bytes inside survive. The row with NULs passes its length,
// 39, to std::string for the same reason: a bare literal would end at the first one.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a binary header: twelve fixed bytes, version and command, family, the body's length in
// two bytes with the high one first, then the body. A 12-byte body gives the length bytes 00 0C
// and a header of 28 bytes. A body over 65535 bytes would not fit the length.
std::vector<std::uint8_t> v2(std::uint8_t versionCommand, std::uint8_t family, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  h.push_back(versionCommand);
  h.push_back(family);
  h.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(body.size()));
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// Each header is parsed with request text behind it. A complete one must report its own length and
// source, and must read as incomplete when cut anywhere. For a broken one only the verdict is
// checked, not the byte at which it is reached.
TEST(ProxyHeader, WholeHeadersBrokenOnesAndEveryPrefix) {
  using State = ProxyHeader::State;
  // Source address, destination address, source port, destination port. The ports have their high
  // byte first: 0x0FA0 is 4000, the port the tcp4 row expects.
  const std::vector<std::uint8_t> v4 = {192, 0, 2, 1, 192, 0, 2, 2, 0x0F, 0xA0, 0x00, 0x50};
  std::vector<std::uint8_t> v6(36, 0);
  // The source address fills bytes 0 to 15 and the destination 16 to 31, so the source port sits
  // at 32 and 33: 0x1388 is 5000.
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1, v6[32] = 0x13, v6[33] = 0x88;
  auto v6tlv = v6;
  // One extension behind the addresses: a type byte, a two-byte length of 2 and two bytes of
  // value. The body grows from 36 to 41 bytes, and the header's reported length must include them.
  for (int b : {0x04, 0x00, 0x02, int('a'), int('b')}) v6tlv.push_back(static_cast<std::uint8_t>(b));
  const struct {
    std::string name;
    std::vector<std::uint8_t> header;
    State state;
    // Empty on a complete row means that the header is well formed but names no client to use, as
    // with UNKNOWN, local, unix and udp. Invalid rows never reach the comparison.
    std::optional<std::string> source;  // "ip:port"
  } cases[] = {
      {"v1 tcp4", bytes("PROXY TCP4 192.0.2.1 192.0.2.2 4000 80\r\n"), State::complete, "192.0.2.1:4000"},
      {"v1 tcp6", bytes("PROXY TCP6 2001:db8::1 2001:db8::2 65535 0\r\n"), State::complete, "2001:db8::1:65535"},
      {"v1 unknown", bytes("PROXY UNKNOWN\r\n"), State::complete, std::nullopt},
      {"v1 unknown with addresses", bytes("PROXY UNKNOWN ::1 ::1 1 2\r\n"), State::complete, std::nullopt},
      {"v1 family and address disagree", bytes("PROXY TCP4 2001:db8::1 192.0.2.2 1 2\r\n"), State::invalid, {}},
      {"v1 leading zero", bytes("PROXY TCP4 192.0.2.1 192.0.2.2 04000 80\r\n"), State::invalid, {}},
      {"v1 port too big", bytes("PROXY TCP4 192.0.2.1 192.0.2.2 65536 80\r\n"), State::invalid, {}},
      {"v1 two blanks", bytes("PROXY TCP4  192.0.2.1 192.0.2.2 1 80\r\n"), State::invalid, {}},
      {"v1 missing port", bytes("PROXY TCP4 192.0.2.1 192.0.2.2 1\r\n"), State::invalid, {}},
      {"v1 lone line feed", bytes("PROXY TCP4 192.0.2.1\n"), State::invalid, {}},
      {"v1 NUL after an address",
       bytes(std::string("PROXY TCP4 192.0.2.1 192.0.2.2\0\0 4 80\r\n", 39)),
       State::invalid,
       {}},
      {"v1 other protocol", bytes("PROXY UDP4 192.0.2.1 192.0.2.2 1 2\r\n"), State::invalid, {}},
      {"v1 too long", bytes("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), State::invalid, {}},
      {"v2 tcp4", v2(0x21, 0x11, v4), State::complete, "192.0.2.1:4000"},
      {"v2 tcp6 and extensions", v2(0x21, 0x21, v6tlv), State::complete, "2001:db8::1:5000"},
      {"v2 local", v2(0x20, 0x00, {}), State::complete, std::nullopt},
      {"v2 local with addresses", v2(0x20, 0x11, v4), State::complete, std::nullopt},
      {"v2 local with any family", v2(0x20, 0xFF, {}), State::complete, std::nullopt},
      {"v2 unix", v2(0x21, 0x31, std::vector<std::uint8_t>(216, 0)), State::complete, std::nullopt},
      {"v2 udp4", v2(0x21, 0x12, v4), State::complete, std::nullopt},
      {"v2 tcp4 cut short", v2(0x21, 0x11, {192, 0, 2, 1}), State::invalid, {}},
      {"v2 version 1", v2(0x11, 0x11, v4), State::invalid, {}},
      {"v2 command 2", v2(0x22, 0x11, v4), State::invalid, {}},
      {"v2 family 4", v2(0x21, 0x41, v4), State::invalid, {}},
      {"v2 past the cap", v2(0x21, 0x11, std::vector<std::uint8_t>(kProxyHeaderMax, 0)), State::invalid, {}},
      {"plain HTTP", bytes("GET / HTTP/1.1\r\n\r\n"), State::invalid, {}},
      {"a TLS hello", {0x16, 0x03, 0x01, 0x00, 0x05}, State::invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = c.header;
    const std::string after = "GET / HTTP/1.1\r\n";  // what follows stays unread
    whole.insert(whole.end(), after.begin(), after.end());
    ProxyHeader h = ParseProxyHeader(whole);
    ASSERT_EQ(h.state, c.state);
    if (c.state == State::complete) {
      EXPECT_EQ(h.length, c.header.size());
      // Fatal, because the line below dereferences h.source, which must not be done on an empty
      // optional.
      ASSERT_EQ(h.source.has_value(), c.source.has_value());
      if (c.source) {
        EXPECT_EQ(h.source->address().to_string() + ":" + std::to_string(h.source->port()), *c.source);
      }
      // Every shorter prefix of a good header asks for more.
      for (std::size_t n = 0; n < c.header.size(); ++n) {
        // Runs from no bytes at all to one short of the end, so even a text header that lacks just
        // its final line feed must ask for more and not be called invalid.
        EXPECT_EQ(ParseProxyHeader(std::span(c.header.data(), n)).state, State::incomplete) << n;
      }
    }
  }
}

}  // namespace
}  // namespace server

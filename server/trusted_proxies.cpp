#include "server/trusted_proxies.hpp"

#include "util/json.hpp"
#include "util/log_escape.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

util::Error invalid(std::string detail) { return util::Error{util::typeMismatch(), std::move(detail)}; }

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  // The parser below reads a C string: a NUL would end the text early.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A scoped IPv6 address ("fe80::1%eth0") names an interface, not a peer.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

template <std::size_t N>
bool prefixMatches(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  const unsigned whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

template <std::size_t N>
bool hostBitsZero(const std::array<unsigned char, N>& a, unsigned bits) {
  for (unsigned i = 0; i < N * 8; ++i) {
    if (i >= bits && (a[i / 8] >> (7 - i % 8) & 1)) return false;
  }
  return true;
}

// One X-Forwarded-For entry: an address, optionally with a port.
std::optional<tcp::endpoint> parseForwarded(std::string_view e) {
  while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
  if (e.empty()) return std::nullopt;
  std::string_view host = e, port;
  if (e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = e.substr(1, close - 1);
    std::string_view after = e.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    auto colon = e.find(':');
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
  }
  auto a = parseAddress(host);
  if (!a) return std::nullopt;
  unsigned p = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc{} || end != port.data() + port.size() || p > 65535) return std::nullopt;
  }
  return tcp::endpoint(Unmapped(*a), static_cast<unsigned short>(p));
}

// A v1 port: 0 to 65535, no sign, no leading zero.
std::optional<unsigned short> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc{} || end != s.data() + s.size() || p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kV1Max = 107;  // the longest line, CRLF included

ProxyHeader parseV1(std::span<const std::uint8_t> data) {
  ProxyHeader out;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kV1Max));
  const auto crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) {
    // Not yet a line: still a header only while it is short enough and
    // holds nothing but printable text (and a CR as its last byte).
    bool printable = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 || c > 0x7E) && !(c == '\r' && i + 1 == text.size())) printable = false;
    }
    if (text.size() >= kV1Max || !printable) out.state = ProxyHeader::State::invalid;
    return out;
  }
  out.state = ProxyHeader::State::invalid;
  std::string_view line = text.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  for (unsigned char c : line) {
    if (c < 0x20 || c > 0x7E) return out;
  }
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto blank = line.find(' ', at);
    parts.push_back(line.substr(at, blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  if (parts.empty()) return out;
  if (parts[0] == "UNKNOWN") {
    // Whatever follows is to be ignored.
    out.state = ProxyHeader::State::complete;
    out.length = crlf + 2;
    return out;
  }
  if (parts.size() != 5 || (parts[0] != "TCP4" && parts[0] != "TCP6")) return out;
  auto src = parseAddress(parts[1]), dst = parseAddress(parts[2]);
  auto srcPort = parsePort(parts[3]), dstPort = parsePort(parts[4]);
  if (!src || !dst || !srcPort || !dstPort) return out;
  const bool v4 = parts[0] == "TCP4";
  if (src->is_v4() != v4 || dst->is_v4() != v4) return out;
  out.state = ProxyHeader::State::complete;
  out.length = crlf + 2;
  out.source = tcp::endpoint(Unmapped(*src), *srcPort);
  return out;
}

ProxyHeader parseV2(std::span<const std::uint8_t> data) {
  ProxyHeader out;
  if (data.size() < 16) return out;
  const std::uint8_t versionCommand = data[12], family = data[13];
  const std::size_t length = (std::size_t{data[14]} << 8) | data[15];
  out.state = ProxyHeader::State::invalid;
  if (versionCommand >> 4 != 2 || (versionCommand & 0x0F) > 1 || 16 + length > kProxyHeaderMax) return out;
  if (data.size() < 16 + length) {
    out.state = ProxyHeader::State::incomplete;
    return out;
  }
  const auto body = data.subspan(16, length);
  const bool proxied = (versionCommand & 0x0F) == 1;
  // Family and protocol: 0x11 TCP over IPv4, 0x21 TCP over IPv6; the
  // address block must be there whole for them.
  if (proxied && family == 0x11) {
    if (length < 12) return out;
    asio::ip::address_v4::bytes_type src;
    std::memcpy(src.data(), body.data(), 4);
    const auto port = static_cast<unsigned short>((body[8] << 8) | body[9]);
    out.source = tcp::endpoint(asio::ip::address_v4(src), port);
  } else if (proxied && family == 0x21) {
    if (length < 36) return out;
    asio::ip::address_v6::bytes_type src;
    std::memcpy(src.data(), body.data(), 16);
    const auto port = static_cast<unsigned short>((body[32] << 8) | body[33]);
    out.source = tcp::endpoint(Unmapped(asio::ip::address_v6(src)), port);
  } else if (proxied && ((family >> 4) > 3 || (family & 0x0F) > 2)) {
    return out;  // no such family or protocol; a LOCAL header's is ignored
  }
  out.state = ProxyHeader::State::complete;
  out.length = 16 + length;
  return out;
}

}  // namespace

bool Cidr::contains(const asio::ip::address& raw) const noexcept {
  const auto a = Unmapped(raw);
  if (a.is_v4() != base.is_v4()) return false;
  if (a.is_v4()) return prefixMatches(a.to_v4().to_bytes(), base.to_v4().to_bytes(), bits);
  return prefixMatches(a.to_v6().to_bytes(), base.to_v6().to_bytes(), bits);
}

bool TrustedProxies::trusts(const asio::ip::address& a) const noexcept {
  return std::any_of(nets_.begin(), nets_.end(), [&](const Cidr& c) { return c.contains(a); });
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

util::Result<Cidr> ParseCidr(std::string_view text) {
  const std::string shown = "\"" + util::escapeForLog(text) + "\"";
  const auto slash = text.find('/');
  auto a = parseAddress(text.substr(0, slash));
  if (!a) return invalid(shown + " is not an address or a network (\"10.0.0.0/8\", \"fd00::/8\")");
  Cidr c{Unmapped(*a), a->is_v4() ? 32u : 128u};
  if (c.base != *a) c.bits = 32;  // an IPv4-mapped address is its IPv4 address
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    const unsigned most = a->is_v4() ? 32 : 128;
    if (bits.empty() || ec != std::errc{} || end != bits.data() + bits.size() || n > most || c.base != *a) {
      return invalid(shown + ": the prefix length must be 0 to " + std::to_string(most));
    }
    c.bits = n;
  }
  const bool clean = c.base.is_v4() ? hostBitsZero(c.base.to_v4().to_bytes(), c.bits)
                                    : hostBitsZero(c.base.to_v6().to_bytes(), c.bits);
  if (!clean) return invalid(shown + " has address bits set past its prefix length");
  return c;
}

util::Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries) {
  std::vector<Cidr> nets;
  for (const auto& e : entries) {
    auto c = ParseCidr(e);
    if (!c) return c.error();
    nets.push_back(*c);
  }
  return TrustedProxies(std::move(nets));
}

tcp::endpoint ForwardedClient(const TrustedProxies& proxies, const tcp::endpoint& peer, const http::fields& headers) {
  if (proxies.empty() || !proxies.trusts(peer.address())) return peer;
  // The entries, last first: the hop nearest to us wrote the last one.
  std::vector<std::string_view> entries;
  auto [first, last] = headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    for (std::size_t at = 0;;) {
      auto comma = v.find(',', at);
      entries.push_back(v.substr(at, comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  tcp::endpoint client = peer;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    auto hop = parseForwarded(*e);
    if (!hop) break;  // garbage: the hop that wrote it is as far as we can believe
    client = *hop;
    if (!proxies.trusts(hop->address())) break;
  }
  return client;
}

ProxyHeader ParseProxyHeader(std::span<const std::uint8_t> data) {
  ProxyHeader out;
  if (data.empty()) return out;
  // As many bytes as are there must agree with one of the two beginnings.
  const std::size_t v1 = std::min(data.size(), kV1Prefix.size());
  if (std::memcmp(data.data(), kV1Prefix.data(), v1) == 0) {
    if (data.size() < kV1Prefix.size()) return out;
    return parseV1(data);
  }
  const std::size_t v2 = std::min(data.size(), kV2Signature.size());
  if (std::memcmp(data.data(), kV2Signature.data(), v2) == 0) return parseV2(data);
  out.state = ProxyHeader::State::invalid;
  return out;
}

}  // namespace server

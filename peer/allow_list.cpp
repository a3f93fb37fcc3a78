#include "peer/allow_list.hpp"

#include <algorithm>
#include <cctype>

namespace peer {

namespace asio = boost::asio;

namespace {

std::string lowerName(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool parsePort(const std::string& s, std::uint16_t& out) {
  // Five digits at most keep stoul from overflowing. Zero passes here and is turned down by
  // parsePorts.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// An IPv4 address carried in IPv6 (::ffff:a.b.c.d) is matched as IPv4.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool inNet(const asio::ip::address& a, const asio::ip::address& net, unsigned bits) {
  if (a.is_v4() != net.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& x) {
    std::vector<unsigned char> b;
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = x.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  auto x = bytesOf(a), n = bytesOf(net);
  for (unsigned i = 0; i < x.size() && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((x[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool portIn(const AllowList::Rule& r, std::uint16_t port) {
  return std::any_of(r.Ports.begin(), r.Ports.end(),
                     [&](const auto& p) { return port >= p.first && port <= p.second; });
}

using PortRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// "*", or a comma-separated list of ports and ranges ("22", "80-90").
bool parsePorts(const std::string& ports, PortRanges& out) {
  if (ports == "*") {
    // Starts at 1, so "*" does not cover port 0 either.
    out.emplace_back(1, 65535);
    return true;
  }
  std::size_t at = 0;
  // With <= the empty item after a final comma is still parsed and refused: for "22," the second
  // round starts at 3, the size. An empty list fails the same way.
  while (at <= ports.size()) {
    auto comma = ports.find(',', at);
    std::string item = ports.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    auto dash = item.find('-');
    std::uint16_t lo = 0, hi = 0;
    if (dash == std::string::npos) {
      if (!parsePort(item, lo)) return false;
      hi = lo;
    } else if (!parsePort(item.substr(0, dash), lo) || !parsePort(item.substr(dash + 1), hi) || lo > hi) {
      return false;
    }
    // Checking lo is enough, since hi is never below it.
    if (lo == 0) return false;
    out.emplace_back(lo, hi);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

// Splits "[v6]/bits", "[v6/bits]", "a.b.c.d/bits", an address or a name into
// the address (or name) and the prefix length's digits, if any.
bool splitPrefix(const std::string& host, std::string& addr, std::string& bits) {
  addr = host;
  if (addr.size() > 2 && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return false;
    std::string after = addr.substr(close + 1);
    addr = addr.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != '/') return false;
      bits = after.substr(1);
    }
  }
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    // A prefix length both inside and after the brackets is refused.
    if (!bits.empty()) return false;
    bits = addr.substr(slash + 1);
    addr = addr.substr(0, slash);
  }
  return true;
}

// Sets the network of a rule for address `a` with the prefix length `bits`
// (none: the address alone).
bool setNet(AllowList::Rule& r, const asio::ip::address& a, const std::string& bits) {
  r.Net = plain(a);
  unsigned max = r.Net.is_v4() ? 32 : 128;
  r.PrefixBits = max;
  if (bits.empty()) return true;
  if (bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  r.PrefixBits = static_cast<unsigned>(std::stoul(bits));
  return r.PrefixBits <= max;
}

}  // namespace

std::optional<AllowList::Rule> AllowList::ParseRule(const std::string& text, std::string& why) {
  // Set up front so that each failing return carries it; it is filled on success too, so callers
  // must test the result.
  why = "'" + text + "' is not HOST:PORTS or CIDR:PORTS (PORTS: *, 22, 80-90 or 22,443)";
  // The last colon, because IPv6 hosts contain colons: "[::1]:22" splits into "[::1]" and "22".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon), ports = text.substr(colon + 1);
  Rule r;
  if (!parsePorts(ports, r.Ports)) return std::nullopt;
  std::string addr, bits;
  if (!splitPrefix(host, addr, bits)) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (!ec) {
    if (!setNet(r, a, bits)) return std::nullopt;
    return r;
  }
  if (!bits.empty() || host.front() == '[') return std::nullopt;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return std::nullopt;
  }
  r.Name = lowerName(host);
  // A host of dots alone ends up empty. Kept, it would pass for a network rule with a default
  // address and length 0, matching every IPv4 address.
  if (r.Name.empty()) return std::nullopt;
  return r;
}

AllowList::AllowList(const std::vector<std::string>& rules) {
  std::string why;
  for (const auto& text : rules) {
    if (auto r = ParseRule(text, why)) rules_.push_back(std::move(*r));
  }
}

bool AllowList::allowsName(const std::string& host, std::uint16_t port) const {
  std::string name = lowerName(host);
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const Rule& r) { return !r.Name.empty() && r.Name == name && portIn(r, port); });
}

bool AllowList::allowsAddress(const asio::ip::address& a, std::uint16_t port) const {
  auto x = plain(a);
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const Rule& r) { return r.Name.empty() && inNet(x, r.Net, r.PrefixBits) && portIn(r, port); });
}

bool AllowList::mayAllowResolved(std::uint16_t port) const {
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Name.empty() && portIn(r, port); });
}

bool AllowList::allowsAnyAddress(std::uint16_t port) const {
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const Rule& r) { return r.Name.empty() && r.PrefixBits == 0 && portIn(r, port); });
}

}  // namespace peer

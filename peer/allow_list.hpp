#pragma once
// The destinations an agent lets SOCKS clients open: rules HOST:PORTS or
// CIDR:PORTS, where PORTS is "*", a port, a range "80-90" or a list of these
// joined by ','. A name rule matches the name a client asked for (letter
// case and a final dot aside); an address or CIDR rule matches the address
// that is connected to, whether the client gave it or a name resolved to it.
// Nothing is allowed without rules. Immutable once made, so thread-safe.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

class AllowList {
 public:
  struct Rule {
    std::string Name;                                            // set for a name rule, in lower case
    boost::asio::ip::address Net;                                // otherwise the network
    unsigned PrefixBits = 0;                                     // and its prefix length
    std::vector<std::pair<std::uint16_t, std::uint16_t>> Ports;  // inclusive ranges
  };

  // Fails with `why` naming what is wrong.
  static std::optional<Rule> ParseRule(const std::string& text, std::string& why);

  AllowList() = default;
  // Rules that do not parse are left out; check them with ParseRule first.
  explicit AllowList(const std::vector<std::string>& rules);

  bool empty() const { return rules_.empty(); }
  bool allowsName(const std::string& host, std::uint16_t port) const;
  bool allowsAddress(const boost::asio::ip::address& a, std::uint16_t port) const;
  // Whether a name, once resolved, could be allowed at `port` by an address
  // rule: some address rule has the port. Without one (and without a name
  // rule for it) a name is refused unresolved, so that a refusal never
  // tells whether the name exists.
  bool mayAllowResolved(std::uint16_t port) const;
  // Whether an address rule allows every address of a family at `port`
  // (0.0.0.0/0, ::/0): then any name is as good as allowed there.
  bool allowsAnyAddress(std::uint16_t port) const;

 private:
  std::vector<Rule> rules_;
};

}  // namespace peer

/*
 * Turns the "cluster" JSON value into a checked ClusterConfig and fills in its Redis password.
 * DecodeClusterConfig copies members over a default-constructed config, checks the values
 * together, parses the Redis URL into `address` and hands the result out only once everything has
 * passed. LoadClusterPassword has to run after it, because it overwrites the password in the
 * `address` that decoding built. Both return false on failure, with the reason in `message`.
 */
#include "server/cluster_config.hpp"

#include "util/json.hpp"

#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <fstream>

namespace server {

namespace json = boost::json;

namespace {

// An empty string fails here, although find_first_not_of alone would accept it.
bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The default case covers Boost.JSON's three numeric kinds (int64, uint64 and double), which error
// messages report under one name.
std::string kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    default: return "number";
  }
}

// A null counts as not set: `out` keeps the value it had, so the field's default survives.
bool decodeText(const json::value& v, std::string& out, std::string_view field, std::string& message) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    message = "json: cannot unmarshal " + kindName(v) + " into field cluster." + std::string(field) + " of type string";
    return false;
  }
  out = std::string(v.get_string());
  return true;
}

// A whole number of milliseconds within [lowest, highest].
bool decodeMs(const json::value& v, std::int64_t& out, std::string_view field, std::int64_t lowest,
              std::int64_t highest, std::string& message) {
  if (v.is_null()) return true;
  // Boost.JSON may hold an integer as int64 or uint64. A uint64 above INT64_MAX would turn
  // negative in the cast, so it is refused as a wrong type, and so is a number written 1000.0 or
  // 1e3, which parses as a double.
  auto n = v.is_int64() ? std::optional<std::int64_t>(v.get_int64())
           : v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.get_uint64()))
               : std::nullopt;
  if (!n) {
    message = "json: cannot unmarshal " + kindName(v) + " into field cluster." + std::string(field) + " of type int";
    return false;
  }
  if (*n < lowest || *n > highest) {
    message = "json: value " + std::to_string(*n) + " out of range for field cluster." + std::string(field) + " (" +
              std::to_string(lowest) + " to " + std::to_string(highest) + ")";
    return false;
  }
  out = *n;
  return true;
}

// host:port, the host non-empty (an IPv6 address in brackets), the port 1 to 65535.
bool validHostPort(std::string_view s) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.find_first_of(" /") != std::string_view::npos) return false;
  // A colon left in the host means an IPv6 address. Without brackets "::1:8080" would be
  // ambiguous, as its last group could be either address or port.
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']')) return false;
  unsigned v = 0;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars reports a number too big for `unsigned` through `ec`; smaller ones such as 70000
  // parse and fall to the range check.
  return ec == std::errc{} && p == port.data() + port.size() && v >= 1 && v <= 65535;
}

}  // namespace

boost::system::result<RedisAddress> ParseRedisUrl(std::string_view text, std::string& message) {
  // Puts the reason and the whole URL text into `message`; every failure returns the same
  // invalid_argument code, so only the message tells them apart.
  auto bad = [&](const std::string& why) {
    message = "cluster.redis: " + why + " in \"" + std::string(text) + "\"";
    return boost::system::result<RedisAddress>(
        boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  };
  auto url = boost::urls::parse_uri(text);
  if (!url) return bad("not a URL");
  if (url->scheme() != "redis") return bad("the scheme is not redis://");
  RedisAddress a;
  if (url->host().empty()) return bad("no host");
  a.host = url->host_address();  // IPv6 without its brackets
  if (url->has_port()) {
    std::string_view p = url->port();
    unsigned v = 0;
    if (!allDigits(p) || std::from_chars(p.data(), p.data() + p.size(), v).ec != std::errc{} || v == 0 || v > 65535)
      return bad("bad port");
    a.port = static_cast<unsigned short>(v);
  }
  // user() and password() return percent-decoded text, so a password containing '@' is written
  // with %40 in the URL.
  if (url->has_userinfo()) {
    a.user = url->user();
    a.password = url->password();
    if (!url->has_password()) {  // redis://secret@host: the userinfo is the password
      a.password = a.user;
      a.user.clear();
    }
  }
  // No path or a bare "/" keeps database 0, and "/3" selects 3. The path is compared still encoded
  // and must be digits after the slash, so "/1/2" fails, as does a number too large for int.
  std::string_view path = url->encoded_path();
  if (!path.empty() && path != "/") {
    std::string_view db = path.substr(1);
    int v = 0;
    if (path.front() != '/' || !allDigits(db) || std::from_chars(db.data(), db.data() + db.size(), v).ec != std::errc{})
      return bad("the database is not a number");
    a.db = v;
  }
  if (url->has_query() || url->has_fragment()) return bad("a query or fragment");
  return a;
}

bool DecodeClusterConfig(const json::value& v, std::optional<ClusterConfig>& out, std::string& message) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) {
    message = "json: cannot unmarshal " + kindName(v) + " into field cluster of type object";
    return false;
  }
  // Decoding fills a local, so a failure at any point leaves the caller's `out` untouched.
  ClusterConfig c;
  for (const auto& m : v.get_object()) {
    static constexpr std::string_view names[] = {"node", "redis", "redisPasswordFile", "advertise"};
    std::string* fields[] = {&c.Node, &c.Redis, &c.RedisPasswordFile, &c.Advertise};
    // The index returned by MatchField picks both the target field and the name used in messages,
    // so `names` and `fields` must keep the same order. A key matching neither this list nor the
    // durations below is ignored.
    int i = util::MatchField(m.key(), {names[0], names[1], names[2], names[3]});
    if (i >= 0 && !decodeText(m.value(), *fields[i], names[i], message)) return false;
    // Durations, in milliseconds: the lowest a deadline or lease can be and
    // still outlast a round trip, the highest an hour.
    static constexpr std::string_view msNames[] = {"redisTimeoutMs", "leaseMs", "leaseRefreshMs"};
    // msNames, msFields and lowest are parallel too: entry k of each describes the same setting.
    std::int64_t* msFields[] = {&c.RedisTimeoutMs, &c.LeaseMs, &c.LeaseRefreshMs};
    static constexpr std::int64_t lowest[] = {50, 500, 100};
    int k = util::MatchField(m.key(), {msNames[0], msNames[1], msNames[2]});
    if (k >= 0 && !decodeMs(m.value(), *msFields[k], msNames[k], lowest[k], 3600000, message)) return false;
  }
  // Checked after the loop, so the order of keys doesn't matter and defaults take part: setting
  // only leaseMs to 4000 fails, because leaseRefreshMs is still 5000.
  if (c.LeaseRefreshMs >= c.LeaseMs) {
    message = "cluster.leaseRefreshMs: must be less than cluster.leaseMs (" + std::to_string(c.LeaseRefreshMs) +
              " is not less than " + std::to_string(c.LeaseMs) + ")";
    return false;
  }
  // A missing node is an empty string and fails here, which makes the setting mandatory; redis and
  // advertise are made mandatory the same way by the checks below.
  if (c.Node.size() != 2 || c.Node.find_first_not_of(kIdAlphabet) != std::string::npos) {
    message = "cluster.node: must be 2 characters of a-z A-Z 0-9, not \"" + c.Node + "\"";
    return false;
  }
  auto address = ParseRedisUrl(c.Redis, message);
  if (!address) return false;
  c.address = std::move(*address);
  if (!validHostPort(c.Advertise)) {
    message = "cluster.advertise: must be host:port, not \"" + c.Advertise + "\"";
    return false;
  }
  out = std::move(c);
  return true;
}

bool LoadClusterPassword(ClusterConfig& config, const std::string& configDir, std::string& message) {
  // With no file named, a password given in the URL stays in force.
  if (config.RedisPasswordFile.empty()) return true;
  std::string path =
      config.RedisPasswordFile.front() == '/' ? config.RedisPasswordFile : configDir + "/" + config.RedisPasswordFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    message = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  // getline drops the '\n' but keeps the '\r' of a CRLF file, which would otherwise become part of
  // the password.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Replaces a password from the URL; the user from the URL is kept.
  config.address.password = std::move(line);
  return true;
}

}  // namespace server

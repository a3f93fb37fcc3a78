#pragma once
// The "cluster" settings of conf.json: this node's tag, where Redis is and
// where the other nodes reach this node.

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Where to reach Redis; made from a redis:// URL by ParseRedisUrl.
struct RedisAddress {
  std::string host = "127.0.0.1";
  unsigned short port = 6379;
  int db = 0;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
};

// redis://[[user]:password@]host[:port][/db]. A malformed URL fails with
// `message` saying what is wrong.
boost::system::result<RedisAddress> ParseRedisUrl(std::string_view url, std::string& message);

// The optional "cluster" object of conf.json.
struct ClusterConfig {
  std::string Node;               // 2 characters of the id alphabet; every id this node makes starts with it
  std::string Redis;              // redis://[[user]:password@]host[:port][/db]
  std::string RedisPasswordFile;  // when set, the password is this file's first line
  std::string Advertise;          // host:port where the other nodes reach this node's listener
  RedisAddress address;           // Redis parsed, with the password file's password
  // How long a Redis command may go unanswered before the link counts as
  // down (and every command fails at once until it is back).
  std::int64_t RedisTimeoutMs = 1000;
  // The node's lease: its liveness key lasts LeaseMs after each refresh,
  // made every LeaseRefreshMs. A node that could not refresh it for longer
  // than LeaseMs stops serving command sessions until it has it again.
  std::int64_t LeaseMs = 15000;
  std::int64_t LeaseRefreshMs = 5000;
};

// Decodes the "cluster" value (null leaves it absent). On failure `message`
// says which setting is wrong.
bool DecodeClusterConfig(const boost::json::value& v, std::optional<ClusterConfig>& out, std::string& message);

// Reads the password file when one is named, relative paths against
// `configDir`. On failure `message` has the reason.
bool LoadClusterPassword(ClusterConfig& config, const std::string& configDir, std::string& message);

}  // namespace server

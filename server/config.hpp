#pragma once
// The server's configuration: conf.json decoded into plain values, read once
// at start-up and read-only afterwards.

#include "server/access.hpp"
#include "server/cluster_config.hpp"
#include "skrivel/logger.hpp"
#include "util/error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Limits that keep a peer from pinning the server; the optional "limits"
// object of conf.json.
struct Limits {
  std::int64_t headerTimeoutSeconds = 60;     // a request header must be complete within this
  std::int64_t maxHeaderBytes = 65536;        // larger request headers get 431
  std::int64_t commandMessageMax = 1048576;   // larger command messages end the session
  std::int64_t pipeMessageMax = 0;            // 0 = no limit; a larger message ends the relay
  std::int64_t pipeFragmentedMax = 64 << 20;  // 0 = no limit; a larger fragmented message ends the relay
  std::int64_t sendQueueMessages = 256;       // commands waiting for one session before a sender waits
  std::int64_t sendQueueBytes = 1048576;      // bytes waiting for one session before a sender waits
  std::int64_t sendStallSeconds = 30;         // a session whose writes move not one byte this long is closed
  std::int64_t pipeAttachSeconds = 30;        // a pipe not complete this long after its request is ended
  std::int64_t endedRetentionSeconds = 3600;  // an ended session or pipe stays findable this long
  std::int64_t endedRetentionMax = 100000;    // and no more than this many of them (the oldest go first)
};

// The optional "admin" object of conf.json: the operators' listener.
struct AdminConfig {
  std::string Listen;          // "host:port"
  bool ProxyProtocol = false;  // every connection starts with a PROXY protocol header
  // The operators' token for the admin listener's writes (its first line),
  // read at start and on SIGHUP; empty: writes are disabled.
  std::string TokenFile;
};

struct ServerConfig {
  std::string Port;
  std::string Host;
  std::string Cert;
  std::string Key;
  std::string Salt;
  std::string SaltFile;  // the salt is this file's first line (a second line: the previous salt)
  std::optional<skrivel::LoggersConfig> Logger;
  Limits limits;
  std::optional<AdminConfig> Admin;      // absent: no admin listener
  std::optional<ClusterConfig> Cluster;  // absent: one node on its own, no Redis
  // SIGTERM first stops new sessions and lets running pipes relay up to
  // this long; 0: the stop comes at once.
  std::int64_t DrainSeconds = 0;
  std::optional<UsersConfig> Users;  // absent: no users, the salt grants everything
  std::string UsersFile;             // the users in a file of their own, re-read on SIGHUP
  // The load balancers and proxies in front ("10.0.0.0/8", "::1"): from
  // them alone the client's address is taken from X-Forwarded-For or a
  // PROXY protocol header. ValidateConfig checks each entry.
  std::vector<std::string> TrustedProxies;
  bool ProxyProtocol = false;  // every relay connection starts with a PROXY protocol header
  // The salts and users as the files read at load time (LoadConfig fills
  // it); none: the salt alone.
  std::shared_ptr<const AccessRules> Access;
};

// Decodes the text of conf.json with the system's decoding rules; a failure
// carries the decoder's complaint as its detail. Keys the file holds that
// are not settings go to `unknownKeys` when given, each as its place in the
// file ("lmits", "limits.foo", "log.categories.server.levl").
util::Result<ServerConfig> DecodeConfig(std::string_view text, std::vector<std::string>* unknownKeys = nullptr);

// Reads and decodes the configuration file ("conf.json" in the working
// directory when empty) and resolves the certificate and key paths, like
// every relative path in it, against the working directory. Prints a
// failure to standard output, and one warning line per unknown key to
// standard error.
boost::system::result<ServerConfig> LoadConfig(const std::string& configFile);

// Every check the start makes of a loaded configuration short of opening a
// socket: the salt, the listen addresses (ports, hosts resolved), the TLS
// pair, the log files' directories. Start-up and --check both call it, so
// they refuse the same files with the same line. Each refusal and warning
// is one line on standard error, "config: ..."; false when the server must
// not start.
bool ValidateConfig(const ServerConfig& config);

// Anyone can make a valid token from an empty salt, so the server does not
// start with one: false, with the reason on standard error. A salt shorter
// than 16 characters passes with a warning there.
bool CheckSalt(const std::string& salt);
// CheckSalt for the loaded configuration: with users, the top-level salt may
// be absent (no operator's key).
bool CheckSalts(const ServerConfig& config);

// `path` when absolute, else `basePath` and `path` joined and cleaned.
std::string Abs(const std::string& basePath, const std::string& path);

}  // namespace server

#pragma once
// Connections to the relay: the server URL, the TLS settings, and Link, one
// WebSocket connection (over TCP or TLS) opened with fresh credentials.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peer {

// ws://HOST[:PORT][/PREFIX] or wss://...; the relay's paths are put under PREFIX.
struct RelayUrl {
  bool Tls = false;
  std::string Host;        // for resolving: no brackets around an IPv6 literal
  std::string Port;        // always set (80/443 by default)
  std::string HostHeader;  // as sent in "Host"
  std::string Prefix;      // "" or "/something", no trailing slash
};

// Fails with a message naming what is wrong in `why`.
boost::system::result<RelayUrl> ParseRelayUrl(std::string_view text, std::string& why);

struct TlsOptions {
  std::string CaFile;               // trust only this CA bundle; empty = the system store
  bool InsecureSkipVerify = false;  // accept any certificate (tests only)
};

// A client TLS context with peer verification as asked (TLS 1.2 at least).
boost::system::result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsOptions& o, std::string& why);

// Everything needed to open connections to one relay. Shared, read-only.
struct Relay {
  RelayUrl Url;
  std::shared_ptr<boost::asio::ssl::context> Tls;  // set when Url.Tls
  bool VerifyPeer = true;
  std::string User;
  std::string Salt;
};

// One WebSocket connection to the relay. Not thread-safe: use it from the
// thread that runs its io_context. One read and one write (data or close)
// may be outstanding together; abort() may be called at any time.
class Link {
 public:
  virtual ~Link() = default;
  // One whole message (commands), at most 1 MiB.
  virtual boost::asio::awaitable<boost::system::result<std::string>> readMessage() = 0;
  // Some bytes of the current message; `messageDone` is set when the
  // message ended with them (an empty message reads as 0 bytes, done).
  virtual boost::asio::awaitable<boost::system::result<std::size_t>> readSome(boost::asio::mutable_buffer b,
                                                                              bool& messageDone) = 0;
  // Whether the message last read (or being read) is a text message.
  virtual bool gotText() const = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer b, bool binary) = 0;
  // The closing handshake, bounded in time.
  virtual boost::asio::awaitable<boost::system::error_code> close() = 0;
  // Drops the network connection; pending operations end with an error.
  virtual void abort() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The request target "/ws/ROLE" or "/ws/ROLE/ID" under the relay's prefix,
// each segment and parameter percent-encoded as needed ("/ws/agent?name=x").
std::string RelayTarget(const RelayUrl& url, std::string_view role, std::string_view id = {},
                        const QueryParams& params = {});

// What the relay answered to an upgrade it declined, as received.
struct Declined {
  unsigned Status = 0;  // 0: no HTTP answer
  std::string Body;     // at most the first 200 bytes
};

// Connects to `target` (from RelayTarget) with a fresh Authorization header
// plus `extra` headers, whose values must not hold control characters. TCP
// keep-alive and WebSocket pings (every 20 s when idle) drop a connection
// when 40 s pass without anything from the relay. When the relay declines
// the upgrade and `declined` is given, it gets the answer.
boost::asio::awaitable<boost::system::result<std::unique_ptr<Link>>> Dial(const Relay& relay, std::string target,
                                                                          Headers extra = {},
                                                                          Declined* declined = nullptr);

// A protocol violation by the relay (a frame that breaks RFC 6455).
bool IsProtocolError(const boost::system::error_code& ec);

// What a failure of a connection to the relay is called in messages.
std::string DescribeRelayFailure(const boost::system::error_code& ec);

// The same, for a command connection the relay declined with `declined`:
// who was refused, and the answer's status and body. `name` is the agent
// name asked for, if any.
std::string DescribeRelayFailure(const boost::system::error_code& ec, const Relay& relay, const Declined& declined,
                                 const std::string& name = {});

}  // namespace peer

#pragma once
// The agent: keeps a command connection to the relay and serves each pipe
// the relay opens towards it with a new TCP connection, to the service the
// client named or, for a SOCKS client, to a destination its rules allow.

#include "peer/allow_list.hpp"
#include "peer/relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace peer {

// One published service: NAME=HOST:PORT ("default" when the name is left out).
struct Service {
  std::string Name;
  std::string Host;
  std::string Port;
};

struct AgentOptions {
  std::vector<Service> Services;
  AllowList Allow;     // SOCKS destinations; empty: none
  std::string Name;    // asked for on the relay; empty: none
  std::string IdFile;  // written (atomically) with each new session id; empty = none
  std::size_t MaxPipes = 256;
  bool Once = false;  // return at the first failure instead of reconnecting
  std::chrono::milliseconds BackoffBase{250};
  std::chrono::milliseconds BackoffCap{30000};
};

// Prints each session id on standard output. Reconnects with back-off for
// ever, whether the relay was never reached or the connection was lost;
// when the relay refuses the credentials or the name, says why at once and
// then once a minute, and tries again at the back-off cap. With Once,
// returns the first failure instead, `why` telling it in words.
boost::asio::awaitable<boost::system::error_code> RunAgent(std::shared_ptr<const Relay> relay,
                                                           std::shared_ptr<const AgentOptions> o, std::string& why);

}  // namespace peer

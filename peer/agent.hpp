#pragma once
// The agent: keeps a command connection to the relay and serves each pipe
// the relay opens towards it with a new TCP connection to the forwarded
// service.

#include "peer/relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace peer {

struct AgentOptions {
  std::string ForwardHost;
  std::string ForwardPort;
  std::string IdFile;  // written (atomically) with each new session id; empty = none
  std::chrono::milliseconds BackoffBase{250};
  std::chrono::milliseconds BackoffCap{30000};
};

// Prints each session id on standard output. Returns only when the very
// first connection fails; once a session was had, any loss of the command
// connection is followed by reconnecting with back-off, for ever.
boost::asio::awaitable<boost::system::error_code> RunAgent(std::shared_ptr<const Relay> relay, AgentOptions o);

}  // namespace peer

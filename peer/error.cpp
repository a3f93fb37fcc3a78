#include "peer/error.hpp"

#include <string>

namespace peer {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ferry.peer"; }
  std::string message(int ev) const override {
    switch (static_cast<error>(ev)) {
      case error::relay_refused_credentials:
        return "the relay refused the credentials (check the salt, the user name and the clock)";
      case error::relay_refused_upgrade: return "the relay refused the WebSocket upgrade";
      case error::bad_greeting: return "the relay did not send a session id first";
      case error::bad_command: return "the relay sent a command that does not decode";
      case error::target_not_found: return "target session not found (is the agent running, and is the id current?)";
      case error::relay_error: return "the relay reported an error";
      case error::pipe_timeout: return "the relay did not complete the pipe in time";
      case error::command_connection_lost: return "the command connection to the relay was lost";
      case error::pipe_closed: return "the relay closed the pipe before it was ready";
    }
    return "unknown peer error";
  }
};

}  // namespace

const boost::system::error_category& errorCategory() noexcept {
  static const Category c;
  return c;
}

boost::system::error_code make_error_code(error e) noexcept { return {static_cast<int>(e), errorCategory()}; }

}  // namespace peer

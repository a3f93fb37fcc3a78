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
      case error::target_not_found:
        return "target session not found: the agent may have reconnected with a new id (use --target @NAME)";
      case error::relay_error: return "the relay reported an error";
      case error::pipe_timeout: return "the relay did not complete the pipe in time";
      case error::command_connection_lost: return "the command connection to the relay was lost";
      case error::pipe_closed: return "the relay closed the pipe before it was ready";
      case error::relay_speaks_tls:
        return "the relay hung up on the WebSocket upgrade without an HTTP answer: it serves TLS there, use wss://";
      case error::relay_speaks_plain:
        return "the relay does not speak TLS there (it answered in plain HTTP): use ws://";
      case error::bad_header: return "refusing to send a header value with control characters";
      case error::relay_bad_request: return "the relay answered 400 Bad Request to the upgrade";
      case error::name_refused: return "the relay refused the agent name (1-64 of A-Z a-z 0-9 . _ -)";
      case error::name_not_allowed: return "the relay does not let this user hold the name";
      case error::name_held_by_another_user: return "the name is held by an agent of another user";
    }
    return "unknown peer error";
  }
};

}  // namespace

const boost::system::error_category& errorCategory() noexcept {
  // Categories compare by address, so a second instance would make equal codes differ.
  static const Category c;
  return c;
}

// Found by argument-dependent lookup, which is what lets `return error::bad_command;` convert to
// an error_code.
boost::system::error_code make_error_code(error e) noexcept { return {static_cast<int>(e), errorCategory()}; }

bool IsRefusal(const boost::system::error_code& ec) {
  return ec == error::relay_refused_credentials || ec == error::name_not_allowed ||
         ec == error::name_held_by_another_user || ec == error::name_refused;
}

}  // namespace peer

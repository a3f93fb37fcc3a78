#pragma once
// Error codes of the peer, with messages meant for the person running it.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace peer {

enum class error {
  relay_refused_credentials = 1,  // HTTP 401/403 on the upgrade
  relay_refused_upgrade,          // any other answer than 101
  bad_greeting,                   // the first command was not a session id
  bad_command,                    // a command that does not decode
  target_not_found,               // the relay knows no session with the target id
  relay_error,                    // an error command we could not attribute more precisely
  pipe_timeout,                   // the pipe was not completed in time
  command_connection_lost,        // the command connection ended while a request was open
  pipe_closed,                    // the relay closed the pipe before it was ready
  relay_speaks_tls,               // ws:// to a server that answers only TLS
  relay_speaks_plain,             // wss:// to a server that answers only plain HTTP
  bad_header,                     // a header value with control characters
  name_refused,                   // the relay answered 400 to a name
  relay_bad_request,              // 400 on the upgrade
  name_not_allowed,               // 403 "name not allowed": the user may not hold the name
  name_held_by_another_user,      // 403 "name held by another user"
};

// The relay turned us away for who we are or the name we asked for: trying
// again soon would meet the same answer.
bool IsRefusal(const boost::system::error_code& ec);

const boost::system::error_category& errorCategory() noexcept;
boost::system::error_code make_error_code(error e) noexcept;

}  // namespace peer

template <>
struct boost::system::is_error_code_enum<peer::error> : std::true_type {};

#pragma once
// "host:port" as listeners and peers write it.

#include "util/error.hpp"

#include <string>
#include <string_view>

namespace util {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address; may be empty
  std::string port;  // as written; may be empty
};

// Splits at the last colon; a host holding colons must be in brackets, and
// brackets stand nowhere else. Fails with invalid_argument and the text
// "'TEXT' is not HOST:PORT".
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace util

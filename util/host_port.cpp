/*
 * Cuts the text at its last colon, then checks the brackets of each half before returning both.
 */
#include "util/host_port.hpp"

#include <boost/asio/error.hpp>

namespace util {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&] { return Error{boost::asio::error::invalid_argument, "'" + std::string(text) + "' is not HOST:PORT"}; };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  HostPort hp{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.size() < 2 || hp.host.back() != ']') return fail();
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find_first_of(":[]") != std::string::npos) {
    // Without brackets "::1:80" splits into "::1" and "80" and fails here, since the host still
    // holds colons.
    return fail();
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return fail();
  return hp;
}

}  // namespace util

#pragma once
// Tells the ordinary end of a connection from a real failure.

#include <boost/system/error_code.hpp>

namespace util {

// True for the ways a connection normally ends: the peer closed it (end of
// stream, with or without a TLS goodbye), reset or aborted it, or this side
// closed or cancelled it (operation aborted, bad descriptor after a close).
// Everything else (protocol errors, limits, timeouts, out of memory) is a
// real failure.
bool IsExpectedEnding(const boost::system::error_code& ec) noexcept;

}  // namespace util

/*
 * Compares an error code with a fixed list of Asio, TLS and Beast codes; any other value, success
 * included, gives false.
 */
#include "util/ending.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace util {

bool IsExpectedEnding(const boost::system::error_code& ec) noexcept {
  namespace error = boost::asio::error;
  // partial_message means a peer that closes midway through an HTTP message also counts.
  return ec == error::eof || ec == error::connection_reset || ec == error::connection_aborted ||
         ec == error::broken_pipe || ec == error::operation_aborted || ec == error::bad_descriptor ||
         ec == error::not_connected || ec == boost::asio::ssl::error::stream_truncated ||
         ec == boost::beast::http::error::end_of_stream || ec == boost::beast::http::error::partial_message;
}

}  // namespace util

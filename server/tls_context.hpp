#pragma once
// The server's TLS context, made from a PEM certificate chain and key file.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

namespace server {

// A TLS server context holding the pair, or why the pair could not be loaded.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& cert,
                                                                                 const std::string& key);

}  // namespace server

/*
 * Builds a TLS server context that accepts TLS 1.2 and later, then loads the certificate chain,
 * loads the private key and checks that the two belong together.
 */
#include "server/tls_context.hpp"

namespace server {

namespace ssl = boost::asio::ssl;

boost::system::result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& cert, const std::string& key) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  // Each step runs only while ec is clear, so the first failure is the one returned.
  if (!ec) tls->use_certificate_chain_file(cert, ec);
  if (!ec) tls->use_private_key_file(key, ssl::context::pem, ec);
  // A key that is not the certificate's would fail every handshake.
  if (!ec && SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    ec = boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
  }
  if (ec) return ec;
  return tls;
}

}  // namespace server

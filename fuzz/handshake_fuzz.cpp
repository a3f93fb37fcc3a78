// Upgrade requests as they arrive: the input is parsed as an HTTP request
// header (64 KiB at most, as the server allows) and the handshake checks
// run on what parses.
//
// Checked: an accepted request has the upgrade tokens, the GET method and a
// 24-character key, and passes the origin rule; a refusal has one of the
// three statuses and a reason; the accept key is always 28 characters of
// base64 and the 101 reply carries it; the refusal reply is well formed.

#include "fuzz/check.hpp"
#include "websocket/handshake.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

namespace {

bool isBase64(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

void checkAcceptKey(std::string_view key) {
  const std::string accept = websocket::acceptKey(key);
  FUZZ_CHECK(accept.size() == 28 && accept.back() == '=' && isBase64(accept));
  const std::string reply = websocket::switchingProtocolsReply(key);
  FUZZ_CHECK(reply.rfind("HTTP/1.1 101 ", 0) == 0);
  FUZZ_CHECK(reply.find("\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n") != std::string::npos);
  FUZZ_CHECK(reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
}

void checkRequest(const http::request_header<>& req) {
  const bool originOk = websocket::originAllowed(req);
  const auto refusal = websocket::checkHandshake(req);
  if (!refusal) {
    FUZZ_CHECK(req.method_string() == "GET");
    FUZZ_CHECK(websocket::headerHasToken(req, http::field::connection, "upgrade"));
    FUZZ_CHECK(websocket::headerHasToken(req, http::field::upgrade, "websocket"));
    FUZZ_CHECK(websocket::headerHasToken(req, http::field::sec_websocket_version, "13"));
    FUZZ_CHECK(originOk);
    const std::string_view key = req[http::field::sec_websocket_key];
    FUZZ_CHECK(key.size() == 24 && isBase64(key));
    checkAcceptKey(key);
    return;
  }
  FUZZ_CHECK(refusal->status == http::status::bad_request || refusal->status == http::status::forbidden ||
             refusal->status == http::status::method_not_allowed);
  FUZZ_CHECK(!refusal->reason.empty());
  if (refusal->status == http::status::forbidden) FUZZ_CHECK(!originOk);
  if (refusal->status == http::status::method_not_allowed) FUZZ_CHECK(req.method_string() != "GET");

  auto res = websocket::refusalReply(refusal->status, req.version());
  FUZZ_CHECK(res.result() == refusal->status);
  std::ostringstream os;
  os << res;
  FUZZ_CHECK(!os.str().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < in.size() && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!ec && parser.is_header_done()) checkRequest(parser.get().base());

  // Any key, not only those a request can carry.
  checkAcceptKey(in.substr(0, 256));
  return 0;
}

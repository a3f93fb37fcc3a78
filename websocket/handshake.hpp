#pragma once
// The server side of the RFC 6455 opening handshake: the checks a request
// must pass, the refusal reply and the 101 reply. Pure functions over an
// already parsed request, so they can be tested and fuzzed without sockets.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace websocket {

namespace http = boost::beast::http;

struct HandshakeRefusal {
  http::status status;  // 400, 403 or 405
  std::string reason;   // logged after "upgrade failed:"; never sent to the peer
};

// Applies, in order: the "Connection: upgrade" token, the "Upgrade: websocket"
// token, the method GET, the "Sec-Websocket-Version: 13" token, the same-origin
// rule and the "Sec-Websocket-Key" check. The first failing test decides.
std::optional<HandshakeRefusal> checkHandshake(const http::request_header<>& req);

// True when some line of header `name` holds `token` in its comma-separated
// list (ASCII case-insensitive; a line stops being read at a token followed
// by anything but a comma).
bool headerHasToken(const http::fields& fields, http::field name, std::string_view token);

// The same-origin rule: no Origin admits; otherwise the Origin's host[:port]
// must equal the Host header, ignoring ASCII case.
bool originAllowed(const http::request_header<>& req);

// base64(SHA-1(key + RFC 6455 GUID)).
std::string acceptKey(std::string_view key);

// The refusal reply: the status, "Sec-Websocket-Version: 13",
// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the reason phrase and a line feed as body.
http::response<http::string_body> refusalReply(http::status status, unsigned httpVersion = 11);

// The exact bytes of the 101 reply for `key`: the status line and the three
// headers Upgrade, Connection and Sec-WebSocket-Accept, each line ending in
// CR LF, then an empty line.
std::string switchingProtocolsReply(std::string_view key);

}  // namespace websocket

/*
 * Decides whether a parsed HTTP request may become a WebSocket connection and builds the reply for
 * either outcome. checkHandshake runs the tests in turn, using the token scanner for list headers
 * and originAllowed for the origin. Its result picks the path: a refusal carries the status for
 * refusalReply, and no refusal means the request's key can go to switchingProtocolsReply. That
 * function does not check the key again, so it belongs after a passed check.
 */
#include "websocket/handshake.hpp"

#include "util/base64.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace websocket {

namespace {

// Fixed by RFC 6455. The client hashes the same text, so any change here makes it reject the
// reply.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Reads one token per round: in "keep-alive, Upgrade" the first round reads keep-alive and steps
// over the comma, the second matches Upgrade. An empty element also ends the scan, so nothing
// after ",," is seen.
bool lineHasToken(std::string_view line, std::string_view token) noexcept {
  std::size_t i = 0;
  while (true) {
    i = skipBlanks(line, i);
    const std::size_t start = i;
    while (i < line.size() && isTokenChar(line[i])) ++i;
    const std::string_view t = line.substr(start, i - start);
    if (t.empty()) return false;
    i = skipBlanks(line, i);
    // A token followed by anything but a comma ends what can be read of the line.
    if (i < line.size() && line[i] != ',') return false;
    // Compared only once the following character is known to be a comma or the end, so
    // "websocket/2" does not count as "websocket".
    if (equalsIgnoreCase(t, token)) return true;
    if (i == line.size()) return false;
    ++i;  // the comma
  }
}

// Strict, padded, standard Base64 of exactly 16 bytes: 22 symbols and "==",
// with the 4 unused bits of the last symbol zero.
bool isKeyOf16Bytes(std::string_view key) noexcept {
  // The size test comes first, so the fixed indexes here and below stay in range.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (util::Base64Value(key[i]) < 0) return false;
  // 22 symbols hold 132 bits and the key needs 128. The last symbol must therefore have the value
  // 0, 16, 32 or 48, that is A, Q, g or w.
  return (util::Base64Value(key[21]) & 0x0F) == 0;
}

HandshakeRefusal refuse(http::status status, std::string_view reason) {
  return HandshakeRefusal{status, std::string(reason)};
}

}  // namespace

// A header may be repeated, so each of its lines is scanned on its own and one match is enough.
bool headerHasToken(const http::fields& fields, http::field name, std::string_view token) {
  auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (lineHasToken(it->value(), token)) return true;
  return false;
}

bool originAllowed(const http::request_header<>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  // An Origin of "null" has no scheme, fails to parse and is refused.
  auto parsed = boost::urls::parse_uri(it->value());
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return false;
  std::string hostPort(u.encoded_host());
  if (hostPort.empty()) return false;
  if (u.has_port()) {
    hostPort += ':';
    hostPort += u.port();
  }
  // A missing Host header reads as empty and cannot match, because hostPort is not empty here.
  return equalsIgnoreCase(hostPort, req[http::field::host]);
}

// The order determines the status: a POST without the upgrade tokens gets 400, and only one that
// carries both gets 405.
std::optional<HandshakeRefusal> checkHandshake(const http::request_header<>& req) {
  if (!headerHasToken(req, http::field::connection, "upgrade"))
    return refuse(http::status::bad_request,
                  "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                  "'Connection' header");
  if (!headerHasToken(req, http::field::upgrade, "websocket"))
    return refuse(http::status::bad_request,
                  "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                  "'Upgrade' header");
  if (req.method_string() != "GET")
    return refuse(http::status::method_not_allowed,
                  "websocket: the client is not using the websocket protocol: request method is not GET");
  if (!headerHasToken(req, http::field::sec_websocket_version, "13"))
    return refuse(http::status::bad_request,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (!originAllowed(req)) return refuse(http::status::forbidden, "websocket: request origin not allowed");
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().empty() || !isKeyOf16Bytes(key->value()))
    return refuse(http::status::bad_request,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                  "value of 16-byte in length");
  return std::nullopt;
}

// A SHA-1 digest is 20 bytes, so the result is 28 characters. It is empty if the digest call
// fails.
std::string acceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key).append(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLen = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digestLen, EVP_sha1(), nullptr) != 1) return {};
  // Sized for the largest digest, plus one byte for the terminating NUL that EVP_EncodeBlock
  // writes. The returned count leaves that NUL out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLen));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

// The body is only the standard phrase for the status, such as "Forbidden", so the detailed reason
// stays on the server.
http::response<http::string_body> refusalReply(http::status status, unsigned httpVersion) {
  http::response<http::string_body> res{status, httpVersion};
  res.set("Sec-Websocket-Version", "13");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  // Must follow the body assignment, because it sets Content-Length from the body's size.
  res.prepare_payload();
  return res;
}

// The reply is assembled as raw text, ready to be written to the stream unchanged.
std::string switchingProtocolsReply(std::string_view key) {
  std::string out;
  out.reserve(128);
  out.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ");
  out.append(acceptKey(key));
  out.append("\r\n\r\n");
  return out;
}

}  // namespace websocket

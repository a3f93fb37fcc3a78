/*
 * Exercises the opening steps of a websocket connection: judging the client's request, then
 * composing the 101 reply or the refusal. Most request checks start from one well-formed upgrade
 * request, which request() alters, writes out as HTTP text and parses again. The token, origin and
 * reply tests call their functions directly on hand-built fields. Table-driven cases run in loops,
 * and the failure text names the row. The reason texts and reply bytes are compared exactly, so a
 * change of wording in the handshake code fails here.
 */
#include "websocket/handshake.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace websocket;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 24 characters with two of padding, so 24 / 4 * 3 - 2 = 16 bytes, the length the key check
// demands. The exact 101 reply below depends on this value.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A request as the HTTP server would have parsed it. An entry with an empty
// name removes the standard header named by its value.
http::request_header<> request(const Headers& changes = {}, const std::string& method = "GET") {
  // These defaults pass every check, so a refusal in a test comes from its changes or its method.
  Headers headers{{"Host", "relay.example:8080"},
                  {"Upgrade", "websocket"},
                  {"Connection", "Upgrade"},
                  {"Sec-WebSocket-Key", kKey},
                  {"Sec-WebSocket-Version", "13"}};
  for (const auto& [name, value] : changes) {
    // Here the value is a header name, not a value: {"", "Upgrade"} drops the Upgrade header.
    if (name.empty()) {
      std::erase_if(headers, [&](const auto& h) { return h.first == value; });
      continue;
    }
    // Names are matched case-sensitively. {"Upgrade", "h2c"} replaces the default, while "upgrade"
    // would add a second line beside it. Names not in the defaults, such as Origin, are appended.
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end())
      it->second = value;
    else
      headers.emplace_back(name, value);
  }
  // The method goes in as raw text, so "get" reaches the check as written instead of being mapped
  // to the GET verb.
  std::string text = method + " /ws/agent HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // The blank line ends the header; without it the parser would still be waiting for more.
  text += "\r\n";
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << text;
  // Copies the header part out, since the parser that owns it dies on return.
  return parser.get().base();
}

TEST(Handshake, AdmitsAStandardRequest) {
  const auto refusal = checkHandshake(request());
  // The streamed text is evaluated only on failure, so an empty refusal is not dereferenced.
  EXPECT_FALSE(refusal) << refusal->reason;
}

// Each row breaks the standard request and pins both status and reason. The row with two faults,
// POST without the token, fixes the order: 400 for the missing token wins over 405 for the method.
TEST(Handshake, FirstFailingStepDecides) {
  struct Case {
    const char* name;
    Headers changes;
    std::string method;
    http::status status;
    std::string reason;
  };
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  const std::string badKey =
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
      "length";
  const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string badOrigin = "websocket: request origin not allowed";
  // The key rows surround the 16-byte rule: 20 characters give 15 bytes, and 24 with one "=" give
  // 17. The stray-bits key differs from kKey only in its last letter, R for Q, which sets a bit
  // that the padding leaves unused; the handshake refuses it although util::Base64Decode would let
  // it through.
  const Case cases[] = {
      {"no Connection",
       {{"", "Connection"}},
       "GET",
       http::status::bad_request,
       notWs + "'upgrade' token not found in 'Connection' header"},
      {"Connection keep-alive",
       {{"Connection", "keep-alive"}},
       "GET",
       http::status::bad_request,
       notWs + "'upgrade' token not found in 'Connection' header"},
      // Step 1 before step 3: a POST without the token gets 400.
      {"POST without upgrade",
       {{"Connection", "close"}},
       "POST",
       http::status::bad_request,
       notWs + "'upgrade' token not found in 'Connection' header"},
      {"no Upgrade",
       {{"", "Upgrade"}},
       "GET",
       http::status::bad_request,
       notWs + "'websocket' token not found in 'Upgrade' header"},
      {"Upgrade h2c",
       {{"Upgrade", "h2c"}},
       "GET",
       http::status::bad_request,
       notWs + "'websocket' token not found in 'Upgrade' header"},
      {"POST", {}, "POST", http::status::method_not_allowed, notWs + "request method is not GET"},
      {"lower-case get", {}, "get", http::status::method_not_allowed, notWs + "request method is not GET"},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, "GET", http::status::bad_request, badVersion},
      {"no version", {{"", "Sec-WebSocket-Version"}}, "GET", http::status::bad_request, badVersion},
      {"origin null", {{"Origin", "null"}}, "GET", http::status::forbidden, badOrigin},
      {"no key", {{"", "Sec-WebSocket-Key"}}, "GET", http::status::bad_request, badKey},
      {"key of 15 bytes", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}, "GET", http::status::bad_request, badKey},
      {"key of 17 bytes",
       {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}},
       "GET",
       http::status::bad_request,
       badKey},
      {"key unpadded", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}, "GET", http::status::bad_request, badKey},
      {"key not base64", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ!=="}}, "GET", http::status::bad_request, badKey},
      {"key with stray bits",
       {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR=="}},
       "GET",
       http::status::bad_request,
       badKey},
  };
  for (const auto& c : cases) {
    const auto refusal = checkHandshake(request(c.changes, c.method));
    // Stops the test when there is no refusal, because the next two lines dereference it.
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    EXPECT_EQ(refusal->reason, c.reason) << c.name;
  }
}

// Tokens are compared whole and without regard to case, with blanks and tabs around them ignored:
// "UPGRADE" matches, "Upgrades" does not.
TEST(Handshake, TokenLists) {
  struct Case {
    std::vector<std::string> lines;
    bool found;
  };
  const Case cases[] = {
      {{"Upgrade"}, true},
      {{"upgrade"}, true},
      {{"UPGRADE"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,Upgrade"}, true},
      {{" \tkeep-alive \t,\t Upgrade \t"}, true},
      {{"keep-alive", "Upgrade"}, true},  // a later line
      {{"Upgrade, keep-alive"}, true},
      {{"keep-alive"}, false},
      {{"Upgrades"}, false},
      {{"keep-alive; x, Upgrade"}, false},   // the line stops at ";"
      {{"keep-alive; x", "Upgrade"}, true},  // but the next line is read
      {{"\"Upgrade\""}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert() adds a further Connection line; set() would replace the one before and hide the
    // multi-line cases.
    for (const auto& line : c.lines) f.insert(http::field::connection, line);
    EXPECT_EQ(headerHasToken(f, http::field::connection, "upgrade"), c.found) << testing::PrintToString(c.lines);
  }
}

// Host and port of Origin must equal Host as text, ignoring case. The scheme and any path play no
// part, and no default port is filled in, so ":80" against a bare host is refused.
TEST(Handshake, SameOriginRule) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "relay.example:8080", true},
      {"http://relay.example:8080", "relay.example:8080", true},
      {"https://RELAY.Example:8080", "relay.example:8080", true},  // case only
      {"http://relay.example", "relay.example", true},
      {"http://relay.example:8080/some/path", "relay.example:8080", true},
      {"http://relay.example", "relay.example:8080", false},       // port only in Host
      {"http://relay.example:9090", "relay.example:8080", false},  // port mismatch
      {"http://relay.example:80", "relay.example", false},         // the port as written counts
      {"http://other.example:8080", "relay.example:8080", false},
      {"null", "relay.example:8080", false},
      {"", "relay.example:8080", false},
      {"file:///etc/passwd", "relay.example:8080", false},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://bad host", "bad host", false},
  };
  for (const auto& c : cases) {
    http::request_header<> req;
    req.method(http::verb::get);
    req.set(http::field::host, c.host);
    // A nullptr leaves the header out, which is allowed; an empty string sends an empty Origin,
    // which is refused.
    if (c.origin) req.set(http::field::origin, c.origin);
    EXPECT_EQ(originAllowed(req), c.allowed) << (c.origin ? c.origin : "(none)") << " vs " << c.host;
  }
  // Only the first Origin line counts.
  http::request_header<> req;
  req.set(http::field::host, "relay.example");
  // insert() keeps both lines. Had "null" been the one examined, the result would be false, as in
  // the table.
  req.insert(http::field::origin, "http://relay.example");
  req.insert(http::field::origin, "null");
  EXPECT_TRUE(originAllowed(req));
}

TEST(Handshake, AcceptKeyMatchesRfcVector) {
  // The expected value is the RFC 6455 example for this key.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Comparing the whole string also pins header order, line ends and the closing blank line.
TEST(Handshake, SwitchingProtocolsReplyIsExact) {
  EXPECT_EQ(switchingProtocolsReply(kKey),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

// The body is the status's reason phrase plus a newline, so "Bad Request\n" needs a Content-Length
// of 12.
TEST(Handshake, RefusalReply) {
  struct Case {
    http::status status;
    std::string body;
  };
  const Case cases[] = {
      {http::status::bad_request, "Bad Request\n"},
      {http::status::forbidden, "Forbidden\n"},
      {http::status::method_not_allowed, "Method Not Allowed\n"},
      {http::status::internal_server_error, "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    auto res = refusalReply(c.status);
    EXPECT_EQ(res.result(), c.status);
    // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1, the default when no
    // version is passed.
    EXPECT_EQ(res.version(), 11u);
    EXPECT_EQ(res["Sec-Websocket-Version"], "13");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res[http::field::content_length], std::to_string(c.body.size()));
    EXPECT_EQ(res.body(), c.body);
  }
  // A version given as second argument is carried into the reply, here HTTP/1.0.
  EXPECT_EQ(refusalReply(http::status::bad_request, 10).version(), 10u);
}

}  // namespace

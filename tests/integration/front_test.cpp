// The server front on a real socket: the gate, the router's answers and the
// request limits.

#include "tests/integration/relay_fixture.hpp"
#include "tests/support/runner.hpp"
#include "util/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testsupport::authHeader;
using testsupport::httpRequest;

using relaytest::kSalt;

// The relay fixture's server, asked plain HTTP questions.
class Front : public relaytest::Relay {
 protected:
  // With `auth` left empty no Authorization header is sent at all, which is how the tests below
  // ask as a stranger.
  testsupport::HttpResult get(const std::string& target, const std::string& auth = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    return httpRequest(port_, "GET", target, headers);
  }
};

TEST_F(Front, HelloAndRootAreOpen) {
  auto hello = get("/hello");
  ASSERT_TRUE(hello.error.empty()) << hello.error;
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  EXPECT_EQ(hello.headers["content-type"], "text/plain; charset=utf-8");

  // The query takes no part in matching the path, so this is still the open "/hello".
  auto helloQuery = get("/hello?x=1");
  EXPECT_EQ(helloQuery.status, 200);

  // A 404 here, not a 401, shows that the gate lets "/" through without a header and leaves the
  // answer to the router.
  auto root = get("/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "404 page not found\n");

  auto post = httpRequest(port_, "POST", "/hello");
  EXPECT_EQ(post.status, 200);
}

// The gate runs before the router and opens only for the exact paths: "/hello/", "//hello" and
// "/HELLO" get 401 without a header. With one, the path is cleaned before it is looked up, so
// "/./ws" goes to "/ws/" in a single redirect and a query is carried along unchanged.
TEST_F(Front, RouterAnswersByPath) {
  const std::string ok = authHeader(kSalt);
  struct Case {
    std::string target;
    bool withAuth;
    int status;
    // Empty means that the Location header is not checked.
    std::string location;
  } cases[] = {
      {"/hello/", false, 401, ""},
      {"//hello", false, 401, ""},
      {"/HELLO", false, 401, ""},
      {"/ws", false, 401, ""},
      {"/ws/client", false, 401, ""},
      {"/ws", true, 301, "/ws/"},
      {"/ws?a=1&b=2", true, 301, "/ws/?a=1&b=2"},
      {"/ws/../x", true, 301, "/x"},
      {"/ws//agent", true, 301, "/ws/agent"},
      {"/ws/./a?q", true, 301, "/ws/a?q"},
      {"/./ws", true, 301, "/ws/"},
      {"/nothing", true, 404, ""},
      {"/hello/", true, 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.withAuth ? ok : "");
    ASSERT_TRUE(r.error.empty()) << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "") << c.target;
    }
    // A WWW-Authenticate header would make browsers open their own login prompt.
    if (c.status == 401) {
      EXPECT_EQ(r.headers.count("www-authenticate"), 0u) << c.target;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
  }
}

// Every case asks for "/ws", because the router redirects it once the gate has let it through: 301
// means accepted, 401 refused, and no command connection is opened.
TEST_F(Front, GateJudgesTheAuthorizationValue) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Computes a matching token for any user and time. The JSON around it is written by hand, so a
  // case can bend one detail while the token itself stays right.
  auto token = [](const std::string& user, long long t) {
    util::AuthEntity a;
    a.Username = user;
    a.Time = t;
    return util::GenAuthToken(a, kSalt);
  };
  auto b64 = [](const std::string& s) { return util::Base64Encode(s); };
  std::string good = "{\"username\":\"u\",\"time\":" + std::to_string(now) + ",\"authtoken\":\"" + token("u", now) + "\"}";
  std::string upper = token("u", now);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Base64 pads only when the input length is not a multiple of 3. If `good` happens to need no
  // padding, stripping changes nothing and the value must pass, hence the computed expectation in
  // the "missing padding" case.
  std::string unpadded = b64(good);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  // The age limit is 300 s, but the passing case uses 298 to leave two seconds for the clock to
  // move on before the server looks. The 301 s case needs no such margin, as it can only grow
  // older.
  struct Case {
    std::string name;
    std::string value;
    bool passes;
  } cases[] = {
      {"valid", b64(good), true},
      {"keys in other cases",
       b64("{\"Username\":\"u\",\"TIME\":" + std::to_string(now) + ",\"AuthToken\":\"" + token("u", now) + "\"}"), true},
      {"username holding the separator",
       b64("{\"username\":\"a:b\",\"time\":" + std::to_string(now) + ",\"authtoken\":\"" + token("a:b", now) + "\"}"), true},
      {"300 s old", authHeader(kSalt, 298), true},
      {"301 s old", authHeader(kSalt, 301), false},
      {"an hour ahead", authHeader(kSalt, -3600), false},
      {"uppercase token",
       b64("{\"username\":\"u\",\"time\":" + std::to_string(now) + ",\"authtoken\":\"" + upper + "\"}"), false},
      {"missing padding", unpadded, unpadded == b64(good)},
      {"Basic prefix", "Basic " + b64(good), false},
      {"not base64", "!!!!", false},
      {"not JSON", b64("hello"), false},
      {"time as text", b64("{\"username\":\"u\",\"time\":\"" + std::to_string(now) + "\",\"authtoken\":\"x\"}"), false},
      {"time with fraction", b64("{\"username\":\"u\",\"time\":1.5,\"authtoken\":\"x\"}"), false},
      {"time missing", b64("{\"username\":\"u\",\"authtoken\":\"" + token("u", 0) + "\"}"), false},
      {"huge time", b64("{\"username\":\"u\",\"time\":99999999999999999999,\"authtoken\":\"x\"}"), false},
      {"text after the object", b64(good + "x"), false},
      {"not UTF-8", b64("{\"username\":\"\xff\",\"time\":" + std::to_string(now) + ",\"authtoken\":\"x\"}"), false},
      {"wrong salt", util::MakeAuthorization("u", now, "other"), false},
  };
  for (const auto& c : cases) {
    auto r = get("/ws", c.value);
    ASSERT_TRUE(r.error.empty()) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, c.passes ? 301 : 401) << c.name;
  }
  // The same header is accepted again and again.
  EXPECT_EQ(get("/ws", b64(good)).status, 301);
}

TEST_F(Front, TokensNestedDeepOrWithLoneSurrogatesPass) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  util::AuthEntity a;
  a.Username = "\xEF\xBF\xBD";  // what a lone "\ud83d" decodes to, and what a browser hashes for it
  a.Time = now;
  std::string record = R"({"username":"\ud83d","extra":)" + std::string(40, '[') + std::string(40, ']') +
                       R"(,"time":)" + std::to_string(now) + R"(,"authtoken":")" + util::GenAuthToken(a, kSalt) + "\"}";
  EXPECT_EQ(get("/ws", util::Base64Encode(record)).status, 301);
}

// The two values add up to 2 * 40 * 1024 = 81,920 bytes, split so that neither field carries the
// whole excess alone.
TEST_F(Front, OversizedHeaderGets431) {
  auto r = httpRequest(port_, "GET", "/hello", {{"X-Big1", std::string(40 * 1024, 'a')}, {"X-Big2", std::string(40 * 1024, 'b')}});
  EXPECT_EQ(r.status, 431) << r.error;
  // The server goes on serving.
  EXPECT_EQ(get("/hello").status, 200);
}

// Both requests go out in one write, so the second is already waiting while the first is answered.
// Only the second asks for the connection to be closed: that lets the exchange end without running
// into its timeout. The differing statuses, 200 and 404, tell the two replies apart in the joined
// output.
TEST_F(Front, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string two = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = testsupport::rawExchange(port_, two);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;
}

}  // namespace

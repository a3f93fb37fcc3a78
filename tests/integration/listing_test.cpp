// The admin listener's listing of sessions while they come and go, through
// the whole server: real command connections, the HTTP answer and its
// cursor.

#include "relay_fixture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using relaytest::kSalt;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// One GET on the admin listener; the body of a 200, or nothing.
std::optional<json::object> getJson(unsigned short port, const std::string& target) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buffer, res, ec);
  if (ec || res.result() != http::status::ok) return std::nullopt;
  return json::parse(res.body()).as_object();
}

struct ListingServer : ::testing::Test {
  std::shared_ptr<server::Server> srv;
  unsigned short port = 0, admin = 0;

  void SetUp() override {
    server::ServerConfig config;
    config.Host = "127.0.0.1";
    config.Port = "0";
    config.Salt = kSalt;
    config.Admin.emplace();
    config.Admin->Listen = "127.0.0.1:0";
    srv = std::make_shared<server::Server>(config);
    ASSERT_FALSE(srv->Listen(4));
    port = srv->Port();
    admin = srv->AdminPort();
  }
  void TearDown() override { srv->Stop(); }

  relaytest::Session join(int i) {
    relaytest::Session s{std::make_unique<testsupport::WsPeer>(), {}};
    if (auto ec = s.peer->connect("127.0.0.1", port)) {
      ADD_FAILURE() << "session " << i << ": connect: " << ec.message();
      return s;
    }
    auto reply = s.peer->upgrade(i % 2 ? "/ws/agent" : "/ws/client", {{"Authorization", testsupport::authHeader(kSalt)}});
    if (!reply || reply->status != 101) {
      ADD_FAILURE() << "session " << i << ": upgrade: " << (reply ? reply->head : reply.error().message());
      return s;
    }
    s.id = std::string(relaytest::readCommand(*s.peer)["payload"].as_object()["sessionId"].as_string());
    return s;
  }
};

// 1,000 sessions stay while 10,000 others come and go between the pages of
// a listing (pages of 50), some of them listed already and some still to
// come: each that stays is listed exactly once, and no session twice. Each
// peer here holds a few descriptors and the server one, within the 20,000 a
// process may hold, so about 2,000 sessions are open at a time.
TEST_F(ListingServer, PagingUnderChurnListsEveryStayingSessionOnce) {
  std::vector<relaytest::Session> stay;
  std::deque<relaytest::Session> go;  // open now, to leave during the listing
  for (int i = 0; i < 2000; ++i) {
    auto s = join(i);
    ASSERT_FALSE(s.id.empty());
    if (i % 2) {
      stay.push_back(std::move(s));
    } else {
      go.push_back(std::move(s));
    }
  }
  int left = 0;
  std::unordered_map<std::string, int> seen;
  std::string after;
  int pages = 0;
  for (; pages < 2000; ++pages) {
    auto page = getJson(admin, "/api/sessions?limit=50" + (after.empty() ? "" : "&after=" + after));
    ASSERT_TRUE(page);
    for (const auto& s : page->at("sessions").as_array()) ++seen[std::string(s.at("id").as_string())];
    // Between pages: the oldest and the newest of those still to leave go
    // (one listed already, one still to come), and new ones come, half of
    // them to leave again at once.
    for (int k = 0; k < 25 && go.size() >= 2; ++k, left += 2) {
      go.front().peer->close();
      go.pop_front();
      go.back().peer->close();
      go.pop_back();
    }
    for (int k = 0; k < 100 && left < 10000; ++k) {
      auto s = join(left);
      ASSERT_FALSE(s.id.empty());
      if (k % 2) {
        s.peer->close();
        ++left;
      } else {
        go.push_back(std::move(s));
      }
    }
    if (page->at("next").is_null()) break;
    after = std::string(page->at("next").as_string());
  }
  EXPECT_GE(left, 10000);  // the listing lasted through the whole churn
  EXPECT_LT(pages, 2000);
  for (const auto& s : stay) EXPECT_EQ(seen[s.id], 1) << s.id;
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

}  // namespace

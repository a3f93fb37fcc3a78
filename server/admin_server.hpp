#pragma once
// The admin listener: plain HTTP for operators, on an address of its own
// (keep it on loopback or a private network: what it shows asks for no
// token). GET /metrics (Prometheus text), /healthz, /readyz, / (the
// dashboard), /api/stats (the dashboard's JSON), and the live view:
// /api/sessions, /api/pipes (paged), /api/sessions/ID, /api/pipes/ID.
// Writes (POST /api/sessions/ID/close, /api/pipes/ID/close) need the
// operators' token, from the token file, as "Authorization: Bearer TOKEN";
// without a token file every write is refused. Anything else is 404.
//
// Thread safety: configure and listen before serve(); close() and
// loadToken() from any thread.

#include "server/http_server.hpp"
#include "server/metrics.hpp"
#include "skrivel/logger.hpp"
#include "util/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server {

class Registry;

// The dashboard page, embedded at build time.
extern const std::string_view kDashboardPage;

class AdminServer {
 public:
  struct Sources {
    std::function<metrics::Gauges()> gauges;  // what the registry holds now
    std::function<bool()> ready;              // whether the server takes requests
    Registry* registry = nullptr;             // the live view and the writes; none: 404
  };

  AdminServer(asio::io_context& ioc, Sources sources);
  // As HttpServer::setProxies; before serve().
  void setProxies(std::shared_ptr<const TrustedProxies> proxies, bool proxyProtocol) {
    http_.setProxies(std::move(proxies), proxyProtocol);
  }

  // Opens the listener on "host:port".
  boost::system::error_code listen(const std::string& address);
  tcp::endpoint localEndpoint() const { return http_.localEndpoint(); }
  // Serves, and samples the totals once a second for the dashboard's chart,
  // until close().
  asio::awaitable<boost::system::error_code> serve();
  void close();

  // Reads the operators' token from the first line of `path` (a file read:
  // at start, or on the reload thread); until the first success, or with no
  // path ever given, every write is refused. A failure keeps the token read
  // before. Returns what went wrong, empty when nothing did.
  std::string loadToken(const std::string& path);

  static constexpr std::size_t kSamples = 301;  // five minutes of rates

 private:
  using Digest = std::array<unsigned char, 32>;

  asio::awaitable<void> handle(ResponseWriter& w, Request& r);
  asio::awaitable<void> sampleEverySecond();
  // The live view and the writes under /api/ (but /api/stats).
  void handleApi(ResponseWriter& w, Request& r);
  void handleWrite(ResponseWriter& w, Request& r, std::string_view kind, std::string_view id);
  // Whether the request carries the token; answers it when not.
  bool authorized(ResponseWriter& w, const Request& r, std::string_view what);

  HttpServer http_;
  Sources sources_;
  asio::steady_timer timer_;
  std::mutex samplesLock_;  // guards samples_
  std::deque<metrics::Sample> samples_;
  skrivel::LoggerPtr audit_;  // "audit": every write, who asked and what came of it
  mutable util::Mutex tokenLock_;
  std::optional<Digest> token_ FERRY_GUARDED_BY(tokenLock_);  // the token's SHA-256; none: writes are disabled
};

}  // namespace server

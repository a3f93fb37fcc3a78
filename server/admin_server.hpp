#pragma once
// The admin listener: plain HTTP for operators, on an address of its own
// (keep it on loopback or a private network: it asks for no token).
// GET /metrics (Prometheus text), /healthz, /readyz, / (the dashboard) and
// /api/stats (the dashboard's JSON); anything else is 404.
//
// Thread safety: configure and listen before serve(); close() from any thread.

#include "server/http_server.hpp"
#include "server/metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

// The dashboard page, embedded at build time.
extern const std::string_view kDashboardPage;

class AdminServer {
 public:
  struct Sources {
    std::function<metrics::Gauges()> gauges;  // what the registry holds now
    std::function<bool()> ready;              // whether the server takes requests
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

  static constexpr std::size_t kSamples = 301;  // five minutes of rates

 private:
  asio::awaitable<void> handle(ResponseWriter& w, Request& r);
  asio::awaitable<void> sampleEverySecond();

  HttpServer http_;
  Sources sources_;
  asio::steady_timer timer_;
  std::mutex samplesLock_;  // guards samples_
  std::deque<metrics::Sample> samples_;
};

}  // namespace server

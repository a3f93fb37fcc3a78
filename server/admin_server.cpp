/*
 * Answers HTTP requests about the server's state from two kinds of data. Gauges and readiness are
 * fetched through the sources_ callbacks at request time, while the chart's history comes from
 * samples that a background coroutine collects. serve() starts that coroutine and then runs the
 * listener; handle() only reads the history. The two share samples_, guarded by samplesLock_.
 */
#include "server/admin_server.hpp"

#include "server/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace {

void answer(ResponseWriter& w, http::status status, std::string_view type, std::string body) {
  w.res.result(status);
  w.res.set(http::field::content_type, type);
  w.res.set(http::field::cache_control, "no-store");
  w.res.body() = std::move(body);
}

}  // namespace

AdminServer::AdminServer(asio::io_context& ioc, Sources sources)
    : http_(ioc), sources_(std::move(sources)), timer_(ioc) {
  // The handler holds a bare this, so the AdminServer must outlive the requests it serves.
  http_.setHandler([this](ResponseWriter& w, Request& r) { return handle(w, r); });
}

boost::system::error_code AdminServer::listen(const std::string& address) { return http_.listen(address); }

asio::awaitable<boost::system::error_code> AdminServer::serve() {
  asio::co_spawn(timer_.get_executor(), sampleEverySecond(), asio::detached);
  co_return co_await http_.serve();
}

void AdminServer::close() {
  http_.close();
  asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
}

asio::awaitable<void> AdminServer::sampleEverySecond() {
  for (;;) {
    {
      auto s = metrics::sample();
      // The inner block releases the lock before the co_await: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(samplesLock_);
      samples_.push_back(s);
      // 301 totals give 300 one-second differences.
      if (samples_.size() > kSamples) samples_.pop_front();
    }
    timer_.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> AdminServer::handle(ResponseWriter& w, Request& r) {
  constexpr std::string_view text = "text/plain; charset=utf-8";
  const std::string& p = r.path;
  bool known = p == "/" || p == "/metrics" || p == "/healthz" || p == "/readyz" || p == "/api/stats";
  // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (!known) {
    notFound(w);
    co_return;
  }
  auto method = r.msg.method();
  if (method != http::verb::get && method != http::verb::head) {
    answer(w, http::status::method_not_allowed, text, "405 method not allowed\n");
    w.res.set(http::field::allow, "GET, HEAD");
    co_return;
  }
  if (p == "/metrics") {
    answer(w, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metrics::PrometheusText(sources_.gauges()));
  } else if (p == "/healthz") {
    answer(w, http::status::ok, text, "ok");
  } else if (p == "/readyz") {
    bool ready = sources_.ready();
    answer(w, ready ? http::status::ok : http::status::service_unavailable, text, ready ? "ready" : "not ready");
  } else if (p == "/api/stats") {
    std::vector<metrics::Sample> samples;
    {
      // Copying under the lock lets the JSON be built without holding up the sampler.
      std::lock_guard lock(samplesLock_);
      samples.assign(samples_.begin(), samples_.end());
    }
    answer(w, http::status::ok, "application/json", metrics::StatsJson(sources_.gauges(), samples));
  } else {
    answer(w, http::status::ok, "text/html; charset=utf-8", std::string(kDashboardPage));
  }
}

}  // namespace server

#include "server/server.hpp"

#include "util/cpus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <csignal>
#include <exception>
#include <utility>

namespace server {

Server::Server(ServerConfig config)
    : httpServer(std::make_unique<HttpServer>(ioc_)),
      Config(std::move(config)),
      endpoint_(std::make_unique<Endpoint>(Config, registry_, logger)) {}

Server::~Server() {
  Stop();
  // Pending handlers go first, on every context, while all of them still
  // exist; the registries and the contexts themselves go after.
  ioc_.shutdown();
  for (auto& w : workers_) w->shutdown();
}

void Server::startWorkers(unsigned threads) {
  std::vector<asio::io_context*> contexts{&ioc_};
  for (unsigned i = 1; i < threads; ++i) {
    auto& w = workers_.emplace_back(std::make_unique<IoContext>());
    workerGuards_.emplace_back(w->get_executor());
    // The reactor's descriptors are taken now, not at the first accepted
    // connection, where running out of descriptors would throw.
    tcp::socket warmUp(*w);
    contexts.push_back(w.get());
  }
  httpServer->setContexts(std::move(contexts));
  for (auto& w : workers_) threads_.emplace_back([ctx = w.get()] { ctx->run(); });
}

void Server::stopAll() noexcept {
  ioc_.stop();
  for (auto& w : workers_) w->stop();
}

std::shared_ptr<Server> New(const std::string& configFile) {
  auto config = LoadConfig(configFile);
  if (!config) return nullptr;
  skrivel::Configure(config->Logger ? *config->Logger : skrivel::LoggersConfig{});
  auto logger = skrivel::GetLogger("server");
  logger->Info("create server");
  auto server = std::make_shared<Server>(std::move(*config));
  server->logger = std::move(logger);
  return server;
}

boost::system::error_code Server::openListener() {
  if (!logger) logger = skrivel::GetLogger("server");
  std::string address = Config.Host + ":" + Config.Port;
  HttpLimits limits;
  limits.headerTimeout = std::chrono::seconds(Config.limits.headerTimeoutSeconds);
  limits.maxHeaderBytes = static_cast<std::size_t>(Config.limits.maxHeaderBytes);
  httpServer->setLimits(limits);
  httpServer->setHandler([endpoint = endpoint_.get()](ResponseWriter& w, Request& r) { return endpoint->ServeHTTP(w, r); });
  endpoint_->registHandler();

  boost::system::error_code ec;
  if (!Config.Cert.empty() && !Config.Key.empty()) {
    logger->Info("start https server");
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(Config.Cert, ec);
    if (!ec) tls->use_private_key_file(Config.Key, asio::ssl::context::pem, ec);
    if (ec) {
      logger->Error("listen failed:", ec);
      return ec;
    }
    httpServer->setTls(std::move(tls));
  } else {
    logger->Info("start http server");
  }
  ec = httpServer->listen(address);
  if (ec) logger->Error("listen failed:", ec);
  return ec;
}

boost::system::error_code Server::Start() {
  if (auto ec = openListener()) return ec;
  auto self = shared_from_this();
  asio::signal_set signals(ioc_, SIGINT, SIGTERM);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) httpServer->close();
  });
  asio::co_spawn(ioc_, httpServer->serve(), [this, &signals](const std::exception_ptr&, boost::system::error_code ec) {
    serveError_ = ec;
    boost::system::error_code ignored;
    signals.cancel(ignored);
    stopAll();
  });
  startWorkers(util::usableCpus());
  ioc_.run();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (serveError_ == asio::error::operation_aborted) return {};  // stopped in order
  logger->Error("listen failed:", serveError_);
  return serveError_ ? serveError_ : boost::system::error_code(asio::error::operation_aborted);
}

boost::system::error_code Server::Listen(unsigned threads) {
  if (auto ec = openListener()) return ec;
  asio::co_spawn(ioc_, httpServer->serve(), [this](const std::exception_ptr&, boost::system::error_code ec) { serveError_ = ec; });
  if (threads == 0) threads = util::usableCpus();
  startWorkers(threads);
  threads_.emplace_back([this] { ioc_.run(); });
  return {};
}

void Server::Stop() {
  if (threads_.empty()) return;
  httpServer->close();
  stopAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

unsigned short Server::Port() const { return httpServer->localEndpoint().port(); }

}  // namespace server

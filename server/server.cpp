#include "server/server.hpp"

#include "pealwick/emitter.hpp"
#include "util/cpus.hpp"
#include "util/heap_trimmer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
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

boost::system::error_code Server::startWorkersOrStop(unsigned threads) {
  boost::system::error_code ec;
  try {
    startWorkers(threads);
    return {};
  } catch (const boost::system::system_error& e) {  // a context or a descriptor the system does not give
    ec = e.code();
  } catch (const std::system_error& e) {  // a thread
    ec = boost::system::error_code(e.code().value(), boost::system::system_category());
  }
  logger->Error("start failed:", ec);
  httpServer->close();
  stopAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return ec;
}

void Server::stopAll() noexcept {
  ioc_.stop();
  for (auto& w : workers_) w->stop();
}

std::shared_ptr<Server> New(const std::string& configFile) {
  auto config = LoadConfig(configFile);
  if (!config) return nullptr;
  if (!CheckSalt(config->Salt)) return nullptr;
  skrivel::Configure(config->Logger ? *config->Logger : skrivel::LoggersConfig{});
  auto logger = skrivel::GetLogger("server");
  logger->Info("create server");
  std::shared_ptr<Server> server;
  try {
    server = std::make_shared<Server>(std::move(*config));
  } catch (const boost::system::system_error& e) {  // the first I/O context, out of descriptors
    logger->Error("start failed:", e.code());
    return nullptr;
  }
  server->logger = std::move(logger);
  return server;
}

boost::system::error_code Server::openListener() {
  if (!logger) logger = skrivel::GetLogger("server");
  pealwick::SetExecutor(ioc_.get_executor());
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
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(ioc_, SIGINT, SIGTERM);
  } catch (const boost::system::system_error& e) {  // out of descriptors
    logger->Error("start failed:", e.code());
    return e.code();
  }
  signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) httpServer->close();
  });
  asio::co_spawn(ioc_, httpServer->serve(), [this, &signals](std::exception_ptr, boost::system::error_code ec) {
    serveError_ = ec;
    boost::system::error_code ignored;
    signals->cancel(ignored);
    stopAll();
  });
  if (auto ec = startWorkersOrStop(util::usableCpus())) return ec;
  // Off the I/O threads: gives the memory of a burst back once it is over.
  util::HeapTrimmer trimmer;
  trimmer.start();
  ioc_.run();
  for (auto& t : threads_) t.join();
  threads_.clear();
  trimmer.stop();
  if (serveError_ == asio::error::operation_aborted) return {};  // stopped in order
  logger->Error("listen failed:", serveError_);
  return serveError_ ? serveError_ : boost::system::error_code(asio::error::operation_aborted);
}

boost::system::error_code Server::Listen(unsigned threads) {
  if (auto ec = openListener()) return ec;
  asio::co_spawn(ioc_, httpServer->serve(), [this](std::exception_ptr, boost::system::error_code ec) { serveError_ = ec; });
  if (threads == 0) threads = util::usableCpus();
  if (auto ec = startWorkersOrStop(threads)) return ec;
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

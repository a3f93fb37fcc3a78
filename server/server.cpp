#include "server/server.hpp"

#include "server/metrics.hpp"
#include "server/tls_context.hpp"
#include "server/cluster.hpp"
#include "util/log_escape.hpp"
#include "util/cpus.hpp"
#include "util/heap_trimmer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
  if (adminIoc_) adminIoc_->shutdown();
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
  endpoint_->setRelayContexts(contexts);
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
  if (adminIoc_) adminIoc_->stop();
}

std::shared_ptr<Server> New(const std::string& configFile) {
  auto config = LoadConfig(configFile);
  if (!config) return nullptr;
  if (!CheckSalts(*config)) return nullptr;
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
  std::string address = Config.Host + ":" + Config.Port;
  HttpLimits limits;
  limits.headerTimeout = std::chrono::seconds(Config.limits.headerTimeoutSeconds);
  limits.maxHeaderBytes = static_cast<std::size_t>(Config.limits.maxHeaderBytes);
  httpServer->setLimits(limits);
  httpServer->setHandler(
      [endpoint = endpoint_.get()](ResponseWriter& w, Request& r) { return endpoint->ServeHTTP(w, r); });
  httpServer->setAnswerObserver([](unsigned status) { metrics::countHttpRequest(status); });
  endpoint_->registHandler();

  boost::system::error_code ec = joinCluster();
  if (ec) return ec;
  if (!Config.Cert.empty() && !Config.Key.empty()) {
    logger->Info("start https server");
    auto tls = MakeTlsContext(Config.Cert, Config.Key);
    if (!tls) {
      logger->Error("listen failed:", tls.error());
      return tls.error();
    }
    httpServer->setTls(std::move(*tls));
  } else {
    logger->Info("start http server");
  }
  ec = httpServer->listen(address);
  if (ec) {
    logger->Error("listen failed:", ec);
    return ec;
  }
  listening_ = true;
  return openAdmin();
}

boost::system::error_code Server::openAdmin() {
  if (!Config.Admin) return {};
  try {
    adminIoc_ = std::make_unique<IoContext>();
  } catch (const boost::system::system_error& e) {  // out of descriptors
    logger->Error("start failed:", e.code());
    listening_ = false;
    httpServer->close();
    return e.code();
  }
  admin_ = std::make_unique<AdminServer>(
      *adminIoc_, AdminServer::Sources{[this] { return registry_.gauges(); }, [this] { return ready(); }});
  const std::string& address = Config.Admin->Listen;
  boost::system::error_code ec = address.empty() ? asio::error::invalid_argument : admin_->listen(address);
  if (ec) {
    logger->Error("admin listen failed:", util::escapeForLog(address) + ": " + ec.message());
    listening_ = false;
    httpServer->close();
    admin_.reset();
    return ec;
  }
  logger->Info("start admin server");
  return {};
}

void Server::serveAdmin() {
  if (!admin_) return;
  asio::co_spawn(*adminIoc_, admin_->serve(), asio::detached);
  threads_.emplace_back([this] { adminIoc_->run(); });
}

unsigned short Server::AdminPort() const { return admin_ ? admin_->localEndpoint().port() : 0; }

bool Server::ready() const {
  // In cluster mode a node is ready only while Redis can be reached.
  return listening_.load() && (!cluster_ || cluster_->reachable());
}

void Server::reload() {
  if (!Config.Cert.empty()) {
    auto tls = MakeTlsContext(Config.Cert, Config.Key);
    if (tls) {
      httpServer->setTls(std::move(*tls));
      logger->Info("reload certificate:", Config.Cert);
    } else {
      logger->Error("reload certificate failed:", tls.error().message() + "; keeping the previous pair");
    }
  }
  // Every file appender reopens its file before its next line (after a
  // rotation, the file is made anew); no queued line is lost.
  skrivel::ReopenAll();
  logger->Info("reopen log files");
  if (endpoint_->reloadable()) {
    if (!reloadPool_) reloadPool_ = std::make_unique<asio::thread_pool>(1);
    asio::post(*reloadPool_, [this] { reloadAccess(); });
  }
}

void Server::reloadAccess() {
  auto loaded = LoadAccess(Config.Salt, Config.SaltFile, Config.Users, Config.UsersFile);
  if (!loaded) {
    logger->Error("reload users failed:", loaded.error().message() + "; keeping the previous rules");
    return;
  }
  std::shared_ptr<const AccessRules> rules = std::move(*loaded);
  endpoint_->setAccess(rules);
  if (rules->usersOn) {
    logger->Info("reload users:", std::to_string(rules->users.size()) + " users");
  } else {
    logger->Info("reload salt");
  }
  endpoint_->revokeStale(*rules);
}

void Server::waitSignal(asio::signal_set& signals) {
  signals.async_wait([this, &signals](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    if (signo == SIGHUP) {
      reload();
      waitSignal(signals);
      return;
    }
    httpServer->close();
  });
}

boost::system::error_code Server::joinCluster() {
  if (!Config.Cluster) return {};
  cluster_ = std::make_shared<Cluster>(ioc_, *Config.Cluster, logger);
  std::string why;
  // Blocking, but before any I/O thread runs. Redis unreachable now is no
  // reason not to serve: the tag is taken once it can be reached.
  if (cluster_->claim(why) == Cluster::Claim::tagAlive) {
    logger->Error("cluster refused:", why);
    cluster_.reset();
    return boost::system::errc::make_error_code(boost::system::errc::address_in_use);
  }
  // Commands other nodes send to this node's sessions.
  cluster_->onDelivery([this](std::string_view id, std::string_view text) {
    if (auto session = registry_.findSession(id)) session->SendText(std::string(text));
  });
  registry_.setCluster(cluster_);
  cluster_->start();
  return {};
}

asio::awaitable<boost::system::error_code> Server::serve() {
  // Cluster mode: connections are taken once commands from other nodes can
  // reach this node's sessions (its channel is subscribed), or after three
  // seconds without Redis; until then they wait in the listen queue.
  if (cluster_) {
    asio::steady_timer timer(ioc_);
    for (int i = 0; i < 300 && !cluster_->subscribed(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return co_await httpServer->serve();
}

boost::system::error_code Server::Start() {
  if (auto ec = openListener()) return ec;
  auto self = shared_from_this();
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(ioc_, SIGINT, SIGTERM, SIGHUP);
  } catch (const boost::system::system_error& e) {  // out of descriptors
    logger->Error("start failed:", e.code());
    return e.code();
  }
  waitSignal(*signals);
  serveAdmin();
  asio::co_spawn(ioc_, serve(), [this, &signals](const std::exception_ptr&, boost::system::error_code ec) {
    listening_ = false;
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
  if (reloadPool_) reloadPool_->join();
  if (cluster_) cluster_->remove();                              // this node's sessions count as ended at once
  if (serveError_ == asio::error::operation_aborted) return {};  // stopped in order
  logger->Error("listen failed:", serveError_);
  return serveError_ ? serveError_ : boost::system::error_code(asio::error::operation_aborted);
}

boost::system::error_code Server::Listen(unsigned threads) {
  if (auto ec = openListener()) return ec;
  serveAdmin();
  asio::co_spawn(ioc_, serve(), [this](const std::exception_ptr&, boost::system::error_code ec) {
    listening_ = false;
    serveError_ = ec;
  });
  if (threads == 0) threads = util::usableCpus();
  if (auto ec = startWorkersOrStop(threads)) return ec;
  threads_.emplace_back([this] { ioc_.run(); });
  return {};
}

void Server::Stop() {
  if (reloadPool_) reloadPool_->join();
  if (threads_.empty()) return;
  httpServer->close();
  if (admin_) admin_->close();
  stopAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (cluster_) cluster_->remove();
}

unsigned short Server::Port() const { return httpServer->localEndpoint().port(); }

}  // namespace server

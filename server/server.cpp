#include "server/server.hpp"

#include "server/metrics.hpp"
#include "server/tls_context.hpp"
#include "server/local_locator.hpp"
#include "util/log_escape.hpp"
#include "util/cpus.hpp"
#include "util/heap_trimmer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace server {

Server::Server(ServerConfig config, LocatorFactory makeLocator)
    : httpServer(std::make_unique<HttpServer>(ioc_)),
      Config(std::move(config)),
      makeLocator_(std::move(makeLocator)),
      endpoint_(std::make_unique<Endpoint>(Config, registry_, logger)) {
  Registry::Retention retention;
  retention.window = std::chrono::seconds(Config.limits.endedRetentionSeconds);
  retention.max = static_cast<std::size_t>(Config.limits.endedRetentionMax);
  registry_.setRetention(std::move(retention));
}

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

std::shared_ptr<Server> New(const std::string& configFile, LocatorFactory makeLocator) {
  auto config = LoadConfig(configFile);
  if (!config) return nullptr;
  if (!ValidateConfig(*config)) return nullptr;
  skrivel::Configure(config->Logger ? *config->Logger : skrivel::LoggersConfig{});
  auto logger = skrivel::GetLogger("server");
  logger->Info("create server");
  std::shared_ptr<Server> server;
  try {
    server = std::make_shared<Server>(std::move(*config), std::move(makeLocator));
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
  auto proxies = ParseTrustedProxies(Config.TrustedProxies);
  if (!proxies) {
    logger->Error("start failed:", "trustedProxies: " + proxies.error().message());
    return proxies.error().code;
  }
  proxies_ = std::make_shared<const TrustedProxies>(std::move(*proxies));
  httpServer->setProxies(proxies_, Config.ProxyProtocol);
  httpServer->setHandler(
      [endpoint = endpoint_.get()](ResponseWriter& w, Request& r) { return endpoint->ServeHTTP(w, r); });
  httpServer->setAnswerObserver([](unsigned status) { metrics::countHttpRequest(status); });
  httpServer->setRefusalObserver([endpoint = endpoint_.get()](const std::string& remoteAddr, unsigned status) {
    endpoint->refusedUnread(remoteAddr, status);
  });
  endpoint_->registHandler();

  boost::system::error_code ec = pickLocator();
  if (ec) return ec;
  // A node that cannot serve gives back at once what the locator took (its
  // tag): started again at another address, it would find it held.
  if (!Config.Cert.empty() && !Config.Key.empty()) {
    logger->Info("start https server");
    auto tls = MakeTlsContext(Config.Cert, Config.Key);
    if (!tls) {
      logger->Error("listen failed:", tls.error());
      locator_->stop();
      return tls.error();
    }
    httpServer->setTls(std::move(*tls));
  } else {
    logger->Info("start http server");
  }
  ec = httpServer->listen(address);
  if (ec) {
    logger->Error("listen failed:", ec);
    locator_->stop();
    return ec;
  }
  listening_ = true;
  ec = openAdmin();
  if (ec) locator_->stop();
  return ec;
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
      *adminIoc_, AdminServer::Sources{[this] {
                                          auto gauges = registry_.gauges();
                                          locator_->addGauges(gauges);
                                          return gauges;
                                        },
                                        [this] { return ready(); }, &registry_});
  admin_->setProxies(proxies_, Config.Admin->ProxyProtocol);
  if (const auto& tokenFile = Config.Admin->TokenFile; !tokenFile.empty()) {
    // ValidateConfig read it a moment ago; a file that has gone since
    // leaves the writes disabled until a reload reads it.
    if (auto why = admin_->loadToken(tokenFile); !why.empty()) logger->Error("admin token:", why);
  }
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

bool Server::ready() const { return listening_.load() && !endpoint_->draining() && locator_ && locator_->ready(); }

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
  const bool token = admin_ && !Config.Admin->TokenFile.empty();
  if (endpoint_->reloadable() || token) {
    if (!reloadPool_) reloadPool_ = std::make_unique<asio::thread_pool>(1);
  }
  if (endpoint_->reloadable()) asio::post(*reloadPool_, [this] { reloadAccess(); });
  if (token) {
    asio::post(*reloadPool_, [this] {
      if (auto why = admin_->loadToken(Config.Admin->TokenFile); !why.empty()) {
        logger->Error("reload admin token failed:", why + "; keeping the previous token");
      } else {
        logger->Info("reload admin token");
      }
    });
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
    if (signo == SIGTERM && Config.DrainSeconds > 0 && !endpoint_->draining()) {
      drain();
      waitSignal(signals);
      return;
    }
    if (drainTimer_) drainTimer_->cancel();
    httpServer->close();
  });
}

void Server::drain() {
  endpoint_->stopNewSessions();
  auto relaying = registry_.gauges().pipesRelaying;
  logger->Info("drain:", std::to_string(relaying) + " pipes relaying; stopping when none is left or after " +
                             std::to_string(Config.DrainSeconds) + " s");
  drainTimer_.emplace(ioc_);
  checkDrained(std::chrono::steady_clock::now() + std::chrono::seconds(Config.DrainSeconds));
}

void Server::checkDrained(std::chrono::steady_clock::time_point deadline) {
  auto relaying = registry_.gauges().pipesRelaying;
  if (relaying == 0 || std::chrono::steady_clock::now() >= deadline) {
    if (relaying == 0) {
      logger->Info("drain done:", "no pipe relays");
    } else {
      logger->Info("drain done:", std::to_string(relaying) + " pipes still relaying are cut");
    }
    httpServer->close();
    return;
  }
  // Looked at ten times a second: the count is a walk over the registry,
  // and a stop a tenth of a second late costs nothing.
  drainTimer_->expires_after(std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(100), deadline - std::chrono::steady_clock::now()));
  drainTimer_->async_wait([this, deadline](const boost::system::error_code& ec) {
    if (!ec) checkDrained(deadline);
  });
}

boost::system::error_code Server::pickLocator() {
  if (locator_) return {};
  if (makeLocator_) locator_ = makeLocator_(LocatorParts{ioc_, registry_, Config, logger});
  if (!locator_) {
    if (Config.Cluster) {
      logger->Error("cluster refused:", "this program runs one node only");
      return boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    }
    locator_ = std::make_unique<LocalLocator>(registry_);
  }
  endpoint_->setLocator(*locator_);
  return locator_->start();
}

asio::awaitable<boost::system::error_code> Server::serve() {
  // Connections are taken once the locator is ready for them; until then
  // they wait in the listen queue.
  co_await locator_->readyToServe();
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
  locator_->stop();  // what the locator shares learns at once that this node's sessions have ended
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
  if (locator_) locator_->stop();
}

unsigned short Server::Port() const { return httpServer->localEndpoint().port(); }

}  // namespace server

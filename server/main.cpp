#include "server/main.hpp"

#include "server/handlePipe.hpp"
#include "util/auth.hpp"
#include "util/cpus.hpp"
#include "util/log_escape.hpp"
#include "util/json.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pealwick/emitter.hpp"

namespace server {

Server::Server(ServerConfig config)
    : httpServer(std::make_unique<HttpServer>(ioc_)), Config(std::move(config)) {}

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

void Server::registHandler() {
  if (!mux) mux = std::make_unique<Router>();
  mux->Handle("/hello", [this](ResponseWriter& w, Request& r) { return HandleHello(w, r); });
  mux->Handle("/ws/", [this](ResponseWriter& w, Request& r) { return HandleWs(w, r); });
}

boost::system::error_code Server::openListener() {
  if (!logger) logger = skrivel::GetLogger("server");
  pealwick::SetExecutor(ioc_.get_executor());
  std::string address = Config.Host + ":" + Config.Port;
  HttpLimits limits;
  limits.headerTimeout = std::chrono::seconds(Config.limits.headerTimeoutSeconds);
  limits.maxHeaderBytes = static_cast<std::size_t>(Config.limits.maxHeaderBytes);
  httpServer->setLimits(limits);
  httpServer->setHandler([this](ResponseWriter& w, Request& r) { return ServeHTTP(w, r); });
  registHandler();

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
  asio::co_spawn(ioc_, httpServer->serve(), [this, &signals](std::exception_ptr, boost::system::error_code ec) {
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
  asio::co_spawn(ioc_, httpServer->serve(), [this](std::exception_ptr, boost::system::error_code ec) { serveError_ = ec; });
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

asio::awaitable<void> Server::ServeHTTP(ResponseWriter& w, Request& r) {
  logger->Info("request:", util::escapeForLog(r.path));
  if (!auth(r)) {
    HandleUnAutherized(w, r);
    co_return;
  }
  co_await mux->serve(w, r);
}

bool Server::auth(const Request& r) {
  logger->Debug("auth:", r.remoteAddr);
  if (r.path == "/" || r.path == "/hello") return true;
  auto it = r.msg.find(http::field::authorization);
  if (it == r.msg.end() || it->value().empty()) return false;
  auto entity = util::ParseAuthEntity(it->value());
  if (!entity) return false;
  return util::VerifyAuth(*entity, Config.Salt);
}

asio::awaitable<void> Server::HandleHello(ResponseWriter& w, Request&) {
  w.res.set(http::field::content_type, "text/plain; charset=utf-8");
  w.res.body() = "hello";
  co_return;
}

void Server::HandleUnAutherized(ResponseWriter& w, Request&) { w.res.result(http::status::unauthorized); }

asio::awaitable<void> Server::HandleWs(ResponseWriter& w, Request& r) {
  std::string lpath = r.path.substr(r.path.compare(0, 4, "/ws/") == 0 ? 4 : 0);

  // The upgrade comes first: every well-formed handshake under "/ws/" is
  // accepted, whatever its path.
  if (auto refusal = websocket::checkHandshake(r.msg)) {
    w.res = websocket::refusalReply(refusal->status, r.msg.version());
    logger->Error("upgrade failed:", refusal->reason);
    co_return;
  }
  if (w.buffered() > 0) {
    auto stream = w.hijack();
    stream.close();
    logger->Error("upgrade failed:", "websocket: client sent data before handshake is complete");
    co_return;
  }
  auto stream = w.hijack();
  std::string reply = websocket::switchingProtocolsReply(r.msg[http::field::sec_websocket_key]);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    stream.close();
    logger->Error("upgrade failed:", ec);
    co_return;
  }
  auto conn = std::make_shared<websocket::Connection>(std::move(stream));

  if (lpath.starts_with("client")) {
    HandleClient(std::move(conn), r);
  } else if (lpath.starts_with("agent")) {
    HandleAgent(std::move(conn), r);
  } else if (lpath.starts_with("pipe")) {
    HandlePipe(std::move(conn), r);
  } else {
    logger->Error("unknown path:", util::escapeForLog(lpath));
    conn->close();
  }
}

}  // namespace server

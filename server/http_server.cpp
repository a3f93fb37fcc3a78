#include "server/http_server.hpp"

#include "util/host_port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

namespace server {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Errors after which the listener itself is unusable; every other accept
// failure (descriptor exhaustion, an aborted handshake, ...) is retried.
bool listenerGone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument;
}

// Closes after an error reply without losing it: the send side is shut
// first and what the peer still sends is drained for a moment, so the
// kernel does not answer it with a reset that destroys the reply.
asio::awaitable<void> lingeringClose(websocket::Stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(500));
  auto done = std::make_shared<bool>(false);
  timer.async_wait([&stream, done](const boost::system::error_code& e) {
    if (!e && !*done) stream.close();
  });
  char sink[4096];
  for (std::size_t total = 0; total < std::size_t{1024} * 1024;) {
    auto [rec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  *done = true;
  timer.cancel();
  stream.close();
}

class addressCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "server.address"; }
  std::string message(int) const override { return "invalid port"; }
};

boost::system::error_code invalidPort() {
  static const addressCategory category;
  return {1, category};
}

void writeStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The answer to a request whose header could not be read: 431 for one too
// large, 400 for one that is not HTTP; none (the connection just closes) for
// a peer that went away.
http::status headerFailureStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return http::status::bad_request;
  return http::status{};
}

// A plain-text refusal after which the connection closes: "<code> <reason>".
http::response<http::string_body> refusal(http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.prepare_payload();
  return res;
}

// Fills the request's path and query from its target; false for a target
// that is neither "*", an absolute path nor an absolute URI.
bool parseTarget(Request& req) {
  std::string_view target = req.msg.target();
  if (target == "*") {
    req.path = "*";
    return true;
  }
  auto u = boost::urls::parse_uri_reference(target);
  if (!u || (target.empty() || (target.front() != '/' && !u->has_scheme()))) return false;
  req.path = u->path();
  req.rawQuery = std::string(u->encoded_query());
  return true;
}

}  // namespace

void tuneSocket(tcp::socket& socket) noexcept {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = socket.native_handle();
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  std::string a = addr.to_string();
  if (addr.is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

HttpServer::HttpServer(asio::io_context& ioc) : ioc_(ioc), acceptor_(ioc), retryTimer_(ioc) {}
HttpServer::~HttpServer() = default;

util::Result<ListenAddress> ResolveListenAddress(asio::io_context& ioc, const std::string& address) {
  auto split = util::SplitHostPort(address);
  if (!split) return split.error();
  std::string host = std::move(split->host), port = std::move(split->port);
  if (port.empty()) port = "0";
  // Decimal digits only: a service name ("http") or a number past 65535,
  // which the resolver would wrap, fails the listen.
  if (port.find_first_not_of("0123456789") != std::string::npos) return util::Error{invalidPort(), {}};
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));  // "08080" is 8080
  if (port.size() > 5 || std::stoul(port) > 65535) return util::Error{invalidPort(), {}};

  ListenAddress out;
  out.everyInterface = host.empty();
  if (host.empty()) {
    out.endpoints.emplace_back(asio::ip::address_v6::any(), 0);
    out.endpoints.emplace_back(asio::ip::address_v4::any(), 0);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? std::string() : host, port,
                                  host.empty() ? tcp::resolver::passive : tcp::resolver::flags(), ec);
  if (ec) return util::Error{ec, {}};
  if (host.empty()) {
    unsigned short p = results.begin()->endpoint().port();
    for (auto& c : out.endpoints) c.port(p);
  } else {
    for (const auto& r : results) out.endpoints.push_back(r.endpoint());
  }
  return out;
}

boost::system::error_code HttpServer::listen(const std::string& address) {
  // Resolving happens once at start-up, before any I/O thread runs.
  auto resolved = ResolveListenAddress(ioc_, address);
  if (!resolved) return resolved.error().code;
  const auto& candidates = resolved->endpoints;
  bool everyInterface = resolved->everyInterface;
  boost::system::error_code ec;

  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : candidates) {
    tcp::acceptor a(ioc_);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && everyInterface) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    acceptor_ = std::move(a);
    return {};
  }
  return last;
}

tcp::endpoint HttpServer::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void HttpServer::close() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retryTimer_.cancel();
  });
}

asio::awaitable<boost::system::error_code> HttpServer::serve() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Temporaries with destructors stay out of co_await expressions: GCC 12
    // can destroy them twice.
    asio::io_context& context = contexts_.empty() ? ioc_ : *contexts_[nextContext_++ % contexts_.size()];
    auto strand = asio::make_strand(context);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, tuple_awaitable);
    if (ec) {
      // Closed by close(), perhaps while the loop waited out a shortage:
      // the orderly stop, whatever the accept reported.
      if (!acceptor_.is_open()) co_return asio::error::operation_aborted;
      if (listenerGone(ec)) co_return ec;
      // Out of descriptors or a connection that died in the backlog: wait a
      // little and go on, so the loop neither spins nor gives up.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      writeStderr("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms\n");
      retryTimer_.expires_after(backoff);
      co_await retryTimer_.async_wait(tuple_awaitable);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(socket), tls_), asio::detached);
  }
}

asio::awaitable<std::optional<tcp::endpoint>> HttpServer::readProxyHeader(tcp::socket& socket,
                                                                          const tcp::endpoint& peer,
                                                                          beast::flat_buffer& buffer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limits_.headerTimeout);
  for (;;) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
    const ProxyHeader h = ParseProxyHeader(std::span<const std::uint8_t>(bytes, buffer.size()));
    if (h.state == ProxyHeader::State::invalid) co_return std::nullopt;
    if (h.state == ProxyHeader::State::complete) {
      buffer.consume(h.length);  // what follows is TLS or HTTP
      if (!h.source || !proxies_->trusts(peer.address())) co_return peer;
      co_return *h.source;
    }
    if (buffer.size() >= kProxyHeaderMax) co_return std::nullopt;
    auto space = buffer.prepare(kProxyHeaderMax - buffer.size());
    auto readOrTimeout = socket.async_read_some(space, tuple_awaitable) || timer.async_wait(tuple_awaitable);
    auto result = co_await std::move(readOrTimeout);
    if (result.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
}

asio::awaitable<void> HttpServer::serveConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  try {
    tuneSocket(socket);
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    peer = tcp::endpoint(Unmapped(peer.address()), peer.port());
    beast::flat_buffer buffer;
    if (proxyProtocol_) {
      auto client = co_await readProxyHeader(socket, peer, buffer);
      if (!client) {
        writeStderr("http: no valid PROXY protocol header from " + formatEndpoint(peer) + "\n");
        socket.close(ec);
        co_return;
      }
      peer = *client;
    }
    if (!tls) {
      websocket::Stream plain(std::move(socket));
      co_await serveRequests(std::move(plain), peer, std::move(buffer));
      co_return;
    }
    websocket::Stream stream{std::make_unique<websocket::TlsStream>(std::move(socket), *tls)};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limits_.headerTimeout);
    // Bytes read past a PROXY header are the start of the handshake.
    auto handshakeOrTimeout =
        stream.tls()->async_handshake(asio::ssl::stream_base::server, buffer.data(), tuple_awaitable) ||
        timer.async_wait(tuple_awaitable);
    auto result = co_await std::move(handshakeOrTimeout);
    boost::system::error_code hec =
        result.index() == 0 ? std::get<0>(std::get<0>(result)) : boost::system::error_code(asio::error::timed_out);
    if (hec) {
      writeStderr("http: TLS handshake error from " + formatEndpoint(peer) + ": " + hec.message() + "\n");
      stream.close();
      co_return;
    }
    co_await serveRequests(std::move(stream), peer, beast::flat_buffer());
  } catch (const std::exception&) {
    // A connection's failure never reaches the accept loop.
  }
}

asio::awaitable<void> HttpServer::serveRequests(websocket::Stream stream, tcp::endpoint peer,
                                                beast::flat_buffer buffer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The header is read first and the request judged on it; a body is
    // never read for a handler (none takes one) and is dropped afterwards.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);  // the body is only ever discarded, within maxBodyBytes

    timer.expires_after(limits_.headerTimeout);
    auto readOrTimeout =
        http::async_read_header(stream, buffer, parser, tuple_awaitable) || timer.async_wait(tuple_awaitable);
    auto result = co_await std::move(readOrTimeout);
    if (result.index() == 1) {  // too slow: the connection is dropped
      stream.close();
      co_return;
    }
    auto [ec, n] = std::get<0>(result);
    if (ec) {
      const http::status status = headerFailureStatus(ec);
      if (status != http::status{}) {
        auto res = refusal(status);
        answered(status);
        refused(formatEndpoint(peer), status);
        co_await http::async_write(stream, res, tuple_awaitable);
        co_await lingeringClose(stream);
      }
      stream.close();
      co_return;
    }

    Request req;
    req.msg = http::request<http::string_body>(parser.get().base());
    req.remoteAddr = formatEndpoint(ForwardedClient(*proxies_, peer, req.msg));
    if (!parseTarget(req)) {
      auto res = refusal(http::status::bad_request);
      answered(res.result());
      refused(req.remoteAddr, res.result());
      co_await http::async_write(stream, res, tuple_awaitable);
      stream.close();
      co_return;
    }
    if (!co_await serveRequest(stream, buffer, parser, timer, req)) co_return;
  }
}

asio::awaitable<bool> HttpServer::serveRequest(websocket::Stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::buffer_body>& parser,
                                               asio::steady_timer& timer, Request& req) {
  bool keepAlive = req.msg.keep_alive();
  bool head = req.msg.method() == http::verb::head;
  ResponseWriter w(stream, buffer);
  w.res.version(req.msg.version());
  w.res.result(http::status::ok);
  try {
    co_await handler_(w, req);
  } catch (const std::exception&) {
    if (w.hijacked()) co_return false;
    w.res = {};
    w.res.version(req.msg.version());
    w.res.result(http::status::internal_server_error);
    keepAlive = false;
  }
  if (w.hijacked()) co_return false;

  // The body nobody read. A peer that waits for "100 Continue" never gets
  // it: it has the answer instead and may now send its body or not, so
  // nothing after it on this connection can be told apart; the same when
  // the body is larger than is worth reading. Otherwise it is dropped and
  // the connection carries on.
  bool bodyLeft = !parser.is_done();
  if (bodyLeft && keepAlive) {
    auto length = parser.content_length();
    bool waitsForContinue = beast::iequals(req.msg[http::field::expect], "100-continue");
    if (!waitsForContinue && !(length && *length > limits_.maxBodyBytes)) {
      bodyLeft = !co_await discardBody(stream, buffer, parser, timer);
    }
    keepAlive = !bodyLeft;
  }

  auto& res = w.res;
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  res.prepare_payload();
  answered(res.result());
  boost::system::error_code wec;
  if (head) {
    http::response<http::empty_body> hres{res.base()};
    hres.content_length(res.body().size());
    std::tie(wec, std::ignore) = co_await http::async_write(stream, hres, tuple_awaitable);
  } else {
    std::tie(wec, std::ignore) = co_await http::async_write(stream, res, tuple_awaitable);
  }
  if (wec || !keepAlive) {
    // Unread bytes would make the kernel answer with a reset that can
    // destroy the answer: drain them for a moment first.
    if (!wec && bodyLeft) co_await lingeringClose(stream);
    stream.close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> HttpServer::discardBody(websocket::Stream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::buffer_body>& parser,
                                              asio::steady_timer& timer) {
  char sink[16 * 1024];
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    // Within the deadline of the request's header: a body that trickles in
    // costs no more time than a header would.
    auto readOrTimeout = http::async_read(stream, buffer, parser, tuple_awaitable) || timer.async_wait(tuple_awaitable);
    auto result = co_await std::move(readOrTimeout);
    if (result.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(result);
    if (ec && ec != http::error::need_buffer) co_return false;
    total += sizeof sink - parser.get().body().size;
    if (total > limits_.maxBodyBytes) co_return false;
  }
  co_return true;
}

}  // namespace server

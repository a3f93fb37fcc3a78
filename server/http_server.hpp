#pragma once
// The HTTP/1.1 server under the relay: accept loop, one coroutine per
// network connection on its own strand, keep-alive, TLS, a handler call per
// request, and the hand-over of a connection for the WebSocket upgrade.
//
// Ownership: owned by the Server; the connection coroutines it spawns own
// their streams until a handler hijacks one.
// Thread safety: configure (setHandler, setTls, setLimits, setContexts, listen) before
// serve(); afterwards only close() may be called, from any thread.

#include "server/trusted_proxies.hpp"
#include "util/error.hpp"
#include "websocket/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request as the handlers see it.
struct Identity;

struct Request {
  http::request<http::string_body> msg;
  std::string path;      // decoded, without the query
  std::string rawQuery;  // as sent, without the "?"
  // "ip:port" of the client ("[v6]:port" for IPv6): the peer's, or what a
  // trusted proxy said of it (PROXY protocol, X-Forwarded-For; port 0 when
  // it gave none).
  std::string remoteAddr;
  // Who the token says the request comes from, when users are configured
  // (set by the gate).
  std::shared_ptr<const Identity> who;
};

// A handler's answer. The response starts as 200 with no body; the server
// adds Content-Length and Date. A handler that upgrades takes the connection
// with hijack(); the server then writes nothing and forgets it.
class ResponseWriter {
 public:
  ResponseWriter(websocket::Stream& stream, beast::flat_buffer& buffer) : stream_(&stream), buffer_(&buffer) {}

  http::response<http::string_body> res;

  // Bytes the server has read past the end of the request.
  std::size_t buffered() const noexcept { return buffer_->size(); }
  beast::flat_buffer::const_buffers_type bufferedData() const noexcept { return buffer_->data(); }
  bool hijacked() const noexcept { return hijacked_; }
  websocket::Stream hijack() {
    hijacked_ = true;
    return std::move(*stream_);
  }

 private:
  websocket::Stream* stream_;
  beast::flat_buffer* buffer_;
  bool hijacked_ = false;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct HttpLimits {
  std::chrono::seconds headerTimeout{60};               // a request header must be complete within this
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;  // larger headers get 431
  std::size_t maxBodyBytes =
      std::size_t{1024} * 1024;  // bodies are dropped up to this; a larger one closes the connection
};

class HttpServer {
 public:
  explicit HttpServer(asio::io_context& ioc);
  ~HttpServer();

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  // May be called again while serving, from the listener's context: the
  // connections accepted from then on use the new context, open ones keep
  // theirs (each TLS session holds its own reference to it).
  void setTls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }
  // Called with the status of every response the server writes (a handler
  // that takes the connection answers for itself).
  void setAnswerObserver(std::function<void(unsigned status)> observer) { onAnswer_ = std::move(observer); }
  // Called with the client's address and the status of every request
  // refused before it could be read whole (a broken or too large header, a
  // target that is no path).
  void setRefusalObserver(std::function<void(const std::string& remoteAddr, unsigned status)> observer) {
    onRefused_ = std::move(observer);
  }
  void setLimits(const HttpLimits& limits) { limits_ = limits; }
  // The proxies whose word on the client's address is believed, and whether
  // every connection starts with a PROXY protocol header (read before TLS
  // and HTTP, within the header timeout; a connection without a valid one
  // is closed). Set before serve().
  void setProxies(std::shared_ptr<const TrustedProxies> proxies, bool proxyProtocol) {
    proxies_ = std::move(proxies);
    proxyProtocol_ = proxyProtocol;
  }
  // The contexts accepted connections are spread over, in turn; each gets a
  // strand on one of them. Empty (the default): the listener's own context.
  // Set before serve() starts; the contexts must outlive the server.
  void setContexts(std::vector<asio::io_context*> contexts) { contexts_ = std::move(contexts); }

  // Opens the listener on "host:port" (host empty: every interface; IPv6 in
  // brackets; port empty: any free port).
  boost::system::error_code listen(const std::string& address);
  tcp::endpoint localEndpoint() const;

  // Accepts until the listener fails or is closed; returns that failure
  // (operation_aborted after close()).
  asio::awaitable<boost::system::error_code> serve();

  // Closes the listener; serve() then returns. Open connections go on.
  void close();

 private:
  asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  void answered(http::status status) const {
    if (onAnswer_) onAnswer_(static_cast<unsigned>(status));
  }
  void refused(const std::string& remoteAddr, http::status status) const {
    if (onRefused_) onRefused_(remoteAddr, static_cast<unsigned>(status));
  }
  asio::awaitable<void> serveRequests(websocket::Stream stream, tcp::endpoint peer, beast::flat_buffer buffer);
  // Reads the PROXY protocol header into `buffer` and takes it off: the
  // client's address it gives (the peer's own when the peer is not trusted
  // or the header names none), or nothing when there is no valid header.
  asio::awaitable<std::optional<tcp::endpoint>> readProxyHeader(tcp::socket& socket, const tcp::endpoint& peer,
                                                                beast::flat_buffer& buffer);
  // Runs the handler on one request whose header has been read and writes
  // its answer; false when the connection is done with (taken by the
  // handler, or closed after the answer).
  asio::awaitable<bool> serveRequest(websocket::Stream& stream, beast::flat_buffer& buffer,
                                     http::request_parser<http::buffer_body>& parser, asio::steady_timer& timer,
                                     Request& req);
  // Reads and drops the rest of a request's body, at most maxBodyBytes of
  // it, before `timer` expires; false when it could not (the connection
  // must then close).
  asio::awaitable<bool> discardBody(websocket::Stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser, asio::steady_timer& timer);

  asio::io_context& ioc_;
  std::vector<asio::io_context*> contexts_;
  std::size_t nextContext_ = 0;  // touched only by serve()
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;  // the accept loop's back-off; cancelled by close()
  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  HttpLimits limits_;
  std::function<void(unsigned)> onAnswer_;
  std::function<void(const std::string&, unsigned)> onRefused_;
  std::shared_ptr<const TrustedProxies> proxies_ = std::make_shared<const TrustedProxies>();
  bool proxyProtocol_ = false;
};

// Sets TCP keep-alive (probes after 15 s idle) and TCP_NODELAY; errors ignored.
void tuneSocket(tcp::socket& socket) noexcept;

// Where a listener on "host:port" would listen: the port checked (decimal
// digits for 0 to 65535; empty is any free port) and the host resolved, in
// the order binding tries them; nothing is opened. Resolving may block.
struct ListenAddress {
  std::vector<tcp::endpoint> endpoints;
  bool everyInterface = false;  // the host was empty
};
util::Result<ListenAddress> ResolveListenAddress(asio::io_context& ioc, const std::string& address);

// "ip:port", with the address in brackets for IPv6.
std::string formatEndpoint(const tcp::endpoint& ep);

}  // namespace server

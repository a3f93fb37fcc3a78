#include "peer/relay.hpp"

#include "peer/command.hpp"
#include "peer/error.hpp"
#include "peer/log.hpp"
#include "util/auth.hpp"
#include "util/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <ctime>

namespace util {

// A WebSocket over TLS ends with the TLS goodbye, then the TCP one.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
  s.sayGoodbye();
  boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type role, TlsStream& s, boost::system::error_code& ec) {
  s.sayGoodbye();
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

}  // namespace util

namespace peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto connectLimit = std::chrono::seconds(10);

// The TCP socket at the bottom of a WebSocket stream, plain or over TLS.
template <class Ws>
tcp::socket& socketOf(Ws& ws) {
  auto& lowest = beast::get_lowest_layer(ws);
  if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, beast::tcp_stream>) {
    return lowest.socket();
  } else {
    return lowest;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Next>
class LinkImpl final : public Link {
 public:
  template <class... A>
  explicit LinkImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<boost::system::result<std::string>> readMessage() override {
    beast::flat_buffer buf;
    ws_.read_message_max(1 << 20);
    auto r = co_await (ws_.async_read(buf, nothrow) || watchClosing());
    auto [ec, n] = std::get<0>(std::move(r));
    if (ec) co_return ec;
    co_return beast::buffers_to_string(buf.data());
  }

  bool gotText() const override { return ws_.got_text(); }

  asio::awaitable<boost::system::result<std::size_t>> readSome(asio::mutable_buffer b, bool& messageDone) override {
    // Data messages may be of any size: they are streamed, never held whole.
    ws_.read_message_max(0);
    auto [ec, n] = co_await ws_.async_read_some(b, nothrow);
    if (ec) co_return ec;
    messageDone = ws_.is_message_done();
    co_return n;
  }

  asio::awaitable<error_code> write(asio::const_buffer b, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(b, nothrow);
    co_return ec;
  }

  asio::awaitable<error_code> close() override {
    closing_ = true;
    if (!ws_.is_open()) co_return error_code();
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, nothrow);
    abort();
    co_return ec;
  }

  void abort() override {
    closing_ = true;
    error_code ignored;
    socketOf(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      beast::get_lowest_layer(ws_).close();
    } else {
      socketOf(ws_).close(ignored);
    }
  }

 private:
  // When the relay breaks the protocol, the stream sends its close frame
  // and then waits for the relay to hang up, bounded only by the idle timer
  // (tens of seconds), after which the read fails with a misleading error.
  // Ending the wait by shutting down the receiving side makes the read
  // complete at once with the protocol error itself. Never completes, so
  // the read it runs beside always wins.
  asio::awaitable<void> watchClosing() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (;;) {
      t.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await t.async_wait(nothrow);
      if (ec) co_return;
      if (!closing_ && !ws_.is_open()) {
        error_code ignored;
        socketOf(ws_).shutdown(tcp::socket::shutdown_receive, ignored);
        t.expires_at(asio::steady_timer::time_point::max());
        co_await t.async_wait(nothrow);
        co_return;
      }
    }
  }

  websocket::stream<Next> ws_;
  bool closing_ = false;  // close() or abort() was asked for
};

using PlainLink = LinkImpl<beast::tcp_stream>;
// Over TLS the stream sits on the socket itself: OpenSSL receives and sends
// several records per system call, with no copy through buffers of its own.
using TlsLink = LinkImpl<util::TlsStream>;

}  // namespace

boost::system::result<RelayUrl> ParseRelayUrl(std::string_view text, std::string& why) {
  auto u = boost::urls::parse_uri(text);
  if (!u) {
    why = "not a URL: " + std::string(text);
    return u.error();
  }
  RelayUrl out;
  std::string scheme = lower(u->scheme());
  if (scheme == "wss") {
    out.Tls = true;
  } else if (scheme != "ws") {
    why = "the server URL must start with ws:// or wss://";
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  if (u->has_userinfo()) {
    why = "the server URL must not carry credentials";
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  if (u->has_query() || u->has_fragment()) {
    why = "the server URL must not have a query or a fragment";
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  out.Host = u->host_address();
  if (out.Host.empty()) {
    why = "the server URL has no host";
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  std::string defaultPort = out.Tls ? "443" : "80";
  out.Port = u->has_port() && !u->port().empty() ? std::string(u->port()) : defaultPort;
  for (char c : out.Port) {
    if (c < '0' || c > '9') {
      why = "the server URL has a bad port";
      return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
  }
  out.HostHeader = std::string(u->encoded_host_and_port());
  if (out.Port == defaultPort) out.HostHeader = std::string(u->encoded_host());
  out.Prefix = std::string(u->encoded_path());
  while (!out.Prefix.empty() && out.Prefix.back() == '/') out.Prefix.pop_back();
  return out;
}

boost::system::result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsOptions& o, std::string& why) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // AES-128-GCM first: as strong as a tunnel needs and about a quarter
  // cheaper than AES-256 per byte, which is what bulk transfers pay for.
  // The relay takes our order unless it insists on its own.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  error_code ec;
  if (o.InsecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none, ec);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!o.CaFile.empty()) {
    ctx->load_verify_file(o.CaFile, ec);
    if (ec) {
      why = "cannot load the CA file " + o.CaFile + ": " + ec.message();
      return ec;
    }
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) {
      why = "cannot load the system's trusted certificates: " + ec.message();
      return ec;
    }
  }
  return ctx;
}

std::string RelayTarget(const RelayUrl& url, std::string_view role, std::string_view id, const QueryParams& params) {
  boost::urls::url u;
  u.set_encoded_path(url.Prefix);
  u.segments().push_back("ws");
  u.segments().push_back(role);
  if (!id.empty()) u.segments().push_back(id);
  u.set_path_absolute(true);
  for (const auto& [k, v] : params) u.params().append({k, v});
  return std::string(u.encoded_target());
}

bool IsProtocolError(const error_code& ec) { return ec == websocket::condition::protocol_violation; }

std::string DescribeRelayFailure(const error_code& ec) {
  if (IsProtocolError(ec)) return "protocol error from the relay: " + ec.message();
  return ec.message();
}

std::string DescribeRelayFailure(const error_code& ec, const Relay& relay, const Declined& declined,
                                 const std::string& name) {
  if (declined.Status == 0) return DescribeRelayFailure(ec);
  std::string answer = "HTTP " + std::to_string(declined.Status);
  if (!declined.Body.empty()) answer += " \"" + Printable(declined.Body) + "\"";
  if (ec == error::relay_refused_credentials) {
    return "the relay refused the credentials of user " + Printable(relay.User) +
           " (check the salt, the user name and the clock): " + answer;
  }
  if (ec == error::name_not_allowed) {
    return "the relay does not let user " + Printable(relay.User) + " hold the name " + name + ": " + answer;
  }
  if (ec == error::name_held_by_another_user) {
    return "the name " + name + " is held by an agent of another user: " + answer;
  }
  return DescribeRelayFailure(ec) + ": " + answer;
}

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Keep-alive probes after 15 s of silence, every 5 s, 3 of them; data that
// goes unacknowledged for 45 s drops the connection too.
void keepAlive(tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = 15, interval = 5, count = 3;
  unsigned userTimeout = 45000;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Connects the TCP stream under `ws` to one of `endpoints`, within the
// connect limit, and tunes the socket.
template <class Ws>
asio::awaitable<error_code> connectTcp(Ws& ws, const tcp::resolver::results_type& endpoints,
                                       const std::string& target) {
  auto& lowest = beast::get_lowest_layer(ws);
  tcp::endpoint ep;
  if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, beast::tcp_stream>) {
    lowest.expires_after(connectLimit);
    auto [cec, connected] = co_await lowest.async_connect(endpoints, nothrow);
    if (cec) co_return cec;
    ep = connected;
  } else {
    asio::steady_timer limit(lowest.get_executor(), connectLimit);
    auto r = co_await (asio::async_connect(lowest, endpoints, nothrow) || limit.async_wait(nothrow));
    if (r.index() == 1) co_return beast::error::timeout;
    auto [cec, connected] = std::get<0>(r);
    if (cec) co_return cec;
    ep = connected;
  }
  socketOf(ws).set_option(tcp::no_delay(true));
  keepAlive(socketOf(ws));
  Info("connected to ", ep.address().to_string(), " port ", ep.port(), " for ", target);
  co_return error_code{};
}

// The TLS handshake with the relay, on the connected stream of `ws`.
template <class Ws>
asio::awaitable<error_code> handshakeTls(Ws& ws, const Relay& relay) {
  const RelayUrl& url = relay.Url;
  auto& tls = ws.next_layer();
  error_code aec;
  asio::ip::make_address(url.Host, aec);
  // Name indication only for names: RFC 6066 leaves addresses out.
  if (aec && !SSL_set_tlsext_host_name(tls.native_handle(), url.Host.c_str())) {
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  if (relay.VerifyPeer) tls.set_verify_callback(ssl::host_name_verification(url.Host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (hec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(hec.value())) == SSL_R_WRONG_VERSION_NUMBER) {
    co_return error::relay_speaks_plain;
  }
  co_return hec;
}

// The WebSocket upgrade of `target` on the connected (and, with TLS, shaken
// hands) stream of `ws`, with the credentials and the `extra` headers.
template <class Ws>
asio::awaitable<error_code> handshakeWebSocket(Ws& ws, const Relay& relay, const std::string& target,
                                               const Headers& extra, Declined* declined) {
  if constexpr (std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    beast::get_lowest_layer(ws).expires_never();
  }
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(15);
  t.idle_timeout = std::chrono::seconds(40);  // a ping goes out after half of it
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.auto_fragment(false);
  // Client frames are masked through this buffer: the 4 KiB default would
  // cost a system call per 4 KiB sent.
  ws.write_buffer_bytes(256 * 1024);
  std::string authorization =
      util::MakeAuthorization(relay.User, static_cast<std::int64_t>(std::time(nullptr)), relay.Salt);
  ws.set_option(websocket::stream_base::decorator([authorization, extra](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "ferry");
    req.set(beast::http::field::authorization, authorization);
    for (const auto& [k, v] : extra) req.set(k, v);
  }));
  websocket::response_type res;
  auto [wec] = co_await ws.async_handshake(res, relay.Url.HostHeader, target, nothrow);
  if (wec == websocket::error::upgrade_declined) {
    Info("the relay answered ", res.result_int(), " on ", target);
    std::string body = res.body().substr(0, 200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    if (declined) *declined = Declined{res.result_int(), body};
    if (res.result_int() == 403 && body == "name not allowed") co_return error::name_not_allowed;
    if (res.result_int() == 403 && body == "name held by another user") co_return error::name_held_by_another_user;
    if (res.result_int() == 401 || res.result_int() == 403) co_return error::relay_refused_credentials;
    if (res.result_int() == 400) co_return error::relay_bad_request;
    co_return error::relay_refused_upgrade;
  }
  if constexpr (std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    // A TLS server hangs up on the plain request, or answers with a
    // TLS alert that does not parse as HTTP.
    if (wec && wec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
      co_return error::relay_speaks_tls;
    }
  }
  if (wec) co_return wec;
  // From here the limit bounds only the closing handshake, so a protocol
  // error from the relay ends the connection within a second.
  t.handshake_timeout = std::chrono::seconds(1);
  ws.set_option(t);
  co_return wec;
}

// Connects `ws` to the relay and upgrades it to a WebSocket on `target`.
template <class Ws>
asio::awaitable<error_code> upgrade(Ws& ws, const Relay& relay, const tcp::resolver::results_type& endpoints,
                                    const std::string& target, const Headers& extra, Declined* declined) {
  if (auto ec = co_await connectTcp(ws, endpoints, target)) co_return ec;
  if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    if (auto ec = co_await handshakeTls(ws, relay)) co_return ec;
  }
  co_return co_await handshakeWebSocket(ws, relay, target, extra, declined);
}

}  // namespace

asio::awaitable<boost::system::result<std::unique_ptr<Link>>> Dial(const Relay& relay, std::string target,
                                                                   Headers extra, Declined* declined) {
  auto ex = co_await asio::this_coro::executor;
  const RelayUrl& url = relay.Url;
  for (const auto& [k, v] : extra) {
    if (hasControl(k) || hasControl(v)) co_return error::bad_header;
  }

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.Host, url.Port, nothrow);
  if (rec) co_return rec;

  std::unique_ptr<Link> link;
  error_code ec;
  if (url.Tls) {
    auto l = std::make_unique<TlsLink>(tcp::socket(ex), *relay.Tls);
    ec = co_await upgrade(l->ws(), relay, endpoints, target, extra, declined);
    link = std::move(l);
  } else {
    auto l = std::make_unique<PlainLink>(ex);
    ec = co_await upgrade(l->ws(), relay, endpoints, target, extra, declined);
    link = std::move(l);
  }
  if (ec) co_return ec;
  co_return link;
}

}  // namespace peer

/*
 * Passes an incoming upgrade request on to the node whose tag its pipe id carries, then relays
 * bytes between the two connections. HandOverToOwner decides where the attach belongs, asking the
 * directory for the owner's address; HandOver connects, sends the request and starts two detached
 * copy coroutines that share one Splice. The peer's connection stays in the ResponseWriter until
 * the request has been written to the owner, so after an earlier failure the caller still has it.
 */
#include "server/cluster/handover.hpp"

#include "server/cluster/cluster.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>

namespace server::cluster {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
// Errors come back as values. The || operator waits for the first operation that succeeds, so a
// thrown connect error would leave it waiting for the timer; as a tuple, the error ends the wait
// at once.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kConnectTimeout{3};

// The joined connections: a is the peer's, b the owner's. Both copies hold it by shared_ptr, so
// the streams live until the second copy ends. closed has no lock, so the copies must not run at
// the same time.
struct Splice {
  websocket::Stream a, b;
  bool closed = false;

  void closeBoth() {
    if (closed) return;
    closed = true;
    a.close();
    b.close();
  }
};

asio::awaitable<void> copy(std::shared_ptr<Splice> s, bool forward) {
  // Plain new leaves the buffer uninitialised, where make_unique would zero it first.
  std::unique_ptr<std::array<char, kHandOverBuffer>> buf(new std::array<char, kHandOverBuffer>);
  websocket::Stream& from = forward ? s->a : s->b;
  websocket::Stream& to = forward ? s->b : s->a;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(*buf), tuple_awaitable);
    // Bytes can arrive together with an error, so they are passed on before rec is looked at. The
    // next read waits for this write, which is what bounds the bytes held.
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf->data(), n), tuple_awaitable);
      if (wec) break;
    }
    if (rec) break;
  }
  // An end in either direction ends both: closing the streams makes the other copy's pending
  // operation fail, so it leaves its loop too.
  s->closeBoth();
}

}  // namespace

asio::awaitable<bool> HandOver(ResponseWriter& w, const Request& r, const std::string& address,
                               asio::ssl::context* tls) {
  auto executor = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // An IPv6 literal loses its brackets, which are not part of the address to resolve:
  // "[fd00::2]:8443" splits at the last colon, and "[fd00::2]" becomes "fd00::2".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  // Set once, so the limit covers resolving, connecting and the TLS handshake together: if the
  // first two take 1 s each, 1 s is left for the third.
  timer.expires_after(kConnectTimeout);
  auto resolved = co_await (resolver.async_resolve(host, port, tuple_awaitable) || timer.async_wait(tuple_awaitable));
  // Index 0 means the operation ended before the timer, though perhaps with an error, which is
  // checked separately.
  if (resolved.index() != 0) co_return false;
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return false;
  tcp::socket socket(executor);
  auto connected =
      co_await (asio::async_connect(socket, endpoints, tuple_awaitable) || timer.async_wait(tuple_awaitable));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return false;
  tuneSocket(socket);
  // A silent owner (cut off, its host gone) ends the connection within
  // seconds rather than at the peers' own timeouts.
  {
    // Two quiet seconds, then four probes 2 s apart: 2 + 4 * 2 = 10 s, the same as
    // kHandOverUserTimeout.
    int fd = socket.native_handle(), idle = 2, interval = 2, count = 4;
    auto userTimeout = static_cast<unsigned>(std::chrono::milliseconds(kHandOverUserTimeout).count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  }

  std::optional<websocket::Stream> upstream;
  if (tls) {
    auto stream = std::make_unique<websocket::TlsStream>(std::move(socket), *tls);
    // Set before the handshake, so that a certificate that is untrusted or made out to another
    // host fails it.
    stream->set_verify_mode(asio::ssl::verify_peer);
    stream->set_verify_callback(asio::ssl::host_name_verification(host));
    ::SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    auto shook = co_await (stream->async_handshake(asio::ssl::stream_base::client, tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
    if (shook.index() != 0 || std::get<0>(std::get<0>(shook))) co_return false;
    upstream.emplace(std::move(stream));
  } else {
    upstream.emplace(std::move(socket));
  }

  // The request as it came, then whatever the peer sent after it.
  http::request<http::string_body> request = r.msg;
  http::request_serializer<http::string_body> serializer(request);
  auto [wec, n] = co_await http::async_write(*upstream, serializer, tuple_awaitable);
  if (wec) co_return false;
  // These bytes have already left the peer's socket, so copy would not read them; they must reach
  // the owner before copying starts.
  if (w.buffered() > 0) {
    auto [bec, m] = co_await asio::async_write(*upstream, w.bufferedData(), tuple_awaitable);
    if (bec) co_return false;
  }

  // Taken only now: once hijacked, the connection can't be given back, so no step after this may
  // return false.
  auto splice = std::make_shared<Splice>(Splice{w.hijack(), std::move(*upstream)});
  asio::co_spawn(executor, copy(splice, true), asio::detached);
  asio::co_spawn(executor, copy(splice, false), asio::detached);
  co_return true;
}

namespace {

// The owner's address, asked of the directory from inside a coroutine.
template <class Token>
auto asyncNodeAddress(Cluster& cluster, std::string tag, Token&& token) {
  return asio::async_initiate<Token, void(bool, std::optional<std::string>)>(
      [&cluster, tag = std::move(tag)](auto handler) {
        // Shared, so that the callback can be copied even when the handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        cluster.nodeAddress(tag, [h](bool asked, std::optional<std::string> address) {
          auto executor = asio::get_associated_executor(*h);
          // Resumes the caller on its own executor, whichever thread the answer comes in on.
          asio::dispatch(executor, [h, asked, address = std::move(address)]() mutable {
            std::move (*h)(asked, std::move(address));
          });
        });
      },
      token);
}

asio::ssl::context* peerTls() {
  // The owner's certificate is checked against the system's trusted
  // certificates (SSL_CERT_FILE / SSL_CERT_DIR may name others). Made once,
  // never destroyed: handed-over connections may outlive any owner.
  static asio::ssl::context* const ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // A failure here is not reported: without trusted certificates the handshake in HandOver
    // fails, and the owner counts as unreachable.
    c->set_default_verify_paths(ec);
    return c;
  }();
  return ctx;
}

}  // namespace

asio::awaitable<HandOverResult> HandOverToOwner(ResponseWriter& w, const Request& r, Cluster& cluster,
                                                std::string_view pipeId, bool tls) {
  if (pipeId.size() < 2 || cluster.owns(pipeId)) co_return HandOverResult::here;
  std::string tag(Cluster::tagOf(pipeId));
  // Redis answers within its deadline, or the node counts it as down.
  auto [asked, address] = co_await asyncNodeAddress(cluster, tag, asio::as_tuple(asio::use_awaitable));
  if (!asked) co_return HandOverResult::unreachable;
  // No address means the node is gone. This node's own address must not be dialled, or the request
  // would come back to it.
  if (!address || *address == cluster.advertise()) co_return HandOverResult::here;
  asio::ssl::context* context = tls ? peerTls() : nullptr;
  if (!co_await HandOver(w, r, *address, context)) co_return HandOverResult::unreachable;
  cluster.countHandOver();
  co_return HandOverResult::handed;
}

}  // namespace server::cluster

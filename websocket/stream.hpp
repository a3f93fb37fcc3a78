#pragma once
// A byte stream that is either plain TCP or TLS over TCP, so that the HTTP
// layer and the WebSocket layer are written once for both.
//
// Thread safety: like the Asio stream inside it. One read and one write may
// be outstanding at once; all operations run on the connection's strand.

#include "util/tls_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>
#include <variant>

#include <unistd.h>

namespace websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using util::TlsStream;

class Stream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Stream(tcp::socket socket) : s_(std::move(socket)) {}
  // TLS state lives on the heap, so a plain connection does not pay for it.
  explicit Stream(std::unique_ptr<TlsStream> tls) : s_(std::move(tls)) {}

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  executor_type get_executor() noexcept {
    if (auto* t = tls()) return t->get_executor();
    return std::get<tcp::socket>(s_).get_executor();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (auto* t = tls()) return t->async_read_some(buffers, std::forward<Token>(token));
    return std::get<tcp::socket>(s_).async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (auto* t = tls()) return t->async_write_some(buffers, std::forward<Token>(token));
    return std::get<tcp::socket>(s_).async_write_some(buffers, std::forward<Token>(token));
  }

  bool isTls() const noexcept { return std::holds_alternative<std::unique_ptr<TlsStream>>(s_); }

  // The TCP socket under the stream (for options, endpoints and readiness waits).
  tcp::socket& socket() noexcept {
    if (auto* t = tls()) return t->next_layer();
    return std::get<tcp::socket>(s_);
  }

  TlsStream* tls() noexcept {
    auto* p = std::get_if<std::unique_ptr<TlsStream>>(&s_);
    return p ? p->get() : nullptr;
  }

  // Closes the network connection at once, without any TLS or WebSocket
  // goodbye; outstanding operations complete with operation_aborted.
  // Idempotent and never fails.
  void close() noexcept {
    if (isTls() && !tls()) return;  // moved from
    boost::system::error_code ec;
    auto& s = socket();
    if (!s.is_open()) return;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  bool isOpen() noexcept { return !(isTls() && !tls()) && socket().is_open(); }

  // Hands the socket over to the context of `executor` by its descriptor,
  // so that later operations complete there. The TLS state (keys, records
  // read but not yet decrypted) stays with the stream. Only while no
  // operation is outstanding. Fails, and leaves the stream closed, if the
  // descriptor cannot be adopted.
  boost::system::error_code moveTo(const executor_type& executor) noexcept {
    boost::system::error_code ec;
    auto& s = socket();
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return ec;
    const auto fd = s.release(ec);
    if (ec) return ec;
    tcp::socket moved(executor);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    if (auto* t = tls()) {
      // Move-assigning carries the descriptor's reactor state over with it.
      t->next_layer() = std::move(moved);
    } else {
      // Built anew rather than assigned: the socket's service belongs to
      // the new context.
      std::destroy_at(&s_);
      std::construct_at(&s_, std::move(moved));
    }
    return {};
  }

 private:
  std::variant<tcp::socket, std::unique_ptr<TlsStream>> s_;
};

}  // namespace websocket

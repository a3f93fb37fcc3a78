#pragma once
// TLS over a TCP socket, with OpenSSL receiving from and sending to the
// socket itself rather than through a pair of in-memory buffers: one receive
// brings in as many records as the read-ahead buffer holds, and one read
// decrypts every whole record there straight into the caller's buffer.
// Large writes go out as records of the largest size, one send each, the
// socket told that more follows until the last.
//
// Ownership: owns its socket and its SSL object; held by a unique_ptr (the
// SSL object keeps the stream's address), never moved.
//
// Thread safety: one read and one write may be outstanding at once; every
// operation runs on the connection's strand. The *Now() calls never block.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using error_code = boost::system::error_code;

  // What a step of TLS work waits for before it can go on.
  enum class Want { nothing, read, write };

  // Throws boost::system::system_error when OpenSSL has no memory for the
  // connection's state.
  TlsStream(tcp::socket socket, asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  // For a client: how the server's certificate is checked.
  void set_verify_mode(asio::ssl::verify_mode mode) noexcept;
  void set_verify_callback(std::function<bool(bool, asio::ssl::verify_context&)> callback);

  // One step of the handshake; Want::nothing once it is done or failed (ec).
  Want handshakeNow(error_code& ec) noexcept;

  // Decrypts into [p, p+n) every whole record already received and what
  // the socket holds, up to n bytes; `got` is how many. Want::read when
  // nothing could be read yet. An error that comes after some bytes is
  // kept for the next call, so those bytes are delivered first; every
  // call after an error fails the same way.
  Want readNow(std::uint8_t* p, std::size_t n, std::size_t& got, error_code& ec) noexcept;

  // Encrypts and sends as much of `buffers` as the socket takes; `put` is
  // how many bytes. Want::write when not even the first record went out:
  // then it is held, and the next call must offer the same bytes again.
  Want writeNow(std::span<const asio::const_buffer> buffers, std::size_t& put, error_code& ec) noexcept;

  // True while bytes are received but not read: decrypted or not, whole
  // records or part of one. Nothing new is then signalled by the socket.
  bool hasPending() const noexcept { return SSL_has_pending(ssl_) == 1 || prereadAt_ < preread_.size(); }

  // Sends the TLS goodbye (close_notify) if the socket takes it at once,
  // without waiting for the peer's.
  void sayGoodbye() noexcept;

  // Gives OpenSSL's record buffers back while they hold nothing; they are
  // taken again on the next read or write.
  void releaseBuffers() noexcept { SSL_free_buffers(ssl_); }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == asio::ssl::stream_base::client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    return asio::async_compose<Token, void(error_code)>(
        makeOp<false>([this](error_code& ec, std::size_t&) { return handshakeNow(ec); }), token, socket_);
  }

  // The handshake, with `buffers` the bytes of it already read off the
  // socket (they go to OpenSSL before anything more is received); completes
  // with how many of them were used: all.
  template <class ConstBuffers, class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, const ConstBuffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    preread_.resize(n);
    asio::buffer_copy(asio::buffer(preread_), buffers);
    prereadAt_ = 0;
    if (type == asio::ssl::stream_base::client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        makeOp<true>([this, n](error_code& ec, std::size_t& used) {
          used = n;
          return handshakeNow(ec);
        }),
        token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        makeOp<true>([this, b](error_code& ec, std::size_t& n) {
          if (b.size() == 0) return Want::nothing;
          return readNow(static_cast<std::uint8_t*>(b.data()), b.size(), n, ec);
        }),
        token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Up to this many pieces per call; a caller writing all of it calls again.
    constexpr std::size_t kPieces = 20;
    std::array<asio::const_buffer, kPieces> pieces;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kPieces;
         ++it) {
      if (asio::const_buffer(*it).size() > 0) pieces[count++] = *it;
    }
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        makeOp<true>([this, pieces, count](error_code& ec, std::size_t& n) {
          if (count == 0) return Want::nothing;
          return writeNow(std::span<const asio::const_buffer>(pieces.data(), count), n, ec);
        }),
        token, socket_);
  }

 private:
  // Runs `step` until it needs nothing more, waiting on the socket for
  // what it needs in between. Completes through the executor even when the
  // first step finishes the work.
  template <bool WithSize, class Step>
  struct Op {
    Op(TlsStream& stream, Step work) : s(stream), step(std::move(work)) {}

    TlsStream& s;
    Step step;
    bool started = false;
    bool finished = false;
    error_code result;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, error_code waited = {}) {
      if (!finished) {
        if (waited) {
          result = waited;
        } else {
          const Want want = step(result, n);
          if (want != Want::nothing) {
            started = true;
            s.socket_.async_wait(want == Want::read ? tcp::socket::wait_read : tcp::socket::wait_write,
                                 std::move(self));
            return;
          }
        }
        finished = true;
        if (!started) {
          started = true;
          asio::post(s.socket_.get_executor(), std::move(self));
          return;
        }
      }
      if constexpr (WithSize)
        self.complete(result, n);
      else
        self.complete(result);
    }
  };

  template <bool WithSize, class Step>
  Op<WithSize, Step> makeOp(Step step) {
    return Op<WithSize, Step>(*this, std::move(step));
  }

  friend struct SocketBio;

  // What the last SSL call left: the wait it needs, or the error (ec).
  Want settle(int ret, error_code& ec) noexcept;

  tcp::socket socket_;
  SSL* ssl_;
  std::function<bool(bool, asio::ssl::verify_context&)> verify_;
  std::vector<std::uint8_t> preread_;  // bytes read off the socket before the stream took it
  std::size_t prereadAt_ = 0;          // how many of them OpenSSL has had
  error_code readError_;               // the error that ended reading
  int sysError_ = 0;                   // errno of the socket call that failed
  bool eof_ = false;                   // the peer closed its side of the TCP connection
  bool more_ = false;                  // the record being sent is not the last of its write
};

}  // namespace util

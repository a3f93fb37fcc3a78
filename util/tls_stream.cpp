#include "util/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace util {

namespace {

// The largest record's plaintext: writes are cut into records of this size.
constexpr std::size_t kRecord = SSL3_RT_MAX_PLAIN_LENGTH;
// One receive takes up to this many bytes of records, so that a read of a
// busy connection decrypts several records per system call.
constexpr std::size_t kReadAhead = std::size_t{64} * 1024;

boost::system::error_code sslError(unsigned long e) noexcept {
  return {static_cast<int>(e), asio::error::get_ssl_category()};
}

// Asks the stream's own verify callback about the certificate at hand.
int verifyThunk(int preverified, X509_STORE_CTX* ctx) noexcept {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr
                   ? static_cast<std::function<bool(bool, asio::ssl::verify_context&)>*>(SSL_get_app_data(ssl))
                   : nullptr;
  if (self == nullptr || !*self) return 0;
  try {
    asio::ssl::verify_context context(ctx);
    return (*self)(preverified != 0, context) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The socket under OpenSSL: non-blocking receives and sends on the stream's
// socket, looked up on every call, so a closed socket fails (EBADF) rather
// than reaching a descriptor that has been handed out again.
struct SocketBio {
  static TlsStream& stream(BIO* b) noexcept { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, std::size_t len, std::size_t* written) noexcept {
    BIO_clear_retry_flags(b);
    auto& s = stream(b);
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (s.more_ ? MSG_MORE : 0);
    ssize_t n;
    do {
      n = ::send(s.socket_.native_handle(), data, len, flags);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s.sysError_ = errno;
    }
    return 0;
  }

  static int read(BIO* b, char* data, std::size_t len, std::size_t* got) noexcept {
    BIO_clear_retry_flags(b);
    auto& s = stream(b);
    if (s.prereadAt_ < s.preread_.size()) {
      const std::size_t k = std::min(len, s.preread_.size() - s.prereadAt_);
      std::memcpy(data, s.preread_.data() + s.prereadAt_, k);
      s.prereadAt_ += k;
      if (s.prereadAt_ == s.preread_.size()) {
        s.preread_ = {};
        s.prereadAt_ = 0;
      }
      *got = k;
      return 1;
    }
    ssize_t n;
    do {
      n = ::recv(s.socket_.native_handle(), data, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      s.eof_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      s.sysError_ = errno;
    }
    return 0;
  }

  static long ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) noexcept {
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;  // every send goes straight to the socket
      case BIO_CTRL_EOF: return stream(b).eof_ ? 1 : 0;
      default: return 0;
    }
  }

  static int create(BIO* b) noexcept {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() noexcept {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream socket");
      if (made != nullptr) {
        BIO_meth_set_write_ex(made, &SocketBio::write);
        BIO_meth_set_read_ex(made, &SocketBio::read);
        BIO_meth_set_ctrl(made, &SocketBio::ctrl);
        BIO_meth_set_create(made, &SocketBio::create);
      }
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  BIO* bio = ssl_ != nullptr && SocketBio::method() != nullptr ? BIO_new(SocketBio::method()) : nullptr;
  if (bio == nullptr) {
    const auto e = ERR_get_error();
    SSL_free(ssl_);
    throw boost::system::system_error(sslError(e), "TlsStream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Buffers stay while the connection is busy (an idle one gives them back
  // through releaseBuffers()), rather than being freed and taken again
  // around every record.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::set_verify_mode(asio::ssl::verify_mode mode) noexcept {
  SSL_set_verify(ssl_, mode, SSL_get_verify_callback(ssl_));
}

void TlsStream::set_verify_callback(std::function<bool(bool, asio::ssl::verify_context&)> callback) {
  verify_ = std::move(callback);
  SSL_set_app_data(ssl_, &verify_);
  SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &verifyThunk);
}

TlsStream::Want TlsStream::settle(int ret, error_code& ec) noexcept {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: return Want::read;
    case SSL_ERROR_WANT_WRITE: return Want::write;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;  // close_notify
    case SSL_ERROR_SYSCALL:
      if (const auto e = ERR_get_error(); e != 0)
        ec = sslError(e);
      else if (sysError_ != 0)
        ec = error_code(sysError_, boost::system::system_category());
      else
        ec = eof_ ? error_code(asio::ssl::error::stream_truncated) : asio::ssl::error::unspecified_system_error;
      break;
    default: {
      const auto e = ERR_get_error();
      // The TCP connection ended without a close_notify.
      ec = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? error_code(asio::ssl::error::stream_truncated)
                                                                   : sslError(e);
      break;
    }
  }
  return Want::nothing;
}

TlsStream::Want TlsStream::handshakeNow(error_code& ec) noexcept {
  ERR_clear_error();
  sysError_ = 0;
  more_ = false;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return Want::nothing;
  return settle(r, ec);
}

void TlsStream::sayGoodbye() noexcept {
  ERR_clear_error();
  more_ = false;
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(ssl_) == 1) SSL_shutdown(ssl_);
  ERR_clear_error();
}

TlsStream::Want TlsStream::readNow(std::uint8_t* p, std::size_t n, std::size_t& got, error_code& ec) noexcept {
  got = 0;
  if (readError_) {
    ec = readError_;
    return Want::nothing;
  }
  // Anything a read has to send (an alert) goes out at once.
  more_ = false;
  while (got < n) {
    ERR_clear_error();
    sysError_ = 0;
    std::size_t k = 0;
    const int r = SSL_read_ex(ssl_, p + got, n - got, &k);
    if (r == 1) {
      got += k;
      // Every whole record received is taken; a part of one makes
      // OpenSSL try the socket for the rest.
      if (!hasPending()) break;
      continue;
    }
    error_code failed;
    const Want want = settle(r, failed);
    readError_ = failed;
    if (got == 0) {
      ec = failed;
      return want;
    }
    break;
  }
  return Want::nothing;
}

TlsStream::Want TlsStream::writeNow(std::span<const asio::const_buffer> buffers, std::size_t& put,
                                    error_code& ec) noexcept {
  put = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const auto* data = static_cast<const std::uint8_t*>(buffers[i].data());
    std::size_t left = buffers[i].size();
    while (left > 0) {
      // One record per call, so that each send knows whether another
      // follows it.
      const std::size_t chunk = std::min(left, kRecord);
      more_ = chunk < left || i + 1 < buffers.size();
      ERR_clear_error();
      sysError_ = 0;
      std::size_t k = 0;
      const int r = SSL_write_ex(ssl_, data, chunk, &k);
      if (r == 1) {
        put += k;
        data += k;
        left -= k;
        continue;
      }
      more_ = false;
      const Want want = settle(r, ec);
      return put > 0 ? Want::nothing : want;
    }
  }
  more_ = false;
  return Want::nothing;
}

}  // namespace util

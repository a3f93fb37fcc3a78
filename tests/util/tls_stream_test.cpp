#include "util/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using util::TlsStream;
using Want = TlsStream::Want;

// A server stream on one end of a loopback connection, after its handshake
// with a plain OpenSSL client on the other end. The client's writes go to a
// memory buffer, so a test decides which record bytes reach the socket in
// which send.
class TlsPair : public testing::Test {
 protected:
  void SetUp() override {
    key_.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key_);
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert_.get(), name);
    ASSERT_GT(X509_sign(cert_.get(), key_.get(), EVP_sha256()), 0);
    ASSERT_EQ(SSL_CTX_use_certificate(serverCtx_.native_handle(), cert_.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx_.native_handle(), key_.get()), 1);

    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    server_ = std::make_unique<TlsStream>(acceptor.accept(), serverCtx_);

    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(clientCtx_.get()));
    SSL_set_fd(ssl_.get(), client_.native_handle());
    int connected = 0;
    std::thread shake([&] { connected = SSL_connect(ssl_.get()); });
    SSL_set_accept_state(server_->native_handle());
    error_code ec;
    for (Want want; (want = server_->handshakeNow(ec)) != Want::nothing;)
      waitServer(want == Want::read ? POLLIN : POLLOUT);
    shake.join();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(connected, 1);
    // From here the client's records collect in memory.
    SSL_set0_wbio(ssl_.get(), BIO_new(BIO_s_mem()));
  }

  void waitServer(short events) {
    pollfd p{server_->next_layer().native_handle(), events, 0};
    ::poll(&p, 1, -1);
  }

  // The encrypted bytes of one record holding `plain`.
  std::string record(const std::string& plain) {
    EXPECT_EQ(SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size())), static_cast<int>(plain.size()));
    return drained();
  }
  std::string closeNotify() {
    SSL_shutdown(ssl_.get());
    return drained();
  }
  std::string drained() {
    std::string out(static_cast<std::size_t>(BIO_ctrl_pending(SSL_get_wbio(ssl_.get()))), '\0');
    BIO_read(SSL_get_wbio(ssl_.get()), out.data(), static_cast<int>(out.size()));
    return out;
  }

  // Sends `wire` in one call and waits until the server's socket holds all of it.
  void send(const std::string& wire) {
    ASSERT_EQ(::send(client_.native_handle(), wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    for (int queued = 0; queued < static_cast<int>(wire.size());) {
      waitServer(POLLIN);
      ::ioctl(server_->next_layer().native_handle(), FIONREAD, &queued);
    }
  }

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
  };

  asio::io_context ioc_;
  asio::ssl::context serverCtx_{asio::ssl::context::tls_server};
  std::unique_ptr<EVP_PKEY, SslFree> key_;
  std::unique_ptr<X509, SslFree> cert_;
  std::unique_ptr<SSL_CTX, SslFree> clientCtx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  tcp::socket client_{ioc_};
  std::unique_ptr<TlsStream> server_;
};

std::string filled(std::size_t n, char c) { return std::string(n, c); }

// Whole records that arrived together come out of one read, however they
// lie against the end of the receive; a partial record after them waits
// for its rest; a buffer smaller than the batch keeps the remainder.
TEST_F(TlsPair, ReadTakesEveryWholeRecordAtOnce) {
  const std::string a = filled(16384, 'a'), b = "b", c = filled(5000, 'c'), d = filled(3000, 'd');
  // Records are sealed in the order they go on the wire.
  std::string wire = record(a);
  wire += record(b);
  wire += record(c);
  const std::string tail = record(d);
  send(wire + tail.substr(0, 1000));

  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  error_code ec;
  EXPECT_EQ(server_->readNow(buf.data(), buf.size(), got, ec), Want::nothing);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(got, a.size() + b.size() + c.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)), a + b + c);
  EXPECT_EQ(server_->readNow(buf.data(), buf.size(), got, ec), Want::read);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(ec);

  send(tail.substr(1000) + record(a));  // sealed after d
  std::string out;
  while (out.size() < d.size() + a.size()) {
    ASSERT_EQ(server_->readNow(buf.data(), 7000, got, ec), Want::nothing);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(got, 0u);
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  EXPECT_EQ(out, d + a);
}

// Records in front of the end of the stream are delivered first; the end
// (a close_notify, or the TCP connection ending without one) comes with the
// next read, and stays.
class TlsPairEnd : public TlsPair, public testing::WithParamInterface<bool> {};

TEST_P(TlsPairEnd, ComesAfterTheRecordsInFrontOfIt) {
  const bool closeNotify = GetParam();
  const std::string first = filled(100, 'x'), second = filled(20000, 'y');
  std::string wire = record(first);
  wire += record(second);
  if (closeNotify) wire += this->closeNotify();
  send(wire);
  if (!closeNotify) ::shutdown(client_.native_handle(), SHUT_WR);

  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  error_code ec;
  EXPECT_EQ(server_->readNow(buf.data(), buf.size(), got, ec), Want::nothing);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)), first + second);
  const error_code expected = closeNotify ? error_code(asio::error::eof) : asio::ssl::error::stream_truncated;
  for (int again = 0; again < 2; ++again) {
    if (!closeNotify) waitServer(POLLIN);
    EXPECT_EQ(server_->readNow(buf.data(), buf.size(), got, ec), Want::nothing);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ec, expected) << ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsPairEnd, testing::Bool(), [](const testing::TestParamInfo<bool>& p) {
  return p.param ? std::string("CloseNotify") : std::string("TcpEndWithoutCloseNotify");
});

// A large write goes out byte-exact in records of the largest size, also
// when the socket fills and the held record has to be offered again.
TEST_F(TlsPair, WritesFullRecordsAndResumesWhenTheSocketIsFull) {
  std::vector<std::uint8_t> data(32 * 1024 * 1024 + 1696);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  int blocked = 0;
  std::vector<int> records;
  std::vector<std::uint8_t> received;
  std::thread reader;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t put = 0;
    error_code ec;
    const asio::const_buffer rest(data.data() + at, data.size() - at);
    const Want want = server_->writeNow(std::span<const asio::const_buffer>(&rest, 1), put, ec);
    ASSERT_FALSE(ec) << ec.message();
    at += put;
    if (want == Want::nothing) continue;
    ++blocked;
    if (!reader.joinable()) {
      // The client reads only once the server could not send any more.
      reader = std::thread([&] {
        std::vector<std::uint8_t> buf(64 * 1024);
        while (received.size() < data.size()) {
          const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) return;
          records.push_back(n);
          received.insert(received.end(), buf.begin(), buf.begin() + n);
        }
      });
    }
    waitServer(want == Want::read ? POLLIN : POLLOUT);
  }
  if (reader.joinable()) reader.join();
  EXPECT_GT(blocked, 0);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  // Every record but the last is full.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), 1696);
  records.pop_back();
  EXPECT_TRUE(std::all_of(records.begin(), records.end(), [](int n) { return n == 16384; }));
}

}  // namespace

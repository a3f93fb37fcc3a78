/*
 * Acts as a WebSocket client that works at byte level, so tests can send malformed frames and see
 * exactly what comes back. After connect or connectTls, sendUpgrade and readReply do the HTTP
 * handshake, and frames follow through sendFrame and readFrame. Everything received passes through
 * readMore into in_, and each reader removes only the bytes it used, so data that arrives early
 * waits for the next call. Sending and receiving use the TLS stream when there is one and the
 * plain socket otherwise.
 */
#include "tests/support/ws_peer.hpp"

#include "util/base64.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace testsupport {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Handles ASCII only, so the result doesn't depend on the locale as tolower would.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string base64(std::span<const std::uint8_t> in) {
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

error_code timedOut() { return boost::system::errc::make_error_code(boost::system::errc::timed_out); }

}  // namespace

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string toString(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Writes what the options ask for, even if the result breaks the protocol: a declared length that
// differs from the payload, a longer length form than needed, or reserved bits.
Bytes encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, const FrameOptions& o) {
  Bytes out;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  // Final flag, three reserved bits and opcode share a byte: a final text frame (opcode 1) starts
  // with 0x81.
  out.push_back(static_cast<std::uint8_t>((o.fin ? 0x80 : 0) | ((o.rsv & 7) << 4) | (opcode & 0x0F)));
  // An override changes only the declared length; the payload is still sent whole.
  const std::uint64_t len = o.length.value_or(payload.size());
  const std::uint8_t maskBit = o.masked ? 0x80 : 0;
  auto form = o.form;
  // Up to 125 fits in the second byte itself, up to 65535 takes 16 bits, and more takes 64. If the
  // form is still shortest afterwards, the length is at most 125 and can't run into the mask bit.
  if (form == FrameOptions::LengthForm::shortest)
    form = len <= 125 ? form : len <= 0xFFFF ? FrameOptions::LengthForm::bits16 : FrameOptions::LengthForm::bits64;
  if (form == FrameOptions::LengthForm::shortest) {
    out.push_back(static_cast<std::uint8_t>(maskBit | len));
  } else if (form == FrameOptions::LengthForm::bits16) {
    out.push_back(maskBit | 126);
    // High byte first: 300 is sent as 0x01 0x2C.
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  if (o.masked) out.insert(out.end(), o.mask.begin(), o.mask.end());
  // The mask repeats every four bytes counted from the start of the payload, not of the frame, so
  // that position is kept.
  const std::size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (o.masked)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= o.mask[i % 4];
  return out;
}

Bytes encodeFrame(std::uint8_t opcode, std::string_view payload, const FrameOptions& o) {
  return encodeFrame(opcode, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                           payload.size()),
                     o);
}

Bytes closePayload(std::uint16_t code, std::string_view reason) {
  Bytes b(2 + reason.size());
  // The code goes high byte first: 1000 becomes 0x03 0xE8.
  b[0] = static_cast<std::uint8_t>(code >> 8);
  b[1] = static_cast<std::uint8_t>(code);
  std::copy(reason.begin(), reason.end(), b.begin() + 2);
  return b;
}

std::optional<std::uint16_t> Frame::closeCode() const {
  // A close frame may be empty, and a single byte is too short for a code.
  if (payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

std::string Frame::closeReason() const {
  // The size check also keeps begin() + 2 within the payload.
  return payload.size() <= 2 ? std::string() : std::string(payload.begin() + 2, payload.end());
}

// An empty result means that more bytes are needed, not that the frame is bad. On success the
// second value is the size of the whole frame, header included, which the caller must remove.
// Reserved bits and masking are recorded, not judged.
std::optional<std::pair<Frame, std::size_t>> decodeFrame(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  Frame f;
  f.fin = (b[0] & 0x80) != 0;
  f.rsv = (b[0] >> 4) & 7;
  f.opcode = b[0] & 0x0F;
  f.masked = (b[1] & 0x80) != 0;
  std::uint64_t len = b[1] & 0x7F;
  std::size_t pos = 2;
  // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes. The bytes 126,
  // 0x01, 0x2C give 300.
  if (len == 126) {
    if (b.size() < 4) return std::nullopt;
    len = (b[2] << 8) | b[3];
    pos = 4;
  } else if (len == 127) {
    if (b.size() < 10) return std::nullopt;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b[i];
    pos = 10;
  }
  std::array<std::uint8_t, 4> mask{};
  if (f.masked) {
    if (b.size() < pos + 4) return std::nullopt;
    std::memcpy(mask.data(), b.data() + pos, 4);
    pos += 4;
  }
  // Subtracting avoids the overflow that pos + len could have with a huge declared length; the
  // checks above ensure pos is within the buffer.
  if (b.size() - pos < len) return std::nullopt;
  f.payload.assign(b.begin() + pos, b.begin() + pos + len);
  if (f.masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  return std::make_pair(std::move(f), pos + static_cast<std::size_t>(len));
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // The first match wins when a header repeats.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

WsPeer::WsPeer(std::chrono::milliseconds timeout) : timeout_(timeout), socket_(ioc_) {}
WsPeer::~WsPeer() { close(); }

error_code WsPeer::connect(const std::string& host, unsigned short port) {
  error_code ec;
  tcp::resolver resolver(ioc_);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return ec;
  asio::connect(socket_, endpoints, ec);
  if (ec) return ec;
  // Sends small frames at once, where the system might otherwise hold them back to join them. A
  // failure here is ignored.
  socket_.set_option(tcp::no_delay(true), ec);
  host_ = host + ":" + std::to_string(port);
  return {};
}

error_code WsPeer::connectTls(const std::string& host, unsigned short port, asio::ssl::context& ctx) {
  if (auto ec = connect(host, port)) return ec;
  // The stream only refers to socket_, so polling, half-closing and closing still act on that
  // socket.
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, ctx);
  // The server name goes out in the first handshake message, so it must be set before the
  // handshake.
  SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
  error_code ec;
  tls_->handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

error_code WsPeer::sendUpgrade(const std::string& path, const Headers& headers, const std::string& method) {
  std::array<std::uint8_t, 16> nonce;
  std::random_device rd;
  for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
  // 16 random bytes give a key of 24 characters. key_ keeps this value even if the caller's
  // headers replace the one that is sent.
  key_ = base64(nonce);

  Headers all{{"Host", host_},
              {"Upgrade", "websocket"},
              {"Connection", "Upgrade"},
              {"Sec-WebSocket-Key", key_},
              {"Sec-WebSocket-Version", "13"}};
  for (const auto& [name, value] : headers) {
    // Only the five defaults above are searched, so a caller's header replaces a default, while
    // other names are appended and may repeat. The 5 must match the number of defaults.
    auto it = std::find_if(all.begin(), all.begin() + 5, [&](const auto& h) { return iequals(h.first, name); });
    if (it != all.begin() + 5) it->second = value;
    else all.emplace_back(name, value);
  }
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  // An empty value drops the header, which lets a test leave out a default such as Host.
  for (const auto& [name, value] : all)
    if (!value.empty()) req += name + ": " + value + "\r\n";
  req += "\r\n";
  return sendRaw(req);
}

// Takes just the reply out of in_. A server may send frames straight after its 101, and those
// bytes stay for readFrame.
boost::system::result<HttpReply> WsPeer::readReply() {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t headEnd;
  while (true) {
    // Searches from the start after each read, because the blank line may be split between two
    // reads.
    auto it = std::search(in_.begin(), in_.end(), kEnd.begin(), kEnd.end());
    if (it != in_.end()) {
      headEnd = static_cast<std::size_t>(it - in_.begin()) + kEnd.size();
      break;
    }
    if (auto ec = readMore()) return ec;
  }
  HttpReply reply;
  reply.head.assign(in_.begin(), in_.begin() + headEnd);
  in_.erase(in_.begin(), in_.begin() + headEnd);

  std::string_view head = reply.head;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.1 101 Switching Protocols"
  if (status.size() < 12) return boost::system::errc::make_error_code(boost::system::errc::bad_message);
  // "HTTP/1.1 " takes 9 characters, so the code is at 9 to 11 and the reason starts at 13.
  reply.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  if (status.size() > 13) reply.reason = std::string(status.substr(13));
  head.remove_prefix(lineEnd + 2);
  // The head ends with a blank line, so a remaining "\r\n" marks the end of the headers.
  while (!head.empty() && head.substr(0, 2) != "\r\n") {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // A body is read only when its length is announced; otherwise whatever follows the head stays in
  // in_.
  if (auto len = reply.header("Content-Length")) {
    const std::size_t n = std::stoul(*len);
    while (in_.size() < n)
      if (auto ec = readMore()) return ec;
    reply.body.assign(in_.begin(), in_.begin() + n);
    in_.erase(in_.begin(), in_.begin() + n);
  }
  return reply;
}

boost::system::result<HttpReply> WsPeer::upgrade(const std::string& path, const Headers& headers) {
  if (auto ec = sendUpgrade(path, headers)) return ec;
  return readReply();
}

error_code WsPeer::sendRaw(std::span<const std::uint8_t> bytes) {
  error_code ec;
  if (tls_) asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
  else asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

error_code WsPeer::sendRaw(std::string_view bytes) {
  return sendRaw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

error_code WsPeer::sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, const FrameOptions& o) {
  return sendRaw(encodeFrame(opcode, payload, o));
}

error_code WsPeer::sendFrame(std::uint8_t opcode, std::string_view payload, const FrameOptions& o) {
  return sendRaw(encodeFrame(opcode, payload, o));
}

error_code WsPeer::sendClose(std::uint16_t code, std::string_view reason) {
  return sendFrame(op::close, closePayload(code, reason));
}

// Waits up to timeout_ for data and appends one chunk to in_. The limit holds for each wait, so a
// caller that loops can take longer in total.
error_code WsPeer::readMore() {
  // TLS may hold bytes already taken from the socket: decrypted ones in the
  // SSL object, or whole records still waiting in its read BIO.
  const bool buffered = tls_ && (SSL_pending(tls_->native_handle()) > 0 ||
                                 BIO_pending(SSL_get_rbio(tls_->native_handle())) > 0);
  // poll sees only the socket, so it would time out while bytes already taken from it wait inside
  // TLS.
  if (!buffered) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (r == 0) return timedOut();
    if (r < 0) return error_code(errno, boost::system::system_category());
  }
  std::array<std::uint8_t, 64 * 1024> chunk;
  error_code ec;
  const std::size_t n = tls_ ? tls_->read_some(asio::buffer(chunk), ec) : socket_.read_some(asio::buffer(chunk), ec);
  if (ec) return ec;
  in_.insert(in_.end(), chunk.begin(), chunk.begin() + n);
  return {};
}

boost::system::result<Frame> WsPeer::readFrame() {
  while (true) {
    if (auto f = decodeFrame(in_)) {
      // Removes one frame only. If two arrived together, the next call returns the second without
      // reading; on a timeout a partial frame stays for a later call.
      in_.erase(in_.begin(), in_.begin() + f->second);
      return std::move(f->first);
    }
    if (auto ec = readMore()) return ec;
  }
}

bool WsPeer::waitClosed() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    // Data that arrives before the close is thrown away, including anything left unread earlier.
    in_.clear();
    const auto ec = readMore();
    // A reset, or a TLS connection cut without its closing message, counts as closed just like an
    // orderly end; a timeout or another error doesn't.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
      return true;
    if (ec) return false;
  }
  return false;
}

void WsPeer::shutdownSend() {
  error_code ec;
  // Ends only the sending side: the peer sees end of file, and its answers can still be read.
  // Under TLS no closing message is sent first.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void WsPeer::close() {
  error_code ec;
  // Lets the destructor run after an explicit close without effect. Errors are dropped, as the
  // connection ends either way.
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

}  // namespace testsupport

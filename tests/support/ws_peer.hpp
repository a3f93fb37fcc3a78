#pragma once
// A client-side WebSocket peer for tests: a raw frame encoder (masking,
// arbitrary flags, opcodes and announced lengths), a reader for the frames a
// server sends, and a small blocking client that does the HTTP upgrade over
// TCP or TLS and then sends and receives frames.
//
// It checks nothing on its own, so tests can send what a real client never
// would. Every blocking read gives up after the peer's timeout and fails with
// errc::timed_out. Thread safety: one thread per WsPeer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

namespace op {
inline constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
}

struct FrameOptions {
  bool fin = true;
  std::uint8_t rsv = 0;  // RSV1..RSV3 as a 3-bit value (4 = RSV1, 2 = RSV2, 1 = RSV3)
  bool masked = true;
  std::array<std::uint8_t, 4> mask{0x37, 0xFA, 0x21, 0x3D};
  std::optional<std::uint64_t> length;  // announced length; the payload size when unset
  enum class LengthForm { shortest, bits16, bits64 } form = LengthForm::shortest;
};

// One frame as a client sends it (masked unless told otherwise).
Bytes encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, const FrameOptions& options = {});
Bytes encodeFrame(std::uint8_t opcode, std::string_view payload, const FrameOptions& options = {});

// The payload of a close frame: the code in network order, then the reason.
Bytes closePayload(std::uint16_t code, std::string_view reason = {});

Bytes toBytes(std::string_view s);
std::string toString(std::span<const std::uint8_t> b);

// A frame as read from the server.
struct Frame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  Bytes payload;

  std::string text() const { return toString(payload); }
  // The status code of a close frame, if it carries one.
  std::optional<std::uint16_t> closeCode() const;
  std::string closeReason() const;
};

// Decodes one frame from the front of `bytes`, unmasking it. Returns the frame
// and the bytes it took, or nothing when `bytes` ends inside the frame.
std::optional<std::pair<Frame, std::size_t>> decodeFrame(std::span<const std::uint8_t> bytes);

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string head;  // the status line and headers, exactly as received

  // The first value of header `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsPeer {
 public:
  explicit WsPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  boost::system::error_code connect(const std::string& host, unsigned short port);
  // TCP connect, then a TLS client handshake with `ctx` (which the caller keeps alive).
  boost::system::error_code connectTls(const std::string& host, unsigned short port, boost::asio::ssl::context& ctx);

  // Sends "GET path HTTP/1.1" with Host, Upgrade: websocket, Connection:
  // Upgrade, a fresh Sec-WebSocket-Key and Sec-WebSocket-Version: 13. An
  // entry of `headers` whose name matches one of these replaces it; an entry
  // with an empty value removes it; the others are added in order.
  boost::system::error_code sendUpgrade(const std::string& path, const Headers& headers = {},
                                        const std::string& method = "GET");
  // Reads a reply head and, if it names a Content-Length, the body.
  boost::system::result<HttpReply> readReply();
  // sendUpgrade and readReply.
  boost::system::result<HttpReply> upgrade(const std::string& path, const Headers& headers = {});
  // The key of the last sendUpgrade.
  const std::string& key() const { return key_; }

  boost::system::error_code sendRaw(std::span<const std::uint8_t> bytes);
  boost::system::error_code sendRaw(std::string_view bytes);
  boost::system::error_code sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                      const FrameOptions& options = {});
  boost::system::error_code sendFrame(std::uint8_t opcode, std::string_view payload, const FrameOptions& options = {});
  boost::system::error_code sendClose(std::uint16_t code, std::string_view reason = {});

  // The next frame from the server.
  boost::system::result<Frame> readFrame();
  // Reads until the server ends the connection: true on end of stream or
  // reset, false if data keeps coming or the timeout passes. Frames read
  // on the way are dropped.
  bool waitClosed();

  void shutdownSend();
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::system::error_code readMore();

  std::chrono::milliseconds timeout_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string host_;
  std::string key_;
  Bytes in_;  // received and not yet used
};

}  // namespace testsupport

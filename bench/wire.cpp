/*
 * Writes and rewrites WebSocket frames and builds or checks the text of the HTTP upgrade.
 * Reframer::Feed points out_ at the caller's buffer and runs the FrameReader, which calls back
 * into Begin, Data and End. Begin writes the outgoing header and prepares a combined key, then
 * Data appends the payload transformed with it. out_ is the cursor they share and is set anew for
 * each Feed, while key_, drop_ and the reader's own state carry a frame that is split between
 * calls.
 */
#include "bench/wire.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace bench {

// Picks the shortest length form: 300 becomes 126, 0x01, 0x2c, high byte first. The out buffer
// needs room for up to kMaxHeader bytes.
std::size_t PutHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t len, bool masked) noexcept {
  std::size_t p = 0;
  out[p++] = static_cast<std::uint8_t>(0x80 | opcode);
  std::uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    out[p++] = static_cast<std::uint8_t>(m | len);
  } else if (len <= 0xffff) {
    out[p++] = m | 126;
    out[p++] = static_cast<std::uint8_t>(len >> 8);
    out[p++] = static_cast<std::uint8_t>(len);
  } else {
    out[p++] = m | 127;
    for (int b = 7; b >= 0; --b) out[p++] = static_cast<std::uint8_t>(len >> (8 * b));
  }
  if (masked) {
    std::memcpy(out + p, kMask.data(), 4);
    p += 4;
  }
  return p;
}

void XorMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::array<std::uint8_t, 4> key,
             std::size_t pos) noexcept {
  std::size_t i = 0;
  // Rotate the key so that 8-byte steps start at key position pos.
  std::uint8_t k8[8];
  // For pos 3 this gives key bytes 3,0,1,2,3,0,1,2. The key length divides 8, so the same block
  // fits every 8-byte step.
  for (int b = 0; b < 8; ++b) k8[b] = key[(pos + b) & 3];
  std::uint64_t k;
  std::memcpy(&k, k8, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so i & 7 starts again at the front of k8.
  for (; i < n; ++i) dst[i] = src[i] ^ k8[i & 7];
}

std::size_t Reframer::Feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  out_ = out;
  if (!closed_) reader_.Feed(in, n, *this);
  return static_cast<std::size_t>(out_ - out);
}

void Reframer::Begin(std::uint8_t op, bool fin, std::uint64_t len, bool masked, std::array<std::uint8_t, 4> key) {
  // The reader keeps parsing what follows a close within the same Feed, so closed_ has to be
  // tested here as well as in Feed.
  drop_ = closed_ || op == opPong;
  if (drop_) return;
  if (op == opPing) op = opPong;
  // Only closing_ is set now; End turns it into closed_, so the payload of the close frame is
  // still echoed.
  if (op == opClose) closing_ = true;
  // Continuation frames keep their FIN bit; echoing fragments as they come
  // keeps the message boundaries of the sender.
  std::size_t h = PutHeader(out_, op, len, outMasked_);
  // Must come before out_ moves on, while out_[0] is still the first header byte.
  if (!fin) out_[0] &= 0x7f;
  out_ += h;
  // XOR of both keys unmasks and re-masks in one pass: an input key byte 0x01 with 0x37 gives
  // 0x36. An unmasked side contributes 0.
  for (int b = 0; b < 4; ++b) key_[b] = static_cast<std::uint8_t>((masked ? key[b] : 0) ^ (outMasked_ ? kMask[b] : 0));
}

void Reframer::Data(const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
  if (drop_) return;
  XorMask(out_, p, n, key_, static_cast<std::size_t>(offset & 3));
  out_ += n;
}

std::string UpgradeRequest(std::string_view host, std::string_view path, std::string_view extraHeaders) {
  std::string r;
  r.reserve(256 + extraHeaders.size());
  r += "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  r += kClientKey;
  r += "\r\n";
  r += extraHeaders;
  r += "\r\n";
  return r;
}

// Starts at the first CRLF, which skips the request or status line. The first match wins, and the
// result is a view into head, so it lives only as long as that text. A missing header and an empty
// one both give an empty view.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
      }
    }
    pos = end;
  }
  return {};
}

std::string CheckUpgradeResponse(std::string_view head) {
  if (head.substr(0, 12) != "HTTP/1.1 101") {
    std::size_t eol = head.find("\r\n");
    return "upgrade refused: " + std::string(head.substr(0, eol));
  }
  if (HeaderValue(head, "Sec-WebSocket-Accept") != kClientAccept) return "wrong Sec-WebSocket-Accept";
  return {};
}

std::string AcceptFor(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  // 20 digest bytes encode to 4 * 7 = 28 characters; the extra byte takes the terminating NUL,
  // which n does not count.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace bench

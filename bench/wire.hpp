#pragma once
// Raw RFC 6455 framing and the HTTP upgrade for the benchmark peers.
//
// The load generator writes pipe data without a WebSocket stream object: it
// keeps frames pre-masked with one fixed key and hands them to the socket in
// batches, and it parses what comes back straight out of its read buffer. The
// echo peers re-frame a byte stream frame by frame (unmask, re-mask) without
// ever holding a whole message, so a 1 MiB message costs them one pass.
//
// Everything here works on caller-owned memory; a FrameReader or Reframer
// holds the state of one connection and is not thread-safe.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

enum : std::uint8_t { opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9, opPong = 0xA };

// The key every frame the generator writes is masked with (RFC 6455 asks for
// an unpredictable key against cache poisoning by intermediaries; loopback
// benchmarking has no such intermediary, and a fixed key lets frames be built
// once).
inline constexpr std::array<std::uint8_t, 4> kMask = {0x37, 0xfa, 0x21, 0x3d};

// Largest frame header: 2 bytes, 64-bit length, mask key.
inline constexpr std::size_t kMaxHeader = 14;

// Writes a FIN frame header into out and returns its size (2..14 bytes).
std::size_t PutHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t len, bool masked) noexcept;

// dst[i] = src[i] ^ key[(pos + i) % 4]; dst may equal src.
void XorMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::array<std::uint8_t, 4> key,
             std::size_t pos) noexcept;

// Incremental frame parser. Feed() hands each frame to the sink as
//   void Begin(opcode, fin, length, masked, key)   header complete
//   void Data(const uint8_t* p, size_t n, uint64_t offset)   raw (still masked) payload bytes
//   bool End()                                     payload complete
// End returns false to stop: Feed() then returns how many bytes it used,
// leaving the rest for the next call. Otherwise it consumes everything.
class FrameReader {
 public:
  template <class Sink>
  std::size_t Feed(const std::uint8_t* in, std::size_t n, Sink& sink);

  bool InPayload() const noexcept { return inPayload_; }

 private:
  std::uint8_t hdr_[kMaxHeader];
  std::size_t have_ = 0;
  bool inPayload_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;
};

// Turns the frames read from one side into the frames written back: payload
// unmasked when it arrives masked and masked with kMask when outMasked; a
// ping is answered with a pong, a pong dropped, a close answered and then
// nothing more. The output of n input bytes never exceeds OutBound(n).
class Reframer {
 public:
  explicit Reframer(bool outMasked) : outMasked_(outMasked) {}

  static constexpr std::size_t OutBound(std::size_t n) noexcept { return 3 * n + 2 * kMaxHeader; }

  // Returns the number of bytes written to out.
  std::size_t Feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  bool Closed() const noexcept { return closed_; }

  // Sink callbacks for FrameReader.
  void Begin(std::uint8_t op, bool fin, std::uint64_t len, bool masked, std::array<std::uint8_t, 4> key);
  void Data(const std::uint8_t* p, std::size_t n, std::uint64_t offset);
  bool End() {
    if (closing_) closed_ = true;
    return true;
  }

 private:
  FrameReader reader_;
  bool outMasked_;
  bool closing_ = false;  // inside the close frame being answered
  bool closed_ = false;
  bool drop_ = false;
  std::array<std::uint8_t, 4> key_{};  // input key ^ output key
  std::uint8_t* out_ = nullptr;
};

// The client half of the upgrade request; extraHeaders are full lines with CRLF.
std::string UpgradeRequest(std::string_view host, std::string_view path, std::string_view extraHeaders);
// The Sec-WebSocket-Key UpgradeRequest sends and the accept value it expects.
inline constexpr std::string_view kClientKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kClientAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Checks a response head (up to and including the blank line): status 101 and
// the expected accept value. Returns an empty string or the reason.
std::string CheckUpgradeResponse(std::string_view head);

// Value of a header in a request or response head (case-insensitive name).
std::string_view HeaderValue(std::string_view head, std::string_view name);

// base64(SHA-1(key + RFC 6455 GUID)).
std::string AcceptFor(std::string_view key);

// ---------------------------------------------------------------------------

template <class Sink>
std::size_t FrameReader::Feed(const std::uint8_t* in, std::size_t n, Sink& sink) {
  std::size_t i = 0;
  while (i < n) {
    if (!inPayload_) {
      // Collect the header; its size is known after two bytes.
      if (have_ < 2) {
        std::size_t take = std::min<std::size_t>(2 - have_, n - i);
        std::memcpy(hdr_ + have_, in + i, take);
        have_ += take;
        i += take;
        if (have_ < 2) break;
      }
      std::uint8_t len7 = hdr_[1] & 0x7f;
      bool masked = (hdr_[1] & 0x80) != 0;
      std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (have_ < need) {
        std::size_t take = std::min(need - have_, n - i);
        std::memcpy(hdr_ + have_, in + i, take);
        have_ += take;
        i += take;
        if (have_ < need) break;
      }
      std::uint64_t len = len7;
      std::size_t p = 2;
      if (len7 == 126) {
        len = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
        p = 4;
      } else if (len7 == 127) {
        len = 0;
        for (int b = 0; b < 8; ++b) len = (len << 8) | hdr_[2 + b];
        p = 10;
      }
      std::array<std::uint8_t, 4> key{};
      if (masked) std::memcpy(key.data(), hdr_ + p, 4);
      have_ = 0;
      remaining_ = len;
      offset_ = 0;
      inPayload_ = true;
      sink.Begin(hdr_[0] & 0x0f, (hdr_[0] & 0x80) != 0, len, masked, key);
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
    if (take) {
      sink.Data(in + i, take, offset_);
      i += take;
      offset_ += take;
      remaining_ -= take;
    }
    if (remaining_ == 0) {
      inPayload_ = false;
      if (!sink.End()) return i;
    }
  }
  return i;
}

}  // namespace bench

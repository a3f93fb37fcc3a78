#pragma once
// RFC 6455 framing on plain byte buffers, with no I/O: the header parser for
// frames sent by a client, the header encoder for frames sent by the server,
// unmasking, close payload checks and a UTF-8 validator.
//
// Every function is pure and works on caller-owned memory, so a fuzzer can
// feed it arbitrary bytes. Thread safety: none needed (no shared state).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace websocket {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

constexpr bool isControl(Opcode op) noexcept { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Largest payload of a control frame.
inline constexpr std::size_t maxControlPayload = 125;
// Largest header a server writes (2 bytes + 64-bit length, no mask).
inline constexpr std::size_t maxServerHeader = 10;
// Largest header a client may send (2 bytes + 64-bit length + mask).
inline constexpr std::size_t maxClientHeader = 14;

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;    // payload bytes
  std::size_t headerSize = 0;  // bytes taken by the header itself
};

enum class ParseStatus : std::uint8_t {
  need_more,  // the bytes end inside the header
  header,     // `header` holds a complete, acceptable header
  violation,  // the header breaks RFC 6455; `reason` says how
};

struct ParseResult {
  ParseStatus status = ParseStatus::need_more;
  FrameHeader header;
  std::string_view reason;  // static text, set with violation
};

// Parses the header of a frame sent by a client at the start of `bytes`.
// Refuses what no client frame may carry whatever came before it: a reserved
// bit (no extension is ever negotiated), an undefined opcode, a missing mask,
// a 64-bit length with its top bit set, a control frame that is fragmented or
// longer than 125 bytes. A violation is reported as soon as the bytes that
// show it are present, even when the rest of the header is not.
// Inline: the relay calls it for every frame.
inline ParseResult parseClientHeader(std::span<const std::uint8_t> bytes) noexcept;

// Checks a data or continuation frame against the message in progress:
// a continuation needs a fragmented message, a text or binary frame must not
// arrive inside one. Returns the reason text of the violation, if any.
std::optional<std::string_view> checkSequence(Opcode op, bool inFragmentedMessage) noexcept;

// Writes the header of an unmasked server frame with FIN set into `out` and
// returns its size (2, 4 or 10 bytes, the shortest form for `length`).
inline std::size_t encodeServerHeader(std::span<std::uint8_t, maxServerHeader> out, Opcode op,
                                      std::uint64_t length) noexcept;
// The same at `out`, which has room for the header's size (2 bytes, and 2
// or 8 more beyond 125 and 65535); writes nothing past it.
inline std::size_t putServerHeader(std::uint8_t* out, Opcode op, std::uint64_t length) noexcept;

// XORs `data` with `mask`, as if `data` started `offset` bytes into the
// payload (so a payload can be unmasked in pieces). Works 64 bytes per step.
inline void unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset = 0) noexcept;

// Writes the `n` bytes at `src`, XORed with the 4 mask bytes at `key`
// (key[0] applying to src[0]), to `dst`. `dst` may be `src` or lie before
// it in the same buffer, so a frame can be unmasked and moved up against
// the one before it in one pass: every step reads its bytes before it
// writes any, and never writes past dst + n.
inline void unmaskTo(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key) noexcept;

// Close codes a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool isValidCloseCode(std::uint16_t code) noexcept;

// Checks an (unmasked) close payload: empty, or a valid code followed by a
// UTF-8 reason. Returns the reason text of the violation, if any.
std::optional<std::string_view> checkClosePayload(std::span<const std::uint8_t> payload) noexcept;

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, no
// code point above U+10FFFF).
bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept;


// ---- inline definitions ----------------------------------------------------

namespace detail {

inline ParseResult violation(std::string_view reason) noexcept {
  ParseResult r;
  r.status = ParseStatus::violation;
  r.reason = reason;
  return r;
}

constexpr bool definedOpcode(std::uint8_t op) noexcept { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace detail

inline ParseResult parseClientHeader(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return {};
  const std::uint8_t b0 = bytes[0];
  if ((b0 & 0x70) != 0) return detail::violation("reserved bit set");
  const std::uint8_t op = b0 & 0x0F;
  if (!detail::definedOpcode(op)) return detail::violation("undefined opcode");
  const bool fin = (b0 & 0x80) != 0;
  const auto opcode = static_cast<Opcode>(op);
  if (isControl(opcode) && !fin) return detail::violation("fragmented control frame");
  if (bytes.size() < 2) return {};

  const std::uint8_t b1 = bytes[1];
  if ((b1 & 0x80) == 0) return detail::violation("unmasked client frame");
  const std::uint8_t len7 = b1 & 0x7F;
  if (isControl(opcode) && len7 > maxControlPayload) return detail::violation("control frame too long");

  std::size_t pos = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    if (bytes.size() < 4) return {};
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    pos = 4;
  } else if (len7 == 127) {
    if (bytes.size() < 3) return {};
    if ((bytes[2] & 0x80) != 0) return detail::violation("invalid frame length");
    if (bytes.size() < 10) return {};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    pos = 10;
  }
  if (bytes.size() < pos + 4) return {};

  ParseResult r;
  r.status = ParseStatus::header;
  r.header.fin = fin;
  r.header.opcode = opcode;
  std::memcpy(r.header.mask.data(), bytes.data() + pos, 4);
  r.header.length = length;
  r.header.headerSize = pos + 4;
  return r;
}

inline std::size_t putServerHeader(std::uint8_t* out, Opcode op, std::uint64_t length) noexcept {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
  return 10;
}

inline std::size_t encodeServerHeader(std::span<std::uint8_t, maxServerHeader> out, Opcode op,
                                      std::uint64_t length) noexcept {
  return putServerHeader(out.data(), op, length);
}

inline void unmaskTo(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key) noexcept {
  // The 4 key bytes repeated in memory order, so the XOR is endian-neutral;
  // every step below is a multiple of 4 bytes long and keeps the key's phase.
  // A step loads all its bytes before it stores any: with `dst` before `src`
  // its stores may reach into the bytes it loaded, never into the next step's.
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  const std::uint64_t k8 = (std::uint64_t{k4} << 32) | k4;
  using Word16 = std::uint64_t __attribute__((vector_size(16)));
  const Word16 k16 = {k8, k8};
  while (n >= 64) {
    Word16 a;
    Word16 b;
    Word16 c;
    Word16 d;
    std::memcpy(&a, src, 16);
    std::memcpy(&b, src + 16, 16);
    std::memcpy(&c, src + 32, 16);
    std::memcpy(&d, src + 48, 16);
    a ^= k16;
    b ^= k16;
    c ^= k16;
    d ^= k16;
    std::memcpy(dst, &a, 16);
    std::memcpy(dst + 16, &b, 16);
    std::memcpy(dst + 32, &c, 16);
    std::memcpy(dst + 48, &d, 16);
    src += 64;
    dst += 64;
    n -= 64;
  }
  while (n >= 16) {
    Word16 a;
    std::memcpy(&a, src, 16);
    a ^= k16;
    std::memcpy(dst, &a, 16);
    src += 16;
    dst += 16;
    n -= 16;
  }
  if (n >= 8) {
    std::uint64_t a;
    std::memcpy(&a, src, 8);
    a ^= k8;
    std::memcpy(dst, &a, 8);
    src += 8;
    dst += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::memcpy(&a, src, 4);
    a ^= k4;
    std::memcpy(dst, &a, 4);
    src += 4;
    dst += 4;
    n -= 4;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i]);
}

inline void unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset) noexcept {
  // Rotate the key so that key[0] applies to data[0].
  std::array<std::uint8_t, 4> key;
  for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(offset + i) & 3];
  unmaskTo(data.data(), data.data(), data.size(), key.data());
}

}  // namespace websocket

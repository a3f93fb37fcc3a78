/*
 * Decodes the headers of incoming frames, encodes outgoing ones, and checks or transforms payload
 * bytes. The parser judges a frame by its own bytes and keeps nothing between calls, so the caller
 * tracks the message in progress and asks checkSequence whether the frame fits it. A payload has
 * to go through unmask before checkClosePayload, which reads the close code and the UTF-8 reason
 * as plain bytes. Failures come back as string literals, so their views stay valid after the call.
 */
#include "websocket/frame.hpp"

#include <cstring>

namespace websocket {

namespace {

// The result keeps only a view, so `reason` must be text that outlives it, such as a literal.
ParseResult violation(std::string_view reason) noexcept {
  ParseResult r;
  r.status = ParseStatus::violation;
  r.reason = reason;
  return r;
}

bool definedOpcode(std::uint8_t op) noexcept { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

// Returning {} means need_more, the default status. Nothing is remembered, so the caller tries
// again with the same bytes plus later ones. A complete header says nothing about whether the
// payload has arrived, and `length` is not checked against any limit here.
ParseResult parseClientHeader(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return {};
  const std::uint8_t b0 = bytes[0];
  if ((b0 & 0x70) != 0) return violation("reserved bit set");
  const std::uint8_t op = b0 & 0x0F;
  if (!definedOpcode(op)) return violation("undefined opcode");
  const bool fin = (b0 & 0x80) != 0;
  const auto opcode = static_cast<Opcode>(op);
  if (isControl(opcode) && !fin) return violation("fragmented control frame");
  if (bytes.size() < 2) return {};

  const std::uint8_t b1 = bytes[1];
  if ((b1 & 0x80) == 0) return violation("unmasked client frame");
  const std::uint8_t len7 = b1 & 0x7F;
  // This also turns away 126 and 127, so a control frame never reaches the extended length forms
  // below.
  if (isControl(opcode) && len7 > maxControlPayload) return violation("control frame too long");

  std::size_t pos = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    if (bytes.size() < 4) return {};
    // Big-endian: bytes 0x01 0x2C give 300.
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    pos = 4;
  } else if (len7 == 127) {
    // One length byte is enough to see the top bit, so a bad length is reported before the other
    // seven arrive.
    if (bytes.size() < 3) return {};
    if ((bytes[2] & 0x80) != 0) return violation("invalid frame length");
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
  // The payload starts here: at 6, 8 or 14 bytes, depending on the length form.
  r.header.headerSize = pos + 4;
  return r;
}

// Control frames pass in either state, because they may arrive between the fragments of a message.
std::optional<std::string_view> checkSequence(Opcode op, bool inFragmentedMessage) noexcept {
  if (op == Opcode::continuation && !inFragmentedMessage) return "continuation frame outside a message";
  if ((op == Opcode::text || op == Opcode::binary) && inFragmentedMessage)
    return "data frame inside a fragmented message";
  return std::nullopt;
}

// The length byte is written without the mask bit. For example, 300 is 0x012C and becomes 126,
// 0x01, 0x2C, while 65536 no longer fits 16 bits and takes the 10-byte form.
std::size_t encodeServerHeader(std::span<std::uint8_t, maxServerHeader> out, Opcode op, std::uint64_t length) noexcept {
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

void unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset) noexcept {
  // Rotate the key so that key[0] applies to data[0].
  std::array<std::uint8_t, 4> key;
  // With offset 6 the key becomes mask[2], mask[3], mask[0], mask[1], since payload byte 6 pairs
  // with mask[6 & 3].
  for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(offset + i) & 3];

  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n >= 8) {
    // The same 8 key bytes in memory order, so the XOR is endian-neutral.
    std::uint8_t key8[8];
    for (std::size_t i = 0; i < 8; ++i) key8[i] = key[i & 3];
    std::uint64_t k;
    std::memcpy(&k, key8, 8);
    while (n >= 8) {
      std::uint64_t w;
      // Copied through memcpy because p may not be aligned for a 64-bit access.
      std::memcpy(&w, p, 8);
      w ^= k;
      std::memcpy(p, &w, 8);
      p += 8;
      n -= 8;
    }
  }
  // Whole steps of 8 keep the key's phase, so the tail starts at key[0].
  for (std::size_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
}

bool isValidCloseCode(std::uint16_t code) noexcept {
  // The registered codes a peer may put on the wire (1004 is reserved; 1005,
  // 1006 and 1015 stand for "no code", "no close frame" and a failed TLS
  // handshake and are never sent), those registered for libraries and
  // applications (3000-3999) and the private range (4000-4999).
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::optional<std::string_view> checkClosePayload(std::span<const std::uint8_t> payload) noexcept {
  if (payload.empty()) return std::nullopt;
  if (payload.size() == 1) return "close frame with a one-byte payload";
  // Network byte order: 0x03 0xE8 is 1000.
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!isValidCloseCode(code)) return "invalid close code";
  if (!isValidUtf8(payload.subspan(2))) return "close reason is not valid UTF-8";
  return std::nullopt;
}

// Checks the lead byte, then the second byte against a range that depends on the lead, then the
// remaining continuation bytes. Empty input is valid, so a close payload holding only a code
// passes.
bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    // Skip runs of ASCII 8 bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit in any of the 8 bytes means non-ASCII. p stays at the start of the word,
      // and the code below steps up to that byte one at a time.
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the refusal along
    // with stray continuation bytes and 0xF5 and above.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0)
        lo = 0xA0;  // overlong
      else if (c == 0xED)
        hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0)
        lo = 0x90;  // overlong
      else if (c == 0xF4)
        hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid, so text must be passed whole, not in
    // pieces split at arbitrary bytes.
    if (static_cast<std::size_t>(end - p) < len) return false;
    // For example, ED A0 80 would encode the surrogate U+D800 and fails here, as 0xA0 is above
    // 0x9F.
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

}  // namespace websocket

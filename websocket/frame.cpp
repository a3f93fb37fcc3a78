#include "websocket/frame.hpp"

#include <cstring>

namespace websocket {

// Control frames pass in either state, because they may arrive between the fragments of a message.
std::optional<std::string_view> checkSequence(Opcode op, bool inFragmentedMessage) noexcept {
  if (op == Opcode::continuation && !inFragmentedMessage) return "continuation frame outside a message";
  if ((op == Opcode::text || op == Opcode::binary) && inFragmentedMessage)
    return "data frame inside a fragmented message";
  return std::nullopt;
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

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
ParseResult parseClientHeader(std::span<const std::uint8_t> bytes) noexcept;

// Checks a data or continuation frame against the message in progress:
// a continuation needs a fragmented message, a text or binary frame must not
// arrive inside one. Returns the reason text of the violation, if any.
std::optional<std::string_view> checkSequence(Opcode op, bool inFragmentedMessage) noexcept;

// Writes the header of an unmasked server frame with FIN set into `out` and
// returns its size (2, 4 or 10 bytes, the shortest form for `length`).
std::size_t encodeServerHeader(std::span<std::uint8_t, maxServerHeader> out, Opcode op, std::uint64_t length) noexcept;

// XORs `data` with `mask`, as if `data` started `offset` bytes into the
// payload (so a payload can be unmasked in pieces). Works 8 bytes per step.
void unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset = 0) noexcept;

// Close codes a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool isValidCloseCode(std::uint16_t code) noexcept;

// Checks an (unmasked) close payload: empty, or a valid code followed by a
// UTF-8 reason. Returns the reason text of the violation, if any.
std::optional<std::string_view> checkClosePayload(std::span<const std::uint8_t> payload) noexcept;

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, no
// code point above U+10FFFF).
bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace websocket

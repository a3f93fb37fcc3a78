// The client frame header parser and the payload helpers of the framing
// layer, against the bytes of a frame as a client could send them.
//
// Checked: the parser's verdict never changes as more bytes arrive, a parsed
// header agrees with the bytes and re-encodes to the same length and opcode;
// the word-wide unmask equals a byte-wise XOR, also when done in pieces and
// when it moves the bytes up in their buffer as it goes;
// the UTF-8 validator and the close payload check agree with plain
// reference versions.

#include "fuzz/check.hpp"
#include "util/json.hpp"
#include "websocket/frame.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ws = websocket;

namespace {

// Code point decoding the long way: lead byte, continuation bytes, then the
// range checks on the decoded value.
bool referenceUtf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool referenceCloseOk(std::span<const std::uint8_t> p) {
  if (p.empty()) return true;
  if (p.size() == 1) return false;
  unsigned code = p[0] << 8 | p[1];
  bool codeOk = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  return codeOk && referenceUtf8(p.subspan(2));
}

bool sameResult(const ws::ParseResult& a, const ws::ParseResult& b) {
  if (a.status != b.status) return false;
  if (a.status == ws::ParseStatus::violation) return a.reason == b.reason;
  if (a.status == ws::ParseStatus::need_more) return true;
  return a.header.fin == b.header.fin && a.header.opcode == b.header.opcode && a.header.mask == b.header.mask &&
         a.header.length == b.header.length && a.header.headerSize == b.header.headerSize;
}

void checkHeader(std::span<const std::uint8_t> in) {
  const ws::ParseResult full = ws::parseClientHeader(in);
  if (full.status == ws::ParseStatus::violation) FUZZ_CHECK(!full.reason.empty());

  // Fed byte by byte: need_more until the verdict, then the same verdict.
  std::optional<ws::ParseResult> settled;
  for (std::size_t n = 0; n <= in.size() && n <= ws::maxClientHeader + 1; ++n) {
    const ws::ParseResult r = ws::parseClientHeader(in.first(n));
    if (settled) {
      FUZZ_CHECK(sameResult(r, *settled));
    } else if (r.status != ws::ParseStatus::need_more) {
      settled = r;
    }
  }
  if (settled)
    FUZZ_CHECK(sameResult(full, *settled));
  else
    FUZZ_CHECK(full.status == ws::ParseStatus::need_more);

  if (full.status != ws::ParseStatus::header) return;
  const ws::FrameHeader& h = full.header;
  const std::uint8_t len7 = in[1] & 0x7F;
  FUZZ_CHECK((in[0] & 0x70) == 0 && (in[1] & 0x80) != 0);
  FUZZ_CHECK(h.fin == ((in[0] & 0x80) != 0));
  FUZZ_CHECK(static_cast<std::uint8_t>(h.opcode) == (in[0] & 0x0F));
  FUZZ_CHECK(h.headerSize == (len7 < 126 ? 6u : len7 == 126 ? 8u : 14u));
  FUZZ_CHECK(h.headerSize <= in.size());
  FUZZ_CHECK(std::memcmp(h.mask.data(), in.data() + h.headerSize - 4, 4) == 0);
  FUZZ_CHECK((h.length >> 63) == 0);
  if (ws::isControl(h.opcode)) FUZZ_CHECK(h.fin && h.length <= ws::maxControlPayload);
  if (len7 < 126) FUZZ_CHECK(h.length == len7);

  // The server's encoding of the same length, given a mask, parses back.
  std::array<std::uint8_t, ws::maxServerHeader> out{};
  const std::size_t n = ws::encodeServerHeader(out, h.opcode, h.length);
  FUZZ_CHECK(n == (h.length <= 125 ? 2u : h.length <= 0xFFFF ? 4u : 10u));
  std::vector<std::uint8_t> masked(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  masked[1] |= 0x80;
  masked.insert(masked.end(), h.mask.begin(), h.mask.end());
  const ws::ParseResult back = ws::parseClientHeader(masked);
  FUZZ_CHECK(back.status == ws::ParseStatus::header);
  FUZZ_CHECK(back.header.fin && back.header.opcode == h.opcode && back.header.length == h.length);
  FUZZ_CHECK(back.header.mask == h.mask && back.header.headerSize == n + 4);
}

void checkUnmask(std::span<const std::uint8_t> in) {
  if (in.size() < 6) return;
  const std::array<std::uint8_t, 4> mask{in[0], in[1], in[2], in[3]};
  const std::size_t offset = in[4];
  const std::size_t split = in[5];
  const std::span<const std::uint8_t> payload = in.subspan(6);

  std::vector<std::uint8_t> want(payload.begin(), payload.end());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] ^= mask[(offset + i) & 3];

  // In one piece, starting `offset` bytes into the payload.
  std::vector<std::uint8_t> got(payload.begin(), payload.end());
  ws::unmask(got, mask, offset);
  FUZZ_CHECK(got == want);

  // In two pieces at an arbitrary point, each at its own offset, and from an
  // unaligned start so the word loop reads misaligned memory.
  got.assign(payload.begin(), payload.end());
  const std::size_t cut = got.empty() ? 0 : split % (got.size() + 1);
  ws::unmask(std::span(got).first(cut), mask, offset);
  ws::unmask(std::span(got).subspan(cut), mask, offset + cut);
  FUZZ_CHECK(got == want);

  // Unmasking twice restores the input.
  ws::unmask(got, mask, offset);
  FUZZ_CHECK(std::equal(got.begin(), got.end(), payload.begin(), payload.end()));

  // Moved up in the same buffer while unmasked, as the relay moves a frame
  // against the one before it: the result lands 4 to 19 bytes before the
  // source, and nothing past its end is written.
  const std::size_t gap = 4 + (split & 15);
  std::vector<std::uint8_t> before(gap, 0xEE);
  before.insert(before.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> moved = before;
  std::array<std::uint8_t, 4> key{};
  for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(offset + i) & 3];
  ws::unmaskTo(moved.data(), moved.data() + gap, payload.size(), key.data());
  FUZZ_CHECK(std::equal(want.begin(), want.end(), moved.begin()));
  FUZZ_CHECK(std::equal(moved.begin() + static_cast<std::ptrdiff_t>(want.size()), moved.end(),
                        before.begin() + static_cast<std::ptrdiff_t>(want.size())));
}

void checkText(std::span<const std::uint8_t> in) {
  const bool ref = referenceUtf8(in);
  FUZZ_CHECK(ws::isValidUtf8(in) == ref);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  FUZZ_CHECK(util::IsValidUtf8(text) == ref);
  // Every suffix too, so the validator's 8-byte fast path starts at every
  // alignment and meets the end at every distance.
  for (std::size_t k = 1; k < 8 && k <= in.size(); ++k)
    FUZZ_CHECK(ws::isValidUtf8(in.subspan(k)) == referenceUtf8(in.subspan(k)));

  const auto close = ws::checkClosePayload(in);
  FUZZ_CHECK(close.has_value() != referenceCloseOk(in));
  if (close) FUZZ_CHECK(!close->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  checkHeader(in);
  checkUnmask(in);
  checkText(in);
  if (size > 0) {
    const auto op = static_cast<ws::Opcode>(data[0] & 0x0F);
    const bool inMessage = (data[0] & 0x80) != 0;
    const auto seq = ws::checkSequence(op, inMessage);
    const bool bad = (op == ws::Opcode::continuation && !inMessage) ||
                     ((op == ws::Opcode::text || op == ws::Opcode::binary) && inMessage);
    FUZZ_CHECK(seq.has_value() == bad);
  }
  return 0;
}

/*
 * Checks the frame layer without sockets: header parsing and encoding, fragment order, unmasking,
 * close payloads and UTF-8. The client frames come from the test encoder, which can also build
 * invalid ones, and go straight to the functions under test. These functions take all their state
 * as arguments, such as whether a message is open or how far a payload has been unmasked, so the
 * cases can run in any order.
 */
#include "websocket/frame.hpp"

#include "tests/support/ws_peer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace websocket;
using testsupport::Bytes;
using testsupport::encodeFrame;
using testsupport::FrameOptions;
namespace op = testsupport::op;

ParseResult parse(const Bytes& b) { return parseClientHeader(b); }

TEST(FrameHeader, ParsesLengthsInEveryForm) {
  struct Case {
    std::uint64_t length;
    FrameOptions::LengthForm form;
    std::size_t headerSize;
  };
  using LF = FrameOptions::LengthForm;
  // The header size is 2 fixed bytes, 0, 2 or 8 bytes of extended length, and 4 of mask: 6, 8 or
  // 14. The last two rows put a length of 5 in a longer form than it needs, which the parser
  // accepts.
  const Case cases[] = {
      {0, LF::shortest, 6},
      {125, LF::shortest, 6},
      {126, LF::shortest, 8},
      {65535, LF::shortest, 8},
      {65536, LF::shortest, 14},
      {1ULL << 32, LF::shortest, 14},
      {(1ULL << 63) - 1, LF::shortest, 14},
      {5, LF::bits16, 8},
      {5, LF::bits64, 14},
  };
  for (const auto& c : cases) {
    FrameOptions o;
    o.length = c.length;
    o.form = c.form;
    o.fin = false;
    o.mask = {1, 2, 3, 4};
    // The payload is left out, so `b` is exactly the header. The parser must succeed without
    // waiting for payload, and each shorter cut, the empty one included, ends inside the header.
    const Bytes b = encodeFrame(op::binary, std::string_view{}, o);
    const auto r = parse(b);
    ASSERT_EQ(r.status, ParseStatus::header) << c.length << " " << r.reason;
    EXPECT_EQ(r.header.length, c.length);
    EXPECT_EQ(r.header.headerSize, c.headerSize);
    EXPECT_FALSE(r.header.fin);
    EXPECT_EQ(r.header.opcode, Opcode::binary);
    EXPECT_EQ(r.header.mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

    // Every cut inside the header asks for more.
    for (std::size_t cut = 0; cut < b.size(); ++cut)
      EXPECT_EQ(parseClientHeader(std::span(b).first(cut)).status, ParseStatus::need_more)
          << "length " << c.length << " cut " << cut;
  }
}

TEST(FrameHeader, AcceptsEveryDefinedOpcode) {
  // "ab" is no valid close code, yet the close frame parses: the header parser leaves the payload
  // to checkClosePayload().
  for (std::uint8_t code : {op::continuation, op::text, op::binary, op::close, op::ping, op::pong}) {
    const auto r = parse(encodeFrame(code, "ab"));
    ASSERT_EQ(r.status, ParseStatus::header) << int(code);
    EXPECT_EQ(static_cast<std::uint8_t>(r.header.opcode), code);
    EXPECT_TRUE(r.header.fin);
  }
}

TEST(FrameHeader, RefusesViolations) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view reason;
  };
  // Builds options from the defaults with one change, so each case below differs from a valid
  // frame only in what it names.
  auto with = [](auto f) {
    FrameOptions o;
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {"unmasked", encodeFrame(op::text, "hi", with([](auto& o) { o.masked = false; })), "unmasked client frame"},
      {"rsv1", encodeFrame(op::text, "hi", with([](auto& o) { o.rsv = 4; })), "reserved bit set"},
      {"rsv2", encodeFrame(op::text, "hi", with([](auto& o) { o.rsv = 2; })), "reserved bit set"},
      {"rsv3", encodeFrame(op::ping, "hi", with([](auto& o) { o.rsv = 1; })), "reserved bit set"},
      {"control too long", encodeFrame(op::ping, std::string(126, 'x')), "control frame too long"},
      {"control 16-bit length",
       encodeFrame(op::pong, "x", with([](auto& o) { o.form = FrameOptions::LengthForm::bits16; })),
       "control frame too long"},
      {"fragmented ping", encodeFrame(op::ping, "x", with([](auto& o) { o.fin = false; })), "fragmented control frame"},
      {"fragmented close", encodeFrame(op::close, "", with([](auto& o) { o.fin = false; })),
       "fragmented control frame"},
      {"top bit of 64-bit length", encodeFrame(op::binary, "", with([](auto& o) { o.length = 1ULL << 63; })),
       "invalid frame length"},
  };
  // With 0 to 2 and 8 to 10 defined, these ten are all that remain of the 4-bit opcode.
  for (std::uint8_t code : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
    cases.push_back({"opcode", encodeFrame(code, "x"), "undefined opcode"});

  for (const auto& c : cases) {
    const auto r = parse(c.bytes);
    EXPECT_EQ(r.status, ParseStatus::violation) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // The reason has to fit in a close frame behind the two-byte code, so it may have at most 123
    // bytes.
    EXPECT_LE(r.reason.size(), maxControlPayload - 2);
  }
}

TEST(FrameHeader, ChecksFragmentSequence) {
  // The second argument says whether a fragmented message is open. A reason means the frame is
  // refused; an empty result means it may follow.
  EXPECT_EQ(checkSequence(Opcode::continuation, false), "continuation frame outside a message");
  EXPECT_EQ(checkSequence(Opcode::text, true), "data frame inside a fragmented message");
  EXPECT_EQ(checkSequence(Opcode::binary, true), "data frame inside a fragmented message");
  EXPECT_FALSE(checkSequence(Opcode::continuation, true));
  EXPECT_FALSE(checkSequence(Opcode::text, false));
  EXPECT_FALSE(checkSequence(Opcode::binary, false));
}

TEST(FrameHeader, EncodesServerHeadersInShortestForm) {
  struct Case {
    std::uint64_t length;
    Bytes expected;
  };
  // 0x82 is FIN (0x80) plus opcode 2. Lengths are big-endian, so 65536, or 0x10000, puts its
  // single 1 in the sixth of eight bytes. The mask bit stays clear, as a server does not mask.
  const Case cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {1ULL << 32, {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, maxServerHeader> out{};
    const std::size_t n = encodeServerHeader(out, Opcode::binary, c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.expected) << c.length;
  }
  std::array<std::uint8_t, maxServerHeader> out{};
  ASSERT_EQ(encodeServerHeader(out, Opcode::close, 2), 2u);
  EXPECT_EQ(out[0], 0x88);
}

TEST(Unmask, MatchesBytewiseReferenceAtAnyOffsetAndLength) {
  std::mt19937 rng(7);
  const std::array<std::uint8_t, 4> mask{0xA1, 0x5B, 0x03, 0xFE};
  for (std::size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4099u}) {
    // The offset is the position in the payload at which this piece starts, so that a payload can
    // be unmasked in parts. With offset 3 the first byte is combined with mask[3] and the next
    // with mask[0].
    for (std::size_t offset = 0; offset < 8; ++offset) {
      // A storage offset too, so the data is not 8-byte aligned.
      for (std::size_t shift : {0u, 1u, 3u}) {
        std::vector<std::uint8_t> storage(len + shift);
        for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
        // Copied before the call, because unmask() changes the storage in place.
        std::vector<std::uint8_t> expected(storage.begin() + shift, storage.end());
        for (std::size_t i = 0; i < len; ++i) expected[i] ^= mask[(offset + i) % 4];
        unmask(std::span(storage).subspan(shift), mask, offset);
        ASSERT_EQ(std::vector<std::uint8_t>(storage.begin() + shift, storage.end()), expected)
            << "len " << len << " offset " << offset << " shift " << shift;
      }
    }
  }
}

TEST(ClosePayload, CodesAndReasons) {
  // Every code of the registry that may be sent, 1012-1014 (service restart,
  // try again later, bad gateway) included; reserved and local-only ones not.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999})
    EXPECT_TRUE(isValidCloseCode(static_cast<std::uint16_t>(code))) << code;
  // Covers the reserved 1004 to 1006 and 1015 as well as the edges of the ranges: 999, 1016, 2999
  // and 5000 lie just outside what is accepted.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
    EXPECT_FALSE(isValidCloseCode(static_cast<std::uint16_t>(code))) << code;

  // An empty result means the payload is acceptable. No payload at all is allowed, but a single
  // byte is not, since the code takes two.
  EXPECT_FALSE(checkClosePayload({}));
  EXPECT_FALSE(checkClosePayload(testsupport::closePayload(1000)));
  EXPECT_FALSE(checkClosePayload(testsupport::closePayload(4000, "bye \xC3\xA9")));
  EXPECT_EQ(checkClosePayload(Bytes{0x03}), "close frame with a one-byte payload");
  EXPECT_EQ(checkClosePayload(testsupport::closePayload(1005)), "invalid close code");
  EXPECT_EQ(checkClosePayload(testsupport::closePayload(1000, "\xFF")), "close reason is not valid UTF-8");
}

TEST(Utf8, Validator) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Pairs of cases mark the limits: U+D7FF passes and the next code point, the surrogate U+D800,
  // fails; U+10FFFF passes and U+110000 fails. The sequence cut short after eight ASCII bytes
  // checks that a plain run in front does not hide a bad tail.
  const Case cases[] = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\x80", false},              // lone continuation
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},  // cut short
      {"abcdefgh\xE2\x82", false},
      {"\xE2\x28\xA1", false},
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isValidUtf8(testsupport::toBytes(c.text)), c.valid) << testing::PrintToString(c.text);
}

}  // namespace

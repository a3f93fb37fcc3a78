// Protocol conformance on both kinds of connection, table-driven with raw
// frames: payload lengths, close codes, and every framing violation.

#include "tests/integration/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace relaytest;

// A pipe end, or a command connection, to run a case on.
enum class Kind { pipe, command };

class Conformance : public Relay {
 protected:
  struct Target {
    std::unique_ptr<WsPeer> peer;   // the side the case talks to
    std::unique_ptr<WsPeer> other;  // for pipes: the far side
    PipeEnds ends;                  // keeps the command connections of a pipe open
    Session session;
  };
  Target target(Kind kind) {
    Target t;
    if (kind == Kind::pipe) {
      t.ends = pipe();
      t.peer = std::move(t.ends.c);
      t.other = std::move(t.ends.a);
    } else {
      t.session = session("agent");
      t.peer = std::move(t.session.peer);
    }
    return t;
  }
};

TEST_F(Conformance, PayloadLengthsRelayUnchanged) {
  auto p = pipe();
  for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 16u << 20}) {
    for (std::uint8_t opcode : {op::text, op::binary}) {
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
      // Sent from a thread of its own: the relay passes a large frame on as it
      // arrives, so the sender finishes only while the other end reads.
      boost::system::error_code sent;
      std::thread sender([&] { sent = p.c->sendFrame(opcode, payload); });
      auto f = p.a->readFrame();
      sender.join();
      ASSERT_FALSE(sent) << n;
      ASSERT_TRUE(f) << n << ": " << f.error().message();
      EXPECT_EQ(f->opcode, opcode) << n;
      EXPECT_TRUE(f->payload == payload) << n;
    }
  }
}

TEST_F(Conformance, CloseCodes) {
  // Valid codes are echoed with no reason; invalid ones are a protocol error.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> cases;
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999})
    cases.emplace_back(code, code);
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000}) cases.emplace_back(code, 1002);
  for (Kind kind : {Kind::pipe, Kind::command}) {
    for (auto [code, answer] : cases) {
      auto t = target(kind);
      t.peer->sendClose(code);
      auto f = t.peer->readFrame();
      ASSERT_TRUE(f) << code;
      EXPECT_EQ(f->opcode, op::close) << code;
      EXPECT_EQ(f->closeCode(), answer) << code;
      if (answer == code) {
        EXPECT_EQ(f->closeReason(), "") << code;
      }
    }
  }
}

TEST_F(Conformance, ViolationsGet1002AndEndTheConnection) {
  using testsupport::FrameOptions;
  FrameOptions unmasked;
  unmasked.masked = false;
  FrameOptions rsv1;
  rsv1.rsv = 4;
  FrameOptions rsv3;
  rsv3.rsv = 1;
  FrameOptions notFinal;
  notFinal.fin = false;
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
  } cases[] = {
      {"unmasked", {testsupport::encodeFrame(op::text, "x", unmasked)}},
      {"reserved bit 1", {testsupport::encodeFrame(op::text, "x", rsv1)}},
      {"reserved bit 3", {testsupport::encodeFrame(op::binary, "x", rsv3)}},
      {"opcode 3", {testsupport::encodeFrame(3, "x")}},
      {"opcode 11", {testsupport::encodeFrame(11, "x")}},
      {"control frame of 126 bytes", {testsupport::encodeFrame(op::ping, std::string(126, 'p'))}},
      {"fragmented ping", {testsupport::encodeFrame(op::ping, "p", notFinal)}},
      {"continuation outside a message", {testsupport::encodeFrame(op::continuation, "x")}},
      {"data frame inside a fragmented message",
       {testsupport::encodeFrame(op::text, "a", notFinal), testsupport::encodeFrame(op::text, "b")}},
      {"close reason not UTF-8", {testsupport::encodeFrame(op::close, testsupport::closePayload(1000, "\xff\xfe"))}},
      {"one-byte close payload", {testsupport::encodeFrame(op::close, std::string(1, '\x03'))}},
  };
  for (Kind kind : {Kind::pipe, Kind::command}) {
    for (const auto& c : cases) {
      auto t = target(kind);
      for (const auto& frame : c.frames) t.peer->sendRaw(frame);
      auto f = t.peer->readFrame();
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->opcode, op::close) << c.name;
      EXPECT_EQ(f->closeCode(), 1002) << c.name;
      EXPECT_LE(f->payload.size(), 125u) << c.name;
      EXPECT_TRUE(t.peer->waitClosed()) << c.name;
      if (t.other) {
        EXPECT_TRUE(t.other->waitClosed()) << c.name;  // the far side is closed too
      }
    }
  }
  EXPECT_EQ(testsupport::httpRequest(port_, "GET", "/hello").status, 200);  // still serving
}

}  // namespace

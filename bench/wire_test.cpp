// The benchmark's own framing: if it were wrong, every number it produces
// would be about something else, so the echo transforms are checked against
// hand-built frames, fed whole and one byte at a time.

#include "bench/wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bench::kMask;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame with PutHeader and XorMask themselves, so the echo test relies on the two tests
// that check those helpers on their own. The buffer starts at the largest header size and is
// trimmed once the real size h is known.
Bytes Frame(std::uint8_t op, const Bytes& payload, bool masked, bool fin = true) {
  Bytes out(bench::kMaxHeader + payload.size());
  std::size_t h = bench::PutHeader(out.data(), op, payload.size(), masked);
  if (!fin) out[0] &= 0x7f;
  if (masked)
    bench::XorMask(out.data() + h, payload.data(), payload.size(), kMask, 0);
  else
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(h));
  out.resize(h + payload.size());
  return out;
}

// Bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, they repeat only after 256 bytes, so a
// shifted or misplaced chunk shows up in a comparison.
Bytes Payload(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// Feeds the input in chunks of step bytes, which must not be 0. One buffer serves every call, so
// each call's output is appended to the result before the next Feed overwrites it.
Bytes FeedAll(bench::Reframer& rf, const Bytes& in, std::size_t step) {
  Bytes out;
  std::vector<std::uint8_t> buf(bench::Reframer::OutBound(step));
  for (std::size_t i = 0; i < in.size(); i += step) {
    std::size_t n = std::min(step, in.size() - i);
    std::size_t m = rf.Feed(in.data() + i, n, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Wire, HeaderLengthForms) {
  struct Case {
    std::uint64_t len;
    bool masked;
    std::size_t size;
    std::uint8_t second;
  };
  // Lengths sit on both sides of each switch of form: 125 and 126, 65535 and 65536. The last case,
  // 2 + 8 + 4 = 14 bytes, fills kMaxHeader exactly.
  const Case cases[] = {{0, false, 2, 0},        {125, false, 2, 125},
                        {126, false, 4, 126},    {65535, true, 8, 0x80 | 126},
                        {65536, false, 10, 127}, {1u << 20, true, 14, 0x80 | 127}};
  for (const auto& c : cases) {
    std::uint8_t h[bench::kMaxHeader];
    EXPECT_EQ(bench::PutHeader(h, bench::opBinary, c.len, c.masked), c.size) << c.len;
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], c.second) << c.len;
  }
}

TEST(Wire, MaskAtAnyOffsetMatchesBytewise) {
  // 37 bytes make four 8-byte steps and a tail of 5, so both loops of XorMask run.
  Bytes p = Payload(37);
  for (std::size_t pos = 0; pos < 4; ++pos) {
    Bytes got(p.size());
    bench::XorMask(got.data(), p.data(), p.size(), kMask, pos);
    for (std::size_t i = 0; i < p.size(); ++i) ASSERT_EQ(got[i], p[i] ^ kMask[(pos + i) & 3]) << pos << " " << i;
  }
}

// Client frames in, server frames out (the echo server), and the reverse (the
// agent end of a pipe); every input split whole, in odd chunks and bytewise.
TEST(Wire, ReframerEchoes) {
  struct Case {
    const char* name;
    bool inMasked;
    bool outMasked;
    Bytes in;
    Bytes want;
  };
  // 5, 300 and 70000 bytes need the 7-bit, 16-bit and 64-bit length forms.
  Bytes small = Payload(5), mid = Payload(300), big = Payload(70000);
  const Case cases[] = {
      {"unmask", true, false, Cat({Frame(2, small, true), Frame(1, mid, true)}),
       Cat({Frame(2, small, false), Frame(1, mid, false)})},
      {"remask", false, true, Cat({Frame(2, big, false), Frame(2, {}, false)}),
       Cat({Frame(2, big, true), Frame(2, {}, true)})},
      {"ping answered, pong dropped", true, false,
       Cat({Frame(9, small, true), Frame(10, small, true), Frame(2, small, true)}),
       Cat({Frame(10, small, false), Frame(2, small, false)})},
      {"fragments keep FIN", false, true, Cat({Frame(1, small, false, false), Frame(0, small, false)}),
       Cat({Frame(1, small, true, false), Frame(0, small, true)})},
      {"nothing after close", true, false, Cat({Frame(8, {0x03, 0xe8}, true), Frame(2, small, true)}),
       Frame(8, {0x03, 0xe8}, false)},
  };
  for (const auto& c : cases) {
    // Single bytes split every header and payload at each possible point. In the close case, the
    // whole input puts the later frame in the same Feed, where Begin drops it; bytewise it arrives
    // in later calls, which Feed skips.
    for (std::size_t step : {c.in.size(), std::size_t{7}, std::size_t{1}}) {
      // A new Reframer for each step size, since closed_ stays set after the close case.
      bench::Reframer rf(c.outMasked);
      EXPECT_EQ(FeedAll(rf, c.in, step), c.want) << c.name << ", fed " << step << " at a time";
    }
  }
}

// The first check ties the two constants together through AcceptFor. The accepted response uses
// lower-case names and two spaces before the value, so it also covers HeaderValue's case folding
// and trimming. The last one passes the status check and fails on the accept value alone.
TEST(Wire, UpgradeResponseChecks) {
  EXPECT_EQ(bench::AcceptFor(bench::kClientKey), bench::kClientAccept);
  std::string ok = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nsec-websocket-accept:  " +
                   std::string(bench::kClientAccept) + "\r\n";
  EXPECT_EQ(bench::CheckUpgradeResponse(ok), "");
  EXPECT_NE(bench::CheckUpgradeResponse("HTTP/1.1 401 Unauthorized\r\n"), "");
  EXPECT_NE(bench::CheckUpgradeResponse("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x\r\n"), "");
}

}  // namespace

// The "Authorization" value as a peer sends it: base64, then the JSON record.
//
// Checked: the base64 decoder accepts exactly what a plain strict decoder
// accepts and gives the same bytes, and encoding round-trips; a record that
// parses yields a 32-digit lowercase hex token that verifies at its own time
// and at the edges of the age window, and fails just outside them; the
// value a peer builds with MakeAuthorization parses back to its parts.

#include "fuzz/check.hpp"
#include "util/auth.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono;

// RFC 4648 padded standard base64, strict except for the unused low bits of
// the last symbol, which the system tolerates.
std::optional<std::string> referenceBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int symbols = 4;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        // "xx==" or "xxx=": every symbol after the first '=' is '=' too.
        if (k == 2 && in[i + 3] != '=') return std::nullopt;
        symbols = k;
        break;
      }
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (symbols > 2) out += static_cast<char>((v[1] & 15) << 4 | v[2] >> 2);
    if (symbols > 3) out += static_cast<char>((v[2] & 3) << 6 | v[3]);
  }
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkBase64(std::string_view in) {
  const auto got = util::Base64Decode(in);
  const auto want = referenceBase64(in);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) {
    FUZZ_CHECK(*got == *want);
    const std::string again = util::Base64Encode(*got);
    FUZZ_CHECK(again.size() == in.size());
    const auto back = util::Base64Decode(again);
    FUZZ_CHECK(back && *back == *got);
  }
  // Any bytes encode to something that decodes back to them.
  const std::string enc = util::Base64Encode(in);
  FUZZ_CHECK(enc.size() == (in.size() + 2) / 3 * 4);
  const auto dec = util::Base64Decode(enc);
  FUZZ_CHECK(dec && *dec == in);
}

system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(seconds * 1'000'000'000 + nanos)));
}

void checkRecord(const util::AuthEntity& a, std::string_view salt) {
  const std::string token = util::GenAuthToken(a, salt);
  FUZZ_CHECK(token.size() == 32 && isLowerHex(token));
  FUZZ_CHECK(util::GenAuthToken(a, salt) == token);

  // Whatever the record holds, verifying it must not misbehave.
  (void)util::VerifyAuth(a, salt);
  (void)util::VerifyAuthAt(a, salt, system_clock::time_point::min());
  (void)util::VerifyAuthAt(a, salt, system_clock::time_point::max());
  (void)util::VerifyAuthAt(a, salt, at(a.Time % 4'000'000'000));

  const bool tokenMatches = a.Authtoken == token;
  // Times whose window edges the clock can represent in nanoseconds.
  constexpr std::int64_t reach = 9'000'000'000;
  if (a.Time > -reach && a.Time < reach) {
    FUZZ_CHECK(util::VerifyAuthAt(a, salt, at(a.Time)) == tokenMatches);
    FUZZ_CHECK(util::VerifyAuthAt(a, salt, at(a.Time + 300)) == tokenMatches);
    FUZZ_CHECK(util::VerifyAuthAt(a, salt, at(a.Time - 300)) == tokenMatches);
    FUZZ_CHECK(!util::VerifyAuthAt(a, salt, at(a.Time + 300, 1)));
    FUZZ_CHECK(!util::VerifyAuthAt(a, salt, at(a.Time - 301)));
  }
  if (!tokenMatches) {
    util::AuthEntity fixed = a;
    fixed.Authtoken = token;
    if (a.Time > -reach && a.Time < reach) FUZZ_CHECK(util::VerifyAuthAt(fixed, salt, at(a.Time)));
    // A token that differs only in case is a different token.
    fixed.Authtoken[0] = fixed.Authtoken[0] >= 'a' ? static_cast<char>(fixed.Authtoken[0] - 32) : fixed.Authtoken[0];
    if (fixed.Authtoken != token && a.Time > -reach && a.Time < reach)
      FUZZ_CHECK(!util::VerifyAuthAt(fixed, salt, at(a.Time)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkBase64(in);

  // The header value as received.
  const auto parsed = util::ParseAuthEntity(in);
  if (parsed) {
    FUZZ_CHECK(util::IsValidUtf8(parsed->Username) && util::IsValidUtf8(parsed->Authtoken));
    checkRecord(*parsed, "fuzz-salt");
    checkRecord(*parsed, "");
  }

  // The input split into a name, a time and a salt, as a peer would build it.
  const std::size_t cut = in.find('\n');
  const std::string_view name = in.substr(0, cut == std::string_view::npos ? in.size() : cut);
  const std::string_view salt = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  std::int64_t time = 0;
  for (std::size_t i = 0; i < 8 && i < size; ++i)
    time = static_cast<std::int64_t>(static_cast<std::uint64_t>(time) << 8 | data[i]);
  const std::string header = util::MakeAuthorization(name, time, salt);
  const auto back = util::ParseAuthEntity(header);
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->Username == util::SanitizeUtf8(name));
  FUZZ_CHECK(back->Time == time);
  util::AuthEntity original;
  original.Username = std::string(name);
  original.Time = time;
  FUZZ_CHECK(back->Authtoken == util::GenAuthToken(original, salt));
  return 0;
}

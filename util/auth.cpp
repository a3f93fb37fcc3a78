#include "util/auth.hpp"

#include "util/hex.hpp"
#include "util/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace util {
namespace {

constexpr std::string_view idAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills `buf` from the kernel's CSPRNG, falling back to OpenSSL's. Without
// either there is no safe id to hand out, so the process stops.
void fillRandom(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  if (RAND_bytes(buf + got, static_cast<int>(n - got)) != 1) std::abort();
}

}  // namespace

boost::system::result<AuthEntity> ParseAuthEntity(std::string_view str) {
  auto bytes = Base64Decode(str);
  if (!bytes) return bytes.error();
  auto doc = ParseJson(*bytes);
  if (!doc) return doc.error();
  AuthEntity a;
  // A bare null decodes to the empty record, as for every JSON text the
  // system reads; its time of 0 fails the age limit anyway.
  if (doc->is_null()) return a;
  if (!doc->is_object()) return typeMismatch();
  for (const auto& member : doc->get_object()) {
    boost::system::error_code ec;
    switch (MatchField(member.key(), {"username", "time", "authtoken"})) {
      case 0: ec = DecodeString(member.value(), a.Username); break;
      case 1: ec = DecodeInt64(member.value(), a.Time); break;
      case 2: ec = DecodeString(member.value(), a.Authtoken); break;
      default: break;
    }
    if (ec) return ec;
  }
  return a;
}

bool VerifyAuthAt(const AuthEntity& a, std::string_view salt, std::chrono::system_clock::time_point now) {
  // Split now into whole seconds and a non-negative nanosecond rest, then
  // compare seconds with Time so that no extreme Time can overflow. The token
  // is at most 300 s old and at most 300 s ahead (a clock skew allowance): a
  // token dated far ahead would otherwise never expire.
  constexpr std::int64_t limit = 300;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t nowSec = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --nowSec;
  }
  if (a.Time < nowSec - limit || (a.Time == nowSec - limit && rest > 0)) return false;
  if (a.Time > nowSec + limit) return false;

  std::string want = GenAuthToken(a, salt);
  return want.size() == a.Authtoken.size() && CRYPTO_memcmp(want.data(), a.Authtoken.data(), want.size()) == 0;
}

bool VerifyAuth(const AuthEntity& a, std::string_view salt) {
  return VerifyAuthAt(a, salt, std::chrono::system_clock::now());
}

std::string GenAuthToken(const AuthEntity& a, std::string_view salt) {
  std::string text = a.Username;
  text += tokenSeparator;
  text += std::to_string(a.Time);
  text += tokenSeparator;
  text += salt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) std::abort();
  std::string out;
  out.reserve(std::size_t{2} * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHexLower[md[i] >> 4];
    out += kHexLower[md[i] & 15];
  }
  return out;
}

std::string MakeAuthorization(std::string_view username, std::int64_t time, std::string_view salt) {
  AuthEntity a;
  a.Username = std::string(username);
  a.Time = time;
  boost::json::object o;
  o["username"] = a.Username;
  o["time"] = time;
  o["authtoken"] = GenAuthToken(a, salt);
  return Base64Encode(boost::json::serialize(o));
}

std::string GenRandomstring(std::size_t n) {
  // Bytes of 248 and above are dropped, so that the 248 kept values map onto
  // the 62 characters four times each: no character is favoured. The buffer
  // has room for the few bytes expected to be dropped, so one read nearly
  // always suffices.
  constexpr unsigned keep = 256 - 256 % idAlphabet.size();
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 256> buf;
  while (out.size() < n) {
    std::size_t need = n - out.size();
    std::size_t want = std::min(buf.size(), need + need / 8 + 16);
    fillRandom(buf.data(), want);
    for (std::size_t i = 0; i < want && out.size() < n; ++i) {
      if (buf[i] < keep) out += idAlphabet[buf[i] % idAlphabet.size()];
    }
  }
  return out;
}

}  // namespace util

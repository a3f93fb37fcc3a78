#pragma once
// Authentication records, the token rule and random ids.
//
// The "Authorization" header is the padded standard base64 of a JSON object
// {"username": text, "time": integer seconds since the epoch, "authtoken":
// text}. The token is the lowercase hex MD5 of username ":" time ":" salt.
// All functions are thread-safe.

#include "util/base64.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The separator between the parts of the token text.
inline constexpr char tokenSeparator = ':';

struct Entity {
  std::string Username;
};

struct AuthEntity : Entity {
  std::int64_t Time = 0;
  std::string Authtoken;
};

// Decodes a header value: strict padded standard base64, then the JSON object
// with the decoding rules of the system (keys exact or else case-insensitive,
// other keys ignored, null or missing leaves the field empty, a wrong type
// fails, "time" an integer within int64, nothing after the object).
boost::system::result<AuthEntity> ParseAuthEntity(std::string_view str);

// The age limit (at most 300 s old, at most 300 s ahead) and the token rule,
// compared in constant time.
bool VerifyAuth(const AuthEntity& a, std::string_view salt);
bool VerifyAuthAt(const AuthEntity& a, std::string_view salt, std::chrono::system_clock::time_point now);

// Lowercase hex MD5 of Username ":" Time ":" salt.
std::string GenAuthToken(const AuthEntity& a, std::string_view salt);

// The "Authorization" value a peer sends, for tests and peers.
std::string MakeAuthorization(std::string_view username, std::int64_t time, std::string_view salt);

// n characters drawn uniformly from [a-zA-Z0-9] by the operating system's
// cryptographically secure generator.
std::string GenRandomstring(std::size_t n);

}  // namespace util

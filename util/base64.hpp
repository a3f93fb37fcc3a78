#pragma once
// Base64 (RFC 4648), standard alphabet, padded. Pure functions: safe from
// any thread.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace util {

// Strict padded standard base64: fails on any other character, missing or
// misplaced "=", or a length that is not a multiple of four. Non-zero bits
// left over in the last character before the padding ("QR==" for "QQ==") are
// accepted, as most decoders do; no encoder makes them.
boost::system::result<std::string> Base64Decode(std::string_view in);
std::string Base64Encode(std::string_view in);

// The value of one character of the alphabet, -1 for any other ('=' too).
int Base64Value(char c) noexcept;

}  // namespace util

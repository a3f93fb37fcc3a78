#pragma once
// The hexadecimal digits, for every encoder that writes them.

namespace util {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace util

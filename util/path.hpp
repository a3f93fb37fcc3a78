#pragma once
// Lexical path cleaning, shared by the router, the configuration and the
// file appender. Pure functions: safe from any thread.

#include <string>
#include <string_view>

namespace util {

// The shortest equivalent of a slash-separated path by lexical processing:
// "." and ".." elements resolved, repeated slashes folded, no trailing slash
// ("." when nothing is left).
std::string CleanPath(std::string_view p);

// The clean form of a URL path: CleanPath with a leading "/" added and a
// trailing "/" kept.
std::string CleanUrlPath(std::string_view p);

}  // namespace util

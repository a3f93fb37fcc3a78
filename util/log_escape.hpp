#pragma once
// Untrusted text made safe to write into a log line. Pure function.

#include <string>
#include <string_view>

namespace util {

// Control characters of untrusted text escaped (\n \r \t, others as \xNN;
// C1 controls and bytes that are not valid UTF-8 as \xNN for each byte), so
// that no request can forge a log line or send terminal escapes.
std::string escapeForLog(std::string_view s);

}  // namespace util

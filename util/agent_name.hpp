#pragma once
// Agent names: what an agent may ask to be reached by ("@printer-3" as a
// target). Pure functions, thread-safe.

#include <string_view>

namespace util {

// 1 to 64 characters of A-Z a-z 0-9 . _ -
bool ValidAgentName(std::string_view name);

// Targets of this form name an agent instead of a session id; ids never
// begin with it.
constexpr char kNamePrefix = '@';

}  // namespace util

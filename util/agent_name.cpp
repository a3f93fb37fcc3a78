/*
 * Checks length first, then each byte against fixed ASCII ranges, so the locale has no influence
 * and non-ASCII bytes fail.
 */
#include "util/agent_name.hpp"

namespace util {

bool ValidAgentName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace util

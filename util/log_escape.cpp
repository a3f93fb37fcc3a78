#include "util/log_escape.hpp"

#include "util/hex.hpp"
#include "util/json.hpp"

namespace util {

std::string escapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // C1 controls (U+0080 to U+009F, which terminals obey as escapes)
      // and bytes that are not valid UTF-8 are written byte by byte.
      std::size_t n = Utf8SequenceLength(s, i);
      bool control = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
      if (n == 0 || control) {
        for (std::size_t k = 0; k < (n ? n : 1); ++k) escape(static_cast<unsigned char>(s[i + k]));
      } else {
        out.append(s.substr(i, n));
      }
      i += n ? n : 1;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace util

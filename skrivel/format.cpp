/*
 * Turns one log event into the bytes of its line, either as text or as a JSON object on a line of
 * its own. Both forms get their message from the same place: the first value of the event is used
 * as a printf-like template when it has a conversion that wants an argument, otherwise the values
 * are joined by spaces. The template engine handles one conversion at a time, reading flags,
 * width, precision and verb in that order into a shared printer that appends to one buffer.
 * Mistakes in a template become marks such as "%!d(MISSING)" in the output, so a bad log call
 * still gives a line. The only state kept between calls is a per-thread copy of the last formatted
 * second.
 */
#include "skrivel/format.hpp"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace skrivel {

namespace {

// Index 16 holds the letter of the "0x" prefix, so handing over one of these two tables settles
// the case of the digits and of the prefix together.
constexpr std::string_view kLower = "0123456789abcdefx";
constexpr std::string_view kUpper = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

void appendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form, so they are written as
  // U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // Three bytes take 4 + 6 + 6 bits: U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is
    // E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; size 1 and kRuneError for a bad byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as one bad byte. The size returned is at
  // least 1 in every case, which is what lets the callers' loops move forward and end.
  if (n == 0 || i + n > s.size()) return {kRuneError, 1};
  // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t r = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The smallest value that needs n bytes, indexed by n. It refuses overlong forms: E0 80 80
  // decodes to 0, which is below 0x800.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

// Longest prefix of s holding at most n runes.
std::string_view runePrefix(std::string_view s, int n) {
  // Steps over whole sequences, so the cut never falls inside a character. A bad byte counts as
  // one rune, as in runeCount.
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).second;
  return s.substr(0, i);
}

std::string typeName(const Value& v) {
  // Tested before the index because an error keeps its text in the string alternative and would
  // otherwise be called "string".
  if (v.isError) return "error";
  switch (v.v.index()) {
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    default: return "<nil>";
  }
}

// Shortest text that reads back as v, with an exponent only when the decimal
// exponent is below -4 or at least 6 (so 1e+06, 123456, 0.0001, 1e-05).
std::string shortestFloat(double v, bool upper) {
  char buf[64];
  // The scientific form is made first just to learn the decimal exponent: 123456 gives
  // "1.23456e+05", so 5, and is then written again in fixed form, while 1000000 gives "1e+06" and
  // is returned as it is.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    if (upper) sci[epos] = 'E';
    return sci;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// The options of one conversion. For the verb 'v', printVerb moves '#' and '+' into sharpV and
// plusV, so that the number routines do not act on them.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Bounds widths and precisions, and with them the padding one conversion can ask for.
bool tooLarge(long long x) { return x > 1000000 || x < -1000000; }

// Collects the output in buf while f describes the conversion in hand; Sprintf replaces f before
// each verb. A method that switches f.zero off for its own padding puts it back before it returns.
class Printer {
 public:
  std::string buf;
  Flags f;

  void writePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }

  // Pads to the width counted in runes: left unless '-'.
  void pad(std::string_view s) {
    if (!f.widPresent || f.wid == 0) {
      buf.append(s);
      return;
    }
    // Negative when the text is longer than the width; writePadding then adds nothing and the text
    // stays whole. With width 6, "née" is 4 bytes but 3 runes and gets 3 spaces.
    int width = f.wid - static_cast<int>(runeCount(s));
    if (!f.minus) {
      writePadding(width);
      buf.append(s);
    } else {
      buf.append(s);
      bool z = f.zero;
      f.zero = false;
      writePadding(width);
      f.zero = z;
    }
  }

  // For text that zeros must not precede: words, characters, and integers whose zeros fmtInteger
  // has already placed behind the sign.
  void padNoZero(std::string_view s) {
    bool z = f.zero;
    f.zero = false;
    pad(s);
    f.zero = z;
  }

  void fmtInteger(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    // The digits, then the prefix, then the sign are collected back to front and reversed at the
    // end, so prefixes are spelled backwards here. For 42 under "%+06d" the precision becomes 6 -
    // 1 = 5, d grows to "24000" and then "24000+", and the result is "+00042".
    bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    // Negating the unsigned value is defined for the lowest 64-bit integer too, whose magnitude
    // does not fit the signed type.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      // Zero under an explicit precision of 0 has no digits at all; only the width remains, filled
      // with spaces.
      if (prec == 0 && u == 0) {
        bool z = f.zero;
        f.zero = false;
        writePadding(f.wid);
        f.zero = z;
        return;
      }
    } else if (f.zero && f.widPresent && !f.minus) {
      // Zero padding is done as a minimum number of digits, so the zeros land between sign and
      // number. An explicit precision takes the branch above instead, and the width is then filled
      // with spaces.
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    std::string d;
    do {
      d.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(d.size()) < prec) d.push_back('0');
    // The prefix comes on top of the digits already filled up: 255 under "%#06x" gives "0x0000ff",
    // eight characters. An octal number that already starts with 0 gets no second one.
    if (f.sharp) {
      if (base == 2) d += "b0";
      if (base == 8 && d.back() != '0') d.push_back('0');
      if (base == 16) {
        d.push_back(digits[16]);
        d.push_back('0');
      }
    }
    if (verb == U'O') d += "o0";
    if (negative)
      d.push_back('-');
    else if (f.plus)
      d.push_back('+');
    else if (f.space)
      d.push_back(' ');
    std::string s(d.rbegin(), d.rend());
    padNoZero(s);
  }

  void fmtC(std::uint64_t u) {
    std::string s;
    // The range is checked on all 64 bits before narrowing. A negative integer arrives as a huge
    // value and so prints as U+FFFD.
    appendUtf8(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
    padNoZero(s);
  }

  void quoteRune(std::string& out, char32_t r, char quote) {
    // Comes before the printable range, which contains both characters; left bare, they would end
    // the quoted text early or start an escape.
    if (r == static_cast<char32_t>(quote) || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      return;
    }
    if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
      return;
    }
    switch (r) {
      case U'\a': out += "\\a"; return;
      case U'\b': out += "\\b"; return;
      case U'\f': out += "\\f"; return;
      case U'\n': out += "\\n"; return;
      case U'\r': out += "\\r"; return;
      case U'\t': out += "\\t"; return;
      case U'\v': out += "\\v"; return;
      default: break;
    }
    char tmp[16];
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned>(r));
      out += tmp;
    } else if ((r >= 0x80 && r < 0xA0) || f.plus || r == kRuneError) {
      if (r < 0x10000)
        std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(r));
      else
        std::snprintf(tmp, sizeof tmp, "\\U%08x", static_cast<unsigned>(r));
      out += tmp;
    } else {
      appendUtf8(out, r);
    }
  }

  void fmtQc(std::uint64_t u) {
    char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
    std::string s = "'";
    quoteRune(s, r, '\'');
    s.push_back('\'');
    padNoZero(s);
  }

  void fmtUnicode(std::uint64_t u) {
    // Four digits are the minimum and a precision can only raise it: 0x41 gives "U+0041", and with
    // '#' "U+0041 'A'".
    int prec = 4;
    if (f.precPresent && f.prec > 4) prec = f.prec;
    const std::uint64_t orig = u;
    std::string hex;
    do {
      hex.push_back(kUpper[u % 16]);
      u /= 16;
    } while (u != 0);
    while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
    std::string s = "U+" + std::string(hex.rbegin(), hex.rend());
    if (f.sharp && orig <= kMaxRune && orig >= 0x20 && orig != 0x7F) {
      s += " '";
      appendUtf8(s, static_cast<char32_t>(orig));
      s += "'";
    }
    padNoZero(s);
  }

  void fmtFloat(double v, char32_t verb, int prec) {
    // A precision in the template overrides the caller's default; a default of -1 asks for the
    // shortest text that reads back as the same number.
    if (f.precPresent) prec = f.prec;
    bool upper = verb == U'E' || verb == U'G';
    std::string body;
    // Takes the sign bit rather than comparing with zero, so negative zero keeps its minus. The
    // number itself is formatted without a sign, which is added further down.
    bool neg = std::signbit(v);
    if (std::isnan(v)) {
      body = "NaN";
      neg = false;
    } else if (std::isinf(v)) {
      body = "Inf";
    } else if (prec < 0 && !f.sharp) {
      body = shortestFloat(std::fabs(v), upper);
    } else {
      // Builds a conversion for snprintf such as "%#.*f". 'F' can become 'f' because they differ
      // only for infinity and NaN, which were dealt with above.
      char conv[8] = "%";
      std::size_t n = 1;
      if (f.sharp) conv[n++] = '#';
      conv[n++] = '.';
      conv[n++] = '*';
      char c = static_cast<char>(verb == U'F' ? U'f' : verb);
      conv[n++] = c;
      conv[n] = '\0';
      int p = prec < 0 ? 6 : prec;
      char tmp[512];
      int len = std::snprintf(tmp, sizeof tmp, conv, p, std::fabs(v));
      if (len < 0) len = 0;
      if (static_cast<std::size_t>(len) < sizeof tmp) {
        body.assign(tmp, static_cast<std::size_t>(len));
      } else {
        // A large precision does not fit tmp. snprintf has returned the length it needs, so the
        // second call gets exactly that plus its terminating zero, which is then cut off.
        body.resize(static_cast<std::size_t>(len) + 1);
        std::snprintf(body.data(), body.size(), conv, p, std::fabs(v));
        body.resize(static_cast<std::size_t>(len));
      }
    }
    char sign = neg ? '-' : '+';
    if (f.space && sign == '+' && !f.plus) sign = ' ';
    // Neither is padded with zeros. Infinity carries its sign even when positive, as "+Inf"; NaN
    // gets one only on '+' or space.
    if (std::isnan(v) || std::isinf(v)) {
      std::string s;
      if (std::isinf(v) || f.space || f.plus) s.push_back(sign);
      s += body;
      padNoZero(s);
      return;
    }
    if (f.plus || sign != '+') {
      int total = static_cast<int>(body.size()) + 1;
      // Zeros go between sign and digits: 3.14159 under "%+08.2f" has the body "3.14" and a total
      // of 5, so '+', three zeros and the body give "+0003.14".
      if (f.zero && !f.minus && f.widPresent && f.wid > total) {
        buf.push_back(sign);
        writePadding(f.wid - total);
        buf += body;
        return;
      }
      pad(std::string(1, sign) + body);
      return;
    }
    pad(body);
  }

  void fmtSx(std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    if (f.precPresent && f.prec < length) length = f.prec;
    // The final width must be known before the first byte is written, as left padding comes first.
    // "abc" under "%# x" counts 6, doubled to 12 for a prefix on each byte, plus 2 spaces: 14, as
    // in "0x61 0x62 0x63".
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.widPresent) writePadding(f.wid);
      return;
    }
    if (f.widPresent && f.wid > width && !f.minus) writePadding(f.wid - width);
    if (f.sharp) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf.push_back(' ');
        if (f.sharp) {
          buf.push_back('0');
          buf.push_back(digits[16]);
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 0xF]);
    }
    if (f.widPresent && f.wid > width && f.minus) {
      bool z = f.zero;
      f.zero = false;
      writePadding(f.wid - width);
      f.zero = z;
    }
  }

  void fmtQ(std::string_view s) {
    // Cuts the text before quoting, so quotes and escapes do not count towards the precision.
    if (f.precPresent) s = runePrefix(s, f.prec);
    bool backquote = f.sharp;
    if (backquote) {
      for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // A raw form has no escapes, so a backquote or a control character other than tab forces
        // the double-quoted form.
        if (c == '`' || (u < 0x20 && c != '\t') || u == 0x7F) backquote = false;
      }
    }
    std::string out;
    if (backquote) {
      out = "`" + std::string(s) + "`";
    } else {
      out = "\"";
      for (std::size_t i = 0; i < s.size();) {
        auto [r, n] = decodeRune(s, i);
        // Size 1 marks a bad byte, which is shown by its value, as \xff. A real U+FFFD in the text
        // has size 3 and goes through quoteRune.
        if (r == kRuneError && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
          char tmp[8];
          std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned char>(s[i]));
          out += tmp;
        } else {
          quoteRune(out, r, '"');
        }
        i += n;
      }
      out += "\"";
    }
    pad(out);
  }

  void fmtString(std::string_view s, char32_t verb, const Value& arg) {
    switch (verb) {
      case U'v':
        if (f.sharpV) {
          fmtQ(s);
          return;
        }
        [[fallthrough]];
      case U's': pad(f.precPresent ? runePrefix(s, f.prec) : s); return;
      case U'x': fmtSx(s, kLower); return;
      case U'X': fmtSx(s, kUpper); return;
      case U'q': fmtQ(s); return;
      default: badVerb(verb, arg);
    }
  }

  void fmtIntegerVerb(std::uint64_t u, bool isSigned, char32_t verb, const Value& arg) {
    switch (verb) {
      case U'v':
      case U'd': fmtInteger(u, 10, isSigned, verb, kLower); return;
      case U'b': fmtInteger(u, 2, isSigned, verb, kLower); return;
      case U'o':
      case U'O': fmtInteger(u, 8, isSigned, verb, kLower); return;
      case U'x': fmtInteger(u, 16, isSigned, verb, kLower); return;
      case U'X': fmtInteger(u, 16, isSigned, verb, kUpper); return;
      case U'c': fmtC(u); return;
      case U'q': fmtQc(u); return;
      case U'U': fmtUnicode(u); return;
      default: badVerb(verb, arg);
    }
  }

  void badVerb(char32_t verb, const Value& arg) {
    // Gives, for "%d" with the text hi, "%!d(string=hi)". The value is written by defaultText, so
    // the width and flags of the failed conversion do not touch it.
    buf += "%!";
    appendUtf8(buf, verb);
    buf += "(";
    if (arg.v.index() == 0 && !arg.isError) {
      buf += "<nil>";
    } else {
      buf += typeName(arg);
      buf += "=";
      buf += defaultText(arg);
    }
    buf += ")";
  }

  void printArg(const Value& arg, char32_t verb) {
    // Answered first because 'T' fits every kind of value, errors and empty ones included.
    if (verb == U'T') {
      padNoZero(typeName(arg));
      return;
    }
    if (arg.isError) {
      if (verb == U'v' || verb == U's' || verb == U'x' || verb == U'X' || verb == U'q') {
        fmtString(std::get<std::string>(arg.v), verb, arg);
      } else {
        badVerb(verb, arg);
      }
      return;
    }
    switch (arg.v.index()) {
      case 0:
        if (verb == U'v')
          padNoZero("<nil>");
        else
          badVerb(verb, arg);
        return;
      case 1:
        if (verb == U't' || verb == U'v')
          padNoZero(std::get<bool>(arg.v) ? "true" : "false");
        else
          badVerb(verb, arg);
        return;
      // The cast keeps the bits, and the flag true tells fmtInteger to read them as signed again.
      case 2: fmtIntegerVerb(static_cast<std::uint64_t>(std::get<std::int64_t>(arg.v)), true, verb, arg); return;
      case 3: fmtIntegerVerb(std::get<std::uint64_t>(arg.v), false, verb, arg); return;
      case 4: {
        double d = std::get<double>(arg.v);
        switch (verb) {
          case U'v': fmtFloat(d, U'g', -1); return;
          case U'g':
          case U'G': fmtFloat(d, verb, -1); return;
          case U'e':
          case U'E':
          case U'f':
          case U'F': fmtFloat(d, verb, 6); return;
          default: badVerb(verb, arg); return;
        }
      }
      default: fmtString(std::get<std::string>(arg.v), verb, arg); return;
    }
  }
};

// The width or precision taken from an argument: an integer within a
// million either way, else not present.
std::pair<int, bool> intFromArg(std::span<const Value> args, std::size_t& argNum) {
  if (argNum >= args.size()) return {0, false};
  // The argument is used up even when it is no usable integer, so the verb after a bad '*' still
  // gets the value meant for it.
  const Value& a = args[argNum++];
  if (a.isError) return {0, false};
  if (auto* i = std::get_if<std::int64_t>(&a.v)) {
    if (tooLarge(*i)) return {0, false};
    return {static_cast<int>(*i), true};
  }
  if (auto* u = std::get_if<std::uint64_t>(&a.v)) {
    if (*u > 1000000) return {0, false};
    return {static_cast<int>(*u), true};
  }
  return {0, false};
}

// Decimal digits at s[i]; not present when there are none or too many.
std::pair<int, bool> parseNum(std::string_view s, std::size_t& i) {
  long long num = 0;
  bool isNum = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Checked before the next digit is added, so num stays far inside the range of int. Moving i
    // to the end drops the rest of the template, and Sprintf closes with "%!(NOVERB)".
    if (tooLarge(num)) {
      i = s.size();
      return {0, false};
    }
    num = num * 10 + (s[i] - '0');
    isNum = true;
    ++i;
  }
  return {static_cast<int>(num), isNum};
}

}  // namespace

std::string defaultText(const Value& v) {
  switch (v.v.index()) {
    case 1: return std::get<bool>(v.v) ? "true" : "false";
    case 2: return std::to_string(std::get<std::int64_t>(v.v));
    case 3: return std::to_string(std::get<std::uint64_t>(v.v));
    case 4: {
      // A fresh printer has no flags set, so floats look as they do under a plain "%v". It also
      // lets badVerb call this function without disturbing its own state.
      Printer p;
      p.fmtFloat(std::get<double>(v.v), U'g', -1);
      return p.buf;
    }
    case 5: return std::get<std::string>(v.v);
    default: return "<nil>";
  }
}

namespace {

// The flags after a '%' at format[i]; i ends on the first character that is
// none.
Flags parseFlags(std::string_view format, std::size_t& i) {
  Flags f;
  for (; i < format.size(); ++i) {
    char c = format[i];
    if (c == '#')
      f.sharp = true;
    else if (c == '0')
      f.zero = !f.minus;  // zeros only pad on the left
    else if (c == '+')
      f.plus = true;
    else if (c == '-') {
      // Clears a zero already seen, while the '0' branch ignores one that follows, so "%-05d" and
      // "%0-5d" mean the same.
      f.minus = true;
      f.zero = false;
    } else if (c == ' ')
      f.space = true;
    else
      break;
  }
  return f;
}

// The width at format[i]: digits, or '*' for one taken from the arguments
// (a negative one pads on the right).
void parseWidth(Printer& p, std::string_view format, std::size_t& i, std::span<const Value> args, std::size_t& argNum) {
  if (i < format.size() && format[i] == '*') {
    ++i;
    auto [w, ok] = intFromArg(args, argNum);
    p.f.wid = w;
    p.f.widPresent = ok;
    if (!ok) p.buf += "%!(BADWIDTH)";
    // -5 from the arguments means width 5, filled with spaces on the right.
    if (p.f.wid < 0) {
      p.f.wid = -p.f.wid;
      p.f.minus = true;
      p.f.zero = false;
    }
  } else {
    auto [w, ok] = parseNum(format, i);
    p.f.wid = w;
    p.f.widPresent = ok;
  }
}

// The precision at format[i], if a '.' is there: digits (none is 0), or '*'
// for one taken from the arguments (a negative one is none).
void parsePrecision(Printer& p, std::string_view format, std::size_t& i, std::span<const Value> args,
                    std::size_t& argNum) {
  // A '.' that is the last character is not taken as a precision; it stays at i and is read as the
  // verb.
  if (i + 1 >= format.size() || format[i] != '.') return;
  ++i;
  if (i < format.size() && format[i] == '*') {
    ++i;
    auto [pr, ok] = intFromArg(args, argNum);
    p.f.prec = pr;
    p.f.precPresent = ok;
    if (p.f.prec < 0) {
      p.f.prec = 0;
      p.f.precPresent = false;
    }
    if (!ok) p.buf += "%!(BADPREC)";
  } else {
    auto [pr, ok] = parseNum(format, i);
    p.f.prec = ok ? pr : 0;
    // Present even without digits, so "%.f" rounds to a whole number instead of using the default
    // of 6.
    p.f.precPresent = true;
  }
}

// Prints the next argument under `verb`, or the mark of a missing one.
void printVerb(Printer& p, char32_t verb, std::span<const Value> args, std::size_t& argNum) {
  if (verb == U'%') {
    p.buf.push_back('%');  // takes no argument, ignores width and precision
  } else if (argNum >= args.size()) {
    p.buf += "%!";
    appendUtf8(p.buf, verb);
    p.buf += "(MISSING)";
  } else {
    // Under 'v' the two flags lose their numeric meaning: 5 prints as "5" with "%+v" but as "+5"
    // with "%+d". For strings, sharpV selects the quoted form.
    if (verb == U'v') {
      p.f.sharpV = p.f.sharp;
      p.f.sharp = false;
      p.f.plusV = p.f.plus;
      p.f.plus = false;
    }
    p.printArg(args[argNum], verb);
    ++argNum;
  }
}

// The arguments no verb took: "%!(EXTRA type=value, ...)".
void printExtra(Printer& p, std::span<const Value> extra) {
  p.f = Flags{};
  // For the template "a" and the argument 1 the result is "a%!(EXTRA int=1)".
  p.buf += "%!(EXTRA ";
  for (std::size_t k = 0; k < extra.size(); ++k) {
    if (k > 0) p.buf += ", ";
    const Value& a = extra[k];
    if (a.v.index() == 0 && !a.isError) {
      p.buf += "<nil>";
    } else {
      p.buf += typeName(a);
      p.buf += "=";
      p.buf += defaultText(a);
    }
  }
  p.buf += ")";
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  Printer p;
  // The next unused argument, advanced by each '*' as well as by each verb. A '*' therefore takes
  // its number before the value: "%*d" with 5 and 42 gives "   42".
  std::size_t argNum = 0;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // past '%'

    p.f = parseFlags(format, i);
    parseWidth(p, format, i, args, argNum);
    parsePrecision(p, format, i, args, argNum);
    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune, so a multi-byte character after '%' appears intact in
    // the error mark.
    auto [verb, size] = decodeRune(format, i);
    i += size;
    printVerb(p, verb, args, argNum);
  }
  if (argNum < args.size()) printExtra(p, args.subspan(argNum));
  return p.buf;
}

bool isFormatString(const Value& f) {
  if (f.isError) return false;
  auto* s = std::get_if<std::string>(&f.v);
  if (s == nullptr) return false;
  // A trial run without arguments: each verb that wants one leaves a mark, while "100%%" leaves
  // none and is treated as plain text.
  const std::string bare = Sprintf(*s, {});
  if (bare.find("MISSING") == std::string::npos) return false;
  if (s->find("MISSING") != std::string::npos) return true;
  // The formatter takes any character after a percent sign as its verb, so
  // "done 100%." or "50%, more" would count; only a conversion letter that
  // lacks its argument makes a format. With no "MISSING" in the text itself,
  // every one in the output is such a mark: "%!" + verb + "(MISSING)".
  for (auto at = bare.find("(MISSING)"); at != std::string::npos; at = bare.find("(MISSING)", at + 1)) {
    // The mark is "%!", the verb, then "(MISSING)", so the verb is the byte before at. "%d items"
    // gives "%!d(MISSING) items" and counts; "50%, more" gives "50%!,(MISSING) more" and does not.
    if (at >= 3 && bare.compare(at - 3, 2, "%!") == 0 && std::isalpha(static_cast<unsigned char>(bare[at - 1]))) {
      return true;
    }
  }
  return false;
}

std::string sprint(const std::vector<Value>& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += defaultText(s[i]);
  }
  return out;
}

std::string formatTime(std::chrono::system_clock::time_point ts) {
  std::time_t t = std::chrono::system_clock::to_time_t(ts);
  // A writer formats many lines of the same second in a row; the time zone
  // lookup behind localtime_r takes a process-wide lock.
  thread_local std::time_t lastSecond = -1;
  // One copy per thread, so the cache needs no lock of its own.
  thread_local std::string lastText;
  if (t == lastSecond) return lastText;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastSecond = t;
  lastText = buf;
  return lastText;
}

std::string formatMessage(const LogEvent& logEvent) {
  std::string message;
  // An event without values gives an empty message.
  if (logEvent.Data && !logEvent.Data->empty()) {
    const auto& data = *logEvent.Data;
    if (isFormatString(data.front())) {
      // The get cannot fail, since isFormatString accepts nothing but strings. The template itself
      // is left out of its arguments.
      message = Sprintf(std::get<std::string>(data.front().v), std::span<const Value>(data).subspan(1));
    } else {
      message = sprint(data);
    }
  }
  return message;
}

std::string formatTimeRfc3339(std::chrono::system_clock::time_point ts) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  long long milli = ms % 1000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1500 ms
  // gives -1 s and -500 ms, corrected to -2 s and 500 ms, which is 23:59:58.500.
  if (milli < 0) {
    milli += 1000;
    --t;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = decodeRune(s, i);
      // A byte that cannot be decoded is replaced by U+FFFD; a genuine U+FFFD has size 3 and is
      // copied like other characters.
      if (r == kRuneError && n == 1) {
        out += "\ufffd";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    // JSON allows no raw control characters inside a string. Escaping the newline also keeps an
    // event on a single line, whatever its message holds.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

void appendJsonValue(std::string& out, const Value& v) {
  switch (v.v.index()) {
    case 1: out += std::get<bool>(v.v) ? "true" : "false"; break;
    case 2: out += std::to_string(std::get<std::int64_t>(v.v)); break;
    case 3: out += std::to_string(std::get<std::uint64_t>(v.v)); break;
    case 4: {
      const double d = std::get<double>(v.v);
      if (std::isfinite(d)) {
        // The exponent form, as in 1e+06, is a valid JSON number too, so no quotes are needed.
        out += defaultText(v);
      } else {
        out += "null";  // JSON has no infinity and no NaN
      }
      break;
    }
    case 5: appendJsonString(out, std::get<std::string>(v.v)); break;
    default: out += "null";
  }
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // The loop variable must be unsigned: as signed values, bytes from 0x80 up would be negative and
  // pass the test for control characters and space.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string FieldsText(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.key;
    out += '=';
    // An empty value is shown as a dash. The text "a b", the number 3 and an empty value under the
    // keys user, n and id give: user="a b" n=3 id=-
    if (f.value.v.index() == 0) {
      out += '-';
    } else if (const auto* s = std::get_if<std::string>(&f.value.v); s && needsQuotes(*s)) {
      appendJsonString(out, *s);
    } else {
      out += defaultText(f.value);
    }
  }
  return out;
}

std::string formatJson(const LogEvent& logEvent) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":\"";
  line += formatTimeRfc3339(logEvent.Ts);
  line += "\",\"level\":";
  appendJsonString(line, getLogLevelStr(logEvent.Level));
  line += ",\"category\":";
  appendJsonString(line, logEvent.Category);
  line += ",\"message\":";
  appendJsonString(line, formatMessage(logEvent));
  if (logEvent.Fields) {
    for (const auto& f : *logEvent.Fields) {
      // These four keys are already in the object, and a field of the same name would make a
      // duplicate key, so it is left out.
      if (f.key == "time" || f.key == "level" || f.key == "category" || f.key == "message") continue;
      line += ',';
      appendJsonString(line, f.key);
      line += ':';
      appendJsonValue(line, f.value);
    }
  }
  line += "}\n";
  return line;
}

std::string format(const LogEvent& logEvent) {
  const std::string message = formatMessage(logEvent);
  std::string line;
  // The fixed parts take 29 bytes, 19 of them the time, which leaves 11 for the level's name
  // before the string has to grow.
  line.reserve(message.size() + logEvent.Category.size() + 40);
  line += "[";
  line += formatTime(logEvent.Ts);
  line += "] ";
  line += logEvent.Category;
  line += " : ";
  line += getLogLevelStr(logEvent.Level);
  line += " - ";
  line += message;
  line += "\n";
  return line;
}

}  // namespace skrivel

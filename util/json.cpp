#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {
namespace {

class jsonCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "util.json"; }
  std::string message(int) const override { return "JSON value of the wrong type"; }
};

const jsonCategory& category() {
  static const jsonCategory c;
  return c;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The UTF-16 unit of the four hexadecimal digits at text[at], or -1.
int hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Builds a boost::json::value from the parser's events. Two things differ
// from Boost's own parser: strings and keys are cleaned of invalid UTF-8, and
// of duplicate keys the last one is kept at the place of its last occurrence,
// so that walking an object in order and letting the last match win gives the
// document's last key naming a field.
class builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  boost::json::value root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    frames_.emplace_back();
    frames_.back().isObject = false;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frame f = std::move(frames_.back());
    frames_.pop_back();
    boost::json::array a;
    a.reserve(f.items.size());
    for (auto& item : f.items) a.push_back(std::move(item.second));
    place(std::move(a));
    return true;
  }

  bool on_object_begin(boost::system::error_code&) {
    frames_.emplace_back();
    frames_.back().isObject = true;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    frame f = std::move(frames_.back());
    frames_.pop_back();
    place(makeObject(f.items));
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    place(boost::json::string(takeText()));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    frames_.back().key = takeText();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    place(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    place(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    place(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    place(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    place(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct frame {
    bool isObject = false;
    std::string key;  // the key of the member being parsed
    std::vector<std::pair<std::string, boost::json::value>> items;
  };

  std::string takeText() {
    std::string out = IsValidUtf8(buf_) ? std::move(buf_) : SanitizeUtf8(buf_);
    buf_.clear();
    return out;
  }

  void place(boost::json::value v) {
    if (frames_.empty()) {
      root = std::move(v);
      return;
    }
    frame& f = frames_.back();
    f.items.emplace_back(f.isObject ? std::move(f.key) : std::string(), std::move(v));
  }

  static boost::json::object makeObject(std::vector<std::pair<std::string, boost::json::value>>& items) {
    boost::json::object o;
    o.reserve(items.size());
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < items.size(); ++i) last[items[i].first] = i;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (last[items[i].first] == i) o.emplace(items[i].first, std::move(items[i].second));
    }
    return o;
  }

  std::vector<frame> frames_;
  std::string buf_;  // the string or key being parsed, across parts
};

}  // namespace

boost::system::error_code typeMismatch() { return {1, category()}; }

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 would be overlong below A0; ED would be a surrogate from A0.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i + 1)) {
    if (text[i + 1] != 'u') {
      ++i;  // an escape of one character: what follows it is not an escape
      continue;
    }
    int unit = hexUnit(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      if (unit >= 0) i += 5;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int next = hexUnit(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a pair: one character beyond the basic plane
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

boost::system::result<boost::json::value> ParseJson(std::string_view text, bool trailingAllowed) {
  // A lone surrogate escape, such as the first half of an emoji cut off by
  // a peer that splits strings by UTF-16 units, decodes to U+FFFD. The
  // replacement keeps the text's length, so offsets stay those of the input.
  std::optional<std::string> repaired = ReplaceLoneSurrogates(text);
  if (repaired) text = *repaired;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the builder replaces what is invalid
  opt.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<builder> p(opt);
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return ec;
  if (!trailingAllowed) {
    for (std::size_t i = used; i < text.size(); ++i) {
      if (!isJsonBlank(text[i])) return boost::system::error_code(boost::json::error::extra_data);
    }
  }
  return std::move(p.handler().root);
}

boost::system::error_code DecodeString(const boost::json::value& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return typeMismatch();
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

boost::system::error_code DecodeInt64(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  // The parser gives int64 only to integers without fraction or exponent
  // that fit; larger ones come as uint64 or double.
  if (!v.is_int64()) return typeMismatch();
  out = v.get_int64();
  return {};
}

namespace {
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}
}  // namespace

std::string MismatchText(const boost::json::value& v, std::string_view field, std::string_view type) {
  std::string out = "json: cannot unmarshal ";
  out += kindName(v);
  out += " into field ";
  out += field;
  out += " of type ";
  out += type;
  return out;
}

int MatchField(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (f == key) return i;
    ++i;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  i = 0;
  for (auto f : fields) {
    if (f.size() == key.size()) {
      bool same = true;
      for (std::size_t k = 0; k < f.size() && same; ++k) same = lower(f[k]) == lower(key[k]);
      if (same) return i;
    }
    ++i;
  }
  return -1;
}

}  // namespace util

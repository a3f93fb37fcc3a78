// The printf-style formatter behind the log lines, with a format and typed
// arguments taken from the input.
//
// Input layout: one byte giving the argument count (mod 5), then per
// argument a type byte and its bytes (8 for numbers, 1 for a boolean, a
// length byte and the text for a string or an error); the rest is the
// format.
//
// Checked: no fault for any format or argument; valid UTF-8 in gives valid
// UTF-8 out; text without '%' comes out unchanged (with the EXTRA list when
// arguments are left over); isFormatString agrees with its definition.

#include "fuzz/check.hpp"
#include "skrivel/format.hpp"
#include "skrivel/logger.hpp"
#include "util/json.hpp"

#include <boost/system/errc.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  template <class T>
  T number() {
    std::uint8_t b[8] = {};
    const std::size_t k = n_ < 8 ? n_ : 8;
    std::memcpy(b, p_, k);
    p_ += k;
    n_ -= k;
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  std::string_view text(std::size_t len) {
    if (len > n_) len = n_;
    std::string_view s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::string_view rest() { return text(n_); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

skrivel::Value readValue(Reader& r) {
  switch (r.byte() % 7) {
    case 0: return skrivel::Value(nullptr);
    case 1: return skrivel::Value(static_cast<bool>(r.byte() & 1));
    case 2: return skrivel::Value(r.number<std::int64_t>());
    case 3: return skrivel::Value(r.number<std::uint64_t>());
    case 4: return skrivel::Value(r.number<double>());
    case 5: return skrivel::Value(r.text(r.byte()));
    default: {
      skrivel::Value v(r.text(r.byte()));
      v.isError = true;
      return v;
    }
  }
}

bool isText(const skrivel::Value& v) { return std::holds_alternative<std::string>(v.v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  std::vector<skrivel::Value> args;
  for (std::size_t n = r.byte() % 5; n > 0 && !r.empty(); --n) args.push_back(readValue(r));
  const std::string_view format = r.rest();

  const std::string out = skrivel::Sprintf(format, args);

  bool validIn = util::IsValidUtf8(format);
  for (const auto& a : args)
    if (isText(a)) validIn = validIn && util::IsValidUtf8(std::get<std::string>(a.v));
  if (validIn) FUZZ_CHECK(util::IsValidUtf8(out));

  if (format.find('%') == std::string_view::npos) {
    if (args.empty())
      FUZZ_CHECK(out == format);
    else
      FUZZ_CHECK(out.rfind(std::string(format) + "%!(EXTRA ", 0) == 0 && out.back() == ')');
  }

  const std::string bare = skrivel::Sprintf(format, {});
  const skrivel::Value asText{format};
  // A format is text with a conversion that lacks its argument (or the word
  // itself); a percent sign before a non-letter alone does not make one.
  if (skrivel::isFormatString(asText)) FUZZ_CHECK(bare.find("MISSING") != std::string::npos);
  if (format.find('%') == std::string_view::npos)
    FUZZ_CHECK(skrivel::isFormatString(asText) == (format.find("MISSING") != std::string_view::npos));
  skrivel::Value asError{format};
  asError.isError = true;
  FUZZ_CHECK(!skrivel::isFormatString(asError));
  for (const auto& a : args) {
    if (!isText(a)) FUZZ_CHECK(!skrivel::isFormatString(a));
    (void)skrivel::defaultText(a);
  }
  (void)skrivel::sprint(args);

  // The log line built from the same values: the format first.
  skrivel::LogEvent event;
  event.Category = "fuzz";
  event.Level = 3;
  auto values = std::make_shared<std::vector<skrivel::Value>>();
  values->push_back(asText);
  values->insert(values->end(), args.begin(), args.end());
  event.Data = values;
  const std::string line = skrivel::format(event);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  return 0;
}

// URL paths as the router cleans them, and file paths as the configuration
// loader cleans them.
//
// Checked for cleanPath: idempotent; starts with "/"; no empty, "." or ".."
// element; a trailing "/" kept when the input had one (unless the result is
// "/"). For lexicalClean: idempotent; never empty; no empty or "." element
// unless the result is "."; ".." only as leading elements of a relative
// path; rooted exactly when the input is.

#include "fuzz/check.hpp"
#include "server/router.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void checkCleanPath(std::string_view in) {
  const std::string c = server::cleanPath(in);
  FUZZ_CHECK(!c.empty() && c.front() == '/');
  FUZZ_CHECK(server::cleanPath(c) == c);
  FUZZ_CHECK(c.find("//") == std::string::npos);
  if (c != "/") {
    // The elements between the leading and any trailing slash.
    std::string_view body(c);
    body.remove_prefix(1);
    if (body.back() == '/') body.remove_suffix(1);
    for (auto e : elements(body)) FUZZ_CHECK(!e.empty() && e != "." && e != "..");
  }
  const bool trailing = !in.empty() && in.back() == '/';
  if (c != "/") FUZZ_CHECK((c.back() == '/') == trailing);
}

void checkLexicalClean(std::string_view in) {
  const std::string c = server::lexicalClean(in);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(server::lexicalClean(c) == c);
  const bool rooted = !in.empty() && in.front() == '/';
  FUZZ_CHECK((c.front() == '/') == rooted);
  if (c == "." || c == "/") return;
  std::string_view body(c);
  if (rooted) body.remove_prefix(1);
  bool leading = true;
  for (auto e : elements(body)) {
    FUZZ_CHECK(!e.empty() && e != ".");
    if (e == "..")
      FUZZ_CHECK(!rooted && leading);
    else
      leading = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkCleanPath(in);
  checkLexicalClean(in);
  return 0;
}

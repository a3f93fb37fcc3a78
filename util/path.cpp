/*
 * Cleans paths as text alone: CleanPath keeps a stack of elements that ".." pops, and CleanUrlPath
 * runs it on a rooted copy, then restores a trailing slash.
 */
#include "util/path.hpp"

#include <vector>

namespace util {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A relative path keeps the ".." it cannot resolve: "a/../../b" pops "a", stores "..", and
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanUrlPath(std::string_view in) {
  std::string p(in);
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string np = CleanPath(p);
  // The root already ends in its slash; without the second test "/" would become "//".
  if (p.back() == '/' && np != "/") {
    if (p.size() == np.size() + 1 && p.compare(0, np.size(), np) == 0) {
      np = p;
    } else {
      np += '/';
    }
  }
  return np;
}

}  // namespace util

#include "server/router.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

namespace server {

namespace {

std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Go's path.Clean: the shortest equivalent path by purely lexical processing.
std::string lexicalCleanImpl(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string lexicalClean(std::string_view p) { return lexicalCleanImpl(p); }

std::string cleanPath(std::string_view in) {
  std::string p(in);
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string np = lexicalCleanImpl(p);
  if (p.back() == '/' && np != "/") {
    if (p.size() == np.size() + 1 && p.compare(0, np.size(), np) == 0) {
      np = p;
    } else {
      np += '/';
    }
  }
  return np;
}

void Router::Handle(std::string pattern, Handler handler) { routes_.emplace_back(std::move(pattern), std::move(handler)); }

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  auto match = [this](std::string_view path) -> const std::pair<std::string, Handler>* {
    const std::pair<std::string, Handler>* best = nullptr;
    for (const auto& route : routes_) {
      const std::string& p = route.first;
      bool hit = p.back() == '/' ? path.substr(0, p.size()) == p : path == p;
      if (hit && (!best || p.size() > best->first.size())) best = &route;
    }
    return best;
  };
  bool isConnect = r.msg.method() == http::verb::connect;
  std::string path = isConnect ? r.path : cleanPath(r.path);
  if (!match(path)) {
    // "/tree" when only "/tree/" is routed: send the peer to the subtree.
    std::string withSlash = path + "/";
    for (const auto& route : routes_) {
      if (route.first == withSlash) {
        redirect(w, r, withSlash);
        co_return;
      }
    }
  }
  if (path != r.path) {
    redirect(w, r, path);
    co_return;
  }
  if (const auto* route = match(r.path)) {
    co_await route->second(w, r);
    co_return;
  }
  notFound(w);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location = escapePath(path);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.res.result(http::status::moved_permanently);
  w.res.set(http::field::location, location);
  auto method = r.msg.method();
  if (method == http::verb::get || method == http::verb::head) {
    w.res.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == http::verb::get) {
    w.res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

void notFound(ResponseWriter& w) {
  w.res.result(http::status::not_found);
  w.res.set(http::field::content_type, "text/plain; charset=utf-8");
  w.res.set("X-Content-Type-Options", "nosniff");
  w.res.body() = "404 page not found\n";
}

}  // namespace server

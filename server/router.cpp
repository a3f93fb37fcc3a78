/*
 * Picks a handler for a request by its path and otherwise answers with a redirect or a 404.
 * Handlers are stored as pattern pairs, which serve() scans in full for each request, so the order
 * of adding matters only between equal patterns, where the first wins. Redirect targets pass
 * through the two escapers here, one for the Location header and one for the HTML body.
 */
#include "server/router.hpp"

#include "util/hex.hpp"
#include "util/path.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

namespace server {

namespace {

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  // Unsigned, so that a byte above 0x7F shifts to an index of 8 to 15, not a negative one. A space
  // (0x20) becomes "%20".
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += util::kHexUpper[c >> 4];
      out += util::kHexUpper[c & 15];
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

}  // namespace

std::string lexicalClean(std::string_view p) { return util::CleanPath(p); }

std::string cleanPath(std::string_view in) { return util::CleanUrlPath(in); }

void Router::Handle(std::string pattern, Handler handler) { routes_.emplace_back(std::move(pattern), std::move(handler)); }

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  auto match = [this](std::string_view path) -> const std::pair<std::string, Handler>* {
    const std::pair<std::string, Handler>* best = nullptr;
    for (const auto& route : routes_) {
      const std::string& p = route.first;
      // The back() call needs a non-empty pattern. "/tree/" matches "/tree/x" but not "/tree".
      bool hit = p.back() == '/' ? path.substr(0, p.size()) == p : path == p;
      if (hit && (!best || p.size() > best->first.size())) best = &route;
    }
    return best;
  };
  bool isConnect = r.msg.method() == http::verb::connect;
  std::string path = isConnect ? r.path : cleanPath(r.path);
  // Tested on the cleaned path, so "//tree" goes to "/tree/" in one redirect, not two. A "/" route
  // matches here too and so turns this step off.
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
  // The query is appended as received; escaping it again would turn its "%" into "%25".
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.res.result(http::status::moved_permanently);
  w.res.set(http::field::location, location);
  auto method = r.msg.method();
  if (method == http::verb::get || method == http::verb::head) {
    w.res.set(http::field::content_type, "text/html; charset=utf-8");
  }
  // HEAD gets the content type above but no body.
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

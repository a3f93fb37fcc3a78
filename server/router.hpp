#pragma once
// The request router and the path cleaning it redirects by.
//
// Thread safety: routes are added before the server serves; serve() is then
// const and may run on any number of threads at once.

#include "server/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// The shortest equivalent of a slash-separated path by lexical processing:
// "." and ".." elements resolved, repeated slashes folded ("." when empty).
std::string lexicalClean(std::string_view p);

// The lexical clean of a URL path: "." and ".." elements resolved, repeated
// slashes folded, a leading "/" added, a trailing "/" kept.
std::string cleanPath(std::string_view p);

// Exact-path and path-subtree patterns (a pattern ending in "/" matches
// every path below it; the longest pattern wins). A path not in clean form is
// redirected (301) to its clean form, a subtree's root without its slash to
// the subtree, anything unmatched gets 404 "404 page not found".
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Writes a permanent redirect to `path` (query kept) in the router's manner.
void redirect(ResponseWriter& w, const Request& r, std::string_view path);

// 404 with "404 page not found" and a line feed.
void notFound(ResponseWriter& w);

}  // namespace server

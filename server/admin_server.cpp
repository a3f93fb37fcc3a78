/*
 * Answers the operators' HTTP requests. Each one enters at handle, which serves the pages and
 * probes itself and passes other /api/ paths to handleApi; that reads the registry for a GET and
 * hands a close to handleWrite, which goes on only if authorized agrees. Two pieces of state
 * outlive a request, each behind its own lock: the queue of samples, filled by a coroutine that
 * serve starts and copied out for /api/stats, and the digest of the token, replaced by loadToken
 * and compared in authorized.
 */
#include "server/admin_server.hpp"

#include "server/access.hpp"
#include "server/registry.hpp"
#include "server/router.hpp"
#include "util/log_escape.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace server {

namespace json = boost::json;

namespace {

void answer(ResponseWriter& w, http::status status, std::string_view type, std::string body) {
  w.res.result(status);
  w.res.set(http::field::content_type, type);
  // These answers show live state or the result of a write, so no cache may keep and replay them.
  w.res.set(http::field::cache_control, "no-store");
  w.res.body() = std::move(body);
}

constexpr std::string_view kJson = "application/json";

void answerJson(ResponseWriter& w, http::status status, const json::value& v) {
  answer(w, status, kJson, json::serialize(v));
}

void answerError(ResponseWriter& w, http::status status, std::string_view error) {
  answerJson(w, status, json::object{{"error", error}});
}

// RFC 3339, UTC, to the millisecond.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  // The count is split into whole seconds for the calendar and a remainder for the fraction: 1500
  // ms gives second 1 and ".500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The reentrant form fills the caller's tm, so requests on different threads share no static
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

json::value orNull(const std::string& s) { return s.empty() ? json::value(nullptr) : json::value(s); }

json::object sessionJson(const Registry::SessionView& s) {
  return json::object{{"id", s.id},
                      {"role", name(s.role)},
                      {"name", orNull(s.name)},
                      {"user", s.user},
                      {"remote", s.remote},
                      {"since", rfc3339(s.since)},
                      {"pipes", s.traffic.pipes},
                      {"bytesIn", s.traffic.in},
                      {"bytesOut", s.traffic.out}};
}

json::object endJson(const Registry::PipeEndView& e) {
  return json::object{{"id", e.id}, {"name", orNull(e.name)}, {"user", e.user}};
}

json::object pipeJson(const Registry::PipeView& p) {
  return json::object{{"id", p.id},
                      {"client", endJson(p.client)},
                      {"agent", endJson(p.agent)},
                      {"service", orNull(p.service)},
                      {"state", p.relaying ? "relaying" : "waiting"},
                      {"since", rfc3339(p.since)},
                      {"bytesToTarget", p.bytesToTarget},
                      {"bytesToClient", p.bytesToClient}};
}

// The cursor goes out as a string because many JSON readers hold numbers as doubles, which lose
// digits above 2^53. The client hands it back as "after", where parseCount reads it; null means
// there is no further page.
json::value cursorJson(const std::optional<std::uint64_t>& next) {
  return next ? json::value(std::to_string(*next)) : json::value(nullptr);
}

// The paging and filters of a listing, from the query.
struct Query {
  std::optional<Role> role;
  std::optional<Glob> name;
  std::uint64_t after = 0;
  std::size_t limit = 100;
};
constexpr std::size_t kPageMax = 1000;

// Takes a plain decimal number and nothing else. For "12x" from_chars stops at the x, so end falls
// short of the text's end and the result is false; a sign, a space or a value beyond 64 bits fails
// too.
bool parseCount(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Empty when the query is good; otherwise what is wrong with it.
std::string parseQuery(const Request& r, Query& q) {
  auto parsed = boost::urls::parse_query(r.rawQuery);
  if (!parsed) return "malformed query";
  // Unknown keys are passed over and a repeated key overrides the earlier one. The role and name
  // are checked for a pipe listing as well, although handleApi uses only after and limit there.
  for (const auto& p : boost::urls::params_view(*parsed)) {
    if (p.key == "role") {
      if (p.value == "agent") {
        q.role = Role::agent;
      } else if (p.value == "client") {
        q.role = Role::client;
      } else {
        return "role must be agent or client";
      }
    } else if (p.key == "name") {
      q.name.emplace(p.value);
    } else if (p.key == "limit") {
      std::uint64_t n = 0;
      if (!parseCount(p.value, n) || n == 0) return "limit must be a number from 1 to 1000";
      // Zero was refused above, but a large number is lowered to the cap: limit=5000 gives pages
      // of 1000. The minimum is taken in 64 bits, before the cast to size_t.
      q.limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPageMax));
    } else if (p.key == "after") {
      if (!parseCount(p.value, q.after)) return "after must be the next of a page";
    }
  }
  return {};
}

}  // namespace

AdminServer::AdminServer(asio::io_context& ioc, Sources sources)
    : http_(ioc), sources_(std::move(sources)), timer_(ioc), audit_(skrivel::GetLogger("audit")) {
  // The handler keeps a bare this, so the object must stay where it is and outlive all requests
  // served by http_.
  http_.setHandler([this](ResponseWriter& w, Request& r) { return handle(w, r); });
}

boost::system::error_code AdminServer::listen(const std::string& address) { return http_.listen(address); }

asio::awaitable<boost::system::error_code> AdminServer::serve() {
  // The sampler runs detached beside the HTTP server and uses this object's members, so the object
  // must live until that coroutine has ended, not merely until close returns.
  asio::co_spawn(timer_.get_executor(), sampleEverySecond(), asio::detached);
  co_return co_await http_.serve();
}

void AdminServer::close() {
  http_.close();
  // A timer may not be used from several threads at once, and close may come from any of them, so
  // the cancel is posted to the timer's executor. The posted call needs this object alive when it
  // runs.
  asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
}

namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

}  // namespace

std::string AdminServer::loadToken(const std::string& path) {
  auto token = ReadTokenFile(path);
  // Returning here leaves token_ untouched, so a failed reload keeps the earlier token in force.
  if (!token) return token.error().message();
  auto digest = sha256(*token);
  // Wipes the plain token from its buffer; OPENSSL_cleanse is used because the optimizer may drop
  // an ordinary overwrite of memory that is about to be freed. Only the digest is kept.
  OPENSSL_cleanse(token->data(), token->size());
  util::LockGuard lock(tokenLock_);
  token_ = digest;
  return {};
}

bool AdminServer::authorized(ResponseWriter& w, const Request& r, std::string_view what) {
  std::optional<Digest> token;
  {
    util::LockGuard lock(tokenLock_);
    // A copy taken under the lock lets the hashing and comparing below run without it, and a
    // reload in the meantime can't change what this request is judged by.
    token = token_;
  }
  // Logs and answers a refusal in one step and yields false, so a caller that gets false has only
  // to return.
  auto refuse = [&](http::status status, std::string_view why) {
    audit_->Info("admin:", r.remoteAddr + " " + std::string(what) + " refused: " + std::string(why));
    answerError(w, status, why);
    return false;
  };
  if (!token) return refuse(http::status::forbidden, "writes are disabled");
  std::string_view presented;
  if (auto it = r.msg.find(http::field::authorization); it != r.msg.end()) presented = it->value();
  constexpr std::string_view scheme = "bearer ";
  // The scheme's name is matched without regard to case. The strict size test means "Bearer " with
  // nothing after it counts as no token at all.
  const bool bearer = presented.size() > scheme.size() &&
                      std::equal(scheme.begin(), scheme.end(), presented.begin(),
                                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  if (!bearer) {
    // A 401 has to name the scheme it expects; the header stays in place because answer sets only
    // the content type and cache control.
    w.res.set(http::field::www_authenticate, "Bearer");
    return refuse(http::status::unauthorized, "a token is required");
  }
  presented.remove_prefix(scheme.size());
  // Digests of equal length, compared in constant time: how long the
  // comparison takes says nothing of the token.
  const Digest given = sha256(presented);
  if (CRYPTO_memcmp(given.data(), token->data(), given.size()) != 0) {
    w.res.set(http::field::www_authenticate, "Bearer");
    return refuse(http::status::unauthorized, "wrong token");
  }
  return true;
}

void AdminServer::handleWrite(ResponseWriter& w, Request& r, std::string_view kind, std::string_view id) {
  const bool session = kind == "sessions";
  // The id comes from the request's path, so it is escaped before it enters a log line. The text
  // is built ahead of the check because refusals are logged with it too.
  const std::string what = std::string(session ? "close session " : "close pipe ") + util::escapeForLog(id);
  if (!authorized(w, r, what)) return;
  Registry& registry = *sources_.registry;
  if (session) {
    auto s = registry.liveSession(id);
    if (!s) {
      audit_->Info("admin:", r.remoteAddr + " " + what + ": no such session");
      answerError(w, http::status::not_found, "no such session");
      return;
    }
    s->CloseWith(1008, "closed by operator");
    // Its pipes go with it: an operator who ends a session ends its traffic.
    auto ended = registry.endPipesOf({s->Id});
    std::string line = r.remoteAddr + " closed session " + s->Id;
    for (const auto& p : ended) line += " pipe " + p;
    audit_->Info("admin:", line);
    answerJson(w, http::status::ok, json::object{{"id", s->Id}, {"closed", true}, {"pipesEnded", ended.size()}});
    return;
  }
  if (!registry.endPipe(id)) {
    audit_->Info("admin:", r.remoteAddr + " " + what + ": no such pipe");
    answerError(w, http::status::not_found, "no such pipe");
    return;
  }
  audit_->Info("admin:", r.remoteAddr + " closed pipe " + std::string(id));
  answerJson(w, http::status::ok, json::object{{"id", id}, {"closed", true}});
}

void AdminServer::handleApi(ResponseWriter& w, Request& r) {
  // "/api/" KIND [ "/" ID [ "/close" ] ]
  std::string_view rest = std::string_view(r.path).substr(5);
  auto slash = rest.find('/');
  // Without a slash substr takes the whole rest, so "/api/pipes" gives kind "pipes" and an empty
  // id, which means a listing.
  std::string_view kind = rest.substr(0, slash);
  std::string_view id, action;
  if (slash != std::string_view::npos) {
    id = rest.substr(slash + 1);
    auto second = id.find('/');
    if (second != std::string_view::npos) {
      action = id.substr(second + 1);
      id = id.substr(0, second);
      // Clearing the id turns any other third part into a 404 below: "/api/pipes/7/" has an empty
      // action and "/api/pipes/7/close/" has "close/", and neither is "close".
      if (action != "close") id = {};
    }
  }
  // The null test on the registry protects the dereferences here and in handleWrite. A slash must
  // be followed by an id, so "/api/sessions/" is not taken for the listing.
  const bool known = (kind == "sessions" || kind == "pipes") && sources_.registry != nullptr &&
                     (slash == std::string_view::npos || !id.empty());
  if (!known) {
    notFound(w);
    return;
  }
  const auto method = r.msg.method();
  // Only "close" can get this far, so handleWrite needs no action argument.
  if (!action.empty()) {
    if (method != http::verb::post) {
      answerError(w, http::status::method_not_allowed, "method not allowed");
      w.res.set(http::field::allow, "POST");
      return;
    }
    handleWrite(w, r, kind, id);
    return;
  }
  if (method != http::verb::get && method != http::verb::head) {
    answerError(w, http::status::method_not_allowed, "method not allowed");
    w.res.set(http::field::allow, "GET, HEAD");
    return;
  }
  Registry& registry = *sources_.registry;
  if (!id.empty()) {
    if (kind == "sessions") {
      auto s = registry.sessionView(id);
      if (s) return answerJson(w, http::status::ok, sessionJson(*s));
      return answerError(w, http::status::not_found, "no such session");
    }
    auto p = registry.pipeView(id);
    if (p) return answerJson(w, http::status::ok, pipeJson(*p));
    return answerError(w, http::status::not_found, "no such pipe");
  }
  Query q;
  if (auto wrong = parseQuery(r, q); !wrong.empty()) return answerError(w, http::status::bad_request, wrong);
  json::array items;
  json::value next;
  if (kind == "sessions") {
    // The query borrows the glob by pointer; q lives until this function returns, well past the
    // call.
    auto page = registry.listSessions(
        Registry::SessionQuery{q.role, q.name ? &*q.name : nullptr, q.after, q.limit});
    items.reserve(page.sessions.size());
    for (const auto& s : page.sessions) items.emplace_back(sessionJson(s));
    next = cursorJson(page.next);
  } else {
    auto page = registry.listPipes(q.after, q.limit);
    items.reserve(page.pipes.size());
    for (const auto& p : page.pipes) items.emplace_back(pipeJson(p));
    next = cursorJson(page.next);
  }
  // The list is stored under its own kind, giving {"sessions": [...], "next": ...} or the same
  // with "pipes".
  answerJson(w, http::status::ok, json::object{{kind, std::move(items)}, {"next", std::move(next)}});
}

asio::awaitable<void> AdminServer::sampleEverySecond() {
  for (;;) {
    {
      auto s = metrics::sample();
      // The lock ends with this block, before the co_await: held across it, it would block
      // /api/stats for a second and might be released on a different thread.
      std::lock_guard lock(samplesLock_);
      samples_.push_back(s);
      // 301 samples one second apart span 300 intervals; the 302nd push drops the oldest.
      if (samples_.size() > kSamples) samples_.pop_front();
    }
    timer_.expires_after(std::chrono::seconds(1));
    // as_tuple delivers the error as a value instead of throwing, so the cancel posted by close
    // simply ends the loop.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> AdminServer::handle(ResponseWriter& w, Request& r) {
  constexpr std::string_view text = "text/plain; charset=utf-8";
  const std::string& p = r.path;
  // "/api/stats" is kept out because it is answered below and needs no registry.
  if (p.starts_with("/api/") && p != "/api/stats") {
    handleApi(w, r);
    co_return;
  }
  // A new page has to be added here and to the chain below, whose last branch serves the dashboard
  // to whatever known path is left.
  bool known = p == "/" || p == "/metrics" || p == "/healthz" || p == "/readyz" || p == "/api/stats";
  if (!known) {
    notFound(w);
    co_return;
  }
  auto method = r.msg.method();
  if (method != http::verb::get && method != http::verb::head) {
    answer(w, http::status::method_not_allowed, text, "405 method not allowed\n");
    w.res.set(http::field::allow, "GET, HEAD");
    co_return;
  }
  if (p == "/metrics") {
    answer(w, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metrics::PrometheusText(sources_.gauges()));
  } else if (p == "/healthz") {
    answer(w, http::status::ok, text, "ok");
  } else if (p == "/readyz") {
    bool ready = sources_.ready();
    answer(w, ready ? http::status::ok : http::status::service_unavailable, text, ready ? "ready" : "not ready");
  } else if (p == "/api/stats") {
    std::vector<metrics::Sample> samples;
    {
      // Copying under the lock keeps it short; the JSON is built afterwards, so a slow rendering
      // can't hold up the sampler.
      std::lock_guard lock(samplesLock_);
      samples.assign(samples_.begin(), samples_.end());
    }
    answer(w, http::status::ok, "application/json", metrics::StatsJson(sources_.gauges(), samples));
  } else {
    answer(w, http::status::ok, "text/html; charset=utf-8", std::string(kDashboardPage));
  }
}

}  // namespace server

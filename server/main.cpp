/*
 * Turns a JSON configuration file into a running HTTP or HTTPS server that upgrades requests under
 * "/ws/" to WebSocket connections. New() loads and checks the configuration and yields a Server;
 * Start() then serves on the calling thread until a signal or a listener failure, while Listen()
 * returns and leaves the serving to threads that Stop() joins. Both run openListener() first,
 * because it sets the logger, limits, handler and routes the accept loop relies on, and both start
 * ioc_ only after the worker contexts are in place. A request passes ServeHTTP(), which
 * authenticates it, then the router, then HandleHello() or HandleWs().
 */
#include "server/main.hpp"

#include "server/handlePipe.hpp"
#include "util/auth.hpp"
#include "util/heap_trimmer.hpp"
#include "util/json.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "pealwick/emitter.hpp"

namespace server {

namespace {

namespace json = boost::json;

// A decoding failure with the decoder's complaint.
struct DecodeError {
  std::string message;
};

// Integers and doubles share one name, so a count of -1 is reported as "cannot unmarshal number
// into field ... of type non-negative integer".
std::string kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Fills in the message and returns false in every case, so that a decoder can report and fail in
// one return statement.
bool mismatch(DecodeError& err, const json::value& v, std::string_view field, std::string_view type) {
  err.message = "json: cannot unmarshal " + kindName(v) + " into field " + std::string(field) + " of type " +
                std::string(type);
  return false;
}

// A null counts as success and leaves `out` as it was, so a default already in the field survives.
bool decodeString(const json::value& v, std::string& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_string()) return mismatch(err, v, field, "string");
  out = std::string(v.get_string());
  return true;
}

// Accepts either integer kind as long as the value lies in 0 to INT64_MAX. A double is refused
// even when it is whole, so 5.0 fails where 5 passes; null keeps the present value.
bool decodeCount(const json::value& v, std::int64_t& out, std::string_view field, DecodeError& err) {
  if (v.is_null()) return true;
  if (v.is_int64() && v.get_int64() >= 0) {
    out = v.get_int64();
    return true;
  }
  // The bound is checked before the cast, since a larger unsigned value would come out negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return mismatch(err, v, field, "non-negative integer");
}

bool decodeAppender(const json::value& v, skrivel::LogAppenderConfig& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "log.appenders", "object");
  for (const auto& m : v.get_object()) {
    // The case labels are positions in the name list, so list and cases must change together. A
    // key that matches no name reaches the default and is ignored, not refused.
    switch (util::MatchField(m.key(), {"type", "options"})) {
      case 0:
        if (!decodeString(m.value(), out.Type, "type", err)) return false;
        break;
      case 1:
        if (m.value().is_null()) {
          out.Options.reset();
        } else if (!m.value().is_object()) {
          return mismatch(err, m.value(), "options", "object");
        } else {
          // Built aside and moved in whole, so a later options object replaces an earlier one
          // instead of merging with it.
          std::map<std::string, json::value> options;
          for (const auto& o : m.value().get_object()) options[std::string(o.key())] = o.value();
          out.Options = std::move(options);
        }
        break;
      default: break;
    }
  }
  return true;
}

bool decodeCategory(const json::value& v, skrivel::LogConfig& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "log.categories", "object");
  for (const auto& m : v.get_object()) {
    switch (util::MatchField(m.key(), {"level", "appenders"})) {
      case 0:
        if (!decodeString(m.value(), out.Level, "level", err)) return false;
        break;
      case 1:
        if (m.value().is_null()) {
          out.Appenders.reset();
        } else if (!m.value().is_array()) {
          return mismatch(err, m.value(), "appenders", "array");
        } else {
          std::vector<std::string> names;
          for (const auto& e : m.value().get_array()) {
            // Starts empty for each element, and decodeString() leaves it so on null: ["a", null]
            // yields the two names "a" and "".
            std::string name;
            if (!decodeString(e, name, "appenders", err)) return false;
            names.push_back(std::move(name));
          }
          out.Appenders = std::move(names);
        }
        break;
      default: break;
    }
  }
  return true;
}

// Collects into a local configuration and assigns `out` only at the end, so a failure part-way
// leaves `out` unchanged. Null empties it, and New() then falls back to a default LoggersConfig.
bool decodeLog(const json::value& v, std::optional<skrivel::LoggersConfig>& out, DecodeError& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return mismatch(err, v, "log", "object");
  skrivel::LoggersConfig config;
  for (const auto& m : v.get_object()) {
    int field = util::MatchField(m.key(), {"appenders", "categories"});
    if (field < 0) continue;
    const json::value& table = m.value();
    if (table.is_null()) {
      // A null table drops the entries gathered so far for that table; the other table is not
      // touched.
      if (field == 0) config.Appenders.clear(); else config.Categories.clear();
      continue;
    }
    if (!table.is_object()) return mismatch(err, table, field == 0 ? "log.appenders" : "log.categories", "object");
    for (const auto& e : table.get_object()) {
      if (field == 0) {
        skrivel::LogAppenderConfig entry;
        if (!decodeAppender(e.value(), entry, err)) return false;
        config.Appenders[std::string(e.key())] = std::move(entry);
      } else {
        skrivel::LogConfig entry;
        if (!decodeCategory(e.value(), entry, err)) return false;
        config.Categories[std::string(e.key())] = std::move(entry);
      }
    }
  }
  out = std::move(config);
  return true;
}

bool decodeLimits(const json::value& v, Limits& out, DecodeError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return mismatch(err, v, "limits", "object");
  for (const auto& m : v.get_object()) {
    // The four arrays and the MatchField() list are parallel: one index picks a limit's name, its
    // field and its bounds. A new limit needs an entry at the same position in each of them.
    static constexpr std::string_view names[] = {"headerTimeoutSeconds", "maxHeaderBytes", "commandMessageMax",
                                                 "pipeMessageMax", "sendQueueMessages"};
    std::int64_t* fields[] = {&out.headerTimeoutSeconds, &out.maxHeaderBytes, &out.commandMessageMax,
                              &out.pipeMessageMax, &out.sendQueueMessages};
    // The smallest and largest value each limit may take: a header timeout
    // beyond what the clock can count, or a limit of zero where zero means
    // "refuse everything", is a mistake in the file, not a setting.
    static constexpr std::int64_t lowest[] = {1, 1024, 0, 0, 1};
    static constexpr std::int64_t highest[] = {std::int64_t{1} << 31, UINT32_MAX, INT64_MAX, INT64_MAX, 1 << 20};
    int i = util::MatchField(m.key(), {names[0], names[1], names[2], names[3], names[4]});
    if (i < 0 || m.value().is_null()) continue;
    if (!decodeCount(m.value(), *fields[i], names[i], err)) return false;
    // The value is already stored when it is checked. For maxHeaderBytes 512, decodeCount() writes
    // 512, which is below 1024, so the message gives the range 1024 to 4294967295. The bad value
    // goes no further, because DecodeConfig() then returns an error instead of the configuration.
    if (*fields[i] < lowest[i] || *fields[i] > highest[i]) {
      err.message = "json: value " + std::to_string(*fields[i]) + " out of range for field " + std::string(names[i]) +
                    " (" + std::to_string(lowest[i]) + " to " + std::to_string(highest[i]) + ")";
      return false;
    }
  }
  return true;
}

// Doubles the buffer while getcwd() finds it too small (4096, then 8192, and so on); any other
// failure gives an empty string, which LoadConfig() has to handle.
std::string workingDirectory() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  // Copying through c_str() stops at the terminator and so drops the unused zero bytes of the
  // buffer.
  return std::string(buf.c_str());
}

bool isAbs(const std::string& p) { return !p.empty() && p.front() == '/'; }

// Everything before the path's last element, cleaned.
std::string dirOf(const std::string& p) {
  // The slash stays in the part that is kept, so "/conf.json" yields "/" rather than nothing,
  // which would lose the root.
  auto slash = p.rfind('/');
  return lexicalClean(slash == std::string::npos ? std::string_view{} : std::string_view(p).substr(0, slash + 1));
}

// A failed read of a whole file: the step that failed and its errno.
struct ReadFailure {
  const char* op = nullptr;
  int error = 0;
  explicit operator bool() const { return error != 0; }
};

// Reads the file at `path` into `out` with plain system calls, which report
// a directory or an I/O error as an errno instead of throwing.
ReadFailure readWholeFile(const std::string& path, std::string& out) {
  // LoadConfig() passes an empty path when the working directory is unknown; that is reported like
  // a missing file.
  if (path.empty()) return {"open", ENOENT};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"open", errno};
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return {"read", e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

void printErr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Anyone can make a token from an empty salt, so the server does not start
// with one; a short one is only worth a warning.
bool checkSalt(const std::string& salt) {
  if (salt.empty()) {
    printErr("config: salt is empty; set a long random salt in conf.json\n");
    return false;
  }
  std::size_t characters = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx). For a
  // two-byte character C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not.
  for (unsigned char c : salt) characters += (c & 0xC0) != 0x80;
  if (characters < 16) printErr("config: salt is shorter than 16 characters; set a long random salt in conf.json\n");
  return true;
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Decodes the fields in the order they stand in the text and stops at the first bad one. Each
// field failure returns the same typeMismatch() code, an out-of-range limit included, so only
// `message` tells them apart. Unknown keys are ignored, and a document that is just null gives the
// defaults.
boost::system::result<ServerConfig> DecodeConfig(std::string_view text, std::string& message) {
  auto parsed = util::ParseJson(text);
  if (!parsed) {
    message = "json: " + parsed.error().message();
    return parsed.error();
  }
  ServerConfig config;
  const json::value& root = *parsed;
  if (root.is_null()) return config;
  DecodeError err;
  if (!root.is_object()) {
    mismatch(err, root, "conf", "object");
    message = err.message;
    return util::typeMismatch();
  }
  for (const auto& m : root.get_object()) {
    bool ok = true;
    switch (util::MatchField(m.key(), {"port", "host", "cert", "key", "salt", "log", "limits"})) {
      case 0: ok = decodeString(m.value(), config.Port, "port", err); break;
      case 1: ok = decodeString(m.value(), config.Host, "host", err); break;
      case 2: ok = decodeString(m.value(), config.Cert, "cert", err); break;
      case 3: ok = decodeString(m.value(), config.Key, "key", err); break;
      case 4: ok = decodeString(m.value(), config.Salt, "salt", err); break;
      case 5: ok = decodeLog(m.value(), config.Logger, err); break;
      case 6: ok = decodeLimits(m.value(), config.limits, err); break;
      default: break;
    }
    if (!ok) {
      message = err.message;
      return util::typeMismatch();
    }
  }
  return config;
}

// Joins a relative path to basePath: "tls/a.pem" under "/etc/relay" becomes
// "/etc/relay/tls/a.pem". An empty path would yield the directory itself, so LoadConfig() calls
// this only when both names are set.
std::string Abs(const std::string& basePath, const std::string& path) {
  if (isAbs(path)) return path;
  return lexicalClean(basePath + "/" + path);
}

// Two different bases apply here: a relative configFile is resolved against the working directory,
// but relative certificate and key names against the directory of the configuration file. Moving
// the file therefore moves where those two are looked for.
boost::system::result<ServerConfig> LoadConfig(const std::string& configFile) {
  std::string path = configFile.empty() ? "conf.json" : configFile;
  if (!isAbs(path)) {
    std::string wd = workingDirectory();
    path = wd.empty() ? std::string() : lexicalClean(wd + "/" + path);
  }

  std::string text;
  if (auto e = readWholeFile(path, text)) {
    printOut("read config file failed: " + std::string(e.op) + " " + path + ": " + std::strerror(e.error));
    return boost::system::error_code(e.error, boost::system::system_category());
  }

  std::string message;
  auto config = DecodeConfig(text, message);
  if (!config) {
    printOut("parse config file failed: " + message);
    return config.error();
  }
  if (!config->Cert.empty() && !config->Key.empty()) {
    std::string dir = dirOf(path);
    config->Cert = Abs(dir, config->Cert);
    config->Key = Abs(dir, config->Key);
  } else {
    // A certificate without its key (or the reverse) is dropped: plain HTTP.
    config->Cert.clear();
    config->Key.clear();
  }
  return config;
}

// Keeps text from a client on one log line and free of control characters, while valid UTF-8
// passes unchanged. U+0085, sent as C2 85, comes out as "\xc2\x85", and a line feed as a backslash
// and an "n".
std::string escapeForLog(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // C1 controls (U+0080 to U+009F, which terminals obey as escapes)
      // and bytes that are not valid UTF-8 are written byte by byte.
      std::size_t n = util::Utf8SequenceLength(s, i);
      bool control = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
      if (n == 0 || control) {
        // A length of zero means no valid sequence starts here: a single byte is escaped and
        // decoding resumes at the very next one, so valid text after a stray byte is kept.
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

// Prefers the affinity mask, so a process confined to 2 of 16 CPUs gets 2. If the mask cannot be
// read it takes the hardware count, which may itself be 0 for "unknown"; the result is at least 1.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// The HTTP server is built on ioc_, and members are initialised in declaration order, so ioc_ must
// be declared before httpServer.
Server::Server(ServerConfig config)
    : httpServer(std::make_unique<HttpServer>(ioc_)), Config(std::move(config)) {}

Server::~Server() {
  // Joins the threads first, so that no handler is still running when the contexts are shut down
  // below.
  Stop();
  // Pending handlers go first, on every context, while all of them still
  // exist; the registries and the contexts themselves go after.
  ioc_.shutdown();
  for (auto& w : workers_) w->shutdown();
}

// Makes one context per thread, counting ioc_ as the first, which the caller runs itself: 4
// threads mean three workers here, and 1 means none.
void Server::startWorkers(unsigned threads) {
  std::vector<asio::io_context*> contexts{&ioc_};
  for (unsigned i = 1; i < threads; ++i) {
    auto& w = workers_.emplace_back(std::make_unique<IoContext>());
    // Without the guard a worker's run() would return at once, as it has no connections yet.
    workerGuards_.emplace_back(w->get_executor());
    // The reactor's descriptors are taken now, not at the first accepted
    // connection, where running out of descriptors would throw.
    tcp::socket warmUp(*w);
    contexts.push_back(w.get());
  }
  // serve() has been spawned by now but cannot begin until ioc_ runs, so the list is still set
  // ahead of the accept loop.
  httpServer->setContexts(std::move(contexts));
  for (auto& w : workers_) threads_.emplace_back([ctx = w.get()] { ctx->run(); });
}

// Undoes a partial start: some contexts and threads may already exist when a later one fails. The
// two catch clauses are both needed, since Boost's system_error does not derive from the standard
// one.
boost::system::error_code Server::startWorkersOrStop(unsigned threads) {
  boost::system::error_code ec;
  try {
    startWorkers(threads);
    return {};
  } catch (const boost::system::system_error& e) {  // a context or a descriptor the system does not give
    ec = e.code();
  } catch (const std::system_error& e) {  // a thread
    ec = boost::system::error_code(e.code().value(), boost::system::system_category());
  }
  logger->Error("start failed:", ec);
  httpServer->close();
  // Must come before the joins: the work guards keep each worker's run() from returning by itself,
  // and join() would wait forever.
  stopAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return ec;
}

// Only asks the contexts to stop and does not wait, so it may be called from a handler running on
// one of them; the joins are left to the callers.
void Server::stopAll() noexcept {
  ioc_.stop();
  for (auto& w : workers_) w->stop();
}

// Returns null on each expected failure after printing or logging why. The salt is checked before
// logging is configured, which is why checkSalt() writes to stderr rather than to a logger.
std::shared_ptr<Server> New(const std::string& configFile) {
  auto config = LoadConfig(configFile);
  if (!config) return nullptr;
  if (!checkSalt(config->Salt)) return nullptr;
  skrivel::Configure(config->Logger ? *config->Logger : skrivel::LoggersConfig{});
  auto logger = skrivel::GetLogger("server");
  logger->Info("create server");
  std::shared_ptr<Server> server;
  try {
    server = std::make_shared<Server>(std::move(*config));
  } catch (const boost::system::system_error& e) {  // the first I/O context, out of descriptors
    logger->Error("start failed:", e.code());
    return nullptr;
  }
  server->logger = std::move(logger);
  return server;
}

// The handlers capture `this`, so the Server has to outlive the requests it is serving.
void Server::registHandler() {
  if (!mux) mux = std::make_unique<Router>();
  mux->Handle("/hello", [this](ResponseWriter& w, Request& r) { return HandleHello(w, r); });
  mux->Handle("/ws/", [this](ResponseWriter& w, Request& r) { return HandleWs(w, r); });
}

boost::system::error_code Server::openListener() {
  // A Server constructed directly, not through New(), has no logger yet.
  if (!logger) logger = skrivel::GetLogger("server");
  pealwick::SetExecutor(ioc_.get_executor());
  std::string address = Config.Host + ":" + Config.Port;
  // Only the header limits come from the configuration; maxBodyBytes keeps its default of 1 MiB.
  HttpLimits limits;
  limits.headerTimeout = std::chrono::seconds(Config.limits.headerTimeoutSeconds);
  limits.maxHeaderBytes = static_cast<std::size_t>(Config.limits.maxHeaderBytes);
  httpServer->setLimits(limits);
  httpServer->setHandler([this](ResponseWriter& w, Request& r) { return ServeHTTP(w, r); });
  registHandler();

  boost::system::error_code ec;
  if (!Config.Cert.empty() && !Config.Key.empty()) {
    logger->Info("start https server");
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                     ec);
    // Each step runs only if the one before it succeeded, so `ec` holds the first failure. With
    // the chain loaded first, OpenSSL can refuse a key that does not belong to the certificate.
    if (!ec) tls->use_certificate_chain_file(Config.Cert, ec);
    if (!ec) tls->use_private_key_file(Config.Key, asio::ssl::context::pem, ec);
    if (ec) {
      logger->Error("listen failed:", ec);
      return ec;
    }
    httpServer->setTls(std::move(tls));
  } else {
    logger->Info("start http server");
  }
  ec = httpServer->listen(address);
  if (ec) logger->Error("listen failed:", ec);
  return ec;
}

// Blocks until the server has ended. SIGINT or SIGTERM closes the listener, serve() then returns
// operation_aborted, and its completion handler stops the contexts, which lets run() return and
// the workers be joined. Connections still open at that moment are cut off, not drained.
boost::system::error_code Server::Start() {
  if (auto ec = openListener()) return ec;
  // Holds the Server alive for the whole call, even if the caller's pointer is dropped meanwhile.
  // It requires the object to be owned by a shared_ptr.
  auto self = shared_from_this();
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(ioc_, SIGINT, SIGTERM);
  } catch (const boost::system::system_error& e) {  // out of descriptors
    logger->Error("start failed:", e.code());
    return e.code();
  }
  signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) httpServer->close();
  });
  asio::co_spawn(ioc_, httpServer->serve(), [this, &signals](std::exception_ptr, boost::system::error_code ec) {
    serveError_ = ec;
    boost::system::error_code ignored;
    // Ends the pending signal wait; its handler then sees an error and does not close the listener
    // again.
    signals->cancel(ignored);
    stopAll();
  });
  if (auto ec = startWorkersOrStop(usableCpus())) return ec;
  util::HeapTrimmer trimmer;
  trimmer.start();
  ioc_.run();
  for (auto& t : threads_) t.join();
  threads_.clear();
  trimmer.stop();
  if (serveError_ == asio::error::operation_aborted) return {};  // stopped in order
  logger->Error("listen failed:", serveError_);
  // Reached only when serving ended by itself. If serve() left no error code, operation_aborted
  // stands in, so the caller does not take this for an orderly stop.
  return serveError_ ? serveError_ : boost::system::error_code(asio::error::operation_aborted);
}

// Returns once the threads are started. With `threads` at 4 there are three workers plus one
// thread for ioc_; 0 means one per usable CPU. Unlike Start() it installs no signal handling, and
// a listener failure is only recorded in serveError_, with the threads left running until Stop().
boost::system::error_code Server::Listen(unsigned threads) {
  if (auto ec = openListener()) return ec;
  asio::co_spawn(ioc_, httpServer->serve(), [this](std::exception_ptr, boost::system::error_code ec) { serveError_ = ec; });
  if (threads == 0) threads = usableCpus();
  if (auto ec = startWorkersOrStop(threads)) return ec;
  threads_.emplace_back([this] { ioc_.run(); });
  return {};
}

// Does nothing if no threads are running, so a second call, such as the destructor's, is harmless.
// It must not be called from one of the server's own threads, which would then try to join itself.
void Server::Stop() {
  if (threads_.empty()) return;
  httpServer->close();
  stopAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// Asks the listener rather than the configuration, so it gives the real port when Config.Port was
// left empty.
unsigned short Server::Port() const { return httpServer->localEndpoint().port(); }

asio::awaitable<void> Server::ServeHTTP(ResponseWriter& w, Request& r) {
  logger->Info("request:", escapeForLog(r.path));
  if (!auth(r)) {
    HandleUnAutherized(w, r);
    co_return;
  }
  co_await mux->serve(w, r);
}

// The two open paths are compared exactly, so "/hello/" still needs credentials. Everything else
// needs an Authorization header that parses and verifies against the configured salt; a missing or
// empty one is refused without parsing.
bool Server::auth(const Request& r) {
  logger->Debug("auth:", r.remoteAddr);
  if (r.path == "/" || r.path == "/hello") return true;
  auto it = r.msg.find(http::field::authorization);
  if (it == r.msg.end() || it->value().empty()) return false;
  auto entity = util::ParseAuthEntity(it->value());
  if (!entity) return false;
  return util::VerifyAuth(*entity, Config.Salt);
}

asio::awaitable<void> Server::HandleHello(ResponseWriter& w, Request&) {
  w.res.set(http::field::content_type, "text/plain; charset=utf-8");
  w.res.body() = "hello";
  co_return;
}

void Server::HandleUnAutherized(ResponseWriter& w, Request&) { w.res.result(http::status::unauthorized); }

asio::awaitable<void> Server::HandleWs(ResponseWriter& w, Request& r) {
  // Strips the prefix for the dispatch below: "/ws/client/7" becomes "client/7".
  std::string lpath = r.path.substr(r.path.compare(0, 4, "/ws/") == 0 ? 4 : 0);

  // The upgrade comes first: every well-formed handshake under "/ws/" is
  // accepted, whatever its path.
  if (auto refusal = websocket::checkHandshake(r.msg)) {
    // Possible only before hijack(): the server still owns the connection here and sends this
    // reply itself.
    w.res = websocket::refusalReply(refusal->status, r.msg.version());
    logger->Error("upgrade failed:", refusal->reason);
    co_return;
  }
  // hijack() hands over the stream but not the bytes the server has already read into its buffer,
  // so going on would lose the start of the client's data. The connection is closed without a
  // reply.
  if (w.buffered() > 0) {
    auto stream = w.hijack();
    stream.close();
    logger->Error("upgrade failed:", "websocket: client sent data before handshake is complete");
    co_return;
  }
  auto stream = w.hijack();
  // After hijack() the server writes nothing more, so the 101 reply has to be sent from here, and
  // in full before the Connection takes over the stream.
  std::string reply = websocket::switchingProtocolsReply(r.msg[http::field::sec_websocket_key]);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    stream.close();
    logger->Error("upgrade failed:", ec);
    co_return;
  }
  auto conn = std::make_shared<websocket::Connection>(std::move(stream));

  // Only the beginning is compared, so "client", "client/7" and "clients" all go to
  // HandleClient(). An unknown path is noticed after the upgrade, so that peer sees a successful
  // handshake and then a close.
  if (lpath.starts_with("client")) {
    HandleClient(std::move(conn), r);
  } else if (lpath.starts_with("agent")) {
    HandleAgent(std::move(conn), r);
  } else if (lpath.starts_with("pipe")) {
    HandlePipe(std::move(conn), r);
  } else {
    logger->Error("unknown path:", escapeForLog(lpath));
    conn->close();
  }
}

}  // namespace server

#pragma once
// skrivel: named loggers with levels, appenders made by registered factories.
//
// Configure() once at start-up, then GetLogger() for the categories needed,
// then the level operations from any thread. Configure, GetLogger and
// RegistAppender are not thread-safe (start-up only); loggers are immutable
// once made, so Error/Warn/Info/Debug/Trace may be called from any thread.

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace skrivel {

// One logged value. Text and errors are what the system logs; numbers,
// booleans and nothing are kept typed so a format string can use them.
struct Value {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string> v;
  bool isError = false;  // made from an error: its text is the error's message

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(const char* s) : v(std::string(s ? s : "")) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : v(static_cast<std::int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T u)
      : v(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v(d) {}
  Value(float d) : v(static_cast<double>(d)) {}
  Value(const boost::system::error_code& ec) : v(ec.message()), isError(true) {}
  Value(const std::error_code& ec) : v(ec.message()), isError(true) {}
};

// One named member of a structured line (an access or audit line): shown
// as a member of its own in JSON lines; text lines show the message alone.
struct Field {
  std::string key;
  Value value;
};

// Level table: "off" 0, "error" 1, "warn" 2, "info" 3, "debug" 4, "trace" 5.
extern const std::map<std::string, int> logLevelMap;

struct LogEvent {
  std::string Category;
  std::chrono::system_clock::time_point Ts;  // printed in local time
  int Level = 0;
  std::shared_ptr<const std::vector<Value>> Data;
  std::shared_ptr<const std::vector<Field>> Fields{};  // none for a plain line
};

// How an appender writes its lines: the text line or one JSON object a line,
// and whether a text line is wrapped in its level's colour. `standard` is
// each appender's own habit: the console colours, a file does not;
// `automatic` colours only a terminal.
enum class LineFormat : std::uint8_t { text, json };
enum class ColourMode : std::uint8_t { standard, always, automatic, never };
struct LineStyle {
  LineFormat format = LineFormat::text;
  ColourMode colour = ColourMode::standard;
};
// The names conf.json uses ("text", "json"; "always", "auto", "never");
// nothing for any other.
std::optional<LineFormat> ParseLineFormat(std::string_view name);
std::optional<ColourMode> ParseColourMode(std::string_view name);

// Appender interface. Append may be called from any thread at once.
class LoggerAppender {
 public:
  virtual ~LoggerAppender() = default;
  virtual void Append(const LogEvent& logEvent) = 0;
  virtual void Close() = 0;
  virtual std::string GetName() = 0;
};
using AppenderPtr = std::shared_ptr<LoggerAppender>;

// Configuration records, decoded from the "log" object of conf.json.
struct LogAppenderConfig {
  std::string Type;
  std::optional<std::map<std::string, boost::json::value>> Options;
  // "format" and "color" of the appender; empty: those of the "log" object.
  std::string Format{};
  std::string Color{};
};
struct LogConfig {
  std::string Level;
  std::optional<std::vector<std::string>> Appenders;
};
// Bytes of events that may wait for one output (standard output, or one
// file appender's file) before further lines are dropped.
inline constexpr std::uint64_t kDefaultBacklogMax = std::uint64_t{64} << 20;

struct LoggersConfig {
  std::map<std::string, LogAppenderConfig> Appenders;
  std::map<std::string, LogConfig> Categories;
  std::uint64_t BacklogMax = kDefaultBacklogMax;  // "backlogMax"; 0 is no bound
  // "format" and "color" for every appender that sets none of its own;
  // empty: text, and each appender's own colouring.
  std::string Format{};
  std::string Color{};
};

// The style an appender's configuration asks for (unknown names: the default).
LineStyle StyleOf(const LogAppenderConfig& config);

using AppenderFactory = std::function<AppenderPtr(const LogAppenderConfig&)>;

class Logger {
 public:
  Logger(std::string category, int level, std::vector<AppenderPtr> appenders)
      : category_(std::move(category)), level_(level), appenders_(std::move(appenders)) {}

  template <class... A>
  void Error(A&&... a) const {
    log(1, std::forward<A>(a)...);
  }
  template <class... A>
  void Warn(A&&... a) const {
    log(2, std::forward<A>(a)...);
  }
  template <class... A>
  void Info(A&&... a) const {
    log(3, std::forward<A>(a)...);
  }
  template <class... A>
  void Debug(A&&... a) const {
    log(4, std::forward<A>(a)...);
  }
  template <class... A>
  void Trace(A&&... a) const {
    log(5, std::forward<A>(a)...);
  }

  // A call above the logger's level costs this one comparison.
  template <class... A>
  void log(int level, A&&... a) const {
    if (level > level_) return;
    logValues(level, std::vector<Value>{Value(std::forward<A>(a))...});
  }
  void logValues(int level, std::vector<Value> values) const;
  // A line that carries named fields besides its message (see Field).
  void logFields(int level, std::vector<Value> values, std::vector<Field> fields) const;
  bool enabled(int level) const noexcept { return level <= level_; }

  const std::string& category() const noexcept { return category_; }
  int level() const noexcept { return level_; }
  const std::vector<AppenderPtr>& appenders() const noexcept { return appenders_; }

 private:
  std::string category_;
  int level_;
  std::vector<AppenderPtr> appenders_;
};
using LoggerPtr = std::shared_ptr<const Logger>;

void Configure(const LoggersConfig& config);
LoggerPtr GetLogger(const std::string& name);
void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb);

// Upper-case level name; "Unknown" for a number outside the table.
std::string getLogLevelStr(int level);

// Makes the logger of a configured category and enters it in the registry:
// level name matched without regard to case (unknown or absent: 0); no or
// an empty appender list, and any name Configure did not define, give the
// shared console appender (a console in the "log" object's format and
// colour when it sets them). Start-up only.
LoggerPtr makeLogger(const std::string& name, const LogConfig& config);

// The built-in default logger: category "", level 1, the shared console
// appender. Exists from process start; never entered in the registry.
LoggerPtr defaultLogger();

// Closes every appender made by Configure and writes out what the console
// has queued; file appenders write out their queued lines first. Waits three
// seconds at most in all, and gives up on an output that takes nothing for a
// second (a pipe nobody reads, a hung disk): its lines stay unwritten. Used
// at an orderly stop.
void CloseAll();

// Every file appender closes and reopens its file by its path before its
// next line, so a file moved away is created anew; no queued line is lost.
// Returns at once; callable from any thread (a signal handler's task).
void ReopenAll();

// Waits until every line queued so far by any appender is written, or until
// `wait` has passed or an output has taken nothing for a second (false).
bool FlushAll(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Restores the library to its state at process start (tests only).
void ResetForTesting();

}  // namespace skrivel

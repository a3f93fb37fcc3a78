#include "skrivel/logger.hpp"

#include "skrivel/console.hpp"
#include "skrivel/file.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace skrivel {

const std::map<std::string, int> logLevelMap = {
    {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
};

namespace {

// The level table again as constant data, so lookups work even from static
// initialisers that run before logLevelMap is built.
struct LevelName {
  std::string_view name;
  std::string_view upper;
  int number;
};
constexpr std::array<LevelName, 6> kLevels{{
    {"off", "OFF", 0},
    {"error", "ERROR", 1},
    {"warn", "WARN", 2},
    {"info", "INFO", 3},
    {"debug", "DEBUG", 4},
    {"trace", "TRACE", 5},
}};

// Takes its argument by value because it lowers it in place: "WARN" becomes "warn" and gives 2. An
// empty or unknown name gives 0, and as Error to Trace use 1 to 5, such a logger drops them all.
int levelNumber(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& l : kLevels) {
    if (l.name == name) return l.number;
  }
  return 0;
}

std::map<std::string, AppenderFactory> builtinFactories() {
  std::map<std::string, AppenderFactory> m;
  m["console"] = makeConsoleAppender;
  m["file"] = makeFileAppender;
  return m;
}

// The library's tables. Written only at start-up from one thread, so they
// carry no lock; loggers are read-only once made.
struct Registry {
  std::map<std::string, LoggerPtr> loggerMap;
  std::map<std::string, AppenderFactory> appenderFactoryMap = builtinFactories();
  std::map<std::string, AppenderPtr> appenders;
  std::vector<AppenderPtr> made;  // every appender Configure made, replaced ones included
  LoggersConfig loggerConfig;
  // The console that serves where no appender is named, in the "log"
  // object's style; none: the shared console appender (today's style).
  AppenderPtr fallback;
};

Registry& registry() {
  // Never destroyed: writer threads and late loggers may outlive static
  // destruction at exit.
  static Registry* r = new Registry();
  return *r;
}

// Library initialisation: the factories are in place before main.
[[maybe_unused]] const bool initialised = (registry(), true);

// Only file appenders get the bound here, as each has its own writer; Configure sets the shared
// console writer's bound itself. Appenders of other types are left as their factory made them.
void nameAppender(const AppenderPtr& appender, const std::string& name, std::uint64_t backlogMax) {
  if (auto* f = dynamic_cast<FileAppender*>(appender.get())) {
    f->setName(name);
    f->writer().setBacklogMax(backlogMax);
  } else if (auto* c = dynamic_cast<ConsoleAppender*>(appender.get())) {
    c->setName(name);
  }
}

// The raw pointers are borrowed from the registry's list and are valid only while that list still
// holds the appenders.
std::vector<FileAppender*> fileAppenders() {
  std::vector<FileAppender*> files;
  for (const auto& appender : registry().made) {
    if (auto* f = dynamic_cast<FileAppender*>(appender.get())) files.push_back(f);
  }
  return files;
}

AppenderPtr fallbackConsole() {
  const Registry& r = registry();
  return r.fallback ? r.fallback : consoleAppender();
}

}  // namespace

void Logger::logValues(int level, std::vector<Value> values) const {
  if (level > level_) return;
  LogEvent event{category_, std::chrono::system_clock::now(), level,
                 std::make_shared<const std::vector<Value>>(std::move(values)), nullptr};
  for (const auto& appender : appenders_) appender->Append(event);
}

void Logger::logFields(int level, std::vector<Value> values, std::vector<Field> fields) const {
  if (level > level_) return;
  LogEvent event{category_, std::chrono::system_clock::now(), level,
                 std::make_shared<const std::vector<Value>>(std::move(values)),
                 std::make_shared<const std::vector<Field>>(std::move(fields))};
  for (const auto& appender : appenders_) appender->Append(event);
}

std::optional<LineFormat> ParseLineFormat(std::string_view name) {
  if (name == "text") return LineFormat::text;
  if (name == "json") return LineFormat::json;
  return std::nullopt;
}

std::optional<ColourMode> ParseColourMode(std::string_view name) {
  if (name == "always") return ColourMode::always;
  if (name == "auto") return ColourMode::automatic;
  if (name == "never") return ColourMode::never;
  return std::nullopt;
}

LineStyle StyleOf(const LogAppenderConfig& config) {
  LineStyle style;
  style.format = ParseLineFormat(config.Format).value_or(LineFormat::text);
  style.colour = ParseColourMode(config.Color).value_or(ColourMode::standard);
  return style;
}

std::string getLogLevelStr(int level) {
  for (const auto& l : kLevels) {
    if (l.number == level) return std::string(l.upper);
  }
  return "Unknown";
}

LoggerPtr defaultLogger() {
  static const auto* logger =
      new LoggerPtr(std::make_shared<const Logger>("", 1, std::vector<AppenderPtr>{consoleAppender()}));
  return *logger;
}

void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb) {
  registry().appenderFactoryMap[typeName] = std::move(appenderCreatCb);
}

LoggerPtr makeLogger(const std::string& name, const LogConfig& config) {
  Registry& r = registry();
  std::vector<AppenderPtr> list;
  if (config.Appenders && !config.Appenders->empty()) {
    for (const auto& appenderName : *config.Appenders) {
      auto it = r.appenders.find(appenderName);
      // A name that Configure did not define is served like an unknown type.
      list.push_back(it != r.appenders.end() ? it->second : fallbackConsole());
    }
  } else {
    list.push_back(fallbackConsole());
  }
  auto logger = std::make_shared<const Logger>(name, levelNumber(config.Level), std::move(list));
  r.loggerMap[name] = logger;
  return logger;
}

LoggerPtr GetLogger(const std::string& name) {
  Registry& r = registry();
  if (auto it = r.loggerMap.find(name); it != r.loggerMap.end()) return it->second;
  if (auto it = r.loggerConfig.Categories.find(name); it != r.loggerConfig.Categories.end()) {
    return makeLogger(name, it->second);
  }
  if (name == "default") {
    if (!r.fallback) return defaultLogger();
    // The built-in default, on a console in the configured style.
    auto logger = std::make_shared<const Logger>("", 1, std::vector<AppenderPtr>{r.fallback});
    r.loggerMap[name] = logger;
    return logger;
  }
  LoggerPtr base = GetLogger("default");
  auto logger = std::make_shared<const Logger>(name, base->level(), base->appenders());
  r.loggerMap[name] = logger;
  return logger;
}

void Configure(const LoggersConfig& config) {
  Registry& r = registry();
  r.loggerConfig = config;
  consoleWriter().setBacklogMax(config.BacklogMax);
  if (!config.Format.empty() || !config.Color.empty()) {
    LogAppenderConfig style;
    style.Format = config.Format;
    style.Color = config.Color;
    r.fallback = std::make_shared<ConsoleAppender>("console", StyleOf(style));
  }
  for (auto& [name, appenderConfig] : r.loggerConfig.Appenders) {
    // The "log" object's format and colour hold for every appender that
    // sets none of its own.
    if (appenderConfig.Format.empty()) appenderConfig.Format = config.Format;
    if (appenderConfig.Color.empty()) appenderConfig.Color = config.Color;
    auto factory = r.appenderFactoryMap.find(appenderConfig.Type);
    AppenderPtr appender;
    if (factory != r.appenderFactoryMap.end() && factory->second) appender = factory->second(appenderConfig);
    if (appender) {
      nameAppender(appender, name, config.BacklogMax);
      r.made.push_back(appender);
    } else {
      // An unknown type writes to the console, in the style it asks for.
      const bool styled = !appenderConfig.Format.empty() || !appenderConfig.Color.empty();
      appender = styled ? std::make_shared<ConsoleAppender>(name, StyleOf(appenderConfig)) : consoleAppender();
    }
    r.appenders[name] = appender;
  }
  for (const auto& [name, logConfig] : r.loggerConfig.Categories) GetLogger(name);
}

void CloseAll() {
  // One deadline for all: a stalled file must not cost the console its turn.
  const Deadline deadline = std::chrono::steady_clock::now() + LineWriter::kCloseWait;
  std::vector<AppenderPtr> made = registry().made;
  // Closing begins on all files before anything is waited for, so they can drain side by side
  // within the one deadline.
  for (auto* f : fileAppenders()) f->writer().beginClose();
  for (const auto& appender : made) {
    // Console appenders share the console writer, flushed below.
    if (!dynamic_cast<FileAppender*>(appender.get()) && !dynamic_cast<ConsoleAppender*>(appender.get())) {
      appender->Close();
    }
  }
  consoleWriter().flush(deadline);
  for (auto* f : fileAppenders()) f->Close(deadline);
}

void ReopenAll() {
  for (auto* f : fileAppenders()) f->Reopen();
}

bool FlushAll(std::chrono::milliseconds wait) {
  const Deadline deadline = std::chrono::steady_clock::now() + wait;
  bool all = consoleWriter().flush(deadline);
  // flush stands left of && so that it still runs for the remaining files after one has failed.
  for (auto* f : fileAppenders()) all = f->writer().flush(deadline) && all;
  return all;
}

void ResetForTesting() {
  CloseAll();
  Registry& r = registry();
  r.loggerMap.clear();
  r.appenderFactoryMap = builtinFactories();
  r.appenders.clear();
  r.made.clear();
  r.loggerConfig = LoggersConfig{};
  r.fallback.reset();
  consoleWriter().setBacklogMax(kDefaultBacklogMax);
  setConsoleFdForTesting(1);
}

}  // namespace skrivel

/*
 * Drives the logger from configuration to output. The library's state is global, so the fixture
 * resets it around each test, registers an appender type that records events and points the
 * console at a temporary file. A test then usually configures, fetches a logger, logs, and looks
 * either at the recorded events or at the captured bytes. The order matters: a logger is kept
 * under its category from the first GetLogger on, so Configure has to come before it. Later tests
 * swap the capture for a pipe or a pseudo-terminal to check whole lines under load and the choice
 * of format and colour.
 */
#include "skrivel/logger.hpp"

#include "skrivel/console.hpp"
#include "skrivel/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace skrivel {
namespace {

// Every event a recording appender received, tagged with its appender's name.
struct Received {
  std::string appender;
  LogEvent event;
};
std::mutex receivedMu;  // guards received
// Global, because appenders are made inside the library and have no way back to the test. The
// tests read it straight after logging and without a flush, so they count on Append having run by
// the time the logging call returns.
std::vector<Received> received;

class RecordingAppender : public LoggerAppender {
 public:
  explicit RecordingAppender(std::string tag) : tag_(std::move(tag)) {}
  void Append(const LogEvent& e) override {
    std::lock_guard lock(receivedMu);
    // Copies the event, but its values sit behind a shared pointer, so copies made by two
    // appenders still point at the same list.
    received.push_back({tag_, e});
  }
  void Close() override {}
  std::string GetName() override { return tag_; }

 private:
  std::string tag_;
};

// The factory behind the type "record". Tests also call it directly with an empty configuration;
// there are no options then and the tag stays empty.
AppenderPtr makeRecorder(const LogAppenderConfig& c) {
  std::string tag;
  if (c.Options && c.Options->count("tag")) tag = std::string(c.Options->at("tag").as_string());
  return std::make_shared<RecordingAppender>(tag);
}

// A configuration that leads back to makeRecorder. The tag is what later tells in the received
// list which of several appenders got an event.
LogAppenderConfig recorder(std::string tag) {
  return {"record", std::map<std::string, boost::json::value>{{"tag", boost::json::value(tag)}}};
}

// Starts from a fresh library with console output captured in a temporary file.
class LoggerTest : public ::testing::Test {
 protected:
  // The reset comes first, so the registration and the console set below apply to the fresh state.
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    ResetForTesting();
    RegistAppender("record", makeRecorder);
    received.clear();
    capture_ = std::tmpfile();
    ASSERT_NE(capture_, nullptr);
    setConsoleFdForTesting(fileno(capture_));
  }
  void TearDown() override {
    // Reset while the capture file is still open, as the console has been writing to its
    // descriptor.
    ResetForTesting();
    std::fclose(capture_);
  }

  // Returns everything captured since the test began, not just what is new, so a second call
  // repeats the first one's text.
  std::string console() {
    // Console lines may still be waiting to be written when the logging call returns.
    FlushAll();
    std::string out;
    char buf[4096];
    off_t off = 0;
    // pread keeps its own offset. A plain read would move the file position that the console's
    // writes share, and later lines would land in the wrong place. The loop ends at the end of the
    // file or on an error.
    for (ssize_t n; (n = ::pread(fileno(capture_), buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }

  std::FILE* capture_ = nullptr;
};

// A message passes when its level number is not above the logger's: at 3 the errors, warnings and
// infos get through, at 0 nothing does.
TEST_F(LoggerTest, LevelFiltering) {
  const struct {
    int level;
    std::vector<int> passed;
  } cases[] = {{0, {}}, {3, {1, 2, 3}}, {5, {1, 2, 3, 4, 5}}};
  for (const auto& c : cases) {
    received.clear();
    Logger logger("c", c.level, {makeRecorder({})});
    logger.Error("e");
    logger.Warn("w");
    logger.Info("i");
    logger.Debug("d");
    logger.Trace("t");
    std::vector<int> got;
    for (const auto& r : received) got.push_back(r.event.Level);
    EXPECT_EQ(got, c.passed) << "level " << c.level;
  }
}

TEST_F(LoggerTest, EventCarriesCategoryValuesAndTimeOfCall) {
  Logger logger("cat", 5, {makeRecorder({})});
  // Two clock readings around the call bound the time stamp, which shows that it is taken during
  // the call.
  auto before = std::chrono::system_clock::now();
  logger.Info("request:", "/x", 3);
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(received.size(), 1u);
  const LogEvent& e = received[0].event;
  EXPECT_EQ(e.Category, "cat");
  EXPECT_EQ(e.Level, 3);
  EXPECT_GE(e.Ts, before);
  EXPECT_LE(e.Ts, after);
  ASSERT_EQ(e.Data->size(), 3u);
  EXPECT_EQ(sprint(*e.Data), "request: /x 3");
}

// Compares whole bytes, since the order matters: the colour code stands before the bracket and the
// reset code after the line feed, not before it.
TEST_F(LoggerTest, ConsoleBytesOfAnInfoLine) {
  Logger logger("server", 3, {consoleAppender()});
  auto ts = std::chrono::system_clock::now();
  logger.Info("request:", "/hello");
  std::string line = console();
  // The second may have turned between the call and our clock reading.
  std::string t0 = formatTime(ts), t1 = formatTime(std::chrono::system_clock::now());
  std::string want0 = "\x1b[1;32m[" + t0 + "] server : INFO - request: /hello\n\x1b[0m";
  std::string want1 = "\x1b[1;32m[" + t1 + "] server : INFO - request: /hello\n\x1b[0m";
  EXPECT_TRUE(line == want0 || line == want1) << line;
}

TEST_F(LoggerTest, ConsoleColoursByLevelAndSkipsOthers) {
  const std::pair<int, std::string> cases[] = {
      {1, "\x1b[1;31m"}, {2, "\x1b[1;33m"}, {3, "\x1b[1;32m"}, {4, "\x1b[1;34m"}, {5, "\x1b[1;35m"}};
  for (const auto& [level, colour] : cases) {
    LogEvent e{"c", std::chrono::system_clock::now(), level,
               std::make_shared<const std::vector<Value>>(std::vector<Value>{"100%% sure"})};
    EXPECT_EQ(colouredLine(e), colour + format(e) + "\x1b[0m");
  }
  ConsoleAppender console;
  // The nearest numbers on either side of the levels 1 to 5. The events go straight to the
  // appender, past the level check of a Logger.
  for (int level : {0, 6}) {
    console.Append({"c", std::chrono::system_clock::now(), level,
                    std::make_shared<const std::vector<Value>>(std::vector<Value>{"x"})});
  }
  // this-> is needed because the local appender named console hides the fixture's method.
  EXPECT_EQ(this->console(), "");
}

// No values still means a line: the message is empty, and the blank after the dash stays.
TEST_F(LoggerTest, CallWithoutValuesWritesAnEmptyMessage) {
  GetLogger("server")->Error();
  std::string out = console();
  EXPECT_NE(out.find("] server : ERROR - \n"), std::string::npos) << out;
}

TEST_F(LoggerTest, UnconfiguredServerLogsErrorsToConsole) {
  auto server = GetLogger("server");
  EXPECT_EQ(server->category(), "server");
  EXPECT_EQ(server->level(), 1);
  ASSERT_EQ(server->appenders().size(), 1u);
  // Compares pointers: the fallback is the one shared console appender, not another like it.
  EXPECT_EQ(server->appenders()[0], consoleAppender());
  server->Info("quiet");
  EXPECT_EQ(console(), "");
  server->Error("loud");
  std::string out = console();
  // rfind from position 0 can match only at the very start, so this says that the output begins
  // with the colour code for errors.
  EXPECT_EQ(out.rfind("\x1b[1;31m[", 0), 0u) << out;
  EXPECT_NE(out.find("] server : ERROR - loud\n\x1b[0m"), std::string::npos) << out;
}

// Level and appenders come from the configured "default", with the same appender objects and not
// new ones, while the category stays the one asked for, also in the event.
TEST_F(LoggerTest, UnconfiguredCategoryCopiesConfiguredDefault) {
  LoggersConfig config;
  config.Appenders["f"] = recorder("f");
  config.Categories["default"] = {"debug", std::vector<std::string>{"f"}};
  Configure(config);
  auto def = GetLogger("default");
  auto server = GetLogger("server");
  EXPECT_EQ(server->category(), "server");
  EXPECT_EQ(server->level(), 4);
  EXPECT_EQ(server->appenders(), def->appenders());
  server->Debug("d");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].appender, "f");
  EXPECT_EQ(received[0].event.Category, "server");
}

// The built-in default has an empty category, so its lines show two blanks before the colon.
TEST_F(LoggerTest, DefaultWithoutConfigurationIsTheBuiltIn) {
  auto def = GetLogger("default");
  EXPECT_EQ(def, defaultLogger());
  EXPECT_EQ(GetLogger("default"), def);
  EXPECT_EQ(def->category(), "");
  EXPECT_EQ(def->level(), 1);
  def->Error("x");
  std::string out = console();
  EXPECT_NE(out.find("]  : ERROR - x\n"), std::string::npos) << out;
}

// "api" is fetched before Configure names it, so it stays at level 1 on the console although the
// configuration says trace. Settings reach only the loggers fetched afterwards.
TEST_F(LoggerTest, LoggersAreCachedAndKeepTheirFirstSettings) {
  auto early = GetLogger("api");
  EXPECT_EQ(GetLogger("api"), early);
  LoggersConfig config;
  config.Appenders["r"] = recorder("r");
  config.Categories["api"] = {"trace", std::vector<std::string>{"r"}};
  config.Categories["default"] = {"trace", std::vector<std::string>{"r"}};
  Configure(config);
  auto later = GetLogger("api");
  EXPECT_EQ(later, early);
  EXPECT_EQ(later->level(), 1);
  EXPECT_EQ(later->appenders()[0], consoleAppender());
}

TEST_F(LoggerTest, LevelNamesIgnoreCaseAndUnknownIsOff) {
  const std::pair<std::string, int> cases[] = {{"INFO", 3},  {"Info", 3},    {"info", 3},
                                               {"TrAcE", 5}, {"verbose", 0}, {"", 0}};
  LoggersConfig config;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each row gets a category of its own, c0, c1 and so on. With a shared name the cached logger
    // of the first row would answer for all of them.
    config.Categories["c" + std::to_string(i)] = {cases[i].first, std::nullopt};
  }
  Configure(config);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(GetLogger("c" + std::to_string(i))->level(), cases[i].second) << cases[i].first;
  }
}

// Appenders run in the order the category lists them, here "b" before "a", which a sorted map
// would turn round. A name that cannot be resolved is replaced by the shared console and not
// dropped.
TEST_F(LoggerTest, AppenderListsAndConsoleFallbacks) {
  LoggersConfig config;
  config.Appenders["a"] = recorder("a");
  config.Appenders["b"] = recorder("b");
  config.Appenders["odd"] = {"no-such-type", std::nullopt};
  config.Appenders["untyped"] = {};
  config.Categories["two"] = {"info", std::vector<std::string>{"b", "a"}};
  config.Categories["empty"] = {"info", std::vector<std::string>{}};
  config.Categories["absent"] = {"info", std::nullopt};
  config.Categories["odd"] = {"info", std::vector<std::string>{"odd", "untyped"}};
  config.Categories["undefined"] = {"info", std::vector<std::string>{"nowhere"}};
  Configure(config);

  GetLogger("two")->Info("x");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].appender, "b");
  EXPECT_EQ(received[1].appender, "a");
  // Equal pointers: both appenders were handed one list of values, and the clock was read once for
  // both.
  EXPECT_EQ(received[0].event.Data, received[1].event.Data);
  EXPECT_EQ(received[0].event.Ts, received[1].event.Ts);

  // The replacement is made per listed name. "odd" lists two unusable appenders and ends up with
  // the console twice; an empty or absent list gives it once.
  const std::pair<std::string, std::size_t> consoleOnly[] = {{"empty", 1}, {"absent", 1}, {"odd", 2}, {"undefined", 1}};
  for (const auto& [name, n] : consoleOnly) {
    auto logger = GetLogger(name);
    ASSERT_EQ(logger->appenders().size(), n) << name;
    for (const auto& a : logger->appenders()) EXPECT_EQ(a, consoleAppender()) << name;
  }
  GetLogger("undefined")->Info("still fine");
  EXPECT_NE(console().find("] undefined : INFO - still fine\n"), std::string::npos);
}

// A configured console is an object of its own, named after its key in the configuration, so it
// can carry its own style. It is not the shared fallback.
TEST_F(LoggerTest, ConsoleTypeMakesSeparateNamedAppender) {
  LoggersConfig config;
  config.Appenders["out"] = {"console", std::nullopt};
  config.Categories["c"] = {"info", std::vector<std::string>{"out"}};
  Configure(config);
  auto logger = GetLogger("c");
  ASSERT_EQ(logger->appenders().size(), 1u);
  EXPECT_NE(logger->appenders()[0], consoleAppender());
  EXPECT_EQ(logger->appenders()[0]->GetName(), "out");
  logger->Warn("w");
  EXPECT_NE(console().find("\x1b[1;33m["), std::string::npos);
}

}  // namespace
}  // namespace skrivel

namespace skrivel {
namespace {

// Eight threads log 30 times through two console appenders, which makes 480 lines of some 20000
// bytes for a reader that cannot keep up. Writes therefore get cut short, and a line that was not
// carried on to its end before the next one began would show as torn.
TEST_F(LoggerTest, LongConsoleLinesFromManyThreadsReachASlowReaderWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string out;
  std::thread reader([&] {  // small reads with pauses: the pipe is full most of the time
    char buf[4096];
    // Ends when read gives 0, which happens once the last write end of the pipe is closed.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  setConsoleFdForTesting(fds[1]);

  constexpr int kThreads = 8, kLines = 30;
  constexpr std::size_t kLength = 20000;  // far past what one pipe write keeps whole
  // Two different appenders on one descriptor: their lines must not mix with each other either, so
  // a lock held per appender would not be enough.
  Logger logger("c", 3, {consoleAppender(), makeConsoleAppender({})});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Info("t" + std::to_string(t), i, std::string(kLength, char('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  // Has to finish before the console is pointed elsewhere, or lines still waiting would miss the
  // pipe.
  EXPECT_TRUE(FlushAll(std::chrono::seconds(60)));
  // Moves the console to standard output before the pipe's write end is closed, so that nothing is
  // written to a closed descriptor.
  setConsoleFdForTesting(1);
  ::close(fds[1]);
  // Only after this join may `out` be read here: until then the reader thread appends to it.
  reader.join();
  ::close(fds[0]);

  // Each call gives two lines (two console appenders), each whole, each
  // thread's in order.
  int next[kThreads] = {};
  std::size_t at = 0;
  // Checks the text at the current position and steps past it, match or not; the caller's ASSERT
  // stops at a mismatch.
  auto expect = [&](std::string_view want) {
    const bool ok = out.compare(at, want.size(), want) == 0;
    at += want.size();
    return ok;
  };
  while (at < out.size()) {
    const std::size_t start = at;
    ASSERT_TRUE(expect("\x1b[1;32m[")) << "torn output at byte " << start << ": " << out.substr(start, 80);
    at += 19;  // the time
    ASSERT_TRUE(expect("] c : INFO - t")) << "torn output at byte " << start << ": " << out.substr(start, 80);
    // The thread number is read as a single digit, so kThreads must not go above 10.
    const int t = out[at++] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << out.substr(start, 80);
    std::size_t used = 0;
    // Skips the blank and reads the call's number; `used` is its count of digits. For " 12 " that
    // is 2, and the position moves on by 3. The cut to 8 characters saves copying the rest of the
    // output.
    const int i = std::stoi(out.substr(at + 1, 8), &used);
    ASSERT_EQ(i, next[t] / 2) << "thread " << t;
    at += 1 + used;
    // Each thread fills its lines with its own letter, so a piece of another thread's line cannot
    // pass unnoticed.
    ASSERT_TRUE(expect(" " + std::string(kLength, char('a' + t)) + "\n\x1b[0m"))
        << "torn line at byte " << start << ": " << out.substr(start, 80);
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], 2 * kLines) << "thread " << t;
}

}  // namespace
}  // namespace skrivel

namespace skrivel {
namespace {

// A pseudo-terminal: what the console writes to it is read back from its
// master side.
struct Terminal {
  // -1 stands for not opened. The constructor may stop half way; the destructor then closes just
  // what was opened, and the test checks slave before it goes on.
  int master = -1, slave = -1;
  Terminal() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave can be opened only after grantpt and unlockpt.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);  // no "\n" to "\r\n"
      ::tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // Blocks until at least `want` bytes have come and may return more. While the slave is open
  // there is no end of input, so asking for more than was written would wait forever.
  std::string read(std::size_t want) const {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// With neither setting given the console colours even a plain file. "auto" colours a terminal
// only, "never" and "always" hold for both, and JSON overrides even "always".
TEST_F(LoggerTest, ConsoleFormatAndColourFollowTheConfigurationAndTheTerminal) {
  const std::string green = "\x1b[1;32m";
  const struct {
    std::string format, color;  // of the "log" object; the appender sets none
    bool terminal;
    bool json, coloured;
  } cases[] = {
      {"", "", false, false, true},  // as ever: the console colours, terminal or not
      {"text", "auto", false, false, false}, {"text", "auto", true, false, true},   {"", "never", true, false, false},
      {"", "always", false, false, true},    {"json", "always", true, true, false},  // JSON lines are never coloured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + "/" + c.color + (c.terminal ? " terminal" : " file"));
    // Starts each row afresh; otherwise the "server" logger cached by the first row would be used
    // again with its old style.
    ResetForTesting();
    Terminal tty;
    ASSERT_GE(tty.slave, 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    setConsoleFdForTesting(c.terminal ? tty.slave : fileno(file));
    LoggersConfig config;
    config.Format = c.format;
    config.Color = c.color;
    config.Appenders["out"] = {"console", std::nullopt};
    config.Categories["server"] = {"info", std::vector<std::string>{"out"}};
    Configure(config);
    GetLogger("server")->Info("request:", "/hello");
    ASSERT_TRUE(FlushAll());
    std::string line;
    if (c.terminal) {
      // Lower bounds, both shorter than the line expected: the text line has 54 characters even
      // without colour.
      line = tty.read(c.json ? 60 : 40);
      // Keeps the line up to its line feed and, when coloured, the four bytes of the reset code
      // behind it.
      line = line.substr(0, line.find('\n') + 1 + (c.coloured ? 4 : 0));
    } else {
      char buf[4096];
      ssize_t n = ::pread(fileno(file), buf, sizeof buf, 0);
      // A failed pread gives -1, which would turn into a huge length; it becomes an empty line
      // here and fails the checks below.
      line.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    // The console goes back to the capture file before this row's file is closed and the terminal
    // is destroyed at the end of the loop body.
    setConsoleFdForTesting(fileno(capture_));
    std::fclose(file);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
    if (c.coloured) {
      EXPECT_EQ(line.substr(0, green.size()), green);
    }
    if (c.json) {
      EXPECT_EQ(line.substr(0, 9), "{\"time\":\"") << line;
      EXPECT_NE(line.find("\"message\":\"request: /hello\"}\n"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("] server : INFO - request: /hello\n"), std::string::npos) << line;
    }
  }
}

// The "log" object asks for coloured JSON. The file appender sets its own text and "never" and
// must keep them; the console appender sets nothing and takes JSON from the object.
TEST_F(LoggerTest, AnAppendersOwnStyleWinsOverTheLogObjects) {
  // The process number keeps runs at the same time apart, and the removal below clears what an
  // earlier run may have left under that name.
  const std::string path = ::testing::TempDir() + "/style_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  LoggersConfig config;
  config.Format = "json";
  config.Color = "always";
  LogAppenderConfig file{"file", std::map<std::string, boost::json::value>{{"file", boost::json::value(path)}}};
  file.Format = "text";
  file.Color = "never";
  config.Appenders["f"] = file;
  config.Appenders["c"] = {"console", std::nullopt};
  config.Categories["access"] = {"info", std::vector<std::string>{"f", "c"}};
  Configure(config);
  // The same event reaches both appenders. The text line shows the message alone, while the JSON
  // line adds the fields behind it, with the status as a number.
  GetLogger("access")->logFields(3, {"access:", "remote=1.2.3.4:5"}, {{"remote", "1.2.3.4:5"}, {"status", 101}});
  // Closes the appenders first, so that the file's line has been written out before it is read
  // back.
  CloseAll();
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::remove(path.c_str());
  std::string text(buf, n);
  EXPECT_NE(text.find("] access : INFO - access: remote=1.2.3.4:5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::string json = console();
  EXPECT_NE(json.find("\"category\":\"access\",\"message\":\"access: remote=1.2.3.4:5\",\"remote\":\"1.2.3.4:5\","
                      "\"status\":101}\n"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace skrivel

namespace skrivel {
namespace {

// The console that serves categories without appenders, names that are not
// defined and the built-in default takes the "log" object's style too: the
// package's "color":"auto" leaves no escape code anywhere in the journal.
TEST_F(LoggerTest, TheFallbackConsoleFollowsTheLogObjectsStyle) {
  LoggersConfig config;
  config.Color = "never";
  config.Appenders["odd"] = {"no such type", std::nullopt};
  config.Categories["bare"] = {"info", std::nullopt};
  // One name is not defined at all and the other has an unknown type, so both ways to the fallback
  // are covered. The line appears twice, once per name; the check below asks for at least one.
  config.Categories["undefined"] = {"info", std::vector<std::string>{"nowhere", "odd"}};
  Configure(config);
  GetLogger("bare")->Info("a");
  GetLogger("undefined")->Info("b");
  GetLogger("unconfigured")->Error("c");  // copies the built-in default
  GetLogger("default")->Error("d");
  std::string out = console();
  // Searches the whole capture, so one escape code from any of the four loggers is enough to fail.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  for (const char* want :
       {"] bare : INFO - a\n", "] undefined : INFO - b\n", "] unconfigured : ERROR - c\n", "]  : ERROR - d\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << out;
  }
}

}  // namespace
}  // namespace skrivel

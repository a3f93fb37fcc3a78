/*
 * Tests the file appender on real files in a temporary directory, either directly through start,
 * Append and Close or through Configure, GetLogger and CloseAll. Append only queues an event; a
 * writer puts the lines into the file later, so the tests close before they compare the content.
 * Several tests hold that writer back to see what happens to queued lines. Lines begin with a
 * 21-character time stamp such as [2024-03-05 07:08:09], which substr(21) cuts off where the time
 * is not known.
 */
#include "skrivel/file.hpp"

#include "skrivel/format.hpp"
#include "skrivel/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace skrivel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line feed at the end adds no empty element: "a\nb\n" gives two lines. A last piece without a
// line feed still counts as a line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The mask removes the file type and keeps the permission bits with setuid, setgid and sticky.
unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
  return st.st_mode & 07777;
}

// Builds an event without a logger, so a test can choose its time and skip the level check.
LogEvent event(std::string category, int level, std::vector<Value> data,
               std::chrono::system_clock::time_point ts = std::chrono::system_clock::now()) {
  return {std::move(category), ts, level, std::make_shared<const std::vector<Value>>(std::move(data))};
}

// A fixed moment in local time. tm_year counts from 1900 and tm_mon from 0, so 2 is March; -1
// leaves daylight saving to mktime. As the log line shows local time too, the expected text is the
// same in any time zone.
std::chrono::system_clock::time_point march5() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

LogAppenderConfig fileConfig(const fs::path& p) {
  return {"file", std::map<std::string, boost::json::value>{{"file", boost::json::value(p.string())}}};
}

// A fresh library and an empty temporary directory per test.
class FileAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/skrivel-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The library lets go of its appenders before their directory is removed. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    ResetForTesting();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FileAppenderTest, CreatesMissingDirectoriesAndAppendsLines) {
  // With the mask at 0 the modes checked below are exactly those the library asks for. Under a
  // usual mask of 022 a request for 0777 would show up as 0755 as well and pass unnoticed.
  const mode_t oldMask = ::umask(0);
  const fs::path path = dir_ / "a" / "b" / "c" / "ferry.log";
  LoggersConfig config;
  config.Appenders["f"] = fileConfig(path);
  config.Categories["server"] = {"info", std::vector<std::string>{"f"}};
  Configure(config);
  ::umask(oldMask);

  auto logger = GetLogger("server");
  logger->Info("request:", "/hello");
  logger->Debug("dropped");
  logger->Error("took %dms", 12);
  CloseAll();

  EXPECT_EQ(mode(dir_ / "a"), 0755u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(mode(dir_ / "a" / "b" / "c"), 0755u);
  EXPECT_EQ(mode(path), 0644u);
  auto got = lines(readFile(path));
  // The category is at info, so the debug line is missing and two lines remain.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(21), " server : INFO - request: /hello");
  EXPECT_EQ(got[1].substr(21), " server : ERROR - took 12ms");
}

TEST_F(FileAppenderTest, WritesThePlainLineWithTheTimeOfTheCall) {
  FileAppender f((dir_ / "plain.log").string());
  f.start();
  f.holdWriterForTesting(true);  // the line is formatted well after the event was made
  // The stamp has to be the event's own time, 2024, and not the moment at which the released
  // writer formats it.
  f.Append(event("server", 3, {"request:", "/hello"}, march5()));
  f.holdWriterForTesting(false);
  f.Close();
  EXPECT_EQ(readFile(dir_ / "plain.log"), "[2024-03-05 07:08:09] server : INFO - request: /hello\n");
}

TEST_F(FileAppenderTest, KeepsExistingContent) {
  const fs::path path = dir_ / "old.log";
  std::ofstream(path) << "earlier line\n";
  FileAppender f(path.string());
  f.start();
  f.Append(event("c", 2, {"new"}, march5()));
  f.Close();
  EXPECT_EQ(readFile(path), "earlier line\n[2024-03-05 07:08:09] c : WARN - new\n");
}

TEST_F(FileAppenderTest, DefaultLogWhenFileOptionMissingOrNotText) {
  // The fallback default.log is a relative path, so each case runs in a directory of its own. The
  // working directory belongs to the whole process and is set back before the result is checked.
  const fs::path oldCwd = fs::current_path();
  const LogAppenderConfig cases[] = {
      {"file", std::nullopt},
      {"file", std::map<std::string, boost::json::value>{}},
      {"file", std::map<std::string, boost::json::value>{{"file", boost::json::value(42)}}},
      {"file", std::map<std::string, boost::json::value>{{"file", boost::json::value(nullptr)}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path sub = dir_ / std::to_string(i);
    fs::create_directory(sub);
    fs::current_path(sub);
    auto a = makeFileAppender(cases[i]);
    a->Append(event("c", 1, {"x"}));
    a->Close();
    fs::current_path(oldCwd);
    EXPECT_EQ(lines(readFile(sub / "default.log")).size(), 1u) << "case " << i;
  }
}

TEST_F(FileAppenderTest, UnnamedAppenderLeavesEmptyFile) {
  LoggersConfig config;
  config.Appenders["spare"] = fileConfig(dir_ / "spare.log");
  Configure(config);
  // No category names this appender and nothing is logged, so the file has to come from Configure
  // itself.
  EXPECT_TRUE(fs::exists(dir_ / "spare.log"));
  EXPECT_EQ(fs::file_size(dir_ / "spare.log"), 0u);
}

TEST_F(FileAppenderTest, UnopenablePathWarnsOnceAndDropsLines) {
  std::ofstream(dir_ / "plain") << "not a directory";
  fs::create_directory(dir_ / "isdir");
  // The first path treats a regular file as a directory, the second is itself a directory. The
  // expected errno differs, and its text must appear in the warning.
  const std::pair<fs::path, int> cases[] = {{dir_ / "plain" / "x.log", ENOTDIR}, {dir_ / "isdir", EISDIR}};
  for (const auto& [path, err] : cases) {
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    // Descriptor 2 itself is redirected, so the warning is caught however it is written. The
    // duplicate is the only way back to the real standard error.
    const int savedErr = ::dup(2);
    ::dup2(fileno(captured), 2);
    LoggersConfig config;
    config.Appenders["f"] = fileConfig(path);
    // Using the path as the category name gives each case a logger of its own.
    config.Categories[path.string()] = {"trace", std::vector<std::string>{"f"}};
    Configure(config);
    auto logger = GetLogger(path.string());
    for (int i = 0; i < 25; ++i) logger->Info("line", i);  // more than the queue holds
    // Closed while standard error is still redirected, so that a warning issued late is captured
    // too.
    CloseAll();
    ::dup2(savedErr, 2);
    ::close(savedErr);

    std::string warning(4096, '\0');
    // pread starts at offset 0 whatever the file position is; a plain read would begin where the
    // warning ended, since duplicated descriptors share their position. A failed read, -1, becomes
    // length 0.
    warning.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fileno(captured), warning.data(), warning.size(), 0))));
    std::fclose(captured);
    EXPECT_EQ(lines(warning).size(), 1u) << warning;
    EXPECT_NE(warning.find(path.string()), std::string::npos) << warning;
    EXPECT_NE(warning.find(std::strerror(err)), std::string::npos) << warning;
  }
  // The file that stood in the way must be left as it was.
  EXPECT_EQ(readFile(dir_ / "plain"), "not a directory");
}

// Standard error captured in a temporary file while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(fileno(file_), 2); }
  // Puts standard error back even when a failed assertion leaves the test early.
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  // May be called more than once: saved_ turns to -1 after the first time, so the destructor does
  // nothing further when the test has already restored.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Still works after restore(), because the temporary file stays open until the destructor. Reads
  // at most 65536 bytes.
  std::string text() const {
    std::string out(65536, '\0');
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fileno(file_), out.data(), out.size(), 0))));
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST_F(FileAppenderTest, BacklogPastItsBoundDropsCountsAndSaysSoOnce) {
  const fs::path path = dir_ / "bounded.log";
  CapturedStderr err;
  // The second argument bounds the backlog. A thousand events with 100 characters of filler each
  // are far more than it takes.
  FileAppender f(path.string(), 8192);
  f.start();
  f.holdWriterForTesting(true);  // the file takes nothing for now

  constexpr int kEvents = 1000;
  // Appending on another thread with a time limit turns an Append that blocks into a test failure
  // instead of a hang.
  auto all = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) f.Append(event("c", 3, {"n", i, std::string(100, 'x')}));
  });
  const bool returned = all.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::uint64_t dropped = f.writer().droppedForTesting();
  // Has to come before the assertion. A failed ASSERT returns from the test, and the destructor of
  // a std::async future waits for its task, which could then be stuck behind the held writer.
  f.holdWriterForTesting(false);
  ASSERT_TRUE(returned) << "Append waited for the writer";
  f.Close();
  err.restore();

  auto got = lines(readFile(path));
  ASSERT_GT(got.size(), 1u);
  // Each event is either written or counted as dropped, so the two add up to 1000.
  EXPECT_EQ(got.size() + dropped, static_cast<std::size_t>(kEvents));
  for (std::size_t i = 0; i < got.size(); ++i) {  // the first ones, whole and in order
    EXPECT_EQ(got[i].substr(21), " c : INFO - n " + std::to_string(i) + " " + std::string(100, 'x'));
  }
  EXPECT_EQ(err.text(), "skrivel: " + std::to_string(dropped) + " log lines to log file \"" + path.string() +
                            "\" dropped: the backlog was full while the output did not keep up\n");
}

TEST_F(FileAppenderTest, AFifoNobodyReadsHoldsUpNoCallerAndGetsEveryLineOnceRead) {
  const fs::path path = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // The read end is opened first because opening a FIFO for writing needs a reader. O_NONBLOCK
  // lets this open return although there is no writer yet.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // open, never read for now
  ASSERT_GE(reader, 0) << std::strerror(errno);
  FileAppender f(path.string());
  f.start();

  // Far more than the FIFO holds.
  constexpr int kEvents = 2000;
  // 2000 lines of more than 1000 characters make over 2 MB, so the writer is bound to stall on the
  // full FIFO.
  const std::string filler(1000, 'y');
  auto all = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) f.Append(event("c", 3, {"n", i, filler}));
  });
  const bool returned = all.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

  std::string text;
  // Clears O_NONBLOCK first, so that read waits for more data instead of failing when the FIFO is
  // empty for a moment. It returns 0 once the writer has closed its end, and that ends the loop.
  auto drain = [&] {
    ::fcntl(reader, F_SETFL, 0);
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  };
  if (!returned) {
    // Reading on a second thread frees the blocked Append, so the test can fail in an orderly way
    // instead of hanging in the destructor of the future.
    std::thread unblock(drain);
    all.wait();
    f.Close();
    unblock.join();
    ::close(reader);
    FAIL() << "Append waited for a FIFO nobody reads";
  }
  // The orderly stop gives up on a stalled output instead of hanging...
  EXPECT_FALSE(f.writer().close(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  // ...and the writer still delivers the backlog once the FIFO is read.
  drain();  // to the end: the writer closes the FIFO after its last line
  ::close(reader);
  auto got = lines(text);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i].substr(21), " c : INFO - n " + std::to_string(i) + " " + filler);
}

TEST_F(FileAppenderTest, CloseWritesOutWhatIsQueuedThenDrops) {
  const fs::path path = dir_ / "close.log";
  FileAppender f(path.string());
  f.start();
  f.holdWriterForTesting(true);
  for (int i = 0; i < 10; ++i) f.Append(event("c", 1, {"q", i}));
  // The writer is still held at this point, and Close has to get all ten lines out regardless.
  f.Close();
  EXPECT_EQ(lines(readFile(path)).size(), 10u);
  f.Append(event("c", 1, {"after close"}));  // returns at once, dropped
  // A second Close must do no harm, and the count stays at ten.
  f.Close();
  EXPECT_EQ(lines(readFile(path)).size(), 10u);
}

TEST_F(FileAppenderTest, TwoCategoriesShareOneFileWithWholeLines) {
  const fs::path path = dir_ / "shared.log";
  LoggersConfig config;
  config.Appenders["f"] = fileConfig(path);
  config.Categories["alpha"] = {"info", std::vector<std::string>{"f"}};
  config.Categories["beta"] = {"info", std::vector<std::string>{"f"}};
  Configure(config);
  // Both categories must hold the very same appender object. With one queue for the file, lines
  // from the two threads cannot cut into each other.
  EXPECT_EQ(GetLogger("alpha")->appenders()[0], GetLogger("beta")->appenders()[0]);
  EXPECT_EQ(GetLogger("alpha")->appenders()[0]->GetName(), "f");

  constexpr int kLines = 200;
  auto writeMany = [](std::string category) {
    auto logger = GetLogger(category);
    for (int i = 0; i < kLines; ++i) logger->Info("seq", i, std::string(100, 'x'));
  };
  std::thread a(writeMany, "alpha"), b(writeMany, "beta");
  a.join();
  b.join();
  CloseAll();

  // The next number expected from each category. The two threads may mix in any order, but each
  // one's own lines must run 0, 1, 2 and so on.
  int next[2] = {0, 0};
  const std::string tail = " " + std::string(100, 'x');
  for (const auto& l : lines(readFile(path))) {
    ASSERT_GE(l.size(), 21u);
    const std::string rest = l.substr(21);
    // Whatever does not start as an alpha line is taken for beta and then compared in full, so a
    // torn line fails there.
    const int who = rest.rfind(" alpha : INFO - seq ", 0) == 0 ? 0 : 1;
    const std::string prefix = who == 0 ? " alpha : INFO - seq " : " beta : INFO - seq ";
    ASSERT_EQ(rest, prefix + std::to_string(next[who]) + tail);
    ++next[who];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST_F(FileAppenderTest, ReopenAllRecreatesAMovedFileAndLosesNoLine) {
  const fs::path path = dir_ / "logs" / "ferry.log";
  LoggersConfig config;
  config.Appenders["f"] = fileConfig(path);
  config.Categories["server"] = {"info", std::vector<std::string>{"f"}};
  Configure(config);
  auto logger = GetLogger("server");

  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger->Info("seq", t, i);
    });
  }
  // Rotate while the threads log: move the file away, then reopen.
  while (!fs::exists(path) || fs::file_size(path) == 0) std::this_thread::yield();
  // A rename leaves the open file open, so lines keep going into ferry.log.1 until ReopenAll makes
  // the appender open the original path again.
  fs::rename(path, dir_ / "logs" / "ferry.log.1");
  ReopenAll();
  for (auto& t : threads) t.join();
  // Logged once the threads are done, so the new file has a line even if they had finished before
  // the rotation.
  logger->Info("after the rotation");
  CloseAll();

  const auto before = lines(readFile(dir_ / "logs" / "ferry.log.1"));
  const auto after = lines(readFile(path));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().substr(21), " server : INFO - after the rotation");
  // Every line once, each thread's in order, the moved file first.
  int next[kThreads] = {};
  for (const auto* part : {&before, &after}) {
    for (const auto& l : *part) {
      int t = -1, i = -1;
      // The closing line has no numbers, does not match and is skipped.
      if (std::sscanf(l.c_str() + 21, " server : INFO - seq %d %d", &t, &i) != 2) continue;
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      // A lost line makes i too large and a repeated one makes it too small. Lines lost at the
      // very end show up only in the totals below.
      ASSERT_EQ(i, next[t]) << l;
      ++next[t];
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

// The cleaning is done on the text: in "./a//b/../c/x.log" the leading dot and the double slash go
// and b/.. cancels out, leaving a/c. A bare file name gives "." and a leading ".." stays.
TEST(DirOf, CleanedDirectoryPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.log", "."}, {"a/b/x.log", "a/b"}, {"/x.log", "/"}, {"./a//b/../c/x.log", "a/c"}, {"../x.log", ".."}};
  for (const auto& [path, want] : cases) EXPECT_EQ(dirOf(path), want) << path;
}

}  // namespace
}  // namespace skrivel

#include "skrivel/file.hpp"

#include "skrivel/console.hpp"
#include "skrivel/format.hpp"
#include "util/path.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skrivel {

namespace {

// mkdir -p with 0755 (before the umask); failures are left to the open.
void makeDirs(const std::string& dir) {
  std::size_t pos = 0;
  while (true) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
    if (pos == std::string::npos) break;
  }
}

// Opens the file as the appender does: missing directories first, then the
// file for appending. -1, with one warning on standard error, on failure.
int openLogFile(const std::string& path, std::string_view consequence) {
  const std::string dir = dirOf(path);
  struct stat st {};
  // Only a directory that is reported missing is made; any other outcome
  // (present, or not visible to us) is left to the open below.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirs(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    writeAll(2, "skrivel: cannot open log file \"" + path + "\": " + std::strerror(err) + "; " +
                    std::string(consequence) + "\n");
  }
  return fd;
}

}  // namespace

// The file behind one appender. The descriptor is set before the writer
// starts and afterwards changed only by the writer thread.
class FileAppender::Sink : public LineSink {
 public:
  Sink(std::string path, LineStyle style) : path_(std::move(path)), style_(style) {}
  ~Sink() override { finish(); }

  void open() {
    if (fd_ < 0) fd_ = openLogFile(path_, "its lines are dropped");
    terminal_ = fd_ >= 0 && ::isatty(fd_) == 1;
  }
  std::string render(const LogEvent& event, const LineStyle&) override {
    return renderLine(event, style_, style_.colour == ColourMode::automatic && terminal_);
  }
  int fd() override { return fd_; }
  void reopen() override {
    int fresh = openLogFile(path_, fd_ >= 0 ? "its lines still go to the file it had open" : "its lines are dropped");
    if (fresh < 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fresh;
    terminal_ = ::isatty(fresh) == 1;
  }
  void finish() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  std::string describe() override { return "log file \"" + path_ + "\""; }
  bool hasFile() const { return fd_ >= 0; }

 private:
  const std::string path_;
  const LineStyle style_;
  bool terminal_ = false;    // the file is a terminal: "auto" colours it
  std::atomic<int> fd_{-1};  // atomic only for the test hook that reads it
};

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return util::CleanPath(path.substr(0, slash + 1));
}

FileAppender::FileAppender(std::string path, std::uint64_t backlogMax, LineStyle style)
    : filePath(std::move(path)),
      sink_(new Sink(filePath, style)),
      writer_(std::unique_ptr<LineSink>(sink_), backlogMax) {}

FileAppender::~FileAppender() { Close(); }

void FileAppender::start() {
  sink_->open();  // before the writer thread exists, so no one else touches the descriptor
  writer_.start();
}

void FileAppender::Append(const LogEvent& logEvent) { writer_.append(logEvent); }

void FileAppender::Close() { writer_.close(std::chrono::steady_clock::now() + LineWriter::kCloseWait); }

bool FileAppender::hasFileForTesting() const { return sink_->hasFile(); }

std::string FileAppender::GetName() { return name_.empty() ? filePath : name_; }

AppenderPtr makeFileAppender(const LogAppenderConfig& appenderConfig) {
  std::string path = "default.log";
  if (appenderConfig.Options) {
    auto it = appenderConfig.Options->find("file");
    if (it != appenderConfig.Options->end() && it->second.is_string()) {
      path = std::string(it->second.get_string());
    }
  }
  auto appender = std::make_shared<FileAppender>(std::move(path), kDefaultBacklogMax, StyleOf(appenderConfig));
  appender->start();
  return appender;
}

}  // namespace skrivel

#include "skrivel/file.hpp"

#include "skrivel/console.hpp"
#include "skrivel/format.hpp"
#include "util/path.hpp"

#include <cerrno>
#include <cstring>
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

}  // namespace

// --- EventQueue ---

bool EventQueue::put(LogEvent event) {
  std::unique_lock lock(mu_);
  ++waitingPuts_;
  notFull_.wait(lock, [&] { return stopped_ || events_.size() < capacity_; });
  --waitingPuts_;
  if (stopped_) return false;
  events_.push_back(std::move(event));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

std::optional<LogEvent> EventQueue::take() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return stopped_ || (!held_ && !events_.empty()); });
  if (events_.empty()) return std::nullopt;
  LogEvent event = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return event;
}

void EventQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    held_ = false;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

void EventQueue::hold(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  notEmpty_.notify_all();
}

std::size_t EventQueue::waitingPuts() {
  std::lock_guard lock(mu_);
  return waitingPuts_;
}

// --- FileAppender ---

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return util::CleanPath(path.substr(0, slash + 1));
}

FileAppender::FileAppender(std::string path) : filePath(std::move(path)) {}

FileAppender::~FileAppender() { Close(); }

void FileAppender::start() {
  if (writer_.joinable()) return;
  if (file < 0) {
    const std::string dir = dirOf(filePath);
    struct stat st {};
    // Only a directory that is reported missing is made; any other outcome
    // (present, or not visible to us) is left to the open below.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirs(dir);
    file = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) {
      int err = errno;
      writeAll(2, "skrivel: cannot open log file \"" + filePath + "\": " + std::strerror(err) +
                      "; its lines are dropped\n");
    }
  }
  writer_ = std::thread([this, fd = file] { writerLoop(fd); });
}

void FileAppender::writerLoop(int fd) {
  while (auto event = lchan.take()) {
    if (fd < 0) continue;  // no file: the line is lost
    writeAll(fd, format(*event));
  }
  if (fd >= 0) ::close(fd);
}

void FileAppender::Append(const LogEvent& logEvent) { lchan.put(logEvent); }

void FileAppender::Close() {
  // A second caller waits here until the first has joined the writer.
  std::call_once(closeOnce_, [this] {
    stopChan();
    if (writer_.joinable()) {
      writer_.join();  // the writer closes the file on its way out
    } else if (file >= 0) {
      ::close(file);
    }
    file = -1;
  });
}

std::string FileAppender::GetName() { return name_.empty() ? filePath : name_; }

AppenderPtr makeFileAppender(const LogAppenderConfig& appenderConfig) {
  std::string path = "default.log";
  if (appenderConfig.Options) {
    auto it = appenderConfig.Options->find("file");
    if (it != appenderConfig.Options->end() && it->second.is_string()) {
      path = std::string(it->second.get_string());
    }
  }
  auto appender = std::make_shared<FileAppender>(std::move(path));
  appender->start();
  return appender;
}

}  // namespace skrivel

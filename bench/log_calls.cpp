// What one log call costs the calling thread: N threads each make M Info
// calls of a request-sized line through the "server" logger, into a file
// appender on a regular file (the writer keeps up) or on a FIFO that nobody
// reads (the output is stalled), or to the console on /dev/null. Prints one
// JSON object per case: the calls' wall time per call, and how long the
// orderly stop took. Not part of run.sh.
//
//   ferry-bench-log [threads=8] [calls per thread=20000]

#include "skrivel/logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string run(const char* name, const skrivel::LoggersConfig& config, int threads, int calls) {
  skrivel::ResetForTesting();  // a fresh "server" logger for each case
  skrivel::Configure(config);
  auto logger = skrivel::GetLogger("server");
  const std::string path = "/r/" + std::string(120, 'p');
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < calls; ++i) logger->Info("request:", path);
    });
  }
  for (auto& t : pool) t.join();
  auto logged = Clock::now();
  skrivel::CloseAll();
  auto closed = Clock::now();
  const double ns = std::chrono::duration<double, std::nano>(logged - start).count() / (double(threads) * calls);
  const double closeMs = std::chrono::duration<double, std::milli>(closed - logged).count();
  char out[256];
  std::snprintf(out, sizeof out,
                "{\"case\":\"%s\",\"threads\":%d,\"calls\":%d,\"ns_per_call_wall\":%.0f,\"close_ms\":%.0f}\n", name,
                threads, calls, ns, closeMs);
  return out;
}

skrivel::LoggersConfig fileConfig(const std::string& file) {
  skrivel::LoggersConfig c;
  c.Appenders["f"] = {"file", std::map<std::string, boost::json::value>{{"file", boost::json::value(file)}}};
  c.Categories["server"] = {"info", std::vector<std::string>{"f"}};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20000;
  char tmpl[] = "/tmp/ferry-bench-log-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  std::string report = run("file", fileConfig(dir + "/a.log"), threads, calls);

  const std::string fifo = dir + "/log.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
  report += run("stalled_fifo", fileConfig(fifo), threads, calls);

  // The console on /dev/null: standard output swapped for the run.
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  skrivel::LoggersConfig console;
  console.Categories["server"] = {"info", std::nullopt};
  report += run("console_devnull", console, threads, calls);
  ::dup2(saved, 1);
  std::fputs(report.c_str(), stdout);

  ::close(reader);  // lets a writer still stuck on the FIFO finish
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

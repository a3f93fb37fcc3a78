// The server binary with outputs that misbehave: a log file on a FIFO nobody
// reads, a standard output nobody reads, one whose reader has gone, and
// standard descriptors that start out closed.

#include "tests/integration/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using relaytest::Relay;
using testsupport::TempDir;

// Whatever the descriptor holds right now, without waiting.
std::string readAvailable(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Requests whose log lines are many times what a pipe holds, pipelined on
// one connection; true when every one was answered.
bool flood(unsigned short port) {
  constexpr int kRequests = 300;
  const std::string path = "/flood/" + std::string(2000, 'p');
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  batch += "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool closed = false;
  std::string replies = testsupport::rawExchange(port, batch, 10s, &closed);
  return closed && replies.size() > 0 && replies.substr(replies.size() - 5) == "hello";
}

bool helloAnswers(unsigned short port) {
  std::string reply = testsupport::rawExchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.ends_with("hello");
}

enum class Stall { logFileOnFifo, stdoutPipe };

// A running relay while the server's log output takes nothing more.
class StalledLogOutput : public Relay, public ::testing::WithParamInterface<Stall> {
 protected:
  StalledLogOutput() {
    useProcess = true;
    if (GetParam() == Stall::logFileOnFifo) {
      const std::string fifo = fifoDir_.file("log.fifo");
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
      reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // open, never read
      processLog = R"({"appenders":{"f":{"type":"file","options":{"file":")" + fifo +
                   R"("}}},"categories":{"server":{"level":"debug","appenders":["f"]}}})";
    } else {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      reader_ = fds[0];
      writer_ = fds[1];
      processStdio.out = writer_;
      processLog = R"({"categories":{"server":{"level":"debug"}}})";
    }
  }
  ~StalledLogOutput() override {
    if (reader_ >= 0) ::close(reader_);
    if (writer_ >= 0) ::close(writer_);
  }

  TempDir fifoDir_;
  int reader_ = -1;
  int writer_ = -1;
};

TEST_P(StalledLogOutput, RelaysAndAnswersThenStopsInOrder) {
  ASSERT_GE(reader_, 0);
  if (writer_ >= 0) {
    ::close(writer_);  // the child has its own
    writer_ = -1;
  }
  auto relay = pipe();
  ASSERT_TRUE(relay.a && relay.c);

  EXPECT_TRUE(flood(port_)) << "requests went unanswered while the log output was full";
  EXPECT_TRUE(helloAnswers(port_));
  for (const char* message : {"one", "two"}) {  // the relay still moves data, both ways
    ASSERT_FALSE(relay.a->sendFrame(relaytest::op::text, message));
    auto got = relay.c->readFrame();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text(), message);
    ASSERT_FALSE(relay.c->sendFrame(relaytest::op::binary, message));
    got = relay.a->readFrame();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text(), message);
  }

  ::kill(process_->pid(), SIGTERM);
  EXPECT_EQ(process_->wait(5s), 0) << process_->err();
  // It wrote what the output would take, from the first line on.
  const std::string written = readAvailable(reader_);
  EXPECT_NE(written.find("server : INFO - create server\n"), std::string::npos) << written.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Process, StalledLogOutput, ::testing::Values(Stall::logFileOnFifo, Stall::stdoutPipe),
                         [](const auto& info) {
                           return info.param == Stall::logFileOnFifo ? "LogFileOnAFifoNobodyReads"
                                                                     : "StandardOutputNobodyReads";
                         });

std::string conf(unsigned short port, const std::string& log) {
  return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"salt\":\"s\",\"log\":" + log + "}";
}

TEST(Process, StandardOutputWhoseReaderHasGoneKeepsTheServerUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testsupport::ChildStdio stdio;
  stdio.out = fds[1];
  testsupport::LocalServer p(
      [](unsigned short port) { return conf(port, R"({"categories":{"server":{"level":"debug"}}})"); }, 0, stdio);
  ::close(fds[1]);
  ::close(fds[0]);  // the reader goes away: every console line now meets a closed pipe
  ASSERT_TRUE(p.waitReady()) << p.err();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(helloAnswers(p.port));
  EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
}

TEST(Process, ClosedStandardDescriptorsTakeNoFileOpenedLater) {
  const std::vector<int> cases[] = {{1}, {0, 1}, {0, 1, 2}};
  for (const auto& closed : cases) {
    testsupport::ChildStdio stdio;
    stdio.closed = closed;
    testsupport::LocalServer p(
        [](unsigned short port) {
          return conf(port,
                      R"({"appenders":{"c":{"type":"console"},"f":{"type":"file","options":{"file":"server.log"}}},)"
                      R"("categories":{"server":{"level":"info","appenders":["c","f"]}}})");
        },
        0, stdio);
    ASSERT_TRUE(p.waitReady()) << "closed: " << closed.size();
    EXPECT_TRUE(helloAnswers(p.port));
    EXPECT_EQ(p.stop(SIGTERM), 0);
    // The log file holds its own plain lines and no console line.
    const std::string log = testsupport::readFile(p.dir.file("server.log"));
    EXPECT_NE(log.find("server : INFO - request: /hello\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "closed: " << closed.size() << "\n" << log;
  }
}

}  // namespace

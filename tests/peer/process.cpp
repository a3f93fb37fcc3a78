/*
 * Runs programs as child processes and gives the tests ways to wait for them and check their
 * files. Child forks in its constructor, and from then on status_ decides what may be done: while
 * it is -3 the process is unreaped and may be signalled or waited for. Once wait() has reaped it,
 * the stored status is returned and the pid is left alone, since the system may give that number
 * to another process. eventually() is the polling loop under wait(), and so under running().
 */
#include "tests/peer/process.hpp"

#include "tests/support/runner.hpp"
#include "util/hex.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace peertest {

namespace {

int openOr(const std::string& path, int flags) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
}

// An exit with 3 gives 3, and an end by SIGKILL gives -1.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

Child::Child(Invocation invocation) : invocation_(std::move(invocation)) {
  std::vector<char*> argv;
  // The pointers refer to strings in the member, not the parameter, which has been moved from.
  for (auto& a : invocation_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The directory changes before the streams are opened, so relative stream paths start at cwd.
    // out() and err() read from the parent's directory: use absolute paths together with cwd.
    if (!invocation_.cwd.empty() && ::chdir(invocation_.cwd.c_str()) != 0) ::_exit(127);
    // Unsetting comes first, so a name in both lists ends up set.
    for (const auto& name : invocation_.unsetEnv) ::unsetenv(name.c_str());
    for (const auto& [k, v] : invocation_.env) ::setenv(k.c_str(), v.c_str(), 1);
    int in = openOr(invocation_.in, O_RDONLY);
    int out = openOr(invocation_.out, O_WRONLY | O_CREAT | O_TRUNC);
    int err = openOr(invocation_.err, O_WRONLY | O_CREAT | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A process group of its own, so that killing it reaches its children too.
    ::setpgid(0, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // The group is killed first to reach grandchildren, then the pid itself in case the child has
  // not yet made its group. The blocking waitpid leaves no zombie behind.
  if (pid_ > 0 && status_ == -3) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  if (status_ != -3) return status_;
  bool reaped = eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = decode(st);
        return true;
      },
      limit);
  return reaped ? status_ : -2;
}

bool Child::running() { return wait(std::chrono::milliseconds(0)) == -2; }

void Child::signal(int sig) {
  if (status_ == -3) ::kill(pid_, sig);
}

std::string Child::out() const { return testsupport::readFile(invocation_.out); }
std::string Child::err() const { return testsupport::readFile(invocation_.err); }

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so a limit of zero still polls once. running()
    // depends on this.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string firstLine(const std::string& path) {
  std::string all = testsupport::readFile(path);
  auto nl = all.find('\n');
  return nl == std::string::npos ? std::string() : all.substr(0, nl);
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // gcount() covers the short last read. A file that cannot be opened yields the hash of empty
    // input, not an error.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += util::kHexLower[md[i] >> 4];
    out += util::kHexLower[md[i] & 15];
  }
  return out;
}

void writeRandomFile(const std::string& path, std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A block is 65536 words of 8 bytes, 512 KiB, and the last write is cut to what remains: 200000
  // bytes take one partial block.
  std::vector<std::uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& w : block) w = gen();
    std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace peertest

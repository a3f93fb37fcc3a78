#pragma once
// Reading a whole small file (configuration, salts, tokens) with plain
// system calls.

#include <sys/stat.h>

#include <string>

namespace util {

// A failed read of a whole file: the step that failed ("open" or "read")
// and its errno.
struct ReadFailure {
  const char* op = nullptr;
  int error = 0;
  explicit operator bool() const { return error != 0; }
};

// Reads the file at `path` into `out`. A directory or an I/O error is an
// errno, not an exception. `st`, when given, receives the file's status.
ReadFailure ReadWholeFile(const std::string& path, std::string& out, struct stat* st = nullptr);

}  // namespace util

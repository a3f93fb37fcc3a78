#pragma once
// Diagnostics on standard error. Info lines appear only with -v; warnings
// always. Each line is written with one call, so lines from the io thread
// and the stdio threads never mix. Never pass secrets (salt, Authorization).

#include <sstream>
#include <string>

namespace peer {

void SetVerbose(bool on);
bool Verbose();
void WriteLogLine(const std::string& level, const std::string& text);

// Arguments are taken by value: string literals then arrive as pointers,
// which GCC 12 needs when these are called inside coroutines.
template <class... A>
std::string Cat(const A&... a) {
  std::ostringstream s;
  (s << ... << a);
  return s.str();
}

template <class... A>
void Info(A... a) {
  if (Verbose()) WriteLogLine("info", Cat(a...));
}

template <class... A>
void Warn(A... a) {
  WriteLogLine("warning", Cat(a...));
}

}  // namespace peer

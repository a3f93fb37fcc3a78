#pragma once
// Diagnostics on standard error. Info lines appear only with -v; warnings
// always. Each line is written with one call, so lines from the io thread
// and the stdio threads never mix. Never pass secrets (salt, Authorization).

#include <sstream>
#include <string>
#include <utility>

namespace peer {

void SetVerbose(bool on);
bool Verbose();
void WriteLogLine(const std::string& level, const std::string& text);

template <class... A>
std::string Cat(A&&... a) {
  std::ostringstream s;
  (s << ... << std::forward<A>(a));
  return s.str();
}

template <class... A>
void Info(A&&... a) {
  if (Verbose()) WriteLogLine("info", Cat(std::forward<A>(a)...));
}

template <class... A>
void Warn(A&&... a) {
  WriteLogLine("warning", Cat(std::forward<A>(a)...));
}

}  // namespace peer

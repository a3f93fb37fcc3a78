// The text of conf.json, decoded the way the server does at start-up. The
// logging configuration is only decoded: applying it would open files and
// change process-wide state.
//
// Checked: a failure always says why; a success holds only valid UTF-8
// text and limits the server can use as it does (non-negative; the header
// timeout, which becomes a timer's duration, within what the steady clock
// can count); decoding is deterministic and ignores trailing blanks.

#include "fuzz/check.hpp"
#include "server/config.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool sameConfig(const server::ServerConfig& a, const server::ServerConfig& b) {
  auto sameLimits = [](const server::Limits& x, const server::Limits& y) {
    return x.headerTimeoutSeconds == y.headerTimeoutSeconds && x.maxHeaderBytes == y.maxHeaderBytes &&
           x.commandMessageMax == y.commandMessageMax && x.pipeMessageMax == y.pipeMessageMax &&
           x.sendQueueMessages == y.sendQueueMessages;
  };
  if (a.Port != b.Port || a.Host != b.Host || a.Cert != b.Cert || a.Key != b.Key || a.Salt != b.Salt) return false;
  if (!sameLimits(a.limits, b.limits)) return false;
  if (a.Logger.has_value() != b.Logger.has_value()) return false;
  if (!a.Logger) return true;
  const auto& la = *a.Logger;
  const auto& lb = *b.Logger;
  if (la.Appenders.size() != lb.Appenders.size() || la.Categories.size() != lb.Categories.size()) return false;
  for (const auto& [name, app] : la.Appenders) {
    auto it = lb.Appenders.find(name);
    if (it == lb.Appenders.end() || it->second.Type != app.Type || it->second.Options != app.Options) return false;
  }
  for (const auto& [name, cat] : la.Categories) {
    auto it = lb.Categories.find(name);
    if (it == lb.Categories.end() || it->second.Level != cat.Level || it->second.Appenders != cat.Appenders)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = server::DecodeConfig(text);
  const std::string message = config ? std::string() : config.error().detail;
  if (!config) {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(util::IsValidUtf8(message) || message.rfind("json: ", 0) == 0);
    return 0;
  }

  for (const std::string* s : {&config->Port, &config->Host, &config->Cert, &config->Key, &config->Salt})
    FUZZ_CHECK(util::IsValidUtf8(*s));
  const server::Limits& l = config->limits;
  FUZZ_CHECK(l.headerTimeoutSeconds >= 0 && l.maxHeaderBytes >= 0 && l.commandMessageMax >= 0 &&
             l.pipeMessageMax >= 0 && l.sendQueueMessages >= 0);
  // The listener arms a steady_timer with this many seconds; beyond this the
  // conversion to the clock's ticks overflows.
  constexpr auto maxTimerSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count();
  FUZZ_CHECK(l.headerTimeoutSeconds <= maxTimerSeconds);
  if (config->Logger) {
    for (const auto& [name, app] : config->Logger->Appenders) {
      FUZZ_CHECK(util::IsValidUtf8(name) && util::IsValidUtf8(app.Type));
      if (app.Options)
        for (const auto& [key, value] : *app.Options) FUZZ_CHECK(util::IsValidUtf8(key));
    }
    for (const auto& [name, cat] : config->Logger->Categories) {
      FUZZ_CHECK(util::IsValidUtf8(name) && util::IsValidUtf8(cat.Level));
      if (cat.Appenders)
        for (const auto& a : *cat.Appenders) FUZZ_CHECK(util::IsValidUtf8(a));
    }
  }

  const auto second = server::DecodeConfig(std::string(text) + " \r\n\t");
  FUZZ_CHECK(second && sameConfig(*config, *second));
  return 0;
}

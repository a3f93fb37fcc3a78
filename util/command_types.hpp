#pragma once
// Command type codes and their names.

#include <cstdint>
#include <map>
#include <string>

namespace util {

inline constexpr std::int64_t NewSession = 0;
inline constexpr std::int64_t NewConnection = 1;
inline constexpr std::int64_t ConnectInited = 2;
inline constexpr std::int64_t ConnectionReady = 3;
inline constexpr std::int64_t ErrorCmd = 4;

// Code to name: 0 "new_session", 1 "new_connection", 2 "connect_inited",
// 3 "connection_ready", 4 "error". Filled once, read-only afterwards.
extern const std::map<std::int64_t, std::string> CmdTypeMap;

}  // namespace util

#pragma once
// Command messages as the peer sends and reads them: {"type": N, "payload":
// {string: string, ...}}. Pure functions, thread-safe.

#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace peer {

struct Command {
  std::int64_t Type = 0;
  std::map<std::string, std::string> Payload;  // empty when the message carried none
};

// Compact JSON text, no line feed.
std::string EncodeCommand(const Command& cmd);

// Accepts trailing white space (the relay ends each command with a line
// feed); fails on anything that is not a command object. Payload members
// that are not strings are dropped.
boost::system::result<Command> DecodeCommand(std::string_view text);

// The payload member `key`, or empty.
std::string Member(const Command& cmd, const std::string& key);

}  // namespace peer

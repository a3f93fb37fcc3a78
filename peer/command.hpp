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

// A session or pipe id as the relay makes them: 16 characters of A-Z a-z
// 0-9 (in a cluster the first two name the node, from the same alphabet).
// Anything else is never put into a request.
bool ValidId(std::string_view id);

// `text` with control characters, quotes and bytes above 0x7e as \xNN, cut
// to 200 characters: safe to log whatever a peer sent.
std::string Printable(std::string_view text);

// The agent's word on a pipe, sent as one text message before any data
// (data always travels as binary messages): on a SOCKS pipe always, on a
// service pipe only to refuse it. `Reply` is the SOCKS5 reply code.
struct Verdict {
  bool Ok = false;
  std::string Error;
  int Reply = 1;
};
std::string EncodeVerdict(const Verdict& v);
boost::system::result<Verdict> DecodeVerdict(std::string_view text);

}  // namespace peer

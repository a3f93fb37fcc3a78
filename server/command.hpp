#pragma once
// Command messages: the record, its constructors, and the exact encoding and
// decoding on the wire. Plain values and pure functions: safe from any thread.

#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Payload members, kept in ascending byte-wise order of their keys.
using PayloadMap = std::map<std::string, std::string>;

struct Command {
  std::int64_t Type = 0;
  std::optional<PayloadMap> Payload;  // none only when a received message carried none
};

Command NewCommand(std::int64_t t, std::optional<PayloadMap> p);
Command NcmdSession(const std::string& sessionId);           // type 0, {"sessionId": id}
Command NcmdConnectionInited(const std::string& sessionId);  // type 2, {"sessionId": pipe id}
Command NcmdConnectionReady(const std::string& sessionId);   // type 3, {"sessionId": pipe id}
// Type 4 with {"error": err} and, when cmd is given, "originalcmd": the JSON
// text of cmd without its line feed. `target` is what the error is about (the
// target or pipe id the peer named), for the operator's view only.
Command NewErrorResponse(const std::string& err, const Command* cmd, std::string_view target = {});

// Compact JSON text of a command: {"type":N,"payload":{...}} with the
// system's escapes, no line feed.
std::string EncodeCommandJson(const Command& cmd);
// What goes on the wire: the JSON text followed by one line feed.
std::string EncodeCommand(const Command& cmd);

// Decodes one incoming data message (text and binary alike).
boost::system::result<Command> DecodeCommand(std::string_view message);

}  // namespace server

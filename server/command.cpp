/*
 * Builds commands and converts them to and from their JSON text. The encoder writes the JSON by
 * hand, passing each key and value through appendString so that the escaping is exact, and
 * EncodeCommand adds the newline that ends a message. DecodeCommand goes the other way through the
 * JSON parser and yields either a whole command or an error.
 */
#include "server/command.hpp"

#include "server/metrics.hpp"

#include "util/command_types.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

#include <utility>

namespace server {
namespace {

// Appends `s` as a JSON string with the escapes peers expect: HTML-sensitive
// characters and the JavaScript line terminators escaped, invalid UTF-8
// replaced byte by byte.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, so
      // decoding picks up again at the very next one.
      std::size_t n = util::Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += util::kHexLower[c >> 4];
          out += util::kHexLower[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

Command NewCommand(std::int64_t t, std::optional<PayloadMap> p) { return Command{t, std::move(p)}; }

Command NcmdSession(const std::string& sessionId) {
  return NewCommand(util::NewSession, PayloadMap{{"sessionId", sessionId}});
}

Command NcmdConnectionInited(const std::string& sessionId) {
  return NewCommand(util::ConnectInited, PayloadMap{{"sessionId", sessionId}});
}

Command NcmdConnectionReady(const std::string& sessionId) {
  return NewCommand(util::ConnectionReady, PayloadMap{{"sessionId", sessionId}});
}

// Each call counts one error in the metrics, so don't build a response that won't be sent. `cmd`
// may be null, which leaves originalcmd out.
Command NewErrorResponse(const std::string& err, const Command* cmd, std::string_view target) {
  metrics::countErrorCommand(err, target);  // every error command is made here and sent at once
  PayloadMap p{{"error", err}};
  // The original command is embedded as a string of JSON text, so its quotes are escaped once more
  // when the response itself is encoded.
  if (cmd != nullptr) p["originalcmd"] = EncodeCommandJson(*cmd);
  return NewCommand(util::ErrorCmd, std::move(p));
}

std::string EncodeCommandJson(const Command& cmd) {
  std::string out = "{\"type\":";
  out += std::to_string(cmd.Type);
  out += ",\"payload\":";
  // An absent payload and an empty one stay distinct: the first is written as null, the second as
  // {}.
  if (!cmd.Payload) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *cmd.Payload) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      appendString(out, value);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// appendString escapes line feeds inside strings, so the only raw newline in the output is the one
// that ends it.
std::string EncodeCommand(const Command& cmd) { return EncodeCommandJson(cmd) + '\n'; }

boost::system::result<Command> DecodeCommand(std::string_view message) {
  // Only the first JSON value counts; a peer may send text after it.
  auto doc = util::ParseJson(message, true);
  if (!doc) return doc.error();
  Command cmd;
  // A bare null is accepted and gives a default-constructed command.
  if (doc->is_null()) return cmd;
  if (!doc->is_object()) return util::typeMismatch();
  for (const auto& member : doc->get_object()) {
    switch (util::MatchField(member.key(), {"type", "payload"})) {
      case 0:
        if (auto ec = util::DecodeInt64(member.value(), cmd.Type)) return ec;
        break;
      case 1: {
        const auto& v = member.value();
        if (v.is_null()) {
          cmd.Payload.reset();
          break;
        }
        if (!v.is_object()) return util::typeMismatch();
        // The map is built fresh and assigned only when complete, so a later payload member
        // replaces an earlier one instead of merging with it.
        PayloadMap p;
        for (const auto& m : v.get_object()) {
          std::string value;
          // One value that fails to decode rejects the whole command.
          if (auto ec = util::DecodeString(m.value(), value)) return ec;
          p[std::string(m.key())] = std::move(value);
        }
        cmd.Payload = std::move(p);
        break;
      }
      // Members other than type and payload are ignored.
      default: break;
    }
  }
  return cmd;
}

}  // namespace server

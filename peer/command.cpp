/*
 * Turns command messages and pipe verdicts into JSON text and back, with helpers for ids, log text
 * and payload lookups. Decoding fails with the parser's error or bad_command when a message lacks
 * its required shape; a payload entry, or a verdict's error or reply, of the wrong kind is just
 * left out. No function keeps state between calls.
 */
#include "peer/command.hpp"

#include "peer/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace peer {

namespace json = boost::json;

std::string EncodeCommand(const Command& cmd) {
  json::object payload;
  for (const auto& [k, v] : cmd.Payload) payload[k] = v;
  json::object o;
  o["type"] = cmd.Type;
  o["payload"] = std::move(payload);
  return json::serialize(o);
}

boost::system::result<Command> DecodeCommand(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return ec;
  const json::object* o = v.if_object();
  if (!o) return error::bad_command;
  Command cmd;
  const json::value* type = o->if_contains("type");
  // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds count as integers here. A number written with a fraction, such as 1.0, is a double
  // and fails.
  if (!type || !type->is_int64()) {
    if (!type || !type->is_uint64()) return error::bad_command;
    cmd.Type = static_cast<std::int64_t>(type->get_uint64());
  } else {
    cmd.Type = type->get_int64();
  }
  if (const json::value* p = o->if_contains("payload")) {
    if (const json::object* po = p->if_object()) {
      for (const auto& m : *po) {
        if (const json::string* s = m.value().if_string()) cmd.Payload[std::string(m.key())] = std::string(*s);
      }
    } else if (!p->is_null()) {
      // A missing or null payload leaves the map empty; an array, string or number in its place
      // fails the whole message.
      return error::bad_command;
    }
  }
  return cmd;
}

bool ValidId(std::string_view id) {
  if (id.size() != 16) return false;
  for (unsigned char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string Printable(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The limit counts input bytes, not output: 200 bytes that all need escaping give 800 characters
  // before the dots.
  for (std::size_t i = 0; i < text.size() && i < 200; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 200) out += "...";
  return out;
}

std::string EncodeVerdict(const Verdict& v) {
  json::object o;
  o["ok"] = v.Ok;
  if (!v.Ok) {
    o["error"] = v.Error;
    o["reply"] = v.Reply;
  }
  return json::serialize(o);
}

boost::system::result<Verdict> DecodeVerdict(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return ec;
  const json::object* o = v.if_object();
  // A value that is not an object leaves `ok` null too, so the next check covers both cases and
  // `o` can be used after it.
  const json::value* ok = o ? o->if_contains("ok") : nullptr;
  if (!ok || !ok->is_bool()) return error::bad_command;
  Verdict out;
  out.Ok = ok->get_bool();
  if (const json::value* e = o->if_contains("error"); e && e->is_string()) out.Error = std::string(e->get_string());
  if (const json::value* r = o->if_contains("reply"); r && r->is_int64()) out.Reply = static_cast<int>(r->get_int64());
  // Keeps the code within the SOCKS5 failure replies: 0 would tell a SOCKS client that the
  // connection succeeded, so it becomes 1, general failure.
  if (out.Reply < 1 || out.Reply > 8) out.Reply = 1;
  return out;
}

std::string Member(const Command& cmd, const std::string& key) {
  auto it = cmd.Payload.find(key);
  return it == cmd.Payload.end() ? std::string() : it->second;
}

}  // namespace peer

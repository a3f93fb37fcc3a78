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
      return error::bad_command;
    }
  }
  return cmd;
}

std::string Member(const Command& cmd, const std::string& key) {
  auto it = cmd.Payload.find(key);
  return it == cmd.Payload.end() ? std::string() : it->second;
}

}  // namespace peer

/*
 * Pins down the JSON form of commands as they are written and read. Encoding is compared byte for
 * byte, including member order, escapes and the newline that EncodeCommand adds to the output of
 * EncodeCommandJson. Decoding is tolerant about key case, unknown members and text after the first
 * value, but strict about the types of the members it uses. One test joins the two halves by
 * decoding an encoded error. The tests share no state and mostly run through tables of cases.
 */
#include "server/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using server::Command;
using server::PayloadMap;

TEST(EncodeCommand, WritesTheMessagesPeersReceive) {
  const std::string id = "a1B2c3D4e5F6g7H8";
  auto inited = server::NcmdConnectionInited("pipe0123456789AB");
  // The payload is an optional map that this constructor function has already filled, so it can be
  // extended in place.
  inited.Payload->emplace("target", id);
  // Kept in a variable because the error response below takes a pointer to the original command.
  auto session = server::NcmdSession(id);
  struct Case {
    Command cmd;
    std::string text;
  };
  // A payload that is not set is written as null and an empty map as {}. Keys come out in byte
  // order: "", "Z", "a", "b". The original command is embedded as a JSON string, so its quotes are
  // escaped, and the member is left out when the pointer is null.
  const std::vector<Case> cases = {
      {session, R"({"type":0,"payload":{"sessionId":"a1B2c3D4e5F6g7H8"}})"},
      {inited, R"({"type":2,"payload":{"sessionId":"pipe0123456789AB","target":"a1B2c3D4e5F6g7H8"}})"},
      {server::NcmdConnectionReady("pipe0123456789AB"), R"({"type":3,"payload":{"sessionId":"pipe0123456789AB"}})"},
      {server::NewErrorResponse("target session not found", &session),
       R"({"type":4,"payload":{"error":"target session not found","originalcmd":"{\"type\":0,\"payload\":{\"sessionId\":\"a1B2c3D4e5F6g7H8\"}}"}})"},
      {server::NewErrorResponse("pipe not found", nullptr), R"({"type":4,"payload":{"error":"pipe not found"}})"},
      {server::NewCommand(-7, std::nullopt), R"({"type":-7,"payload":null})"},
      {server::NewCommand(INT64_MIN, PayloadMap{}), R"({"type":-9223372036854775808,"payload":{}})"},
      {server::NewCommand(1, PayloadMap{{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"", "e"}}),
       R"({"type":1,"payload":{"":"e","Z":"0","a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::EncodeCommandJson(c.cmd), c.text);
    EXPECT_EQ(server::EncodeCommand(c.cmd), c.text + "\n");
  }
}

TEST(EncodeCommand, EscapesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"a\\b", R"(a\\b)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"<a & b>", R"(\u003ca \u0026 b\u003e)"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"(x\u2028y\u2029z)"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A is written as it is
      {"\x7f", "\x7f"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  for (const auto& [raw, escaped] : cases) {
    // The text serves as key and as value, so the escaping of both is checked at once.
    auto cmd = server::NewCommand(4, PayloadMap{{raw, raw}});
    EXPECT_EQ(server::EncodeCommandJson(cmd), R"({"type":4,"payload":{")" + escaped + R"(":")" + escaped + R"("}})")
        << escaped;
  }
}

TEST(EncodeCommand, EncodedCommandsDecodeBack) {
  auto session = server::NcmdSession("id");
  auto err = server::NewErrorResponse("<bad> \"x\"\n", &session);
  // The encoded text ends in a newline, which the decoder has to accept. The embedded original
  // command is escaped twice and must come back unchanged.
  auto back = server::DecodeCommand(server::EncodeCommand(err));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Type, 4);
  EXPECT_EQ(back->Payload, err.Payload);
}

TEST(DecodeCommand, AcceptsWhatPeersMaySend) {
  struct Case {
    std::string message;
    std::int64_t type;
    std::optional<PayloadMap> payload;
  };
  // When a key is repeated, in whatever case, the last one wins, and a final null resets the
  // member: type to 0, payload to unset. A null inside the payload becomes an empty string. In the
  // last entry the 10 characters of the object are followed by NUL and FF, hence the length of 12.
  const std::vector<Case> cases = {
      {R"({"type":1,"payload":{"target":"abc"}})", 1, PayloadMap{{"target", "abc"}}},
      {" \r\n\t{\"type\":1,\"payload\":{\"target\":\"abc\"}}\n", 1, PayloadMap{{"target", "abc"}}},
      {R"({"type":1,"payload":{"target":"abc"}} trailing {"type":2)", 1, PayloadMap{{"target", "abc"}}},
      {R"({"type":1}{"type":2})", 1, std::nullopt},
      {R"({"TYPE":1,"PayLoad":{"target":"abc"}})", 1, PayloadMap{{"target", "abc"}}},
      {R"({"type":-7})", -7, std::nullopt},
      {R"({"type":9223372036854775807})", INT64_MAX, std::nullopt},
      {R"({"type":-9223372036854775808})", INT64_MIN, std::nullopt},
      {R"({"type":null,"payload":null})", 0, std::nullopt},
      {R"({})", 0, std::nullopt},
      {"null", 0, std::nullopt},
      {" null \n", 0, std::nullopt},
      {R"({"payload":{}})", 0, PayloadMap{}},
      {R"({"payload":{"a":null,"b":"x"}})", 0, PayloadMap{{"a", ""}, {"b", "x"}}},
      {R"({"type":1,"id":[1,{"x":true}],"other":1.5,"n":null})", 1, std::nullopt},
      {R"({"type":1,"Type":2,"TYPE":3})", 3, std::nullopt},
      {R"({"type":5,"type":null})", 0, std::nullopt},  // the last member wins, null too
      {R"({"type":5,"TYPE":null})", 0, std::nullopt},
      {R"({"payload":{"a":"1"},"payload":null})", 0, std::nullopt},
      {R"({"payload":{"k":"1","k":"2"}})", 0, PayloadMap{{"k", "2"}}},
      {R"({"payload":{"t":"\u003c\u2028\ud83d\ude00"}})", 0, PayloadMap{{"t", "<\xE2\x80\xA8\xF0\x9F\x98\x80"}}},
      {"{\"payload\":{\"t\":\"a\xFF\"}}", 0, PayloadMap{{"t", "a\xEF\xBF\xBD"}}},
      {std::string("{\"type\":3}\0\xFF", 12), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = server::DecodeCommand(c.message);
    ASSERT_TRUE(r) << c.message << ": " << r.error().message();
    EXPECT_EQ(r->Type, c.type) << c.message;
    // Comparing the optionals keeps an unset payload apart from an empty one, which the cases
    // treat as different results.
    EXPECT_EQ(r->Payload, c.payload) << c.message;
  }
}

TEST(DecodeCommand, RejectsEverythingElse) {
  // The type must be written as an integer, so 1.0 and 1e0 fail despite their whole value, and the
  // two long numbers lie just one beyond the int64 range. At the top level null is accepted, as
  // shown above, but other scalars and arrays are not.
  const std::vector<std::string> cases = {
      "",
      "   \n",
      "{",
      R"({"type":1,})",
      R"({"type":1,"payload":{"target":"abc"})",
      "[]",
      R"([{"type":1}])",
      R"("type")",
      "1",
      "true",
      "false",
      R"({"type":1.0})",
      R"({"type":1e0})",
      R"({"type":-0.0})",
      R"({"type":"1"})",
      R"({"type":true})",
      R"({"type":[1]})",
      R"({"type":9223372036854775808})",
      R"({"type":-9223372036854775809})",
      R"({"type":1,"payload":"x"})",
      R"({"type":1,"payload":[]})",
      R"({"type":1,"payload":1})",
      R"({"type":1,"payload":true})",
      R"({"type":1,"payload":{"target":1}})",
      R"({"type":1,"payload":{"target":false}})",
      R"({"type":1,"payload":{"target":{}}})",
      R"({"type":1,"payload":{"target":["a"]}})",
  };
  for (const auto& m : cases) EXPECT_FALSE(server::DecodeCommand(m)) << m;
}

}  // namespace

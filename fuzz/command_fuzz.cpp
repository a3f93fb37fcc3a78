// Command messages as a peer sends them.
//
// Checked: what decodes encodes to one line of valid UTF-8 JSON without the
// characters the encoder promises to escape, and decodes back to the same
// command (the decoder has already replaced invalid UTF-8, so the round
// trip is exact); text after the first value does not change the command;
// an error reply quoting the command carries its exact JSON text.

#include "fuzz/check.hpp"
#include "server/command.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool sameCommand(const server::Command& a, const server::Command& b) {
  return a.Type == b.Type && a.Payload == b.Payload;
}

void checkEncoding(const server::Command& cmd) {
  const std::string wire = server::EncodeCommand(cmd);
  const std::string json = server::EncodeCommandJson(cmd);
  FUZZ_CHECK(wire == json + '\n');
  FUZZ_CHECK(json.find('\n') == std::string::npos);
  FUZZ_CHECK(util::IsValidUtf8(json));
  FUZZ_CHECK(json.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string::npos && json.find("\xE2\x80\xA9") == std::string::npos);
  for (unsigned char c : json) FUZZ_CHECK(c >= 0x20);

  const auto back = server::DecodeCommand(wire);
  FUZZ_CHECK(back);
  FUZZ_CHECK(sameCommand(*back, cmd));
  // Encoding is canonical: the decoded copy encodes to the same bytes.
  FUZZ_CHECK(server::EncodeCommand(*back) == wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cmd = server::DecodeCommand(in);
  if (!cmd) return 0;
  checkEncoding(*cmd);

  // Anything after the first value is ignored, even another command.
  const std::string wire = server::EncodeCommand(*cmd);
  const auto followed = server::DecodeCommand(wire + R"({"type":9,"payload":{"x":"y"}})" + std::string(in));
  FUZZ_CHECK(followed && sameCommand(*followed, *cmd));

  // The error reply that quotes it.
  const server::Command reply = server::NewErrorResponse("unsupported command", &*cmd);
  checkEncoding(reply);
  FUZZ_CHECK(reply.Payload && reply.Payload->at("originalcmd") == server::EncodeCommandJson(*cmd));
  FUZZ_CHECK(reply.Payload->at("error") == "unsupported command");

  // The constructors with an id taken from the payload.
  if (cmd->Payload && !cmd->Payload->empty()) {
    const std::string& id = cmd->Payload->begin()->second;
    checkEncoding(server::NcmdSession(id));
    checkEncoding(server::NcmdConnectionInited(id));
    checkEncoding(server::NcmdConnectionReady(id));
  }
  return 0;
}

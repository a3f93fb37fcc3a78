#pragma once
// The access log: the category "access", at INFO, one line for each
// WebSocket connection when it ends and one for each refused HTTP request.
// Each line carries its fields as named members in JSON lines, and as
// "key=value" after "access:" in text lines.
//
// Thread safety: an AccessLog is immutable once made; write() may be called
// from any thread and only queues the line (the log's writer threads do the
// rest).

#include "skrivel/logger.hpp"
#include "websocket/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace server {

// What one line says. Text left empty is shown as nothing (JSON null, "-").
struct AccessEntry {
  std::string remote;   // the client's "ip:port" (Request::remoteAddr)
  std::string path;     // escaped for the log
  std::string role;     // "agent", "client", "pipe"; empty for other paths
  std::string session;  // the session's id; for a pipe connection its "Session" header
  std::string pipe;     // for a pipe connection, the pipe's id
  std::string name;     // the agent's name
  std::string user;     // with users configured, who the token named
  unsigned status = 0;  // the HTTP answer: 101 for an upgraded connection
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t bytesIn = 0, bytesOut = 0;  // payload bytes of the messages read and written
  std::uint16_t closeCode = 0;              // of the close frame that ended it; 0: none
};

class AccessLog {
 public:
  explicit AccessLog(skrivel::LoggerPtr logger) : logger_(std::move(logger)) {}
  // Whether lines are written at all: when not, nothing need be gathered.
  bool on() const noexcept { return logger_->enabled(3); }
  // Writes the line, its duration counted up to now.
  void write(const AccessEntry& e) const;

 private:
  skrivel::LoggerPtr logger_;
};

// The note an upgraded connection carries: the entry, with the bytes
// counted into the note, is written when the connection goes, with the
// close code it ended with.
class AccessNote : public websocket::ConnectionNote {
 public:
  AccessNote(std::shared_ptr<const AccessLog> log, AccessEntry entry) : log_(std::move(log)), entry(std::move(entry)) {}
  void ended(const websocket::Connection& conn) noexcept override;

 private:
  std::shared_ptr<const AccessLog> log_;

 public:
  AccessEntry entry;  // filled in by the handlers on the connection's strand before it is shared
};

// The note of `conn`, when it carries an access note.
AccessNote* AccessNoteOf(websocket::Connection& conn) noexcept;

}  // namespace server

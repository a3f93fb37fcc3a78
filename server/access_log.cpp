/*
 * Turns a finished connection into one access line: ended copies the note's byte counts and close
 * code into its entry, and write renders an entry both as text and as named fields.
 */
#include "server/access_log.hpp"

#include "skrivel/format.hpp"

namespace server {

namespace {
skrivel::Value textOrNull(const std::string& s) { return s.empty() ? skrivel::Value() : skrivel::Value(s); }
}  // namespace

void AccessLog::write(const AccessEntry& e) const {
  if (!on()) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - e.start).count();
  std::vector<skrivel::Field> fields{
      {"remote", textOrNull(e.remote)},
      {"path", textOrNull(e.path)},
      {"role", textOrNull(e.role)},
      {"session", textOrNull(e.session)},
      {"pipe", textOrNull(e.pipe)},
      {"name", textOrNull(e.name)},
      {"user", textOrNull(e.user)},
      {"status", e.status},
      {"durationMs", static_cast<std::int64_t>(ms)},
      {"bytesIn", e.bytesIn},
      {"bytesOut", e.bytesOut},
      {"closeCode", e.closeCode == 0 ? skrivel::Value() : skrivel::Value(e.closeCode)},
  };
  // Must come before the next line, which moves fields away and would leave nothing to format.
  std::string text = skrivel::FieldsText(fields);
  logger_->logFields(3, {"access:", std::move(text)}, std::move(fields));
}

void AccessNote::ended(const websocket::Connection& conn) noexcept {
  try {
    entry.bytesIn = bytesIn;
    entry.bytesOut = bytesOut;
    // The code this side sent wins and the peer's is the fallback: sent 0 and peer 1001 logs 1001,
    // while 0 from both becomes null in write.
    entry.closeCode = conn.sentCloseCode() != 0 ? conn.sentCloseCode() : conn.peerCloseCode();
    log_->write(entry);
  } catch (...) {
    // Out of memory: the line is lost, the connection still goes.
  }
}

AccessNote* AccessNoteOf(websocket::Connection& conn) noexcept { return dynamic_cast<AccessNote*>(conn.note()); }

}  // namespace server

// ferry-server: reads conf.json from the working directory and relays
// WebSocket peers until the listener fails or SIGINT/SIGTERM arrives.

#include "server/server.hpp"
#include "skrivel/logger.hpp"
#include "util/process.hpp"

int main() {
  util::PrepareProcess();
  auto server = server::New("");
  if (!server) return 1;
  auto ec = server->Start();
  // File appenders write out what is still queued, so no line is lost.
  skrivel::CloseAll();
  return ec ? 1 : 0;
}

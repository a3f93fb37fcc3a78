// ferry-server: reads conf.json from the working directory and relays
// WebSocket peers until the listener fails or SIGINT/SIGTERM arrives.

#include "server/command_line.hpp"

int main(int argc, char** argv) { return server::RunCommandLine(argc, argv); }

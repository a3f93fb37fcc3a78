// ferry-server: reads conf.json from the working directory and relays
// WebSocket peers until the listener fails or SIGINT/SIGTERM arrives; with a
// "cluster" object in conf.json, as one node of several.

#include "server/cluster/cluster_locator.hpp"
#include "server/command_line.hpp"

int main(int argc, char** argv) { return server::RunCommandLine(argc, argv, server::cluster::MakeLocator); }

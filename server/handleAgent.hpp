#pragma once
// The agent role: a command connection that waits to be reached. The
// handler is Server::HandleAgent (server/main.hpp).

#include "server/main.hpp"

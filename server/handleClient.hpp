#pragma once
// The client role: a command connection that asks to reach other sessions.
// The handlers are Server::HandleClient and Server::handleNewConnection
// (server/main.hpp).

#include "server/main.hpp"

/*
 * Defines the single table that maps each command code to its name.
 */
#include "util/command_types.hpp"

namespace util {

const std::map<std::int64_t, std::string> CmdTypeMap = {
    {NewSession, "new_session"},
    {NewConnection, "new_connection"},
    {ConnectInited, "connect_inited"},
    {ConnectionReady, "connection_ready"},
    {ErrorCmd, "error"},
};

}  // namespace util

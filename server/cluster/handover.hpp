#pragma once
// Handing an attach over to the node that owns the pipe: the upgrade request
// goes on to the owner as it came, and from then on the bytes are copied
// both ways, so the owner checks the token, answers the handshake and runs
// the attach as if the peer had reached it directly.
//
// Flow control: one bounded buffer per direction; a side that does not read
// stops the copying towards it, and TCP slows the sender down.

#include "server/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace server::cluster {

class Cluster;

// Bytes in flight per direction of a handed-over connection.
inline constexpr std::size_t kHandOverBuffer = std::size_t{64} * 1024;

// Connects to `address` (host:port; over TLS when `tls` is given, checking
// the owner's certificate), passes the request on and starts copying; then
// returns true, having taken the connection from `w`. Returns false, with
// the connection left in `w`, when the owner can't be reached within a few
// seconds.
asio::awaitable<bool> HandOver(ResponseWriter& w, const Request& r, const std::string& address,
                               asio::ssl::context* tls);

// Keepalive and TCP_USER_TIMEOUT of a connection to another node: a
// silent owner is given up after this long.
inline constexpr std::chrono::seconds kHandOverUserTimeout{10};

enum class HandOverResult {
  here,         // this node's own pipe, or one of a node that is gone: the attach is handled here
  handed,       // the connection has been handed over (taken from `w`)
  unreachable,  // the owner is alive but could not be reached, or Redis could not be asked where it is
};

// An attach whose pipe id carries another node's tag goes to that node when
// it is alive and can be reached. `tls`: the listener is TLS, so the
// owner's is too.
asio::awaitable<HandOverResult> HandOverToOwner(ResponseWriter& w, const Request& r, Cluster& cluster,
                                                std::string_view pipeId, bool tls);

}  // namespace server::cluster

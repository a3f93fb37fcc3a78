#pragma once
// The client: asks the relay for pipes to a target agent, one per local
// connection (accepted on a listening socket, or standard input/output).

#include "peer/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace peer {

struct Command;

// What a client asks for.
struct ClientOptions {
  std::string Target;   // a session id, or "@" and a name
  std::string Service;  // empty: "default"
  bool Socks = false;   // the listener speaks SOCKS5; pipes name their destination
  bool Once = false;    // no reconnecting: the first failure of the command connection ends the client
  std::chrono::milliseconds BackoffCap{30000};  // the longest wait between attempts to reach the relay
};

// One command connection of a client and the pipe requests made over it.
// Requests carry a correlation member of our own, so that many can be open
// at once. Lives on the io thread only; held by shared_ptr by everything
// that uses it.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(std::shared_ptr<const Relay> relay, ClientOptions o);

  // Dials the command connection and reads the session id. On a failure
  // `why`, when given, says what happened, in words for the user.
  boost::asio::awaitable<boost::system::error_code> connect(std::string* why = nullptr);
  // Reads commands until the connection ends; then every open request fails.
  boost::asio::awaitable<boost::system::error_code> run();
  // Asks for a pipe to the target and returns it attached and ready; with
  // `connect` set, to that SOCKS destination instead of a service. On a
  // failure `why` says what happened, in words for the user.
  boost::asio::awaitable<boost::system::result<std::unique_ptr<Link>>> openPipe(std::string& why,
                                                                                std::string connect = {});
  void stop();
  bool alive() const { return link_ != nullptr && !ended_; }
  const std::string& id() const { return id_; }

  std::chrono::seconds stepLimit{30};  // for each of connect_inited and connection_ready

 private:
  using Events = boost::asio::experimental::channel<void(boost::system::error_code, Command)>;
  struct Request {
    std::string key;
    std::string pipeId;
    std::shared_ptr<Events> events;
  };

  void deliver(const std::shared_ptr<Events>& ev, const Command& cmd);
  void forget(const std::string& key);
  boost::asio::awaitable<void> writer();

  std::shared_ptr<const Relay> relay_;
  ClientOptions o_;
  std::string id_;
  std::unique_ptr<Link> link_;
  bool ended_ = false;
  std::uint64_t counter_ = 0;
  std::map<std::string, Request> byKey_;
  std::map<std::string, std::string> keyByPipe_;
  std::deque<std::string> awaitingInited_;  // keys, in the order the requests went out
  std::deque<std::string> awaitingReady_;   // keys, in the order the pipes were announced
  std::shared_ptr<boost::asio::experimental::channel<void(boost::system::error_code, std::string)>> outbox_;
};

// Accepts on `listen` and tunnels each connection (plain, or SOCKS5 with
// o.Socks). Prints the bound address on standard output once listening, and
// keeps a command connection to the relay, retrying with back-off for ever
// (with o.Once, the first failure ends it). Returns when the listener cannot
// be opened or breaks; `why` then names the address.
boost::asio::awaitable<boost::system::error_code> RunClientListen(std::shared_ptr<const Relay> relay, ClientOptions o,
                                                                  boost::asio::ip::tcp::endpoint listen,
                                                                  std::string& why);

// One tunnel over standard input and output. Returns success only when both
// directions ended cleanly; `why` tells more on failure.
boost::asio::awaitable<boost::system::error_code> RunClientStdio(std::shared_ptr<const Relay> relay, ClientOptions o,
                                                                 std::string& why);

}  // namespace peer

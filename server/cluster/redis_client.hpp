#pragma once
// An asynchronous Redis client: hiredis's non-blocking context driven from
// an Asio event loop, so no call ever blocks the I/O thread it runs on.
//
// The client keeps one connection and, when it drops or can't be made,
// tries again with back-off (100 ms doubling to 1 s). A connection counts
// as up once Redis has answered a PING on it. Every command has a reply
// deadline (`timeout`): a connection that leaves a command unanswered that
// long, or takes that long to come up, counts as down at once and is
// dropped, and its pending commands fail. A client that does not subscribe
// sends a PING each second, so a silent link is found even when idle; the
// socket has TCP keepalive and TCP_USER_TIMEOUT set to the deadline. While
// it is not connected every command fails at once: callers fall back to
// what they can do without Redis. An outage is logged once, when it begins,
// and its end once, when the connection is back; requests that fail
// meanwhile log nothing.
//
// Thread safety: every member may be called from any thread; the work runs
// on the client's own strand, and so do all callbacks (a reply callback, the
// message callback of a subscription, the connected hook).
//
// Ownership: made with std::make_shared and started with start(); stop()
// ends the connection and the reconnect loop. Callbacks still pending then
// are called with an error.

#include "server/cluster_config.hpp"
#include "skrivel/logger.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server::cluster {

// One reply, converted from hiredis's. An error reply is a value too (type
// error, text in str): Redis answered, the command failed.
struct RedisReply {
  enum class Type { nil, string, integer, array, status, error } type = Type::nil;
  std::string str;
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool isError() const noexcept { return type == Type::error; }
};

class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  using Reply = boost::system::result<RedisReply>;  // an error code: no connection, or it broke
  using ReplyCallback = std::function<void(Reply)>;
  using MessageCallback = std::function<void(std::string_view channel, std::string_view message)>;

  // With no logger the client logs nothing (a second connection to the same
  // Redis, whose outages the first one reports).
  static constexpr std::chrono::milliseconds kDefaultTimeout{1000};
  static constexpr std::chrono::milliseconds kHealthInterval{1000};

  RedisClient(boost::asio::io_context& ioc, RedisAddress address, skrivel::LoggerPtr logger,
              std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RedisClient();

  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Called on the strand each time a connection is up (after AUTH and
  // SELECT have been queued), the first one included. Set before start().
  void onConnected(std::function<void()> hook) { onConnected_ = std::move(hook); }
  // Called on the strand each time a connection that was up goes down.
  // Set before start().
  void onDisconnected(std::function<void()> hook) { onDisconnected_ = std::move(hook); }

  void start();
  void stop();

  // Sends one command; `done` gets the reply, or an error when there is no
  // connection or it breaks before the reply. `done` may be empty.
  void command(std::vector<std::string> args, ReplyCallback done = {});

  // Subscribes to `channel` now and again after every reconnect; `onMessage`
  // gets each message. A subscribing client sends nothing else.
  void subscribe(std::string channel, MessageCallback onMessage);

  // Drops the current connection, if any, and connects again (a link whose
  // health is in doubt: the other connection to the same Redis went silent).
  void reconnect();

  bool connected() const noexcept { return connected_.load(std::memory_order_relaxed); }
  // The subscription is confirmed on the current connection.
  bool subscribed() const noexcept { return subscribed_.load(std::memory_order_relaxed); }

  boost::asio::strand<boost::asio::io_context::executor_type>& strand() noexcept { return strand_; }

 private:
  struct Link;  // one hiredis connection and its descriptor waits
 public:
  struct Pending;  // a command's callback while hiredis holds it
 private:
  void connect();
  void connectTo(const std::string& ip);
  void scheduleReconnect();
  void linkUp(Link* link);
  void linkDown(Link* link, const std::string& why);
  void timedOut(const std::shared_ptr<Link>& link);
  void dropLink(const std::string& why);
  void lost(const std::string& why, bool wasUp);
  void sendSubscribe();
  void scheduleHealth();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  RedisAddress address_;
  skrivel::LoggerPtr logger_;
  std::chrono::milliseconds timeout_;
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;

  // On the strand only:
  std::shared_ptr<Link> link_;
  bool stopped_ = false;
  bool outage_ = false;  // an outage has been logged and not yet its end
  bool everConnected_ = false;
  std::chrono::milliseconds backoff_{100};
  std::unique_ptr<boost::asio::steady_timer> retry_;
  std::unique_ptr<boost::asio::steady_timer> health_;
  std::string channel_;
  MessageCallback onMessage_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> subscribed_{false};
};

}  // namespace server::cluster

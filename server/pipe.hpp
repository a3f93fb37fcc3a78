#pragma once
// Pipes: the pair of pipe connections of one connection request and the
// relay that copies every data message between them.

#include "websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>
#include <string>

namespace server {

// The text of a session or pipe id kept inside the record: ids are 16
// characters, one more than a std::string holds without a heap block, and a
// pipe keeps three of them for the life of the server.
class InlineId {
 public:
  static constexpr std::size_t capacity = 16;

  InlineId() = default;
  // Ids are made 16 characters long; a longer text cannot name a session.
  explicit InlineId(std::string_view s) : n_(static_cast<std::uint8_t>(std::min(s.size(), capacity))) {
    std::copy_n(s.data(), n_, b_.data());
  }
  std::string_view view() const noexcept { return {b_.data(), n_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const InlineId& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineId& a, const InlineId& b) noexcept { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& o, const InlineId& id) { return o << id.view(); }

 private:
  std::array<char, capacity> b_{};
  std::uint8_t n_ = 0;
};

// Ownership: held by the Registry for the life of the server. The attached
// connections belong to the pipe: they wait in src and dst until the pair is
// complete, then the relay owns them, closes them when it ends and lets them
// go, so an ended pipe costs no more than its record.
// Thread safety: src, dst and relayStarted are read and written only by the
// Registry under its lock.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(std::string_view id, std::string_view src, std::string_view dst) : Id(id), Src(src), Dst(dst) {}

  const InlineId Id;
  const InlineId Src;  // session id of the client that asked for the pipe
  const InlineId Dst;  // session id of the target
  std::shared_ptr<websocket::Connection> src;
  std::shared_ptr<websocket::Connection> dst;
  bool relayStarted = false;  // set by the attach that completes the pair

  // Starts the relay on the two connections the completing attach handed
  // over, and returns. One coroutine on the source's strand runs both
  // directions and waits for both; a plain-TCP destination is first moved
  // onto the source's I/O context, so the whole relay runs on one thread.
  // The first direction to end closes both connections, which ends the other.
  void Start(std::shared_ptr<websocket::Connection> srcConn, std::shared_ptr<websocket::Connection> dstConn);

 private:
  static boost::asio::awaitable<void> relay(std::shared_ptr<Pipe> self, std::shared_ptr<websocket::Connection> a,
                                            std::shared_ptr<websocket::Connection> b);
  static boost::asio::awaitable<void> forward(websocket::Connection& from, websocket::Connection& to);
};

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst);

}  // namespace server

#include "server/pipe.hpp"

#include "util/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <array>

namespace server {

namespace asio = boost::asio;

namespace {

// What one relay write may take from the read buffer besides the message
// just read: complete messages only, so nothing is held that the peer has
// not already sent whole.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;

// Sends `first` and every further whole message already in `from`'s read
// buffer to `to` in one gathered write. Its frame lives only while the write
// does, so an idle relay does not carry the batch table.
asio::awaitable<boost::system::error_code> relayBuffered(websocket::Connection& from, websocket::Connection& to,
                                                         websocket::Message first) {
  websocket::Message next;
  if (!from.readBuffered(next)) co_return co_await to.write(first.type, first.data);
  std::array<websocket::Outgoing, kBatchMessages> batch;
  batch[0] = {first.type, first.data};
  batch[1] = {next.type, next.data};
  std::size_t n = 2;
  std::size_t bytes = first.data.size() + next.data.size();
  while (n < batch.size() && bytes < kBatchBytes && from.readBuffered(next)) {
    batch[n++] = {next.type, next.data};
    bytes += next.data.size();
  }
  co_return co_await to.write(std::span<const websocket::Outgoing>(batch.data(), n));
}

}  // namespace

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst) {
  return std::make_shared<Pipe>(util::GenRandomstring(16), src, dst);
}

void Pipe::Start(std::shared_ptr<websocket::Connection> srcConn, std::shared_ptr<websocket::Connection> dstConn) {
  // Neither connection has been read yet, so both can be driven from one
  // strand from here on. A TLS end stays where it is and is driven from
  // there all the same; one already on that context needs no move.
  auto strand = srcConn->get_executor();
  auto& context = asio::query(strand, asio::execution::context);
  if (&asio::query(dstConn->get_executor(), asio::execution::context) != &context) dstConn->moveTo(strand);
  // Nothing in the relay throws but running out of memory; the connections
  // then go with the coroutine's frame, closed by their destructors.
  asio::co_spawn(strand, relay(shared_from_this(), std::move(srcConn), std::move(dstConn)),
                 [](const std::exception_ptr&) {});
}

asio::awaitable<void> Pipe::relay(std::shared_ptr<Pipe> self, std::shared_ptr<websocket::Connection> a,
                                  std::shared_ptr<websocket::Connection> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (forward(*a, *b) && forward(*b, *a));
  // Both directions have ended: the connections go with this frame.
}

asio::awaitable<void> Pipe::forward(websocket::Connection& from, websocket::Connection& to) {
  for (;;) {
    auto msg = co_await from.read();
    if (!msg) break;
    // The bytes go out from the read buffer, each message as one frame:
    // no copy.
    auto ec = co_await relayBuffered(from, to, *msg);
    if (ec) break;
  }
  // The first direction to end closes both; the other's read or write then
  // fails and it ends too. Closing twice is harmless.
  from.close();
  to.close();
}

}  // namespace server

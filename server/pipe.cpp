#include "server/pipe.hpp"

#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "util/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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
constexpr std::size_t kBatchBytes = 256 * 1024;

// Sends `first` and every further whole message already in `from`'s read
// buffer to `to` in one gathered write. Its frame lives only while the write
// does, so an idle relay does not carry the batch table.
asio::awaitable<boost::system::error_code> relayBuffered(websocket::Connection& from, websocket::Connection& to,
                                                         websocket::Message first, metrics::Direction direction) {
  websocket::Message next;
  if (!from.readBuffered(next)) {
    auto ec = co_await to.write(first.type, first.data);
    if (!ec) metrics::countRelayed(direction, 1, first.data.size());
    co_return ec;
  }
  std::array<websocket::Outgoing, kBatchMessages> batch;
  batch[0] = {first.type, first.data};
  batch[1] = {next.type, next.data};
  std::size_t n = 2;
  std::size_t bytes = first.data.size() + next.data.size();
  while (n < batch.size() && bytes < kBatchBytes && from.readBuffered(next)) {
    batch[n++] = {next.type, next.data};
    bytes += next.data.size();
  }
  auto ec = co_await to.write(std::span<const websocket::Outgoing>(batch.data(), n));
  if (!ec) metrics::countRelayed(direction, n, bytes);
  co_return ec;
}

}  // namespace

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst) {
  return std::make_shared<Pipe>(util::GenRandomstring(16), src, dst);
}

void Pipe::Start(Registry& registry) {
  // Neither connection has been read yet, so both can be driven from one
  // strand from here on: the forwarders never run at the same time.
  registry_ = &registry;
  running_ = 2;
  auto strand = src->get_executor();
  // Both ends then run on the source's thread. A TLS end stays where it is
  // and is driven from there all the same; one already on that context needs
  // no move.
  auto& context = asio::query(strand, asio::execution::context);
  if (&asio::query(dst->get_executor(), asio::execution::context) != &context) dst->moveTo(strand);
  auto self = shared_from_this();
  asio::co_spawn(strand, [self] { return self->forward(self->src, self->dst); }, asio::detached);
  asio::co_spawn(strand, [self] { return self->forward(self->dst, self->src); }, asio::detached);
}

asio::awaitable<void> Pipe::forward(std::shared_ptr<websocket::Connection> from,
                                    std::shared_ptr<websocket::Connection> to) {
  // The source is the client that asked for the pipe.
  const auto direction = from == src ? metrics::toTarget : metrics::toClient;
  try {
    for (;;) {
      auto msg = co_await from->read();
      if (!msg) break;
      // The bytes go out from the read buffer, each message as one frame:
      // no copy.
      auto ec = co_await relayBuffered(*from, *to, *msg, direction);
      if (ec) break;
    }
  } catch (const std::exception&) {
  }
  if (!stopped_) {
    stopped_ = true;
    src->close();
    dst->close();
  }
  if (--running_ == 0) registry_->release(*this);
}

}  // namespace server

#include "server/pipe.hpp"

#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "util/auth.hpp"
#include "util/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <exception>

namespace server {

namespace asio = boost::asio;

namespace {

// Relayed messages and bytes go to the relay thread's own counters, and
// the bytes to the pipe's, which only this relay writes.
void countRelayed(void* owner, int direction, std::uint64_t messages, std::uint64_t bytes) noexcept {
  metrics::countRelayed(static_cast<metrics::Direction>(direction), messages, bytes);
  auto& total = static_cast<Pipe*>(owner)->relayedBytes[static_cast<std::size_t>(direction)];
  total.store(total.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

}  // namespace

Pipe::~Pipe() { delete service_.load(std::memory_order_relaxed); }

void Pipe::describe(std::string_view service) {
  if (service.empty()) return;
  const std::string* none = nullptr;
  auto* s = new std::string(service);
  if (!service_.compare_exchange_strong(none, s, std::memory_order_acq_rel)) delete s;
}

std::string NewPipeId(std::string_view idPrefix) {
  idPrefix = idPrefix.substr(0, InlineId::capacity);
  return std::string(idPrefix) + util::GenRandomstring(InlineId::capacity - idPrefix.size());
}

std::shared_ptr<Pipe> NewPipe(const std::string& src, const std::string& dst, std::string_view idPrefix) {
  return std::make_shared<Pipe>(NewPipeId(idPrefix), src, dst);
}

namespace {
asio::io_context& contextOf(websocket::Connection& c) {
  return static_cast<asio::io_context&>(asio::query(c.get_executor(), asio::execution::context));
}

void closeOnItsStrand(const std::shared_ptr<websocket::Connection>& c) {
  if (c) asio::dispatch(c->get_executor(), [c] { c->close(); });
}
}  // namespace

void Pipe::armDeadline(Registry& registry, std::chrono::steady_clock::duration within) {
  if (deadlineContext == nullptr) return;
  deadline_ = std::make_unique<asio::steady_timer>(*deadlineContext, requestedAt + within);
  deadline_->async_wait([self = shared_from_this(), &registry](const boost::system::error_code& ec) {
    self->deadline_.reset();
    if (ec) return;  // cancelled: the pair is complete
    // The pair may have completed just now; then nothing changes.
    auto abandoned = registry.abandon(*self);
    if (!abandoned.ended) return;
    metrics::local().pipesAbandoned.add();
    // Their watches then find the pipe no longer holds them, and end.
    closeOnItsStrand(abandoned.src);
    closeOnItsStrand(abandoned.dst);
  });
}

void Pipe::cancelDeadline() {
  if (deadlineContext == nullptr) return;
  asio::dispatch(deadlineContext->get_executor(), [self = shared_from_this()] {
    if (self->deadline_) self->deadline_->cancel();
  });
}

asio::awaitable<void> Pipe::Watch(std::shared_ptr<websocket::Connection> waiting, Registry& registry,
                                  websocket::RelayLimits limits) {
  // The attach that completed the pair names the end whose watch starts the
  // relay; any other ending is settled with the Registry (which may find the
  // pair completed just now). A pair completed before the watch began needs
  // no wait: the word from complete() then may come before the wait would
  // have begun.
  bool chosen = startsRelay.load(std::memory_order_acquire) == waiting.get();
  if (!chosen) {
    co_await waiting->waitForHangup();
    chosen = startsRelay.load(std::memory_order_acquire) == waiting.get();
  }
  switch (chosen ? Registry::Waited::start : registry.waitEnded(*this, waiting)) {
    case Registry::Waited::start:
      registry_ = &registry;
      limits_ = limits;
      // The word from complete() may still be on its way (the peer hung up
      // first): the relay then starts when it comes.
      if (relayContext_ != nullptr) {
        start(waiting);
      } else {
        watchEnded_ = true;
      }
      break;
    case Registry::Waited::dropped: waiting->close(); break;
    case Registry::Waited::gone: break;
  }
}

void Pipe::complete(const std::shared_ptr<websocket::Connection>& arrived,
                    std::shared_ptr<websocket::Connection> waiting, asio::io_context* relayContext) {
  // The waiting end does not move before it is told, so its context can be
  // asked from here.
  asio::io_context& context = relayContext != nullptr ? *relayContext : contextOf(*waiting);
  // Both ends run on the relay's thread, TLS ones too: an end left on
  // another thread would cost a wake-up of that thread per socket operation,
  // which over TLS is one per record. This end has not been read yet and
  // nothing else uses it, so it moves now, where it is.
  if (&contextOf(*arrived) != &context) {
    // Never read or written yet, so it moves; only a socket the system
    // could not move (out of descriptors) stays behind, closed, and the
    // relay then ends at its first read.
    const bool moved = arrived->moveTo(context.get_executor());
    FERRY_ASSERT(moved || !arrived->isOpen());
  }
  auto executor = waiting->get_executor();
  asio::dispatch(executor, [self = shared_from_this(), waiting = std::move(waiting), &context] {
    self->relayContext_ = &context;
    if (self->watchEnded_) {
      self->start(waiting);
    } else {
      waiting->stopWaiting();  // its watch then starts the relay
    }
  });
}

void Pipe::start(const std::shared_ptr<websocket::Connection>& waiting) {
  // Neither connection has been read yet, so both can be driven from one
  // thread from here on: the two directions never run at the same time.
  auto target = relayContext_->get_executor();
  if (&contextOf(*waiting) != &target.context()) {
    // Its watch has stopped without reading it: as above.
    const bool moved = waiting->moveTo(target);
    FERRY_ASSERT(moved || !waiting->isOpen());
  }
  relayAt.store(relayContext_);
  // Nothing in the relay throws but running out of memory; the connections
  // are then let go with the pipe's record.
  asio::co_spawn(target, relay(shared_from_this()), [](const std::exception_ptr&) {});
}

asio::awaitable<void> Pipe::relay(std::shared_ptr<Pipe> self) {
  // Nothing writes src and dst once relaying; the frame holds them too.
  auto src = self->src, dst = self->dst;
  auto executor = co_await asio::this_coro::executor;
  if (self->revoked.load()) {
    // An end's user lost its access before the relay began.
    src->close();
    dst->close();
  }
  // The way back runs as a task of its own on this thread, the way there
  // (the source is the client that asked for the pipe) on this one, which
  // then waits for the way back to end as well. Lighter than awaiting both
  // as a group: an idle pipe holds one spawned task, not two and a group.
  asio::experimental::channel<void(boost::system::error_code)> back(executor, 1);
  asio::co_spawn(executor, self->forward(*dst, *src, metrics::toClient),
                 [&back](const std::exception_ptr&) { back.try_send(boost::system::error_code{}); });
  std::exception_ptr failed;
  try {
    co_await self->forward(*src, *dst, metrics::toTarget);
  } catch (...) {
    // Out of memory: the way back must still end before this frame goes.
    failed = std::current_exception();
    src->close();
    dst->close();
  }
  co_await back.async_receive(asio::as_tuple(asio::use_awaitable));
  // Each end's note learns what it sent and what it was sent: the pipe's
  // own counts, final now that both ways have ended on this thread.
  const std::uint64_t toTarget = self->bytesRelayed(metrics::toTarget);
  const std::uint64_t toClient = self->bytesRelayed(metrics::toClient);
  if (auto* n = src->note()) {
    n->bytesIn += toTarget;
    n->bytesOut += toClient;
  }
  if (auto* n = dst->note()) {
    n->bytesIn += toClient;
    n->bytesOut += toTarget;
  }
  self->registry_->release(*self);
  if (failed) std::rethrow_exception(failed);
}

asio::awaitable<void> Pipe::forward(websocket::Connection& from, websocket::Connection& to, int direction) {
  co_await websocket::relay(from, to, limits_, websocket::RelayCounter{&countRelayed, this, direction});
  // The first direction to end closes both; the other's read or write then
  // fails and it ends too. Closing twice is harmless.
  from.close();
  to.close();
}

}  // namespace server

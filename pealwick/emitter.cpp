/*
 * Makes a shared untyped emitter that runs callbacks on the given executor.
 */
#include "pealwick/emitter.hpp"

namespace pealwick {

std::shared_ptr<EventEmitter> NewEmitter(asio::any_io_executor executor) {
  return std::make_shared<EventEmitter>(std::move(executor));
}

}  // namespace pealwick

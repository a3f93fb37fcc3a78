#pragma once
// pealwick: named events whose callbacks each run on a task of their own.
//
// Thread safety: On, Once, Emit and EmitSync may be called from any thread at
// once. The lock guards the two tables only and is never held while a
// callback runs, so a callback may call On or Emit on its own emitter.

#include <boost/asio/any_io_executor.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pealwick {

using Args = std::vector<std::any>;
using Callback = std::function<void(const Args&)>;

// Where Emit starts its tasks. Set once at start-up, before the first Emit;
// until then (and in programs that never set it) an internal pool serves: one
// thread per core, between 2 and 8, made on first use and never destroyed.
void SetExecutor(boost::asio::any_io_executor executor);
boost::asio::any_io_executor GetExecutor();

class EventEmitter {
 public:
  // Adds `callback` at the end of the event's list; it runs on every firing.
  void On(const std::string& event, Callback callback);
  // Adds `callback` for the next firing only.
  void Once(const std::string& event, Callback callback);

  // Starts every callback of the event, each on a new task, with the values
  // as one shared list, and returns without waiting for any of them; then the
  // once-callbacks the same way, emptying their list. An exception thrown by a
  // callback is caught and dropped in its task.
  template <class... V>
  void Emit(const std::string& event, V&&... data) {
    emitArgs(event, std::make_shared<const Args>(Args{std::any(std::forward<V>(data))...}));
  }
  void emitArgs(const std::string& event, std::shared_ptr<const Args> args);

  // Runs the event's callbacks in the calling thread, in order (every
  // callback, then the once-callbacks, which it consumes like Emit), without
  // holding the lock, and returns when the last has returned. Exceptions are
  // caught and dropped.
  template <class... V>
  void EmitSync(const std::string& event, V&&... data) {
    emitSyncArgs(event, Args{std::any(std::forward<V>(data))...});
  }
  void emitSyncArgs(const std::string& event, const Args& args);

 private:
  std::mutex lock;  // guards callbacks and onceCallbacks only
  std::map<std::string, std::vector<Callback>> callbacks;
  std::map<std::string, std::vector<Callback>> onceCallbacks;
};

std::shared_ptr<EventEmitter> NewEmitter();

}  // namespace pealwick

#include "pealwick/emitter.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <optional>
#include <thread>

namespace pealwick {
namespace {

std::mutex executorLock;  // guards configuredExecutor
std::optional<boost::asio::any_io_executor> configuredExecutor;

// The pool that serves when no executor was set. It is never destroyed: a
// callback still running at exit must not hold up the end of the process.
boost::asio::any_io_executor defaultExecutor() {
  static boost::asio::thread_pool* pool =
      new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool->get_executor();
}

// A callback's failure is its own: it never reaches the firing task nor
// takes the worker thread down.
void runGuarded(const Callback& cb, const Args& args) {
  try {
    cb(args);
  } catch (...) {
  }
}

}  // namespace

void SetExecutor(boost::asio::any_io_executor executor) {
  std::lock_guard<std::mutex> g(executorLock);
  configuredExecutor = std::move(executor);
}

boost::asio::any_io_executor GetExecutor() {
  {
    std::lock_guard<std::mutex> g(executorLock);
    if (configuredExecutor) return *configuredExecutor;
  }
  return defaultExecutor();
}

void EventEmitter::On(const std::string& event, Callback callback) {
  std::lock_guard<std::mutex> g(lock);
  callbacks[event].push_back(std::move(callback));
}

void EventEmitter::Once(const std::string& event, Callback callback) {
  std::lock_guard<std::mutex> g(lock);
  onceCallbacks[event].push_back(std::move(callback));
}

void EventEmitter::emitArgs(const std::string& event, std::shared_ptr<const Args> args) {
  auto ex = GetExecutor();
  // Each task gets its own copy of the callback, so the lists may grow while
  // it runs. post never runs the task here, so holding the lock across the
  // posts cannot deadlock with a callback that calls On or Emit.
  std::lock_guard<std::mutex> g(lock);
  if (auto it = callbacks.find(event); it != callbacks.end()) {
    for (const auto& cb : it->second) {
      boost::asio::post(ex, [cb, args] { runGuarded(cb, *args); });
    }
  }
  if (auto it = onceCallbacks.find(event); it != onceCallbacks.end()) {
    for (auto& cb : it->second) {
      boost::asio::post(ex, [cb = std::move(cb), args] { runGuarded(cb, *args); });
    }
    it->second.clear();
  }
}

void EventEmitter::emitSyncArgs(const std::string& event, const Args& args) {
  std::vector<Callback> run;
  {
    std::lock_guard<std::mutex> g(lock);
    if (auto it = callbacks.find(event); it != callbacks.end()) run = it->second;
    if (auto it = onceCallbacks.find(event); it != onceCallbacks.end()) {
      for (auto& cb : it->second) run.push_back(std::move(cb));
      it->second.clear();
    }
  }
  for (const auto& cb : run) runGuarded(cb, args);
}

std::shared_ptr<EventEmitter> NewEmitter() { return std::make_shared<EventEmitter>(); }

}  // namespace pealwick

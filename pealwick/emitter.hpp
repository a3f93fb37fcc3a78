#pragma once
// pealwick: named events whose callbacks each run on a task of their own.
//
// An emitter is given the executor its callbacks run on (a strand, an
// io_context, a thread pool): each callback of a firing is a task of its own
// there, concurrently with the firing code and with the other callbacks.
// A callback is either a plain function or a coroutine; a coroutine that
// waits (for a reply, for another callback) gives its thread back while it
// waits, so any number of waiting callbacks share even a one-thread executor.
// A plain function that blocks holds a thread of the executor.
//
// Emitter<T...> hands its callbacks typed values, `const T&...`, shared by
// every callback of one firing (not copied per callback). EventEmitter is the
// untyped form: the values are a list of std::any.
//
// Thread safety: On, Once, Emit, EmitAndWait and EmitSync may be called from
// any thread at once. The lock guards the two tables only and is never held
// while a callback runs, so a callback may call On or Emit on its own emitter.
// Ownership: a running callback holds nothing of the emitter; its owner keeps
// the emitter alive for as long as callbacks may use it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <any>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pealwick {

namespace asio = boost::asio;

template <class... T>
class Emitter {
 public:
  using Task = std::function<asio::awaitable<void>(const T&...)>;

  explicit Emitter(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Adds `callback` at the end of the event's list; it runs on every firing.
  // It may return void or asio::awaitable<void>.
  template <class F>
  void On(const std::string& event, F&& callback) {
    add(&Tables::callbacks, event, toTask(std::forward<F>(callback)));
  }
  // Adds `callback` for the next firing only.
  template <class F>
  void Once(const std::string& event, F&& callback) {
    add(&Tables::onceCallbacks, event, toTask(std::forward<F>(callback)));
  }

  // Starts every callback of the event, each on a task of its own, with the
  // values shared by all of them, and returns without waiting for any; then
  // the once-callbacks the same way, emptying their list. A callback's
  // exception ends its own task and goes nowhere else.
  void Emit(const std::string& event, T... data) {
    start(event, std::make_shared<const Values>(std::move(data)...), nullptr);
  }

  // As Emit, then waits until every task it started has finished. Lets a
  // producer (a read loop) go no faster than its callbacks.
  asio::awaitable<void> EmitAndWait(const std::string& event, T... data) {
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor);
    if (start(event, std::make_shared<const Values>(std::move(data)...), done) == 0) co_return;
    co_await done->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Runs the event's plain callbacks in the calling thread, in order (every
  // callback, then the once-callbacks, which it consumes like Emit), without
  // holding the lock; coroutine callbacks are started as by Emit.
  void EmitSync(const std::string& event, T... data) {
    auto values = std::make_shared<const Values>(std::move(data)...);
    for (const auto& cb : take(event)) {
      if (cb.plain) {
        callPlain(cb.plain, *values);
      } else {
        spawn(cb.task, values, nullptr);
      }
    }
  }

 private:
  using Values = std::tuple<T...>;
  using Plain = std::function<void(const T&...)>;
  struct Entry {
    Task task;    // the callback as a coroutine
    Plain plain;  // the plain function it came from, if it was one
  };
  // Tells a waiting EmitAndWait that the last of its tasks has ended.
  struct Done {
    explicit Done(const asio::any_io_executor& ex) : channel(ex, 1) {}
    std::atomic<std::size_t> left{0};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  };

  template <class F>
  static Entry toTask(F&& f) {
    using R = std::invoke_result_t<F&, const T&...>;
    if constexpr (std::is_void_v<R>) {
      Plain plain(std::forward<F>(f));
      return Entry{[plain](const T&... v) { return runPlain(plain, v...); }, plain};
    } else {
      return Entry{Task(std::forward<F>(f)), nullptr};
    }
  }
  static asio::awaitable<void> runPlain(Plain f, const T&... v) {
    f(v...);
    co_return;
  }
  static void callPlain(const Plain& f, const Values& v) {
    // A failing callback is its own affair, as in a task of its own.
    try {
      std::apply(f, v);
    } catch (const std::exception&) {
      return;
    } catch (...) {
      return;
    }
  }
  // The task keeps the callback and the values in its own frame.
  static asio::awaitable<void> run(Task task, std::shared_ptr<const Values> values) {
    co_await std::apply(task, *values);
  }

  void spawn(const Task& task, const std::shared_ptr<const Values>& values, const std::shared_ptr<Done>& done) {
    asio::co_spawn(executor_, run(task, values), [done](const std::exception_ptr&) {
      // The task's own exception stops here; only its end is reported.
      if (done && done->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        done->channel.try_send(boost::system::error_code{});
    });
  }

  // Starts the event's tasks; returns how many.
  std::size_t start(const std::string& event, const std::shared_ptr<const Values>& values,
                    const std::shared_ptr<Done>& done) {
    std::vector<Entry> run = take(event);
    if (done) done->left.store(run.size(), std::memory_order_relaxed);
    for (const auto& cb : run) spawn(cb.task, values, done);
    return run.size();
  }

  // The callbacks one firing runs, copied out under the lock (the once list
  // is emptied), so that none runs, and no task starts, while it is held.
  std::vector<Entry> take(const std::string& event) {
    std::vector<Entry> run;
    std::lock_guard<std::mutex> g(lock);
    if (!tables_) return run;
    auto& [callbacks, onceCallbacks] = *tables_;
    if (auto it = callbacks.find(event); it != callbacks.end()) run = it->second;
    if (auto it = onceCallbacks.find(event); it != onceCallbacks.end()) {
      for (auto& cb : it->second) run.push_back(std::move(cb));
      it->second.clear();
    }
    return run;
  }

  using Table = std::map<std::string, std::vector<Entry>>;
  struct Tables {
    Table callbacks;
    Table onceCallbacks;
  };

  void add(Table Tables::*table, const std::string& event, Entry entry) {
    std::lock_guard<std::mutex> g(lock);
    if (!tables_) tables_ = std::make_unique<Tables>();
    ((*tables_).*table)[event].push_back(std::move(entry));
  }

  const asio::any_io_executor executor_;
  std::mutex lock;  // guards tables_ only
  // Made by the first callback added: an emitter nobody listens to (most
  // sessions') costs no more than its executor and its lock.
  std::unique_ptr<Tables> tables_;
};

// The untyped emitter: the values of a firing are one list of any kind.
using Args = std::vector<std::any>;

class EventEmitter : public Emitter<Args> {
 public:
  using Emitter<Args>::Emitter;

  template <class... V>
  void Emit(const std::string& event, V&&... data) {
    Emitter<Args>::Emit(event, Args{std::any(std::forward<V>(data))...});
  }
  template <class... V>
  void EmitSync(const std::string& event, V&&... data) {
    Emitter<Args>::EmitSync(event, Args{std::any(std::forward<V>(data))...});
  }
};

std::shared_ptr<EventEmitter> NewEmitter(asio::any_io_executor executor);

}  // namespace pealwick

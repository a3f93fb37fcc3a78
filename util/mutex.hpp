#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis
// (-Wthread-safety, `make lint`) can follow: a field marked
// FERRY_GUARDED_BY(m) is touched only with m held, and a function marked
// FERRY_REQUIRES(m) is called only with m held; the build then fails where
// one is not. Other compilers see plain std::mutex and no attributes.

#include <mutex>

#if defined(__clang__)
#define FERRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FERRY_THREAD_ANNOTATION(x)
#endif

#define FERRY_CAPABILITY(x) FERRY_THREAD_ANNOTATION(capability(x))
#define FERRY_SCOPED_CAPABILITY FERRY_THREAD_ANNOTATION(scoped_lockable)
#define FERRY_GUARDED_BY(x) FERRY_THREAD_ANNOTATION(guarded_by(x))
#define FERRY_PT_GUARDED_BY(x) FERRY_THREAD_ANNOTATION(pt_guarded_by(x))
#define FERRY_REQUIRES(...) FERRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FERRY_ACQUIRE(...) FERRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FERRY_RELEASE(...) FERRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FERRY_EXCLUDES(...) FERRY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace util {

class FERRY_CAPABILITY("mutex") Mutex {
 public:
  void lock() FERRY_ACQUIRE() { m_.lock(); }
  void unlock() FERRY_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds `m` from construction to destruction, as std::lock_guard does.
class FERRY_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& m) FERRY_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() FERRY_RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& m_;
};

}  // namespace util

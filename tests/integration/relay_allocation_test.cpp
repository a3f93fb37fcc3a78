// A pipe in steady state allocates nothing per message: every allocation of
// the process is counted (operator new and aligned_alloc, which Asio's
// coroutine frames come from) except the test thread's own, while messages
// cross a pipe one at a time, each relayed alone.
//
// Its own executable: it replaces the process's allocation functions. Under a
// sanitizer, whose allocator those would bypass, it is skipped.

#include "tests/integration/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERRY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERRY_SANITIZED 1
#endif

#ifndef FERRY_SANITIZED
namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
thread_local bool testThread = false;

void counted() noexcept {
  if (counting.load(std::memory_order_relaxed) && !testThread) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept;

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  counted();
  return memalign(alignment, size);
}

void* operator new(std::size_t size) {
  counted();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
  counted();
  if (void* p = memalign(static_cast<std::size_t>(align), size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The library's operator delete frees with free(), as these allocate.
#endif

namespace {

using namespace relaytest;

// Each message goes out only once the one before it has arrived, so every
// one is read and written alone, both ways; after the caches are warm, the
// server's threads must not allocate for them. They may now and then (a
// timer, a log line): a cost per message would be thousands.
void expectNoAllocationPerMessage(auto& p) {
#ifdef FERRY_SANITIZED
  (void)p;
  GTEST_SKIP() << "a sanitizer owns the allocation functions";
#else
  testThread = true;
  const Bytes payload(1024, 7);
  auto roundTrips = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(p.c->sendFrame(op::binary, payload));
      auto f = p.a->readFrame();
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_EQ(f->payload.size(), payload.size());
      ASSERT_FALSE(p.a->sendFrame(op::binary, payload));
      f = p.c->readFrame();
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_EQ(f->payload.size(), payload.size());
    }
  };
  roundTrips(200);  // caches warmed
  counting = true;
  constexpr int kRoundTrips = 2000;
  roundTrips(kRoundTrips);
  counting = false;
  EXPECT_LT(allocations.load(), 2 * kRoundTrips / 20)
      << "allocations while relaying " << 2 * kRoundTrips << " messages";
#endif
}

TEST_F(Relay, MessagesOneAtATimeAllocateNothing) {
  auto p = pipe();
  expectNoAllocationPerMessage(p);
}

class TlsRelay : public Relay {
 protected:
  TlsRelay() { useTls = true; }
};

TEST_F(TlsRelay, MessagesOneAtATimeAllocateNothingOverTls) {
  auto p = pipe();
  expectNoAllocationPerMessage(p);
}

}  // namespace

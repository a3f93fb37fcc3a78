#pragma once
// FERRY_ASSERT(condition): an invariant the code relies on, checked where
// FERRY_CHECKS is defined (debug and sanitizer builds: the top
// CMakeLists.txt sets it) and compiled away elsewhere, where the condition
// is not even evaluated. A failed check prints where it failed and aborts.

#include <cstdio>
#include <cstdlib>

#if defined(FERRY_CHECKS)
#define FERRY_ASSERT(condition)                                                                              \
  do {                                                                                                       \
    if (!(condition)) {                                                                                      \
      std::fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, __func__, #condition);       \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (false)
#else
#define FERRY_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

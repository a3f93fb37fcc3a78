#pragma once
// The fuzz targets' assertion: unlike assert() it stays on in release
// builds, and it aborts so that libFuzzer and the replay runner both see the
// failure and keep the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

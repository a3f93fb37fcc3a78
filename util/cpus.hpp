#pragma once
// How many threads the process can usefully run. Safe from any thread.

namespace util {

// Number of CPUs this process may run on (its affinity mask).
unsigned usableCpus();

}  // namespace util

#pragma once
// The process's own start, before anything else opens a descriptor.

namespace util {

// Makes the process safe to run whatever its parent left it: SIGPIPE is
// ignored, so a closed standard output or socket gives EPIPE instead of
// ending the process; and each of the descriptors 0, 1 and 2 that is closed
// gets /dev/null, so no file opened later takes its number and receives what
// is meant for standard output. Call first thing in main, from one thread.
void PrepareProcess();

}  // namespace util

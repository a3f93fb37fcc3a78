#pragma once
// How far the peer of a TCP socket has got: the bytes it has acknowledged,
// which grow as long as it reads, however slowly.

#include <cstdint>
#include <optional>

namespace util {

// Bytes of this socket's data the peer has acknowledged so far; none when
// the descriptor is not a TCP socket or the kernel does not tell.
std::optional<std::uint64_t> BytesAcked(int fd) noexcept;

}  // namespace util

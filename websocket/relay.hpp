#pragma once
// The relay engine: passes the data messages of one Connection on to
// another, frame by frame, working on the connections' own read buffers and
// write locks (relay.cpp; the shared private part is connection_impl.hpp).
//
// Thread safety: as Connection. Both connections run on one strand.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace websocket {

class Connection;

// Limits of relay(); 0 = no limit.
struct RelayLimits {
  std::size_t messageMax = 0;     // a larger message ends the relay, nothing of it sent
  std::size_t fragmentedMax = 0;  // a fragmented message larger than this, all fragments counted, ends it too
};

// Where relay() reports what it passed on: after each write that went out,
// the whole messages and payload bytes it carried. `add` runs on the relay's
// thread, so a per-thread counter, or one that only this relay writes,
// needs no atomic read-modify-write. `owner` and `tag` are the caller's.
struct RelayCounter {
  void (*add)(void* owner, int tag, std::uint64_t messages, std::uint64_t bytes) noexcept = nullptr;
  void* owner = nullptr;
  int tag = 0;
  void operator()(std::uint64_t messages, std::uint64_t bytes) const noexcept {
    if (add != nullptr) add(owner, tag, messages, bytes);
  }
};

// How relay() ended: a failed read of `from` (the peer closed, broke the
// protocol or a limit, or the network failed; the answer, if any, has been
// sent) or a failed write to `to`.
struct RelayEnd {
  bool readFailed = true;
  boost::system::error_code error;
};

// Copies every data message from `from` to `to`, in order, each as one frame
// of its type, until a read of `from` or a write to `to` fails. Control
// frames of `from` are answered on `from` as read() does and never passed
// on. An unfragmented frame goes out as it arrives: the whole frames in the
// read buffer are rewritten in place into one contiguous run, each payload
// unmasked and moved up against the frame before it in one pass (one write
// carries what one read brought, whatever the count of frames); a frame
// larger than the read buffer may grow to is passed on in pieces, the
// outgoing header written from the incoming length, with `to`'s write lock
// held from its header to its last byte. A fragmented message is joined
// first, as read() joins it. So what a relay holds is bounded by its read
// buffer (256 KiB at most) whatever the message size, fragmented messages
// aside.
//
// The read buffer is taken, from a per-thread cache, when the socket becomes
// readable and grows (doubling) while reads fill it; once the peer has
// nothing more to send, a plain TCP connection gives it back and waits for
// readability without reading, so an idle relay holds no buffer. Call it
// with no read() outstanding on `from`, on the strand both connections run
// on; the other direction may run at the same time with the roles swapped.
boost::asio::awaitable<RelayEnd> relay(Connection& from, Connection& to, RelayLimits limits, RelayCounter counter = {});

}  // namespace websocket

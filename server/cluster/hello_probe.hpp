#pragma once
// Whether a ferry-server answers at an address: "/hello" asked there, for a
// node that restarts and finds its tag still held by an earlier run.

#include <chrono>
#include <string>

namespace server::cluster {

// Asks `address` (host:port; over TLS when `tls`, the certificate not
// checked: only the answer counts) for "/hello" and waits for the answer
// for at most `within`. Blocking: for start-up only, never on an I/O
// thread. True when the answer is "hello".
bool AnswersHello(const std::string& address, bool tls, std::chrono::milliseconds within);

}  // namespace server::cluster

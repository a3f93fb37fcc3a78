// ferry-bench-echo: the far end of the direct and proxy topologies. Accepts a
// WebSocket upgrade on any path and echoes every data message back, one frame
// per frame, unmasked as a server writes it.
//
//   ferry-bench-echo --port N [--host 127.0.0.1] [--threads N]
//
// One io_context per thread; accepted sockets are dealt round-robin. Runs
// until SIGTERM or SIGINT.

#include "bench/peer.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace bench;

asio::awaitable<void> Serve(tcp::socket sock) {
  try {
    sock.set_option(tcp::no_delay(true));
    char head[8192];
    std::size_t have = 0;
    std::size_t headEnd = std::string_view::npos;
    while (headEnd == std::string_view::npos) {
      if (have == sizeof head) co_return;
      have += co_await sock.async_read_some(asio::buffer(head + have, sizeof head - have), asio::use_awaitable);
      headEnd = std::string_view(head, have).find("\r\n\r\n");
    }
    std::string_view req(head, headEnd + 2);
    std::string_view key = HeaderValue(req, "Sec-WebSocket-Key");
    if (key.empty()) {
      static constexpr std::string_view bad =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(bad), asio::use_awaitable);
      co_return;
    }
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptFor(key) + "\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(resp), asio::use_awaitable);
    std::size_t used = headEnd + 4;
    co_await EchoLoop(sock, false, reinterpret_cast<const std::uint8_t*>(head + used), have - used);
  } catch (const std::exception&) {
    // The peer went away; nothing to report for an echo.
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acc, std::vector<std::unique_ptr<asio::io_context>>& iocs) {
  std::size_t next = 0;
  for (;;) {
    auto& target = *iocs[next++ % iocs.size()];
    auto [ec, sock] = co_await acc.async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // EMFILE and the like: keep serving those already open
    asio::co_spawn(target, Serve(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned threads = std::thread::hardware_concurrency();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--threads")
      threads = static_cast<unsigned>(std::stoi(v));
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  if (threads == 0) threads = 1;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (unsigned i = 0; i < threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acc(*iocs[0]);
  tcp::endpoint ep(asio::ip::make_address(host), port);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  std::printf("listening %s:%u\n", host.c_str(), acc.local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set signals(*iocs[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& c : iocs) c->stop();
  });
  asio::co_spawn(*iocs[0], Accept(acc, iocs), asio::detached);
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : iocs) guards.push_back(asio::make_work_guard(*c));
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&, i] { iocs[i]->run(); });
  iocs[0]->run();
  for (auto& c : iocs) c->stop();
  for (auto& t : pool) t.join();
  // Open connections' coroutines are dropped with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

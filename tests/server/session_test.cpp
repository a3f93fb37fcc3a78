// A session's end: its hooks, in order, each once, before it counts as
// ended; one added while they run still runs, one added after runs at once.

#include "server/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SessionEnd, HooksRunInOrderOnceBeforeTheSessionCountsAsEnded) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(ioc);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted(asio::make_strand(ioc));
  acceptor.accept(accepted);
  auto session = server::NewSession(std::make_shared<websocket::Connection>(websocket::Stream(std::move(accepted))));

  std::vector<std::string> ran;
  server::Session* s = session.get();
  session->OnEnd([&] { ran.push_back(s->ended() ? "first, ended" : "first"); });
  session->OnEnd([&] {
    ran.push_back("second");
    s->OnEnd([&] { ran.push_back(s->ended() ? "added meanwhile, ended" : "added meanwhile"); });
  });
  session->OnEnd([&] { ran.push_back("third"); });
  session->Start();
  peer.close();  // the read loop ends, and the session with it
  ioc.run();

  EXPECT_TRUE(session->ended());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "added meanwhile"}));
  session->OnEnd([&] { ran.push_back("after"); });  // at once
  EXPECT_EQ(ran.back(), "after");
  EXPECT_EQ(ran.size(), 5u);
}

}  // namespace

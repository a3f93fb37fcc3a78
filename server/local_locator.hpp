#pragma once
// One node on its own: every question is the Registry's, answered at once,
// so a pipe setup takes the registry lock three times (openPipe and one
// attach per end) and nothing else.

#include "server/locator.hpp"
#include "server/registry.hpp"

namespace server {

class LocalLocator final : public Locator {
 public:
  explicit LocalLocator(Registry& registry) : registry_(registry) {}

  boost::system::error_code start() override { return {}; }
  asio::awaitable<void> readyToServe() override;
  void stop() override {}
  bool ready() const override { return true; }
  void addGauges(metrics::Gauges&) const override {}
  std::string_view idPrefix() const noexcept override { return {}; }

  asio::awaitable<void> registerSession(Role role, std::shared_ptr<Session> session) override;
  Registry::Claimed claimName(const std::string& name, const std::shared_ptr<Session>& session) override;
  void releaseName(const std::string& name, const Session* session) override;
  asio::awaitable<std::optional<std::string>> nameOwner(std::string name) override;
  asio::awaitable<Registry::Opened> openPipe(std::string_view clientId, std::string_view target, bool named,
                                             asio::io_context* deadlineContext) override;
  asio::awaitable<Registry::Attach> attach(std::string_view pipeId, std::string_view sessionId,
                                           std::shared_ptr<websocket::Connection> conn,
                                           const Identity* who = nullptr) override;
  asio::awaitable<bool> handOver(ResponseWriter& w, const Request& r, std::string_view pipeId) override;

 private:
  Registry& registry_;
};

}  // namespace server

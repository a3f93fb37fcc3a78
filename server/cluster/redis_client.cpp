#include "server/cluster/redis_client.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace server::cluster {

namespace asio = boost::asio;

namespace {

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = RedisReply::Type::string; break;
    case REDIS_REPLY_STATUS: out.type = RedisReply::Type::status; break;
    case REDIS_REPLY_ERROR: out.type = RedisReply::Type::error; break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::Type::integer; break;
    case REDIS_REPLY_ARRAY: out.type = RedisReply::Type::array; break;
    default: out.type = RedisReply::Type::nil; break;
  }
  if (r->str) out.str.assign(r->str, r->len);
  out.integer = r->integer;
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

}  // namespace

// One hiredis connection. hiredis owns the socket; the descriptor here only
// waits for readiness and is released before hiredis closes it. hiredis's
// event hooks have one-shot semantics: a wait, once fired, is armed again
// only when hiredis asks for it.
struct RedisClient::Link : std::enable_shared_from_this<Link> {
  Link(asio::strand<asio::io_context::executor_type>& strand, std::chrono::milliseconds timeout)
      : fd(strand), deadline(strand), timeout(timeout) {}

  RedisClient* client = nullptr;  // none once the client has let go of it
  redisAsyncContext* ac = nullptr;
  asio::posix::stream_descriptor fd;
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;
  bool up = false;
  // Commands sent and not yet answered; while there are any, the next reply
  // is due within `timeout` of the last one (Redis answers in order).
  int unanswered = 0;
  asio::steady_timer deadline;
  std::chrono::milliseconds timeout;

  void sent() {
    if (unanswered++ == 0) armDeadline();
  }
  void answered() {
    if (unanswered == 0) return;
    if (--unanswered > 0) {
      armDeadline();
    } else {
      deadline.cancel();
    }
  }
  void armDeadline() {
    deadline.expires_after(timeout);
    deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->client || self->unanswered == 0) return;
      if (self->deadline.expiry() > std::chrono::steady_clock::now()) return;  // armed again meanwhile
      self->client->timedOut(self);
    });
  }

  void arm(bool read) {
    bool& armed = read ? readArmed : writeArmed;
    if (armed || !ac) return;
    armed = true;
    fd.async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                  [self = shared_from_this(), read](const boost::system::error_code&) {
                    (read ? self->readArmed : self->writeArmed) = false;
                    bool& want = read ? self->wantRead : self->wantWrite;
                    if (!self->ac || !want) return;
                    want = false;
                    if (read) {
                      redisAsyncHandleRead(self->ac);
                    } else {
                      redisAsyncHandleWrite(self->ac);
                    }
                  });
  }

  static void addRead(void* p) {
    auto* l = static_cast<Link*>(p);
    l->wantRead = true;
    l->arm(true);
  }
  static void delRead(void* p) { static_cast<Link*>(p)->wantRead = false; }
  static void addWrite(void* p) {
    auto* l = static_cast<Link*>(p);
    l->wantWrite = true;
    l->arm(false);
  }
  static void delWrite(void* p) { static_cast<Link*>(p)->wantWrite = false; }
  static void cleanup(void* p) {
    auto* l = static_cast<Link*>(p);
    l->ac = nullptr;
    l->wantRead = l->wantWrite = false;
    boost::system::error_code ignored;
    l->fd.cancel(ignored);
    l->fd.release();
  }

  static void onConnect(const redisAsyncContext* ac, int status) {
    auto* l = static_cast<Link*>(ac->data);
    if (!l->client) return;
    // Up only once the PING sent after AUTH and SELECT is answered.
    if (status != REDIS_OK) l->client->linkDown(l, ac->errstr ? ac->errstr : "connect failed");
  }
  static void onDisconnect(const redisAsyncContext* ac, int status) {
    auto* l = static_cast<Link*>(ac->data);
    if (l->client) l->client->linkDown(l, ac->err && ac->errstr ? ac->errstr : "connection closed");
  }
};

namespace {}  // namespace

struct RedisClient::Pending {
  RedisClient::ReplyCallback done;
  asio::strand<asio::io_context::executor_type> strand;
  std::weak_ptr<Link> link;
};

namespace {

void onReply(redisAsyncContext*, void* r, void* privdata) {
  std::unique_ptr<RedisClient::Pending> p(static_cast<RedisClient::Pending*>(privdata));
  if (auto link = p->link.lock()) link->answered();
  if (!p->done) return;
  RedisClient::Reply reply =
      r ? RedisClient::Reply(convert(static_cast<redisReply*>(r))) : RedisClient::Reply(asio::error::connection_reset);
  // Outside hiredis's own call, so the callback may do anything.
  asio::post(p->strand, [done = std::move(p->done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
}

}  // namespace

RedisClient::RedisClient(asio::io_context& ioc, RedisAddress address, skrivel::LoggerPtr logger,
                         std::chrono::milliseconds timeout)
    : strand_(asio::make_strand(ioc)), address_(std::move(address)), logger_(std::move(logger)), timeout_(timeout) {}

RedisClient::~RedisClient() {
  if (link_ && link_->ac) {
    link_->client = nullptr;
    redisAsyncFree(link_->ac);
  }
}

void RedisClient::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->retry_ = std::make_unique<asio::steady_timer>(self->strand_);
    self->health_ = std::make_unique<asio::steady_timer>(self->strand_);
    self->connect();
    self->scheduleHealth();
  });
}

void RedisClient::scheduleHealth() {
  health_->expires_after(kHealthInterval);
  health_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    // A subscribed connection sends nothing else; its health is its
    // companion connection's (the owner calls reconnect()).
    if (self->channel_.empty() && self->link_ && self->link_->up) self->command({"PING"});
    self->scheduleHealth();
  });
}

void RedisClient::reconnect() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopped_ || !self->link_) return;
    self->dropLink("reconnecting");
  });
}

void RedisClient::stop() {
  // Posted, never run inline: hiredis must not free its context from inside
  // one of its own callbacks.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    if (self->retry_) self->retry_->cancel();
    if (self->health_) self->health_->cancel();
    if (auto link = std::move(self->link_)) {
      link->client = nullptr;
      if (link->ac) redisAsyncFree(link->ac);
    }
    self->connected_ = false;
    self->subscribed_ = false;
  });
}

void RedisClient::connect() {
  if (stopped_) return;
  boost::system::error_code ec;
  asio::ip::make_address(address_.host, ec);
  if (!ec) return connectTo(address_.host);
  // A name is resolved without blocking the thread; hiredis would call
  // getaddrinfo itself.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
  resolver->async_resolve(address_.host, std::to_string(address_.port),
                          [self = shared_from_this(), resolver](const boost::system::error_code& ec,
                                                                const asio::ip::tcp::resolver::results_type& results) {
                            if (self->stopped_) return;
                            if (ec || results.empty()) {
                              self->linkDown(nullptr, "cannot resolve " + self->address_.host + ": " + ec.message());
                              return;
                            }
                            self->connectTo(results.begin()->endpoint().address().to_string());
                          });
}

void RedisClient::connectTo(const std::string& ip) {
  redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), address_.port);
  if (!ac || ac->err) {
    std::string why = ac && ac->errstr ? ac->errstr : "out of memory";
    if (ac) redisAsyncFree(ac);
    linkDown(nullptr, why);
    return;
  }
  auto link = std::make_shared<Link>(strand_, timeout_);
  link->client = this;
  link->ac = ac;
  boost::system::error_code ec;
  link->fd.assign(ac->c.fd, ec);
  if (ec) {
    link->ac = nullptr;
    link->fd.release();
    link->client = nullptr;
    redisAsyncFree(ac);
    linkDown(nullptr, ec.message());
    return;
  }
  // A silent peer is found by the kernel too: probes after a second of
  // quiet, and unacknowledged data gives up after the reply deadline.
  int fd = ac->c.fd, on = 1, idle = 1, interval = 1, count = 3;
  auto userTimeout = static_cast<unsigned>(timeout_.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  ac->data = link.get();
  ac->ev.data = link.get();
  ac->ev.addRead = &Link::addRead;
  ac->ev.delRead = &Link::delRead;
  ac->ev.addWrite = &Link::addWrite;
  ac->ev.delWrite = &Link::delWrite;
  ac->ev.cleanup = &Link::cleanup;
  redisAsyncSetConnectCallback(ac, &Link::onConnect);
  redisAsyncSetDisconnectCallback(ac, &Link::onDisconnect);
  link_ = link;
  // hiredis has started a non-blocking connect; the first write readiness
  // completes it. AUTH and SELECT go first, before anything else is sent;
  // the link is up when the PING after them is answered. The connect, too,
  // must be done within the reply deadline.
  Link::addWrite(link.get());
  auto queue = [&](const std::vector<std::string>& args, ReplyCallback done) {
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    for (const auto& a : args) argv.push_back(a.c_str()), len.push_back(a.size());
    if (redisAsyncCommandArgv(ac, onReply, new Pending{std::move(done), strand_, link}, static_cast<int>(argv.size()),
                              argv.data(), len.data()) == REDIS_OK)
      link->sent();
  };
  auto refused = [weak = weak_from_this()](Reply r) {
    auto self = weak.lock();
    if (!self || !r || !r->isError()) return;
    if (!self->outage_ && self->logger_) self->logger_->Error("redis refused:", r->str);
    self->outage_ = true;
    if (self->link_ && self->link_->ac) redisAsyncDisconnect(self->link_->ac);
  };
  if (!address_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    queue(auth, refused);
  }
  if (address_.db != 0) queue({"SELECT", std::to_string(address_.db)}, refused);
  queue({"PING"}, [weak = weak_from_this(), weakLink = std::weak_ptr<Link>(link)](Reply r) {
    auto self = weak.lock();
    auto l = weakLink.lock();
    if (!self || !l || !r || r->isError() || self->link_ != l || !l->client) return;
    self->linkUp(l.get());
  });
}

void RedisClient::linkUp(Link* link) {
  link->up = true;
  connected_ = true;
  backoff_ = std::chrono::milliseconds(100);
  if (logger_ && (outage_ || !everConnected_))
    logger_->Info("redis connected:", address_.host + ":" + std::to_string(address_.port));
  outage_ = false;
  everConnected_ = true;
  sendSubscribe();
  if (onConnected_) onConnected_();
}

void RedisClient::linkDown(Link* link, const std::string& why) {
  bool wasUp = link && link->up;
  if (link) {
    link->up = false;
    link->client = nullptr;
  }
  if (link && link_.get() != link) return;  // an old link
  // The context is freed by hiredis right after this callback; the link
  // itself lives on in its pending waits until they have run.
  link_.reset();
  lost(why, wasUp);
}

void RedisClient::timedOut(const std::shared_ptr<Link>& link) {
  if (link_ != link) return;
  dropLink("no reply within " + std::to_string(timeout_.count()) + " ms");
}

void RedisClient::dropLink(const std::string& why) {
  // Not from inside a hiredis callback: the context is freed here, and its
  // pending commands fail now rather than whenever the peer answers.
  auto link = std::move(link_);
  bool wasUp = link && link->up;
  if (link) {
    link->up = false;
    link->client = nullptr;
    link->deadline.cancel();
    if (link->ac) redisAsyncFree(link->ac);
  }
  lost(why, wasUp);
}

void RedisClient::lost(const std::string& why, bool wasUp) {
  connected_ = false;
  subscribed_ = false;
  if (stopped_) return;
  if (!outage_ && logger_) logger_->Error("redis unreachable:", why);
  outage_ = true;
  if (wasUp && onDisconnected_) onDisconnected_();
  scheduleReconnect();
}

void RedisClient::scheduleReconnect() {
  if (stopped_ || !retry_) return;
  retry_->expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
  retry_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self && !self->link_) self->connect();
  });
}

void RedisClient::command(std::vector<std::string> args, ReplyCallback done) {
  asio::dispatch(strand_, [self = shared_from_this(), args = std::move(args), done = std::move(done)]() mutable {
    auto fail = [&] {
      if (done) asio::post(self->strand_, [done = std::move(done)] { done(asio::error::not_connected); });
    };
    if (!self->link_ || !self->link_->up || !self->link_->ac) return fail();
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    argv.reserve(args.size());
    len.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      len.push_back(a.size());
    }
    auto* pending = new Pending{std::move(done), self->strand_, self->link_};
    if (redisAsyncCommandArgv(self->link_->ac, onReply, pending, static_cast<int>(argv.size()), argv.data(),
                              len.data()) != REDIS_OK) {
      done = std::move(pending->done);
      delete pending;
      return fail();
    }
    self->link_->sent();
  });
}

void RedisClient::subscribe(std::string channel, MessageCallback onMessage) {
  asio::dispatch(strand_,
                 [self = shared_from_this(), channel = std::move(channel), onMessage = std::move(onMessage)]() mutable {
                   self->channel_ = std::move(channel);
                   self->onMessage_ = std::move(onMessage);
                   if (self->link_ && self->link_->up) self->sendSubscribe();
                 });
}

void RedisClient::sendSubscribe() {
  if (channel_.empty() || !link_ || !link_->ac) return;
  const char* argv[] = {"SUBSCRIBE", channel_.c_str()};
  std::size_t len[] = {9, channel_.size()};
  // The callback stays with hiredis for every message of the channel and is
  // called once more, with no reply, when the connection goes.
  redisAsyncCommandArgv(
      link_->ac,
      [](redisAsyncContext* ac, void* r, void*) {
        auto* reply = static_cast<redisReply*>(r);
        auto* l = static_cast<Link*>(ac->data);
        if (!reply || !l || !l->client || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
        RedisClient* c = l->client;
        std::string_view kind(reply->element[0]->str, reply->element[0]->len);
        if (kind == "subscribe") c->subscribed_ = true;
        if (kind != "message") return;
        if (!c->onMessage_) return;
        // Messages are handled right here, on the strand, in the order they came.
        c->onMessage_(std::string_view(reply->element[1]->str, reply->element[1]->len),
                      std::string_view(reply->element[2]->str, reply->element[2]->len));
      },
      nullptr, 2, argv, len);
}

}  // namespace server::cluster

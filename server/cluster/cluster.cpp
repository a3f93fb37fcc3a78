#include "server/cluster/cluster.hpp"

#include "util/auth.hpp"

#include <boost/asio/post.hpp>

#include <hiredis/hiredis.h>

#include <memory>

namespace server::cluster {

namespace asio = boost::asio;

namespace {

// Returns role and state: {"live"|"ended"|"unknown", role}. A live record
// of a node whose liveness key is gone counts as ended.
constexpr const char* kLookupScript = R"(local role = redis.call('HGET', KEYS[1], ARGV[1])
if role then
  if redis.call('EXISTS', KEYS[2]) == 1 then return {'live', role} end
  return {'ended', role}
end
local ended = redis.call('GET', KEYS[3])
if ended then return {'ended', ended} end
return {'unknown', ''})";

constexpr const char* kEndScript = R"(redis.call('HDEL', KEYS[1], ARGV[1])
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
return 1)";

constexpr const char* kClaimScript = R"(local t = redis.call('TIME')
redis.call('ZADD', KEYS[1], t[1] * 1000000 + t[2], ARGV[1])
return 1)";

// The newest claim whose node is alive.
constexpr const char* kNameScript = R"(for _, id in ipairs(redis.call('ZREVRANGE', KEYS[1], 0, -1)) do
  if redis.call('EXISTS', 'ferry:node:' .. string.sub(id, 1, 2)) == 1 then return id end
end
return false)";

struct SyncReply {
  std::unique_ptr<redisReply, void (*)(void*)> r{nullptr, freeReplyObject};
};

SyncReply run(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> len;
  for (const auto& a : args) argv.push_back(a.data()), len.push_back(a.size());
  SyncReply out;
  out.r.reset(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data())));
  return out;
}

// A blocking connection, for start-up and shutdown only, never on an I/O thread.
std::unique_ptr<redisContext, void (*)(redisContext*)> connectBlocking(const RedisAddress& a, std::string& why) {
  timeval tv{2, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnectWithTimeout(a.host.c_str(), a.port, tv),
                                                           redisFree);
  if (!c || c->err) {
    why = c ? c->errstr : "out of memory";
    c.reset();
    return c;
  }
  redisSetTimeout(c.get(), tv);
  auto check = [&](SyncReply r) {
    if (r.r && r.r->type != REDIS_REPLY_ERROR) return true;
    why = r.r ? std::string(r.r->str, r.r->len) : std::string(c->errstr);
    return false;
  };
  if (!a.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!a.user.empty()) auth.push_back(a.user);
    auth.push_back(a.password);
    if (!check(run(c.get(), auth))) c.reset();
  }
  if (c && a.db != 0 && !check(run(c.get(), {"SELECT", std::to_string(a.db)}))) c.reset();
  return c;
}

}  // namespace

Cluster::Cluster(asio::io_context& ioc, ClusterConfig config, skrivel::LoggerPtr logger)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      instance_(util::GenRandomstring(12)),
      redis_(std::make_shared<RedisClient>(ioc, config_.address, logger_)),
      subscriber_(std::make_shared<RedisClient>(ioc, config_.address, nullptr)) {}

Cluster::~Cluster() = default;

Cluster::Claim Cluster::claim(std::string& why, const std::function<bool(const std::string&)>& answers) {
  auto c = connectBlocking(config_.address, why);
  if (!c) return Claim::unreachable;
  auto r = run(c.get(), {"SET", nodeKey(node()), nodeValue(), "NX", "PX", std::to_string(kNodeTtl.count())});
  if (!r.r || r.r->type == REDIS_REPLY_ERROR) {
    why = r.r ? std::string(r.r->str, r.r->len) : std::string(c->errstr);
    return Claim::unreachable;
  }
  if (r.r->type == REDIS_REPLY_NIL) {
    auto held = run(c.get(), {"GET", nodeKey(node())});
    std::string by = held.r && held.r->type == REDIS_REPLY_STRING ? std::string(held.r->str, held.r->len) : "";
    std::string at = by.substr(0, by.find(' '));
    // An earlier run at this very address that no longer answers there
    // (killed, and restarted before its key ran out): the tag is this run's.
    bool restarted = !by.empty() && at == advertise() && answers && !answers(at);
    if (restarted) r = run(c.get(), {"SET", nodeKey(node()), nodeValue(), "PX", std::to_string(kNodeTtl.count())});
    if (!restarted || !r.r || r.r->type != REDIS_REPLY_STATUS) {
      why = "node " + node() + " is alive already" + (by.empty() ? "" : " (at " + at + ")");
      return Claim::tagAlive;
    }
    if (logger_) logger_->Info("cluster took over:", "node " + node() + " of an earlier run at " + at + ", which does not answer");
  }
  // Sessions an earlier run of this tag left behind are ended.
  run(c.get(), {"DEL", liveKey(node())});
  claimed_ = true;
  return Claim::claimed;
}

void Cluster::start() {
  std::weak_ptr<Cluster> weak = weak_from_this();
  redis_->onConnected([weak] {
    if (auto self = weak.lock()) self->connected();
  });
  subscriber_->subscribe("ferry:cmd:" + node(), [weak](std::string_view, std::string_view message) {
    auto self = weak.lock();
    if (!self || !self->onDelivery_) return;
    auto space = message.find(' ');
    if (space == std::string_view::npos) return;
    self->received_.fetch_add(1, std::memory_order_relaxed);
    self->onDelivery_(message.substr(0, space), message.substr(space + 1));
  });
  asio::post(redis_->strand(), [self = shared_from_this()] {
    self->timer_ = std::make_unique<asio::steady_timer>(self->redis_->strand());
    self->scheduleRefresh();
  });
  redis_->start();
  subscriber_->start();
}

void Cluster::stop() {
  asio::post(redis_->strand(), [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
  redis_->stop();
  subscriber_->stop();
}

void Cluster::remove() {
  std::string why;
  if (auto c = connectBlocking(config_.address, why)) {
    // Only this run's key: a node that took the tag over since keeps it.
    auto held = run(c.get(), {"GET", nodeKey(node())});
    if (held.r && held.r->type == REDIS_REPLY_STRING && std::string_view(held.r->str, held.r->len) == nodeValue())
      run(c.get(), {"DEL", nodeKey(node())});
  }
}

void Cluster::send(std::vector<std::string> args, RedisClient::ReplyCallback done) {
  commands_.fetch_add(1, std::memory_order_relaxed);
  redis_->command(std::move(args), std::move(done));
}

void Cluster::connected() {
  if (!claimed_) {
    // Redis could not be reached at start-up: the tag is taken now, unless
    // a live node holds it.
    send({"SET", nodeKey(node()), nodeValue(), "NX", "PX", std::to_string(kNodeTtl.count())},
         [self = shared_from_this()](RedisClient::Reply r) {
           if (!r || r->isError()) return;
           if (r->type == RedisReply::Type::nil) {
             if (!self->conflictLogged_)
               self->logger_->Error("cluster disabled:", "node " + self->node() + " is alive already");
             self->conflictLogged_ = true;
             return;
           }
           self->claimed_ = true;
           self->connected();
         });
    return;
  }
  refresh();
  // Redis may have come back empty: every live session is recorded again.
  std::vector<std::string> args{"HSET", liveKey(node())};
  for (const auto& [id, role] : live_) {
    args.push_back(id);
    args.push_back(std::string(server::name(role)));
    if (args.size() >= 2002) {
      send(std::exchange(args, {"HSET", liveKey(node())}));
    }
  }
  if (args.size() > 2) send(std::move(args));
  for (const auto& [name, id] : names_) send({"EVAL", kClaimScript, "1", "ferry:name:" + name, id});
  send({"PEXPIRE", liveKey(node()), std::to_string(std::chrono::milliseconds(kEndedRetention).count())});
}

void Cluster::refresh() {
  if (!claimed_ || !redis_->connected()) return;
  send({"SET", nodeKey(node()), nodeValue(), "PX", std::to_string(kNodeTtl.count())});
  if (!live_.empty())
    send({"PEXPIRE", liveKey(node()), std::to_string(std::chrono::milliseconds(kEndedRetention).count())});
}

void Cluster::scheduleRefresh() {
  timer_->expires_after(kRefresh);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    if (self->claimed_) {
      self->refresh();
    } else if (self->redis_->connected()) {
      self->connected();
    }
    self->scheduleRefresh();
  });
}

void Cluster::sessionStarted(const std::string& id, Role role, std::function<void()> recorded) {
  asio::post(redis_->strand(), [self = shared_from_this(), id, role, recorded = std::move(recorded)]() mutable {
    self->live_.emplace(id, role);
    if (!self->claimed_) {
      if (recorded) recorded();
      return;
    }
    self->send({"HSET", self->liveKey(self->node()), id, std::string(server::name(role))},
               [recorded = std::move(recorded)](const RedisClient::Reply&) {
                 if (recorded) recorded();
               });
  });
}

void Cluster::sessionEnded(const std::string& id) {
  asio::post(redis_->strand(), [self = shared_from_this(), id] {
    auto it = self->live_.find(id);
    if (it == self->live_.end()) return;
    Role role = it->second;
    self->live_.erase(it);
    if (!self->claimed_) return;
    self->send({"EVAL", kEndScript, "2", self->liveKey(self->node()), "ferry:ended:" + id, id,
                std::string(server::name(role)), std::to_string(kEndedRetention.count())});
  });
}

void Cluster::lookup(const std::string& id, std::function<void(Entry)> done) {
  if (id.size() < 2) {
    asio::post(redis_->strand(), [done = std::move(done)] { done(Entry{}); });
    return;
  }
  auto tag = tagOf(id);
  send({"EVAL", kLookupScript, "3", liveKey(tag), nodeKey(tag), "ferry:ended:" + id, id},
       [done = std::move(done)](RedisClient::Reply r) {
         Entry e;
         if (r && r->type == RedisReply::Type::array && r->elements.size() == 2) {
           const auto& state = r->elements[0].str;
           if (state == "live" || state == "ended") {
             e.state = state == "live" ? Entry::State::live : Entry::State::ended;
             e.role = r->elements[1].str == "client" ? Role::client : Role::agent;
           }
         }
         done(e);
       });
}

void Cluster::nameClaimed(const std::string& name, const std::string& id, const std::optional<std::string>& owner) {
  // With users, the claim carries its user: "<id> <user>" ("<id> " for the
  // operator's key), so every node judges a claim of the name by its owner.
  std::string claim = owner ? id + " " + *owner : id;
  asio::post(redis_->strand(), [self = shared_from_this(), name, claim = std::move(claim)] {
    self->names_.emplace_back(name, claim);
    if (self->claimed_) self->send({"EVAL", kClaimScript, "1", "ferry:name:" + name, claim});
  });
}

void Cluster::nameReleased(const std::string& name, const std::string& id) {
  asio::post(redis_->strand(), [self = shared_from_this(), name, id] {
    for (auto it = self->names_.begin(); it != self->names_.end(); ++it) {
      if (it->first != name || splitClaim(it->second).first != id) continue;
      if (self->claimed_) self->send({"ZREM", "ferry:name:" + name, it->second});
      self->names_.erase(it);
      break;
    }
  });
}

std::pair<std::string, std::optional<std::string>> Cluster::splitClaim(std::string_view claim) {
  auto space = claim.find(' ');
  if (space == std::string_view::npos) return {std::string(claim), std::nullopt};
  return {std::string(claim.substr(0, space)), std::string(claim.substr(space + 1))};
}

void Cluster::nameHolder(const std::string& name, std::function<void(bool, std::optional<std::string>)> done) {
  send({"EVAL", kNameScript, "1", "ferry:name:" + name}, [done = std::move(done)](RedisClient::Reply r) {
    if (!r || r->isError()) return done(false, std::nullopt);
    if (r->type != RedisReply::Type::string) return done(true, std::nullopt);
    done(true, r->str);
  });
}

void Cluster::nodeAddress(const std::string& tag, std::function<void(std::optional<std::string>)> done) {
  send({"GET", nodeKey(tag)}, [done = std::move(done)](RedisClient::Reply r) {
    if (!r || r->type != RedisReply::Type::string) return done(std::nullopt);
    done(r->str.substr(0, r->str.find(' ')));
  });
}

void Cluster::deliver(const std::string& sessionId, std::string text) {
  delivered_.fetch_add(1, std::memory_order_relaxed);
  // The message, "<session id> <text>", is made in the text's own buffer.
  text.reserve(sessionId.size() + 1 + text.size());
  text.insert(0, 1, ' ');
  text.insert(0, sessionId);
  send({"PUBLISH", "ferry:cmd:" + std::string(tagOf(sessionId)), std::move(text)});
}

}  // namespace server::cluster

#include "server/cluster/cluster.hpp"

#include "util/auth.hpp"

#include <boost/asio/post.hpp>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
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

// A name claim, ranked by the time it was first made (ARGV[2], the
// claiming node's wall clock in microseconds), so sending it again after
// Redis has lost it keeps its place; the name is noted in the node's
// ferry:names:<tag> too, so the node's next run can withdraw it.
constexpr const char* kClaimScript = R"(redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('EXPIRE', KEYS[2], ARGV[4])
return 1)";

// At the start of a run: every claim an earlier run of tag ARGV[1] left
// in the names it noted.
constexpr const char* kForgetRunScript = R"(for _, name in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local key = 'ferry:name:' .. name
  for _, id in ipairs(redis.call('ZRANGE', key, 0, -1)) do
    if string.sub(id, 1, 2) == ARGV[1] then redis.call('ZREM', key, id) end
  end
end
redis.call('DEL', KEYS[1])
return 1)";

// The newest claim whose node is alive.
constexpr const char* kNameScript = R"(for _, id in ipairs(redis.call('ZREVRANGE', KEYS[1], 0, -1)) do
  if redis.call('EXISTS', 'ferry:node:' .. string.sub(id, 1, 2)) == 1 then return id end
end
return false)";

// The wall clock, in milliseconds since the epoch: what another node can
// compare with its own.
std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

Cluster::Cluster(asio::io_context& ioc, ClusterConfig config, skrivel::LoggerPtr logger,
                 std::chrono::milliseconds commandMaxAge)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      instance_(util::GenRandomstring(12)),
      redis_(std::make_shared<RedisClient>(ioc, config_.address, logger_,
                                           std::chrono::milliseconds(config_.RedisTimeoutMs))),
      subscriber_(std::make_shared<RedisClient>(ioc, config_.address, nullptr,
                                                std::chrono::milliseconds(config_.RedisTimeoutMs))),
      commandMaxAge_(commandMaxAge) {}

Cluster::~Cluster() = default;

Cluster::Claim Cluster::claim(std::string& why, const std::function<bool(const std::string&)>& answers) {
  auto c = connectBlocking(config_.address, why);
  if (!c) return Claim::unreachable;
  auto sentAt = std::chrono::steady_clock::now();
  auto r = run(c.get(), {"SET", nodeKey(node()), nodeValue(), "NX", "PX", leaseMs()});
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
    if (restarted) r = run(c.get(), {"SET", nodeKey(node()), nodeValue(), "PX", leaseMs()});
    if (!restarted || !r.r || r.r->type != REDIS_REPLY_STATUS) {
      why = "node " + node() + " is alive already" + (by.empty() ? "" : " (at " + at + ")");
      return Claim::tagAlive;
    }
    if (logger_)
      logger_->Info("cluster took over:", "node " + node() + " of an earlier run at " + at + ", which does not answer");
  }
  // Sessions an earlier run of this tag left behind are ended, and its
  // name claims withdrawn.
  run(c.get(), {"DEL", liveKey(node())});
  run(c.get(), {"EVAL", kForgetRunScript, "1", namesKey(), node()});
  claimed_ = true;
  leaseUntil_ = sentAt + std::chrono::milliseconds(config_.LeaseMs);
  return Claim::claimed;
}

void Cluster::start() {
  std::weak_ptr<Cluster> weak = weak_from_this();
  redis_->onConnected([weak] {
    if (auto self = weak.lock()) self->connected();
  });
  // The subscription is silent by nature; when the command link to the same
  // Redis goes down, it is made again too rather than trusted.
  redis_->onDisconnected([weak] {
    if (auto self = weak.lock()) self->subscriber_->reconnect();
  });
  subscriber_->subscribe("ferry:cmd:" + node(), [weak](std::string_view, std::string_view message) {
    auto self = weak.lock();
    if (!self || !self->onDelivery_) return;
    auto space = message.find(' ');
    if (space == std::string_view::npos) return;
    std::int64_t sent = 0;
    auto stamp = message.substr(0, space);
    if (auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), sent);
        ec == std::errc{} && p == stamp.data() + stamp.size()) {
      if (wallMillis() - sent > self->commandMaxAge_.count()) {
        self->stale_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      message.remove_prefix(space + 1);
      space = message.find(' ');
      if (space == std::string_view::npos) return;
    }
    self->received_.fetch_add(1, std::memory_order_relaxed);
    self->onDelivery_(message.substr(0, space), message.substr(space + 1));
  });
  asio::post(redis_->strand(), [self = shared_from_this()] {
    self->timer_ = std::make_unique<asio::steady_timer>(self->redis_->strand());
    self->leaseTimer_ = std::make_unique<asio::steady_timer>(self->redis_->strand());
    self->scheduleRefresh();
    if (self->claimed_) self->armLease();
  });
  redis_->start();
  subscriber_->start();
}

void Cluster::stop() {
  asio::post(redis_->strand(), [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
    if (self->leaseTimer_) self->leaseTimer_->cancel();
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
    send({"SET", nodeKey(node()), nodeValue(), "NX", "PX", leaseMs()},
         [self = shared_from_this(), sentAt = std::chrono::steady_clock::now()](RedisClient::Reply r) {
           if (!r || r->isError()) return;
           if (r->type == RedisReply::Type::nil) {
             if (!self->conflictLogged_)
               self->logger_->Error("cluster disabled:", "node " + self->node() + " is alive already");
             self->conflictLogged_ = true;
             return;
           }
           self->claimed_ = true;
           self->extendLease(sentAt);
           self->send({"DEL", self->liveKey(self->node())});
           self->send({"EVAL", kForgetRunScript, "1", self->namesKey(), self->node()});
           self->connected();
         });
    return;
  }
  refresh();
  // Redis may have come back empty: every live session is recorded again.
  std::vector<std::string> args{"HSET", liveKey(node())};
  for (const auto& [id, value] : live_) {
    args.push_back(id);
    args.push_back(value);
    if (args.size() >= 2002) {
      send(std::exchange(args, {"HSET", liveKey(node())}));
    }
  }
  if (args.size() > 2) send(std::move(args));
  for (const auto& c : names_) sendClaim(c);
  send({"PEXPIRE", liveKey(node()), std::to_string(std::chrono::milliseconds(kEndedRetention).count())});
}

void Cluster::refresh() {
  if (!claimed_ || !redis_->connected()) return;
  send({"SET", nodeKey(node()), nodeValue(), "PX", leaseMs()},
       [self = shared_from_this(), sentAt = std::chrono::steady_clock::now()](RedisClient::Reply r) {
         if (r && !r->isError()) self->extendLease(sentAt);
       });
  if (!live_.empty())
    send({"PEXPIRE", liveKey(node()), std::to_string(std::chrono::milliseconds(kEndedRetention).count())});
}

void Cluster::scheduleRefresh() {
  timer_->expires_after(std::chrono::milliseconds(config_.LeaseRefreshMs));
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

void Cluster::extendLease(std::chrono::steady_clock::time_point sentAt) {
  // Redis took the SET after it was sent: the key lasts at least this long.
  leaseUntil_ = std::max(leaseUntil_, sentAt + std::chrono::milliseconds(config_.LeaseMs));
  if (leaseLost_.exchange(false, std::memory_order_relaxed)) {
    if (logger_) logger_->Info("cluster lease back:", "node " + node() + " serves command sessions again");
    if (onLease_) onLease_(true);
  }
  armLease();
}

void Cluster::armLease() {
  if (!leaseTimer_) return;
  leaseTimer_->expires_at(leaseUntil_);
  leaseTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || std::chrono::steady_clock::now() < self->leaseUntil_) return;
    if (self->leaseLost_.exchange(true, std::memory_order_relaxed)) return;
    if (self->logger_)
      self->logger_->Error("cluster lease lost:", "node " + self->node() + " could not refresh its key within " +
                                                      std::to_string(self->config_.LeaseMs) +
                                                      " ms; command sessions closed until it is back");
    if (self->onLease_) self->onLease_(false);
  });
}

void Cluster::sessionStarted(const std::string& id, Role role, const std::optional<std::string>& user,
                             std::function<void()> recorded) {
  asio::post(redis_->strand(), [self = shared_from_this(), id, value = recordValue(role, user),
                                recorded = std::move(recorded)]() mutable {
    auto [it, added] = self->live_.emplace(id, std::move(value));
    if (!self->claimed_) {
      if (recorded) recorded();
      return;
    }
    self->send({"HSET", self->liveKey(self->node()), id, it->second},
               [recorded = std::move(recorded)](const RedisClient::Reply&) {
                 if (recorded) recorded();
               });
  });
}

void Cluster::sessionEnded(const std::string& id) {
  asio::post(redis_->strand(), [self = shared_from_this(), id] {
    auto it = self->live_.find(id);
    if (it == self->live_.end()) return;
    std::string value = std::move(it->second);
    self->live_.erase(it);
    if (!self->claimed_) return;
    self->send({"EVAL", kEndScript, "2", self->liveKey(self->node()), "ferry:ended:" + id, id, std::move(value),
                std::to_string(kEndedRetention.count())});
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
             readRecord(r->elements[1].str, e);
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
    self->names_.push_back(NameClaim{name, claim, wallMicros()});
    if (self->claimed_) self->sendClaim(self->names_.back());
  });
}

void Cluster::sendClaim(const NameClaim& c) {
  send({"EVAL", kClaimScript, "2", "ferry:name:" + c.name, namesKey(), c.claim, std::to_string(c.at), c.name,
        std::to_string(kEndedRetention.count())});
}

void Cluster::nameReleased(const std::string& name, const std::string& id) {
  asio::post(redis_->strand(), [self = shared_from_this(), name, id] {
    for (auto it = self->names_.begin(); it != self->names_.end(); ++it) {
      if (it->name != name || splitClaim(it->claim).first != id) continue;
      if (self->claimed_) self->send({"ZREM", "ferry:name:" + name, it->claim});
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

std::string Cluster::recordValue(Role role, const std::optional<std::string>& user) {
  std::string value(server::name(role));
  if (user && !user->empty()) value += " " + *user;
  return value;
}

void Cluster::readRecord(std::string_view value, Entry& e) {
  // A record without a user (the operator's key, no users, or a node that
  // wrote none) reads as no user.
  auto space = value.find(' ');
  e.role = value.substr(0, space) == "client" ? Role::client : Role::agent;
  e.user.reset();
  if (space != std::string_view::npos && space + 1 < value.size()) e.user = std::string(value.substr(space + 1));
}

void Cluster::nameHolder(const std::string& name, std::function<void(bool, std::optional<std::string>)> done) {
  send({"EVAL", kNameScript, "1", "ferry:name:" + name}, [done = std::move(done)](RedisClient::Reply r) {
    if (!r || r->isError()) return done(false, std::nullopt);
    if (r->type != RedisReply::Type::string) return done(true, std::nullopt);
    done(true, r->str);
  });
}

void Cluster::nodeAddress(const std::string& tag, std::function<void(bool, std::optional<std::string>)> done) {
  send({"GET", nodeKey(tag)}, [done = std::move(done)](RedisClient::Reply r) {
    if (!r || r->isError()) return done(false, std::nullopt);
    if (r->type != RedisReply::Type::string) return done(true, std::nullopt);
    done(true, r->str.substr(0, r->str.find(' ')));
  });
}

void Cluster::deliver(const std::string& sessionId, std::string text) {
  delivered_.fetch_add(1, std::memory_order_relaxed);
  // The message, "<sent> <session id> <text>", is made in the text's own buffer.
  std::string head = std::to_string(wallMillis()) + " " + sessionId + " ";
  text.insert(0, head);
  send({"PUBLISH", "ferry:cmd:" + std::string(tagOf(sessionId)), std::move(text)});
}

}  // namespace server::cluster

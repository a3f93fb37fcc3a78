#include "server/session.hpp"

#include "util/command_types.hpp"
#include "util/auth.hpp"
#include "util/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace server {
namespace {

// Appends `s` as a JSON string with the escapes peers expect: HTML-sensitive
// characters and the JavaScript line terminators escaped, invalid UTF-8
// replaced byte by byte.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = util::Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

Command NewCommand(std::int64_t t, std::optional<PayloadMap> p) { return Command{t, std::move(p)}; }

Command NcmdSession(const std::string& sessionId) {
  return NewCommand(util::NewSession, PayloadMap{{"sessionId", sessionId}});
}

Command NcmdConnectionInited(const std::string& sessionId) {
  return NewCommand(util::ConnectInited, PayloadMap{{"sessionId", sessionId}});
}

Command NcmdConnectionReady(const std::string& sessionId) {
  return NewCommand(util::ConnectionReady, PayloadMap{{"sessionId", sessionId}});
}

Command NewErrorResponse(const std::string& err, const Command* cmd) {
  PayloadMap p{{"error", err}};
  if (cmd != nullptr) p["originalcmd"] = EncodeCommandJson(*cmd);
  return NewCommand(util::ErrorCmd, std::move(p));
}

std::string EncodeCommandJson(const Command& cmd) {
  std::string out = "{\"type\":";
  out += std::to_string(cmd.Type);
  out += ",\"payload\":";
  if (!cmd.Payload) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *cmd.Payload) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      appendString(out, value);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string EncodeCommand(const Command& cmd) { return EncodeCommandJson(cmd) + '\n'; }

boost::system::result<Command> DecodeCommand(std::string_view message) {
  // Only the first JSON value counts; a peer may send text after it.
  auto doc = util::ParseJson(message, true);
  if (!doc) return doc.error();
  Command cmd;
  if (doc->is_null()) return cmd;
  if (!doc->is_object()) return util::typeMismatch();
  for (const auto& member : doc->get_object()) {
    switch (util::MatchField(member.key(), {"type", "payload"})) {
      case 0:
        if (auto ec = util::DecodeInt64(member.value(), cmd.Type)) return ec;
        break;
      case 1: {
        const auto& v = member.value();
        if (v.is_null()) {
          cmd.Payload.reset();
          break;
        }
        if (!v.is_object()) return util::typeMismatch();
        PayloadMap p;
        for (const auto& m : v.get_object()) {
          std::string value;
          if (auto ec = util::DecodeString(m.value(), value)) return ec;
          p[std::string(m.key())] = std::move(value);
        }
        cmd.Payload = std::move(p);
        break;
      }
      default:
        break;
    }
  }
  return cmd;
}

Session::Session(std::shared_ptr<websocket::Connection> conn, Options options)
    : Id(util::GenRandomstring(16)),
      options_(options),
      conn_(std::move(conn)) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<websocket::Connection> conn, Session::Options options) {
  return std::make_shared<Session>(std::move(conn), options);
}

void Session::Start() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    if (started_) return;
    started_ = true;
    conn = conn_;
  }
  if (!conn) return;
  conn->setMaxMessageSize(options_.maxMessage);
  asio::co_spawn(conn->get_executor(), [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
}

asio::awaitable<void> Session::readLoop() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (conn) {
    try {
      for (;;) {
        // A new command per message: a payload handed to handlers is never
        // touched by the loop again.
        auto msg = co_await conn->read();
        if (!msg) {
          // The peer learns why before the connection ends.
          if (msg.error() == websocket::error::message_too_big) co_await conn->writeClose(1009, "message too big");
          break;
        }
        auto cmd = DecodeCommand(
            std::string_view(reinterpret_cast<const char*>(msg->data.data()), msg->data.size()));
        if (!cmd) break;
        if (cmd->Type == util::NewConnection) Emit("NewConnection", std::move(cmd->Payload));
        if (ctx_.load(std::memory_order_acquire)) break;
      }
    } catch (const std::exception&) {
      // Out of memory or similar: the session ends like on a failed read.
    }
  }
  end();
}

boost::system::error_code Session::Send(const Command& cmd) {
  std::string text = EncodeCommand(cmd);
  bool spawnWriter = false;
  std::shared_ptr<websocket::Connection> writerConn;
  {
    std::lock_guard lock(writeLock);
    if (ended_ || !conn_) return asio::error::not_connected;
    bool overflow = queue_.size() >= options_.maxQueuedMessages ||
                    (!queue_.empty() && queuedBytes_ + text.size() > options_.maxQueuedBytes);
    if (!overflow) {
      queuedBytes_ += text.size();
      queue_.push_back(std::move(text));
      if (!writing_) writing_ = spawnWriter = true;
      if (spawnWriter) writerConn = conn_;
    }
    if (overflow) {
      // A peer that does not read must not pin memory: drop it.
      auto conn = conn_;
      asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
      return asio::error::no_buffer_space;
    }
  }
  if (spawnWriter) {
    asio::co_spawn(writerConn->get_executor(), [self = shared_from_this()] { return self->writeLoop(); },
                   asio::detached);
  }
  return {};
}

asio::awaitable<void> Session::writeLoop() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  try {
    for (;;) {
      std::string text;
      std::shared_ptr<websocket::Connection> conn;
      {
        std::lock_guard lock(writeLock);
        if (queue_.empty() || ended_ || !conn_) {
          writing_ = false;
          co_return;
        }
        text = std::move(queue_.front());
        queue_.erase(queue_.begin());
        queuedBytes_ -= text.size();
        conn = conn_;
      }
      // A write that makes no progress for too long closes the connection.
      auto done = std::make_shared<bool>(false);
      timer.expires_after(options_.writeTimeout);
      timer.async_wait([done, weak = std::weak_ptr<websocket::Connection>(conn)](const boost::system::error_code& ec) {
        if (ec || *done) return;
        if (auto c = weak.lock()) c->close();
      });
      auto ec = co_await conn->write(websocket::MessageType::text, std::string_view(text));
      *done = true;
      timer.cancel();
      if (ec) {
        std::lock_guard lock(writeLock);
        queue_.clear();
        queuedBytes_ = 0;
        writing_ = false;
        co_return;
      }
    }
  } catch (const std::exception&) {
    std::lock_guard lock(writeLock);
    writing_ = false;
  }
}

void Session::end() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    ended_ = true;
    std::vector<std::string>().swap(queue_);
    queuedBytes_ = 0;
    conn = std::move(conn_);
  }
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::Close() {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(writeLock);
    conn = conn_;
  }
  if (conn) asio::dispatch(conn->get_executor(), [conn] { conn->close(); });
}

void Session::Stop() {
  ctx_.store(true, std::memory_order_release);
  Close();
}

bool Session::ended() const {
  std::lock_guard lock(writeLock);
  return ended_;
}

}  // namespace server

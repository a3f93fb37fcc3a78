// The "cluster" settings of conf.json.

#include "server/cluster_config.hpp"
#include "tests/support/runner.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using server::ClusterConfig;

// Decodes small "cluster" objects and checks either the resulting settings or the complaint about
// the bad one, then loads a password from a file over the one in the URL. The helper below returns
// nothing when decoding is refused and leaves the reason in message, which the caller owns and
// reuses between calls. Password loading is a separate second step on a decoded config, because it
// needs a directory to resolve the file name against.
std::optional<ClusterConfig> decode(const std::string& text, std::string& message) {
  auto v = util::ParseJson(text);
  EXPECT_TRUE(v) << text;
  std::optional<ClusterConfig> out;
  if (!server::DecodeClusterConfig(*v, out, message)) return std::nullopt;
  return out;
}

TEST(ClusterConfig, ValidAndInvalidSettings) {
  std::string message;
  // "REDIS" in capitals must still be matched, and the unknown key "other" must not make the
  // decoding fail.
  auto c = decode(R"({"node":"a1","REDIS":"redis://:pw@127.0.0.1:7000/3","advertise":"10.0.0.5:8080",
                     "other":[1]})",
                  message);
  ASSERT_TRUE(c) << message;
  EXPECT_EQ(c->Node, "a1");
  EXPECT_EQ(c->address.port, 7000);
  EXPECT_EQ(c->address.db, 3);
  EXPECT_EQ(c->address.password, "pw");
  EXPECT_EQ(c->Advertise, "10.0.0.5:8080");
  EXPECT_EQ(c->RedisTimeoutMs, 1000);  // the defaults
  EXPECT_EQ(c->LeaseMs, 15000);
  // With the defaults, three refresh intervals fit into one lease of 15000 ms.
  EXPECT_EQ(c->LeaseRefreshMs, 5000);
  // An IPv6 address needs its brackets: "[::1]:1" is accepted, while "::1:80" is among the refused
  // rows below.
  EXPECT_TRUE(decode(R"({"node":"Z9","redis":"redis://h","advertise":"[::1]:1"})", message)) << message;
  auto timed = decode(R"({"node":"a1","redis":"redis://h","advertise":"h:1","redisTimeoutMs":250,
                         "leaseMs":2000,"leaseRefreshMs":400})",
                      message);
  ASSERT_TRUE(timed) << message;
  EXPECT_EQ(timed->RedisTimeoutMs, 250);
  EXPECT_EQ(timed->LeaseMs, 2000);
  EXPECT_EQ(timed->LeaseRefreshMs, 400);

  // Apart from the row that is not an object at all, each row spoils one setting and keeps the
  // others usable, so the complaint can be pinned to that setting. The last row shows that the
  // bound is strict: a refresh of 3000 ms is refused for a lease of 3000 ms.
  struct Case {
    const char* json;
    const char* complaint;
  } bad[] = {
      {R"([])", "into field cluster of type object"},
      {R"({"node":12,"redis":"redis://h","advertise":"h:1"})", "cannot unmarshal number into field cluster.node"},
      {R"({"node":"a1","redis":true,"advertise":"h:1"})", "cannot unmarshal bool into field cluster.redis"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","redisPasswordFile":{}})",
       "field cluster.redisPasswordFile"},
      {R"({"redis":"redis://h","advertise":"h:1"})", "cluster.node"},
      {R"({"node":"abc","redis":"redis://h","advertise":"h:1"})", "cluster.node"},
      {R"({"node":"a-","redis":"redis://h","advertise":"h:1"})", "cluster.node"},
      {R"({"node":"a1","advertise":"h:1"})", "cluster.redis"},
      {R"({"node":"a1","redis":"tcp://h","advertise":"h:1"})", "cluster.redis"},
      {R"({"node":"a1","redis":"redis://h:99999","advertise":"h:1"})", "cluster.redis"},
      {R"({"node":"a1","redis":"redis://h"})", "cluster.advertise"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h"})", "cluster.advertise"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:0"})", "cluster.advertise"},
      {R"({"node":"a1","redis":"redis://h","advertise":"::1:80"})", "cluster.advertise"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","redisTimeoutMs":"1s"})",
       "cannot unmarshal string into field cluster.redisTimeoutMs of type int"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","redisTimeoutMs":1.5})", "field cluster.redisTimeoutMs"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","redisTimeoutMs":0})",
       "value 0 out of range for field cluster.redisTimeoutMs"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","leaseMs":-5})", "out of range for field cluster.leaseMs"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","leaseMs":4000000})", "field cluster.leaseMs"},
      {R"({"node":"a1","redis":"redis://h","advertise":"h:1","leaseMs":3000,"leaseRefreshMs":3000})",
       "cluster.leaseRefreshMs: must be less than cluster.leaseMs"},
  };
  for (const auto& b : bad) {
    // Without this, text left by the previous row could satisfy the search below.
    message.clear();
    EXPECT_FALSE(decode(b.json, message)) << b.json;
    // A substring is enough, so a row may give the whole wording or just the name of the field.
    EXPECT_NE(message.find(b.complaint), std::string::npos) << b.json << " -> " << message;
  }
}

TEST(ClusterConfig, PasswordFile) {
  testsupport::TempDir dir;
  // The newline at the end, which editors usually add, must not become part of the password.
  dir.write("redis.pw", "from-file\n");
  std::string message;
  // The URL carries a password too, which shows that the file wins over it.
  auto c =
      decode(R"({"node":"a1","redis":"redis://:inline@h","advertise":"h:1","redisPasswordFile":"redis.pw"})", message);
  ASSERT_TRUE(c);
  // The relative name "redis.pw" is looked up in the directory passed here.
  ASSERT_TRUE(server::LoadClusterPassword(*c, dir.path(), message)) << message;
  EXPECT_EQ(c->address.password, "from-file");
  // Nothing wrote this file. The load has to fail and name the path, not carry on with the
  // password it already holds.
  c->RedisPasswordFile = dir.file("missing");
  EXPECT_FALSE(server::LoadClusterPassword(*c, dir.path(), message));
  EXPECT_NE(message.find("missing"), std::string::npos);
}

}  // namespace

// The "cluster" settings of conf.json.

#include "server/cluster_config.hpp"
#include "tests/support/runner.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using server::ClusterConfig;

std::optional<ClusterConfig> decode(const std::string& text, std::string& message) {
  auto v = util::ParseJson(text);
  EXPECT_TRUE(v) << text;
  std::optional<ClusterConfig> out;
  if (!server::DecodeClusterConfig(*v, out, message)) return std::nullopt;
  return out;
}

TEST(ClusterConfig, ValidAndInvalidSettings) {
  std::string message;
  auto c = decode(R"({"node":"a1","REDIS":"redis://:pw@127.0.0.1:7000/3","advertise":"10.0.0.5:8080",
                     "other":[1]})",
                  message);
  ASSERT_TRUE(c) << message;
  EXPECT_EQ(c->Node, "a1");
  EXPECT_EQ(c->address.port, 7000);
  EXPECT_EQ(c->address.db, 3);
  EXPECT_EQ(c->address.password, "pw");
  EXPECT_EQ(c->Advertise, "10.0.0.5:8080");
  EXPECT_TRUE(decode(R"({"node":"Z9","redis":"redis://h","advertise":"[::1]:1"})", message)) << message;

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
  };
  for (const auto& b : bad) {
    message.clear();
    EXPECT_FALSE(decode(b.json, message)) << b.json;
    EXPECT_NE(message.find(b.complaint), std::string::npos) << b.json << " -> " << message;
  }
}

TEST(ClusterConfig, PasswordFile) {
  testsupport::TempDir dir;
  dir.write("redis.pw", "from-file\n");
  std::string message;
  auto c =
      decode(R"({"node":"a1","redis":"redis://:inline@h","advertise":"h:1","redisPasswordFile":"redis.pw"})", message);
  ASSERT_TRUE(c);
  ASSERT_TRUE(server::LoadClusterPassword(*c, dir.path(), message)) << message;
  EXPECT_EQ(c->address.password, "from-file");
  c->RedisPasswordFile = dir.file("missing");
  EXPECT_FALSE(server::LoadClusterPassword(*c, dir.path(), message));
  EXPECT_NE(message.find("missing"), std::string::npos);
}

}  // namespace

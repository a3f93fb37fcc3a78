// conf.json decoding and loading, and path cleaning.

#include "server/config.hpp"
#include "server/router.hpp"
#include "tests/support/runner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Feeds configuration texts to the decoder and checks the values, the defaults, the refusals and
// the list of unknown keys; the loader and the path helpers are tested as well. Decoding works on
// text alone, while loading reads a file and also settles the certificate and key paths. Unknown
// keys do not fail a decode: they are collected in a vector the caller may pass. One test builds
// its input from the tables of the README, so its wording and table layout are part of what these
// tests depend on.
TEST(Config, DecodesEveryKeyWithTheDecodingRules) {
  auto c = server::DecodeConfig(R"({"PORT":"8080","Host":"::1","cert":null,"key":"k","SALT":"s","unknown":[1,2],
      "log":{"backlogMax":4096,"appenders":{"f":{"type":"file","options":{"file":"x.log","n":3}},"n":null},
             "categories":{"server":{"level":"INFO","appenders":["f"]},"default":{}}},
      "limits":{"pipeMessageMax":1024,"sendQueueMessages":8,"pipeFragmentedMax":0,"PipeAttachSeconds":5,
                "endedRetentionMax":0}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Port, "8080");
  EXPECT_EQ(c->Host, "::1");
  // A null counts as not set and leaves the string empty.
  EXPECT_EQ(c->Cert, "");
  EXPECT_EQ(c->Key, "k");
  EXPECT_EQ(c->Salt, "s");
  ASSERT_TRUE(c->Logger);
  EXPECT_EQ(c->Logger->Appenders.at("f").Type, "file");
  EXPECT_EQ(c->Logger->Appenders.at("f").Options->at("file").as_string(), "x.log");
  // An appender given as null keeps its entry, with an empty type; at() would throw if it had been
  // dropped.
  EXPECT_EQ(c->Logger->Appenders.at("n").Type, "");
  EXPECT_EQ(c->Logger->Categories.at("server").Level, "INFO");
  EXPECT_EQ(*c->Logger->Categories.at("server").Appenders, std::vector<std::string>{"f"});
  // The list is optional, so a category that names no appenders can be told from one with an empty
  // list.
  EXPECT_FALSE(c->Logger->Categories.at("default").Appenders);
  EXPECT_EQ(c->Logger->BacklogMax, 4096u);
  auto defaults = server::DecodeConfig(R"({"log":{}})");
  ASSERT_TRUE(defaults && defaults->Logger);
  // An empty "log" object still creates the logger settings and fills them with defaults, unlike
  // the null further down, which leaves them unset.
  EXPECT_EQ(defaults->Logger->BacklogMax, skrivel::kDefaultBacklogMax);
  EXPECT_EQ(c->limits.pipeMessageMax, 1024);
  EXPECT_EQ(c->limits.sendQueueMessages, 8);
  // This key is absent from the text, which shows that setting some limits leaves the others at
  // their defaults.
  EXPECT_EQ(c->limits.headerTimeoutSeconds, 60);
  EXPECT_EQ(c->limits.pipeFragmentedMax, 0);  // no limit
  EXPECT_EQ(c->limits.pipeAttachSeconds, 5);

  // 64 << 20 is 67108864, or 64 MiB. An explicit 0 must stay distinct from this default, since it
  // lifts the limit.
  EXPECT_EQ(defaults->limits.pipeFragmentedMax, 64 << 20);
  EXPECT_EQ(defaults->limits.pipeAttachSeconds, 30);
  EXPECT_EQ(c->limits.endedRetentionMax, 0);  // keeps no ended entry
  EXPECT_EQ(defaults->limits.endedRetentionMax, 100000);
  EXPECT_EQ(defaults->limits.endedRetentionSeconds, 3600);

  auto empty = server::DecodeConfig(R"({"log":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Logger);
}

TEST(Config, DeepNestingAndLoneSurrogatesAreRead) {
  std::string comment = "1";
  // Each round wraps the text once more: {"a":1}, then {"a":{"a":1}}, up to forty levels. The key
  // is unknown, yet its value must still be parsed to reach the salt after it.
  for (int i = 0; i < 40; ++i) comment = R"({"a":)" + comment + "}";
  auto c = server::DecodeConfig(R"({"comment":)" + comment + R"(,"salt":"long-salt-\udc00"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Salt, "long-salt-\xEF\xBF\xBD");
}

TEST(Config, RejectsMalformedFiles) {
  // The rows cover broken JSON, values of the wrong type and numbers out of range. Some of the
  // large numbers would look valid if they were cut to 32 bits: 4294967297 would turn into 1. They
  // have to be refused before any narrowing.
  const char* bad[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      R"({"port":8080})",
      R"({"salt":true})",
      R"({"host":{}})",
      R"({"log":[]})",
      R"({"log":{"appenders":[]}})",
      R"({"log":{"appenders":{"a":{"type":1}}}})",
      R"({"log":{"appenders":{"a":{"options":"x"}}}})",
      R"({"log":{"categories":{"c":{"level":3}}}})",
      R"({"log":{"categories":{"c":{"appenders":"x"}}}})",
      R"({"log":{"categories":{"c":{"appenders":[1]}}}})",
      R"({"log":{"backlogMax":"big"}})",
      R"({"log":{"backlogMax":-1}})",
      R"({"limits":{"maxHeaderBytes":"big"}})",
      R"({"limits":{"maxHeaderBytes":1.5}})",
      R"({"limits":{"pipeMessageMax":-1}})",
      R"({"limits":{"pipeFragmentedMax":-1}})",
      R"({"limits":{"headerTimeoutSeconds":0}})",
      R"({"limits":{"headerTimeoutSeconds":9223372037}})",
      R"({"limits":{"maxHeaderBytes":4294967296}})",
      R"({"limits":{"sendQueueMessages":0}})",
      R"({"drainSeconds":-1})",
      R"({"drainSeconds":"30"})",
      R"({"drainSeconds":2147483649})",
      R"({"limits":{"pipeAttachSeconds":0}})",
      R"({"limits":{"pipeAttachSeconds":2147483649}})",
      R"({"limits":{"pipeAttachSeconds":"30"}})",
      R"({"limits":{"endedRetentionSeconds":-1}})",
      R"({"limits":{"endedRetentionSeconds":2147483649}})",
      R"({"limits":{"endedRetentionMax":4294967297}})",
      R"({"limits":{"endedRetentionMax":"all"}})",
      R"({"port":"1"} trailing)",
      R"({"log":{"format":"JSON"}})",
      R"({"log":{"color":"yes"}})",
      R"({"log":{"appenders":{"a":{"type":"console","color":true}}}})",
      R"({"trustedProxies":"10.0.0.0/8"})",
      R"({"trustedProxies":[10]})",
      R"({"proxyProtocol":"yes"})",
      R"({"admin":{"listen":"127.0.0.1:1","proxyProtocol":1}})",
  };
  for (const char* text : bad) {
    auto failed = server::DecodeConfig(text);
    // Stops the test here if a text is accepted, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(failed) << text;
    EXPECT_FALSE(failed.error().detail.empty()) << text;
  }
}

// Relative paths name places under the working directory, wherever the
// file is (the file named with --config included).
TEST(Config, LoadResolvesCertificateAndKeyAgainstTheWorkingDirectory) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/etc").c_str(), 0755), 0);
  // Read at run time, so the expected paths hold wherever the tests are started.
  std::string wd = std::filesystem::current_path().string();
  // With a working directory of /work/build, these become /work/build/tls/cert.pem and
  // /work/key.pem. The file itself lies in another directory, so resolving against its place would
  // give different paths.
  dir.write("etc/conf.json", R"({"cert":"tls/./cert.pem","key":"../key.pem"})");
  auto c = server::LoadConfig(dir.path() + "/etc/conf.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Cert, wd + "/tls/cert.pem");
  EXPECT_EQ(c->Key, std::filesystem::path(wd).parent_path().string() + "/key.pem");

  // The double slash would vanish if absolute paths were cleaned too.
  dir.write("etc/conf.json", R"({"cert":"/abs//cert.pem","key":"k"})");
  c = server::LoadConfig(dir.path() + "/etc/conf.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Cert, "/abs//cert.pem");  // absolute paths are taken unchanged

  dir.write("etc/conf.json", R"({"cert":"cert.pem"})");
  c = server::LoadConfig(dir.path() + "/etc/conf.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Cert, "");  // a certificate without its key is dropped
}

// Unknown keys are named by their place in the file; the contents of an
// appender's options and the names of appenders and categories are the
// user's own; letter case does not make a key unknown.
TEST(Config, UnknownKeysAreNamedByTheirPlace) {
  std::vector<std::string> unknown;
  // Mixes misspelt keys with cases that must stay quiet: capitals in "PORT" and "PIPEMESSAGEMAX",
  // a null "cluster", and the user's own "b" inside the options.
  auto c = server::DecodeConfig(R"({"PORT":"1","lmits":{"a":1},"limits":{"PIPEMESSAGEMAX":0,"x":1},
      "admin":{"listen":"127.0.0.1:1","extra":[1]},"drainSeconds":5,
      "cluster":null,"log":{"appenders":{"any name":{"type":"file","options":{"file":"a","own":{"b":1}},"t":1}},
      "categories":{"c":{"level":"info","appenders":["any name"],"colour":"red"}},"more":{}}})",
                                &unknown);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->DrainSeconds, 5);
  // The names come in the order of the text, each with its full path. An unknown object is
  // reported once and not searched: "lmits" is listed, but "lmits.a" is not.
  EXPECT_EQ(unknown, (std::vector<std::string>{"lmits", "limits.x", "admin.extra", "log.appenders.any name.t",
                                               "log.categories.c.colour", "log.more"}));
  // Emptied so that the next comparison sees just the keys of that call.
  unknown.clear();
  ASSERT_TRUE(
      server::DecodeConfig(R"({"cluster":{"node":"ab","redis":"redis://h","advertise":"h:1","nod":1}})", &unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{"cluster.nod"});

  // The shipped examples hold no unknown key.
  for (const char* file : {"/examples/conf.json", "/packaging/conf.json"}) {
    unknown.clear();
    ASSERT_TRUE(server::DecodeConfig(testsupport::readFile(std::string(FERRY_SOURCE_DIR) + file), &unknown)) << file;
    EXPECT_EQ(unknown, std::vector<std::string>{}) << file;
  }
}

// Every key the README documents is a key the server knows: a setting
// added to a table there and not to the known keys would warn at every start.
TEST(Config, EveryDocumentedKeyIsKnown) {
  std::string readme = testsupport::readFile(std::string(FERRY_SOURCE_DIR) + "/README.md");
  // The first column of each table row in the section that starts at `heading`.
  auto keysUnder = [&](const std::string& heading, const std::string& header) {
    std::vector<std::string> keys;
    auto at = readme.find(heading);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns the keys.
    EXPECT_NE(at, std::string::npos) << heading;
    // Searching onward from the heading matters, as two of the sections use the same table header.
    at = readme.find(header, at);
    EXPECT_NE(at, std::string::npos) << header;
    std::size_t line = readme.find('\n', at) + 1;
    line = readme.find('\n', line) + 1;  // the |---| row
    // Reads rows until one does not start with a key in backticks. The three characters "| `" are
    // skipped, so a row starting "| `port` |" yields the four characters up to the next backtick.
    // A table whose keys are written differently would end the loop early.
    while (readme.compare(line, 3, "| `") == 0) {
      auto end = readme.find('`', line + 3);
      keys.push_back(readme.substr(line + 3, end - line - 3));
      line = readme.find('\n', line) + 1;
    }
    // An empty list would let the test pass without checking a single key.
    EXPECT_FALSE(keys.empty()) << heading;
    return keys;
  };
  // Every key that is tested gets the value null, which suits a setting of any type, so the
  // question is just whether its name is known.
  auto check = [](const std::string& text) {
    std::vector<std::string> unknown;
    auto c = server::DecodeConfig(text, &unknown);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(unknown, std::vector<std::string>{}) << text;
  };
  // These texts are left open and completed below. The cluster one starts with real values for the
  // three settings it cannot do without.
  std::string top = "{", limits = R"({"limits":{)",
              cluster = R"({"cluster":{"node":"ab","redis":"redis://h","advertise":"h:1")";
  for (const auto& k : keysUnder("## Configuration: `conf.json`", "| key | type | meaning |"))
    top += "\"" + k + "\":null,";
  for (const auto& k : keysUnder("### `limits`", "| key | default | meaning |")) limits += "\"" + k + "\":null,";
  for (const auto& k : keysUnder("## Running several nodes", "| key | meaning |")) {
    // These three are already in the text, and adding them again as null would make duplicates.
    // The comma goes in front here, because the text already holds members.
    if (k != "node" && k != "redis" && k != "advertise") cluster += ",\"" + k + "\":null";
  }
  std::string admin = R"({"admin":{)";
  for (const auto& k : keysUnder("### Metrics, health and the dashboard", "| key | meaning |"))
    admin += "\"" + k + "\":null,";
  // Overwrites the comma after the last key: {"port":null, becomes {"port":null}. The limits and
  // admin texts need one more brace for the outer object, while the cluster text has no trailing
  // comma and takes both braces at the end.
  top.back() = '}';
  limits.back() = '}';
  admin.back() = '}';
  check(top);
  check(limits + "}");
  check(admin + "}");
  check(cluster + "}}");
}

TEST(Paths, CleanAndAbs) {
  // A trailing slash survives cleaning, so "/a/b/" stays as it is, but "/ws/." loses its dot and
  // the slash. A ".." at the root is dropped: "/../a" gives "/a".
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {
      {"", "/"},      {"/", "/"},        {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"}, {"a", "/a"},
      {"//a", "/a"},  {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},
      {"/a/..", "/"}, {"/a/../", "/"},   {"/ws/.", "/ws"},   {"/ws/./", "/ws/"}, {"/ws//", "/ws/"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::cleanPath(c.in), c.clean) << c.in;
  // An absolute path ignores the base and is returned uncleaned; the relative one below is joined
  // to the base first and then cleaned.
  EXPECT_EQ(server::Abs("/base", "/x/../y"), "/x/../y");
  EXPECT_EQ(server::Abs("/base/dir", "../x//y"), "/base/x/y");
  // There is no root to stop at here: "a" cancels the first "..", and the second one remains.
  EXPECT_EQ(server::lexicalClean("a/../.."), "..");
}

}  // namespace

/*
 * Checks the Base64 codec, the decoding of a Base64 JSON login record, the MD5 token made from a
 * name, a time and a salt, the age and token checks on it, and the random string generator. Data
 * runs in one chain: a record is encoded, parsed into an AuthEntity, and its token compared with
 * one computed from the same fields and salt. Most verification tests pass in the clock as an
 * argument, so their results do not depend on when they run. A token has to be generated after the
 * name and time are set, because it covers both.
 */
#include "util/auth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The last pair reaches the two symbols where alphabets differ: FB FF splits into the six-bit
// groups 62, 63 and 60, which are '+', '/' and '8'.
TEST(Base64, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(util::Base64Encode(plain), coded);
    auto back = util::Base64Decode(coded);
    ASSERT_TRUE(back) << coded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, DecodeIsStrict) {
  const std::vector<std::string> bad = {
      "Zg",          // padding missing
      "Zm8",         // padding missing
      "Zg=",         // length not a multiple of four
      "Zm9vY",       // length not a multiple of four
      "-_8=",        // URL-safe alphabet
      "Zm9v Yg==",   // blank inside
      "Zm9vYg==\n",  // line break at the end
      "Basic Zm9v",  // scheme word
      "Zg==Zm8=",    // padding in the middle
      "Z===",        // too much padding
      "====",       "Zm=v", "Zm9v\x80\x80\x80\x80",
  };
  for (const auto& s : bad) EXPECT_FALSE(util::Base64Decode(s)) << s;
  // Leftover bits in the last character are accepted.
  auto r = util::Base64Decode("Zh==");
  // 'h' is 33, binary 100001. Its top two bits finish the byte 0x66, and the remaining 0001 is
  // dropped, so "Zh==" decodes like "Zg==".
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "f");
}

// Lets the cases below be written as plain JSON, so a rejection comes from the record and not from
// its encoding.
std::string b64(const std::string& json) { return util::Base64Encode(json); }

TEST(ParseAuthEntity, DecodesTheHeaderRecord) {
  auto r = util::ParseAuthEntity("eyJ1c2VybmFtZSI6ImFsaWNlIiwidGltZSI6MTcwMDAwMDAwMCwiYXV0aHRva2VuIjoieCJ9");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Username, "alice");
  EXPECT_EQ(r->Time, 1700000000);
  EXPECT_EQ(r->Authtoken, "x");

  struct Case {
    std::string json;
    std::string user;
    std::int64_t time;
    std::string token;
  };
  // Field names match in any ASCII case, unknown members are skipped, and null or missing fields
  // end up empty or 0. When several names match one field, the last in the text wins, so 1, 2, 3
  // gives 3.
  const std::vector<Case> good = {
      {R"({"Username":"bob","TIME":-5,"AuthToken":"t"})", "bob", -5, "t"},
      {R"({"username":"u","extra":[1,{"x":null}],"other":1.5})", "u", 0, ""},
      {R"({"username":null,"time":null,"authtoken":null})", "", 0, ""},
      {R"({"time":1,"TIME":2,"Time":3})", "", 3, ""},
      {R"( {"time":9223372036854775807} )", "", INT64_MAX, ""},
      {"{\"username\":\"a\xFF\"}", "a\xEF\xBF\xBD", 0, ""},
      {"{\"username\":\"\\u00e9\"}", "\xC3\xA9", 0, ""},
      {"null", "", 0, ""},
  };
  for (const auto& c : good) {
    auto a = util::ParseAuthEntity(b64(c.json));
    ASSERT_TRUE(a) << c.json << ": " << a.error().message();
    EXPECT_EQ(a->Username, c.user) << c.json;
    EXPECT_EQ(a->Time, c.time) << c.json;
    EXPECT_EQ(a->Authtoken, c.token) << c.json;
  }
}

TEST(ParseAuthEntity, RejectsBadRecords) {
  // 1e0 and 1.0 are whole numbers in value but are refused for how they are written. The two long
  // numbers lie one past each end of the int64 range. The empty record is valid Base64, so it has
  // to fail as JSON.
  const std::vector<std::string> bad = {
      R"({"time":"1"})",
      R"({"time":1.5})",
      R"({"time":1e0})",
      R"({"time":1.0})",
      R"({"time":9223372036854775808})",
      R"({"time":-9223372036854775809})",
      R"({"username":1})",
      R"({"authtoken":true})",
      R"({"username":["a"]})",
      R"({"username":"a"} x)",
      R"({"username":"a"}{})",
      R"(["username","a"])",
      R"("alice")",
      R"(17)",
      R"({"username":"a")",
      "",
  };
  for (const auto& json : bad) EXPECT_FALSE(util::ParseAuthEntity(b64(json))) << json;
  std::string header = b64(R"({"username":"a","time":1,"authtoken":"b"})");
  EXPECT_FALSE(util::ParseAuthEntity("Basic " + header));
  // This record is 41 bytes, so its Base64 form ends in one '=' to cut off. With a length
  // divisible by three, find would return npos and substr would keep the whole, valid header.
  EXPECT_FALSE(util::ParseAuthEntity(header.substr(0, header.find('='))));
}

TEST(GenAuthToken, IsLowercaseHexMd5OfTheTokenText) {
  // Reference digests from md5sum.
  util::AuthEntity a;
  a.Username = "alice";
  a.Time = 1700000000;
  EXPECT_EQ(util::GenAuthToken(a, "salt"), "b853a083e03e973151c2bd1e77f18dee");
  EXPECT_EQ(util::GenAuthToken(a, ""), "d70b20942d49bf2ae4038c2d535d2a40");
  a.Username = "a:b";  // the separator inside the name is kept as is
  EXPECT_EQ(util::GenAuthToken(a, "s3cr3t"), "887dfc83598bb4ec80b6ca2a5ce850e6");
}

// The name, time and salt repeat the last digest case above, so the same digest is expected after
// a trip through encoding and parsing.
TEST(MakeAuthorization, RoundTripsThroughTheGate) {
  auto a = util::ParseAuthEntity(util::MakeAuthorization("a:b", 1700000000, "s3cr3t"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Username, "a:b");
  EXPECT_EQ(a->Time, 1700000000);
  EXPECT_EQ(a->Authtoken, "887dfc83598bb4ec80b6ca2a5ce850e6");
  // VerifyAuth takes no clock argument, so this record must carry the current time; the fixed time
  // used above would be far past the age limit.
  EXPECT_TRUE(util::VerifyAuth(
      *util::ParseAuthEntity(util::MakeAuthorization(
          "peer",
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
          "salt")),
      "salt"));
}

// Builds correctly signed entities and clock values relative to one fixed instant, so a case can
// vary the age or the token alone.
class VerifyAuthAt : public ::testing::Test {
 protected:
  static constexpr std::int64_t made = 1700000000;
  util::AuthEntity entity(std::int64_t time = made, std::string_view salt = "salt") {
    util::AuthEntity a;
    a.Username = "alice";
    a.Time = time;
    // Name and time must be set before this call, since the token is computed from them.
    a.Authtoken = util::GenAuthToken(a, salt);
    return a;
  }
  // Offsets are in nanoseconds so that cases can sit just beyond a limit. The cast converts the
  // sum to the clock's own tick.
  static std::chrono::system_clock::time_point at(std::chrono::nanoseconds sinceMade) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(made) + sinceMade));
  }
};

TEST_F(VerifyAuthAt, AgeLimitIsFiveMinutesEitherWay) {
  struct Case {
    std::chrono::nanoseconds sinceMade;
    bool ok;
  };
  // The limit is inclusive on both sides and is not rounded to seconds: 300 s passes, and one
  // nanosecond more fails.
  const std::vector<Case> cases = {
      {0s, true},    {299s, true},  {300s, true},         {300s + 1ns, false}, {301s, false},
      {-299s, true}, {-300s, true}, {-300s - 1ns, false}, {-1h, false},
  };
  auto a = entity();
  for (const auto& c : cases) {
    EXPECT_EQ(util::VerifyAuthAt(a, "salt", at(c.sinceMade)), c.ok) << c.sinceMade.count() << " ns";
  }
}

TEST_F(VerifyAuthAt, TokenMustMatchExactly) {
  // One second is well inside the age limit, so the token alone decides the results below.
  auto now = at(1s);
  auto a = entity();
  EXPECT_TRUE(util::VerifyAuthAt(a, "salt", now));
  EXPECT_FALSE(util::VerifyAuthAt(a, "other", now));

  auto upper = a;
  for (auto& ch : upper.Authtoken) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A digest made of digits alone would not change in upper case, and the next check would then
  // test nothing.
  ASSERT_NE(upper.Authtoken, a.Authtoken);
  EXPECT_FALSE(util::VerifyAuthAt(upper, "salt", now));

  // The next three cases have 31, 33 and 0 characters; a matching prefix is not enough.
  auto shorter = a;
  shorter.Authtoken.pop_back();
  EXPECT_FALSE(util::VerifyAuthAt(shorter, "salt", now));
  auto longer = a;
  longer.Authtoken += "0";
  EXPECT_FALSE(util::VerifyAuthAt(longer, "salt", now));
  auto empty = a;
  empty.Authtoken.clear();
  EXPECT_FALSE(util::VerifyAuthAt(empty, "salt", now));

  auto sep = entity(made, "");
  sep.Username = "a:b:c";
  // The token from entity() belongs to "alice", so it has to be made again after the name changes.
  sep.Authtoken = util::GenAuthToken(sep, "");
  EXPECT_TRUE(util::VerifyAuthAt(sep, "", now));
}

TEST_F(VerifyAuthAt, ExtremeTimesDoNotOverflow) {
  // Run under UBSan this also shows no signed overflow happens.
  for (std::int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1}) {
    // The token is valid for its extreme time, so only the age check can reject it.
    auto a = entity(t);
    EXPECT_FALSE(util::VerifyAuthAt(a, "salt", at(0s))) << t;
    EXPECT_FALSE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point::min())) << t;
    EXPECT_FALSE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point::max())) << t;
  }
  // A clock before the epoch is handled like any other instant.
  auto a = entity(-10);
  // Stamp -10 and clock 290 s are exactly 300 s apart, as are -10 and -310 s below.
  EXPECT_TRUE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point(-10s + 300s)));
  EXPECT_FALSE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point(-10s + 300s + 1ns)));
  EXPECT_TRUE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point(-10s - 300s)));
  EXPECT_FALSE(util::VerifyAuthAt(a, "salt", std::chrono::system_clock::time_point(-10s - 300s - 1ns)));
}

TEST(GenRandomstring, DrawsUniformlyFromTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(util::GenRandomstring(0), "");
  EXPECT_EQ(util::GenRandomstring(16).size(), 16u);
  EXPECT_EQ(util::GenRandomstring(1000).size(), 1000u);
  EXPECT_NE(util::GenRandomstring(16), util::GenRandomstring(16));

  // 620000 draws: 10000 expected per character, standard deviation about 99.
  std::array<int, 256> counts{};
  // 38750 strings of 16 characters give exactly 620000 draws. The bounds lie about six standard
  // deviations from 10000, so chance failures are very rare. A byte taken modulo 62 would be
  // caught: eight characters would get 5 chances in 256, about 12109 draws.
  for (int i = 0; i < 620000 / 16; ++i) {
    auto s = util::GenRandomstring(16);
    ASSERT_EQ(s.size(), 16u);
    // The unsigned type keeps the index within 0 to 255 where plain char is signed.
    for (unsigned char c : s) ++counts[c];
  }
  int total = 0;
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) == std::string::npos) {
      EXPECT_EQ(counts[c], 0) << "character " << c;
    } else {
      EXPECT_GT(counts[c], 9400) << static_cast<char>(c);
      EXPECT_LT(counts[c], 10600) << static_cast<char>(c);
    }
    total += counts[c];
  }
  EXPECT_EQ(total, 620000 / 16 * 16);
}

}  // namespace

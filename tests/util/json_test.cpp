/*
 * Checks the JSON layer: parsing with repair of bad UTF-8 and lone surrogates, matching member
 * names, and decoding integers and strings into typed fields. Text is repaired as part of parsing,
 * so keys and values come out as valid UTF-8, and the decoders then work on the parsed value. Two
 * rules work together here: duplicate keys stay at the place of their last occurrence, and readers
 * walk the members in order, letting later matches overwrite earlier ones.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// U+FFFD in UTF-8, which stands in for each invalid byte and each lone surrogate.
const std::string fffd = "\xEF\xBF\xBD";

TEST(ParseJson, AcceptsOneValueWithBlanksAround) {
  struct Case {
    std::string text;
    bool trailingAllowed;
    bool ok;
  };
  // With trailing text allowed, parsing stops after the first complete value, so even broken text
  // behind it passes. A value is still required: empty or blank input and "nul" fail in both
  // modes.
  const std::vector<Case> cases = {
      {"{}", false, true},
      {" \t\r\n{\"a\":[1,2]} \n", false, true},
      {"null", false, true},
      {"{} x", false, false},
      {"{}{}", false, false},
      {"{} x", true, true},
      {"{}{\"broken", true, true},
      {"", false, false},
      {"", true, false},
      {" \n\t ", true, false},
      {"nul", true, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\":1 /* c */}", false, false},
      {"'a'", false, false},
  };
  for (const auto& c : cases) {
    auto r = util::ParseJson(c.text, c.trailingAllowed);
    EXPECT_EQ(r.has_value(), c.ok) << "text: " << c.text << " trailing: " << c.trailingAllowed;
  }
}

TEST(ParseJson, ReplacesInvalidUtf8InStringsAndKeys) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacement goes byte by byte, not by sequence: a euro sign cut to E2 82 gives two replacement
  // characters. Some literals are split because a hex escape would otherwise swallow a following
  // 'b' as another digit.
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate D800
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd + fffd},                        // cut short
      {"\xE2\x82"
       "x",
       fffd + fffd + "x"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The same bytes serve as key and value, since both have to be cleaned.
    auto r = util::ParseJson("{\"" + c.in + "\":\"" + c.in + "\"}");
    ASSERT_TRUE(r) << r.error().message();
    const auto& o = r->as_object();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(std::string(o.begin()->key()), c.want);
    EXPECT_EQ(std::string(o.begin()->value().as_string()), c.want);
    EXPECT_EQ(util::SanitizeUtf8(c.in), c.want);
    // Text is valid exactly when cleaning leaves it unchanged.
    EXPECT_EQ(util::IsValidUtf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(ParseJson, DuplicateKeysKeepDocumentOrderOfLastOccurrence) {
  // The last key naming "time" in the text is the final "time": 3.
  auto r = util::ParseJson(R"({"time":1,"TIME":2,"x":0,"time":3})");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> keys;
  std::int64_t time = 0;
  // The first "time" gives up its place to the last one. Had it stayed in front with the value 3,
  // "TIME" would come later in this loop and leave 2.
  for (const auto& m : r->as_object()) {
    keys.emplace_back(m.key());
    if (util::MatchField(m.key(), {"time"}) == 0) time = m.value().as_int64();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"TIME", "x", "time"}));
  EXPECT_EQ(time, 3);

  // Keys that become equal once cleaned are duplicates too.
  r = util::ParseJson("{\"\xFF\":1,\"\xFE\":2}");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->as_object().size(), 1u);
  // Both keys turn into the same replacement character, and the later value stays.
  EXPECT_EQ(r->as_object().at(fffd).as_int64(), 2);
}

// The result is the index of the matching name, or -1. An exact match beats an earlier one that
// differs in case, so "Type" gives 1; "TYPE" has no exact match and takes the first, 0.
TEST(MatchField, ExactFirstThenAsciiCase) {
  EXPECT_EQ(util::MatchField("type", {"type", "payload"}), 0);
  EXPECT_EQ(util::MatchField("PayLoad", {"type", "payload"}), 1);
  EXPECT_EQ(util::MatchField("Type", {"type", "Type"}), 1);
  EXPECT_EQ(util::MatchField("TYPE", {"type", "Type"}), 0);
  EXPECT_EQ(util::MatchField("typ", {"type"}), -1);
  EXPECT_EQ(util::MatchField("types", {"type"}), -1);
  EXPECT_EQ(util::MatchField("", {"type"}), -1);
  // The two accented letters differ only in their second byte, 89 against A9, which is the same
  // 0x20 step as between ASCII cases. Folding that bit on every byte would match them wrongly.
  EXPECT_EQ(util::MatchField("\xC3\x89"
                             "rror",
                             {"\xC3\xA9"
                              "rror"}),
            -1);  // no Unicode folding
}

TEST(DecodeInt64, TakesOnlyIntegersWithinRange) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-7", true, -7},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
      {"1E2", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
  };
  for (const auto& c : cases) {
    auto v = util::ParseJson(c.text);
    // Every text here is valid JSON, numbers beyond int64 included, so a refusal has to come from
    // DecodeInt64.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    // Starting at 42 shows that null and 0 really write 0 to the output.
    std::int64_t out = 42;
    auto ec = util::DecodeInt64(*v, out);
    EXPECT_EQ(!ec, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_EQ(ec, util::typeMismatch()) << c.text;
    }
  }
}

// The decoders return an error code, so false means success. The output holds "x" before null is
// decoded, which shows that null clears it.
TEST(DecodeString, NullEmptiesOtherTypesFail) {
  std::string out = "old";
  EXPECT_FALSE(util::DecodeString(*util::ParseJson("\"x\""), out));
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(util::DecodeString(*util::ParseJson("null"), out));
  EXPECT_EQ(out, "");
  for (const char* bad : {"1", "false", "{}", "[]"}) {
    EXPECT_EQ(util::DecodeString(*util::ParseJson(bad), out), util::typeMismatch()) << bad;
  }
}

}  // namespace

namespace {

// Wraps inner in depth arrays: a depth of 3 gives [[[1]]].
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, NestsDeepButNotWithoutBound) {
  // Deep inside a member nobody reads, as a peer may send it.
  auto deep = util::ParseJson("{\"ignored\":" + nested(util::kMaxJsonDepth - 1) + ",\"a\":\"b\"}");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(deep->as_object().at("a").as_string(), "b");
  EXPECT_TRUE(util::ParseJson(nested(util::kMaxJsonDepth)));
  // Arrays and objects count together: 1000 + 1 + 1000 makes 2001 levels, which must still fit.
  EXPECT_TRUE(util::ParseJson(std::string(1000, '[') + "{\"k\":" + nested(1000) + "}" + std::string(1000, ']')));
  EXPECT_FALSE(util::ParseJson(nested(util::kMaxJsonDepth + 1)));
  // About a million open brackets have to come back as an error, not exhaust the stack.
  EXPECT_FALSE(util::ParseJson(std::string(1 << 20, '[')));
}

TEST(ParseJson, LoneSurrogatesDecodeToTheReplacementCharacter) {
  struct Case {
    std::string escaped;  // inside a JSON string
    std::string want;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
  const std::vector<Case> cases = {
      {R"(\ud83d)", fffd},
      {R"(ab\ud83d)", "ab" + fffd},
      {R"(\ude00x)", fffd + "x"},
      {R"(\ud83d\ude00)", smile},
      {R"(\uD83D\uDE00)", smile},
      {R"(\ud83d\ud83d\ude00)", fffd + smile},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\n)", fffd + "\n"},
      {R"(\\ud83d)", "\\ud83d"},  // an escaped backslash, then plain text
      {R"(\\\ud83d)", "\\" + fffd},
      {R"(\u00e9\ufffd)", "\xC3\xA9" + fffd},
  };
  for (const auto& c : cases) {
    auto r = util::ParseJson("{\"" + c.escaped + "\":[\"" + c.escaped + "\"]}");
    ASSERT_TRUE(r) << c.escaped << ": " << r.error().message();
    const auto& o = r->as_object();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(std::string(o.begin()->key()), c.want) << c.escaped;
    EXPECT_EQ(std::string(o.begin()->value().as_array().at(0).as_string()), c.want) << c.escaped;
  }
  // Escapes that are malformed stay malformed.
  for (const char* bad : {R"(["\ud83d\u"])", R"(["\ud8"])", R"(["\ud83d\uzzzz"])", R"(\ud83d)"})
    EXPECT_FALSE(util::ParseJson(bad)) << bad;
  // Nothing to repair: no copy.
  EXPECT_FALSE(util::ReplaceLoneSurrogates(R"({"a":"\ud83d\ude00\n"})"));
  // The text is one backslash, an escape that ends before its second character; the scan has to
  // stop there and report no repair.
  EXPECT_FALSE(util::ReplaceLoneSurrogates("\\"));
}

}  // namespace

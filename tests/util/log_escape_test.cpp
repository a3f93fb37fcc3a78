// Log escaping of untrusted text.

#include "util/log_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Logging, UntrustedTextIsEscaped) {
  EXPECT_EQ(util::escapeForLog("/ws/agent"), "/ws/agent");
  EXPECT_EQ(util::escapeForLog("/a b"), "/a b");
  EXPECT_EQ(util::escapeForLog("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(util::escapeForLog(std::string("\x1b[31m\x7f\x01", 7)), "\\x1b[31m\\x7f\\x01");
  EXPECT_EQ(util::escapeForLog("é"), "é");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xC2\x9B"
       "31m",
       "\\xc2\\x9b31m"},                             // U+009B, the one-byte CSI of terminals
      {"\xC2\x85", "\\xc2\\x85"},                    // U+0085, next line
      {"\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},  // the ends of the C1 range
      {"a\x9B"
       "b",
       "a\\x9bb"},        // a bare byte that is no UTF-8
      {"\xC2", "\\xc2"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\\xe2\\x82x"},
      {"\xC0\xAF", "\\xc0\\xaf"},                                                        // overlong "/"
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                                               // a surrogate
      {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},  // U+00A0 and beyond stay
  };
  for (const auto& c : cases) EXPECT_EQ(util::escapeForLog(c.in), c.want) << c.want;
}

}  // namespace

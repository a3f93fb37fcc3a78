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
}

}  // namespace

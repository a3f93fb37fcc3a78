/*
 * Turns values and log events into text and compares the result with exact expected strings,
 * mostly row by row from tables. Values go through Sprintf when the first of them is a format
 * string and through sprint when it is not; format then puts time, category and level in front,
 * and formatJson writes the same event as one JSON object with its fields. The text line shows
 * local time and the JSON line UTC, so the two build their time stamps differently. The tables fix
 * the output byte for byte, so any change in wording, padding or markers shows up here.
 */
#include "skrivel/format.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace skrivel {
namespace {

// Error text differs from plain text by this flag alone. "%v" prints both the same way, but "%d"
// gives "%!d(error=boom)" for an error and "%!d(string=hello)" for a string.
Value errorValue(std::string message) {
  Value v(std::move(message));
  v.isError = true;
  return v;
}

// Reads the parts as local time, which is what format prints, so the expected text holds in
// whatever zone the test runs.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024 and 3 become 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value has mktime work out whether daylight time applies; the zero left by the
  // initialiser would claim that it does not and could move a summer time by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct SprintfCase {
  std::string format;
  std::vector<Value> args;
  std::string want;
};

// Arguments are used up from left to right, and whatever does not fit becomes a marker in the text
// instead of an error. Some rows turn on how flags combine: in "%08.3d" the precision makes 005
// and the rest of the width is blanks, not zeros, while "%08.3f" puts its zeros after the sign, as
// in -003.142. A width taken from an argument may be negative: -5 pads 42 on the right to five
// characters.
TEST(Sprintf, VerbsFlagsAndMarkers) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<SprintfCase> cases = {
      // integers
      {"%d", {42}, "42"},
      {"%v", {-7}, "-7"},
      {"%5d|", {42}, "   42|"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {-42}, "-0042"},
      {"%+d % d", {5, 5}, "+5  5"},
      {"%.3d", {7}, "007"},
      {"%08.3d", {5}, "     005"},
      {"%.0d|", {0}, "|"},
      {"%x %X %#x %x", {255, 255, 255, -255}, "ff FF 0xff -ff"},
      {"%#08x", {255}, "0x000000ff"},
      {"%o %#o %O", {8, 8, 8}, "10 010 0o10"},
      {"%b %#b", {5, 5}, "101 0b101"},
      {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%v", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {"%c%c", {65, 0x4E16}, "A\xE4\xB8\x96"},
      {"%q", {65}, "'A'"},
      {"%U %U %#U", {65, 0x1F600, 65}, "U+0041 U+1F600 U+0041 'A'"},
      // booleans and nothing
      {"%t %v", {true, false}, "true false"},
      {"%5t|", {true}, " true|"},
      {"%v", {nullptr}, "<nil>"},
      // text
      {"%s", {"hi"}, "hi"},
      {"%5s|%-5s|", {"hi", "hi"}, "   hi|hi   |"},
      {"%.1s|%.2s", {"h\xC3\xA9", "h\xC3\xA9"}, "h|h\xC3\xA9"},
      {"%4s|", {"\xC3\xA9"}, "   \xC3\xA9|"},
      {"%q", {"a\"b\n\t"}, "\"a\\\"b\\n\\t\""},
      {"%#q", {"a\"b"}, "`a\"b`"},
      {"%x|% x|%#x|%X", {"hi", "hi", "hi", "\xff"}, "6869|68 69|0x6869|FF"},
      {"%v", {errorValue("boom")}, "boom"},
      {"%s|%q", {errorValue("boom"), errorValue("boom")}, "boom|\"boom\""},
      // floats
      {"%f", {3.14159}, "3.141590"},
      {"%.2f|%8.3f|%-8.1f|", {3.14159, 3.14159, 3.14159}, "3.14|   3.142|3.1     |"},
      {"%08.3f", {-3.14159}, "-003.142"},
      {"%+.1f % .1f", {2.0, 2.0}, "+2.0  2.0"},
      {"%F", {0.5}, "0.500000"},
      {"%e %E", {1234.5678, 1234.5678}, "1.234568e+03 1.234568E+03"},
      {"%g %.3g %G", {1234.5678, 1234.5678, 1e-7}, "1234.5678 1.23e+03 1E-07"},
      {"%v %v %v %v %v", {1e6, 123456.0, 0.1, 1e-5, 0.0001}, "1e+06 123456 0.1 1e-05 0.0001"},
      {"%v %v", {2.5, -0.0}, "2.5 -0"},
      {"%v %f %v %5.1f|", {inf, -inf, std::nan(""), inf}, "+Inf -Inf NaN  +Inf|"},
      {"%6.2f%%", {99.5}, " 99.50%"},
      // width and precision from arguments
      {"%*d|%-*d|%*d|", {5, 42, 5, 42, -5, 42}, "   42|42   |42   |"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%.*d", {"x", 42}, "%!(BADPREC)42"},
      // percent, markers
      {"%d%%", {50}, "50%"},
      {"%5%", {}, "%"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s %5.2f", {"a"}, "a %!f(MISSING)"},
      {"%d", {"hello"}, "%!d(string=hello)"},
      {"%s", {3}, "%!s(int=3)"},
      {"%t", {1u}, "%!t(uint=1)"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"%d", {errorValue("boom")}, "%!d(error=boom)"},
      {"%x", {true}, "%!x(bool=true)"},
      {"%s", {2.5}, "%!s(float64=2.5)"},
      {"%z", {3}, "%!z(int=3)"},
      {"%T %T", {3, "s"}, "int string"},
      {"hi", {"foo", 3}, "hi%!(EXTRA string=foo, int=3)"},
      {"%d", {1, nullptr, true}, "1%!(EXTRA <nil>, bool=true)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"abc%-", {1}, "abc%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << "format: " << c.format;
  }
}

// The answer decides whether the values that follow are arguments or are just joined on. In "%%%"
// the first two signs are a pair and the last has no letter, so nothing wants an argument. Values
// that are not plain text give false, even an error whose text is "%d".
TEST(IsFormatString, OnlyTextThatWantsAnArgument) {
  const struct {
    Value v;
    bool want;
  } cases[] = {
      {"request:", false},
      {"%d", true},
      {"took %5.2fs", true},
      {"%v", true},
      {"100%%", false},
      {"ends in %", false},
      {"%%%", false},
      {"text saying MISSING", true},
      {"%99999999 MISSING", false},  // a width past the limit takes the rest of the text
      // A percent sign before anything but a conversion letter is plain text.
      {"done 100%.", false},
      {"50%, more", false},
      {"100%!", false},
      {"%5.", false},
      {"%-.", false},
      {"%*", false},
      {"caf\xC3\xA9 %\xC3\xA9", false},
      {"% d", true},
      {"%.x", true},
      {"%*d", true},
      {"100%. and %d", true},
      {42, false},
      {nullptr, false},
      {errorValue("%d"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFormatString(c.v), c.want) << defaultText(c.v);
  }
}

// The blank goes between neighbours whatever they hold. For " x ", "" and "y" the trailing blank
// of the first and the two separators around the empty text make three blanks before the y.
TEST(Sprint, JoinsWithOneBlank) {
  EXPECT_EQ(sprint({}), "");
  EXPECT_EQ(sprint({"request:", "/a b"}), "request: /a b");
  EXPECT_EQ(sprint({" x ", "", "y"}), " x   y");
  EXPECT_EQ(sprint({1, 2u, 2.5, true, nullptr, errorValue("boom")}), "1 2 2.5 true <nil> boom");
}

// The first value picks the route. "took %dms for %s" takes 12 and "x" as arguments, but {42,
// "%d"} starts with a number and is joined as it stands. On the joining route percent signs are
// left alone, so "100%%" keeps both.
TEST(Format, LineForEachKindOfMessage) {
  const auto ts = localTime(2024, 3, 5, 7, 8, 9);
  const struct {
    std::vector<Value> data;
    std::string message;
  } cases[] = {
      {{"request:", "/a b"}, "request: /a b"},
      {{"plain"}, "plain"},
      {{42, "%d"}, "42 %d"},
      {{"took %dms for %s", 12, "x"}, "took 12ms for x"},
      {{"%d"}, "%!d(MISSING)"},
      {{"100%%", "x"}, "100%% x"},
      {{"done 100%.", "x"}, "done 100%. x"},
      {{"50%, more", 3}, "50%, more 3"},
      {{"two\nlines"}, "two\nlines"},
      {{"upgrade failed:", errorValue("broken pipe")}, "upgrade failed: broken pipe"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    LogEvent e{"server", ts, 3, std::make_shared<const std::vector<Value>>(c.data)};
    EXPECT_EQ(format(e), "[2024-03-05 07:08:09] server : INFO - " + c.message + "\n");
  }
  // An empty category still leaves the blanks around it, hence two between the bracket and the
  // colon.
  LogEvent empty{"", ts, 1, std::make_shared<const std::vector<Value>>(std::vector<Value>{"x"})};
  EXPECT_EQ(format(empty), "[2024-03-05 07:08:09]  : ERROR - x\n");
}

TEST(Format, ErrorCodesRenderAsTheirMessage) {
  const auto ec = std::make_error_code(std::errc::connection_reset);
  // The expected text is asked of the code itself, since the wording of system messages differs
  // between platforms.
  EXPECT_EQ(sprint({"read:", ec}), "read: " + ec.message());
}

// Numbers outside 0 to 5 have a name too, "Unknown", so a bad level cannot break a line. The map
// goes the other way, from lower-case name to number, and its size check must change when a level
// is added.
TEST(LevelName, TableAndUnknown) {
  const std::pair<int, std::string> cases[] = {{0, "OFF"},   {1, "ERROR"}, {2, "WARN"},    {3, "INFO"},
                                               {4, "DEBUG"}, {5, "TRACE"}, {7, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [level, want] : cases) EXPECT_EQ(getLogLevelStr(level), want) << level;
  EXPECT_EQ(logLevelMap.at("trace"), 5);
  EXPECT_EQ(logLevelMap.size(), 6u);
}

// Every JSON line parses, whatever its text holds, and carries the four
// members and then the fields, typed.
TEST(Format, JsonLinesParseAndCarryTheirFields) {
  namespace json = boost::json;
  // The 7 milliseconds at the end must be printed as .007, which checks that the fraction is
  // padded to three digits.
  const auto ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489007));  // 07:08:09.007 UTC
  // Holds a backslash followed by the letter n next to a real line feed, control bytes, two bytes
  // that are not valid UTF-8 and, last, a valid three-byte character.
  const std::string nasty = std::string("q\"b\\n\n\r\t\x01\x7f ") + "\xff\xc3(" + "\xe2\x82\xac";
  LogEvent e{
      "access", ts, 3, std::make_shared<const std::vector<Value>>(std::vector<Value>{"access:", nasty}),
      std::make_shared<const std::vector<Field>>(std::vector<Field>{{"path", nasty},
                                                                    {"status", 401},
                                                                    {"bytesIn", std::uint64_t{18446744073709551615u}},
                                                                    {"user", nullptr},
                                                                    {"ok", true},
                                                                    {"ratio", 0.5},
                                                                    {"level", "forged"}})};
  const std::string line = formatJson(e);
  ASSERT_EQ(line.back(), '\n');
  // The line feed inside the message has to come out escaped: a reader that splits the log at line
  // feeds must get one whole event per line.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  const json::object& o = v.as_object();
  EXPECT_EQ(o.at("time"), "2024-03-05T07:08:09.007Z");
  EXPECT_EQ(o.at("level"), "INFO");  // a field cannot overwrite the line's own members
  EXPECT_EQ(o.at("category"), "access");
  // Each bad byte turns into one U+FFFD. 0xC3 would open a two-byte character, but "(" cannot
  // continue it, so just the 0xC3 is replaced and "(" stays.
  const std::string cleaned = std::string("q\"b\\n\n\r\t\x01\x7f ") + "\xef\xbf\xbd\xef\xbf\xbd(" + "\xe2\x82\xac";
  EXPECT_EQ(o.at("message"), json::value("access: " + cleaned));
  EXPECT_EQ(o.at("path"), json::value(cleaned));
  EXPECT_EQ(o.at("status"), 401);
  // The largest unsigned 64-bit number does not fit a signed one, so it must be written in full
  // and not as -1 or a rounded double.
  EXPECT_EQ(o.at("bytesIn"), std::uint64_t{18446744073709551615u});
  EXPECT_TRUE(o.at("user").is_null());
  EXPECT_EQ(o.at("ok"), true);
  EXPECT_EQ(o.at("ratio"), 0.5);
  // Four members of the line itself and six of the seven fields; the field named "level" is
  // dropped. A repeated key would not change this count, as the parser keeps the last of them, but
  // the check of "level" above would then see "forged".
  EXPECT_EQ(o.size(), 10u);
  // The same event as a text line shows the message alone.
  EXPECT_EQ(format(e).find("path="), std::string::npos);
}

// A null shows as a bare dash and empty text as a pair of quotes, so the two stay distinct. Text
// with a blank or a quote in it is quoted and its inner quotes escaped, so that one field cannot
// read as two.
TEST(Format, FieldsAsText) {
  EXPECT_EQ(FieldsText({{"remote", "10.0.0.1:5"},
                        {"user", nullptr},
                        {"status", 101},
                        {"name", ""},
                        {"path", "/ws/a b"},
                        {"q", "x=\"y\""}}),
            "remote=10.0.0.1:5 user=- status=101 name=\"\" path=\"/ws/a b\" q=\"x=\\\"y\\\"\"");
}

}  // namespace
}  // namespace skrivel

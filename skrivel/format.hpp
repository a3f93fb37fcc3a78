#pragma once
// skrivel line format and the printf-style formatter behind it.
//
// All functions are pure and thread-safe.

#include "skrivel/logger.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skrivel {

// The plain log line "[time] category : LEVEL - message\n", time in the local
// time zone to the second. A first value that is a format string formats the
// remaining values; otherwise all values are joined by sprint. No values give
// an empty message.
std::string format(const LogEvent& logEvent);

// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string formatTime(std::chrono::system_clock::time_point ts);

// The event's message alone, as the line shows it.
std::string formatMessage(const LogEvent& logEvent);

// The event as one JSON object and a line feed: "time" (RFC 3339 in UTC,
// to the millisecond), "level", "category", "message", then each field as a
// member of its own (a field named like one of those four is left out).
// Text that is not valid UTF-8 has each bad byte replaced by U+FFFD, so the
// line always parses.
std::string formatJson(const LogEvent& logEvent);

// "2006-01-02T15:04:05.000Z".
std::string formatTimeRfc3339(std::chrono::system_clock::time_point ts);

// `s` as a JSON string, quotes included, appended to `out`.
void appendJsonString(std::string& out, std::string_view s);

// The fields as text: "key=value" one blank apart, in order; a value that
// is empty or holds a blank, a quote, an equals sign or a control character
// is written as a JSON string, nothing as "-".
std::string FieldsText(const std::vector<Field>& fields);

// True only for text (not errors) that holds the word "MISSING" or a
// conversion letter that wants an argument: formatted with no arguments it
// yields "%!d(MISSING)" or the like, its verb a letter. A percent sign before
// anything else ("100%.", "50%, more"), "%%" and a percent sign at the end
// are plain text.
bool isFormatString(const Value& f);

// The values in their default textual form, one blank between each two.
std::string sprint(const std::vector<Value>& s);

// A value's default textual form: text unchanged, an error's message, numbers
// in decimal (floats in their shortest form), true/false, "<nil>".
std::string defaultText(const Value& v);

// printf-style formatting with the verbs %v %s %d %q %x %X %o %O %b %c %t
// %f %F %e %E %g %G %U %T %%, the flags + - # 0 and blank, width and
// precision (either may be *). Problems are marked in the output, never
// thrown: "%!d(MISSING)" for a verb without an argument, "%!d(string=hi)"
// for a verb that does not fit its argument, "%!(EXTRA int=3, string=x)" for
// arguments left over, "%!(NOVERB)" for a lone "%" at the end,
// "%!(BADWIDTH)"/"%!(BADPREC)" for a * that does not get an integer.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace skrivel

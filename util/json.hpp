#pragma once
// JSON decoding with the system's rules: keys matched exactly or else
// without regard to ASCII case (the last matching key wins), unknown keys
// ignored, null or missing leaves a field empty, a wrong type fails. Bytes
// that are not valid UTF-8 inside strings are replaced by U+FFFD each, and
// so is every escape of a lone UTF-16 surrogate.

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// How deep arrays and objects may nest, ignored members included: far more
// than any peer or file needs, and still a bound on the parser's stack.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Parses exactly one JSON value. With `trailingAllowed`, parsing stops at the
// end of the first value and what follows is ignored; otherwise only
// whitespace may follow. Leading whitespace is skipped; an empty or blank
// input fails.
boost::system::result<boost::json::value> ParseJson(std::string_view text, bool trailingAllowed = false);

// The text with every escape of a lone UTF-16 surrogate ("\ud83d" without
// its low half, or a low half alone) replaced by "\ufffd"; none when there
// is nothing to replace. ParseJson applies it first.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// Index of the field that `key` names among `fields`: an exact match first,
// else an ASCII case-insensitive one; -1 when none.
int MatchField(std::string_view key, std::initializer_list<std::string_view> fields);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// The error returned when a JSON value has the wrong type for its field.
boost::system::error_code typeMismatch();

// Field decoders of the system's rules: null makes `out` empty or zero (the
// last member naming a field wins, null included), a value of another JSON
// type gives typeMismatch() and leaves `out` as it is. DecodeInt64 takes only an
// integer written without fraction or exponent within the int64 range.
boost::system::error_code DecodeString(const boost::json::value& v, std::string& out);
boost::system::error_code DecodeInt64(const boost::json::value& v, std::int64_t& out);

// The complaint of a field decoder that met a value of the wrong type:
// "json: cannot unmarshal <kind> into field <field> of type <type>", the
// kind being null, bool, number, string, array or object.
std::string MismatchText(const boost::json::value& v, std::string_view field, std::string_view type);

// Length of the valid UTF-8 sequence that starts at s[i] (no overlongs, no
// surrogates, at most U+10FFFF); 0 when s[i] starts none. Requires i < size.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace util

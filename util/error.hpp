#pragma once
// The shape of a failure that has something to say: an error code and the
// text that explains it ("json: cannot unmarshal string into Go struct field
// ..."), carried in a result instead of a result plus an out-string.

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <string>
#include <utility>

namespace util {

struct Error {
  boost::system::error_code code;
  std::string detail;  // what a user reads; the code's message when empty

  std::string message() const { return detail.empty() ? code.message() : detail; }
};

template <class T>
using Result = boost::system::result<T, Error>;

// result<T, Error>::value() on a failure throws this.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.code, e.message()), loc);
}

}  // namespace util

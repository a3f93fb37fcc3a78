/*
 * Converts between bytes and padded base64, leaving the bulk work to OpenSSL. Decoding first
 * checks length and characters against a lookup table built at compile time, then corrects
 * OpenSSL's output length for the padding.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <array>

namespace util {
namespace {

class base64Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "util.base64"; }
  std::string message(int) const override { return "not padded standard base64"; }
};

boost::system::error_code badBase64() {
  // Error categories compare by address, so one static instance serves all errors.
  static const base64Category c;
  return {1, c};
}

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> values = [] {
  std::array<signed char, 256> t{};
  // Marks every byte invalid first; the loop then overwrites the 64 alphabet entries.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

}  // namespace

int Base64Value(char c) noexcept { return values[static_cast<unsigned char>(c)]; }

std::string Base64Encode(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4, '\0');
  if (in.empty()) return out;
  // OpenSSL also writes a closing NUL, which lands on the string's own terminator.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

boost::system::result<std::string> Base64Decode(std::string_view in) {
  // OpenSSL's decoder skips blanks and is loose about "=", so the strict
  // form is checked here first.
  if (in.size() % 4 != 0) return badBase64();
  std::size_t pad = 0;
  // Reading size - 2 is in range: a non-empty input has at least four characters here.
  if (!in.empty() && in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < in.size() - pad; ++i)
    if (Base64Value(in[i]) < 0) return badBase64();
  std::string out(in.size() / 4 * 3, '\0');
  if (in.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return badBase64();
  // OpenSSL counts padding as zero bytes: "QQ==" yields 3, less 2 leaves 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace util

// Small text helpers: white space, ASCII case, hex and base64 codecs, XML text escaping,
// decimal numbers, and splitting. Byte strings are held in std::string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

namespace textErrors {
// A number, hex or base64 text that does not have the expected form.
inline const Error invalidSyntax = Error::make("invalid syntax");
// A number that does not fit the requested size.
inline const Error outOfRange = Error::make("value out of range");
}  // namespace textErrors

// Unicode white space (the White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r) noexcept;

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is not white space.
std::string_view trimSpace(std::string_view s) noexcept;

// The fields of `s` between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> fields(std::string_view s);

constexpr char toLowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}
constexpr char toUpperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}
// Only A-Z and a-z change; every other byte is kept.
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Equal when the texts differ at most in the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// Splits around the first `sep`; without it, `before` is all of `s` and `after` is empty.
CutResult cut(std::string_view s, std::string_view sep) noexcept;

// The pieces of `s` between the occurrences of `sep`; an empty `s` gives one empty piece. An
// empty `sep` splits after each UTF-8 sequence (an invalid byte counts as one), so an empty `s`
// then gives none.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string join(std::span<const std::string> parts, std::string_view sep);
std::string join(std::span<const std::string_view> parts, std::string_view sep);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hexEncode(std::string_view bytes);
std::string hexEncode(std::span<const std::uint8_t> bytes);
// Either letter case; an odd length or another character is textErrors::invalidSyntax.
Result<std::string> hexDecode(std::string_view text);

// Base64 with the URL-safe alphabet ("-" and "_") and no padding.
std::string base64UrlEncode(std::string_view bytes);
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Strict: no padding, no other alphabet, and the unused bits of the last character must be zero.
// Carriage returns and line feeds are skipped wherever they stand. Failures wrap
// textErrors::invalidSyntax.
Result<std::string> base64UrlDecode(std::string_view text);

// Text for an XML element body or attribute value: & < > " ' become &amp; &lt; &gt; &#34; &#39;,
// tab, line feed and carriage return become &#x9; &#xA; &#xD;, and every byte sequence that is not
// valid UTF-8 or not an XML character (other control characters, U+FFFE, U+FFFF) becomes U+FFFD.
std::string xmlEscapeText(std::string_view s);

// Decimal integers: an optional sign ("+" or "-", signed only), then one or more digits; leading
// zeros are allowed. `bits` (1 to 64) is the size of the target. Errors wrap
// textErrors::invalidSyntax or textErrors::outOfRange.
Result<std::uint64_t> parseUint(std::string_view text, int bits = 64);
Result<std::int64_t> parseInt(std::string_view text, int bits = 64);

// `s` in double quotes for error texts: quotes, backslashes and control characters escaped
// (\n, \t, \x01, \u0085 ...), invalid UTF-8 bytes as \xNN, other characters as they are.
std::string quote(std::string_view s);

}  // namespace base

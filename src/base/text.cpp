/*
 * Text helpers for trimming, splitting, joining, hex, unpadded base64url, XML escaping, integer
 * parsing and quoting. Functions that must respect character boundaries walk the input through the
 * rune decoder, while the codecs and number parsers work byte by byte. Trimming, cutting and
 * splitting return views into the caller's text, which must outlive them; the encoders, decoders
 * and escapers build new strings. Malformed input to a decoder or parser comes back as a failed
 * Result that wraps a textErrors kind, and the message passes the offending text through quote
 * where it is shown.
 */
#include "base/text.h"

#include <array>
#include <limits>

#include "base/utf8.h"

namespace base {

namespace {

constexpr std::string_view lowerHex = "0123456789abcdef";
constexpr std::string_view base64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup built at compile time and indexed by the unsigned byte. Bytes outside the
// alphabet hold -1, since 0 is the valid value of 'A'.
constexpr std::array<int, 256> base64UrlValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < base64UrlAlphabet.size(); ++i)
    values[static_cast<unsigned char>(base64UrlAlphabet[i])] = static_cast<int>(i);
  return values;
}();

// Accepts both letter cases and returns -1 for a character that is not a hex digit.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexEncodeBytes(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += lowerHex[data[i] >> 4];
    out += lowerHex[data[i] & 0x0F];
  }
  return out;
}

std::string base64UrlEncodeBytes(const unsigned char* data, std::size_t size) {
  std::string out;
  // Rounds 4/3 of the size up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3 and
  // 3 give 4.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v =
        (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += base64UrlAlphabet[(v >> 18) & 0x3F];
    out += base64UrlAlphabet[(v >> 12) & 0x3F];
    out += base64UrlAlphabet[(v >> 6) & 0x3F];
    out += base64UrlAlphabet[v & 0x3F];
  }
  // One or two leftover bytes are placed at the top of the 24-bit group, so the unused low bits
  // are zero, as base64UrlDecode demands. No '=' padding is added: "Ma" becomes "TWE".
  std::size_t rest = size - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out += base64UrlAlphabet[(v >> 18) & 0x3F];
    out += base64UrlAlphabet[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += base64UrlAlphabet[(v >> 18) & 0x3F];
    out += base64UrlAlphabet[(v >> 12) & 0x3F];
    out += base64UrlAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

// The input goes through quote, so control characters and invalid bytes show up escaped in the
// message.
Error numberError(std::string_view function, std::string_view text, const Error& kind) {
  return Error::wrap(kind, std::string(function) + ": parsing " + quote(text) + ": " + kind.text());
}

// Digits only, accumulated against `max`.
Result<std::uint64_t> parseDigits(std::string_view digits, std::uint64_t max,
                                  std::string_view function, std::string_view text) {
  // Covers empty input as well as a lone sign, which parseInt has already stripped. The error
  // still shows the whole original text.
  if (digits.empty()) return fail(numberError(function, text, textErrors::invalidSyntax));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(numberError(function, text, textErrors::invalidSyntax));
    unsigned d = unsigned(c - '0');
    // Tests before multiplying, so value cannot overflow. With max 255 and value 25, digit 5
    // passes because (255 - 5) / 10 is 25, but digit 6 fails because (255 - 6) / 10 is 24. The d >
    // max test keeps the unsigned subtraction from wrapping for tiny limits.
    if (d > max || value > (max - d) / 10)
      return fail(numberError(function, text, textErrors::outOfRange));
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t maxUnsigned(int bits) noexcept {
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t(1) << bits) - 1;
}

}  // namespace

bool isSpaceRune(char32_t r) noexcept {
  if (r <= 0xFF) return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Steps by whole decoded runes from both ends, so a multi-byte space such as U+3000 is removed
// entire. Text made up of spaces ends up empty.
std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Splits on runs of white space, so there are no empty fields: " a  b " gives "a" and "b". A field
// is recorded when the space after it is met.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inField = false;
  for (RuneAt r : runes(s)) {
    bool space = isSpaceRune(r.rune);
    if (space && inField) {
      out.push_back(s.substr(start, r.offset - start));
      inField = false;
    } else if (!space && !inField) {
      start = r.offset;
      inField = true;
    }
  }
  // The last field has no space after it to close it.
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpperAscii(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  return true;
}

// Splits at the first separator. When there is none, the first part is the whole input and the
// flag is false.
CutResult cut(std::string_view s, std::string_view sep) noexcept {
  std::size_t i = s.find(sep);
  if (i == std::string_view::npos) return CutResult{s, {}, false};
  return CutResult{s.substr(0, i), s.substr(i + sep.size()), true};
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator splits into single runes. It needs its own path, because find would match
  // at 0 forever and the loop below would never end.
  if (sep.empty()) {
    for (RuneAt r : runes(s)) out.push_back(s.substr(r.offset, r.size));
    return out;
  }
  while (true) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // The remainder is added even when empty, so n separators give n + 1 parts: "a,,b" gives "a", ""
  // and "b", and an empty text gives one empty part.
  out.push_back(s);
  return out;
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  return hexEncodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  return hexEncodeBytes(bytes.data(), bytes.size());
}

Result<std::string> hexDecode(std::string_view text) {
  // Checking the length first lets the loop read text[i + 1] without running past the end.
  if (text.size() % 2 != 0)
    return fail(Error::wrap(textErrors::invalidSyntax, "encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is reported.
      char bad = hi < 0 ? text[i] : text[i + 1];
      return fail(Error::wrap(textErrors::invalidSyntax,
                              "encoding/hex: invalid byte " + quote(std::string_view(&bad, 1))));
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  return base64UrlEncodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return base64UrlEncodeBytes(bytes.data(), bytes.size());
}

// Strict decoding without padding: '=' is not in the alphabet and is refused. Line breaks are
// skipped but still count in the reported byte positions.
Result<std::string> base64UrlDecode(std::string_view text) {
  auto illegal = [](std::size_t at) {
    return fail(Error::wrap(textErrors::invalidSyntax,
                            "illegal base64 data at input byte " + std::to_string(at)));
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int count = 0;  // characters in the current group of four
  std::size_t lastAt = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int v = base64UrlValues[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | std::uint32_t(v);
    lastAt = i;
    // Four characters make 24 bits, or three bytes. Resetting here also keeps acc from
    // overflowing.
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  switch (count) {
    case 0:
      break;
    // A single leftover character carries six bits, too few for a byte.
    case 1:
      return illegal(lastAt);
    case 2:  // 12 bits carry one byte; the low four must be zero
      if (acc & 0x0F) return illegal(lastAt);
      out += static_cast<char>((acc >> 4) & 0xFF);
      break;
    // For "TWE" the values 19, 22 and 4 give 79236. Shifting by 10 yields 77 ('M'), and shifting
    // by 2 then masking yields 97 ('a').
    case 3:  // 18 bits carry two bytes; the low two must be zero
      if (acc & 0x03) return illegal(lastAt);
      out += static_cast<char>((acc >> 10) & 0xFF);
      out += static_cast<char>((acc >> 2) & 0xFF);
      break;
  }
  return out;
}

std::string xmlEscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (RuneAt r : runes(s)) {
    // Inside this switch, continue moves on to the next rune, while break drops to the validity
    // check below.
    switch (r.rune) {
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    char32_t c = r.rune;
    bool xmlChar = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                   (c >= 0x10000 && c <= 0x10FFFF);
    // The decoder's error rune lies within the XML range, so its size tells an invalid byte from a
    // real U+FFFD. Without this test the raw bad byte would be copied out.
    bool invalid = c == runeError && r.size == 1;
    if (!xmlChar || invalid)
      out += "\xEF\xBF\xBD";
    else
      out += s.substr(r.offset, r.size);
  }
  return out;
}

// Takes no sign. A width outside 1 to 64 is treated as 64.
Result<std::uint64_t> parseUint(std::string_view text, int bits) {
  if (bits < 1 || bits > 64) bits = 64;
  return parseDigits(text, maxUnsigned(bits), "strconv.ParseUint", text);
}

Result<std::int64_t> parseInt(std::string_view text, int bits) {
  if (bits < 1 || bits > 64) bits = 64;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude limit is one more on the negative side.
  std::uint64_t limit = std::uint64_t(1) << (bits - 1);
  auto magnitude = parseDigits(digits, negative ? limit : limit - 1, "strconv.ParseInt", text);
  if (!magnitude) return fail(magnitude.error());
  // Negates in unsigned arithmetic, because the magnitude of the lowest value does not fit the
  // signed type: at 64 bits, 2^63 maps to itself and converts to the minimum.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

// Produces a double-quoted form with Go-style escapes; other printable text, including non-ASCII,
// is copied unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (RuneAt r : runes(s)) {
    char32_t c = r.rune;
    if (c == runeError && r.size == 1) {
      // Reads the byte from the input, since the decoded rune no longer tells which byte was
      // invalid. 0xFF becomes \xff.
      unsigned char b = static_cast<unsigned char>(s[r.offset]);
      out += "\\x";
      out += lowerHex[b >> 4];
      out += lowerHex[b & 0x0F];
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Control characters without a short escape fit in two hex digits: 0x1B becomes \x1b.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += lowerHex[c >> 4];
      out += lowerHex[c & 0x0F];
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += lowerHex[(c >> shift) & 0x0F];
    } else {
      out += s.substr(r.offset, r.size);
    }
  }
  out += '"';
  return out;
}

}  // namespace base

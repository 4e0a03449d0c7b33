#include "base/utf8.h"

#include <algorithm>

namespace base {

namespace {

struct CaseFold {
  char32_t from;
  char32_t to;
};

// Built from the Unicode data at configure time (cmake/case_folding.cmake).
constexpr CaseFold caseFolds[] = {
#include "base/case_folding.inc"
};

static_assert(std::ranges::is_sorted(caseFolds, {}, &CaseFold::from),
              "case folding table must be in code point order");

constexpr bool continuation(unsigned char b) noexcept {
  return (b & 0xC0) == 0x80;
}

}  // namespace

DecodedRune decodeRune(std::string_view s) noexcept {
  if (s.empty()) return {runeError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {char32_t(b0), 1};

  // Allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlong forms,
  // surrogates and values above U+10FFFF are refused.
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {runeError, 1};
  }
  if (s.size() < size) return {runeError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {runeError, 1};
  value = (value << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!continuation(b)) return {runeError, 1};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size};
}

DecodedRune decodeLastRune(std::string_view s) noexcept {
  if (s.empty()) return {runeError, 0};
  std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {char32_t(last), 1};
  // Look back at most four bytes for the start of the sequence.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && continuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = decodeRune(s.substr(start));
  if (start + d.size != end) return {runeError, 1};
  return d;
}

bool validUtf8(std::string_view s) noexcept {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == runeError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::size_t runeCount(std::string_view s) noexcept {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).size);
    ++n;
  }
  return n;
}

void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = runeError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toValidUtf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (RuneAt r : runes(s)) {
    if (r.rune == runeError && r.size == 1) {
      if (!inInvalid) out += replacement;
      inInvalid = true;
      continue;
    }
    inInvalid = false;
    out += s.substr(r.offset, r.size);
  }
  return out;
}

char32_t foldRune(char32_t r) noexcept {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const auto* it = std::ranges::lower_bound(caseFolds, r, {}, &CaseFold::from);
  if (it != std::ranges::end(caseFolds) && it->from == r) return it->to;
  return r;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (RuneAt r : runes(s)) appendRune(out, foldRune(r.rune));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = decodeRune(a);
    DecodedRune rb = decodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace base

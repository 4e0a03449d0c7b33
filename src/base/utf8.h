// UTF-8 decoding, validation and comparison under Unicode simple case folding.
//
// Decoding follows the usual lenient convention: an invalid sequence (a stray continuation byte,
// an overlong form, a surrogate, a value above U+10FFFF, a truncated sequence) decodes as
// U+FFFD of size one, so every byte of any input is visited.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t runeError = U'\uFFFD';
inline constexpr char32_t maxRune = U'\U0010FFFF';

// A code point that UTF-8 can carry: at most U+10FFFF and not a surrogate.
constexpr bool validRune(char32_t r) noexcept {
  return r <= maxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

struct DecodedRune {
  char32_t rune = runeError;
  std::size_t size = 0;  // bytes consumed; 0 only for an empty input
};

// The first code point of `s`: (U+FFFD, 1) for an invalid sequence, (U+FFFD, 0) when empty.
DecodedRune decodeRune(std::string_view s) noexcept;
// The last code point of `s`, with the same conventions.
DecodedRune decodeLastRune(std::string_view s) noexcept;

bool validUtf8(std::string_view s) noexcept;
// Code points in `s`, each invalid byte counting as one.
std::size_t runeCount(std::string_view s) noexcept;

// Appends the UTF-8 form of `r`; an invalid code point is written as U+FFFD.
void appendRune(std::string& out, char32_t r);
// `s` with each run of invalid bytes replaced by `replacement` (which may be empty).
std::string toValidUtf8(std::string_view s, std::string_view replacement);

// The code points of a text with their byte offsets, for range-for:
//   for (RuneAt r : runes(text)) ...
struct RuneAt {
  std::size_t offset = 0;
  char32_t rune = runeError;
  std::size_t size = 0;
};

class RuneIterator {
 public:
  using value_type = RuneAt;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  RuneIterator() = default;
  RuneIterator(std::string_view text, std::size_t offset) noexcept : text_(text) { load(offset); }

  const RuneAt& operator*() const noexcept { return current_; }
  const RuneAt* operator->() const noexcept { return &current_; }
  RuneIterator& operator++() noexcept {
    load(current_.offset + current_.size);
    return *this;
  }
  RuneIterator operator++(int) noexcept {
    RuneIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const RuneIterator& other) const noexcept {
    return current_.offset == other.current_.offset;
  }

 private:
  void load(std::size_t offset) noexcept {
    DecodedRune d = decodeRune(text_.substr(offset < text_.size() ? offset : text_.size()));
    current_ = RuneAt{offset, d.rune, d.size};
  }
  std::string_view text_;
  RuneAt current_;
};

class RuneRange {
 public:
  explicit RuneRange(std::string_view text) noexcept : text_(text) {}
  RuneIterator begin() const noexcept { return RuneIterator(text_, 0); }
  RuneIterator end() const noexcept { return RuneIterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

inline RuneRange runes(std::string_view text) noexcept {
  return RuneRange(text);
}

// The simple case folding of `r` (Unicode CaseFolding.txt, status C and S): the representative
// of its case class, such as U+0061 for "A", U+212A KELVIN SIGN and U+006B. Code points without a
// mapping come back unchanged.
char32_t foldRune(char32_t r) noexcept;
// Each code point of `s` folded; invalid bytes become U+FFFD, so that
// foldCase(a) == foldCase(b) exactly when equalFold(a, b).
std::string foldCase(std::string_view s);
// Whether the texts are equal under simple case folding, code point by code point ("Straße"
// and "STRASSE" differ; "k" and KELVIN SIGN are equal). Invalid bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b) noexcept;

}  // namespace base

/*
 * Table-driven tests pin down the UTF-8 helpers: decoding from either end of a string, validating,
 * counting, encoding, repairing, iterating and comparing without regard to case. Most of them loop
 * over an array of cases and trace the input, so a failed EXPECT names its row and the loop goes
 * on. One rule runs through the decoding tests: an invalid byte gives runeError with size 1 and
 * empty input gives size 0, so the size tells bad input from a genuine U+FFFD.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

// The valid rows sit at the edges of the encoded lengths: 0x7F is the last one-byte value, 0x80 to
// 0x7FF take two bytes, 0x800 starts three and 0x10000 starts four. A rejected sequence has size 1
// even when its lead byte promises more, so a caller that skips one byte loses nothing: after E2
// 82 78 it still reaches the 'x'.
TEST(DecodeRune, AcceptsOnlyShortestValidForms) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", runeError, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"é!", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"€", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xef\xbf\xbd", runeError, 3},  // a real U+FFFD
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"𝄞", 0x1D11E, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", runeError, 1},              // continuation byte
      {"\xc0\x80", runeError, 1},          // overlong NUL
      {"\xc1\xbf", runeError, 1},          // overlong
      {"\xe0\x80\xaf", runeError, 1},      // overlong "/"
      {"\xe0\x9f\xbf", runeError, 1},      // overlong
      {"\xed\xa0\x80", runeError, 1},      // surrogate D800
      {"\xed\xbf\xbf", runeError, 1},      // surrogate DFFF
      {"\xf0\x8f\xbf\xbf", runeError, 1},  // overlong
      {"\xf4\x90\x80\x80", runeError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", runeError, 1},
      {"\xff", runeError, 1},
      {"\xe2\x82", runeError, 1},  // truncated
      {"\xe2\x82x", runeError, 1},
      {"\xf0\x9d\x84", runeError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

// The backward decoder accepts a sequence only if it ends exactly where the input ends. In "€\x80"
// the stray byte follows a complete sequence, so the result is runeError with size 1. Five
// continuation bytes exceed the four-byte maximum and still cost just one byte.
TEST(DecodeLastRune, FindsTheStartOfTheLastSequence) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", runeError, 0},          {"ab", 'b', 1},
      {"a€", 0x20AC, 3},           {"a𝄞", 0x1D11E, 4},
      {"a\x82\xac", runeError, 1},  // continuation bytes only
      {"€\x80", runeError, 1},     {"\xe2\x82", runeError, 1},
      {"\xc3", runeError, 1},      {"\x80\x80\x80\x80\x80", runeError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    DecodedRune d = decodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

// Counting does not stop at bad input: "a\xed\xa0\x80" counts 4, the letter plus three bytes of an
// encoded surrogate. The encoded U+FFFD is valid, so seeing runeError alone does not prove a
// string invalid.
TEST(Utf8, ValidationAndCounting) {
  struct Case {
    std::string_view in;
    bool valid;
    std::size_t count;
  };
  // The "\xff" "a" literal is split because a hex escape swallows every hex digit after it;
  // joined, it would read as the single escape \xffa.
  const Case cases[] = {
      {"", true, 0},
      {"héllo, 世界", true, 9},
      {"\xef\xbf\xbd", true, 1},
      {"\xff"
       "a",
       false, 2},
      {"\xe2\x82", false, 2},  // each byte of a truncated sequence counts
      {"a\xed\xa0\x80", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(validUtf8(c.in), c.valid);
    EXPECT_EQ(runeCount(c.in), c.count);
  }
}

TEST(Utf8, AppendRuneReplacesInvalidCodePoints) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  const Case cases[] = {
      {0x24, "$"},
      {0xA2, "\xc2\xa2"},
      {0x20AC, "\xe2\x82\xac"},
      {0x10348, "\xf0\x90\x8d\x88"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // The cast gives the trace a plain number; since C++20 the narrow streams delete operator<<
    // for char32_t.
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    std::string out;
    appendRune(out, c.rune);
    EXPECT_EQ(out, c.want);
    // Only valid code points survive the round trip: 0xD800 is written as EF BF BD and reads back
    // as 0xFFFD.
    if (validRune(c.rune)) {
      EXPECT_EQ(decodeRune(out).rune, c.rune);
    }
  }
}

// A run of neighbouring invalid bytes gets one replacement, not one per byte: FF FE becomes a
// single "?", and so do the three bytes ED A0 80.
TEST(Utf8, ToValidReplacesRunsOfInvalidBytes) {
  EXPECT_EQ(toValidUtf8("a\xff\xfe"
                        "b\xed\xa0\x80"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(toValidUtf8("a\xff"
                        "b",
                        ""),
            "ab");
  EXPECT_EQ(toValidUtf8("ok €", "\uFFFD"), "ok €");
}

// The offsets must tile the input: the € at 1 takes three bytes, the invalid byte at 4 takes one,
// so 'b' is at 5.
TEST(Utf8, RunesVisitEveryByte) {
  std::vector<RuneAt> seen;
  for (RuneAt r : runes("a€\xff"
                        "b"))
    seen.push_back(r);
  // A wrong count ends the test here, because the loop below indexes four elements.
  ASSERT_EQ(seen.size(), 4u);
  const RuneAt want[] = {{0, 'a', 1}, {1, 0x20AC, 3}, {4, runeError, 1}, {5, 'b', 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].offset, want[i].offset) << i;
    EXPECT_EQ(seen[i].rune, want[i].rune) << i;
    EXPECT_EQ(seen[i].size, want[i].size) << i;
  }
  // The extra one per visit exposes a range that yields a size 0 rune for empty input, which a
  // plain sum of sizes would miss.
  int count = 0;
  for (RuneAt r : runes("")) count += static_cast<int>(r.size) + 1;
  EXPECT_EQ(count, 0);
}

// Folding is not lower-casing: final sigma 0x03C2 is already lower case and still maps to 0x03C3.
TEST(CaseFolding, FoldsToTheRepresentativeOfTheClass) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {'A', 'a'},       {'a', 'a'},         {'1', '1'}, {0x212A, 'k'},  // KELVIN SIGN
      {0x017F, 's'},                                                    // LATIN SMALL LETTER LONG S
      {0x00C5, 0x00E5}, {0x212B, 0x00E5},                               // ANGSTROM SIGN
      {0x1E9E, 0x00DF},                                                 // CAPITAL SHARP S, status S
      {0x03A3, 0x03C3}, {0x03C2, 0x03C3},                               // final sigma
      {0x03F4, 0x03B8}, {0x03D1, 0x03B8},                               // theta symbols
      {0x01C5, 0x01C6},                                                 // title case dz
      {0x0130, 0x0130},                      // dotted capital I folds only under T and F
      {0x0131, 0x0131}, {0x10400, 0x10428},  // Deseret
      {0xAB70, 0x13A0},                      // Cherokee folds to the capital
      {0x4E2D, 0x4E2D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(foldRune(c.in), c.want);
  }
}

// Strings of different byte lengths can be equal, as the three-byte KELVIN SIGN matches a one-byte
// k, so a shortcut on length would break these rows.
TEST(CaseFolding, EqualFoldComparesUnderSimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"ABcd", "ABcd", true},
      {"123abc", "123ABC", true},
      {"αβδ", "ΑΒΔ", true},
      {"abc", "xyz", false},
      {"abc", "XYZ", false},
      {"abcdefghijk", "abcdefghijX", false},
      {"abcdefghijk", "abcdefghij\u212A", true},
      {"abcdefghijK", "abcdefghij\u212A", true},
      {"abcdefghijkz", "abcdefghij\u212Ay", false},
      {"1", "2", false},
      {"utf-8", "US-ASCII", false},
      {"FerroWind", "ferrowind", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"ſ", "S", true},
      {"ẞ", "ß", true},
      {"Straße", "STRASSE", false},  // full folding would make these equal
      {"İ", "i", false},
      {"ı", "I", false},
      {"ǅ", "Ǆ", true},
      {"ꭰ", "Ꭰ", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"\xff", "\xfe", true},  // both decode as U+FFFD
      {"\xff", "\uFFFD", true},
      {"配置", "配置", true},
      {"配置", "配置 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.a) + " vs " + quote(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    // Comparing folded copies must agree with equalFold in every row, so a change to one function
    // has to be matched in the other.
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
  EXPECT_EQ(foldCase("ǅΣK\xff"), "ǆσk\uFFFD");
}

}  // namespace
}  // namespace base

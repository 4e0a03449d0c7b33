// The toolkit's value types: colours, sizes, positions, margins and fonts, all in logical pixels
// at 96 DPI.
#pragma once

#include <cstdint>
#include <string>

namespace ui {

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  // 0xRRGGBB.
  static constexpr Color hex(std::uint32_t rgb) noexcept {
    return Color{std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)};
  }
  constexpr std::uint32_t rgb() const noexcept {
    return std::uint32_t(red) << 16 | std::uint32_t(green) << 8 | blue;
  }
  bool operator==(const Color&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Margins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Margins&) const = default;
};

struct Font {
  std::string family;
  int pointSize = 0;
  bool bold = false;
  bool operator==(const Font&) const = default;
};

// The font of a widget tree that sets none.
Font defaultFont();

}  // namespace ui

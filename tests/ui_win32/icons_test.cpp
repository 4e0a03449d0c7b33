// The executable's icon group 2 and the status badges painted over it, read back pixel by pixel;
// the notify icon's peer shows the badged image and reports clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/icon_pixels.h"
#include "ui/win32/gdi.h"
#include "ui/win32/icons.h"
#include "ui/win32/notify_icon.h"
#include "ui/win32/peer.h"
#include "win32_fixture.h"

namespace ui::win32 {
namespace {

using testing::Gallery;

using Pixels = testsupport::IconPixels;

Pixels readIcon(HICON icon) {
  Pixels p = testsupport::readIconPixels(icon);
  EXPECT_GT(p.size, 0) << "the icon's bitmaps cannot be read";
  return p;
}

TEST(Icons, IconGroup2HasEverySize) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto icon = loadResourceIcon(2, size);
    ASSERT_TRUE(icon) << size << ": " << icon.error().text();
    const Pixels p = readIcon(icon->get());
    EXPECT_EQ(p.size, size);
    // Transparent outside the tile, opaque in its middle.
    EXPECT_EQ(p.at(0, 0) >> 24, 0u) << size;
    EXPECT_EQ(p.at(size / 2, size / 2) >> 24, 255u) << size;
  }
  EXPECT_FALSE(loadResourceIcon(77, 16)) << "no such group";
}

struct BadgeCase {
  int size;
  COLORREF badge;
};

class Badges : public ::testing::TestWithParam<BadgeCase> {};

TEST_P(Badges, RingAndDotOverTheLowerRightCorner) {
  const BadgeCase& c = GetParam();
  auto base = loadResourceIcon(2, c.size);
  ASSERT_TRUE(base);
  auto badged = makeBadgedIcon(base->get(), c.size, c.badge, colorRef(app::uiPalette.badgeRing));
  ASSERT_TRUE(badged) << badged.error().text();
  const Pixels plain = readIcon(base->get());
  const Pixels p = readIcon(badged->get());
  ASSERT_EQ(p.size, c.size);

  const ui::BadgeGeometry g = ui::badgeGeometry({0, 0, c.size, c.size});
  const auto argb = [](COLORREF c) {
    return 0xFF000000u | (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
  };
  // The dot's middle in the badge colour, the ring's middle left in the ring colour.
  EXPECT_EQ(p.at(g.dot.x + g.dot.width / 2, g.dot.y + g.dot.height / 2), argb(c.badge));
  const int ringMid = g.ring.y + g.ring.height / 2;
  int ringPixels = 0;
  for (int x = g.ring.x; x < g.dot.x; ++x) {
    if (p.at(x, ringMid) == 0xFF0C1725u) ++ringPixels;
  }
  EXPECT_GE(ringPixels, 1);
  // Outside the ring's square the icon is untouched, alpha included.
  int differing = 0;
  for (int y = 0; y < c.size; ++y) {
    for (int x = 0; x < c.size; ++x) {
      if (x >= g.ring.x && y >= g.ring.y) continue;
      const std::uint32_t a = plain.at(x, y), b = p.at(x, y);
      const auto similar = [](std::uint32_t u, std::uint32_t v, int shift) {
        return std::abs(static_cast<int>((u >> shift) & 0xFF) -
                        static_cast<int>((v >> shift) & 0xFF)) <= 2;
      };
      // Faint edge pixels lose colour precision in the blend; their alpha must still match.
      const bool colourCounts = (a >> 24) >= 128;
      if (!similar(a, b, 24) ||
          (colourCounts && !(similar(a, b, 16) && similar(a, b, 8) && similar(a, b, 0)))) {
        ++differing;
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Icons, Badges,
                         ::testing::Values(BadgeCase{16, RGB(0x75, 0xDA, 0xB1)},
                                           BadgeCase{20, RGB(0x6B, 0xA9, 0xFF)},
                                           BadgeCase{32, RGB(0xF7, 0x6A, 0x76)},
                                           BadgeCase{48, RGB(0x9B, 0xAC, 0xC1)}));

// The badge's pixels at the sizes the notification area asks for: the dark ring circle and the
// coloured dot, each filling exactly its bounding square's extent, the dot inside the ring.
struct ExactBadge {
  int size;
  ui::Rect ring;
  ui::Rect dot;
  COLORREF badge;
};

class BadgePixels : public ::testing::TestWithParam<ExactBadge> {};

TEST_P(BadgePixels, RingAndDotAtTheirPlacesAndDiameters) {
  const ExactBadge& c = GetParam();
  const ui::BadgeGeometry g = ui::badgeGeometry({0, 0, c.size, c.size});
  ASSERT_EQ(g.ring, c.ring);
  ASSERT_EQ(g.dot, c.dot);
  auto base = loadResourceIcon(2, c.size);
  ASSERT_TRUE(base) << base.error().text();
  auto badged = makeBadgedIcon(base->get(), c.size, c.badge, colorRef(app::uiPalette.badgeRing));
  ASSERT_TRUE(badged) << badged.error().text();
  const Pixels p = readIcon(badged->get());
  ASSERT_EQ(p.size, c.size);
  const std::uint32_t dotColour =
      0xFF000000u | (GetRValue(c.badge) << 16) | (GetGValue(c.badge) << 8) | GetBValue(c.badge);
  const std::uint32_t ringColour = 0xFF0C1725u;

  // The bounding boxes of the dot's pixels and of the whole badge's.
  struct Box {
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    void add(int x, int y) {
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
    ui::Rect rect() const { return {left, top, right - left + 1, bottom - top + 1}; }
  };
  Box dot, badge;
  for (int y = 0; y < c.size; ++y) {
    for (int x = 0; x < c.size; ++x) {
      const std::uint32_t v = p.at(x, y);
      if (v == dotColour) dot.add(x, y);
      if (v == dotColour || v == ringColour) badge.add(x, y);
    }
  }
  EXPECT_EQ(dot.rect(), c.dot);
  EXPECT_EQ(badge.rect(), c.ring);
  // Circles, not squares: the ring's square has its corners outside the circle, its middle
  // row and column in the ring colour at both ends, and the dot's middle row all in the badge
  // colour.
  const int ringMid = c.ring.y + c.ring.height / 2;
  const int ringCentre = c.ring.x + c.ring.width / 2;
  EXPECT_NE(p.at(c.ring.x, c.ring.y), ringColour);
  EXPECT_NE(p.at(c.ring.x + c.ring.width - 1, c.ring.y + c.ring.height - 1), ringColour);
  EXPECT_EQ(p.at(c.ring.x, ringMid), ringColour);
  EXPECT_EQ(p.at(c.ring.x + c.ring.width - 1, ringMid), ringColour);
  EXPECT_EQ(p.at(ringCentre, c.ring.y), ringColour);
  EXPECT_EQ(p.at(ringCentre, c.ring.y + c.ring.height - 1), ringColour);
  const int dotMid = c.dot.y + c.dot.height / 2;
  for (int x = c.dot.x; x < c.dot.x + c.dot.width; ++x) {
    EXPECT_EQ(p.at(x, dotMid), dotColour) << "x " << x;
  }
}

// D = (7S + 8) / 16 and R = max(1, S / 16): ring (S − D − R, S − D − R) with diameter D, dot
// (S − D, S − D) with diameter D − 2R; one colour of the four states each.
INSTANTIATE_TEST_SUITE_P(
    Icons, BadgePixels,
    ::testing::Values(ExactBadge{16, {8, 8, 7, 7}, {9, 9, 5, 5}, RGB(0x9B, 0xAC, 0xC1)},
                      ExactBadge{20, {10, 10, 9, 9}, {11, 11, 7, 7}, RGB(0x6B, 0xA9, 0xFF)},
                      ExactBadge{24, {12, 12, 11, 11}, {13, 13, 9, 9}, RGB(0x75, 0xDA, 0xB1)},
                      ExactBadge{32, {16, 16, 14, 14}, {18, 18, 10, 10}, RGB(0xF7, 0x6A, 0x76)}));

TEST(Icons, BadgeGeometryAt16) {
  // A dark ring of diameter 7 at (8, 8) and a dot of diameter 5 at (9, 9).
  const ui::BadgeGeometry g = ui::badgeGeometry({0, 0, 16, 16});
  EXPECT_EQ(g.ring, (ui::Rect{8, 8, 7, 7}));
  EXPECT_EQ(g.dot, (ui::Rect{9, 9, 5, 5}));
}

TEST(NotifyIcon, ShowsTheBadgedImageAndReportsClicks) {
  FW_REQUIRE_DISPLAY();
  Win32Backend backend;
  Gallery g;
  ASSERT_FALSE(g.create(backend));
  auto icon = ui::NotifyIcon::create(*g.window);
  ASSERT_TRUE(icon) << icon.error().text();
  (*icon)->setImage({2, ui::Color::hex(0x75DAB1)});
  (*icon)->setToolTip("FerroWind VPN · 未连接");
  (*icon)->setVisible(true);
  HICON shown = notifyIconImage(**icon);
  ASSERT_NE(shown, nullptr);
  const Pixels p = readIcon(shown);
  const ui::BadgeGeometry geo = ui::badgeGeometry({0, 0, p.size, p.size});
  EXPECT_EQ(p.at(geo.dot.x + geo.dot.width / 2, geo.dot.y + geo.dot.height / 2), 0xFF75DAB1u);

  int clicks = 0;
  (*icon)->clicked.connect([&] { ++clicks; });
  auto* peer = dynamic_cast<NotifyIconPeer*>((*icon)->peer());
  ASSERT_NE(peer, nullptr);
  SendMessageW(handleOf(*g.window), notifyMessage, 0, MAKELPARAM(WM_LBUTTONUP, peer->id()));
  EXPECT_EQ(clicks, 1);
  SendMessageW(handleOf(*g.window), notifyMessage, 0, MAKELPARAM(WM_MOUSEMOVE, peer->id()));
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace ui::win32

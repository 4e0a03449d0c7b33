// Draws the application icon and writes it as a Windows .ico file.
//
//   draw_icon OUTPUT.ico
//
// The icon is the letter F of three rounded strokes in the accent blues on a dark rounded square,
// rendered at 16, 24, 32, 48, 64, 128 and 256 pixels with 8x8 supersampling. Every entry is a
// 32-bit DIB with straight alpha and its AND mask, which every Windows version since XP reads at
// every size (PNG entries would only shrink the file). The output depends on nothing but this
// file, so two runs give the same bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Colour {
  double r, g, b, a;  // premultiplied, 0..1
};

Colour rgb(unsigned hex, double alpha = 1.0) {
  return {((hex >> 16) & 0xFF) / 255.0 * alpha, ((hex >> 8) & 0xFF) / 255.0 * alpha,
          (hex & 0xFF) / 255.0 * alpha, alpha};
}

Colour mix(const Colour& a, const Colour& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

// Source over destination, both premultiplied.
Colour over(const Colour& src, const Colour& dst) {
  const double k = 1.0 - src.a;
  return {src.r + dst.r * k, src.g + dst.g * k, src.b + dst.b * k, src.a + dst.a * k};
}

Colour scaled(const Colour& c, double coverage) {
  return {c.r * coverage, c.g * coverage, c.b * coverage, c.a * coverage};
}

// Signed distances in the unit square (negative inside).
double roundedSquare(double x, double y, double inset, double radius) {
  const double half = 0.5 - inset;
  const double qx = std::abs(x - 0.5) - (half - radius);
  const double qy = std::abs(y - 0.5) - (half - radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double capsule(double x, double y, double ax, double ay, double bx, double by, double radius) {
  const double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - dx * t, py - dy * t) - radius;
}

// The colour of one sample point of the icon.
Colour sample(double x, double y) {
  Colour out{0, 0, 0, 0};
  // Tile: dark vertical gradient with an outline.
  const double tile = roundedSquare(x, y, 1.0 / 32, 0.22);
  if (tile <= 0) {
    const Colour fill = mix(rgb(0x1F2C3F), rgb(0x121A27), y);
    out = over(tile > -0.035 ? rgb(0x314159) : fill, out);
  }
  // Letter F: stem, top bar, middle bar.
  const double stroke = 0.075;
  const double f = std::min({capsule(x, y, 0.36, 0.27, 0.36, 0.74, stroke),
                             capsule(x, y, 0.36, 0.27, 0.70, 0.27, stroke),
                             capsule(x, y, 0.36, 0.50, 0.61, 0.50, stroke)});
  if (f <= 0) {
    const double t = std::clamp((x + y - 0.5) / 0.8, 0.0, 1.0);
    out = over(mix(rgb(0x6BA9FF), rgb(0x3169D9), t), out);
  }
  return out;
}

struct Image {
  int size;
  std::vector<std::array<std::uint8_t, 4>> bgra;  // top-down, straight alpha
};

Image render(int size) {
  constexpr int grid = 8;
  Image img{size, std::vector<std::array<std::uint8_t, 4>>(static_cast<std::size_t>(size) * size)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Colour acc{0, 0, 0, 0};
      for (int sy = 0; sy < grid; ++sy) {
        for (int sx = 0; sx < grid; ++sx) {
          const double x = (px + (sx + 0.5) / grid) / size;
          const double y = (py + (sy + 0.5) / grid) / size;
          const Colour c = sample(x, y);
          acc = {acc.r + c.r, acc.g + c.g, acc.b + c.b, acc.a + c.a};
        }
      }
      const Colour c = scaled(acc, 1.0 / (grid * grid));
      auto& p = img.bgra[static_cast<std::size_t>(py) * size + px];
      const auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
      };
      p[3] = byte(c.a);
      if (p[3] == 0) {
        p = {0, 0, 0, 0};
      } else {
        p[0] = byte(c.b / c.a);
        p[1] = byte(c.g / c.a);
        p[2] = byte(c.r / c.a);
      }
    }
  }
  return img;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, unsigned v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// BITMAPINFOHEADER, bottom-up BGRA rows, then the 1-bit AND mask (rows padded to 32 bits).
std::vector<std::uint8_t> dib(const Image& img) {
  const unsigned n = static_cast<unsigned>(img.size);
  const unsigned maskStride = ((n + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, n);
  put32(out, n * 2);  // colour and mask rows
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, n * n * 4 + maskStride * n);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = img.size - 1; y >= 0; --y) {
    for (int x = 0; x < img.size; ++x) {
      const auto& p = img.bgra[static_cast<std::size_t>(y) * n + x];
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  for (int y = img.size - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(maskStride, 0);
    for (int x = 0; x < img.size; ++x) {
      if (img.bgra[static_cast<std::size_t>(y) * n + x][3] == 0) {
        row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icon OUTPUT.ico\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(dib(render(s)));

  std::vector<std::uint8_t> file;
  put16(file, 0);  // reserved
  put16(file, 1);  // icon
  put16(file, static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const unsigned s = static_cast<unsigned>(sizes[i]);
    file.push_back(static_cast<std::uint8_t>(s == 256 ? 0 : s));  // 0 means 256
    file.push_back(static_cast<std::uint8_t>(s == 256 ? 0 : s));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);   // planes
    put16(file, 32);  // bits per pixel
    put32(file, static_cast<unsigned>(images[i].size()));
    put32(file, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const auto& img : images) file.insert(file.end(), img.begin(), img.end());

  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

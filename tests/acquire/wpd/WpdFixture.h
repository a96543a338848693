// Fixture trees of portable devices, built in a scratch folder: pictures
// (JPEG through our encoder, TIFF written byte by byte), broken files,
// hidden files, links and deep folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/VLTestSupport.h"
#include "tiff/JPEGCodec.h"

namespace wpdtest {

namespace fs = std::filesystem;

inline void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A W x H JPEG of one colour.
inline std::vector<uint8_t> Jpeg(int W, int H, uint8_t r = 200, uint8_t g = 40, uint8_t b = 40) {
  std::vector<uint8_t> row(static_cast<size_t>(W) * 3), out;
  for (int x = 0; x < W; ++x) row[x * 3] = r, row[x * 3 + 1] = g, row[x * 3 + 2] = b;
  std::string err;
  EXPECT_TRUE(VLJpegEncode(W, H, vljsRGB, vljsYCbCr, 90, [&](int) { return std::span<const uint8_t>(row); }, out, err))
      << err;
  return out;
}

// An uncompressed little-endian W x H RGB TIFF of one colour, 72 dpi.
inline std::vector<uint8_t> Tiff(int W, int H, uint8_t r = 10, uint8_t g = 200, uint8_t b = 30) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { t.push_back(v & 0xFF), t.push_back(static_cast<uint8_t>(v >> 8)); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint16_t n = 11;
  const uint32_t extra = 8 + 2 + n * 12 + 4;  // bits per sample, then resolution
  const uint32_t pixels = extra + 6 + 16;
  u16(n);
  auto tag = [&](uint16_t id, uint16_t type, uint32_t count, uint32_t value) { u16(id), u16(type), u32(count), u32(value); };
  tag(256, 4, 1, static_cast<uint32_t>(W));
  tag(257, 4, 1, static_cast<uint32_t>(H));
  tag(258, 3, 3, extra);
  tag(259, 3, 1, 1);
  tag(262, 3, 1, 2);
  tag(273, 4, 1, pixels);
  tag(277, 3, 1, 3);
  tag(278, 4, 1, static_cast<uint32_t>(H));
  tag(279, 4, 1, static_cast<uint32_t>(W * H * 3));
  tag(282, 5, 1, extra + 6);
  tag(283, 5, 1, extra + 14);
  u32(0);
  u16(8), u16(8), u16(8);
  u32(72), u32(1), u32(72), u32(1);
  for (int i = 0; i < W * H; ++i) t.push_back(r), t.push_back(g), t.push_back(b);
  return t;
}

// A scratch folder holding device folders.
class Tree {
 public:
  fs::path Root() const { return fDir.Path(); }
  fs::path operator/(const std::string& rel) const { return fDir.Path() / rel; }
  void File(const std::string& rel, const std::vector<uint8_t>& bytes) const { WriteBytes(*this / rel, bytes); }
  void Text(const std::string& rel, const std::string& text) const {
    File(rel, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void Folder(const std::string& rel) const { fs::create_directories(*this / rel); }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories((*this / rel).parent_path());
    fs::create_symlink(target, *this / rel);
  }

 private:
  vltest::ScratchDir fDir;
};

}  // namespace wpdtest

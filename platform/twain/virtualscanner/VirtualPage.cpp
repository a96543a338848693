/*
 * Lays out a synthetic page once, in the constructor, as pixel spans and letter boxes, and then
 * draws single rows of it on request. Each Render call fills its row with white, wraps the buffer
 * in a painter and runs Paint, which finds the elements crossing that row and passes their spans
 * on, clipped to the sheet. One painter writes grey or RGB bytes, the other one-bit data through a
 * frame, so both outputs share one geometry. Rendering changes no member, so rows may be asked for
 * in any order. ReadMarker works the other way and recovers page number and side from grey
 * samples.
 */
#include "platform/twain/virtualscanner/VirtualPage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Marker geometry in inches.
constexpr double kMarkerLeft = 0.40, kMarkerTop = 0.20, kMarkerHeight = 0.15;
constexpr double kMarkerPitch = 0.10, kMarkerCell = 0.08;
constexpr int kMarkerBits = 16;

constexpr uint8_t kInk = 24;      // text and marker
constexpr uint8_t kTextInk = 40;  // body text, a little lighter like toner

// 5 x 7 capitals and digits, one byte per row, bit 4 the leftmost column.
struct TGlyph {
  char C;
  uint8_t Rows[7];
};
// Holds just the digits and the letters of PAGE, FRONT and BACK; a character added to Label needs
// its glyph here or the title shows a blank. 0x11 is 10001 in binary and darkens columns 0 and 4.
constexpr TGlyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
};

const uint8_t* GlyphRows(char c) {
  for (const auto& g : kFont)
    if (g.C == c) return g.Rows;
  return nullptr;  // space and anything unknown
}

// splitmix64: small, fast and the same everywhere.
struct TRandom {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Both ends are included: Int(4, 8) takes the draw modulo 5 and yields 4 to 8. hi must not be
  // below lo.
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
};

const uint8_t kBarColours[8][3] = {{220, 30, 30}, {30, 170, 60},  {30, 60, 200}, {0, 180, 200},
                                   {200, 40, 160}, {240, 210, 20}, {20, 20, 20},  {128, 128, 128}};

}  // namespace

int TVLVirtualPage::Px(double inches) const { return static_cast<int>(std::lround(inches * fXDpi)); }
int TVLVirtualPage::Py(double inches) const { return static_cast<int>(std::lround(inches * fYDpi)); }

std::string TVLVirtualPage::Label(int pageNumber, bool back) {
  return "PAGE " + std::to_string(pageNumber) + (back ? " BACK" : " FRONT");
}

TVLVirtualPage::TVLVirtualPage(int pageNumber, bool back, int widthPx, int heightPx, double xDpi, double yDpi)
    : fPageNumber(pageNumber),
      fBack(back),
      fWidth(std::max(widthPx, 0)),
      fHeight(std::max(heightPx, 0)),
      fXDpi(xDpi > 0 ? xDpi : 1),
      fYDpi(yDpi > 0 ? yDpi : 1) {
  const double widthIn = fWidth / fXDpi, heightIn = fHeight / fYDpi;
  fStem = std::max(1, Px(0.012));

  fMarkerTop = Py(kMarkerTop);
  fMarkerBottom = Py(kMarkerTop + kMarkerHeight);
  // Page 3 front gives code 6 and page 3 back gives 7. Numbers above 32767 lose their upper bits.
  const uint32_t code = (static_cast<uint32_t>(pageNumber & 0x7FFF) << 1) | (back ? 1u : 0u);
  for (int i = 0; i < kMarkerBits + 2; ++i) {
    // Cell 1 carries the top bit and cell 16 the lowest, so code 6 darkens cells 14 and 15. The
    // guard tests come first because cell 17 would otherwise shift by -1.
    bool dark = i == 0 || i == kMarkerBits + 1 || ((code >> (kMarkerBits - i)) & 1u) != 0;
    if (!dark) continue;
    double left = kMarkerLeft + i * kMarkerPitch;
    fMarkerCells.push_back({Px(left), std::max(Px(left + kMarkerCell), Px(left) + 1)});
  }

  fBarTop = Py(0.45);
  fBarBottom = Py(0.80);
  fBarLeft = Px(0.40);
  // On a sheet under 0.80 inch wide the right edge falls back to the left one, and Paint then
  // skips both bar and ramp.
  fBarRight = Px(std::max(widthIn - 0.40, 0.40));

  fTitle = Label(pageNumber, back);
  fModuleX = std::max(1, Px(0.10));
  fModuleY = std::max(1, Py(0.10));
  fTitleTop = Py(1.00);
  fTitleLeft = Px(1.00);

  fRampTop = Py(heightIn - 1.30);
  fRampBottom = Py(heightIn - 0.90);
  fRampLeft = fBarLeft;
  fRampRight = fBarRight;

  // Body text: paragraphs of justified-looking lines between the title and the ramp.
  TRandom rnd{0x5EED0000ull + static_cast<uint64_t>(pageNumber) * 2 + (back ? 1 : 0)};
  // The seed differs between pages and between sides. All draws below advance the same generator,
  // so adding, dropping or reordering one changes the text of existing pages.
  const double left = 1.0, right = widthIn - 1.0, pitch = 0.20;
  int paragraphLeft = rnd.Int(4, 8);
  for (double top = 2.20; top + pitch < heightIn - 1.60 && right - left > 0.5; top += pitch) {
    // A count of 4 gives four lines, which see 3, 2, 1 and 0 below, and then one blank line; 0
    // after the decrement therefore marks the last line of a paragraph.
    if (paragraphLeft-- == 0) {
      paragraphLeft = rnd.Int(4, 8);
      continue;  // blank line between paragraphs
    }
    TTextLine line;
    line.Top = Py(top);
    // A line ends 0.155 inch below its top while the pitch is 0.20, so lines stay sorted and
    // apart, as the search in Paint needs.
    line.Bottom = Py(top + 0.155);
    const int xHeightTop = Py(top + 0.04), baseline = Py(top + 0.12);
    const double end = paragraphLeft == 0 ? left + (right - left) * rnd.Uniform(0.3, 0.8) : right;
    double x = left;
    while (x < end) {
      int letters = rnd.Int(2, 9);
      for (int i = 0; i < letters && x < end; ++i) {
        double w = rnd.Uniform(0.035, 0.07);
        // One draw from 0 to 19 settles shape and height: kinds 0 to 4 rise to the line top, 18
        // and 19 drop to its bottom, and the remainder by 3 picks the shape.
        uint64_t kind = rnd.Next() % 20;
        TLetter l;
        l.Shape = static_cast<uint8_t>(kind % 3);
        if (l.Shape == 2) w = 0.02;
        l.X0 = Px(x);
        l.X1 = std::max(Px(std::min(x + w, end)), l.X0 + 1);
        l.Top = kind < 5 ? line.Top : xHeightTop;        // ascenders
        l.Bottom = kind >= 18 ? line.Bottom : baseline;  // descenders
        line.Letters.push_back(l);
        x += w + 0.012;
      }
      x += 0.06;
    }
    fLines.push_back(std::move(line));
  }
}

namespace {

// The weights add up to 256, so white stays 255 and a grey keeps its level; the red bar (220, 30,
// 30) becomes 22310 >> 8 = 87.
inline uint8_t GreyOf(uint8_t r, uint8_t g, uint8_t b) { return static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8); }

// Grey levels or R, G, B triples, one byte per sample.
struct TBytePainter {
  uint8_t* Row;
  int Channels;

  void Fill(int x0, int x1, uint8_t r, uint8_t g, uint8_t b) const {
    uint8_t* p = Row + static_cast<size_t>(x0) * Channels;
    if (Channels == 1 || (r == g && g == b)) {
      const uint8_t v = Channels == 1 ? GreyOf(r, g, b) : r;
      std::memset(p, v, static_cast<size_t>(x1 - x0) * Channels);
      return;
    }
    for (int x = x0; x < x1; ++x, p += 3) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
  void Ramp(int x0, int x1, int left, int span) const {
    for (int x = x0; x < x1; ++x) {
      // x stays below left + span, so the level ends at 254 at most. Measuring from the unclipped
      // left keeps the levels in place when the sheet edge cuts the ramp.
      auto v = static_cast<uint8_t>((x - left) * 255 / span);
      uint8_t* p = Row + static_cast<size_t>(x) * Channels;
      for (int c = 0; c < Channels; ++c) p[c] = v;
    }
  }
};

// Sets bits [x0, x1) of a row packed from the most significant bit.
void SetBits(uint8_t* bits, int x0, int x1, bool set) {
  // Needs x0 < x1. For [3, 13) the first byte is 0 with mask 0x1F and the last is 1 with mask
  // 0xF8; whole bytes between them are filled directly. Within one byte both masks must hold.
  const int first = x0 >> 3, last = (x1 - 1) >> 3;
  const auto headMask = static_cast<uint8_t>(0xFF >> (x0 & 7));
  const auto tailMask = static_cast<uint8_t>(0xFF << (7 - ((x1 - 1) & 7)));
  auto apply = [&](int i, uint8_t mask) {
    bits[i] = set ? static_cast<uint8_t>(bits[i] | mask) : static_cast<uint8_t>(bits[i] & ~mask);
  };
  if (first == last) {
    apply(first, headMask & tailMask);
    return;
  }
  apply(first, headMask);
  if (last > first + 1) std::memset(bits + first + 1, set ? 0xFF : 0x00, static_cast<size_t>(last - first - 1));
  apply(last, tailMask);
}

// One-bit data through a frame: each span becomes a run of the bit its grey
// level maps to, so no grey row is drawn and white stays a plain fill.
struct TBitPainter {
  uint8_t* Bits;
  const uint8_t* BitOf;
  int FrameX, FrameWidth;

  // Moves sheet columns into the frame and cuts them there: with FrameX 100 and FrameWidth 50,
  // [90, 120) becomes [0, 20).
  void Set(int x0, int x1, uint8_t bit) const {
    x0 = std::max(x0 - FrameX, 0);
    x1 = std::min(x1 - FrameX, FrameWidth);
    if (x0 < x1) SetBits(Bits, x0, x1, bit != 0);
  }
  void Fill(int x0, int x1, uint8_t r, uint8_t g, uint8_t b) const { Set(x0, x1, BitOf[GreyOf(r, g, b)]); }
  // The ramp's level at x is (x - left) * 255 / span; level v starts at
  // left + ceil(v * span / 255), so runs of one bit are found level by level.
  void Ramp(int x0, int x1, int left, int span) const {
    // Adding 254 rounds the division up: with a span of 600, level 1 starts at column 3, where 3 *
    // 255 / 600 first reaches 1.
    auto levelStart = [&](int v) { return left + static_cast<int>((static_cast<int64_t>(v) * span + 254) / 255); };
    int x = x0;
    while (x < x1) {
      // The level is taken from the column anew for each run, because a span below 255 skips
      // levels: with 100, column 0 has level 0 and column 1 already level 2.
      const int v = static_cast<int>(static_cast<int64_t>(x - left) * 255 / span);
      const uint8_t bit = BitOf[v];
      int next = v + 1, end = x1;
      for (; next <= 255; ++next) {
        end = std::min(levelStart(next), x1);
        if (end >= x1 || BitOf[next] != bit) break;
      }
      end = std::max(end, x + 1);  // each step covers at least its own column
      Set(x, end, bit);
      x = end;
    }
  }
};

}  // namespace

// The painters rely on this clipping: the byte painter writes without bounds checks, and an empty
// or reversed span would turn into a huge memset length.
template <typename TPainter>
void TVLVirtualPage::Fill(TPainter& painter, int x0, int x1, uint8_t r, uint8_t g, uint8_t b) const {
  x0 = std::max(x0, 0);
  x1 = std::min(x1, fWidth);
  if (x0 < x1) painter.Fill(x0, x1, r, g, b);
}

// With fTitleTop 300 and fModuleY 30, row 335 falls in glyph row 1. Paint must keep rows above the
// title out, since row 290 would divide to 0 and pass the check here.
template <typename TPainter>
void TVLVirtualPage::PaintTitleRow(int y, TPainter& painter) const {
  const int gy = (y - fTitleTop) / fModuleY;
  if (gy < 0 || gy >= 7) return;
  int x = fTitleLeft;
  for (char c : fTitle) {
    if (const uint8_t* rows = GlyphRows(c)) {
      for (int gx = 0; gx < 5; ++gx)
        if (rows[gy] & (0x10 >> gx)) Fill(painter, x + gx * fModuleX, x + (gx + 1) * fModuleX, kInk, kInk, kInk);
    }
    x += 6 * fModuleX;
  }
}

template <typename TPainter>
void TVLVirtualPage::PaintTextRow(const TTextLine& line, int y, TPainter& painter) const {
  for (const TLetter& l : line.Letters) {
    if (y < l.Top || y >= l.Bottom) continue;
    bool bar = y < l.Top + fStem || (l.Shape == 1 && y >= l.Bottom - fStem);
    if (l.Shape == 2) {
      Fill(painter, l.X0, l.X0 + fStem, kTextInk, kTextInk, kTextInk);
    } else if (bar) {
      Fill(painter, l.X0, l.X1, kTextInk, kTextInk, kTextInk);
    } else {
      Fill(painter, l.X0, l.X0 + fStem, kTextInk, kTextInk, kTextInk);
      Fill(painter, l.X1 - fStem, l.X1, kTextInk, kTextInk, kTextInk);
    }
  }
}

template <typename TPainter>
void TVLVirtualPage::Paint(int y, TPainter& painter) const {
  if (y < 0 || y >= fHeight) return;
  if (y >= fMarkerTop && y < fMarkerBottom)
    for (const TSpan& s : fMarkerCells) Fill(painter, s.X0, s.X1, kInk, kInk, kInk);
  if (y >= fBarTop && y < fBarBottom && fBarRight > fBarLeft) {
    // Neighbouring stripes compute their shared edge with the same expression, so rounding leaves
    // no gap: a span of 2310 puts the first edges at 0, 288 and 577.
    const int span = fBarRight - fBarLeft;
    for (int i = 0; i < 8; ++i)
      Fill(painter, fBarLeft + span * i / 8, fBarLeft + span * (i + 1) / 8, kBarColours[i][0], kBarColours[i][1],
           kBarColours[i][2]);
  }
  if (y >= fTitleTop && y < fTitleTop + 7 * fModuleY) PaintTitleRow(y, painter);
  if (!fLines.empty() && y >= fLines.front().Top && y < fLines.back().Bottom) {
    // Lines are sorted by position: find the one that may hold y.
    auto it = std::upper_bound(fLines.begin(), fLines.end(), y,
                               [](int v, const TTextLine& l) { return v < l.Top; });
    if (it != fLines.begin() && y < std::prev(it)->Bottom) PaintTextRow(*std::prev(it), y, painter);
  }
  if (y >= fRampTop && y < fRampBottom && fRampRight > fRampLeft) {
    const int x0 = std::max(fRampLeft, 0), x1 = std::min(fRampRight, fWidth);
    if (x0 < x1) painter.Ramp(x0, x1, fRampLeft, fRampRight - fRampLeft);
  }
}

void TVLVirtualPage::RenderRowRGB(int y, uint8_t* rgb) const {
  if (fWidth == 0) return;
  std::memset(rgb, 255, static_cast<size_t>(fWidth) * 3);
  TBytePainter painter{rgb, 3};
  Paint(y, painter);
}

void TVLVirtualPage::RenderRowGrey(int y, uint8_t* grey) const {
  if (fWidth == 0) return;
  std::memset(grey, 255, static_cast<size_t>(fWidth));
  TBytePainter painter{grey, 1};
  Paint(y, painter);
}

void TVLVirtualPage::RenderRowBits(int y, const uint8_t (&bitOf)[256], int frameX, int frameWidth,
                                   uint8_t* bits) const {
  if (frameWidth <= 0) return;
  const size_t bytes = (static_cast<size_t>(frameWidth) + 7) / 8;
  std::memset(bits, bitOf[255] ? 0xFF : 0x00, bytes);
  // A width of 13 takes two bytes and keeps the top five bits of the second, mask 0xF8. The
  // painter stops at the frame width, so the padding stays zero.
  if (frameWidth & 7) bits[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - (frameWidth & 7)));
  TBitPainter painter{bits, bitOf, frameX, frameWidth};
  Paint(y, painter);
}

// Samples the centre of each cell, near column 132 and row 82 for the first guard at 300 dpi. Bits
// come in highest first, matching the constructor, so code 7 reads as page 3, back.
std::optional<TVLVirtualPage::TMarker> TVLVirtualPage::ReadMarker(const std::function<int(int x, int y)>& grey,
                                                                   double xDpi, double yDpi) {
  auto sample = [&](int cell) {
    double cx = (kMarkerLeft + cell * kMarkerPitch + kMarkerCell / 2) * xDpi;
    double cy = (kMarkerTop + kMarkerHeight / 2) * yDpi;
    return grey(static_cast<int>(cx), static_cast<int>(cy)) < 128;
  };
  if (!sample(0) || !sample(kMarkerBits + 1)) return std::nullopt;
  uint32_t code = 0;
  for (int i = 1; i <= kMarkerBits; ++i) code = (code << 1) | (sample(i) ? 1u : 0u);
  return TMarker{static_cast<int>(code >> 1), (code & 1u) != 0};
}

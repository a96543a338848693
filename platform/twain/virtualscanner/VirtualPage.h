// Deterministic synthetic office pages for the virtual scanner: a page marker,
// a colour bar, a large page number with the side ("PAGE 3 FRONT"), lines of
// text-like words in paragraphs and a grey ramp. Rows are drawn on demand with
// plain span fills, so a page of any resolution costs no page-sized memory.
// The same page number, side, size and resolution always give the same pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TVLVirtualPage {
 public:
  // widthPx x heightPx is the whole sheet at xDpi x yDpi; everything is laid
  // out in inches and clipped to the sheet.
  TVLVirtualPage(int pageNumber, bool back, int widthPx, int heightPx, double xDpi, double yDpi);

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int PageNumber() const { return fPageNumber; }
  bool Back() const { return fBack; }

  // Row y (0 = top) as Width() R, G, B byte triples; rows outside the sheet are white.
  void RenderRowRGB(int y, uint8_t* rgb) const;
  // The same row as Width() grey levels, for grey scans.
  void RenderRowGrey(int y, uint8_t* grey) const;
  // The same row as one-bit data seen through a frame, drawn straight from the
  // page's spans: bit i (from the most significant bit of byte 0) is
  // bitOf[grey level] of sheet column frameX + i, where columns beyond the
  // sheet and rows outside it are white (255). Bits past frameWidth are zero.
  // Gives exactly the bits of thresholding RenderRowGrey pixel by pixel.
  void RenderRowBits(int y, const uint8_t (&bitOf)[256], int frameX, int frameWidth, uint8_t* bits) const;

  // "PAGE <n> FRONT" or "PAGE <n> BACK": the large text printed on the page.
  static std::string Label(int pageNumber, bool back);

  // The marker: a row of cells near the top-left corner, a dark guard cell,
  // 16 bits (page number in the upper 15, 1 for a back side), a dark guard.
  struct TMarker {
    int PageNumber;
    bool Back;
  };
  // Reads the marker of a page scanned from its top-left corner through a
  // sampler of grey levels (0 black .. 255 white). Nullopt when the guard
  // cells are not dark.
  static std::optional<TMarker> ReadMarker(const std::function<int(int x, int y)>& grey, double xDpi,
                                           double yDpi);

 private:
  struct TSpan {
    int X0, X1;
  };
  struct TLetter {
    int X0, X1, Top, Bottom;
    uint8_t Shape;  // 0: stems and a top bar, 1: a closed box, 2: a single stem
  };
  struct TTextLine {
    int Top, Bottom;
    std::vector<TLetter> Letters;
  };

  // One drawing order for every output form: the painter receives spans of
  // one colour and the grey ramp, clipped to the sheet, over a white row.
  template <typename TPainter>
  void Paint(int y, TPainter& painter) const;
  template <typename TPainter>
  void Fill(TPainter& painter, int x0, int x1, uint8_t r, uint8_t g, uint8_t b) const;
  template <typename TPainter>
  void PaintTitleRow(int y, TPainter& painter) const;
  template <typename TPainter>
  void PaintTextRow(const TTextLine& line, int y, TPainter& painter) const;
  int Px(double inches) const;
  int Py(double inches) const;

  int fPageNumber;
  bool fBack;
  int fWidth, fHeight;
  double fXDpi, fYDpi;
  int fStem;  // stroke width of the text letters in pixels
  int fMarkerTop, fMarkerBottom;
  std::vector<TSpan> fMarkerCells;
  int fBarTop, fBarBottom, fBarLeft, fBarRight;
  int fTitleTop, fTitleLeft, fModuleX, fModuleY;
  std::string fTitle;
  std::vector<TTextLine> fLines;
  int fRampTop, fRampBottom, fRampLeft, fRampRight;
};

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
  // The same row as Width() grey levels, for grey and one-bit scans.
  void RenderRowGrey(int y, uint8_t* grey) const;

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

  void RenderRow(int y, uint8_t* row, int channels) const;
  void Fill(uint8_t* row, int channels, int x0, int x1, uint8_t r, uint8_t g, uint8_t b) const;
  void RenderTitleRow(int y, uint8_t* row, int channels) const;
  void RenderTextRow(const TTextLine& line, int y, uint8_t* row, int channels) const;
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

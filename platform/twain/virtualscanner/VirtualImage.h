// One scanned image of the virtual scanner: a synthetic page seen through
// the acquisition frame at the negotiated pixel type, resolution, brightness,
// contrast and threshold, produced row by row, and its native and file forms
// (packed DIB, BMP, uncompressed TIFF, JFIF).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/virtualscanner/VirtualPage.h"

struct TVLVirtualImageSpec {
  TW_UINT16 PixelType = TWPT_RGB;  // TWPT_BW, TWPT_GRAY or TWPT_RGB
  int BitDepth = 24;               // BW 1; grey 8 or 16; RGB 24 or 48
  int Width = 0, Height = 0;       // the delivered image in pixels
  int OffsetX = 0, OffsetY = 0;    // where the frame starts on the sheet, in pixels
  int SheetWidth = 0, SheetHeight = 0;
  double XDpi = 300, YDpi = 300;
  bool Vanilla = false;  // one-bit data with 0 as white
  int Brightness = 0, Contrast = 0;  // -1000 .. 1000
  int Threshold = 128;               // grey levels below it become black in one-bit data

  int SamplesPerPixel() const { return PixelType == TWPT_RGB ? 3 : 1; }
  int BitsPerSample() const { return BitDepth / SamplesPerPixel(); }
  // Unpadded bytes of one row as a memory transfer delivers it.
  uint64_t BytesPerRow() const { return (static_cast<uint64_t>(Width) * BitDepth + 7) / 8; }
  // The same picture with 16-bit samples reduced to 8 bits and, when
  // oneBitAllowed is false, one-bit data widened to 8-bit grey.
  TVLVirtualImageSpec Reduced(bool oneBitAllowed) const;
};

class TVLVirtualImage {
 public:
  TVLVirtualImage(int pageNumber, bool back, const TVLVirtualImageSpec& spec);

  const TVLVirtualImageSpec& Spec() const { return fSpec; }
  const TVLVirtualPage& Page() const { return fPage; }
  // Row y in TWAIN's memory layout: one-bit rows from the most significant
  // bit, 16-bit samples in native byte order, RGB as R, G, B.
  // One-bit rows come straight from the page's spans; everything else, and
  // ProduceRowByPixel, goes through a grey or colour row pixel by pixel.
  void ProduceRow(int y, uint8_t* out);
  // The same row drawn pixel by pixel: the reference the span-drawn one-bit
  // rows are held to.
  void ProduceRowByPixel(int y, uint8_t* out);

 private:
  TVLVirtualPage fPage;
  TVLVirtualImageSpec fSpec;
  uint8_t fLut[256];
  bool fIdentityLut;
  uint8_t fBitOf[256];  // the one-bit value of each page grey level: LUT, threshold and flavour in one
  std::vector<uint8_t> fSheetRow;
  std::vector<uint8_t> fFrameRow;  // 8 pixels longer, so one-bit packing reads whole bytes
};

// Bytes of the packed DIB of an image (40-byte header, colour table, rows
// padded to 32 bits); 0 when that image layout has no DIB form.
uint64_t VLVirtualDIBSize(const TVLVirtualImageSpec& spec);
// The packed DIB in a new global block (the receiver frees it); null when the
// image has no DIB form (16-bit samples) or memory is short.
TW_HANDLE VLVirtualMakeDIB(TVLVirtualImage& image);

// The packed DIB handed to `sink` piece by piece (header, colour table, each
// bottom-up row); false when the image has no DIB form or the sink refused.
bool VLVirtualEmitDIB(TVLVirtualImage& image, const std::function<bool(const void* data, size_t size)>& sink);

// File forms; false when the file cannot be written or the image does not fit
// the format (BMP: 1, 8 or 24 bits; JFIF: 8-bit grey or 24-bit RGB; TIFF: all).
bool VLVirtualWriteBMP(TVLVirtualImage& image, const std::string& path);
bool VLVirtualWriteTIFF(TVLVirtualImage& image, const std::string& path);
bool VLVirtualWriteJFIF(TVLVirtualImage& image, const std::string& path, int quality = 85);
// The JFIF stream in memory instead of a file.
bool VLVirtualEncodeJFIF(TVLVirtualImage& image, std::vector<uint8_t>& out, int quality = 85);

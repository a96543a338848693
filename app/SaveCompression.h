// The compression a whole document is saved with, chosen in the save dialog.
// "Keep each page's" writes every page as its record says (how it was loaded
// or scanned); the others set every page's record before the save.
#pragma once

#include <QString>
#include <QStringList>

#include "imaging/MultiBitmap.h"

enum class TVLSaveCompression : uint8_t { vlscKeep, vlscLossless, vlscDeflate, vlscJPEG };
using enum TVLSaveCompression;

struct TVLSaveOptions {
  TVLSaveCompression Compression = vlscKeep;
  int JPEGQuality = 80;  // 1..100
  bool operator==(const TVLSaveOptions&) const = default;
};

// The texts of the choices, in the enumeration's order.
QStringList VLSaveCompressionTexts();

// Sets the record of every frame to the chosen compression. Bilevel frames
// get Group 4 under "Lossless" and "JPEG" (JPEG has no bilevel form);
// everything else LZW, Deflate or JPEG at the quality. "Keep" changes nothing.
void VLApplySaveCompression(TVLCustomMultiBitmap& mb, const TVLSaveOptions& options);

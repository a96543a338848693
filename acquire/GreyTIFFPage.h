// Telling 8-bit grey TIFF pages apart before they are decoded: acquisitions
// that keep grey pages grey read those in their own format, which shows and
// saves as the colour page made of them did.
#pragma once

#include "imaging/Stream.h"

// Whether the first page of the TIFF at the stream's start holds 8-bit grey
// samples (black or white is zero) without extra samples, as its directory
// alone tells. The stream's position is restored.
bool VLIsGreyTIFFPage(TVLStream& Stream);

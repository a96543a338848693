// What the acquisition tests above the TWAIN layer share: the library's
// settings pointed at the manager we build (and put back afterwards), and the
// name of what a scanned frame shows.
#pragma once

#include <string>

#include "acquire/TwainSession.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "platform/twain/virtualscanner/VirtualPage.h"

namespace vltest {

// For its lifetime TWAIN loads ManagerPath (our manager) and temporary files
// go to TempPath when given; every setting is restored at the end.
class ScopedTwainSettings {
 public:
  explicit ScopedTwainSettings(const std::string& ManagerPath, const std::string& TempPath = {})
      : fSaved(VLGlobalSettings()) {
    VLGlobalSettings().TwainManagerPath = ManagerPath;
    TVLInsideTwain::SetIsInsideTwain(false);
    if (!TempPath.empty()) VLGlobalSettings().TempPath = TempPath;
  }
  ~ScopedTwainSettings() { VLGlobalSettings() = fSaved; }
  ScopedTwainSettings(const ScopedTwainSettings&) = delete;
  ScopedTwainSettings& operator=(const ScopedTwainSettings&) = delete;

 private:
  TVLGlobalSettings fSaved;
};

// "3F" or "4B" for a page of the virtual scanner (its number and side, read
// from the page marker), "w40" for any other picture 40 pixels wide.
inline std::string PageMark(TVLBitmap& b, double dpi) {
  auto m = TVLVirtualPage::ReadMarker(
      [&](int x, int y) -> int { return x < b.Width() && y < b.Height() ? b.GetPixels(x, y).g : 255; }, dpi, dpi);
  if (!m) return "w" + std::to_string(b.Width());
  return std::to_string(m->PageNumber) + (m->Back ? "B" : "F");
}

}  // namespace vltest

// TIOParams: the record of everything that travels with one image between a
// file or device and the in-memory bitmap. Minimal form: the fields the
// bitmap needs; the full record follows with the image I/O work.
#pragma once

#include <string>

#include "imaging/GlobalSettings.h"

class TIOParams {
 public:
  TIOParams() { SetDefaultParams(); }

  void SetDefaultParams() {
    Filename.clear();
    FileType = 0;
    BitsPerSample = 8;
    SamplesPerPixel = 3;
    Width = 0;
    Height = 0;
    DpiX = VLGlobalSettings().DefaultDpiX;
    DpiY = VLGlobalSettings().DefaultDpiY;
  }
  void Assign(const TIOParams& source) { *this = source; }

  std::string Filename;
  int FileType = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
  int DpiX = 300;
  int DpiY = 300;
};

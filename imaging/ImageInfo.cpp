/*
 * Copies the descriptive part of a frame record between frames and turns EXIF date text into a day
 * count.
 */
#include "imaging/ImageInfo.h"

#include <cstdio>

#include "imaging/Bitmap.h"

TVLImageInfo::TVLImageInfo(TVLCustomMultiBitmap* Parent) : parent(Parent) {}

// Defined here because destroying cacheImage needs the complete TVLBitmap, which the header only
// declares.
TVLImageInfo::~TVLImageInfo() = default;

void TVLImageInfo::AssignInfo(const TVLImageInfo& Source) {
  if (&Source == this) return;
  Background = Source.Background;
  Filename = Source.Filename;
  ID = Source.ID;
  DTime = Source.DTime;
  TopText = Source.TopText;
  BottomText = Source.BottomText;
  InfoText = Source.InfoText;
  Tag = Source.Tag;
  userPointer = Source.userPointer;
  // The dictionary is copied, not shared, so later edits to one frame do not show in the other.
  if (Source.userDict)
    userDict = std::make_unique<TVLDictionary>(*Source.userDict);
  else
    userDict.reset();
  SourceType = Source.SourceType;
  Checked = Source.Checked;
  CreateDate = Source.CreateDate;
  EditDate = Source.EditDate;
  FileSize = Source.FileSize;
  FileTypeIndex = Source.FileTypeIndex;
  Hash = Source.Hash;
  Filtered = Source.Filtered;
  ImageOriginalWidth = Source.ImageOriginalWidth;
  ImageOriginalHeight = Source.ImageOriginalHeight;
  OnDemand = Source.OnDemand;
}

bool VLEXIFDateTimeToDateTime(const std::string& Text, TVLDateTime& Out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const int n = std::sscanf(Text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec);
  // Three fields are a date alone, which means midnight; four or five are a cut-off time and are
  // refused.
  if (n != 3 && n != 6) return false;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || h < 0 || mi < 0 || sec < 0)
    return false;
  // Days from the civil date (proleptic Gregorian), counted from 1899-12-30.
  auto days = [](int Y, int M, int D) {
    // Years start in March here, so a leap day falls at the end of its year.
    Y -= M <= 2;
    const int era = (Y >= 0 ? Y : Y - 399) / 400;
    const int yoe = Y - era * 400;
    const int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;  // days since 1970-01-01
  };
  // Example: "1900:01:01 12:00:00" is two days after the base date plus half a day, so 2.5.
  Out = days(y, mo, d) - days(1899, 12, 30) + (h * 3600 + mi * 60 + sec) / 86400.0;
  return true;
}

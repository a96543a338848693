#include "imaging/ImageInfo.h"

#include "imaging/Bitmap.h"

TVLImageInfo::TVLImageInfo(TVLCustomMultiBitmap* Parent) : parent(Parent) {}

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

// The table of tag names users see and type: the handler's descriptions, the
// names `vltiff tag` accepts and which values stay text all come from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "tiff/TIFFHandler.h"
#include "tiff/TIFFTagInfo.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(TIFFTagInfo, DescriptionsAndNamesLookUpBothWays) {
  struct Case {
    int code;
    const char* description;
  };
  // Names that differ from the tags' own, the ones with spaces and dots, both ends of the table.
  const Case cases[] = {
      {254, "NewSubfileType"},   {257, "ImageHeight"},        {265, "CellHeight"},
      {271, "Manufacturer"},     {301, "TransferFunc"},       {32932, "Wang Imaging Annot."},
      {33723, "IPTC Info"},      {34377, "PhotoshopTags"},    {34665, "Sub EXIF"},
      {34675, "ICC Color Profile"}, {34853, "EXIF GPS IFD"},  {37398, "EP Standard"},
      {40965, "Interoperability IFD"}, {50706, "DNGVersion"},
      {0, "Unknown"},            {12345, "Unknown"},          {37500, "Unknown"},
      {65535, "Unknown"},        {-1, "Unknown"},             {70000, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TVLTIFFHandler::GetTagDescription(c.code), c.description);
  }
  struct Name {
    const char* name;
    int code;
  };
  const Name names[] = {
      {"Artist", 315},          {"artist", 315},        {"ARTIST", 315},      {"aRtIsT", 315},
      {"Sub EXIF", 34665},      {"sub exif", 34665},    {"ICC COLOR PROFILE", 34675},
      {"wang imaging annot.", 32932}, {"Manufacturer", 271}, {"ImageHeight", 257},
      // The tags' own names where the shown one differs are not accepted, as before.
      {"Make", -1},             {"ImageLength", -1},    {"Unknown", -1},      {"", -1},
      {"Artist ", -1},          {"SubEXIF", -1},        {"315", -1},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(VLTIFFTagCodeByName(n.name), n.code);
  }
}

TEST(TIFFTagInfo, EveryRowRoundTripsAndNamesAreUnambiguous) {
  std::set<std::string> seen;
  int previous = 0;
  for (const TVLTIFFTagInfo& i : VLTIFFTagInfos()) {
    SCOPED_TRACE(i.Code);
    EXPECT_GT(i.Code, previous);
    EXPECT_LE(i.Code, 0xFFFF);
    previous = i.Code;
    EXPECT_FALSE(i.Name.empty());
    EXPECT_NE(i.Name, "Unknown");
    // A name that two codes share without regard to case could only ever find the first.
    EXPECT_TRUE(seen.insert(Lower(i.Name)).second) << i.Name;
    EXPECT_EQ(VLTIFFTagCodeByName(i.Name), i.Code);
    EXPECT_EQ(VLTIFFTagCodeByName(Lower(i.Name)), i.Code);
    EXPECT_EQ(TVLTIFFHandler::GetTagDescription(i.Code), i.Name);
    ASSERT_NE(VLFindTIFFTagInfo(i.Code), nullptr);
    EXPECT_EQ(VLFindTIFFTagInfo(i.Code)->Code, i.Code);
  }
  EXPECT_EQ(VLFindTIFFTagInfo(12345), nullptr);
}

TEST(TIFFTagInfo, TextTagsAreTheDescriptiveTexts) {
  // `vltiff tag --set Artist 1984` must store a text; these are the tags it
  // treats so, and no offset or number tag may join them.
  std::set<int> text;
  for (const TVLTIFFTagInfo& i : VLTIFFTagInfos())
    if (i.IsText) text.insert(i.Code);
  EXPECT_EQ(text, (std::set<int>{269, 270, 271, 272, 285, 305, 306, 315, 316, 337, 33432}));
}

}  // namespace

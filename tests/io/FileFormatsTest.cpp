// The format table, the extension list that picks a format from a name, the
// content test and the dialog filters.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "imaging/Stream.h"
#include "io/FileFormats.h"

namespace {

// Checks how a format is found from an extension, a file name or the first bytes of a stream, and
// that the dialog filters agree with one another. The lookups share one format table, with TIFF as
// its first entry. PatternSet splits a semicolon list into a set, so two filter lists can be
// compared whatever their order or repeats.
std::set<std::string> PatternSet(const std::string& patterns) {
  std::set<std::string> s;
  std::stringstream in(patterns);
  for (std::string p; std::getline(in, p, ';');) s.insert(p);
  return s;
}

TEST(FileFormatsTest, TheTiffEntry) {
  const TVLFileFormatInfo* tiff = VLFindFileFormat(ioTIFF);
  ASSERT_NE(tiff, nullptr);
  EXPECT_EQ(tiff->FullName, "TIFF Image");
  EXPECT_EQ(tiff->Extensions, "TIFF;TIF;FAX;G3F;G3N");
  // Compares addresses: the lookup hands out the table's own entry, not a copy.
  EXPECT_EQ(&VLFileFormats().front(), tiff);
  // Letter case and a leading dot make no difference to the lookup.
  for (const char* ext : {"tif", ".TIF", "Tiff", "g3n", ".fax"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(VLFindFileFormatByExtension(ext), tiff);
  }
  EXPECT_EQ(VLFindFileFormatByExtension(""), nullptr);
  EXPECT_EQ(VLFindFileFormatByExtension("."), nullptr);
  // The dialogs' TIFF filter does list *.xif, but the table does not, so such a name picks no
  // format.
  EXPECT_EQ(VLFindFileFormatByExtension("xif"), nullptr);
}

TEST(FileFormatsTest, FormatFromTheName) {
  struct Case {
    const char* name;
    TIOFileType type;
  };
  // The extension is sought in the last path component alone, so "dir.tif/inside" has none. AVI
  // stays unknown unless the second argument is true, as checked after the loop.
  const Case cases[] = {
      {"scan.tif", ioTIFF},     {"SCAN.TIFF", ioTIFF},      {"/a/b/fax.G3F", ioTIFF}, {"x.g3n", ioTIFF},
      {"photo.jpg", ioJPEG},    {"photo.JPEG", ioJPEG},     {"p.pcx", ioPCX},         {"p.dcx", ioDCX},
      {"a.gif", ioGIF},         {"a.jp2", ioJP2},           {"a.j2c", ioJ2K},         {"a.png", ioPNG},
      {"a.pdf", ioPDF},         {"a.ps", ioPS},             {"a.webp", ioWEBP},       {"a.xif", ioUnknown},
      {"noextension", ioUnknown}, {"dir.tif/inside", ioUnknown}, {"a.avi", ioUnknown}, {"", ioUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VLFileFormatFromName(c.name), c.type);
  }
  EXPECT_EQ(VLFileFormatFromName("clip.AVI", true), ioAVI);
}

TEST(FileFormatsTest, TheExtensionListOpensWithItsFixedOrder) {
  const auto list = VLLoadSaveExtensionList();
  const TIOFileType head[] = {ioJPEG, ioJP2, ioJ2K, ioPCX, ioDCX, ioGIF, ioTIFF};
  ASSERT_GE(list.size(), std::size(head));
  for (size_t i = 0; i < std::size(head); ++i) EXPECT_EQ(list[i].FileType, head[i]) << i;
  // Built from the table's extensions in their order, each with "*." in front.
  EXPECT_EQ(list[6].Patterns, "*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N");
}

TEST(FileFormatsTest, ContentTestKnowsTiffOnlyAndRestoresThePosition) {
  // A minimal little-endian TIFF: the directory starts at offset 8, its two entries are tags 256
  // and 257, and the closing zeros mean that no directory follows.
  const uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,  // two entries
                          0, 1, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0,  // width 4
                          1, 1, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0,  // height 4
                          0, 0, 0, 0};
  TVLMemoryStream s(tiff, sizeof tiff);
  EXPECT_EQ(VLFileFormatFromContent(s), ioTIFF);
  EXPECT_EQ(s.Position(), 0);
  const char text[] = "this is plainly not an image file at all";
  TVLMemoryStream t(text, sizeof text);
  // Passing ioTIFF does not make it the answer when the content is something else.
  EXPECT_EQ(VLFileFormatFromContent(t, ioTIFF), ioUnknown);
}

TEST(FileFormatsTest, DialogFilters) {
  const auto& open = VLOpenDialogFilters();
  ASSERT_EQ(open.size(), 28u);
  EXPECT_EQ(open[0].Text, "All Common Graphic Files");
  EXPECT_EQ(open[1].Text, "All Files (*.*)");
  EXPECT_EQ(open[3].Patterns, "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
  // "All Common Graphic Files" holds exactly the patterns of the entries below it.
  std::set<std::string> below;
  // Starts at 2 because entry 0 is the union under test and entry 1 is the catch-all, whose
  // pattern would not belong in it.
  for (size_t i = 2; i < open.size(); ++i) {
    const auto s = PatternSet(open[i].Patterns);
    below.insert(s.begin(), s.end());
  }
  EXPECT_EQ(PatternSet(open[0].Patterns), below);
  const auto& save = VLSaveDialogFilters();
  ASSERT_EQ(save.size(), 22u);
  EXPECT_EQ(save[0].Text, "JPEG Image (*.jpg;*.jpeg;*.jpe;*.jif)");
  EXPECT_EQ(save[1].Patterns, "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
  EXPECT_EQ(save[13].Text, "PostScript (*.ps;*.eps)");
  EXPECT_EQ(save[21].Patterns, "*.avi");
  // Every entry but the first two names its patterns in its text.
  for (size_t i = 2; i < open.size(); ++i) {
    SCOPED_TRACE(open[i].Text);
    if (open[i].Text.rfind("Camera Raw", 0) == 0) continue;  // its text abbreviates the list
    EXPECT_NE(open[i].Text.find("(" + open[i].Patterns + ")"), std::string::npos);
  }
}

}  // namespace

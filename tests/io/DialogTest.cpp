// The library's open and save dialogs as TVelloroMIO asks for them: the
// request the installed dialog receives, and what comes back.
#include <gtest/gtest.h>

#include "io/FileFormats.h"
#include "tests/io/IOTestUtil.h"

namespace {

class DialogTest : public iotest::ScratchTemp {
 protected:
  // A dialog that remembers what it was asked and answers with fAnswer.
  void SetUp() override {
    iotest::ScratchTemp::SetUp();
    VLGlobalSettings().FileDialogFunction = [this](const TVLFileDialogRequest& r) {
      fAsked.push_back(r);
      return fAnswer;
    };
  }
  std::vector<TVLFileDialogRequest> fAsked;
  std::vector<std::string> fAnswer = {"/a/one.tif", "/a/two.tif"};
};

std::vector<std::string> Texts(const std::vector<TVLDialogFilter>& f) {
  std::vector<std::string> t;
  for (const auto& e : f) t.push_back(e.Text);
  return t;
}

TEST_F(DialogTest, OpenDialogFiltersSelectionAndAnswers) {
  TVelloroMIO mio;
  EXPECT_EQ(mio.ExecuteOpenDialog("/docs", "scan.tif", "Open scans"), "/a/one.tif");
  ASSERT_EQ(fAsked.size(), 1u);
  const TVLFileDialogRequest& r = fAsked[0];
  EXPECT_FALSE(r.Save);
  EXPECT_EQ(r.Title, "Open scans");
  EXPECT_EQ(r.InitialDir, "/docs");
  EXPECT_EQ(r.InitialFileName, "scan.tif");
  EXPECT_EQ(Texts(r.Filters), Texts(VLOpenDialogFilters()));
  EXPECT_EQ(r.FilterIndex, 0);

  struct Case {
    std::string filter;
    TIOFileType def, limit;
    int options;
    std::vector<std::string> texts;  // empty: the whole open list
    int index;
    std::string result;
  } cases[] = {
      {"", ioTIFF, ioUnknown, 0, {}, 3, "/a/one.tif"},  // TIFF's own entry, not the catch-all
      {"", ioUnknown, ioTIFF, 0, {"TIFF Image (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)"}, 0, "/a/one.tif"},
      {"", ioUnknown, ioSVG, 0, {"Scalable Vector Graphics (*.svg)"}, 0, "/a/one.tif"},  // made from the table
      {"Scans|*.tif;*.tiff|Everything|*.*|Dangling", ioTIFF, ioUnknown, vlfdMultiSelect, {"Scans", "Everything"}, 0,
       "/a/one.tif|/a/two.tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::to_string(c.def) + " " + std::to_string(c.limit));
    fAsked.clear();
    EXPECT_EQ(mio.ExecuteOpenDialog("", "", "", c.filter, c.def, c.limit, c.options), c.result);
    ASSERT_EQ(fAsked.size(), 1u);
    EXPECT_EQ(Texts(fAsked[0].Filters), c.texts.empty() ? Texts(VLOpenDialogFilters()) : c.texts);
    EXPECT_EQ(fAsked[0].FilterIndex, c.index);
    EXPECT_EQ(fAsked[0].Options & vlfdOverwritePrompt, 0);
  }

  fAnswer.clear();  // cancelled
  EXPECT_EQ(mio.ExecuteOpenDialog(), "");
  VLGlobalSettings().FileDialogFunction = nullptr;  // no dialog installed
  EXPECT_EQ(mio.ExecuteOpenDialog(), "");
}

TEST_F(DialogTest, SaveDialogEditsFrameZerosRecordAndMayAskBeforeReplacing) {
  TVelloroMIO mio;
  EXPECT_EQ(mio.ExecuteSaveDialog("", "", "Save", "", ioTIFF, ioUnknown, vlfdOverwritePrompt | vlfdMultiSelect),
            "/a/one.tif");  // one name, whatever the options say
  ASSERT_EQ(fAsked.size(), 1u);
  EXPECT_TRUE(fAsked[0].Save);
  EXPECT_EQ(Texts(fAsked[0].Filters), Texts(VLSaveDialogFilters()));
  EXPECT_EQ(fAsked[0].FilterIndex, 1);
  EXPECT_EQ(fAsked[0].Options, vlfdOverwritePrompt);
  EXPECT_EQ(fAsked[0].EncodingParams, nullptr);  // no frame yet

  TVLBitmap page(4, 4, vl8g, 0);
  mio.VLMBitmap()->AppendImage(&page);
  mio.VLMBitmap()->AppendImage(&page);
  mio.Params(1);  // its record exists already, so it does not inherit frame 0's choice
  VLGlobalSettings().FileDialogFunction = [&](const TVLFileDialogRequest& r) {
    // What the dialog's options choose goes into frame 0's record.
    r.EncodingParams->TIFF_Compression = ioTIFF_LZW;
    return std::vector<std::string>{"/a/out.tif"};
  };
  EXPECT_EQ(mio.ExecuteSaveDialog(), "/a/out.tif");
  EXPECT_EQ(mio.Params(0)->TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(mio.Params(1)->TIFF_Compression, ioTIFF_UNCOMPRESSED);
}

TEST_F(DialogTest, PlatformCodecExtensionsGetTheirOwnEntryAndFormat) {
  EXPECT_EQ(Texts(VLLibraryDialogFilters(false)), Texts(VLOpenDialogFilters()));
  EXPECT_EQ(VLFileFormatFromName("photo.xyz"), ioUnknown);
  VLGlobalSettings().PlatformCodecExtensions = "*.xyz;*.qrs";
  const auto open = VLLibraryDialogFilters(false);
  ASSERT_EQ(open.size(), VLOpenDialogFilters().size() + 1);
  EXPECT_EQ(open.back().Text, "Other Windows Images (*.xyz;*.qrs)");
  EXPECT_EQ(open.back().Patterns, "*.xyz;*.qrs");
  EXPECT_EQ(VLLibraryDialogFilters(true).back().Text, "Other Windows Images (*.xyz;*.qrs)");
  EXPECT_EQ(VLFileFormatFromName("photo.XYZ"), ioOther);
  EXPECT_EQ(VLFileFormatFromName("scan.tif"), ioTIFF);
  // Such a file is refused like every format without a reader here.
  TVelloroMIO mio;
  const std::string name = File("photo.xyz");
  iotest::WriteBytes(name, std::vector<uint8_t>(64, 1));
  EXPECT_FALSE(mio.LoadFromFile(name));
}

}  // namespace

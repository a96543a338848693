// The main window driven as a user would: dialogs answered through the
// services seam, buttons clicked, thumbnails clicked, texts and states read.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>

#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/app/Form1Fixture.h"
#include "app/Form1.h"
#include "tests/views/QtTestEnv.h"
#include "tests/views/TiffFixture.h"
#include "tests/io/IOTestUtil.h"

namespace {

// Answers the dialogs from a script and keeps every message shown; unsaved
// edits are thrown away unless a test says otherwise.
using TFakeServices = vlapp::TScriptedServices;
// For the tests that build a TForm1 themselves instead of through the fixture. It passes the same
// Discard answer as Form1Test. The form takes ownership of the result, so a test that wants to
// read the messages must keep a raw pointer before moving it in.
std::unique_ptr<TFakeServices> FakeServices(QString docs) {
  return std::make_unique<TFakeServices>(std::move(docs), QMessageBox::Discard);
}

// The fixture's own default answer is Cancel. Discard lets a test open, clear or exit over an
// edited document without scripting an answer, so a test about the "Save changes?" question itself
// has to script one.
class Form1Test : public vlapp::TForm1Fixture {
 protected:
  Form1Test() : TForm1Fixture(QMessageBox::Discard) {}
  // Reduces a frame to a vector that can be compared with one EXPECT_EQ: width, height and pixel
  // format first, then a sample from every fifth column of every seventh row. A 60 by 80 page
  // gives 3 + 12 * 12 = 147 entries. Equal vectors mean equal size, format and samples; a change
  // confined to pixels between the samples is not noticed. Some tests read entry 0 directly as the
  // width, so the order matters.
  std::vector<int> FramePixels(int idx) {
    TVLBitmap b;
    fForm->VelloroMView1->CopyToVLBitmap(idx, b);
    std::vector<int> out{b.Width(), b.Height(), static_cast<int>(b.PixelFormat())};
    for (int y = 0; y < b.Height(); y += 7)
      for (int x = 0; x < b.Width(); x += 5) {
        const TRGB c = b.GetPixels(x, y);
        // The shifts bind tighter than the ors, so red starts at bit 16, green at bit 8 and blue
        // at bit 0. The colour 1, 2, 3 becomes 65536 + 512 + 3 = 66051.
        out.push_back(c.r << 16 | c.g << 8 | c.b);
      }
    return out;
  }

};

TEST_F(Form1Test, StartsEmptyWithTheDefaultDocumentAndTheEditCommandsOff) {
  TForm1& f = *fForm;
  // The title holds the whole path, while the first two panels split it into folder and file name.
  // The default name is in place although nothing was opened or saved.
  EXPECT_EQ(f.windowTitle(), "Plentiscan- " + fDocs + "/Untitled1.tif");
  EXPECT_EQ(f.PanelText(0), fDocs);
  EXPECT_EQ(f.PanelText(1), "Untitled1.tif");
  EXPECT_EQ(f.PanelText(2), "Frames: 0");
  EXPECT_EQ(f.PanelText(3), "Frame: 0");
  for (QPushButton* b : {f.Clear1, f.Rotate1, f.Sharpen1, f.Undo1, f.Delete1})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  for (QPushButton* b : {f.Open1, f.SaveAs1, f.SelectSource1, f.Acquire1, f.Exit1})
    EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_FALSE(f.Abort1->isVisible());
  EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet1);
  // The fixture names a Documents folder inside the scratch folder but does not create it. The
  // form may build its default path from that name, yet must leave the disk alone.
  EXPECT_FALSE(std::filesystem::exists(fDocs.toStdString())) << "the Documents folder is not created";
  // Both values are set while the form is created, and only when a Documents folder is known:
  // without one the limit stays at 1, as the last test shows.
  EXPECT_EQ(f.VelloroMView1->Proc()->UndoLimit(), 25);
  EXPECT_FALSE(f.VelloroMView1->Proc()->AutoUndo());
  EXPECT_TRUE(fServices->Messages.empty());
  Screenshot("form-start");
  EXPECT_FALSE(f.windowIcon().isNull());
  f.windowIcon().pixmap(64).save(QString::fromStdString(vlqt::ScreenshotPath("app-icon")));
}

TEST_F(Form1Test, ControlsHaveTheirNamesPlacesCaptionsAndHints) {
  struct Case {
    const char* Name;
    QRect Geometry;
    const char* Caption;
    const char* Hint;
  };
  // Geometry is relative to the parent widget, which is why Open1, SelectSource1 and Clear1 can
  // share the position 3, 3.
  const Case cases[] = {
      {"Open1", {3, 3, 75, 25}, "Open", "Open tiff image"},
      {"SaveAs1", {84, 3, 75, 25}, "SaveAs", "Save to tiff file"},
      {"SelectSource1", {3, 3, 142, 25}, "Select Acquisition Source", "Select acquisition source"},
      {"Acquire1", {151, 3, 75, 25}, "Acquire", "Acquire frame from scanner"},
      {"Abort1", {232, 3, 75, 25}, "Abort", "Abort scan"},
      {"Clear1", {3, 3, 75, 25}, "Clear", "Clear frames"},
      {"Rotate1", {84, 3, 75, 25}, "Rotate", "Rotate selected frame"},
      {"Sharpen1", {165, 3, 75, 25}, "Sharpen", "Sharpen selected frame"},
      {"Undo1", {246, 3, 75, 25}, "Undo", "Undo last edit"},
      {"Delete1", {327, 3, 75, 25}, "Delete", "Delete selected frame"},
      {"Exit1", {1297, 4, 75, 25}, "Exit", "Exit to windows"},
      {"CheckParameters1", {248, 286, 97, 25}, "Save Parameters", "Save scanner parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The lookup goes by object name through the whole widget tree, so a renamed or missing button
    // ends the test here instead of being dereferenced as null.
    auto* b = fForm->findChild<QPushButton*>(c.Name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->geometry(), c.Geometry);
    EXPECT_EQ(b->text(), c.Caption);
    EXPECT_EQ(b->toolTip(), c.Hint);
  }
  // Regions: the stated sizes at the stated client size.
  EXPECT_EQ(fForm->size(), QSize(1376, 815));
  // The region sizes add up to the client size, so changing one means changing another: the
  // heights 59 + 132 + 32 + 19 + 573 make 815, and the widths 392 + 984 make 1376.
  EXPECT_EQ(fForm->PageControl1->height(), 59);
  EXPECT_EQ(fForm->Panel2->width(), 392);
  EXPECT_EQ(fForm->VelloroMView1->geometry().size(), QSize(1376, 132));
  EXPECT_EQ(fForm->Panel3->geometry().size(), QSize(1376, 32));
  EXPECT_EQ(fForm->StatusBar1->height(), 19);
  EXPECT_EQ(fForm->VelloroView1->size(), QSize(984, 573));
  EXPECT_EQ(fForm->GroupBox1->geometry(), QRect(11, 12, 366, 536));
  EXPECT_EQ(fForm->ProgressBar1->geometry(), QRect(8, 6, 177, 17));
  EXPECT_EQ(fForm->Sources1->geometry(), QRect(372, 4, 201, 24));
  EXPECT_EQ(fForm->TabSheet2->findChild<QCheckBox*>("DCIM1")->text(), "WPD");
  for (QCheckBox* c : {fForm->DCIM1, fForm->WIA1, fForm->Twain1}) EXPECT_TRUE(c->isChecked());
  for (QLineEdit* e : {fForm->Left1, fForm->Top1, fForm->Right1, fForm->Bottom1}) EXPECT_FALSE(e->isEnabled());
  EXPECT_EQ(fForm->EnableLogging1->toolTip(), "Save a Log file to the Windows temp folder as vltwainlog.txt");
  EXPECT_EQ(fForm->PageControl1->tabText(1), "Aquire");

  // The combos hold their texts in the ordinal order after an activation.
  ASSERT_EQ(fForm->Colors1->count(), 6);
  EXPECT_EQ(fForm->Colors1->itemText(3), "Full Color");
  ASSERT_EQ(fForm->Rotation1->count(), 4);
  EXPECT_EQ(fForm->Rotation1->itemText(1), "90 deg. clockwise");
  EXPECT_EQ(fForm->Orientation1->itemText(3), "Rotate 180");

  fForm->PageControl1->setCurrentWidget(fForm->TabSheet2);
  Screenshot("form-aquire-tab");
  fForm->PageControl1->setCurrentWidget(fForm->TabSheet3);
  Screenshot("form-edit-tab");

  // Resizing keeps Exit at the right edge and gives the rest to the image view.
  fForm->resize(1100, 700);
  // The distance of 79 is the one in the table above: 1376 - 79 = 1297. It is checked against the
  // current width of Panel3, so it states the anchoring and not a second fixed position.
  VL_TRY_EXPECT(fForm->Exit1->x() == fForm->Panel3->width() - 79);
  EXPECT_EQ(fForm->VelloroView1->width(), 1100 - 392);
}

TEST_F(Form1Test, OpensEveryPageAndShowsTheFirst) {
  OpenFile(ThreePageFile());
  TForm1& f = *fForm;
  EXPECT_TRUE(fServices->Messages.empty());
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 3);
  // Selection counts frames from 0, while the status panel counts them from 1 and keeps 0 for an
  // empty document.
  EXPECT_EQ(f.VelloroMView1->SelectedImage(), 0);
  EXPECT_EQ(f.PanelText(2), "Frames: 3");
  EXPECT_EQ(f.PanelText(3), "Frame: 1");
  // The thousands separator follows the default locale, so this text holds only while a locale
  // that groups with a comma is in force.
  EXPECT_EQ(f.PanelText(4), "Width: 2,480");
  EXPECT_EQ(f.PanelText(5), "Height: 300");
  EXPECT_EQ(f.PanelText(1), "three.tif");
  EXPECT_EQ(f.windowTitle(), "Plentiscan- " + QString::fromStdString(fScratch.File("three.tif")));
  for (QPushButton* b : {f.Clear1, f.Rotate1, f.Sharpen1, f.Delete1}) EXPECT_TRUE(b->isEnabled());
  EXPECT_FALSE(f.Undo1->isEnabled());
  EXPECT_EQ(f.ProgressBar1->value(), 0) << "the finish notification resets the bar";
  // The wide page is fitted to the width, without a horizontal scroll bar.
  EXPECT_EQ(f.VelloroView1->Bitmap()->Width(), 2480);
  // Zoom is a percentage. The view is 984 wide at the start size, so a 2480 pixel page comes out
  // just under 40, depending on how much of the width the viewport gets. The tolerance is half a
  // percentage point.
  EXPECT_NEAR(f.VelloroView1->Zoom(), 100.0 * f.VelloroView1->viewport()->width() / 2480, 0.5);
  EXPECT_EQ(f.VelloroView1->horizontalScrollBar()->maximum(), 0);
  VL_TRY_EXPECT(f.VelloroMView1->HasThumbnail(0) && f.VelloroMView1->HasThumbnail(2));
  Screenshot("form-open-three-pages");
}

TEST_F(Form1Test, OpenOfANameThatIsNotTiffIsRefusedAndKeepsTheDocument) {
  const std::string tiff = ThreePageFile();
  OpenFile(tiff);
  for (const char* name : {"picture.png", "scan.xif", "noextension"}) {
    SCOPED_TRACE(name);
    fServices->Messages.clear();
    const std::string other = fScratch.File(name);
    // The copy has the bytes of a valid TIFF, so a refusal can come only from the name and not
    // from the content. The same file opened without trouble as three.tif.
    std::filesystem::copy_file(tiff, other, std::filesystem::copy_options::overwrite_existing);
    OpenFile(other);
    EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
    EXPECT_EQ(fForm->FileName(), QString::fromStdString(tiff));
    ASSERT_EQ(fServices->Messages.size(), 1u);
    EXPECT_TRUE(fServices->Messages[0].Text.contains(QString::fromStdString(other))) << fServices->Messages[0].Text.toStdString();
    EXPECT_TRUE(fServices->Messages[0].Text.contains("Only TIFF files")) << fServices->Messages[0].Text.toStdString();
    EXPECT_TRUE(fForm->Rotate1->isEnabled());
    EXPECT_EQ(fForm->PanelText(2), "Frames: 3");
  }
}

TEST_F(Form1Test, FailedOpenSaysWhyAndKeepsTheDocumentAndCancelledOpenChangesNothing) {
  const std::string tiff = ThreePageFile();
  OpenFile(tiff);
  fForm->Open1->click();  // cancelled: no answer scripted
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
  EXPECT_TRUE(fServices->Messages.empty());

  const std::string bad = fScratch.File("broken.tif");
  std::ofstream(bad, std::ios::binary) << "II*\x00 this is not a directory";
  // The .tif ending passes the name check, so this failure comes from reading the file. It has to
  // be detected before the open document is given up, because the three pages, the file name and
  // the selection are expected unchanged below.
  OpenFile(bad);
  ASSERT_EQ(fServices->Messages.size(), 1u);
  EXPECT_EQ(fServices->Messages[0].Icon, QMessageBox::Critical);
  const QString text = fServices->Messages[0].Text;
  EXPECT_TRUE(text.startsWith("There was an error loading the image.")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(bad))) << text.toStdString();
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
  EXPECT_EQ(fForm->FileName(), QString::fromStdString(tiff));
  EXPECT_EQ(fForm->VelloroMView1->SelectedImage(), 0);
  EXPECT_TRUE(fForm->Rotate1->isEnabled());
}

TEST_F(Form1Test, SelectingAThumbnailShowsThatFrame) {
  OpenFile(ThreePageFile());
  TVelloroMView& strip = *fForm->VelloroMView1;
  // The click goes to the viewport and not to the strip, since that is the widget that receives
  // the mouse in a scroll area and the one whose coordinates ImageRect is used with.
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(1).center());
  EXPECT_EQ(strip.SelectedImage(), 1);
  EXPECT_EQ(fForm->PanelText(3), "Frame: 2");
  EXPECT_EQ(fForm->PanelText(4), "Width: 60");
  EXPECT_EQ(fForm->VelloroView1->Bitmap()->Width(), 60);
  // Portrait: fitted to the height.
  EXPECT_EQ(fForm->VelloroView1->ZoomedSize().height(), fForm->VelloroView1->viewport()->height());
  Screenshot("form-select-portrait");

  strip.setFocus();
  QTest::keyClick(&strip, Qt::Key_Right);
  EXPECT_EQ(strip.SelectedImage(), 2);
  EXPECT_EQ(fForm->VelloroView1->Bitmap()->PixelFormat(), vl1g);
  QTest::keyClick(&strip, Qt::Key_Right);  // already the last
  EXPECT_EQ(strip.SelectedImage(), 2);
  QTest::keyClick(&strip, Qt::Key_Home);
  EXPECT_EQ(fForm->PanelText(3), "Frame: 1");
  Screenshot("form-select");
}

TEST_F(Form1Test, RotateSharpenAndUndoEditTheSelectedFrameAndUndoRestoresIt) {
  OpenFile(ThreePageFile());
  TForm1& f = *fForm;
  TVelloroMView& strip = *f.VelloroMView1;
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(1).center());
  // Taken before the first edit and compared after the last undo. The vector includes size and
  // pixel format, so the undo has to bring back the grey format that sharpening replaces, not just
  // similar colours.
  const std::vector<int> original = FramePixels(1);

  f.Rotate1->click();
  EXPECT_EQ(strip.ImageWidth(1), 80);
  EXPECT_EQ(strip.ImageHeight(1), 60);
  EXPECT_EQ(f.PanelText(4), "Width: 80");
  EXPECT_EQ(f.VelloroView1->Bitmap()->Width(), 80) << "the view shows the rotated frame";
  EXPECT_TRUE(f.Undo1->isEnabled());
  const std::vector<int> rotated = FramePixels(1);

  f.Sharpen1->click();
  EXPECT_EQ(strip.VLMBitmap().ImagePixelFormat(1), vl24RGB) << "sharpening turns grey into colour";
  Screenshot("form-rotated-sharpened");
  TVelloroProc& proc = *strip.Proc();
  ASSERT_EQ(proc.UndoCount(), 2);
  // Index 0 is the newest step. The number in a caption is a running count of edits starting at 0,
  // not a frame index: both edits here were made to frame 1.
  EXPECT_EQ(proc.UndoCaptions(0), "Sharpen 1");
  EXPECT_EQ(proc.UndoCaptions(1), "Rotate 0");
  EXPECT_EQ(FramePixels(0)[0], 2480) << "other frames are untouched";

  f.Undo1->click();
  EXPECT_EQ(FramePixels(1), rotated);
  EXPECT_TRUE(f.Undo1->isEnabled());
  // One undo of two leaves the document modified. The flag may clear only when the last remaining
  // edit has been taken back, which the checks after the second undo confirm for the strip and for
  // the large view.
  EXPECT_TRUE(strip.VLMBitmap().Modified());
  f.Undo1->click();
  EXPECT_EQ(FramePixels(1), original);
  EXPECT_FALSE(f.Undo1->isEnabled());
  EXPECT_FALSE(strip.VLMBitmap().Modified());
  EXPECT_FALSE(f.VelloroView1->Bitmap()->Modified());
  EXPECT_EQ(f.PanelText(4), "Width: 60");
}

TEST_F(Form1Test, UndoAfterSelectingAnotherFrameRestoresTheEditedOne) {
  OpenFile(ThreePageFile());
  TVelloroMView& strip = *fForm->VelloroMView1;
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(2).center());
  const std::vector<int> before = FramePixels(2);
  fForm->Rotate1->click();
  // Moves the selection away between the edit and the undo. The undo must go to the frame the step
  // was recorded for; if it used the selection, it would overwrite frame 1 and leave frame 2
  // rotated.
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(1).center());
  const std::vector<int> frame1 = FramePixels(1);
  fForm->Undo1->click();
  EXPECT_EQ(FramePixels(2), before);
  EXPECT_EQ(FramePixels(1), frame1);
}

// Undo of a sharpen restores the last frame, an only frame, and the last
// frame after a delete, as it does any other (pages of one size, as scans are).
TEST_F(Form1Test, UndoRestoresTheLastAndTheOnlyFrame) {
  struct Case {
    const char* name;
    int pages;
    bool deleteFirst;
  };
  // In the third case the delete takes frame 0, which is selected after opening, so two frames
  // remain and the last one is index 1. The sharpen and its undo then work on indexes that have
  // moved since the file was read.
  for (const Case c : {Case{"only", 1, false}, Case{"last", 3, false}, Case{"last after delete", 3, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = fScratch.File(std::string("same-") + std::to_string(c.pages) + ".tif");
    std::vector<vlqt::FixturePage> pages(static_cast<size_t>(c.pages), {64, 40, vlqt::PageKind::Rgb});
    ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, pages));
    OpenFile(path);
    TVelloroMView& strip = *fForm->VelloroMView1;
    if (c.deleteFirst) fForm->Delete1->click();
    const int last = strip.ImageCount() - 1;
    QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(last).center());
    const std::vector<int> before = FramePixels(last);
    fForm->Sharpen1->click();
    // Guards the check after the undo: if sharpening left the samples as they were, that
    // comparison would pass without the undo having done anything.
    ASSERT_NE(FramePixels(last), before);
    fForm->Undo1->click();
    EXPECT_EQ(FramePixels(last), before);
    // A single undo empties the store even in the case that began with a delete, so a delete does
    // not count as an undo step.
    EXPECT_FALSE(fForm->Undo1->isEnabled());
  }
}

TEST_F(Form1Test, TheUndoStoreKeepsTwentyFiveSteps) {
  const std::string path = fScratch.File("small.tif");
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{8, 6, vlqt::PageKind::Rgb}}));
  OpenFile(path);
  // One edit more than the limit of 25. The captions run from Rotate 0 to Rotate 25, and the
  // oldest one, Rotate 0, is dropped, which leaves Rotate 1 at index 24.
  for (int i = 0; i < 26; ++i) fForm->Rotate1->click();
  TVelloroProc& proc = *fForm->VelloroMView1->Proc();
  EXPECT_EQ(proc.UndoCount(), 25);
  EXPECT_EQ(proc.UndoCaptions(0), "Rotate 25");
  EXPECT_EQ(proc.UndoCaptions(24), "Rotate 1");
  int undone = 0;
  // The bound of 30 ends the loop if the button were never disabled, so a fault shows up as a
  // wrong count and not as a hang.
  while (fForm->Undo1->isEnabled() && undone < 30) {
    fForm->Undo1->click();
    ++undone;
  }
  EXPECT_EQ(undone, 25);
}

TEST_F(Form1Test, DeleteRemovesTheSelectedFrameAndClearRemovesAll) {
  OpenFile(ThreePageFile());
  TForm1& f = *fForm;
  f.Delete1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 2);
  EXPECT_EQ(f.PanelText(2), "Frames: 2");
  EXPECT_EQ(f.VelloroView1->Bitmap()->Width(), 2480) << "the view keeps showing its image";
  // The former second page, 60 wide, has moved up to index 0, although the large view still shows
  // the deleted page.
  EXPECT_EQ(FramePixels(0)[0], 60);
  f.Delete1->click();
  f.Delete1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  EXPECT_FALSE(f.Delete1->isEnabled());

  OpenFile(ThreePageFile());
  // The edit leaves an undo step and a modified document behind, so Clear has to get past the
  // question about unsaved changes and empty the undo store too. Without it, the check that Undo1
  // is disabled would prove nothing.
  f.Rotate1->click();
  f.Clear1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  EXPECT_TRUE(f.VelloroView1->Bitmap()->IsEmpty());
  EXPECT_EQ(f.FileName(), fDocs + "/Untitled1.tif");
  EXPECT_EQ(f.PanelText(1), "Untitled1.tif");
  for (QPushButton* b : {f.Clear1, f.Rotate1, f.Sharpen1, f.Undo1, f.Delete1}) EXPECT_FALSE(b->isEnabled());
}

// An opened 16-bit page is saved with its own samples, not 8-bit ones.
TEST_F(Form1Test, OpenAndSaveAsKeepSixteenBitPages) {
  const std::string in = fScratch.File("deep.tif"), out = fScratch.File("deep-saved.tif");
  iotest::WriteDeepPages(in);
  OpenFile(in);
  ASSERT_EQ(fForm->VelloroMView1->ImageCount(), 2);
  fServices->SaveAnswers.push_back(QString::fromStdString(out));
  fForm->SaveAs1->click();
  // The streamed text is evaluated only when the check fails, that is when there is a message, so
  // front() is not called on an empty list.
  EXPECT_TRUE(fServices->Messages.empty()) << fServices->Messages.front().Text.toStdString();
  EXPECT_TRUE(iotest::HoldsDeepPage(out, 0));
  EXPECT_TRUE(iotest::HoldsDeepPage(out, 1));
  Screenshot("form-sixteen-bit");
  TVelloroMView& strip = *fForm->VelloroMView1;
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(1).center());
  Screenshot("form-forty-eight-bit");
}

TEST_F(Form1Test, SaveAsWritesOnlyTiffNames) {
  OpenFile(ThreePageFile());
  struct Case {
    const char* Name;
    bool Written;
  };
  // The endings are matched without regard to case, so out.Tif is accepted. The refused names come
  // first, while the document still has the name it was opened under.
  for (const Case c : {Case{"out.JPG", false}, Case{"out.png", false}, Case{"out.Tif", true}, Case{"out.tiff", true}}) {
    SCOPED_TRACE(c.Name);
    const std::string path = fScratch.File(c.Name);
    const QString nameBefore = fForm->FileName();
    fServices->Messages.clear();
    fServices->SaveAnswers.push_back(QString::fromStdString(path));
    fForm->SaveAs1->click();
    EXPECT_EQ(std::filesystem::exists(path), c.Written);
    if (!c.Written) {
      EXPECT_EQ(fForm->FileName(), nameBefore) << "a name that was not written is not the document's";
      ASSERT_EQ(fServices->Messages.size(), 1u);
      EXPECT_TRUE(fServices->Messages[0].Text.contains("Only TIFF")) << fServices->Messages[0].Text.toStdString();
      continue;
    }
    EXPECT_EQ(fForm->FileName(), QString::fromStdString(path));
    EXPECT_TRUE(fServices->Messages.empty());
    if (c.Written) {
      const auto pages = vlqt::ReadTIFFPageSizes(path);
      // The outer parentheses are needed: without them the preprocessor would take the commas
      // inside the braces as separators between macro arguments.
      EXPECT_EQ(pages, (std::vector<std::pair<int, int>>{{2480, 300}, {60, 80}, {64, 48}}));
      EXPECT_EQ(fForm->PanelText(1), c.Name);
      // A second, independent reader checks the file where the tool is installed. Elsewhere the
      // step is skipped and the page sizes above are the proof.
      if (vltest::HaveTool("tiffinfo")) {
        EXPECT_EQ(std::system(("tiffinfo " + path + " >/dev/null 2>&1").c_str()), 0);
      }
    }
  }
}

TEST_F(Form1Test, SaveAsRefusesAnEmptyDocumentAndReportsAFileThatCannotBeCreated) {
  const std::string existing = fScratch.File("keep.tif");
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(existing, {{10, 10, vlqt::PageKind::Grey}}));
  fServices->SaveAnswers.push_back(QString::fromStdString(existing));
  fForm->SaveAs1->click();
  ASSERT_EQ(fServices->Messages.size(), 1u);
  EXPECT_EQ(fServices->Messages[0].Text, "There are no frames to save.");
  EXPECT_EQ(vlqt::ReadTIFFPageSizes(existing).size(), 1u) << "the existing file is kept";

  OpenFile(ThreePageFile());
  // The name is a valid TIFF name, but its parent folders do not exist, so the failure comes from
  // creating the file. The messages are not cleared in between, which is why the new one is at
  // index 1.
  fServices->SaveAnswers.push_back(QString::fromStdString(fScratch.File("missing/dir/out.tif")));
  fForm->SaveAs1->click();
  ASSERT_EQ(fServices->Messages.size(), 2u);
  EXPECT_EQ(fServices->Messages[1].Icon, QMessageBox::Critical);
  EXPECT_FALSE(fServices->Messages[1].Text.isEmpty());
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3) << "the window stays usable";
}

TEST_F(Form1Test, ALongLoadShowsThumbnailsAsPagesArriveAndRefusesOtherCommands) {
  const std::string path = fScratch.File("many.tif");
  std::vector<vlqt::FixturePage> pages(200, {120, 160, vlqt::PageKind::Grey});
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, pages));
  bool sawThumbnailWhileLoading = false;
  int maxProgress = 0;
  bool probed = false;
  // Runs from the event processing inside the load: clicks what a user might.
  std::function<void()> probe = [&] {
    if (fForm->Busy()) {
      maxProgress = std::max(maxProgress, fForm->ProgressBar1->value());
      // Waits until more than 20 pages are in, so that the load is well under way, and clicks one
      // time only. Rotate, Open and Clear would each leave a trace if they ran: an undo step, a
      // second Open call or a lower page count.
      if (fForm->VelloroMView1->ImageCount() > 20 && !probed) {
        probed = true;
        fForm->Rotate1->click();
        fForm->Open1->click();
        fForm->Clear1->click();
      }
      if (fForm->VelloroMView1->HasThumbnail(0)) sawThumbnailWhileLoading = true;
    }
    // Queues itself again with a zero timer until the load has finished. It also keeps going
    // before the load begins, when the count is still 0. The form is the timer's context, so a
    // pending call is dropped if the form is destroyed.
    if (fForm->VelloroMView1->ImageCount() < 200 || fForm->Busy()) QTimer::singleShot(0, fForm.get(), probe);
  };
  QTimer::singleShot(0, fForm.get(), probe);
  fServices->OpenAnswers.push_back(QString::fromStdString(path));
  QTimer::singleShot(0, fForm.get(), [&] { fForm->Open1->click(); });
  // Arriving at 200 pages is also the evidence that the Clear click was ignored, since clearing
  // during the load would have lost the pages read so far.
  VL_TRY_ASSERT(fForm->VelloroMView1->ImageCount() == 200 && !fForm->Busy());
  EXPECT_TRUE(probed);
  EXPECT_TRUE(sawThumbnailWhileLoading);
  EXPECT_GT(maxProgress, 0);
  EXPECT_EQ(fServices->OpenCalls, 1) << "Open clicked during the load must not run";
  EXPECT_EQ(fForm->VelloroMView1->Proc()->UndoCount(), 0) << "Rotate clicked during the load must not run";
  EXPECT_EQ(fForm->PanelText(2), "Frames: 200");
  Screenshot("form-open-200-pages");
}

TEST_F(Form1Test, ClosingDuringALoadStopsItAndKeepsThePagesRead) {
  const std::string path = fScratch.File("many.tif");
  std::vector<vlqt::FixturePage> pages(200, {40, 50, vlqt::PageKind::Grey});
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, pages));
  std::function<void()> probe = [&] {
    // Exit is clicked once, from inside the load, and the probe does not queue itself again
    // afterwards. The threshold of 10 is what the lower bound on the page count below rests on.
    if (fForm->Busy() && fForm->VelloroMView1->ImageCount() >= 10)
      fForm->Exit1->click();
    else
      QTimer::singleShot(0, fForm.get(), probe);
  };
  QTimer::singleShot(0, fForm.get(), probe);
  // The click runs the load before it returns, so the probe gets its turn only because the load
  // processes events between pages. When this line is done the window is already closed and the
  // page count is final.
  OpenFile(path);
  EXPECT_FALSE(fForm->isVisible());
  EXPECT_GE(fForm->VelloroMView1->ImageCount(), 10);
  EXPECT_LT(fForm->VelloroMView1->ImageCount(), 200);
  fServices->Messages.clear();  // the aborted load reports its error; nobody sees it after closing
}

TEST_F(Form1Test, KeyboardShortcutsRunTheCommands) {
  OpenFile(ThreePageFile());
  fForm->activateWindow();
  // Window shortcuts are delivered only to the active window, so the key presses below would be
  // lost without this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(fForm.get()));
  TVelloroProc& proc = *fForm->VelloroMView1->Proc();
  QTest::keyClick(fForm.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(proc.UndoCount(), 1);
  // A quarter turn swaps the sides of the 2480 by 300 page, so the new width is the old height.
  EXPECT_EQ(fForm->VelloroMView1->ImageWidth(0), 300);
  QTest::keyClick(fForm.get(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(fForm->VelloroMView1->ImageWidth(0), 2480);
  QTest::keyClick(fForm.get(), Qt::Key_Delete);
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 2);
  fServices->SaveAnswers.push_back(QString::fromStdString(fScratch.File("keys.tif")));
  QTest::keyClick(fForm.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(vlqt::ReadTIFFPageSizes(fScratch.File("keys.tif")).size(), 2u);
  QTest::keyClick(fForm.get(), Qt::Key_O, Qt::ControlModifier);
  // One call comes from OpenFile at the start and one from the shortcut. The second has no
  // scripted answer, so it counts as cancelled and the document stays.
  EXPECT_EQ(fServices->OpenCalls, 2);
}

TEST(Form1Activation, TheFirstActivationFillsTheParameterCombos) {
  vltest::ScratchDir dir;
  // Built without the fixture, because its SetUp calls FormActivate itself. Here the combos must
  // be empty at first and be filled by the real activation of the window.
  TForm1 form(FakeServices(QString::fromStdString(dir.File("Docs"))));
  EXPECT_EQ(form.Colors1->count(), 0);
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  VL_TRY_EXPECT(form.Colors1->count() == 6);
  EXPECT_EQ(form.Orientation1->count(), 4);
  EXPECT_EQ(form.PanelText(2), "Frames: 0");
}

TEST_F(Form1Test, ExitClosesTheWindow) {
  fForm->Exit1->click();
  // Closing hides the window but does not delete it. The fixture still owns the form, so it can be
  // questioned here and is destroyed in TearDown.
  EXPECT_FALSE(fForm->isVisible());
}

TEST(Form1Helpers, GroupSeparatedIntToStrUsesTheLocaleSeparator) {
  struct Case {
    QLocale::Language Language;
    QLocale::Country Country;
    long long Value;
    const char* Text;
  };
  const Case cases[] = {
      {QLocale::English, QLocale::UnitedStates, 1234567, "1,234,567"},
      {QLocale::English, QLocale::UnitedStates, 999, "999"},
      {QLocale::English, QLocale::UnitedStates, 1000, "1,000"},
      {QLocale::English, QLocale::UnitedStates, 100000, "100,000"},
      {QLocale::English, QLocale::UnitedStates, 0, "0"},
      {QLocale::English, QLocale::UnitedStates, -2480, "-2,480"},
      {QLocale::German, QLocale::Germany, 2480, "2.480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // The default locale belongs to the whole process, so each row sets its own. The values 999
    // and 1000 lie on either side of the first separator.
    QLocale::setDefault(QLocale(c.Language, c.Country));
    EXPECT_EQ(TForm1::GroupSeparatedIntToStr(c.Value), c.Text);
  }
  // The last row leaves the German locale in force. Tests that run later in the same process
  // compare panel texts such as "Width: 2,480" and would see 2.480 without this.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(Form1Helpers, TiffNamesAreRecognisedByTheFormatTableIgnoringCase) {
  // Only the ending of the last path component counts. The folder in /dir.png/a.tif does no harm,
  // the one in /dir.tif/a does not help, and a.tif.bak is judged by bak.
  for (const char* n : {"a.tif", "a.Tif", "A.TIFF", "x.fax", "x.G3F", "x.g3n", "/dir.png/a.tif"})
    EXPECT_TRUE(TForm1::IsTIFFName(n)) << n;
  for (const char* n : {"a.xif", "a.png", "a.JPG", "a", "/dir.tif/a", "a.tif.bak"}) EXPECT_FALSE(TForm1::IsTIFFName(n)) << n;
}

TEST(Form1Start, WithoutADocumentsFolderTheWindowStillOpens) {
  auto services = FakeServices(QString());
  // Kept before the move, because the form owns the services from the next line on. The pointer is
  // good for as long as the form lives, which is to the end of the test.
  TFakeServices* s = services.get();
  TForm1 form(std::move(services));
  ASSERT_EQ(s->Messages.size(), 1u);
  EXPECT_EQ(s->Messages[0].Text, "Could not find Documents folder location.");
  EXPECT_TRUE(form.FileName().isEmpty());
  EXPECT_EQ(form.VelloroMView1->Proc()->UndoLimit(), 1) << "the rest of the create step is skipped";
  // Clear reports the same and clears nothing.
  const std::string path = (std::filesystem::temp_directory_path() / "vlform-nodocs.tif").string();
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{10, 10, vlqt::PageKind::Grey}}));
  s->OpenAnswers.push_back(QString::fromStdString(path));
  form.Open1Click();
  // Removed before the assertion below, so a failed load does not leave the file behind in the
  // shared temp folder.
  std::filesystem::remove(path);
  ASSERT_EQ(form.VelloroMView1->ImageCount(), 1);
  // Clearing returns the document to its default name, which needs the Documents folder. With none
  // known, the command reports that first and stops, so the page is kept and the message count
  // goes from 1 to 2.
  form.Clear1Click();
  EXPECT_EQ(s->Messages.size(), 2u);
  EXPECT_EQ(form.VelloroMView1->ImageCount(), 1);
}

}  // namespace

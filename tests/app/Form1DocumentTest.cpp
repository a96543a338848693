// The main window as keeper of the user's pages: unsaved changes are asked
// about, damaged files load every page that can be read and name the rest,
// files open from the command line and by dropping, and the strip, the
// rotations, the zoom and the save dialog behave as desktop users expect.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/CommandLine.h"
#include "app/Form1.h"
#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/app/Form1Fixture.h"
#include "tests/views/QtTestEnv.h"
#include "tests/views/TiffFixture.h"
#include "tiff/TIFFFileReader.h"

namespace {

using vlapp::TScriptedServices;

// Adds to the form fixture a way to make small test files and to read the frames back as plain
// vectors. Pixels start with width and height, so two images of different shape never compare
// equal by accident.
class Form1DocumentTest : public vlapp::TForm1Fixture {
 protected:
  // Four grey pages of distinct sizes, LZW in strips of 16 rows.
  std::string FourPageFile(const std::string& name) {
    // Widths rise by 10 and heights by 6 from page to page, so a frame's width alone tells which
    // page it came from, even after pages were left out or moved.
    const std::string path = fScratch.File(name);
    EXPECT_TRUE(vlqt::WriteFixtureTIFF(path, {{40, 30, vlqt::PageKind::Grey},
                                              {50, 36, vlqt::PageKind::Grey},
                                              {60, 42, vlqt::PageKind::Grey},
                                              {70, 48, vlqt::PageKind::Grey}}));
    return path;
  }
  // Reads the strip in its present order, which makes one comparison cover the number of pages,
  // their order and their size.
  std::vector<int> Widths() {
    std::vector<int> w;
    for (int i = 0; i < fForm->VelloroMView1->ImageCount(); ++i) w.push_back(fForm->VelloroMView1->ImageWidth(i));
    return w;
  }
  // Every pixel of a frame as (r, g, b) packed, with the size first.
  std::vector<int> FramePixels(int idx) {
    TVLBitmap b;
    fForm->VelloroMView1->CopyToVLBitmap(idx, b);
    std::vector<int> out{b.Width(), b.Height()};
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB c = b.GetPixels(x, y);
        // Red ends up in the top byte of the three: (200, 40, 40) becomes 0xC82828.
        out.push_back(c.r << 16 | c.g << 8 | c.b);
      }
    return out;
  }
  // The pixels a grey fixture page holds, as libtiff was given them.
  static std::vector<int> FixtureGrey(int w, int h) {
    std::vector<int> out{w, h};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A grey page has one channel, so its value is repeated in all three to match what
        // FramePixels returns for it.
        const int v = vlqt::FixtureValue(x, y, w, h, 0);
        out.push_back(v << 16 | v << 8 | v);
      }
    return out;
  }

};

// --- unsaved changes ---------------------------------------------------------

// Each way of replacing or closing the document, run on a document with an
// unsaved rotation, answered in each way.
TEST_F(Form1DocumentTest, ReplacingOrClosingAChangedDocumentAsksAndCancelKeepsEverything) {
  struct Command {
    const char* Name;
    std::function<void()> Run;
    bool Closes;  // leaves the window closed when it goes through
  };
  // One page only, so that a count of 3 later on can mean nothing but the old document. It is
  // declared before the commands because the Open command holds it by reference.
  const std::string other = fScratch.File("other.tif");
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(other, {{10, 12, vlqt::PageKind::Grey}}));
  const Command commands[] = {
      {"Exit", [this] { fForm->Exit1->click(); }, true},
      {"close the window", [this] { fForm->close(); }, true},
      {"Clear", [this] { fForm->Clear1->click(); }, false},
      {"Open", [this, &other] { OpenFile(other); }, false},
  };
  struct Answer {
    QMessageBox::StandardButton Button;
    bool SaveDialogAnswered;  // for Save: the user picks a name (or cancels the dialog)
    bool GoesThrough;
  };
  // With four commands and four answers the loops below make 16 rounds on the same form. Saving
  // has two outcomes, since the question can be answered with Save and the save dialog still be
  // cancelled.
  const Answer answers[] = {
      {QMessageBox::Cancel, false, false},
      {QMessageBox::Discard, false, true},
      {QMessageBox::Save, true, true},
      {QMessageBox::Save, false, false},  // Save, then Cancel in the save dialog
  };
  const std::string three = ThreePageFile();
  int run = 0;
  for (const Command& c : commands)
    for (const Answer& a : answers) {
      SCOPED_TRACE(::testing::Message() << c.Name << ", answer " << a.Button << (a.SaveDialogAnswered ? " and a name" : ""));
      // The previous round may have closed the window, and the visibility checks below need it
      // open.
      fForm->show();
      // A window closed after Discard still holds its changed document.
      if (fForm->DocumentChanged()) fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);
      OpenFile(three);
      ASSERT_EQ(fForm->VelloroMView1->ImageCount(), 3);
      fForm->Rotate1->click();
      ASSERT_TRUE(fForm->DocumentChanged());
      EXPECT_TRUE(fForm->windowTitle().startsWith("*Plentiscan- ")) << fForm->windowTitle().toStdString();
      const std::vector<int> rotated = FramePixels(0);
      // Taken after OpenFile, because loading the three pages may itself have asked about the
      // previous round's document.
      const int asked = fServices->AskCalls;
      fServices->Messages.clear();
      fServices->SaveChangesAnswers.push_back(a.Button);
      const std::string saved = fScratch.File("saved" + std::to_string(run++) + ".tif");
      // With no name queued the scripted save dialog returns an empty string, which is how a
      // cancelled dialog looks to the form.
      if (a.SaveDialogAnswered) fServices->SaveAnswers.push_back(QString::fromStdString(saved));
      c.Run();
      EXPECT_EQ(fServices->AskCalls, asked + 1) << "asked exactly once";
      EXPECT_TRUE(fServices->Messages.empty()) << fServices->AllMessages().toStdString();
      if (a.SaveDialogAnswered) {
        // Saved before going on: the file holds the rotated page.
        const auto pages = vlqt::ReadTIFFPageSizes(saved);
        ASSERT_EQ(pages.size(), 3u);
        // The first page is 2480 x 300 before the rotation, so the swapped size proves that the
        // edit was saved and not the file as loaded.
        EXPECT_EQ(pages[0], std::make_pair(300, 2480));
      }
      if (a.GoesThrough) {
        EXPECT_EQ(fForm->isVisible(), !c.Closes);
        if (!c.Closes) {
          // Clear leaves no frames and Open leaves one, so anything but 3 shows that the old
          // document is gone.
          EXPECT_NE(fForm->VelloroMView1->ImageCount(), 3);
          EXPECT_FALSE(fForm->DocumentChanged());
        }
      } else {
        EXPECT_TRUE(fForm->isVisible());
        EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
        // The size alone would not show a page that was reloaded, turned again or half replaced,
        // so the pixels are compared too.
        EXPECT_EQ(FramePixels(0), rotated);
        EXPECT_TRUE(fForm->DocumentChanged());
        EXPECT_EQ(fForm->FileName(), QString::fromStdString(three));
      }
      // An answer the round did not use up would otherwise be taken by the first question of the
      // next round.
      fServices->SaveChangesAnswers.clear();
      fServices->SaveAnswers.clear();
    }
}

// Covers the clean states in turn: freshly loaded, saved under a new name, and loaded again. The
// queue of answers stays empty and the question counter at the end must still be zero.
TEST_F(Form1DocumentTest, NothingIsAskedWithoutUnsavedChanges) {
  const std::string three = ThreePageFile();
  OpenFile(three);
  fForm->Clear1->click();  // just loaded: nothing to lose
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 0);
  OpenFile(three);
  fForm->Rotate1->click();
  fServices->SaveAnswers.push_back(QString::fromStdString(fScratch.File("kept.tif")));
  fForm->SaveAs1->click();
  EXPECT_FALSE(fForm->DocumentChanged()) << "saved";
  EXPECT_EQ(fForm->windowTitle(), "Plentiscan- " + QString::fromStdString(fScratch.File("kept.tif")));
  OpenFile(three);
  // The width of the unrotated page: the rotation went into kept.tif and left the source file
  // alone.
  EXPECT_EQ(fForm->VelloroMView1->ImageWidth(0), 2480);
  fForm->Exit1->click();
  EXPECT_FALSE(fForm->isVisible());
  EXPECT_EQ(fServices->AskCalls, 0);
}

TEST_F(Form1DocumentTest, EveryKindOfChangeMarksTheDocumentAndUndoingToTheSavedStateClearsIt) {
  const std::string three = ThreePageFile();
  struct Case {
    const char* Name;
    std::function<void(TForm1&)> Change;
  };
  const Case cases[] = {
      {"rotate", [](TForm1& f) { f.Rotate1->click(); }},
      {"rotate right", [](TForm1& f) { f.RotateRight1->click(); }},
      {"rotate 180", [](TForm1& f) { f.Rotate1801->click(); }},
      {"sharpen", [](TForm1& f) { f.Sharpen1->click(); }},
      {"delete", [](TForm1& f) { f.Delete1->click(); }},
      {"move", [](TForm1& f) { f.VelloroMView1->MoveImage(0, 2); }},
      {"acquired pages", [](TForm1& f) { f.MarkDocumentChanged(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first round starts with no changes and asks nothing, so its answer stays queued. That
    // does no harm, as the answers queued in this test are all Discard.
    fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);
    OpenFile(three);
    ASSERT_FALSE(fForm->DocumentChanged());
    EXPECT_FALSE(fForm->windowTitle().startsWith("*"));
    // The last case calls MarkDocumentChanged directly, so the mark has to work without an undo
    // step behind it.
    c.Change(*fForm);
    EXPECT_TRUE(fForm->DocumentChanged());
    EXPECT_TRUE(fForm->windowTitle().startsWith("*Plentiscan- ")) << fForm->windowTitle().toStdString();
  }

  // Two edits undone are the loaded document again; undoing past a save is a change.
  fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);
  OpenFile(three);
  fForm->Rotate1->click();
  fForm->Sharpen1->click();
  fForm->Undo1->click();
  EXPECT_TRUE(fForm->DocumentChanged());
  // The number of steps is back to that of the loaded file, and the mark must go with it.
  fForm->Undo1->click();
  EXPECT_FALSE(fForm->DocumentChanged());
  fForm->Rotate1->click();
  fServices->SaveAnswers.push_back(QString::fromStdString(fScratch.File("s.tif")));
  fForm->SaveAs1->click();
  ASSERT_FALSE(fForm->DocumentChanged());
  // The save was made with one step on the stack, and this takes it back to none. The mark
  // therefore has to be measured from the last save, not from an empty undo list.
  fForm->Undo1->click();
  EXPECT_TRUE(fForm->DocumentChanged()) << "the saved file holds the rotation the undo took back";
}

TEST_F(Form1DocumentTest, ClosingDuringALoadStopsItThenAsksAboutThePagesRead) {
  const std::string path = fScratch.File("many.tif");
  // 200 pages give the load enough length to be interrupted; at 5 percent, ten of them have been
  // read.
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, std::vector<vlqt::FixturePage>(200, {40, 50, vlqt::PageKind::Grey})));
  for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Discard}) {
    SCOPED_TRACE(answer);
    fForm->show();
    // Answers are used in the order queued. In the second round OpenFile asks first, about the
    // pages kept after Cancel, and the close during the load asks second.
    fServices->SaveChangesAnswers.clear();
    if (fForm->DocumentChanged()) fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);  // the last round's pages
    fServices->SaveChangesAnswers.push_back(answer);
    // The probe posts itself again with a zero timer until the load has come far enough, then
    // closes the window once and stops. It refers to itself by reference, so the variable has to
    // outlive the pending timers.
    std::function<void()> probe = [&] {
      // Ten pages in (the frames of the last round are still there while it loads).
      if (fForm->Busy() && fForm->ProgressBar1->value() >= 5)
        fForm->close();
      else
        QTimer::singleShot(0, fForm.get(), probe);
    };
    // Queued before OpenFile, since the probe has to run from the events handled while the load is
    // going on.
    QTimer::singleShot(0, fForm.get(), probe);
    OpenFile(path);
    // The lower bound is the point at which the probe closes the window; the upper one shows that
    // the remaining pages were not read.
    const int read = fForm->VelloroMView1->ImageCount();
    EXPECT_GE(read, 10);
    EXPECT_LT(read, 200) << "the load stopped";
    // Either answer ends the load. The answer only decides whether the window then stays with the
    // pages read so far or closes.
    EXPECT_EQ(fForm->isVisible(), answer == QMessageBox::Cancel);
    EXPECT_TRUE(fForm->DocumentChanged()) << "a part of the file is not the file";
    fServices->Messages.clear();
  }
}

// --- refused open and save ---------------------------------------------------

TEST_F(Form1DocumentTest, RefusedSaveAsKeepsTheNameAndTheDocument) {
  const std::string three = ThreePageFile();
  OpenFile(three);
  fForm->Rotate1->click();
  // A name with no extension is refused just like a wrong one; none is added silently.
  for (const char* name : {"out.jpg", "out.png", "out"}) {
    SCOPED_TRACE(name);
    fServices->Messages.clear();
    const std::string path = fScratch.File(name);
    fServices->SaveAnswers.push_back(QString::fromStdString(path));
    fForm->SaveAs1->click();
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(fServices->Messages.size(), 1u);
    EXPECT_TRUE(fServices->Messages[0].Text.contains(QString::fromStdString(path)));
    EXPECT_TRUE(fServices->Messages[0].Text.contains("Only TIFF files can be saved"));
    // The new name must not be taken over before the save has succeeded, or the next plain save
    // would go to the wrong file.
    EXPECT_EQ(fForm->FileName(), QString::fromStdString(three));
    EXPECT_TRUE(fForm->windowTitle().endsWith(QString::fromStdString(three)));
    EXPECT_TRUE(fForm->DocumentChanged()) << "nothing was saved";
    EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
  }
}

TEST_F(Form1DocumentTest, TheSaveDialogOffersTiffAsksBeforeReplacingAndShowsTheCompression) {
  // JPEG with an unusual quality, so that neither control can pass the checks below by showing its
  // default.
  const TVLSaveOptions shown{vlscJPEG, 65};
  // The dialog is built but not run, which lets the test look at its controls without blocking in
  // a modal loop.
  auto dlg = VLCreateSaveDialog(fForm.get(), VLSaveDialogFilters(), fDocs, shown);
  EXPECT_TRUE(dlg->selectedNameFilter().startsWith("TIFF Image")) << dlg->selectedNameFilter().toStdString();
  EXPECT_FALSE(dlg->testOption(QFileDialog::DontConfirmOverwrite)) << "replacing a file is confirmed";
  EXPECT_EQ(dlg->acceptMode(), QFileDialog::AcceptSave);
  auto* combo = dlg->findChild<QComboBox*>("Compression");
  auto* quality = dlg->findChild<QSpinBox*>("JPEGQuality");
  ASSERT_NE(combo, nullptr);
  ASSERT_NE(quality, nullptr);
  // The order of the entries matters: the checks below tie index 1 to lossless and index 3 to
  // JPEG.
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(0), "Keep each page's");
  EXPECT_EQ(combo->itemText(1), "Lossless: Group 4 for black and white, LZW for grey and colour");
  EXPECT_EQ(combo->itemText(2), "Deflate");
  EXPECT_EQ(combo->itemText(3), "JPEG");
  EXPECT_EQ(combo->currentIndex(), 3);
  EXPECT_EQ(quality->value(), 65);
  EXPECT_TRUE(quality->isEnabled());
  combo->setCurrentIndex(1);
  EXPECT_FALSE(quality->isEnabled()) << "the quality only matters for JPEG";
  // The quality is read back even while its field is disabled, so 65 is still there when the user
  // returns to JPEG.
  EXPECT_EQ(VLSaveDialogOptions(*dlg), (TVLSaveOptions{vlscLossless, 65}));
  // Back to JPEG so that the picture saved below shows the quality field enabled.
  combo->setCurrentIndex(3);
  dlg->resize(760, 460);
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  dlg->grab().save(QString::fromStdString(vlqt::ScreenshotPath("save-dialog")));
}

// --- damaged files -------------------------------------------------------------

struct TStrip {
  uint64_t Offset = 0, Count = 0;
};
// The first strip of page `page` and the file offset of that page's directory, as libtiff sees them.
TStrip FirstStrip(const std::string& path, int page) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  TStrip s;
  // A file that cannot be opened gives a zero offset and count, and so does a page that does not
  // exist.
  if (tif == nullptr) return s;
  // Pages count from 0 here, while the messages shown to the user count from 1: page 1 here is
  // "Page 2" there.
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    uint64_t* offs = nullptr;
    uint64_t* cnts = nullptr;
    // The arrays belong to libtiff and go away with TIFFClose, so the two numbers are copied out
    // before it.
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offs) && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &cnts))
      s = {offs[0], cnts[0]};
  }
  TIFFClose(tif);
  return s;
}

// What the file reader says of page `page`: why it failed or what of it is damaged.
std::string ReaderReason(const std::string& path, int page) {
  // Reads the page with the reader alone, without the form, so that the message box can be
  // compared with the reader's own words. A file that cannot be opened gives an empty text.
  auto s = TVLFileStream::Open(path, vlfmRead);
  if (!s) return {};
  TTIFFFileReader reader(*s);
  TVLBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  // The reader looks at the flag through this pointer, so the variable must live until ReadPage
  // has returned.
  progress.Aborting = &aborting;
  return reader.ReadPage(page, &bmp, params, progress).Reason;
}

void Overwrite(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opened for reading as well as writing because writing alone would empty the file first. The
  // bytes are replaced in place and the rest of the file stays.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Form1DocumentTest, DamagedAndTruncatedFilesLoadEveryIntactPageAndNameTheBadOnes) {
  // The three kinds of damage differ in what is left: an unreadable page is dropped, a page
  // damaged part-way is kept, and a file cut short gives just the pages before the cut.
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Damage;
    std::vector<int> Widths;  // of the frames loaded
    const char* Says;         // in the one message
  };
  const Case cases[] = {
      {"page 2 unreadable",
       [](const std::string& p) {
         // A clear code, then a code the table cannot hold yet: LZW cannot go on.
         Overwrite(p, FirstStrip(p, 1).Offset, {0x80, 0x7F, 0xC0, 0x00});
       },
       {40, 60, 70},
       "Page 2 could not be read"},
      {"page 2 damaged half-way",
       [](const std::string& p) {
         // Subtracting the half, rather than halving again, makes odd counts come out right. With
         // 101 bytes the damage starts at 50 and covers 51, ending exactly where the strip ends
         // and leaving the next page's data alone.
         const TStrip s = FirstStrip(p, 1);
         Overwrite(p, s.Offset + s.Count / 2, std::vector<uint8_t>(s.Count - s.Count / 2, 0xFF));
       },
       {40, 50, 60, 70},
       "Page 2 is damaged"},
      {"cut inside page 2",
       [](const std::string& p) { std::filesystem::resize_file(p, FirstStrip(p, 1).Offset + 10); },
       {40},
       "The file is incomplete"},
  };
  const std::string three = ThreePageFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OpenFile(three);  // a document to replace
    fServices->Messages.clear();
    // Written anew for each case under the same name, so no damage carries over from the case
    // before.
    const std::string path = FourPageFile("damaged.tif");
    c.Damage(path);
    OpenFile(path);
    EXPECT_EQ(Widths(), c.Widths);
    ASSERT_EQ(fServices->Messages.size(), 1u) << "told once";
    const QString text = fServices->Messages[0].Text;
    EXPECT_TRUE(text.contains(QString::fromStdString(path))) << text.toStdString();
    EXPECT_TRUE(text.contains(c.Says)) << text.toStdString();
    // The two cases that blame a single page are held to the reader's exact reason; the cut file
    // is reported as a whole.
    if (QString(c.Says).startsWith("Page 2")) {
      // The box names the page with the reader's own reason.
      const std::string reason = ReaderReason(path, 1);
      ASSERT_FALSE(reason.empty());
      EXPECT_TRUE(text.contains(QString::fromStdString(std::string(c.Says) + " (" + reason + ")")))
          << text.toStdString() << "\nreader: " << reason;
    }
    // The intact pages must not be named, or the user would take good pages for bad ones.
    EXPECT_FALSE(text.contains("Page 1 ") || text.contains("Page 3") || text.contains("Page 4")) << text.toStdString();
    EXPECT_EQ(fForm->FileName(), QString::fromStdString(path));
    // The intact pages hold exactly what was written.
    const int heights[] = {30, 36, 42, 48};
    for (int i = 0; i < static_cast<int>(c.Widths.size()); ++i) {
      // The width leads to the height: 60 gives index (60 - 40) / 10 = 2 and so 42 rows. The frame
      // number cannot be used, because a dropped page shifts the ones behind it.
      const int w = c.Widths[static_cast<size_t>(i)];
      if (w == 50) continue;  // the damaged page
      EXPECT_EQ(FramePixels(i), FixtureGrey(w, heights[(w - 40) / 10])) << "frame " << i;
    }
  }
  // The damaged page keeps the rows before the damage.
  OpenFile(three);
  const std::string path = FourPageFile("half.tif");
  const TStrip s = FirstStrip(path, 1);
  // The first half of the strip's bytes stays untouched, so decoding has good data to begin with.
  Overwrite(path, s.Offset + s.Count / 2, std::vector<uint8_t>(s.Count - s.Count / 2, 0xFF));
  OpenFile(path);
  ASSERT_EQ(Widths().size(), 4u);
  const std::vector<int> got = FramePixels(1), want = FixtureGrey(50, 36);
  // The first two numbers are the width and height, and the next 50 are the top row. No more is
  // asked for, as the point where decoding stops depends on how the data was compressed.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 2 + 50, got.begin())) << "the first row survives";
}

TEST_F(Form1DocumentTest, AFileWithNoReadablePageLeavesTheDocumentAsItWas) {
  const std::string three = ThreePageFile();
  OpenFile(three);
  fForm->Rotate1->click();
  const std::vector<int> rotated = FramePixels(0);
  const std::string path = fScratch.File("one-bad.tif");
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{40, 30, vlqt::PageKind::Grey}}));
  Overwrite(path, FirstStrip(path, 0).Offset, {0x80, 0x7F, 0xC0, 0x00});
  // Discard allows the load to start but must not throw the old pages away yet. They can go once
  // the new file has given at least one page.
  fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);
  OpenFile(path);
  ASSERT_EQ(fServices->Messages.size(), 1u);
  EXPECT_EQ(fServices->Messages[0].Icon, QMessageBox::Critical);
  EXPECT_TRUE(fServices->Messages[0].Text.contains("Page 1 could not be read")) << fServices->Messages[0].Text.toStdString();
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
  // The rotated pixels are still there, so the document was kept and not loaded again from its
  // file.
  EXPECT_EQ(FramePixels(0), rotated);
  EXPECT_EQ(fForm->FileName(), QString::fromStdString(three));
  EXPECT_TRUE(fForm->Undo1->isEnabled()) << "the undo steps of the document stay";
}

// --- command line and dropping -------------------------------------------------

TEST(CommandLine, FilesAndOptions) {
  struct Case {
    QStringList Args;
    int Files;
    bool Help, Version, Error;
  };
  // The program's own name is not counted as a file. An unknown option is an error but does not
  // hide the file behind it, and after "--" even "--help" is taken as a file name.
  const Case cases[] = {
      {{"plentiscan"}, 0, false, false, false},
      {{"plentiscan", "a.tif", "/tmp/b.tif"}, 2, false, false, false},
      {{"plentiscan", "--help"}, 0, true, false, false},
      {{"plentiscan", "-h"}, 0, true, false, false},
      {{"plentiscan", "--version"}, 0, false, true, false},
      {{"plentiscan", "--frobnicate", "a.tif"}, 1, false, false, true},
      {{"plentiscan", "--", "--help"}, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.join(' ').toStdString());
    const TVLCommandLine cmd = VLParseCommandLine(c.Args);
    EXPECT_EQ(cmd.Files.size(), c.Files);
    EXPECT_EQ(cmd.ShowHelp, c.Help);
    EXPECT_EQ(cmd.ShowVersion, c.Version);
    EXPECT_EQ(!cmd.Error.isEmpty(), c.Error);
    // Names are made absolute while parsing, so a later change of the working folder cannot make
    // them point elsewhere.
    for (const QString& f : cmd.Files) EXPECT_TRUE(QFileInfo(f).isAbsolute()) << f.toStdString();
  }
}

#ifdef VL_PLENTISCAN_EXE
TEST(CommandLine, TheProgramPrintsHelpAndVersionAndExits) {
  struct Case {
    const char* Option;
    const char* Starts;
  };
  for (const Case c : {Case{"--help", "Usage: plentiscan [FILE...]"}, Case{"--version", "plentiscan "}}) {
    SCOPED_TRACE(c.Option);
    QProcess p;
    p.start(VL_PLENTISCAN_EXE, {c.Option});
    // Waits without a time limit, so a program that opened its window instead of exiting would
    // hold the test up here.
    ASSERT_TRUE(p.waitForFinished(-1));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardOutput()).startsWith(c.Starts));
  }
  // If the file cannot be opened, exec stays empty and the comparison below fails, so a missing
  // desktop file does not go unnoticed.
  std::ifstream desktop(VL_SOURCE_DIR "/app/plentiscan.desktop");
  std::string line, exec;
  while (std::getline(desktop, line))
    if (line.rfind("Exec=", 0) == 0) exec = line;
  EXPECT_EQ(exec, "Exec=plentiscan %F") << "the desktop passes the files it opens";
}
#endif

TEST_F(Form1DocumentTest, FilesGivenAtStartOpenAsTheDocument) {
  const std::string three = ThreePageFile();
  const std::string four = FourPageFile("four.tif");
  // One file: it is the document.
  EXPECT_TRUE(fForm->OpenFiles(VLParseCommandLine({"plentiscan", QString::fromStdString(four)}).Files));
  // A single file keeps its own name and counts as unchanged, unlike the joined files below.
  EXPECT_EQ(Widths(), (std::vector<int>{40, 50, 60, 70}));
  EXPECT_EQ(fForm->FileName(), QString::fromStdString(four));
  EXPECT_FALSE(fForm->DocumentChanged());
  EXPECT_EQ(fForm->PanelText(3), "Frame: 1");
  // Several: joined, in order, into a new document not saved yet.
  EXPECT_TRUE(fForm->OpenFiles({QString::fromStdString(three), QString::fromStdString(four)}));
  // The three pages come first and the four follow, in the order of the arguments and not of size
  // or name.
  EXPECT_EQ(Widths(), (std::vector<int>{2480, 60, 64, 40, 50, 60, 70}));
  EXPECT_EQ(fForm->FileName(), fDocs + "/Untitled1.tif");
  EXPECT_TRUE(fForm->DocumentChanged());
  // A name that is not TIFF is refused before anything changes.
  fServices->Messages.clear();
  EXPECT_FALSE(fForm->OpenFiles({QString::fromStdString(three), fScratch.File("x.png").c_str()}));
  // One bad name refuses the whole list, even though the first file could have been opened. The
  // seven joined pages stay.
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 7);
  EXPECT_EQ(fServices->Messages.size(), 1u);
  // The document was changed when the refused list came in, so the names are checked before the
  // user is asked about saving.
  EXPECT_EQ(fServices->AskCalls, 0);
}

// Sends a drag-and-drop of the files onto the window; true when the window took the drag.
bool DropFiles(QWidget& target, const QStringList& files) {
  // The drop events point to this data without owning it, so it has to live until both have been
  // handled.
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& f : files) urls << QUrl::fromLocalFile(f);
  mime.setUrls(urls);
  const QPoint at = target.rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // sendEvent returns after the widget has handled the event, so whether it was accepted can be
  // read at once.
  QApplication::sendEvent(&target, &enter);
  // A window that refuses the drag never gets the drop, just as on a real desktop.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

TEST_F(Form1DocumentTest, DroppedTiffFilesOpen) {
  const std::string four = FourPageFile("four.tif");
  // No such file has been written: the drag is judged by its name and not by its content.
  EXPECT_FALSE(DropFiles(*fForm, {fScratch.File("picture.png").c_str()})) << "only TIFF is taken";
  ASSERT_TRUE(DropFiles(*fForm, {QString::fromStdString(four)}));
  // The drop may be answered before the pages are loaded, so the check waits for the page count
  // and for the form to be idle again.
  VL_TRY_ASSERT(fForm->VelloroMView1->ImageCount() == 4 && !fForm->Busy());
  EXPECT_EQ(fForm->FileName(), QString::fromStdString(four));
  // Dropping onto a changed document asks first; Cancel keeps it.
  fForm->Rotate1->click();
  fServices->SaveChangesAnswers.push_back(QMessageBox::Cancel);
  ASSERT_TRUE(DropFiles(*fForm, {QString::fromStdString(ThreePageFile())}));
  // The first drop met an empty window and asked nothing, so the count is exactly one.
  VL_TRY_ASSERT(fServices->AskCalls == 1 && !fForm->Busy());
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 4);
}

// --- strip, rotations, zoom ----------------------------------------------------------

// Presses on one thumbnail, drags to a point and releases, as a mouse would;
// beforeRelease runs while the button is still down over the target.
void DragThumbnail(TVelloroMView& strip, int from, QPoint to, const std::function<void()>& beforeRelease = {}) {
  // Mouse events go to the viewport, and ImageRect gives its rectangles in the viewport's
  // coordinates.
  QWidget* vp = strip.viewport();
  const QPoint start = strip.ImageRect(from).center();
  QTest::mousePress(vp, Qt::LeftButton, {}, start);
  // A small step, the half way and the target, so the strip sees a movement that grows and not a
  // single jump.
  for (const QPoint p : {start + QPoint(4, 0), start + (to - start) / 2, to}) {
    // Built by hand because QTest::mouseMove takes no button. Without the left button in its state
    // the move would be a hover and not a drag.
    QMouseEvent move(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &move);
  }
  if (beforeRelease) beforeRelease();
  QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
}

TEST_F(Form1DocumentTest, DraggingAThumbnailReordersThePagesAndUndoFollowsTheMove) {
  OpenFile(FourPageFile("four.tif"));
  TVelloroMView& strip = *fForm->VelloroMView1;
  // Kept from before the rotation, to compare with after the undo.
  const std::vector<int> page1 = FramePixels(0);
  fForm->Rotate1->click();  // an undo step for the first page
  // Dropped on the right half of the last thumbnail: the page goes to the end.
  const QRect last = strip.ImageRect(3);
  DragThumbnail(strip, 0, QPoint(last.right() - 5, last.center().y()), [&] {
    // The insertion point counts the gaps between pages: four pages have gaps 0 to 4, and 4 is
    // behind the last.
    EXPECT_EQ(strip.DragInsertion(), 4) << "behind the last page";
    EXPECT_EQ(strip.ImageWidth(0), 30) << "nothing moves before the drop";
    strip.grab().save(QString::fromStdString(vlqt::ScreenshotPath("strip-dragging")));
  });
  EXPECT_EQ(strip.VLMBitmap().Count(), 4);
  // The page was 40 x 30, so a width of 30 marks it as the rotated one. The strip is now 50, 60,
  // 70, 30 wide.
  EXPECT_EQ(strip.ImageWidth(3), 30) << "the rotated first page is now the last";
  EXPECT_EQ(strip.ImageWidth(0), 50);
  EXPECT_EQ(strip.SelectedImage(), 3) << "the selection follows the page";
  EXPECT_TRUE(fForm->DocumentChanged());
  fForm->Undo1->click();
  // The move adds no undo step of its own: one Undo takes back the rotation, and the page stays in
  // last place.
  EXPECT_EQ(FramePixels(3), page1) << "undo restores the page where it now is";
  EXPECT_EQ(strip.ImageWidth(0), 50);

  // Dropped on the left half of the first thumbnail: to the front.
  const QRect first = strip.ImageRect(0);
  DragThumbnail(strip, 2, QPoint(first.left() + 5, first.center().y()));
  // Before this drag the widths were 50, 60, 70, 40; index 2, the page of 70, went to the front
  // and the others moved back by one.
  EXPECT_EQ(Widths(), (std::vector<int>{70, 50, 60, 40}));
  // A press and release on the same place is a click, not a move.
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.ImageRect(1).center());
  EXPECT_EQ(Widths(), (std::vector<int>{70, 50, 60, 40}));
  EXPECT_EQ(strip.SelectedImage(), 1);
  EXPECT_EQ(strip.DragInsertion(), -1);
}

TEST_F(Form1DocumentTest, RotationsTurnTheSelectedFrameAndEachIsItsOwnUndoStep) {
  const std::string path = fScratch.File("small.tif");
  // Neither page is square and neither width is a multiple of 8, so swapped axes and mistakes in
  // the unused bits of a bilevel row both show up.
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{7, 4, vlqt::PageKind::Rgb}, {9, 5, vlqt::PageKind::Bilevel}}));
  OpenFile(path);
  struct Case {
    const char* Name;
    QPushButton* Button;
    QKeySequence Keys;
    // Where source pixel (x, y) of a w x h page lands.
    std::function<QPoint(int x, int y, int w, int h)> Map;
    bool SwapsSize;
    const char* Caption;
  };
  TForm1& f = *fForm;
  // On the 7 x 4 page the top left pixel goes to (0, 6) when turned left, to (3, 0) when turned
  // right and to (6, 3) at 180 degrees.
  const Case cases[] = {
      {"left", f.Rotate1, QKeySequence(Qt::CTRL | Qt::Key_R), [](int x, int y, int w, int) { return QPoint(y, w - 1 - x); }, true, "Rotate "},
      {"right", f.RotateRight1, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
       [](int x, int y, int, int h) { return QPoint(h - 1 - y, x); }, true, "Rotate Right "},
      {"180", f.Rotate1801, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R),
       [](int x, int y, int w, int h) { return QPoint(w - 1 - x, h - 1 - y); }, false, "Rotate 180 "},
  };
  fForm->activateWindow();
  // Key shortcuts reach the form only while its window is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(fForm.get()));
  for (int frame = 0; frame < 2; ++frame) {
    // The commands work on the selected frame, so the click decides which page the round turns.
    QTest::mouseClick(f.VelloroMView1->viewport(), Qt::LeftButton, {}, f.VelloroMView1->ImageRect(frame).center());
    for (const Case& c : cases)
      for (bool byKeys : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.Name << " frame " << frame << (byKeys ? " by keys" : ""));
        TVLBitmap before;
        f.VelloroMView1->CopyToVLBitmap(frame, before);
        const TVLPixelFormat format = before.PixelFormat();
        // Taken before the command, so the check does not depend on how many steps earlier rounds
        // left behind.
        const int steps = f.VelloroMView1->Proc()->UndoCount();
        if (byKeys)
          QTest::keySequence(fForm.get(), c.Keys);
        else
          c.Button->click();
        TVLBitmap after;
        f.VelloroMView1->CopyToVLBitmap(frame, after);
        const int w = before.Width(), h = before.Height();
        // These must stop the test on failure, because the loop below reads pixels at positions
        // worked out from the expected size.
        ASSERT_EQ(after.Width(), c.SwapsSize ? h : w);
        ASSERT_EQ(after.Height(), c.SwapsSize ? w : h);
        EXPECT_EQ(after.PixelFormat(), format) << "a rotation keeps the pixel format";
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const QPoint to = c.Map(x, y, w, h);
            const TRGB a = before.GetPixels(x, y), b = after.GetPixels(to.x(), to.y());
            ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
          }
        TVelloroProc& proc = *f.VelloroMView1->Proc();
        ASSERT_EQ(proc.UndoCount(), steps + 1);
        // Index 0 is the newest step, and the number in a caption is the count of steps before it:
        // with none, a left turn reads "Rotate 0".
        EXPECT_EQ(proc.UndoCaptions(0), c.Caption + std::to_string(steps));
        // Taking the step back also gives the next case the original page to start from.
        f.Undo1->click();
        TVLBitmap undone;
        f.VelloroMView1->CopyToVLBitmap(frame, undone);
        ASSERT_EQ(undone.Width(), w);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) ASSERT_EQ(undone.GetPixels(x, y).r, before.GetPixels(x, y).r);
      }
  }
}

TEST_F(Form1DocumentTest, FitPageShowsAWidePageWholeAndTheZoomCommandsStepAndShowTheZoom) {
  const std::string path = fScratch.File("wide.tif");
  // Wider than high, but fitted to its width it is taller than the view.
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{1200, 1000, vlqt::PageKind::Grey}, {300, 400, vlqt::PageKind::Grey}}));
  OpenFile(path);
  TVelloroView& view = *fForm->VelloroView1;
  EXPECT_GT(view.ZoomedSize().height(), view.viewport()->height()) << "fitted to width, the page runs off the view";
  fForm->FitPage1->click();
  // Both directions must fit: the page is wider than high, but here the height is what limits the
  // zoom.
  EXPECT_LE(view.ZoomedSize().width(), view.viewport()->width());
  EXPECT_LE(view.ZoomedSize().height(), view.viewport()->height());
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(fForm->ZoomPanel1->text(), "Zoom: " + QString::number(std::lround(view.Zoom())) + "%");
  Screenshot("form-fit-page");
  // The choice holds for the next frame selected.
  QTest::mouseClick(fForm->VelloroMView1->viewport(), Qt::LeftButton, {}, fForm->VelloroMView1->ImageRect(1).center());
  // This page is higher than wide, so its height fills the view exactly.
  EXPECT_EQ(view.ZoomedSize().height(), view.viewport()->height());

  fForm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(fForm.get()));
  struct Step {
    const char* Name;
    std::function<void()> Do;
    std::function<double(double)> Expect;
  };
  // Each step starts from the zoom the last one left: 100, 125, 100, 125, 156.25, 125 and 100. The
  // panel shows whole percents, so 156.25 reads "Zoom: 156%".
  const Step steps[] = {
      {"100%", [&] { fForm->Zoom1001->click(); }, [](double) { return 100.0; }},
      {"zoom in", [&] { fForm->ZoomIn1->click(); }, [](double z) { return z * 1.25; }},
      {"zoom out", [&] { fForm->ZoomOut1->click(); }, [](double z) { return z / 1.25; }},
      {"Ctrl++", [&] { QTest::keySequence(fForm.get(), QKeySequence::ZoomIn); }, [](double z) { return z * 1.25; }},
      {"Ctrl+=", [&] { QTest::keyClick(fForm.get(), Qt::Key_Equal, Qt::ControlModifier); }, [](double z) { return z * 1.25; }},
      {"Ctrl+-", [&] { QTest::keyClick(fForm.get(), Qt::Key_Minus, Qt::ControlModifier); }, [](double z) { return z / 1.25; }},
      {"Ctrl+0", [&] { QTest::keyClick(fForm.get(), Qt::Key_0, Qt::ControlModifier); }, [](double) { return 100.0; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    const double before = view.Zoom();
    s.Do();
    // Multiplying and dividing by 1.25 can leave rounding errors, so the zoom is compared with a
    // small tolerance.
    EXPECT_NEAR(view.Zoom(), s.Expect(before), 1e-9);
    EXPECT_EQ(fForm->ZoomPanel1->text(), "Zoom: " + QString::number(std::lround(view.Zoom())) + "%");
  }
  // Ctrl+F goes back to fitting the whole page, after the steps above have set fixed zooms.
  QTest::keyClick(fForm.get(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_LE(view.ZoomedSize().height(), view.viewport()->height());
}

TEST_F(Form1DocumentTest, HoveringAButtonLeavesTheStatusPanelsShowing) {
  OpenFile(ThreePageFile());
  // A temporary message in a QStatusBar hides its normal panels while it shows, which is why the
  // buttons must not carry status tips.
  const QString frames = fForm->PanelText(2);
  // A control with a status tip shows that hovering does reach the status bar here.
  auto* probe = new QPushButton("probe", fForm->Panel3);
  probe->setStatusTip("probe tip");
  probe->setGeometry(600, 4, 60, 25);
  probe->show();
  QTest::mouseMove(probe, probe->rect().center());
  VL_TRY_ASSERT(fForm->StatusBar1->currentMessage() == "probe tip");
  // Leaves the probe first, so that its tip cannot be mistaken for one set by the next button.
  QTest::mouseMove(fForm->Panel3, QPoint(1, 1));
  VL_TRY_ASSERT(fForm->StatusBar1->currentMessage().isEmpty());
  for (QPushButton* b : fForm->findChildren<QPushButton*>()) {
    // Hidden buttons cannot be hovered, and the probe is the one button meant to have a tip.
    if (b == probe || !b->isVisible()) continue;
    SCOPED_TRACE(b->objectName().toStdString());
    QTest::mouseMove(b, b->rect().center());
    // Lets the hover take effect before the message is read; otherwise an empty status bar would
    // prove nothing.
    QApplication::processEvents();
    EXPECT_TRUE(fForm->StatusBar1->currentMessage().isEmpty());
    EXPECT_FALSE(b->toolTip().isEmpty()) << "the hint is still there, as a tooltip";
  }
  EXPECT_EQ(fForm->PanelText(2), frames);
}

// --- compression ---------------------------------------------------------------------

// The compression of every page as tiffinfo names it.
std::vector<std::string> TiffinfoCompressions(const std::string& path) {
  std::vector<std::string> out;
  FILE* p = popen(("tiffinfo " + path + " 2>/dev/null").c_str(), "r");
  // An empty list also fails the comparison with the expected schemes, so a tool that did not run
  // is noticed.
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    const size_t k = s.find("Compression Scheme: ");
    if (k == std::string::npos) continue;
    // The label is 20 characters long, and what follows it is the name of the scheme. The line's
    // end and trailing blanks are taken off below.
    s = s.substr(k + 20);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    out.push_back(s);
  }
  pclose(p);
  return out;
}

// Page `page` as libtiff decodes it, in the form of FramePixels; empty when libtiff fails.
std::vector<int> LibtiffPixels(const std::string& path, int page) {
  std::vector<int> out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return out;
  uint32_t w = 0, h = 0;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page)) && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) &&
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
    std::vector<uint32_t> rgba(static_cast<size_t>(w) * h);
    // The plain call would put the bottom row first; asking for the top left gives the row order
    // FramePixels uses.
    if (TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
      out = {static_cast<int>(w), static_cast<int>(h)};
      // The alpha value is dropped, since FramePixels has none.
      for (uint32_t v : rgba) out.push_back(static_cast<int>(TIFFGetR(v) << 16 | TIFFGetG(v) << 8 | TIFFGetB(v)));
    }
  }
  TIFFClose(tif);
  return out;
}

// A colour page stored as JPEG in YCbCr, as scanners and cameras deliver them.
void WriteJpegPage(const std::string& path, int w, int h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  // libtiff then takes RGB rows and converts them to YCbCr itself. The setting belongs to the JPEG
  // codec, so the compression has to be set before it.
  TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  // libtiff halves the colour of YCbCr in both directions by default, which makes JPEG blocks 16
  // rows high, and strips have to be a multiple of that.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<size_t>(x * 3 + c)] = vlqt::FixtureValue(x, y, w, h, c);
    // A fatal assertion leaves just this helper and not the test that called it, which goes on
    // with whatever file there is.
    ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 0);
  }
  TIFFClose(tif);
}

TEST_F(Form1DocumentTest, SaveAsWritesTheChosenCompressionAndRemembersIt) {
  if (!vltest::HaveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  struct Case {
    const char* Name;
    TVLSaveOptions Options;
    std::vector<std::string> Schemes;  // colour, grey, bilevel, JPEG page
    bool Lossless;                     // libtiff reads back exactly the document's pixels
  };
  // Bilevel pages stay Group 4 even when JPEG is chosen, while Deflate is used for all four. The
  // pixels are not compared for "keep" and "jpeg", because both leave at least one page as JPEG,
  // which does not keep exact values.
  const Case cases[] = {
      {"keep", {vlscKeep, 80}, {"LZW", "LZW", "CCITT Group 4", "JPEG"}, false},
      {"lossless", {vlscLossless, 80}, {"LZW", "LZW", "CCITT Group 4", "LZW"}, true},
      {"deflate", {vlscDeflate, 80}, {"Deflate", "Deflate", "Deflate", "Deflate"}, true},
      {"jpeg", {vlscJPEG, 60}, {"JPEG", "JPEG", "CCITT Group 4", "JPEG"}, false},
  };
  const std::string three = ThreePageFile();
  const std::string jpeg = fScratch.File("photo.tif");
  WriteJpegPage(jpeg, 96, 64);
  TVLSaveOptions last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fServices->SaveChangesAnswers.push_back(QMessageBox::Discard);
    // Joining the two files gives the four pages in the order in which the schemes are listed.
    ASSERT_TRUE(fForm->OpenFiles({QString::fromStdString(three), QString::fromStdString(jpeg)}));
    const std::string out = fScratch.File(std::string("c-") + c.Name + ".tif");
    fServices->SaveChoices.push_back(c.Options);
    fServices->SaveAnswers.push_back(QString::fromStdString(out));
    fForm->SaveAs1->click();
    EXPECT_TRUE(fServices->Messages.empty()) << fServices->AllMessages().toStdString();
    // In the first round this is the default, afterwards the choice of the round before.
    EXPECT_EQ(fServices->SaveDialogShowed.back(), last) << "the dialog opens with the last choice";
    EXPECT_EQ(TiffinfoCompressions(out), c.Schemes);
    EXPECT_EQ(vlqt::ReadTIFFPageSizes(out),
              (std::vector<std::pair<int, int>>{{2480, 300}, {60, 80}, {64, 48}, {96, 64}}));
    for (int page = 0; page < 4; ++page) {
      const std::vector<int> read = LibtiffPixels(out, page);
      ASSERT_FALSE(read.empty()) << "libtiff decodes page " << page;
      if (c.Lossless) {
        // Compares two separate decoders, libtiff on the saved file and the form's own frames, so
        // a mistake shared by our writer and reader would still show.
        EXPECT_EQ(read, FramePixels(page)) << "page " << page;
      }
    }
    EXPECT_EQ(fServices->Stored, c.Options) << "kept for the next run";
    last = c.Options;
  }
  // The quality reaches the encoder: a low one makes a smaller file.
  std::vector<uintmax_t> sizes;
  // Both files are made from the same open document, so the quality is all that differs between
  // them.
  for (int quality : {15, 95}) {
    const std::string out = fScratch.File("q" + std::to_string(quality) + ".tif");
    fServices->SaveChoices.push_back({vlscJPEG, quality});
    fServices->SaveAnswers.push_back(QString::fromStdString(out));
    fForm->SaveAs1->click();
    sizes.push_back(std::filesystem::file_size(out));
  }
  EXPECT_LT(sizes[0], sizes[1]);
  // A new window starts with the stored choice.
  auto services = std::make_unique<TScriptedServices>(fDocs);
  // Set before the form is built, because nothing after the constructor tells it to read the
  // stored choice.
  services->Stored = {vlscDeflate, 33};
  TForm1 next(std::move(services));
  EXPECT_EQ(next.SaveOptions(), (TVLSaveOptions{vlscDeflate, 33}));
}

TEST(SaveOptions, AreKeptInTheUsersSettingsAndBadStoredValuesFallBack) {
  vltest::ScratchDir dir;
  // Sends the settings into the scratch folder before any are opened, so the user's real ones are
  // neither read nor changed.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path().string()));
  TForm1Services services;
  EXPECT_EQ(services.LoadSaveOptions(), TVLSaveOptions{}) << "nothing stored: keep each page's";
  services.StoreSaveOptions({vlscJPEG, 42});
  // A new object is used, so the values must come from the settings and not from something the
  // first one remembered.
  EXPECT_EQ(TForm1Services().LoadSaveOptions(), (TVLSaveOptions{vlscJPEG, 42}));
  {
    // The inner block destroys this object, which writes its values out before they are read
    // below.
    QSettings settings("Plentiscan", "Plentiscan");
    settings.setValue("Save/Compression", 9);
    settings.setValue("Save/JPEGQuality", 500);
  }
  // The two bad values are treated differently: 9 is no known compression and falls back to
  // keeping each page's, while 500 is brought down to the highest quality, 100.
  EXPECT_EQ(TForm1Services().LoadSaveOptions(), (TVLSaveOptions{vlscKeep, 100}));
}

// --- screenshots of the strip --------------------------------------------------------

TEST_F(Form1DocumentTest, TheStripShowsPageNumbersAndGreyBilevelThumbnails) {
  // A ruled bilevel form: one-pixel lines every 24 rows, a frame, a few text-like blocks.
  const std::string path = fScratch.File("ruled.tif");
  {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const int w = 1700, h = 2200;
    for (int page = 0; page < 5; ++page) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      // With this setting a 1 bit is black, so a row filled with zeros is white.
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
      // Rounded up to whole bytes: 1700 pixels take 213 bytes, with four bits left over.
      std::vector<uint8_t> row(static_cast<size_t>((w + 7) / 8));
      for (int y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1.
        auto black = [&](int x) { row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
        // The distance between lines grows with the page, from 24 rows on the first to 56 on the
        // fifth. On the first page the lines run from row 224, since row 200 itself is left out.
        const bool rule = y > 200 && y < 2000 && (y - 200) % (24 + page * 8) == 0;
        // Leaves a margin of 100 pixels on both sides. The blocks fall in rows 0 to 39 and 120 to
        // 159, each 30 pixels wide with 30 between them.
        for (int x = 100; x < w - 100; ++x)
          if (rule || y == 100 || y == h - 100 || ((y / 40) % 3 == 0 && y < 190 && (x / 30) % 2 == 0)) black(x);
        black(100), black(w - 101);
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
      }
      // Ends this page and begins an empty one, which is why the tags are set again on each pass.
      TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
  }
  OpenFile(path);
  TVelloroMView& strip = *fForm->VelloroMView1;
  // The first and the last thumbnail must both be ready before the strip is photographed.
  VL_TRY_ASSERT(strip.HasThumbnail(0) && strip.HasThumbnail(4));
  // The rules are drawn as grey rows in the thumbnail, not dropped.
  const QImage shot = strip.viewport()->grab().toImage();
  const QRect box = strip.ImageRect(0);
  int greyPixels = 0;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const int g = qGray(shot.pixel(x, y));
      // Pixels near black or white are not counted. Picking single pixels from a bilevel page
      // would give just those two, so values in between show that rows were averaged.
      if (g > 40 && g < 215) ++greyPixels;
    }
  EXPECT_GT(greyPixels, 100);
  Screenshot("form-strip-page-numbers");
  strip.grab().save(QString::fromStdString(vlqt::ScreenshotPath("strip-bilevel-thumbnails")));
}

}  // namespace

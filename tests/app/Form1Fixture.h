// The main window shown on scripted services, its documents in a scratch
// folder: the fixture the window's suites start from.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "app/Form1.h"
#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/views/QtTestEnv.h"
#include "tests/views/TiffFixture.h"

namespace vlapp {

class TForm1Fixture : public ::testing::Test {
 protected:
  // unasked: how "Save changes?" is answered once the script has no answer left.
  explicit TForm1Fixture(QMessageBox::StandardButton unasked = QMessageBox::Cancel) : fUnasked(unasked) {}

  void SetUp() override {
    fDocs = QString::fromStdString(fScratch.File("Documents"));
    auto services = std::make_unique<TScriptedServices>(fDocs, fUnasked);
    fServices = services.get();
    fForm = std::make_unique<TForm1>(std::move(services));
    fForm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fForm.get()));
    fForm->FormActivate();
  }
  void TearDown() override {
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor must always be restored";
    fForm.reset();
  }

  // A three-page document: a wide colour page, a grey portrait page, a bilevel page.
  std::string ThreePageFile() {
    const std::string path = fScratch.File("three.tif");
    EXPECT_TRUE(vlqt::WriteFixtureTIFF(path, {{2480, 300, vlqt::PageKind::Rgb},
                                              {60, 80, vlqt::PageKind::Grey},
                                              {64, 48, vlqt::PageKind::Bilevel}}));
    return path;
  }
  void OpenFile(const std::string& path) {
    fServices->OpenAnswers.push_back(QString::fromStdString(path));
    fForm->Open1->click();
  }
  void Screenshot(const std::string& name) { fForm->grab().save(QString::fromStdString(vlqt::ScreenshotPath(name))); }

  vltest::ScratchDir fScratch;
  QString fDocs;
  TScriptedServices* fServices = nullptr;
  std::unique_ptr<TForm1> fForm;

 private:
  QMessageBox::StandardButton fUnasked;
};

}  // namespace vlapp

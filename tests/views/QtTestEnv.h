// One QApplication for a GoogleTest binary, on Qt's offscreen platform
// unless the environment chooses another, and helpers for waiting on the
// event loop without sleeping.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>

namespace vlqt {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "vltest";
    static char* argv[] = {name, nullptr};
    fApp = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle("Fusion");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  void TearDown() override { fApp.reset(); }

 private:
  std::unique_ptr<QApplication> fApp;
};

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Screenshots go to the build tree, where a person can look at them.
inline std::string ScreenshotPath(const std::string& name) {
#ifdef VL_SCREENSHOT_DIR
  std::filesystem::path dir = VL_SCREENSHOT_DIR;
#else
  std::filesystem::path dir = std::filesystem::temp_directory_path();
#endif
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return (dir / (name + ".png")).string();
}

}  // namespace vlqt

// Waits on the event loop until the condition holds (QTRY-style, no sleeps).
#define VL_TRY_EXPECT(cond) EXPECT_TRUE(QTest::qWaitFor([&]() { return static_cast<bool>(cond); })) << #cond
#define VL_TRY_ASSERT(cond) ASSERT_TRUE(QTest::qWaitFor([&]() { return static_cast<bool>(cond); })) << #cond

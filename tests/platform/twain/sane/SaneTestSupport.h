// What the SANE source tests share: SANE pointed at its own test backend
// through a private configuration (set before anything loads SANE), a log
// file per test, the TWAIN test application opened on one of the test
// devices, and scanimage on the same device as the oracle for the pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/twain/TwainContainer.h"
#include "tests/VLTestSupport.h"
#include "tests/platform/twain/TwainTestApp.h"

namespace sanetest {

// Runs before main, so the first sane_init in the process reads this.
inline const bool kConfigured = [] {
  ::setenv("SANE_CONFIG_DIR", VL_SANE_TEST_CONFIG, 1);
  return true;
}();

// Source names of the two test devices (same vendor and model, so the device name is added).
inline const std::string kDevice0 = "Noname frontend-tester (test:0)";
inline const std::string kDevice1 = "Noname frontend-tester (test:1)";

// An image as scanimage writes it (PNM), rows top first, 16-bit samples in host order.
struct TPnm {
  int Width = 0, Height = 0, MaxVal = 1, Channels = 1;
  bool Bitmap = false;  // P4: 1 is black
  std::vector<uint8_t> Data;
  size_t RowBytes() const {
    if (Bitmap) return (static_cast<size_t>(Width) + 7) / 8;
    return static_cast<size_t>(Width) * Channels * (MaxVal > 255 ? 2 : 1);
  }
};

// scanimage on test:N with the given options; false when it fails. SANE's
// test backend can leave scanimage stuck (a reader thread cancelled inside
// the loader): scanimage runs with the unwinder loaded first, and is stopped
// after a while all the same, its image taken when complete.
inline bool ScanImageOnce(const std::string& device, const std::string& options, TPnm& out);
inline bool ScanImage(const std::string& device, const std::string& options, TPnm& out) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (ScanImageOnce(device, options, out)) return true;
  return false;
}

inline bool ScanImageOnce(const std::string& device, const std::string& options, TPnm& out) {
  const std::string cmd = std::string("LD_PRELOAD=") + VL_UNWINDER_PRIMER + " timeout -s KILL 15 scanimage -d " +
                          device + " --format=pnm " + options + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) bytes.append(buf, n);
  ::pclose(p);
  if (bytes.size() < 2 || bytes[0] != 'P') return false;
  // Header: magic, comment lines, width height, maxval (not for P4).
  std::istringstream in(bytes);
  std::string magic;
  in >> magic;
  auto next = [&]() {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string skip;
      std::getline(in, skip);
      in >> std::ws;
    }
    int v = 0;
    in >> v;
    return v;
  };
  out = TPnm{};
  out.Bitmap = magic == "P4";
  out.Channels = magic == "P6" ? 3 : 1;
  out.Width = next();
  out.Height = next();
  if (!out.Bitmap) out.MaxVal = next();
  in.get();  // the single white space before the data
  const size_t at = static_cast<size_t>(in.tellg());
  out.Data.assign(bytes.begin() + static_cast<long>(at), bytes.end());
  if (out.MaxVal > 255)  // PNM samples are big-endian
    for (size_t i = 0; i + 1 < out.Data.size(); i += 2) {
      uint16_t v = static_cast<uint16_t>(out.Data[i] << 8 | out.Data[i + 1]);
      std::memcpy(&out.Data[i], &v, 2);
    }
  return out.Data.size() >= out.RowBytes() * static_cast<size_t>(out.Height);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Test application with the SANE source's log in a scratch folder.
class SaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kConfigured);
    ASSERT_TRUE(vltest::HaveTool("scanimage")) << "sane-utils is part of the install script";
    fLog = fScratch.File("sane.log");
    ::setenv("PLENTISCAN_SANE_LOG", fLog.c_str(), 1);
    ASSERT_TRUE(app.Loaded());
    fBlocks = VLGlobalLiveBlockCount();
  }
  void TearDown() override { EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocks) << "global memory handles leaked"; }

  std::string Log() const { return ReadFile(fLog); }

  // Private settings: SANE option assignments, one a line.
  TW_UINT16 Settings(const std::string& text) {
    TVLGlobalBlock h = TVLGlobalBlock::Allocate(text.size());
    {
      TVLGlobalLock lock(h.Get());
      std::memcpy(lock.Get(), text.data(), text.size());
    }
    TW_CUSTOMDSDATA data{static_cast<TW_UINT32>(text.size()), h.Get()};
    return app.DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data);
  }
  std::string SettingsText() {
    TW_CUSTOMDSDATA data{};
    if (app.DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data) != TWRC_SUCCESS) return {};
    TVLGlobalBlock h(data.hData);
    TVLGlobalLock lock(h.Get());
    return std::string(static_cast<const char*>(lock.Get()), data.InfoLength);
  }
  TW_UINT16 SetFrame(double l, double t, double r, double b) {
    TW_IMAGELAYOUT layout{};
    layout.Frame = {VLTwainDoubleToFix32(l), VLTwainDoubleToFix32(t), VLTwainDoubleToFix32(r),
                    VLTwainDoubleToFix32(b)};
    return app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  }
  // Enables the source and takes its MSG_XFERREADY: state 6.
  void EnableAndWaitForReady() {
    ASSERT_EQ(app.Enable(), TWRC_SUCCESS) << "condition " << app.DSCondition();
    ASSERT_EQ(app.NextSourceEvent(), MSG_XFERREADY);
  }

  twaintest::TTestApp app;
  vltest::ScratchDir fScratch;
  std::string fLog;
  size_t fBlocks = 0;
};

}  // namespace sanetest

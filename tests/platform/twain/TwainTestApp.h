// A test application that drives the built manager through DSM_Entry alone,
// the way the TWAIN session does: its own identity and message window, the
// manager loaded by path, triplets to the manager and the opened source, and
// the message pump that hands source events back through MSG_PROCESSEVENT.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DibHeaders.h"
#include "platform/twain/Twain.h"
#include "platform/twain/TwainContainer.h"
#include "platform/twain/TwainManagerLibrary.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScanner.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/GlobalMemory.h"
#include "platform/win/Window.h"

namespace twaintest {

// The fields not set stay zero, among them Id, which the manager assigns when it is opened.
inline TW_IDENTITY AppIdentity() {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.Language = TWLG_USERLOCALE;
  id.Version.Country = TWCY_USA;
  VLTwainSetString(id.Version.Info, "n/a");
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 9;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  VLTwainSetString(id.Manufacturer, "n/a");
  VLTwainSetString(id.ProductFamily, "n/a");
  VLTwainSetString(id.ProductName, "Plentiscan tests");
  return id;
}

// Owns the loaded manager, a message window and the two identities that go with the triplets.
// Calls must follow the TWAIN states: open the manager, open a source, negotiate, enable,
// transfer, disable, close. Loaded must be true before anything that sends a triplet, since Mgr
// and DS use the library unchecked.
class TTestApp {
 public:
  TTestApp() : fLib(TVLTwainManagerLibrary::Load(VL_TWAIN_DSM_PATH)), fApp(AppIdentity()), fSource{} {
    fWindow = VLWinCreateMessageWindow("Test application", {});
  }
  ~TTestApp() {
    if (fLib) {
      // Climb down from wherever the test left off.
      TW_PENDINGXFERS p{};
      // One step for each state: end the current transfer, drop the pending ones, disable, close
      // the source, close the manager. Return codes are ignored because a step that doesn't fit
      // the present state is simply refused.
      DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
      DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
      Disable();
      if (fSourceOpen) CloseSource();
      if (fManagerOpen) CloseManager();
    }
    VLWinDestroyWindow(fWindow);
    TVLMessage m;
    // Messages left in the queue would otherwise be picked up by NextSourceEvent in the next test.
    while (VLWinPeekMessage(m, nullptr, 0, 0, VLPM_REMOVE)) {
    }
  }

  bool Loaded() const { return fLib != nullptr; }
  const TVLTwainManagerLibrary& Library() const { return *fLib; }
  TVLWindowHandle Window() const { return fWindow; }
  TW_IDENTITY& App() { return fApp; }
  TW_IDENTITY& Source() { return fSource; }

  TW_UINT16 Mgr(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // A null destination addresses the manager itself; DS passes the source's identity to have the
    // triplet forwarded.
    return fLib->Entry()(&fApp, nullptr, dg, dat, msg, data);
  }
  TW_UINT16 DS(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return fLib->Entry()(&fApp, &fSource, dg, dat, msg, data);
  }
  TW_UINT16 MgrCondition() {
    TW_STATUS s{};
    // 0xFFFF marks a status call that failed itself, so it can't pass for a condition code a test
    // expects.
    return Mgr(DG_CONTROL, DAT_STATUS, MSG_GET, &s) == TWRC_SUCCESS ? s.ConditionCode : 0xFFFF;
  }
  TW_UINT16 DSCondition() {
    TW_STATUS s{};
    return DS(DG_CONTROL, DAT_STATUS, MSG_GET, &s) == TWRC_SUCCESS ? s.ConditionCode : 0xFFFF;
  }

  bool OpenManager() {
    TVLWindowHandle parent = fWindow;
    fManagerOpen = Mgr(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent) == TWRC_SUCCESS;
    return fManagerOpen;
  }
  bool CloseManager() {
    TVLWindowHandle parent = fWindow;
    bool ok = Mgr(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent) == TWRC_SUCCESS;
    // After a refusal the flag stays set, so the destructor tries again once it has climbed down.
    if (ok) fManagerOpen = false;
    return ok;
  }
  bool OpenSource(const std::string& name = "") {
    // Starts from a blank identity so that nothing of an earlier source, its Id above all, goes
    // into the search by product name. On success the manager fills in the rest, and DS uses it
    // from then on.
    fSource = TW_IDENTITY{};
    VLTwainSetString(fSource.ProductName, name);
    fSourceOpen = Mgr(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &fSource) == TWRC_SUCCESS;
    return fSourceOpen;
  }
  bool CloseSource() {
    bool ok = Mgr(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &fSource) == TWRC_SUCCESS;
    if (ok) fSourceOpen = false;
    return ok;
  }
  // Manager and the virtual scanner open, in state 4.
  bool OpenVirtualScanner() { return OpenManager() && OpenSource(VLVirtualScannerName); }

  bool SetSettings(const TVLVirtualScannerSettings& settings) {
    const std::string block = settings.Serialize();
    TVLGlobalBlock h = TVLGlobalBlock::Allocate(block.size());
    {
      TVLGlobalLock lock(h.Get());
      std::memcpy(lock.Get(), block.data(), block.size());
    }
    TW_CUSTOMDSDATA data{static_cast<TW_UINT32>(block.size()), h.Get()};
    return DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data) == TWRC_SUCCESS;
  }

  TW_UINT16 SetCap(TW_UINT16 cap, TW_UINT16 itemType, double value) {
    // With MSG_SET the container stays the application's, so h frees it on return whatever the
    // source answered.
    TVLGlobalBlock h(VLTwainMakeOneValue(itemType, value));
    TW_CAPABILITY c{cap, TWON_ONEVALUE, h.Get()};
    return DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
  }
  std::optional<TVLTwainContainer> GetCap(TW_UINT16 cap, TW_UINT16 msg = MSG_GET) {
    // The container type is left open for the source to choose; ConType holds its choice
    // afterwards and tells the reader how to take the block apart.
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    if (DS(DG_CONTROL, DAT_CAPABILITY, msg, &c) != TWRC_SUCCESS) return std::nullopt;
    // A container from a get belongs to the application. Taking it over here frees it once the
    // values have been read out.
    TVLGlobalBlock h(c.hContainer);
    return VLTwainReadContainer(c.ConType, h.Get());
  }
  double CurrentOf(TW_UINT16 cap) {
    auto c = GetCap(cap, MSG_GETCURRENT);
    // The odd value stands for a failed call or an empty container, so a comparison with a real
    // setting fails.
    return c && !c->Items.empty() ? c->Items[0] : -12345;
  }

  TW_UINT16 Enable(bool showUI = false, TW_UINT16 msg = MSG_ENABLEDS) {
    // Kept in a member because Disable passes the same structure again.
    fUI = TW_USERINTERFACE{static_cast<TW_BOOL>(showUI ? 0xFFFF : 0), 0, fWindow};
    return DS(DG_CONTROL, DAT_USERINTERFACE, msg, &fUI);
  }
  TW_UINT16 Disable() { return DS(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &fUI); }

  // Takes the next queued message and offers it to the source as the modal
  // loop does; MSG_NULL when nothing is queued or the message is not the source's.
  TW_UINT16 NextSourceEvent() {
    TVLMessage m;
    if (!VLWinPeekMessage(m, nullptr, 0, 0, VLPM_REMOVE)) return MSG_NULL;
    // The event points at the local message, which is enough since the source handles it within
    // the call.
    TW_EVENT e{&m, MSG_NULL};
    // A message the source doesn't claim goes to its window as usual. A claimed one may still
    // carry MSG_NULL, when the source has nothing to announce.
    if (DS(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e) != TWRC_DSEVENT) {
      VLWinDispatchMessage(m);
      return MSG_NULL;
    }
    return e.TWMessage;
  }

 private:
  std::unique_ptr<TVLTwainManagerLibrary> fLib;
  TW_IDENTITY fApp;
  TW_IDENTITY fSource;
  TVLWindowHandle fWindow = nullptr;
  TW_USERINTERFACE fUI{};
  bool fManagerOpen = false, fSourceOpen = false;
};

// Negotiates the pixel type, bit depth, resolution (both axes) and transfer
// mechanism of the open source; each must be taken as asked.
inline void ConfigureImage(TTestApp& app, TW_UINT16 pixelType, int bitDepth, double dpi, TW_UINT16 mech) {
  // The pixel type goes first because the bit depths a source accepts depend on it.
  ASSERT_EQ(app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, pixelType), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, bitDepth), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(ICAP_XRESOLUTION, TWTY_FIX32, dpi), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(ICAP_YRESOLUTION, TWTY_FIX32, dpi), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, mech), TWRC_SUCCESS);
}

// One received image in the memory transfer's layout: top row first, rows
// unpadded, RGB as R, G, B.
struct TPage {
  TW_IMAGEINFO Info{};
  int Width = 0, Height = 0, BitsPerPixel = 0;
  bool Vanilla = false;  // one-bit data with 0 as white
  size_t BytesPerRow = 0;
  std::vector<uint8_t> Pixels;
  std::vector<TW_IMAGEMEMXFER> Strips;

  // Brightness of one pixel from 0 to 255, for any depth the tests use; other depths give 0. The
  // coordinates aren't checked against the page.
  int GreyAt(int x, int y) const {
    const uint8_t* row = Pixels.data() + static_cast<size_t>(y) * BytesPerRow;
    switch (BitsPerPixel) {
      case 1: {
        // The leftmost pixel is the highest bit: x = 10 is byte 1 with mask 0x80 >> 2 = 0x20. A
        // set bit is white, or black when Vanilla is on.
        bool set = (row[x >> 3] & (0x80 >> (x & 7))) != 0;
        return set != Vanilla ? 255 : 0;
      }
      case 8: return row[x];
      // Samples of 16 bits are stored low byte first, so the byte at 2 * x + 1 is the upper half
      // and enough for a grey value. The 48-bit case picks its three upper bytes likewise.
      case 16: return row[2 * x + 1];
      case 24: return (row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3;
      case 48: return (row[6 * x + 1] + row[6 * x + 3] + row[6 * x + 5]) / 3;
      default: return 0;
    }
  }
  // Info must be filled first, since the resolution tells where on the page the marker lies.
  std::optional<TVLVirtualPage::TMarker> Marker() const {
    double xDpi = VLTwainFix32ToDouble(Info.XResolution), yDpi = VLTwainFix32ToDouble(Info.YResolution);
    return TVLVirtualPage::ReadMarker([&](int x, int y) { return GreyAt(x, y); }, xDpi, yDpi);
  }
};

inline void AdoptInfo(TPage& page, const TW_IMAGEINFO& info) {
  page.Info = info;
  page.Width = info.ImageWidth;
  page.Height = info.ImageLength;
  page.BitsPerPixel = info.BitsPerPixel;
  // Rounded up to whole bytes: 425 pixels take 54 bytes at 1 bit and 1275 at 24 bits. ImageLength
  // may still be -1 here.
  page.BytesPerRow = (static_cast<size_t>(page.Width) * page.BitsPerPixel + 7) / 8;
}

// Buffered memory transfer of the current image (state 6): the buffers are
// placed by their offsets, relative to the first one. bufferSize 0 takes the
// source's preferred size. Returns the last transfer return code.
inline TW_UINT16 TransferMemory(TTestApp& app, TPage& page, TW_UINT32 bufferSize = 0, bool byHandle = true) {
  TW_IMAGEINFO info{};
  if (app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) return TWRC_FAILURE;
  AdoptInfo(page, info);
  TW_SETUPMEMXFER setup{};
  if (app.DS(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS) return TWRC_FAILURE;
  TVLGlobalBlock buffer = TVLGlobalBlock::Allocate(bufferSize ? bufferSize : setup.Preferred);
  std::vector<std::vector<uint8_t>> strips;
  TW_UINT16 rc;
  for (;;) {
    TW_IMAGEMEMXFER x{};
    // The block's real size is announced, not the requested one, as the allocation may have been
    // rounded up.
    x.Memory.Length = static_cast<TW_UINT32>(VLGlobalSize(buffer.Get()));
    // Locked in both modes, because the strip is read through this lock after the call. By handle
    // the source gets the handle and locks it for itself.
    TVLGlobalLock lock(buffer.Get());
    x.Memory.Flags = TWMF_APPOWNS | (byHandle ? TWMF_HANDLE : TWMF_POINTER);
    x.Memory.TheMem = byHandle ? buffer.Get() : lock.Get();
    rc = app.DS(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    // A failure keeps the strips received so far, so a test can see how much of the page arrived.
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
    page.Strips.push_back(x);
    // Copied out because the same buffer is used again for the next strip.
    strips.emplace_back(lock.Bytes(), lock.Bytes() + x.BytesWritten);
    if (rc == TWRC_XFERDONE) break;
  }
  if (rc == TWRC_XFERDONE && page.Height < 0) {  // length known only now
    app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    AdoptInfo(page, info);
  }
  if (page.Height > 0) page.Pixels.assign(page.BytesPerRow * static_cast<size_t>(page.Height), 0);
  // Some drivers start their offsets above 0. With a first offset of 100, a strip at 112 begins at
  // row 12 of the page.
  const uint32_t base = page.Strips.empty() ? 0 : page.Strips.front().YOffset;
  for (size_t i = 0; i < page.Strips.size(); ++i) {
    const TW_IMAGEMEMXFER& x = page.Strips[i];
    for (uint32_t r = 0; r < x.Rows; ++r) {
      size_t y = x.YOffset - base + r;
      // Rows beyond the announced length are dropped, so they can't be written past the end of
      // Pixels.
      if (y >= static_cast<size_t>(page.Height)) break;
      // The strip's rows may be padded to a longer stride than the page's. Reading steps by the
      // strip's own row length, and the copy takes the shorter of the two.
      std::memcpy(page.Pixels.data() + y * page.BytesPerRow, strips[i].data() + r * x.BytesPerRow,
                  std::min<size_t>(page.BytesPerRow, x.BytesPerRow));
    }
  }
  return rc;
}

// Decodes a packed DIB (as a native transfer or a BMP file holds it) into the
// memory transfer's layout.
inline bool DecodeDib(const uint8_t* dib, size_t size, TPage& page) {
  if (size < sizeof(TVLBitmapInfoHeader)) return false;
  TVLBitmapInfoHeader h;
  // Copied instead of cast, because a DIB that follows a BMP file header isn't aligned for the
  // structure.
  std::memcpy(&h, dib, sizeof h);
  page.Width = h.biWidth;
  page.Height = h.biHeight;
  page.BitsPerPixel = h.biBitCount;
  if (page.Width <= 0 || page.Height <= 0) return false;
  page.BytesPerRow = (static_cast<size_t>(page.Width) * page.BitsPerPixel + 7) / 8;
  // DIB rows are padded to 4 bytes: 425 pixels at 24 bits are 1275 bytes, stored as 1276.
  const size_t stride = ((static_cast<size_t>(page.Width) * page.BitsPerPixel + 31) / 32) * 4;
  // The colour table lies between header and pixels, 4 bytes an entry, and its length is taken
  // from biClrUsed alone.
  const size_t bits = sizeof h + h.biClrUsed * 4;
  if (bits + stride * page.Height > size) return false;
  if (page.BitsPerPixel == 1) {
    TVLRGBQuad first;
    std::memcpy(&first, dib + sizeof h, 4);
    // Entry 0 is the colour of a 0 bit, so a white first entry means the data is vanilla. The bits
    // are kept as they are and GreyAt allows for the flag.
    page.Vanilla = first.rgbRed == 255;
  }
  page.Pixels.assign(page.BytesPerRow * page.Height, 0);
  for (int y = 0; y < page.Height; ++y) {
    // Rows are stored bottom up: with 550 rows, page row 0 comes from stored row 549.
    const uint8_t* src = dib + bits + stride * (page.Height - 1 - y);
    uint8_t* dst = page.Pixels.data() + page.BytesPerRow * y;
    std::memcpy(dst, src, page.BytesPerRow);
    // A DIB keeps its pixels as B, G, R; exchanging the outer two gives the memory transfer's
    // order.
    if (page.BitsPerPixel == 24)
      for (int x = 0; x < page.Width; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
  }
  return true;
}

inline TW_UINT16 TransferNative(TTestApp& app, TPage& page) {
  TW_IMAGEINFO info{};
  if (app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) return TWRC_FAILURE;
  TW_HANDLE h = nullptr;
  TW_UINT16 rc = app.DS(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
  // The handle is taken over only after TWRC_XFERDONE; from there the block is the application's
  // to free, also when decoding fails.
  if (rc != TWRC_XFERDONE) return rc;
  TVLGlobalBlock dib(h);
  TVLGlobalLock lock(dib.Get());
  if (!DecodeDib(lock.Bytes(), lock.Size(), page)) return TWRC_FAILURE;
  // The size and depth stay as read from the DIB, so a test can hold them against Info.
  page.Info = info;
  return rc;
}

// Ends the transfer; the pending count, or -1 when MSG_ENDXFER fails.
inline int EndTransfer(TTestApp& app) {
  TW_PENDINGXFERS p{};
  if (app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p) != TWRC_SUCCESS) return -1;
  // At 0 the source has gone back to state 5; otherwise it is in state 6 and the next image can be
  // transferred without a new MSG_XFERREADY.
  return p.Count;
}

}  // namespace twaintest

/*
 * Gives a TWAIN source a place to write a page and turns what it wrote into a bitmap. Create makes
 * the folder and file, and the destructor removes both, so a page has to be loaded while its
 * transfer object still exists. VLTW_LoadTransferFile reads the whole file into memory, picks a
 * loader by the leading bytes and reports failure as false with a message. BMP data passes on to
 * VLTW_ReadDIB, which callers can also use directly on a packed DIB in memory and which fails by
 * exception instead.
 */
#include "acquire/TwainFileImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/DIBImport.h"
#include "imaging/Exception.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/JPEGFile.h"
#include "tiff/TIFFReader.h"

std::unique_ptr<TVLTwainTransferFile> TVLTwainTransferFile::Create(const std::string& TempDirectory,
                                                                   std::string& Error) {
  std::string pattern = TempDirectory + "/vltwain-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy
  // of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    Error = "cannot create a private folder in " + TempDirectory + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string dir(buf.data());
  std::random_device rd;
  char name[32];
  // The mask keeps 31 bits, so "%08X" gives exactly eight digits; the name is then 8 + 8 + 4 = 20
  // characters and fits the buffer with its terminator.
  std::snprintf(name, sizeof name, "~vltemp-%08X.bmp", static_cast<unsigned>(rd() & 0x7FFFFFFF));
  std::string file = dir + "/" + name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The message is built before rmdir, which could overwrite errno.
    Error = "cannot create " + file + ": " + std::strerror(errno);
    ::rmdir(dir.c_str());
    return nullptr;
  }
  ::close(fd);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TVLTwainTransferFile>(new TVLTwainTransferFile(dir, file));
}

// The file goes first because rmdir removes only an empty directory.
TVLTwainTransferFile::~TVLTwainTransferFile() {
  ::unlink(fFileName.c_str());
  ::rmdir(fDir.c_str());
}

namespace {

constexpr size_t kMaxFileBytes = size_t(1) << 31;

bool ReadAll(const std::string& name, std::vector<uint8_t>& out, std::string& error) {
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "the source left no file";
    return false;
  }
  struct stat st{};
  // fstat looks at the open descriptor, so the checks apply to the very file read below, even if
  // the name is changed meanwhile. A size of exactly kMaxFileBytes still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    error = "the transferred file is not a readable regular file";
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may deliver less than asked, so the loop goes on from got. If the file shrank after
  // fstat, read returns 0 and the resize below drops the unfilled tail.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (out.empty()) {
    error = "the transferred file is empty";
    return false;
  }
  return true;
}

bool LoadBMP(const std::vector<uint8_t>& data, TVLBitmap& bmp, TIOParams* params, std::string& error,
             bool keepGrey) {
  constexpr size_t kFileHeader = 14;
  // At least one byte must follow the file header; whether the rest is a complete DIB is left to
  // VLTW_ReadDIB, whose exception becomes the error text below.
  if (data.size() <= kFileHeader) {
    error = "the BMP file is truncated";
    return false;
  }
  try {
    // The DPI comes from the header only when the bitmap carries parameters.
    if (params) bmp.SetParamsEnabled(true);
    VLTW_ReadDIB(data.data() + kFileHeader, data.size() - kFileHeader, bmp, keepGrey);
    // Reached only after a successful read, so a damaged BMP leaves the caller's resolution as it
    // was.
    if (params) {
      params->SetDpiX(bmp.Params().DpiX());
      params->SetDpiY(bmp.Params().DpiY());
    }
  } catch (const EVLException& e) {
    error = std::string("the BMP file cannot be read: ") + e.what();
    return false;
  }
  return true;
}

bool LoadTIFF(const std::vector<uint8_t>& data, TVLBitmap& bmp, TIOParams* params, std::string& error,
              bool keepGrey) {
  TVLMemoryStream stream(data.data(), data.size());
  const bool grey = keepGrey && TIFFIsGreyPage(stream);
  TIOParams local;
  TIOParams& p = params ? *params : local;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int pages = 0;
  // p may be the caller's own object, so the flag is forced on just for the load of a grey page
  // and then put back.
  const bool native = p.NativePixelFormat;
  if (grey) p.NativePixelFormat = true;
  TIFFLoadPage(&bmp, stream, pages, {.IgnoreAlpha = true}, progress, p);
  p.NativePixelFormat = native;
  // The load's outcome is judged by two signs: the abort flag handed over through progress, and a
  // bitmap left without an image.
  if (aborting || bmp.IsEmpty()) {
    error = "the TIFF file cannot be read";
    return false;
  }
  return true;
}

bool LoadJFIF(const std::vector<uint8_t>& data, TVLBitmap& bmp, std::string& error, bool keepGrey) {
  TIOParams params;
  // A scanned page of up to about 1.5 gigabytes decoded.
  if (!VLJpegLoadFile(data, bmp, params, error, uint64_t(1) << 30)) {
    // The right side is evaluated before the assignment, so the decoder's own message survives
    // behind the prefix.
    error = "the JPEG file cannot be read: " + error;
    return false;
  }
  // Only grey and RGB results are accepted; the bitmap is cleared so that a refused page does not
  // stay in it.
  if (bmp.PixelFormat() != vl8g && bmp.PixelFormat() != vl24RGB) {
    bmp.Clear();
    error = "the JPEG file cannot be read: it holds four inks";
    return false;
  }
  if (bmp.PixelFormat() == vl8g && !keepGrey) bmp.SetPixelFormat(vl24RGB);
  return true;
}

}  // namespace

bool VLTW_LoadTransferFile(const std::string& FileName, TVLBitmap& Bitmap, TIOParams* Params, std::string& Error,
                           bool KeepGrey) {
  std::vector<uint8_t> data;
  if (!ReadAll(FileName, data, Error)) return false;
  // The transfer file is named .bmp whatever the source writes, so only the content can tell the
  // format. Each test checks the size before it looks at a byte.
  if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') return LoadBMP(data, Bitmap, Params, Error, KeepGrey);
  // TIFF stores the number 42 in its own byte order: 42, 0 after "II" and 0, 42 after "MM".
  if (data.size() >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)))
    return LoadTIFF(data, Bitmap, Params, Error, KeepGrey);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return LoadJFIF(data, Bitmap, Error, KeepGrey);
  // PNG is recognised only to give a clearer message than the unknown format one.
  if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    Error = "PNG pages cannot be read";
    return false;
  }
  Error = "the transferred file has an unknown format";
  return false;
}

void VLTW_ReadDIB(const void* PackedDIB, size_t Size, TVLBitmap& Bitmap, bool KeepGrey) {
  const TVLDIBLayout layout = VLParseDIB(PackedDIB, Size);
  // Must come before the copy loop, which reads the rows without any bounds test of its own.
  VLCheckDIBPixels(layout, Size - layout.InfoBytes);
  const std::vector<TRGB>& table = layout.ColorTable;
  // all_of is also true for an empty table; every index would then map to black.
  const bool greyTable =
      std::all_of(table.begin(), table.end(), [](const TRGB& c) { return c.r == c.g && c.g == c.b; });
  if (!KeepGrey || layout.BitCount != 8 || layout.FourCC != 0 || !greyTable) {
    Bitmap.CopyFromDIB(PackedDIB, Size);
    return;
  }
  // Indices past the table are black, as the colour import makes them.
  uint8_t level[256] = {};
  // For a grey table one channel is the level: if entry 3 is (128, 128, 128), each pixel of value
  // 3 becomes 128.
  for (size_t i = 0; i < table.size(); ++i) level[i] = table[i].r;
  if (Bitmap.ParamsEnabled()) {
    if (layout.XPelsPerMeter > 0) Bitmap.Params().SetDpiX(VLDpiFromPelsPerMeter(layout.XPelsPerMeter));
    if (layout.YPelsPerMeter > 0) Bitmap.Params().SetDpiY(VLDpiFromPelsPerMeter(layout.YPelsPerMeter));
  }
  if (!Bitmap.Allocate(layout.Width, layout.Height, vl8g)) throw EVLException("Not enough memory for the image");
  const auto* pixels = static_cast<const uint8_t*>(PackedDIB) + layout.InfoBytes;
  // DIB rows are padded to a multiple of four bytes: width 5 gives (5 + 3) & ~3 = 8, and width 8
  // stays 8.
  const size_t rowBytes = (static_cast<size_t>(layout.Width) + 3) & ~size_t{3};
  for (int y = 0; y < layout.Height; ++y) {
    // Rows are stored bottom-up unless TopDown is set: with height 100, row 0 of the bitmap comes
    // from stored row 99.
    const int stored = layout.TopDown ? y : layout.Height - 1 - y;
    const uint8_t* src = pixels + rowBytes * static_cast<size_t>(stored);
    uint8_t* dst = Bitmap.GetScanline(y);
    for (int x = 0; x < layout.Width; ++x) dst[x] = level[src[x]];
  }
  Bitmap.FlushWorkingRow();
  Bitmap.Changed();
}

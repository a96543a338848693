#include "acquire/TwainFileImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/JPEGCodec.h"
#include "tiff/TIFFReader.h"

std::unique_ptr<TVLTwainTransferFile> TVLTwainTransferFile::Create(const std::string& TempDirectory,
                                                                   std::string& Error) {
  std::string pattern = TempDirectory + "/vltwain-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    Error = "cannot create a private folder in " + TempDirectory + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string dir(buf.data());
  std::random_device rd;
  char name[32];
  std::snprintf(name, sizeof name, "~vltemp-%08X.bmp", static_cast<unsigned>(rd() & 0x7FFFFFFF));
  std::string file = dir + "/" + name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error = "cannot create " + file + ": " + std::strerror(errno);
    ::rmdir(dir.c_str());
    return nullptr;
  }
  ::close(fd);
  return std::unique_ptr<TVLTwainTransferFile>(new TVLTwainTransferFile(dir, file));
}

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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    error = "the transferred file is not a readable regular file";
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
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

bool LoadBMP(const std::vector<uint8_t>& data, TVLBitmap& bmp, TIOParams* params, std::string& error) {
  constexpr size_t kFileHeader = 14;
  if (data.size() <= kFileHeader) {
    error = "the BMP file is truncated";
    return false;
  }
  try {
    // The DPI comes from the header only when the bitmap carries parameters.
    if (params) bmp.SetParamsEnabled(true);
    bmp.CopyFromDIB(data.data() + kFileHeader, data.size() - kFileHeader);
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

bool LoadTIFF(const std::vector<uint8_t>& data, TVLBitmap& bmp, TIOParams* params, std::string& error) {
  TVLMemoryStream stream(data.data(), data.size());
  TIOParams local;
  TIOParams& p = params ? *params : local;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int pages = 0;
  TIFFLoadPage(&bmp, stream, pages, {.IgnoreAlpha = true}, progress, p);
  if (aborting || bmp.IsEmpty()) {
    error = "the TIFF file cannot be read";
    return false;
  }
  return true;
}

bool LoadJFIF(const std::vector<uint8_t>& data, TVLBitmap& bmp, std::string& error) {
  TVLJpegImage img;
  // A scanned page of up to about 1.5 gigabytes decoded.
  if (!VLJpegDecode({}, data, vljhAuto, size_t(1) << 30, img) || !img.Error.empty() ||
      (img.Components != 1 && img.Components != 3)) {
    error = "the JPEG file cannot be read" + (img.Error.empty() ? std::string() : ": " + img.Error);
    return false;
  }
  if (!bmp.Allocate(img.Width, img.Height, vl24RGB)) {
    error = "no memory for the page";
    return false;
  }
  const size_t stride = static_cast<size_t>(img.Width) * img.Components;
  for (int y = 0; y < img.Height; ++y) {
    const uint8_t* src = img.Pixels.data() + y * stride;
    auto* dst = reinterpret_cast<TRGB*>(bmp.GetScanline(y));
    for (int x = 0; x < img.Width; ++x)
      dst[x] = img.Components == 1 ? TRGB{src[x], src[x], src[x]} : TRGB{src[3 * x + 2], src[3 * x + 1], src[3 * x]};
  }
  return true;
}

}  // namespace

bool VLTW_LoadTransferFile(const std::string& FileName, TVLBitmap& Bitmap, TIOParams* Params, std::string& Error) {
  std::vector<uint8_t> data;
  if (!ReadAll(FileName, data, Error)) return false;
  if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') return LoadBMP(data, Bitmap, Params, Error);
  if (data.size() >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)))
    return LoadTIFF(data, Bitmap, Params, Error);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return LoadJFIF(data, Bitmap, Error);
  if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    Error = "PNG pages cannot be read";
    return false;
  }
  Error = "the transferred file has an unknown format";
  return false;
}

// The file of a TWAIN file transfer: a private, exclusively created file the
// source writes the page into, and reading that page back whatever format
// the source wrote (BMP, TIFF or JFIF, told apart by content).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class TVLBitmap;
class TIOParams;

// A fresh empty file "~vltemp-XXXXXXXX.bmp" (mode 0600, created exclusively)
// in a directory of its own (mode 0700) below the temporary directory, so no
// other local user can put a link where the source will write. The file and
// its directory are removed with the object.
class TVLTwainTransferFile {
 public:
  // Null (and Error set) when the directory or the file cannot be made.
  static std::unique_ptr<TVLTwainTransferFile> Create(const std::string& TempDirectory, std::string& Error);
  ~TVLTwainTransferFile();
  TVLTwainTransferFile(const TVLTwainTransferFile&) = delete;
  TVLTwainTransferFile& operator=(const TVLTwainTransferFile&) = delete;

  const std::string& FileName() const { return fFileName; }

 private:
  TVLTwainTransferFile(std::string dir, std::string file) : fDir(std::move(dir)), fFileName(std::move(file)) {}
  std::string fDir, fFileName;
};

// Reads the page in FileName into Bitmap (1-bit pages as vl1g, others as
// vl24RGB, or the file's own format with NativePixelFormat for TIFF) and its
// resolution into Params when given. With KeepGrey, 8-bit grey pages (BMP
// with a grey colour table, 8-bit grey TIFF, grey JFIF) come as vl8g. False
// with Error set when the file is missing, empty, of an unknown format or
// damaged.
bool VLTW_LoadTransferFile(const std::string& FileName, TVLBitmap& Bitmap, TIOParams* Params, std::string& Error,
                           bool KeepGrey = false);

// A packed DIB into Bitmap as TVLBitmap::CopyFromDIB reads it, except that
// with KeepGrey an 8-bit page whose colour table holds only greys comes as
// vl8g of the same levels. Throws EVLException for a DIB that cannot be read.
void VLTW_ReadDIB(const void* PackedDIB, size_t Size, TVLBitmap& Bitmap, bool KeepGrey);
